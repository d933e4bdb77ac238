/*
 * Turns the user's proxy settings into a ProxyAdvice and drives a request by it.
 * ConsultProxySettings reads the settings; ProxyAttempts::SendAttempt acts on the advice through
 * the caller's Request, whose Consult, Route and Send do the work. The remaining functions prepare
 * WinHTTP handles for a route. consulted_ is the state carried between attempts, so one
 * ProxyAttempts object has to serve the successive attempts of a request.
 */
#include "http/proxy_discovery.h"

ProxyAdvice ConsultProxySettings(HINTERNET session, const std::wstring& url) {
    ProxyAdvice advice;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        advice.kind = ProxyAdvice::Kind::Unreadable;
        advice.error = ::GetLastError();
        return advice;
    }
    // The caller owns the strings WinHTTP hands back; the holders take them here, so the returns
    // below free them.
    const UniqueGlobalText autoConfigUrl(config.lpszAutoConfigUrl);
    const UniqueGlobalText proxyList(config.lpszProxy);
    const UniqueGlobalText bypassList(config.lpszProxyBypass);

    // A configuration URL outranks a fixed proxy: with both set, the proxy list is not used even
    // when the script fails.
    if (autoConfigUrl) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
        options.lpszAutoConfigUrl = autoConfigUrl.get();
        options.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO found{};
        bool discovered = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &found) != FALSE;
        if (!discovered) {
            // Wine refuses automatic detection together with a configuration URL (87), and a
            // failed detection should not cost the script the user named: ask for that alone.
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.dwAutoDetectFlags = 0;
            // Cleared so that nothing left by the first call can pass for the second one's answer.
            found = WINHTTP_PROXY_INFO{};
            discovered = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &found) != FALSE;
        }
        if (!discovered) {
            advice.kind = ProxyAdvice::Kind::DiscoveryFailed;
            // The second call's error, read before the holders' clean-up can change it.
            advice.error = ::GetLastError();
            return advice;
        }
        const UniqueGlobalText foundProxy(found.lpszProxy);
        const UniqueGlobalText foundBypass(found.lpszProxyBypass);
        advice.kind = ProxyAdvice::Kind::Discovered;
        // Any other access type leaves route empty, which means a direct connection.
        if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && foundProxy) {
            advice.route = ProxyRoute{foundProxy.get(), foundBypass ? foundBypass.get() : L""};
        }
    } else if (proxyList) {
        advice.kind = ProxyAdvice::Kind::FixedProxy;
        advice.route = ProxyRoute{proxyList.get(), bypassList ? bypassList.get() : L""};
    }
    // With neither a script nor a proxy list, kind still has its initial value, Direct.
    return advice;
}

// False can mean "not sent yet". With a fixed proxy and three attempts, the first only consults
// and routes, the second sends, and if that fails it consults again, so the third sends by fresh
// settings.
bool ProxyAttempts::SendAttempt(Request& request) {
    if (consulted_ && request.Send()) return true;
    consulted_ = true;
    const std::optional<ProxyAdvice> advice = request.Consult();
    if (!advice) return false;
    switch (advice->kind) {
        case ProxyAdvice::Kind::Unreadable:
        case ProxyAdvice::Kind::DiscoveryFailed:
            request.RecordError(advice->error);
            return false;
        case ProxyAdvice::Kind::FixedProxy:
            // Nothing goes out now: the next attempt sends through this proxy.
            request.Route(*advice->route);
            return false;
        case ProxyAdvice::Kind::Discovered:
            if (advice->route && !request.Route(*advice->route)) return false;
            return request.Send();
        // Nothing to route: a first attempt ends here unsent, and the next one sends.
        case ProxyAdvice::Kind::Direct:
            break;
    }
    return false;
}

UniqueInternet OpenProxySession(const std::wstring& userAgent, const ProxyRoute& route,
                                DWORD flags) {
    return UniqueInternet(::WinHttpOpen(
        userAgent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, route.proxy.c_str(),
        route.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : route.bypass.c_str(), flags));
}

bool SetRequestProxy(HINTERNET request, const ProxyRoute& route) {
    // WINHTTP_PROXY_INFO takes pointers to non-const text, hence local copies that last through
    // the call.
    std::wstring proxy = route.proxy;
    std::wstring bypass = route.bypass;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
    return ::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info)) != FALSE;
}

void BoundResponseWait(HINTERNET request, int receiveTimeoutMs) {
    // Zero and negative values leave the handle's wait as it is; cast to DWORD, -1 would become
    // 4294967295 ms.
    if (receiveTimeoutMs <= 0) return;
    DWORD wait = static_cast<DWORD>(receiveTimeoutMs);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
}
