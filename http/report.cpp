/*
 * Builds the URL of a result request and sends reports as POSTs, logging how each went.
 * SendReportOn does not set the time-outs itself, so SetReportTimeouts has to run on the client
 * first.
 */
#include "http/report.h"

#include "common/log_text.h"
#include "common/run_log.h"

void SetReportTimeouts(CHttpClient& client) {
    client.resolveTimeout = kReportTimeoutMs;
    client.connectTimeout = kReportTimeoutMs;
    client.sendTimeout = kReportTimeoutMs;
    client.receiveTimeout = kReportTimeoutMs;
}

std::wstring ResultUrl(std::wstring_view url, std::wstring_view word, std::wstring_view version) {
    std::wstring out(url);
    // A URL that already has a query is extended: "r?id=1" becomes "r?id=1&result=...", while "r"
    // becomes "r?result=...".
    out += out.find(L'?') == std::wstring::npos ? L'?' : L'&';
    out += L"result=";
    out += word;
    out += L"&version=";
    constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    for (const wchar_t c : version) {
        if ((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
            c == L'.' || c == L'-' || c == L'_') {
            out += c;
        } else if (c < 0x80) {
            // Below 0x80 two hex digits are enough: a space (0x20) becomes "%20", "+" (0x2B)
            // "%2B".
            out += L'%';
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// `url` serves the log only; the request goes wherever `client` was set up to go.
bool SendReportOn(CHttpClient& client, std::wstring_view url, std::wstring_view what) {
    const bool sent = client.SendRequest(L"POST");
    if (sent) {
        LogEvent(std::wstring(what) + L" sent to " + UrlWithoutQuery(url) + L": status " +
                 client.statusCode);
    } else {
        LogFailure(L"the " + std::wstring(what) + L" to " + UrlWithoutQuery(url) + L" failed",
                   client.lastError);
    }
    return sent;
}
