#pragma once
// The requests that tell a server how an update went: POSTs without a body, through the user's
// proxy, with short time-outs, never retried (the download-complete report and the result
// request of the updater, the result request of the assistant).

#include <string>
#include <string_view>

#include "http/http_client.h"

// What each step of a report may take at most.
inline constexpr int kReportTimeoutMs = 5000;

// Sets the report's time-outs on `client`.
void SetReportTimeouts(CHttpClient& client);

// `url` with "result=WORD&version=V" added to its query (V percent-encoded but for letters,
// digits, ".", "-" and "_").
std::wstring ResultUrl(std::wstring_view url, std::wstring_view word, std::wstring_view version);

// Sends the POST on `client` and logs it as `what` (the URL without its query); true when the
// request succeeded.
bool SendReportOn(CHttpClient& client, std::wstring_view url, std::wstring_view what);
