/*
 * Turns WinHTTP's callback-driven requests into steps that one thread starts and then waits for.
 * Each request carries a number as its context; the callback finds the shared state under that
 * number, stores the result there and sets an event, and Await wakes on that event or on the
 * caller's cancel event. The registry and the AsyncRequest both hold the state, so a request
 * dropped early still leaves WinHTTP valid memory to write to. The steps go Send, ReceiveHead,
 * then QueryAvailable or Read, one pending at a time, because they share one event and one result.
 */
#include "pandrel/async_request.h"

#include <atomic>
#include <cwchar>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pandrel/transfer_plan.h"

struct RequestState {
    // Auto-reset: the wait that a completion wakes also clears the event, so the next operation
    // starts with it unset.
    UniqueHandle done{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // Written by WinHTTP's thread before it sets `done`, read by the waiting thread after.
    std::atomic<DWORD> completion{0};
    DWORD value = 0;  // bytes read or available
    DWORD error = 0;
    // Reads land here: it lives as long as WinHTTP may still write to it.
    std::vector<std::uint8_t> buffer;
};

namespace {

// The states of the requests WinHTTP has not closed yet, by the number each request carries as
// its context. A report that comes for a number no longer listed (one after the request's last,
// or a second last one) finds nothing and touches nothing.
struct Registry {
    // Guards the map and the counter together: Open runs on the caller's thread, closing reports
    // arrive on WinHTTP's.
    std::mutex lock;
    std::unordered_map<DWORD_PTR, std::shared_ptr<RequestState>> states;
    // Starts at 1 because OnStatus takes 0 for a handle without a context.
    DWORD_PTR next = 1;
};

Registry& States() {
    // Never destroyed: WinHTTP's threads may report until the process ends.
    static Registry* registry = new Registry;
    return *registry;
}

// Gives the registry its own reference to the state and returns the number to set as the request's
// context. Numbers only count up, so a late report for an old request does not reach the state of
// a newer one.
DWORD_PTR Register(std::shared_ptr<RequestState> state) {
    Registry& registry = States();
    std::lock_guard<std::mutex> lock(registry.lock);
    const DWORD_PTR id = registry.next++;
    registry.states.emplace(id, std::move(state));
    return id;
}

// Ends the registry's hold on a state. An absent number gives null, so a repeated call changes
// nothing.
std::shared_ptr<RequestState> Unregister(DWORD_PTR id) {
    Registry& registry = States();
    std::lock_guard<std::mutex> lock(registry.lock);
    const auto found = registry.states.find(id);
    if (found == registry.states.end()) return nullptr;
    // Moved out before the erase: if this was the last reference, the state and its buffer are
    // freed by the caller, after the lock is released.
    std::shared_ptr<RequestState> state = std::move(found->second);
    registry.states.erase(found);
    return state;
}

// The pointer is copied under the lock, so the caller's reference keeps the state alive even if
// the request is unregistered right afterwards.
std::shared_ptr<RequestState> Find(DWORD_PTR id) {
    Registry& registry = States();
    std::lock_guard<std::mutex> lock(registry.lock);
    const auto found = registry.states.find(id);
    return found == registry.states.end() ? nullptr : found->second;
}

// Copies what a report carries into the request's state and wakes the waiter. Results have to be
// copied here, since `info` is valid only during the callback.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length) noexcept {
    // Sessions and connections carry no context; only requests do.
    if (context == 0) return;
    // The last report for a handle: no pending read can write to the buffer any more, so the
    // registry lets go of it.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        Unregister(context);
        return;
    }
    const std::shared_ptr<RequestState> state = Find(context);
    if (!state) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            state->value = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // Here the count comes in `length`; `info` points to the buffer that was read into.
            state->value = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            state->error =
                info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
            break;
        // These two carry no result: the status alone tells Await what finished.
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            break;
        default:
            // Must not signal: Await would wake on a status it does not expect and report a
            // failure.
            return;
    }
    // Stored after `value` and `error`: the release here pairs with the acquire in Await, which
    // makes both visible to the waiting thread.
    state->completion.store(status, std::memory_order_release);
    ::SetEvent(state->done.get());
}

}  // namespace

// Splits a URL into what Open needs, or gives nullopt for one that is empty, malformed, without a
// host or not HTTP(S). A path "/a" with the extra part "?b=1#c" becomes "/a?b=1".
std::optional<RequestTarget> CrackTarget(const std::wstring& url) {
    // Components as pointers into the URL itself: no buffer to be too small.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks for a pointer into the URL and the component's
    // length; components left at 0 are not returned.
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
    // The extra part holds query and fragment together. When there is no '#', find gives npos and
    // substr keeps the whole string.
    target.path = target.path.substr(0, target.path.find(L'#'));
    // A URL with nothing after the host asks for "/", and one with only a query, "?b=1", for
    // "/?b=1".
    if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, 1, L'/');
    return target;
}

// Gives the session up if the callback cannot be set, since without reports each Await would run
// to its limit. The timeout of 0 leaves name lookup unbounded; the receive timeout also bounds
// sending.
UniqueInternet OpenAsyncSession(const std::wstring& userAgent,
                                const std::optional<ProxyRoute>& route, int connectTimeoutMs,
                                int receiveTimeoutMs) {
    UniqueInternet session =
        route ? OpenProxySession(userAgent, *route, WINHTTP_FLAG_ASYNC)
              : UniqueInternet(::WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                             WINHTTP_FLAG_ASYNC));
    if (!session) return session;
    // Requests take the callback from their session when they are opened.
    if (::WinHttpSetStatusCallback(
            session.get(), &OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return UniqueInternet();
    }
    ::WinHttpSetTimeouts(session.get(), 0, connectTimeoutMs, receiveTimeoutMs, receiveTimeoutMs);
    return session;
}

// Sets up everything before the first operation, so that no report can come for a request without
// registered state. Each early return closes the handles opened so far.
std::unique_ptr<AsyncRequest> AsyncRequest::Open(HINTERNET session, const RequestTarget& target,
                                                 int receiveTimeoutMs, DWORD& error) {
    UniqueInternet connection(::WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection) {
        error = ::GetLastError();
        return nullptr;
    }
    UniqueInternet request(::WinHttpOpenRequest(
        connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        error = ::GetLastError();
        return nullptr;
    }
    // Redirects are followed by the transfer, which counts them and refuses HTTPS to HTTP.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    BoundResponseWait(request.get(), receiveTimeoutMs);

    auto state = std::make_shared<RequestState>();
    // The event is created by the state's initializer, so its failure shows only here.
    if (!state->done) {
        error = ::GetLastError();
        return nullptr;
    }
    DWORD_PTR id = Register(state);
    // Once this succeeds, the handle's closing report removes the registry entry. If it fails,
    // that report comes without the number, so the entry has to be removed here.
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &id, sizeof(id))) {
        error = ::GetLastError();
        Unregister(id);
        return nullptr;
    }
    return std::unique_ptr<AsyncRequest>(
        new AsyncRequest(std::move(connection), std::move(request), std::move(state), id));
}

AsyncRequest::AsyncRequest(UniqueInternet connection, UniqueInternet request,
                           std::shared_ptr<RequestState> state, DWORD_PTR id)
    : connection_(std::move(connection)),
      request_(std::move(request)),
      state_(std::move(state)),
      id_(id) {}

// Does not wait for a pending operation. The request is closed before the connection it was opened
// on.
AsyncRequest::~AsyncRequest() {
    request_.reset();
    connection_.reset();
}

// Waits for the one operation just started and turns its outcome into a WaitResult, setting error_
// for anything but Completed.
WaitResult AsyncRequest::Await(DWORD expected, HANDLE cancel, DWORD limitMs) {
    // The cancel first: of two set at once the wait names the first, and a request whose every
    // step completes at once (data already buffered) would otherwise never see a cancel.
    const HANDLE handles[] = {cancel, state_->done.get()};
    switch (::WaitForMultipleObjects(2, handles, FALSE, limitMs)) {
        case WAIT_OBJECT_0:
            error_ = ERROR_WINHTTP_OPERATION_CANCELLED;
            return WaitResult::Cancelled;
        case WAIT_OBJECT_0 + 1:
            // Any other status means failure, REQUEST_ERROR being the one that brings an error
            // code.
            if (state_->completion.load(std::memory_order_acquire) == expected) {
                return WaitResult::Completed;
            }
            error_ = state_->error;
            return WaitResult::Failed;
        case WAIT_TIMEOUT:
            error_ = ERROR_WINHTTP_TIMEOUT;
            return WaitResult::TimedOut;
        default:
            error_ = ::GetLastError();
            return WaitResult::Failed;
    }
}

// The header length of -1 lets WinHTTP measure the null-terminated string itself.
WaitResult AsyncRequest::Send(const std::wstring& headers, HANDLE cancel, DWORD limitMs) {
    // The context given here replaces the request's: it must be the same.
    if (!::WinHttpSendRequest(request_.get(),
                              headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, id_)) {
        error_ = ::GetLastError();
        return WaitResult::Failed;
    }
    return Await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, cancel, limitMs);
}

WaitResult AsyncRequest::ReceiveHead(HANDLE cancel, DWORD limitMs) {
    if (!::WinHttpReceiveResponse(request_.get(), nullptr)) {
        error_ = ::GetLastError();
        return WaitResult::Failed;
    }
    return Await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, cancel, limitMs);
}

WaitResult AsyncRequest::QueryAvailable(HANDLE cancel, DWORD limitMs, DWORD& available) {
    if (!::WinHttpQueryDataAvailable(request_.get(), nullptr)) {
        error_ = ::GetLastError();
        return WaitResult::Failed;
    }
    const WaitResult result = Await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, cancel, limitMs);
    // `value` means a byte count only after a completed query; otherwise the caller gets 0.
    available = result == WaitResult::Completed ? state_->value : 0;
    return result;
}

// A larger `size` is cut to the buffer's size. A `got` of 0 marks the body's end only together
// with Completed, as failures leave it 0 too.
WaitResult AsyncRequest::Read(DWORD size, HANDLE cancel, DWORD limitMs, DWORD& got) {
    got = 0;
    // Allocated once, at full size: WinHTTP holds the pointer during a read, so the buffer must
    // not be reallocated then.
    if (state_->buffer.empty()) state_->buffer.resize(ReadSizer::kLargest);
    if (size > state_->buffer.size()) size = static_cast<DWORD>(state_->buffer.size());
    if (!::WinHttpReadData(request_.get(), state_->buffer.data(), size, nullptr)) {
        error_ = ::GetLastError();
        return WaitResult::Failed;
    }
    const WaitResult result = Await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, cancel, limitMs);
    if (result == WaitResult::Completed) got = state_->value;
    return result;
}

// Each Read overwrites these bytes from the start, so they have to be used before the next one.
const std::uint8_t* AsyncRequest::data() const { return state_->buffer.data(); }

// Gives 0 when no status code can be read, for instance before ReceiveHead has completed.
int AsyncRequest::Status() {
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(
            request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return static_cast<int>(status);
}

// Asks twice: first without a buffer to learn the size in bytes, then for the text.
std::optional<std::wstring> AsyncRequest::Header(DWORD query, const wchar_t* name) {
    DWORD bytes = 0;
    const wchar_t* headerName = name != nullptr ? name : WINHTTP_HEADER_NAME_BY_INDEX;
    ::WinHttpQueryHeaders(request_.get(), query, headerName, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    // "abc" needs 8 bytes with its terminator, which gives 8 / 2 + 1 = 5 characters of room; the
    // resize below cuts the value back to 3.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request_.get(), query, headerName, value.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(::wcsnlen(value.data(), bytes / sizeof(wchar_t)));
    return value;
}
