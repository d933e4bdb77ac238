#pragma once
// The run log, for the publisher's support: one UTF-8 file per user, shared by the updater and
// the assistant, in the user's temporary folder beside the work directory (the download phase
// removes that directory). Logging never changes what the programs do: without a usable log
// every call here does nothing, and none of them changes the thread's last-error value.
// Safe to call from any thread; each line is written whole by one append.

#include <cstdint>
#include <string>
#include <string_view>

// The user's temporary folder + "LuAutoUpdate.log", and the name a full log is moved to; empty
// when the temporary folder is unknown.
std::wstring GetRunLogPath();
std::wstring GetOldRunLogPath();

// Opens the log for this process; its lines name `program` ("updater" or "assistant"). A log
// that has grown past 1 MiB first becomes the old log, replacing an older one. The programs run
// elevated in a folder the user's own programs can change: a link or a hard link under the
// log's name is never followed (the run then has no log), nor renamed or deleted through.
void OpenRunLog(std::wstring_view program);
bool IsRunLogOpen();

// One line: local time with milliseconds, process id, program, then `event`. Never pass a
// password, a header value or a URL with its query (UrlWithoutQuery takes that out).
void LogEvent(std::wstring_view event);

// "what: error N (the system's text for N)".
void LogFailure(std::wstring_view what, std::uint32_t code);

// The program's version and its command line, with the query strings of URLs taken out.
void LogRunStart(std::wstring_view commandLine);

// The system's message text for a Win32 error or HRESULT on one line; empty when it has none.
std::wstring SystemMessage(std::uint32_t code);
