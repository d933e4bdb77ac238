/*
 * Turns a URL into a RequestTarget, opens sessions, and runs one blocking GET per BlockingRequest.
 * The order of calls is fixed: CrackTarget, OpenSession, BlockingRequest::Open, Send, then Head or
 * the single header queries, then Read until it gives 0 bytes. Open sets every option before
 * anything is sent. Calls that can fail at the network return false and leave the reason in
 * error_, while a header that cannot be read is reported as a missing one.
 */
#include "pandrel/request.h"

#include <cwchar>

std::optional<RequestTarget> CrackTarget(const std::wstring& url) {
    // Components as pointers into the URL itself: no buffer to be too small.
    URL_COMPONENTS parts{};
    // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into `url` and the
    // real length. The pieces are not zero-terminated, so they are copied below by length, while
    // `url` still lives.
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return std::nullopt;
    }
    if ((parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
        parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) {
        return std::nullopt;
    }
    RequestTarget target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (parts.lpszUrlPath != nullptr) target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) {
        target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    }
    target.path = target.path.substr(0, target.path.find(L'#'));
    if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, 1, L'/');
    return target;
}

UniqueInternet OpenSession(const std::wstring& userAgent, const std::optional<ProxyRoute>& route,
                           int connectTimeoutMs, int receiveTimeoutMs) {
    // Without a route the session takes the machine's default proxy settings. The closing 0 of
    // WinHttpOpen leaves WINHTTP_FLAG_ASYNC out, which is what makes the requests of this session
    // block.
    UniqueInternet session =
        route ? OpenProxySession(userAgent, *route, 0)
              : UniqueInternet(::WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session) {
        // No limit on the name's resolution: with one, Wine resolves on a thread of the pool.
        ::WinHttpSetTimeouts(session.get(), 0, connectTimeoutMs, receiveTimeoutMs,
                             receiveTimeoutMs);
    }
    return session;
}

namespace {

// A GET request for `target` as every request of a transfer is opened.
bool OpenGet(HINTERNET session, const RequestTarget& target, int receiveTimeoutMs,
             UniqueInternet& connection, UniqueInternet& request, DWORD& error) {
    // Both handles go to the caller's variables, so whatever was opened before a failure is closed
    // by their owners. `error` is written only when false is returned.
    connection.reset(::WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection) {
        error = ::GetLastError();
        return false;
    }
    request.reset(::WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        error = ::GetLastError();
        return false;
    }
    // Redirects are followed by the transfer, which counts them and refuses HTTPS to HTTP.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    // Set beside the redirect policy above, so that a 3xx answer comes back to the caller as it
    // is, with its own status.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    BoundResponseWait(request.get(), receiveTimeoutMs);
    // Nothing kept for reuse: while Wine's WinHTTP holds a connection for reuse, a thread of its
    // watches over it (about 1 MiB of memory under Wine).
    DWORD noReuse = WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noReuse, sizeof(noReuse));
    return true;
}

}  // namespace

// 0 stands for "no status to be had", which no HTTP answer uses, so callers can compare the result
// without a separate check.
int BlockingRequest::Status() const {
    HINTERNET request = request_.get();
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return static_cast<int>(status);
}

// Asks twice: first without a buffer to learn the size, then with one of that size. The last error
// has to be read straight after the first query, before another call replaces it.
std::optional<std::wstring> BlockingRequest::Header(DWORD query, const wchar_t* name) const {
    HINTERNET request = request_.get();
    DWORD bytes = 0;
    const wchar_t* headerName = name != nullptr ? name : WINHTTP_HEADER_NAME_BY_INDEX;
    ::WinHttpQueryHeaders(request, query, headerName, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    // One character more than asked for. For "1234" the first query wants 10 bytes, terminator
    // included; the buffer gets 6 characters, the second query reports 8 bytes, and the value is
    // cut to 4.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request, query, headerName, value.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(::wcsnlen(value.data(), bytes / sizeof(wchar_t)));
    return value;
}

// A missing text header becomes an empty string, but a missing Content-Length stays unset, so that
// it is not mistaken for a body of 0 bytes.
AnswerHead BlockingRequest::Head() const {
    AnswerHead head;
    head.status = Status();
    if (const auto length = Header(WINHTTP_QUERY_CONTENT_LENGTH)) {
        head.contentLength = ParseLength(*length);
    }
    head.contentRange = Header(WINHTTP_QUERY_CUSTOM, L"Content-Range").value_or(L"");
    head.etag = Header(WINHTTP_QUERY_ETAG).value_or(L"");
    head.lastModified = Header(WINHTTP_QUERY_LAST_MODIFIED).value_or(L"");
    return head;
}

std::unique_ptr<BlockingRequest> BlockingRequest::Open(HINTERNET session,
                                                       const RequestTarget& target,
                                                       int receiveTimeoutMs, DWORD& error) {
    UniqueInternet connection;
    UniqueInternet request;
    if (!OpenGet(session, target, receiveTimeoutMs, connection, request, error)) return nullptr;
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<BlockingRequest>(
        new BlockingRequest(std::move(connection), std::move(request)));
}

// The request is a child of the connection handle and is closed before it.
BlockingRequest::~BlockingRequest() {
    request_.reset();
    connection_.reset();
}

// Must directly follow the failed call, or the last error may be another one. The constant false
// lets callers write `call || Failed()`.
bool BlockingRequest::Failed() {
    error_ = ::GetLastError();
    return false;
}

// Blocks until the answer's head is there. The length of -1 has WinHTTP measure the headers
// itself, so they must be zero-terminated. An answer of any status counts as success here; judging
// it is up to the caller.
bool BlockingRequest::Send(const std::wstring& headers) {
    if (!::WinHttpSendRequest(request_.get(),
                              headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request_.get(), nullptr)) {
        return Failed();
    }
    return true;
}

// True with `available` 0 means that the body has ended; only false is a failure.
bool BlockingRequest::QueryAvailable(DWORD& available) {
    available = 0;
    return ::WinHttpQueryDataAvailable(request_.get(), &available) || Failed();
}

bool BlockingRequest::Read(std::uint8_t* buffer, DWORD size, DWORD& got) {
    got = 0;
    return ::WinHttpReadData(request_.get(), buffer, size, &got) || Failed();
}
