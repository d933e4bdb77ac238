#pragma once
// The requests a transfer opens: blocking GET requests on a session of their own, each made and
// waited for by one thread (a lane) that does nothing else meanwhile. Under Wine a WinHTTP read
// runs on the thread that asks for it, and an asynchronous wait takes a thread of the process's
// pool besides (about 1 MiB each): a blocking request is one thread per connection and no more.
// Under Wine nothing ends a wait for a silent server before its time-out, not even closing the
// handle; the session's time-outs bound every call.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_internet.h"
#include "http/proxy_discovery.h"
#include "pandrel/transfer_plan.h"

// The parts of an http or https URL a request is opened with.
struct RequestTarget {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query, without the fragment
    bool secure = false;
};
std::optional<RequestTarget> CrackTarget(const std::wstring& url);

// A session for blocking requests; with a route, opened for that proxy (see OpenProxySession).
// Null when it cannot be opened.
UniqueInternet OpenSession(const std::wstring& userAgent, const std::optional<ProxyRoute>& route,
                           int connectTimeoutMs, int receiveTimeoutMs);

class BlockingRequest {
  public:
    // A GET request for `target`; null when it cannot be opened (`error` says why).
    static std::unique_ptr<BlockingRequest> Open(HINTERNET session, const RequestTarget& target,
                                                 int receiveTimeoutMs, DWORD& error);
    BlockingRequest(const BlockingRequest&) = delete;
    BlockingRequest& operator=(const BlockingRequest&) = delete;
    ~BlockingRequest();

    HINTERNET handle() const { return request_.get(); }
    // Sends the request and receives the answer's head.
    bool Send(const std::wstring& headers);
    bool QueryAvailable(DWORD& available);
    // `got` 0: the body ended.
    bool Read(std::uint8_t* buffer, DWORD size, DWORD& got);
    // Why the last call failed.
    DWORD error() const { return error_; }

    int Status() const;
    // A header's value as text; nullopt when the answer has none.
    std::optional<std::wstring> Header(DWORD query, const wchar_t* name = nullptr) const;
    // What a transfer judges the answer by.
    AnswerHead Head() const;

  private:
    BlockingRequest(UniqueInternet connection, UniqueInternet request)
        : connection_(std::move(connection)), request_(std::move(request)) {}
    bool Failed();

    UniqueInternet connection_;
    UniqueInternet request_;
    DWORD error_ = 0;
};
