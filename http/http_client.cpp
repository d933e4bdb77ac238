/*
 * Carries out one blocking request over WinHTTP and leaves the outcome in the object's public
 * fields. SendRequest checks its input, takes or opens the session and marks the run; RunRequest
 * splits the URL, opens the request handle and loops over the attempts; the answer then passes
 * through header parsing, body reading and text conversion, and EndRun closes the request handle.
 * CloseHandles may arrive from another thread, so the handles and the state flags are shared under
 * one mutex, which is released while a call may wait on the network. Errors collect in lastError,
 * and a success after a failed attempt does not reset it.
 */
#include "http/http_client.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cwchar>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/text.h"
#include "http/client_patterns.h"
#include "http/header_pattern.h"

namespace {

// The buffer WinHttpCrackUrl gets for the host; a host that does not fit makes the call fail, so
// no shortened name is ever connected to.
constexpr std::size_t kHostChars = 260;
// A URL's path and query are no file path: publishers put long query strings there (tokens,
// report fields), so they get room well beyond the path size, and a longer one is refused by
// WinHttpCrackUrl rather than cut.
constexpr std::size_t kUrlPathChars = 1300;
// ReadBody doubles from this size (10240, 20480, 40960 and so on), so it must not be zero.
constexpr std::size_t kInitialBodyBytes = 10240;

// The trailing space belongs to the match: a header line without a space after the colon is not
// recognised. ParseHeader drops these ten characters to get the value.
constexpr wchar_t kLocationPrefix[] = L"Location: ";

// A fixed proxy, the caller's or the user's, is copied into a record of 260 characters a text.
constexpr std::size_t kProxyTextChars = 259;

// Cuts both texts to the record's length: 300 characters become 259, shorter or empty text is
// copied whole because substr stops at the end.
ProxyRoute CopiedProxyRoute(std::wstring_view proxy, std::wstring_view bypass) {
    return ProxyRoute{std::wstring(proxy.substr(0, kProxyTextChars)),
                      std::wstring(bypass.substr(0, kProxyTextChars))};
}

// Must run straight after the failed call, since further system calls on the thread can replace
// the code.
std::uint32_t LastSystemError() { return static_cast<std::uint32_t>(::GetLastError()); }

// A header query in the usual two steps: the size, then the text.
std::optional<std::wstring> QueryHeaderText(HINTERNET request, DWORD info) {
    // The first query has no buffer, so it is expected to fail with ERROR_INSUFFICIENT_BUFFER and
    // put the size into bytes. Another error, such as a header the answer does not have, gives
    // nullopt.
    DWORD bytes = 0;
    if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX,
                               WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    try {
        // One character more than asked for, which WinHTTP is not told about, so the text stays
        // terminated. With bytes at 8 the buffer has 5 characters and the call is offered 8 bytes.
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(),
                                   &size, WINHTTP_NO_HEADER_INDEX)) {
            return std::nullopt;
        }
        // The returned size is limited to the buffer once more, and wcsnlen ends the text at the
        // first zero inside it.
        const std::size_t chars = std::min<std::size_t>(size / sizeof(wchar_t), buffer.size() - 1);
        return std::wstring(buffer.data(), ::wcsnlen(buffer.data(), chars));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Whether the collected cookies already hold this Set-Cookie value as one entry.
bool HoldsCookie(std::wstring_view cookies, std::wstring_view value) {
    // An empty value counts as held, which keeps AppendCookies from adding an empty entry.
    if (value.empty()) return true;
    // The sum is on the left because cookies.size() - value.size() would wrap around for a value
    // longer than the text.
    for (std::size_t at = 0; at + value.size() <= cookies.size(); ++at) {
        // A match must begin at the start, after ";" or after "; ", and must end at ";" or at the
        // end. In "id=abc; theme=dark;" the value "theme=dark" is found, but "dark" is not, since
        // "=" stands before it.
        const bool startsEntry = at == 0 || cookies[at - 1] == L';' ||
                                 (cookies[at - 1] == L' ' && at >= 2 && cookies[at - 2] == L';');
        const std::size_t after = at + value.size();
        const bool endsEntry = after == cookies.size() || cookies[after] == L';';
        if (startsEntry && endsEntry &&
            EqualsIgnoringAsciiCase(cookies.substr(at, value.size()), value)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Opens nothing: the session comes with the first SendRequest and is kept for later ones.
CHttpClient::CHttpClient(std::wstring targetUrl) : url(std::move(targetUrl)) {}

// A snapshot used to stop early between steps. A close can still come right after it, so
// WaitOnRequest and UseRequest check again under the lock before they touch the handle.
bool CHttpClient::Aborted() {
    std::lock_guard<std::mutex> lock(handleLock_);
    return closed_;
}

template <typename Call>
bool CHttpClient::WaitOnRequest(Call&& call) {
    HINTERNET request = nullptr;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        if (closed_ || !requestHandle) {
            ::SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
            return false;
        }
        // The flag is set and the handle read under one lock. Otherwise CloseHandles could run in
        // between, see no call to end and leave this thread waiting until its time-out.
        requestInCall_ = true;
        request = requestHandle.get();
    }
    const bool done = call(request);
    // Saved before the lock is taken again and put back afterwards, because callers read the last
    // error once this function has returned.
    const DWORD error = ::GetLastError();
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        requestInCall_ = false;
    }
    ::SetLastError(error);
    return done;
}

template <typename Call>
bool CHttpClient::UseRequest(Call&& call) {
    bool done = false;
    DWORD error = ERROR_WINHTTP_OPERATION_CANCELLED;
    {
        // Held for the whole call, so CloseHandles waits until it is over. The mutex is not
        // recursive: a callable that used Aborted, UseRequest or WaitOnRequest itself would
        // deadlock.
        std::lock_guard<std::mutex> lock(handleLock_);
        if (!closed_ && requestHandle) {
            done = call(requestHandle.get());
            error = ::GetLastError();
        }
    }
    ::SetLastError(error);
    return done;
}

void CHttpClient::CloseHandles() {
    // One lock with SendRequest: each handle has one owner at a time and is closed exactly once.
    std::lock_guard<std::mutex> lock(handleLock_);
    // Nothing sets this back, which is what makes the close final. It is set before the running
    // check, so a running call sees it at its next look.
    closed_ = true;
    if (running_) {
        // Closing the request handle is what ends a WinHTTP call waiting on it. The other
        // handles may be in use by the running call, and a closed value may soon name another
        // object: that call closes them when it ends (EndRun).
        if (requestInCall_) requestHandle.reset();
        return;
    }
    // With no run active nobody else uses the handles, so all are closed here, the request before
    // the session it was opened on.
    requestHandle.reset();
    sessionHandle.reset();
    proxySession_.reset();
}

bool CHttpClient::EndRun() {
    // Clearing running_ and reading closed_ under one lock leaves no gap: a CloseHandles that came
    // earlier is seen here, and a later one finds no run and closes the sessions itself. Without a
    // close, both sessions stay open for the next SendRequest.
    std::lock_guard<std::mutex> lock(handleLock_);
    running_ = false;
    requestHandle.reset();
    if (closed_) {
        sessionHandle.reset();
        proxySession_.reset();
    }
    return closed_;
}

// A connection and a request handle on the session; the request handle goes into its field.
bool CHttpClient::OpenRequest(HINTERNET session, const Target& target, UniqueInternet& connection) {
    ::WinHttpSetTimeouts(session, resolveTimeout, connectTimeout, sendTimeout, receiveTimeout);
    // Held in locals until the end, so a failure on the way leaves the caller's connection and the
    // current request handle untouched. WinHttpConnect sends nothing yet; the network is first
    // used by the send.
    UniqueInternet newConnection(::WinHttpConnect(session, host.c_str(), target.port, 0));
    if (!newConnection) return false;
    UniqueInternet opened(::WinHttpOpenRequest(
        newConnection.get(), target.verb.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!opened) return false;
    // Done before the handle goes into its field, while no other thread can reach it, so it needs
    // no lock.
    PrepareRequest(opened.get(), target);
    std::lock_guard<std::mutex> lock(handleLock_);
    // CloseHandles may have run while the handles were being opened. They are then not stored, and
    // the locals close them, the request first.
    if (closed_) {
        lastError = ERROR_WINHTTP_OPERATION_CANCELLED;
        return false;
    }
    // On a change of proxy this replaces the old request before the next line replaces the
    // connection it belonged to.
    requestHandle = std::move(opened);
    connection = std::move(newConnection);
    return true;
}

void CHttpClient::PrepareRequest(HINTERNET request, const Target& target) {
    // With verifyCertificate off, an unknown issuer, a wrong host name and an expired date are
    // accepted, for this HTTPS request alone.
    if (target.secure && !verifyCertificate) {
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                      SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
        ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    BoundResponseWait(request, receiveTimeout);
    // Added headers stay on the request for every attempt; adding them in each attempt would
    // coalesce every value with itself.
    if (!additionalHeaders.empty() &&
        !::WinHttpAddRequestHeaders(request, additionalHeaders.c_str(),
                                    static_cast<DWORD>(additionalHeaders.size()),
                                    WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
        // A refused header is recorded but does not stop the run: the request goes out without it.
        lastError = LastSystemError();
    }
    if (!requestCookies.empty()) {
        // The coalesce flag joins headers of the same name, so a Cookie line already given in
        // additionalHeaders ends up in one header with these cookies, parted by a semicolon.
        const std::wstring cookieHeader = L"Cookie: " + requestCookies;
        if (!::WinHttpAddRequestHeaders(request, cookieHeader.c_str(),
                                        static_cast<DWORD>(cookieHeader.size()),
                                        WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
            lastError = LastSystemError();
        }
    }
}

// Makes the request go through the named proxy: the proxy option on the request handle (what
// Windows honours) on a request opened on a session for that proxy (what Wine honours).
bool CHttpClient::RouteThroughProxy(const ProxyRoute& route, const Target& target,
                                    UniqueInternet& connection) {
    // An empty currentRoute_ differs from every route, so the first named proxy of a run always
    // gets a new request. A later attempt with the same route keeps its handle and just sets the
    // option again.
    if (route != currentRoute_) {
        HINTERNET session = nullptr;
        {
            std::lock_guard<std::mutex> lock(handleLock_);
            if (closed_) return false;
            // The proxy session outlives the run and is opened anew when the route changes. It is
            // handled under the lock because CloseHandles may close it too.
            if (!proxySession_ || proxySessionRoute_ != route) {
                proxySession_ = OpenProxySession(userAgent, route, 0);
                proxySessionRoute_ = proxySession_ ? route : ProxyRoute{};
            }
            // The raw value stays usable after the unlock, since CloseHandles leaves the sessions
            // alone while a run is active.
            session = proxySession_.get();
        }
        if (!session) {
            lastError = LastSystemError();
            return false;
        }
        if (!OpenRequest(session, target, connection)) return false;
        // Noted after the request has opened, so a failed open is tried again by the next attempt
        // instead of passing for an existing route.
        currentRoute_ = route;
    }
    if (Aborted()) return false;
    if (!UseRequest([&route](HINTERNET request) { return SetRequestProxy(request, route); })) {
        lastError = LastSystemError();
    }
    return true;
}

// Lets ProxyAttempts drive the client's current request. It holds references to locals of
// RunRequest and so must not outlive that call. Send fetches the handle through the client, and
// therefore uses the new one after Route has replaced it.
class CHttpClient::AttemptRequest final : public ProxyAttempts::Request {
  public:
    AttemptRequest(CHttpClient& client, HINTERNET session, const Target& target,
                   UniqueInternet& connection)
        : client_(client), session_(session), target_(target), connection_(connection) {}

    bool Send() override {
        // The full body length is announced with the header, while the bytes follow in RunRequest
        // through WinHttpWriteData.
        const DWORD total = client_.requestDataLength;
        const bool sent = client_.WaitOnRequest([total](HINTERNET request) {
            return ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                        WINHTTP_NO_REQUEST_DATA, 0, total, 0) != FALSE;
        });
        // Why a send failed is the most useful code the caller can get.
        if (!sent) client_.lastError = LastSystemError();
        return sent;
    }
    bool Route(const ProxyRoute& route) override {
        return client_.RouteThroughProxy(route, target_, connection_);
    }
    std::optional<ProxyAdvice> Consult() override {
        // After a close no lookup of the proxy settings is started.
        if (client_.Aborted()) return std::nullopt;
        ProxyAdvice advice = ConsultProxySettings(session_, client_.url);
        // A script's answer is used whole.
        if (advice.kind == ProxyAdvice::Kind::FixedProxy && advice.route) {
            advice.route = CopiedProxyRoute(advice.route->proxy, advice.route->bypass);
        }
        return advice;
    }
    void RecordError(DWORD code) override { client_.lastError = code; }

  private:
    CHttpClient& client_;
    HINTERNET session_;  // the running call's: CloseHandles leaves it open until the call ends
    const Target& target_;
    UniqueInternet& connection_;
};

// URL and verb are checked before anything is opened, so a refused call leaves the session field
// as it was. Response fields are not cleared at the start: cookies gather over several calls, and
// a header field absent from the new answer keeps its old value.
bool CHttpClient::SendRequest(std::wstring_view verbText) {
    if (url.empty()) {
        lastError = ERROR_PATH_NOT_FOUND;
        return false;
    }
    Target target;
    // The verb is stored in capitals, which is what the server receives and what RunRequest
    // compares with.
    if (EqualsIgnoringAsciiCase(verbText, L"GET")) {
        target.verb = L"GET";
    } else if (EqualsIgnoringAsciiCase(verbText, L"POST")) {
        target.verb = L"POST";
    } else {
        lastError = ERROR_INVALID_PARAMETER;
        return false;
    }

    HINTERNET session = nullptr;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        if (closed_) {
            lastError = ERROR_WINHTTP_OPERATION_CANCELLED;
            return false;
        }
        // An open session is used again, so a userAgent changed after the first request does not
        // reach it.
        if (!sessionHandle) {
            sessionHandle.reset(::WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            if (!sessionHandle) {
                lastError = LastSystemError();
                return false;
            }
        }
        session = sessionHandle.get();
        // Set under the same lock as the closed_ check. From here on every way out must pass
        // EndRun, or a later CloseHandles would leave the sessions to a run that no longer exists.
        running_ = true;
    }

    UniqueInternet connection;  // closed after the request handle
    bool result = false;
    try {
        result = RunRequest(session, target, connection);
    } catch (...) {
        // Strings that cannot grow or a throwing progress callback can end the run by exception;
        // the handles are settled before it travels on.
        EndRun();
        throw;
    }
    if (EndRun()) {
        // Closed under the running call: whatever arrived is not a finished request.
        lastError = ERROR_WINHTTP_OPERATION_CANCELLED;
        return false;
    }
    return result;
}

bool CHttpClient::RunRequest(HINTERNET session, Target& target, UniqueInternet& connection) {
    std::array<wchar_t, kHostChars> hostName{};
    std::array<wchar_t, kUrlPathChars> urlPath{};
    // The fields left zero are parts not asked for. As the extra info is one of them, the query
    // stays on the path: "/moved?q=1&r=two" arrives whole in target.path.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName.data();
    parts.dwHostNameLength = static_cast<DWORD>(hostName.size());
    parts.lpszUrlPath = urlPath.data();
    parts.dwUrlPathLength = static_cast<DWORD>(urlPath.size());
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        lastError = LastSystemError();
        return false;
    }
    // OpenRequest connects to this field, so it has to be filled first.
    host.assign(hostName.data(), ::wcsnlen(hostName.data(), hostName.size()));
    target.path.assign(urlPath.data(), ::wcsnlen(urlPath.data(), urlPath.size()));
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // The request opened next belongs to the ordinary session. A route left from an earlier run
    // would make RouteThroughProxy take it for one already going through that proxy.
    currentRoute_.reset();
    if (!OpenRequest(session, target, connection)) return false;

    bool answerGood = false;
    bool result = true;
    ProxyAttempts attempts;
    AttemptRequest attemptRequest(*this, session, target, connection);
    for (int attempt = 0; attempt < kRequestAttempts && !answerGood; ++attempt) {
        if (Aborted()) break;
        // Repeated in each attempt because the user name and password are options of a request
        // handle, and the handle may have been replaced since.
        if (!proxy.empty() && RouteThroughProxy(CopiedProxyRoute(proxy, L""), target, connection) &&
            !proxyUserName.empty()) {
            const auto setText = [this](DWORD option, std::wstring& text) {
                if (!UseRequest([&](HINTERNET request) {
                        return ::WinHttpSetOption(
                            request, option, text.data(),
                            static_cast<DWORD>(text.size() * sizeof(wchar_t)));
                    })) {
                    lastError = LastSystemError();
                }
            };
            setText(WINHTTP_OPTION_PROXY_USERNAME, proxyUserName);
            if (!proxyPassword.empty()) setText(WINHTTP_OPTION_PROXY_PASSWORD, proxyPassword);
        }

        // An attempt that gets nothing sent still counts. On a direct connection the first one
        // just consults the settings, which leaves two that reach the server.
        if (!attempts.SendAttempt(attemptRequest)) continue;

        if (requestData != nullptr) {
            DWORD written = 0;
            if (!WaitOnRequest([&](HINTERNET request) {
                    return ::WinHttpWriteData(request, requestData, requestDataLength, &written);
                })) {
                // Recorded without ending the attempt; whether it counts is decided by
                // WinHttpReceiveResponse below.
                lastError = LastSystemError();
            }
        }
        if (Aborted()) break;
        if (!WaitOnRequest(
                [](HINTERNET request) { return ::WinHttpReceiveResponse(request, nullptr); })) {
            lastError = LastSystemError();
            continue;
        }
        if (Aborted()) break;

        const BodyOutcome outcome = ReadAnswer();
        if (outcome == BodyOutcome::NoBuffer) {
            result = false;
            break;
        }
        // A cut body fails the call even though an answer came.
        if (outcome == BodyOutcome::Truncated) result = false;

        answerGood = true;
        // A POST that was answered is final: another attempt would submit its data twice.
        if (target.verb == L"POST") break;
        // A page that opens but does not close, such as "<html>cut", is fetched again while
        // attempts remain. A body with no opening tag, an empty one included, passes as complete.
        if (ContainsMatch(kHtmlOpenPattern, responseContent) &&
            !ContainsMatch(kHtmlClosePattern, responseContent)) {
            lastError = ERROR_INVALID_DATA;
            answerGood = false;
        }
    }

    return answerGood && result;
}

CHttpClient::BodyOutcome CHttpClient::ReadAnswer() {
    // These queries read headers that have already arrived and do not wait, so they run under the
    // lock. One that fails leaves its field as it was.
    const auto query = [this](DWORD info) {
        std::optional<std::wstring> text;
        UseRequest([&](HINTERNET request) {
            text = QueryHeaderText(request, info);
            return text.has_value();
        });
        return text;
    };
    bool lengthAnnounced = false;
    if (std::optional<std::wstring> header = query(WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        responseHeader = std::move(*header);
        lengthAnnounced = ParseHeader();
    }
    if (std::optional<std::wstring> status = query(WINHTTP_QUERY_STATUS_CODE)) {
        statusCode = std::move(*status);
    }
    if (Aborted()) return BodyOutcome::Truncated;
    return ReadBody(lengthAnnounced);
}

// A field the header lacks keeps the value of an earlier answer. The result therefore tells the
// caller whether contentLength belongs to this answer or is left over.
bool CHttpClient::ParseHeader() {
    if (!forceCharset) {
        const std::vector<std::wstring> charset = FindCaptures(kCharsetPattern, responseHeader);
        if (!charset.empty()) responseCharset = charset.front();
    }
    // A length past 32 bits or with anything but digits is unknown, never a cut number.
    const std::optional<std::uint32_t> length = AnnouncedLength(responseHeader);
    if (length) contentLength = *length;

    std::size_t lineStart = 0;
    while (lineStart < responseHeader.size()) {
        // Stops at either character, so "\r\n" yields an extra empty line, which matches nothing.
        std::size_t lineEnd = responseHeader.find_first_of(L"\r\n", lineStart);
        if (lineEnd == std::wstring::npos) lineEnd = responseHeader.size();
        const std::wstring_view line(responseHeader.data() + lineStart, lineEnd - lineStart);
        if (StartsWithIgnoringAsciiCase(line, kLocationPrefix)) {
            location = std::wstring(line.substr(std::size(kLocationPrefix) - 1));
            // The first Location line wins; later ones are not looked at.
            break;
        }
        lineStart = lineEnd + 1;
    }

    AppendCookies(FindCaptures(kCookiePattern, responseHeader));
    return length.has_value();
}

void CHttpClient::AppendCookies(const std::vector<std::wstring>& captures) {
    bool appended = false;
    for (const std::wstring& capture : captures) {
        // A server that sets the same cookie on every answer should not make the text grow.
        if (HoldsCookie(responseCookies, capture)) continue;
        // Separates captures added by this call. Text from an earlier call already ends in ";", so
        // "theme=dark;" and a new "lang=en" become "theme=dark;lang=en;".
        if (appended) responseCookies += L"; ";
        responseCookies += capture;
        appended = true;
    }
    if (!appended) return;
    // Trimmed before the closing semicolon is added, so it follows the last visible character and
    // later serves HoldsCookie as the end of the entry.
    responseCookies = std::wstring(TrimBlanks(responseCookies));
    if (!responseCookies.empty() && responseCookies.back() != L';') responseCookies += L';';
}

void CHttpClient::ReportProgress(std::uint32_t received, bool lengthAnnounced) const {
    // lengthAnnounced keeps a left-over contentLength from being used, and the zero check guards
    // the division. 50 bytes of 200 give 25.0; more bytes than announced give over 100. The
    // callback runs on the thread of SendRequest with the lock free.
    if (progressCallback && lengthAnnounced && contentLength > 0) {
        progressCallback(static_cast<double>(received) * 100.0 /
                         static_cast<double>(contentLength));
    }
}

CHttpClient::BodyOutcome CHttpClient::ReadBody(bool lengthAnnounced) {
    // The old body is let go before the new buffer is requested, so two large ones need not fit in
    // memory together. If the allocation fails, the fields describe an empty body.
    responseBody.clear();
    responseBody.shrink_to_fit();
    responseBodyLength = 0;
    try {
        responseBody.assign(kInitialBodyBytes, 0);
    } catch (const std::bad_alloc&) {
        return BodyOutcome::NoBuffer;
    }

    BodyOutcome outcome = BodyOutcome::Read;
    std::uint32_t received = 0;
    DWORD available = 0;
    do {
        available = 0;
        if (!WaitOnRequest([&available](HINTERNET request) {
                return ::WinHttpQueryDataAvailable(request, &available);
            })) {
            // A time-out or broken connection ends the reading but leaves the outcome at Read:
            // what has arrived is kept and can still count as an answer.
            lastError = LastSystemError();
            break;
        }
        ReportProgress(received, lengthAnnounced);
        // Zero available bytes is how WinHTTP reports the end of the body.
        if (available == 0) break;

        std::vector<std::uint8_t> chunk;
        try {
            chunk.assign(static_cast<std::size_t>(available) + 1, 0);
        } catch (const std::bad_alloc&) {
            // The same amount would be offered again and again.
            outcome = BodyOutcome::Truncated;
            break;
        }
        DWORD read = 0;
        if (!WaitOnRequest([&](HINTERNET request) {
                return ::WinHttpReadData(request, chunk.data(), available, &read);
            })) {
            lastError = LastSystemError();
            break;
        }
        // Added in 64 bits so the sum cannot wrap, with one byte for the zero after the data. At
        // 4294967290 received, 5 more need 4294967296, one past the limit, and the body counts as
        // truncated.
        const std::uint64_t needed = std::uint64_t{received} + read + 1;
        if (needed > std::numeric_limits<std::uint32_t>::max()) {
            outcome = BodyOutcome::Truncated;
            break;
        }
        if (needed > responseBody.size()) {
            // Doubled until it fits: for 25001 needed bytes 10240 becomes 20480, then 40960.
            std::size_t size = responseBody.size();
            while (size < needed) size *= 2;
            try {
                // The received bytes are copied before the swap, so a failed allocation leaves the
                // old buffer and its data in place. The new one starts as zeros, which supplies
                // the zero after the data.
                std::vector<std::uint8_t> larger(size, 0);
                std::copy_n(responseBody.begin(), received, larger.begin());
                responseBody.swap(larger);
            } catch (const std::bad_alloc&) {
                outcome = BodyOutcome::Truncated;
                break;
            } catch (const std::length_error&) {
                // A size beyond what a vector can hold throws this instead of bad_alloc, and ends
                // the reading in the same way.
                outcome = BodyOutcome::Truncated;
                break;
            }
        }
        std::copy_n(chunk.begin(), read, responseBody.begin() + received);
        received += read;
    } while (available > 0);

    ReportProgress(received, lengthAnnounced);
    responseBodyLength = received;
    // Runs for a truncated body too, so the text of the part that arrived is available.
    ConvertBody();
    return outcome;
}

void CHttpClient::ConvertBody() {
    // MultiByteToWideChar counts in int, and the extra zero must fit as well. A larger body stays
    // raw and responseContent is left unchanged.
    if (responseBody.empty() || responseBodyLength >= static_cast<std::uint32_t>(INT_MAX)) return;
    const char* bytes = reinterpret_cast<const char*>(responseBody.data());
    // Counting the zero makes an empty body one byte long. The conversion, which refuses a length
    // of 0, then succeeds and sets the text to empty.
    const int byteCount = static_cast<int>(responseBodyLength) + 1;  // with the zero after it
    UINT codePage = CP_ACP;
    DWORD flags = MB_PRECOMPOSED;
    // A prefix test: "UTF-8" matches, "utf8" does not and is read in the system's code page. The
    // flags become 0 because MB_PRECOMPOSED is invalid with CP_UTF8.
    if (StartsWithIgnoringAsciiCase(responseCharset, L"utf-8")) {
        codePage = CP_UTF8;
        flags = 0;
    }
    int needed = ::MultiByteToWideChar(codePage, flags, bytes, byteCount, nullptr, 0);
    // With flags 0, broken UTF-8 bytes are replaced and do not fail the call, so this second try
    // is for a conversion that is refused altogether.
    if (needed < 1) {
        codePage = CP_ACP;
        flags = MB_PRECOMPOSED;
        needed = ::MultiByteToWideChar(codePage, flags, bytes, byteCount, nullptr, 0);
    }
    if (needed < 1) return;
    try {
        std::vector<wchar_t> wide(static_cast<std::size_t>(needed), L'\0');
        const int converted =
            ::MultiByteToWideChar(codePage, flags, bytes, byteCount, wide.data(), needed);
        if (converted > 0) {
            // The text ends at the first zero, whether from the body or the one counted in; the
            // bytes after it remain in responseBody.
            responseContent.assign(wide.data(),
                                   ::wcsnlen(wide.data(), static_cast<std::size_t>(converted)));
        }
    } catch (const std::bad_alloc&) {
        // The text stays as it was; the raw body is there.
    }
}
