// The proxy comes from the user's settings, found as the HTTP client finds it (one piece of code
// for both): a fixed proxy and a configuration script, with tinyproxy in front of the scripted
// server. These tests run in the HTTP proxy tests' prefix, one at a time.

#include "pandrel/pandrel.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_test_support.h"
#include "pandrel/pandrel_test_support.h"
#include "testing/test_support.h"

namespace {

using http_test::ScopedProxySettings;
using http_test::ScriptedServer;
using pandrel_test::Download;
using pandrel_test::Outcome;

// Targets named "127.1": when proxy and target share a host name, Wine sends the short request
// form, which tinyproxy refuses (see the HTTP client's proxy tests).
std::wstring Target(const ScriptedServer& server, const wchar_t* path) {
    return L"http://127.1:" + std::to_wstring(server.port()) + path;
}

bool AllThroughTheProxy(const ScriptedServer& server, const std::string& path) {
    int seen = 0;
    for (const auto& request : server.Requests()) {
        if (request.target != path) continue;
        ++seen;
        if (request.Header("Via").value_or("").find("tinyproxy") == std::string::npos) return false;
    }
    return seen > 0;
}

TEST(PandrelProxy, SettingsRouteEveryRequestResumesIncluded) {
    const std::string package = pandrel_test::RandomBytes(1 << 20, 13);
    const std::string file = pandrel_test::PackageOnDisk(L"proxied.bin", package);
    const std::string tag = R"("headers": ["ETag: \"p1\""], "ranges": true)";
    const std::string breaksOnce = R"({"sequence": [)" +
                                   pandrel_test::FilePlan(file, tag + R"(, "drop_at": 300000)") +
                                   ", " + pandrel_test::FilePlan(file, tag) + "]}";
    ScriptedServer server(
        R"({"routes": {"/fixed": )" + breaksOnce + R"(, "/pac": )" + breaksOnce + R"(,
        "/proxy.pac": {"headers": ["Content-Type: application/x-ns-proxy-autoconfig"],
            "body": "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:{proxy_port}\"; }"}}})",
        {true, "", ""});
    const std::string proxy = "127.0.0.1:" + std::to_string(server.proxyPort());
    const struct {
        const char* name;
        const char* path;
        std::uint32_t flags;
        std::string proxy;
        std::string autoConfigUrl;
    } cases[] = {
        {"fixed proxy", "/fixed", ScopedProxySettings::kProxy, proxy, ""},
        {"configuration script", "/pac", ScopedProxySettings::kAutoConfigUrl, "",
         luau_test::Narrow(server.Url(L"/proxy.pac"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxySettings settings(c.flags, c.proxy, "", c.autoConfigUrl);
        Download download;
        const std::wstring target = luau_test::ScratchDir() + luau_test::Widen(c.name);
        const Outcome outcome =
            download.Run(Target(server, luau_test::Widen(c.path).c_str()), target);
        EXPECT_EQ(outcome.result, 1) << outcome.error;
        EXPECT_TRUE(luau_test::ReadFileBytes(target) == package);
        // It broke once and resumed: two requests, both through the proxy.
        EXPECT_EQ(server.Count(c.path), 2);
        EXPECT_TRUE(AllThroughTheProxy(server, c.path));
        EXPECT_EQ(luau_test::Narrow(outcome.record.proxy), proxy);
        EXPECT_EQ(outcome.record.resumes, 1u);
    }
}

// A configuration script whose server takes the request and never answers: the lookup is
// given up after a bounded wait (one request's connect and receive time-outs), and the transfer
// goes direct.
TEST(PandrelProxy, AConfigurationScriptThatNeverAnswersIsGivenUp) {
    const std::string package = pandrel_test::RandomBytes(200000, 14);
    ScriptedServer server(
        R"({"routes": {"/stalled.pac": {"silent": true}, "/package": )" +
        pandrel_test::FilePlan(pandrel_test::PackageOnDisk(L"direct.bin", package)) + "}}");
    ScopedProxySettings settings(ScopedProxySettings::kAutoConfigUrl, "", "",
                                 luau_test::Narrow(server.Url(L"/stalled.pac")));
    Download download;
    const std::wstring target = luau_test::ScratchDir() + L"direct";
    pandrel_test::BackgroundRun run(download, Target(server, L"/package"), target, 1000, 1000);
    // Far beyond the bound (about 4 s here); the unbounded wait never ends by itself.
    ASSERT_TRUE(run.WaitDone(60000)) << "Perform still waits for the configuration script";
    const Outcome& outcome = run.Finish();
    EXPECT_EQ(outcome.result, 1) << outcome.error;
    EXPECT_TRUE(luau_test::ReadFileBytes(target) == package);
    EXPECT_EQ(std::wstring(outcome.record.proxy), L"");
    EXPECT_GE(server.Count("/stalled.pac"), 1) << "the script was asked for";
    EXPECT_EQ(server.Count("/package"), 1);
}

}  // namespace
