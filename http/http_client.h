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

    // Closes the session handle and the request handle of a request in progress. Safe to call
    // from another thread while SendRequest runs: that call then ends with false (on Windows at
    // once; Wine's WinHTTP lets the waiting call run to its time-out first). The object is done
    // after this: a later SendRequest fails with ERROR_WINHTTP_OPERATION_CANCELLED.
    void CloseHandles();

    // Fields as the caller sets them before SendRequest and reads them afterwards. The two handle
    // fields are guarded by a lock while a request runs; leave them to the client.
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

    // The handle for the next WinHTTP call, or null once CloseHandles has run: a value it closed
    // may already name another object.
    HINTERNET Live(const UniqueInternet& handle);
    bool Aborted();

    // What every new request handle of this call needs.
    struct Target {
        std::wstring verb;
        std::wstring path;
        INTERNET_PORT port = 0;
        bool secure = false;
    };

    // The request of one SendRequest as the proxy attempts drive it.
    class AttemptRequest;

    bool SendOn(HINTERNET request);
    bool OpenRequest(HINTERNET session, const Target& target, UniqueInternet& connection);
    void PrepareRequest(HINTERNET request, const Target& target);
    bool RouteThroughProxy(const ProxyRoute& route, const Target& target,
                           UniqueInternet& connection);
    BodyOutcome ReadAnswer(HINTERNET request);
    void ParseHeader();
    void AppendCookies(const std::vector<std::wstring>& captures);
    BodyOutcome ReadBody(HINTERNET request, bool lengthAnnounced);
    void ConvertBody();
    void ReportProgress(std::uint32_t received, bool lengthAnnounced) const;

    std::mutex handleLock_;
    bool closed_ = false;  // guarded by handleLock_
    // A session opened for a named proxy (guarded by handleLock_), see OpenProxySession.
    UniqueInternet proxySession_;
    ProxyRoute proxySessionRoute_;
    std::optional<ProxyRoute> currentRoute_;  // the request handle's proxy, nullopt: none
};
