#pragma once
// Text conversions and comparisons shared by the programs, the engine, the reader and the tests.
// Free of Win32, so the native build and the fuzzers reach them too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 to UTF-16 (on Windows, where wchar_t has 16 bits; natively each code point takes one
// wchar_t). The strict form refuses ill-formed input (overlong forms, surrogates, values past
// U+10FFFF, sequences cut short); the replacing form turns each maximal ill-formed part into
// U+FFFD, as MultiByteToWideChar does, so a name reads the same whichever decodes it.
std::optional<std::wstring> Utf8ToWideStrict(std::string_view utf8);
std::wstring Utf8ToWide(std::string_view utf8);
// The replacing form with 16-bit units on every platform, for code that must give the same
// names natively and on Windows.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 (UTF-32 natively) to UTF-8; a lone surrogate becomes U+FFFD, as WideCharToMultiByte
// does.
std::string WideToUtf8(std::wstring_view text);

// ASCII case folding: only a-z and A-Z change, as the C runtime maps them in the "C" locale.
// File names and HTTP header names and tags need no more.
constexpr wchar_t ToUpperAscii(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}
constexpr wchar_t ToLowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
std::wstring ToUpperAscii(std::wstring_view text);
std::wstring ToLowerAscii(std::wstring_view text);
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);

// Decimal digits only, no sign and no blanks, as an unsigned 64-bit number; nullopt when the text
// is empty, holds anything else, or names a number past 64 bits.
std::optional<std::uint64_t> ParseDecimal(std::wstring_view digits);
