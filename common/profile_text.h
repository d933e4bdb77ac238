#pragma once
// The text of a profile (INI) file, read and edited as the Win32 profile functions read it:
// "[SECTION]" lines, and "KEY=value" lines below them. Section and key names are compared
// without letter case, blanks around names and values do not count, and one pair of quotes
// around a value is taken off. Only the first section of a name counts, and in it the first
// line of a key. Free of Win32 (the file's encoding is the caller's), so that the native build
// and the fuzzers reach it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The value of `key` in `section`; nullopt when the section or the key is missing.
std::optional<std::wstring> FindProfileValue(std::wstring_view text, std::wstring_view section,
                                             std::wstring_view key);

// `text` with `key` set to `value` in `section`: the key's line is replaced, or a line is added
// after the section's last line, or the section is appended at the end. Every other line stays
// as it was. Neither `key` nor `value` may hold a line break (the caller refuses such values).
std::wstring SetProfileValue(std::wstring_view text, std::wstring_view section,
                             std::wstring_view key, std::wstring_view value);

// A stored integer: an optional sign and decimal digits, within the 32-bit range; nullopt for
// any other text.
std::optional<std::int32_t> ParseProfileInt(std::wstring_view value);
