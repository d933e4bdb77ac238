#pragma once
// A small synchronous HTTP and HTTPS client over WinHTTP: one object for one URL, GET or POST in
// up to three attempts, the proxy found through the user's Internet settings, the whole answer
// read and its header taken apart.

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_internet.h"
#include "http/proxy_discovery.h"

class CHttpClient {
  public:
    explicit CHttpClient(std::wstring targetUrl);
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // "GET" or "POST" in any letter case. False when the request cannot be prepared, when no
    // attempt brings a good answer (for a GET, a complete page) or the body buffer cannot be had;
    // lastError then tells why where the client knows it. Blocks the calling thread.
    bool SendRequest(std::wstring_view verb);

    // Closes the session handle and the request handle. Safe to call from another thread while
    // SendRequest runs: that call then ends with false and ERROR_WINHTTP_OPERATION_CANCELLED (on
    // Windows at once; Wine's WinHTTP lets the waiting call run to its time-out first). The
    // running call owns its handles meanwhile: CloseHandles closes only the request handle a
    // WinHTTP call waits on, which ends the wait, and the call closes the rest when it returns.
    // The object is done after this: a later SendRequest fails with the same code.
    void CloseHandles();

    // Fields as the caller sets them before SendRequest and reads them afterwards. The two handle
    // fields belong to the client while a request runs; leave them to it.
    UniqueInternet sessionHandle;
    UniqueInternet requestHandle;
    bool verifyCertificate = true;
    std::wstring url;
    std::wstring host;
    std::wstring responseHeader;
    std::wstring responseContent;
    std::wstring responseCharset;
    // The raw body; once a body was read it holds responseBodyLength bytes and at least one zero
    // byte after them.
    std::vector<std::uint8_t> responseBody;
    std::uint32_t responseBodyLength = 0;
    std::function<void(double)> progressCallback;
    std::uint32_t contentLength = 0;
    std::wstring responseCookies;
    std::wstring requestCookies;
    const std::uint8_t* requestData = nullptr;  // not owned; valid during SendRequest
    std::uint32_t requestDataLength = 0;
    std::wstring additionalHeaders;
    std::wstring proxy;
    std::uint32_t lastError = 0;
    std::wstring statusCode;
    std::wstring userAgent = L"LuAutoUpdate";
    bool forceCharset = false;
    std::wstring proxyUserName;
    std::wstring proxyPassword;  // a secret: handed to WinHTTP only, never shown or written out
    std::wstring location;
    std::int32_t resolveTimeout = 0;
    std::int32_t connectTimeout = 60000;
    std::int32_t sendTimeout = 30000;
    std::int32_t receiveTimeout = 30000;

  private:
    enum class BodyOutcome { Read, Truncated, NoBuffer };

    bool Aborted();
    // A WinHTTP call on the request handle that may wait: CloseHandles may close the handle
    // meanwhile, which ends the wait. One that does not wait runs under the lock, so the handle
    // stays open during it. Both are false with ERROR_WINHTTP_OPERATION_CANCELLED once closed,
    // else give the call's result with its last error.
    template <typename Call>
    bool WaitOnRequest(Call&& call);
    template <typename Call>
    bool UseRequest(Call&& call);

    // What every new request handle of this call needs.
    struct Target {
        std::wstring verb;
        std::wstring path;
        INTERNET_PORT port = 0;
        bool secure = false;
    };

    // The request of one SendRequest as the proxy attempts drive it.
    class AttemptRequest;

    // SendRequest past its start, with the session it holds; the request handle is in its field
    // and the connection in `connection`.
    bool RunRequest(HINTERNET session, Target& target, UniqueInternet& connection);
    // The end of a SendRequest: the request handle closed, and the session too when CloseHandles
    // ran meanwhile (then true).
    bool EndRun();
    bool OpenRequest(HINTERNET session, const Target& target, UniqueInternet& connection);
    void PrepareRequest(HINTERNET request, const Target& target);
    bool RouteThroughProxy(const ProxyRoute& route, const Target& target,
                           UniqueInternet& connection);
    BodyOutcome ReadAnswer();
    // Takes the fields out of the response header; true when it announced a usable length.
    bool ParseHeader();
    void AppendCookies(const std::vector<std::wstring>& captures);
    BodyOutcome ReadBody(bool lengthAnnounced);
    void ConvertBody();
    void ReportProgress(std::uint32_t received, bool lengthAnnounced) const;

    // Guards the handle fields and these flags.
    std::mutex handleLock_;
    bool closed_ = false;         // CloseHandles has run
    bool running_ = false;        // a SendRequest runs: its thread owns the handles
    bool requestInCall_ = false;  // that thread is in a WinHTTP call on the request handle
    // A session opened for a named proxy, see OpenProxySession.
    UniqueInternet proxySession_;
    ProxyRoute proxySessionRoute_;
    std::optional<ProxyRoute> currentRoute_;  // the request handle's proxy, nullopt: none
};
