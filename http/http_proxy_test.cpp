// The proxy paths: the user's settings (Wine's DefaultConnectionSettings blob) naming a fixed
// proxy or an automatic configuration script, settings that cannot be read, and a proxy the
// caller names. These tests run in a Wine prefix of their own, one at a time, since the user's
// settings are global to a prefix; tinyproxy stands between the client and the server.

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unique_internet.h"
#include "http/http_test_support.h"
#include "http/proxy_discovery.h"
#include "testing/test_support.h"

namespace {

using http_test::ScopedProxySettings;
using http_test::ScriptedServer;

// tinyproxy closes its side after every answer without saying so, and Wine's WinHTTP, which
// keeps connections for the whole process, may send the next request on one before its close
// arrives: that request reaches nobody. Pages without a length end only when the connection
// closes, so none is kept.
const char kScenario[] = R"({"routes": {
    "/page": {"body": "<html>ok</html>", "length": "none"},
    "/cut": {"body": "<html>cut", "length": "none"},
    "/proxy.pac": {"headers": ["Content-Type: application/x-ns-proxy-autoconfig"],
        "body": "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:{proxy_port}\"; }"}}})";

std::string ProxyAddress(const ScriptedServer& server) {
    return "127.0.0.1:" + std::to_string(server.proxyPort());
}

// Wine's WinHTTP sends a proxy the short request form when the proxy and the target have the
// same host name, and tinyproxy refuses that: the targets are named by the short form "127.1"
// of the same address, which needs no hosts file and cannot lead to another address.
constexpr char kTargetHost[] = "127.1";

std::wstring Target(const ScriptedServer& server, const wchar_t* path) {
    return L"http://127.1:" + std::to_wstring(server.port()) + path;
}

bool CameThroughTheProxy(const http_test::LoggedRequest& request) {
    return request.Header("Via").value_or("").find("tinyproxy") != std::string::npos;
}

std::vector<http_test::LoggedRequest> RequestsFor(const ScriptedServer& server,
                                                  const std::string& path) {
    std::vector<http_test::LoggedRequest> found;
    for (const auto& request : server.Requests()) {
        if (request.target == path) found.push_back(request);
    }
    return found;
}

TEST(HttpProxy, FixedProxyIsSetInTheFirstAttemptAndUsedInTheSecond) {
    ScriptedServer server(kScenario, {true, "", ""});
    ScopedProxySettings settings(ScopedProxySettings::kProxy, ProxyAddress(server), "", "");
    CHttpClient client(Target(server, L"/page"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.responseContent, L"<html>ok</html>");
    auto requests = RequestsFor(server, "/page");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(CameThroughTheProxy(requests[0]));

    CHttpClient cut(Target(server, L"/cut"));
    EXPECT_FALSE(cut.SendRequest(L"GET"));
    EXPECT_EQ(cut.lastError, static_cast<std::uint32_t>(ERROR_INVALID_DATA));
    requests = RequestsFor(server, "/cut");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_TRUE(CameThroughTheProxy(request));
}

TEST(HttpProxy, BypassListOfTheSettingsIsHonoured) {
    ScriptedServer server(kScenario, {true, "", ""});
    ScopedProxySettings settings(ScopedProxySettings::kProxy, ProxyAddress(server), kTargetHost,
                                 "");
    CHttpClient client(Target(server, L"/page"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    const auto requests = RequestsFor(server, "/page");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(CameThroughTheProxy(requests[0]));
}

TEST(HttpProxy, AutomaticConfigurationSendsInTheFirstAttempt) {
    ScriptedServer server(kScenario, {true, "", ""});
    ScopedProxySettings settings(ScopedProxySettings::kAutoConfigUrl, "", "",
                                 luau_test::Narrow(server.Url(L"/proxy.pac")));
    CHttpClient client(Target(server, L"/page"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    auto requests = RequestsFor(server, "/page");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(CameThroughTheProxy(requests[0]));
    EXPECT_GE(server.Count("/proxy.pac"), 1);

    // Every attempt reaches the server: three incomplete pages.
    CHttpClient cut(Target(server, L"/cut"));
    EXPECT_FALSE(cut.SendRequest(L"GET"));
    EXPECT_EQ(cut.lastError, static_cast<std::uint32_t>(ERROR_INVALID_DATA));
    requests = RequestsFor(server, "/cut");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_TRUE(CameThroughTheProxy(request));
}

TEST(HttpProxy, UnreadableSettingsLeaveTheSecondAttemptDirect) {
    ScriptedServer server(kScenario, {true, "", ""});
    // Cut short after the bypass list: Wine's WinHTTP refuses to read it.
    std::string blob("\x46\0\0\0\x01\0\0\0\x02\0\0\0", 12);
    const std::string proxyText = ProxyAddress(server);
    blob += std::string(1, static_cast<char>(proxyText.size())) + std::string(3, '\0') + proxyText;
    blob += std::string(4, '\0');
    ScopedProxySettings settings(blob);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ASSERT_FALSE(::WinHttpGetIEProxyConfigForCurrentUser(&config)) << "the settings were readable";
    const DWORD readError = ::GetLastError();

    CHttpClient client(Target(server, L"/page"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    const auto requests = RequestsFor(server, "/page");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(CameThroughTheProxy(requests[0]));

    EXPECT_EQ(client.lastError, readError) << "the failed read is the last code recorded";

    CHttpClient cut(Target(server, L"/cut"));
    EXPECT_FALSE(cut.SendRequest(L"GET"));
    EXPECT_EQ(RequestsFor(server, "/cut").size(), 2u);
}

TEST(HttpProxy, DiscoveryGivesTheWholeTexts) {
    // WinHTTP takes lists of any length; the download library routes by what discovery gives.
    std::string proxyList;
    std::string bypass;
    for (int i = 0; i < 30; ++i) {
        proxyList += "proxy" + std::to_string(i) + ".invalid:8080;";
        bypass += "*.site" + std::to_string(i) + ".invalid;";
    }
    proxyList += "127.0.0.1:3128";
    bypass += "127.1";
    const std::string longName = std::string(300, 'p') + ".invalid:8080";
    ScriptedServer server(R"({"routes": {"/long.pac": {
        "headers": ["Content-Type: application/x-ns-proxy-autoconfig"],
        "body": "function FindProxyForURL(url, host) { return \"PROXY )" +
                          longName + R"(\"; }"}}})");
    const UniqueInternet session(::WinHttpOpen(L"probe", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    ASSERT_TRUE(session);
    const std::wstring url = Target(server, L"/page");
    {
        ScopedProxySettings settings(ScopedProxySettings::kProxy, proxyList, bypass, "");
        const ProxyAdvice advice = ConsultProxySettings(session.get(), url);
        ASSERT_EQ(advice.kind, ProxyAdvice::Kind::FixedProxy);
        ASSERT_TRUE(advice.route);
        EXPECT_EQ(advice.route->proxy, luau_test::Widen(proxyList));
        EXPECT_EQ(advice.route->bypass, luau_test::Widen(bypass));
    }
    {
        ScopedProxySettings settings(ScopedProxySettings::kAutoConfigUrl, "", "",
                                     luau_test::Narrow(server.Url(L"/long.pac")));
        const ProxyAdvice advice = ConsultProxySettings(session.get(), url);
        ASSERT_EQ(advice.kind, ProxyAdvice::Kind::Discovered);
        ASSERT_TRUE(advice.route);
        EXPECT_EQ(advice.route->proxy, luau_test::Widen(longName));
    }
}

TEST(HttpProxy, ProxyNamedByTheCaller) {
    ScriptedServer server(kScenario, {true, "", ""});
    ScopedProxySettings settings(ScopedProxySettings::kDirect, "", "", "");
    CHttpClient client(Target(server, L"/page"));
    client.proxy = luau_test::Widen(ProxyAddress(server));
    client.proxyUserName = L"user";
    client.proxyPassword = L"not shown";
    ASSERT_TRUE(client.SendRequest(L"POST"));
    const auto requests = RequestsFor(server, "/page");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(CameThroughTheProxy(requests[0]));
    EXPECT_EQ(requests[0].method, "POST");
}

}  // namespace
