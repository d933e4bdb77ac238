#pragma once
// WinHTTP in asynchronous mode, driven from one thread: each operation is started and then waited
// for together with the transfer's cancel event. Under Wine 8 closing a handle does not wake a
// call that waits for a silent server; waiting for our own events does not need it to.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "common/unique_internet.h"
#include "http/proxy_discovery.h"

// The parts of an http or https URL a request is opened with.
struct RequestTarget {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query, without the fragment
    bool secure = false;
};
std::optional<RequestTarget> CrackTarget(const std::wstring& url);

// A session in asynchronous mode whose requests report to AsyncRequest; with a route, opened for
// that proxy (see OpenProxySession). Null when it cannot be opened.
UniqueInternet OpenAsyncSession(const std::wstring& userAgent,
                                const std::optional<ProxyRoute>& route, int connectTimeoutMs,
                                int receiveTimeoutMs);

// What WinHTTP reports to for one request, until it closes it.
struct RequestState;

enum class WaitResult {
    Completed,
    Failed,     // error() says why
    Cancelled,  // the cancel event was set
    TimedOut,   // no completion within the limit
};

class AsyncRequest {
  public:
    // A GET request for `target` on an asynchronous session; null when it cannot be opened
    // (`error` says why).
    static std::unique_ptr<AsyncRequest> Open(HINTERNET session, const RequestTarget& target,
                                              int receiveTimeoutMs, DWORD& error);
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;
    // Closes the request, also while an operation is pending: WinHTTP may finish it later, into
    // state that stays alive until WinHTTP reports the handle closed.
    ~AsyncRequest();

    HINTERNET handle() const { return request_.get(); }

    // Each waits up to `limitMs` and for `cancel`. After anything but Completed the request is
    // of no further use.
    WaitResult Send(const std::wstring& headers, HANDLE cancel, DWORD limitMs);
    WaitResult ReceiveHead(HANDLE cancel, DWORD limitMs);
    WaitResult QueryAvailable(HANDLE cancel, DWORD limitMs, DWORD& available);
    // Reads up to `size` bytes (at most ReadSizer::kLargest) into data(); `got` 0: the body ended.
    WaitResult Read(DWORD size, HANDLE cancel, DWORD limitMs, DWORD& got);
    const std::uint8_t* data() const;

    DWORD error() const { return error_; }

    int Status();
    // A header's value as text; nullopt when the answer has none.
    std::optional<std::wstring> Header(DWORD query, const wchar_t* name = nullptr);

  private:
    AsyncRequest(UniqueInternet connection, UniqueInternet request,
                 std::shared_ptr<RequestState> state, DWORD_PTR id);
    WaitResult Await(DWORD expected, HANDLE cancel, DWORD limitMs);

    UniqueInternet connection_;
    UniqueInternet request_;
    // Shared with the callback's registry until WinHTTP reports the request closed.
    std::shared_ptr<RequestState> state_;
    DWORD_PTR id_;
    DWORD error_ = 0;
};
