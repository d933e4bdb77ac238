#pragma once
// How a request finds its proxy, shared by the HTTP client and the download library: the user's
// Internet settings (a fixed proxy with its bypass list, or a configuration script found by its
// URL and by automatic detection), the order of the attempts that send, and what Wine's WinHTTP
// needs for either to work.

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/unique_handle.h"
#include "common/unique_internet.h"

// A request is tried this many times before it counts as failed.
inline constexpr int kRequestAttempts = 3;

// Where a request goes: through a named proxy (WinHTTP's proxy-list form) with its bypass list,
// texts of any length.
struct ProxyRoute {
    std::wstring proxy;
    std::wstring bypass;  // empty: none
    bool operator==(const ProxyRoute&) const = default;
};

// What the user's settings say about a request to one URL.
struct ProxyAdvice {
    enum class Kind {
        Unreadable,       // the settings could not be read (error)
        Direct,           // nothing configured
        FixedProxy,       // route: the proxy the settings name
        Discovered,       // a configuration script decided; route empty: direct
        DiscoveryFailed,  // a configuration URL is set but gave no answer (error)
    };
    Kind kind = Kind::Direct;
    std::optional<ProxyRoute> route;
    DWORD error = 0;
};

// Reads the user's settings and, when they name a configuration URL, asks the script (with
// automatic detection too) for `url`. Blocks while the script is fetched.
ProxyAdvice ConsultProxySettings(HINTERNET session, const std::wstring& url);

// The sending part of each attempt. The first attempt consults the user's settings: a
// configuration script's answer is used at once, a fixed proxy is set for the next attempt, which
// sends; a later attempt sends as routed, and consults the settings again when that send fails.
class ProxyAttempts {
  public:
    // The caller's request, as the attempts drive it.
    class Request {
      public:
        // Sends the request as it is routed now; false when it did not go out (the request
        // records why).
        virtual bool Send() = 0;
        // From now on the request goes through `route`; false when it cannot.
        virtual bool Route(const ProxyRoute& route) = 0;
        // The user's settings for this request; nullopt when the request was abandoned.
        virtual std::optional<ProxyAdvice> Consult() = 0;
        virtual void RecordError(DWORD code) = 0;

      protected:
        ~Request() = default;
    };

    // One attempt: true when the request went out.
    bool SendAttempt(Request& request);

  private:
    bool consulted_ = false;
};

// Wine's WinHTTP ignores the proxy option of a request handle and honours only the proxy a session
// was opened with, while Windows honours the option: a request that is to go through a proxy is
// opened on a session of its own for that route (this function) and also given the option
// (SetRequestProxy).
UniqueInternet OpenProxySession(const std::wstring& userAgent, const ProxyRoute& route,
                                DWORD flags);
// False when the option could not be set; GetLastError says why.
bool SetRequestProxy(HINTERNET request, const ProxyRoute& route);

// Wine's WinHTTP waits for the answer's head inside WinHttpSendRequest and bounds that wait by
// the response time-out alone, not by the receive time-out; Windows bounds it by both.
void BoundResponseWait(HINTERNET request, int receiveTimeoutMs);
