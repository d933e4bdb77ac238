#pragma once
// The text of the run log: its line format and what is taken out of logged texts.
// Free of Win32 so that it is also built and tested natively.

#include <cstdint>
#include <string>
#include <string_view>

// Local time as the system clock gives it.
struct LogTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Longest event text kept on a line; the rest is cut off and marked with "…".
inline constexpr std::size_t kMaxLogEventChars = 2000;

// "2025-03-14 09:26:53.412 [4711] assistant: text" and a CR LF. Control characters in the
// event become blanks, so one event is always one line.
std::wstring FormatLogLine(const LogTime& time, std::uint32_t processId, std::wstring_view program,
                           std::wstring_view event);

// The command line with the query (and fragment) of every URL replaced by "?…" and the user
// name and password of a URL by "…": publishers put tokens there. A query runs to the start of
// the next /KEY= parameter, or to the end of the line.
std::wstring RedactCommandLine(std::wstring_view commandLine);

// The URL without its query and fragment, and without a user name or password.
std::wstring UrlWithoutQuery(std::wstring_view url);

// A system message on one line, without its trailing blanks and line ends.
std::wstring TrimSystemMessage(std::wstring_view message);

// "what: error 5 (Access is denied.)"; codes above 0xFFFF (HRESULTs, NTSTATUS) in hex.
// Without a message the brackets are left out.
std::wstring FormatFailure(std::wstring_view what, std::uint32_t code, std::wstring_view message);
