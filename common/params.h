#pragma once
// The /KEY=VALUE command-line protocol shared by the updater and the assistant.
// Free of Win32 so that it is also built and tested natively.

#include <cstdint>
#include <string>
#include <string_view>

// The value after the first "/KEY=" up to the next " /" or the end of the line, unchanged;
// empty when the key is absent. Keys match exactly, letter case included.
std::wstring GetParamString(std::wstring_view commandLine, std::wstring_view key);

// GetParamString without the blanks that end the last value of a line built with FormatParam.
std::wstring GetTrimmedParam(std::wstring_view commandLine, std::wstring_view key);

// The value read as a decimal integer by the C runtime's _wtol rules; 0 when absent or without
// digits. Values outside the 32-bit range saturate at its limits.
std::int32_t GetParamInt(std::wstring_view commandLine, std::wstring_view key);

// "/KEY=VALUE " with its trailing blank; parameters are joined by concatenation.
std::wstring FormatParam(std::wstring_view key, std::wstring_view value);

// _wtol: leading white space, an optional sign, then digits up to the first other character.
std::int32_t ParseLeadingInt(std::wstring_view text);

// A version names a file inside the work directory, so it must not be empty or able to leave
// that directory or name a stream: no "\", "/", ":" or "..". Nor may it hold what no file name
// holds (control characters, * ? " < > |), a blank or a trailing dot (the assistant drops
// blanks, the file system trailing dots), or be longer than kMaxVersionChars: the package's
// own paths below it must still fit in a path buffer.
inline constexpr std::size_t kMaxVersionChars = 64;
bool IsUsableVersion(std::wstring_view version);
