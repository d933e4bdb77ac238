#pragma once
// nginx on 127.0.0.1 serving update packages to the programs under test and taking the
// download-complete report (testing/package_server.py): one server per holder, stopped when it
// goes.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace luau_test {

class PackageServer {
  public:
    // One request as nginx logged it when it ended; a header the request lacked is "-".
    struct LoggedRequest {
        std::string method;
        std::string uri;  // path and query as requested
        int status = 0;
        std::uint64_t bodyBytes = 0;  // bytes of body sent
        std::string range;
        std::string ifRange;
    };

    PackageServer();
    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;
    ~PackageServer();

    // The served folder (Windows path, trailing backslash): root() + "a\\b.zip" is served at
    // "/a/b.zip", at "/slow/a/b.zip" limited to 1 MiB/s, and at "/chunked/a/b.zip" chunked,
    // without a Content-Length (and without ranges); any path below "/endless/" sends a chunked
    // body without end. Any path below "/report/" answers 200 to every method, the report's POST
    // included; any below "/error/" answers 500.
    const std::wstring& root() const { return root_; }
    int port() const { return port_; }
    std::wstring Url(std::wstring_view path) const;  // "http://127.0.0.1:PORT" + path

    std::vector<LoggedRequest> Requests() const;
    // nginx logs a request when it has ended: waits until at least `count` are logged.
    bool WaitForRequests(std::size_t count, DWORD timeoutMs) const;
    // Waits until nginx holds no connection open, so that every request made so far is logged:
    // once the programs that made them have ended, Requests() is all they asked. False when a
    // connection stayed open for the time.
    bool WaitUntilIdle(DWORD timeoutMs) const;

  private:
    std::wstring dir_;
    std::wstring root_;
    int port_ = 0;
    mutable int idleAsks_ = 0;
};

}  // namespace luau_test
