#pragma once
// Text conversions and comparisons shared by the programs, the engine, the reader and the tests.
// Free of Win32, so the native build and the fuzzers reach them too.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The code units texts come in: bytes of UTF-8, UTF-16 units, wide characters.
template <typename Unit>
concept TextUnit = std::same_as<Unit, char> || std::same_as<Unit, wchar_t> ||
    std::same_as<Unit, char16_t> || std::same_as<Unit, char32_t>;

// ASCII case folding: only a-z and A-Z change, as the C runtime maps them in the "C" locale.
// File names, archive entry names and HTTP header names and tags need no more.
template <TextUnit Unit>
constexpr Unit ToUpperAscii(Unit c) {
    return c >= Unit('a') && c <= Unit('z') ? static_cast<Unit>(c - Unit('a') + Unit('A')) : c;
}
template <TextUnit Unit>
constexpr Unit ToLowerAscii(Unit c) {
    return c >= Unit('A') && c <= Unit('Z') ? static_cast<Unit>(c - Unit('A') + Unit('a')) : c;
}
std::wstring ToUpperAscii(std::wstring_view text);
std::string ToUpperAscii(std::string_view text);
std::wstring ToLowerAscii(std::wstring_view text);
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b);
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);
bool StartsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view prefix);

// `text` without the blanks before and after it: spaces and tabs, which separate the words of
// header values, skins and the trust file, or the units of `blanks`.
std::string_view TrimBlanks(std::string_view text, std::string_view blanks = " \t");
std::wstring_view TrimBlanks(std::wstring_view text, std::wstring_view blanks = L" \t");

// The words of `text`, separated by spaces and tabs.
std::vector<std::string_view> SplitWords(std::string_view text);

// Where one line of a text lies: its text from `begin` to `end` (before its line break), and
// the next line from `next` on.
struct LineSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;
    template <typename View>
    View TextIn(View whole) const {
        return whole.substr(begin, end - begin);
    }
};
// kLf: a line ends at "\n", and a "\r" that ends it is no part of its text (CRLF). kLfOrCr:
// "\r\n", "\n" or a lone "\r" ends a line, as the profile functions read.
enum class LineBreaks { kLf, kLfOrCr };
// The lines of `text`; the last one needs no line break, and an empty text has none.
std::vector<LineSpan> SplitLines(std::string_view text, LineBreaks breaks = LineBreaks::kLf);
std::vector<LineSpan> SplitLines(std::wstring_view text, LineBreaks breaks = LineBreaks::kLf);

// The value of a hexadecimal digit in either case; -1 for any other unit.
template <TextUnit Unit>
constexpr int HexDigitValue(Unit c) {
    if (c >= Unit('0') && c <= Unit('9')) return static_cast<int>(c - Unit('0'));
    if (c >= Unit('a') && c <= Unit('f')) return static_cast<int>(c - Unit('a')) + 10;
    if (c >= Unit('A') && c <= Unit('F')) return static_cast<int>(c - Unit('A')) + 10;
    return -1;
}

// Decimal digits only, no sign and no blanks, as an unsigned 64-bit number; nullopt when the text
// is empty, holds anything else, or names a number past 64 bits.
std::optional<std::uint64_t> ParseDecimal(std::wstring_view digits);
