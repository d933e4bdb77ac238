#pragma once
// Real servers on 127.0.0.1 for the client's tests: a scripted HTTP(S) server (test_server.py,
// optionally with tinyproxy in front), and the user's proxy settings as Wine reads them.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace http_test {

struct LoggedRequest {
    std::string method;
    std::string target;  // as the request line had it
    std::vector<std::string> headers;
    std::size_t bodyLength = 0;

    // The value of the first header of that name, if any.
    std::optional<std::string> Header(std::string_view name) const;
    // How many header lines have that name.
    int HeaderCount(std::string_view name) const;
};

class ScriptedServer {
  public:
    struct Options {
        bool withProxy = false;      // tinyproxy on a port of its own
        std::string tlsCertificate;  // Unix paths; TLS when set
        std::string tlsKey;
    };

    // `scenarioJson` says what to answer on which path (see test_server.py).
    explicit ScriptedServer(const std::string& scenarioJson);
    ScriptedServer(const std::string& scenarioJson, const Options& options);
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();

    int port() const { return port_; }
    int proxyPort() const { return proxyPort_; }
    // "http://127.0.0.1:PORT" + path, or https for a TLS server.
    std::wstring Url(std::wstring_view path) const;

    std::vector<LoggedRequest> Requests() const;
    // Requests whose path (the target without its query) is `path`.
    int Count(std::string_view path) const;

  private:
    std::wstring dir_;
    bool tls_ = false;
    int port_ = 0;
    int proxyPort_ = 0;
};

// A server certificate that make_test_certs.sh made ("good", "expired", "otherhost", "unknown").
ScriptedServer::Options TlsCertificate(const std::string& name);

// The user's proxy settings, written as the DefaultConnectionSettings blob that Wine's WinHTTP
// reads; the previous value comes back when the holder goes.
class ScopedProxySettings {
  public:
    enum Flags : std::uint32_t { kDirect = 1, kProxy = 2, kAutoConfigUrl = 4, kAutoDetect = 8 };
    ScopedProxySettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                        const std::string& autoConfigUrl);
    // Raw bytes, for settings that cannot be read.
    explicit ScopedProxySettings(const std::string& rawBlob);
    ScopedProxySettings(const ScopedProxySettings&) = delete;
    ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;
    ~ScopedProxySettings();

  private:
    void Write(const std::string& blob);
    std::optional<std::string> previous_;
};

using luau_test::ImportHook;

// Watches every WinHTTP handle the program opens and closes through its imports: a close of a
// handle that is not open (a double close) is counted, and so are handles left open and a new
// connection or request opened on a session or connection that is no longer open.
class HandleLedger {
  public:
    HandleLedger();
    HandleLedger(const HandleLedger&) = delete;
    HandleLedger& operator=(const HandleLedger&) = delete;
    ~HandleLedger();

    int doubleCloses() const;
    int opensOnClosed() const;
    std::size_t openHandles() const;
    int opened() const;
};

}  // namespace http_test
