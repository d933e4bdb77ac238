/*
 * These tests pin down the text helpers: conversion between UTF-8 and wide or 16-bit text,
 * ASCII-only case folding, trimming and splitting, and decimal parsing. Each case feeds a literal
 * and compares the result with one written out by hand, or on Windows with what the system's own
 * converters give. Ill-formed input gets as much room as good input, since the decoders differ
 * just there: one refuses it, the others put U+FFFD in its place. The cases share no state and can
 * run in any order.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(Utf8ToUtf16, DecodesAndReplacesIllFormedSequences) {
    EXPECT_EQ(Utf8ToUtf16("abc"), u"abc");
    EXPECT_EQ(Utf8ToUtf16("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(Utf8ToUtf16("\xe4\xb8\xad"), u"\u4e2d");
    EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");
    EXPECT_EQ(Utf8ToUtf16("a\xffz"), u"a\ufffdz");
    // C0 can begin no well-formed sequence, so it is replaced alone, and AF is then a stray
    // continuation byte with a U+FFFD of its own.
    EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\ufffd\ufffd");            // overlong "/"
    // After ED only 80 to 9F may follow, so A0 does not continue it and the three bytes are
    // replaced one by one.
    EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\ufffd\ufffd\ufffd");  // a surrogate
    // E4 B8 is a good beginning of a three-byte sequence, so both bytes together give a single
    // U+FFFD.
    EXPECT_EQ(Utf8ToUtf16("\xe4\xb8"), u"\ufffd");                  // cut short
    // The byte that breaks a sequence is not swallowed with it: the "/" must survive as itself.
    EXPECT_EQ(Utf8ToUtf16("\xe4\xb8/"), u"\ufffd/");
}

TEST(Utf8ToWide, StrictRefusesWhatTheReplacingFormReplaces) {
    EXPECT_EQ(Utf8ToWideStrict("a\xE7\xA1\xAE"), std::wstring(L"a\u786e"));
    EXPECT_EQ(WideToUtf8(*Utf8ToWideStrict("\xF0\x9F\x98\x80 ok")), "\xF0\x9F\x98\x80 ok");
    // In order: overlong forms of two and three bytes, a surrogate, a value past U+10FFFF (F4 90
    // 80 80 would be U+110000), a sequence cut short and a lone continuation byte.
    for (const char* bad :
         {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE7\xA1", "\x80"}) {
        EXPECT_FALSE(Utf8ToWideStrict(bad)) << bad;
        EXPECT_NE(Utf8ToWide(bad).find(L'\ufffd'), std::wstring::npos) << bad;
    }
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::wstring(L"\U0001F600"));
}

TEST(WideToUtf8, EncodesPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(WideToUtf8(L"caf\u00e9 \u4e2d"), "caf\xc3\xa9 \xe4\xb8\xad");
    EXPECT_EQ(WideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
#ifdef _WIN32
    // Needs 16-bit wchar_t, where surrogates are units of the text. D800 is followed by "b"
    // instead of a low surrogate, and DC00 has no high one before it; the closing 0 only ends the
    // string.
    const wchar_t lone[] = {L'a', 0xD800, L'b', 0xDC00, 0};
    // The literal is split because "b" is a hex digit: written in one piece, the escape before it
    // would take it in.
    EXPECT_EQ(WideToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
#endif
}

#ifdef _WIN32
// The names the reader gives must be the ones the system would give for the same bytes.
TEST(Utf8ToWide, AgreesWithTheSystem) {
    for (const char* bytes :
         {"plain", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "a\xffz", "\xe4\xb8", "\xe4\xb8/", "\xc3"}) {
        const std::string text(bytes);
        wchar_t system[64] = {};
        // With flags 0 the system replaces ill-formed bytes instead of failing, which makes the
        // results comparable. The length is passed without a terminator, so n counts just the
        // units of the text.
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                            system, 64);
        EXPECT_EQ(Utf8ToWide(text), std::wstring(system, n)) << text;
    }
    const std::wstring wide = L"caf\u00e9 \U0001F600";
    char system[64] = {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        system, 64, nullptr, nullptr);
    EXPECT_EQ(WideToUtf8(wide), std::string(system, n));
}
#endif

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(ToUpperAscii(L"c:\\Prog\u00e9\\\u00e4z.exe"), L"C:\\PROG\u00e9\\\u00e4Z.EXE");
    EXPECT_EQ(ToLowerAscii(L"Content-TYPE \u00c9"), L"content-type \u00c9");
    EXPECT_TRUE(EqualsIgnoringAsciiCase(L"Set-Cookie", L"set-COOKIE"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase(L"\u00e9", L"\u00c9"));
    EXPECT_FALSE(EqualsIgnoringAsciiCase(L"ab", L"abc"));
    EXPECT_TRUE(EqualsIgnoringAsciiCase(L"Utf-8", L"uTF-8"));
    // Only letters are folded; a missing hyphen still makes the names differ.
    EXPECT_FALSE(EqualsIgnoringAsciiCase(L"utf-8", L"utf8"));
    EXPECT_TRUE(StartsWithIgnoringAsciiCase(L"UTF-8x", L"utf-8"));
    EXPECT_FALSE(StartsWithIgnoringAsciiCase(L"utf", L"utf-8"));
    // The same fold for bytes of UTF-8 and for UTF-16 units, as entry names and package names
    // come.
    EXPECT_EQ(ToUpperAscii(std::string_view("a/b\xc3\xa9z/")), "A/B\xc3\xa9Z/");
    EXPECT_EQ(ToUpperAscii(u'q'), u'Q');
    EXPECT_EQ(ToUpperAscii(static_cast<char16_t>(0xE9)), static_cast<char16_t>(0xE9));
    EXPECT_TRUE(EqualsIgnoringAsciiCase(std::u16string_view(u"Con"), std::u16string_view(u"CON")));
    EXPECT_FALSE(EqualsIgnoringAsciiCase(std::u16string_view(u"CO"), std::u16string_view(u"CON")));
}

TEST(TextParts, BlanksWordsAndHexDigits) {
    EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(TrimBlanks(L"\t 12 "), L"12");
    EXPECT_EQ(TrimBlanks(" \t "), "");
    EXPECT_EQ(TrimBlanks("\r x\r"), "\r x\r");  // only blanks and tabs by default
    // The second argument takes the place of the default set, so here a vertical tab and 0x1A are
    // stripped along with blanks.
    EXPECT_EQ(TrimBlanks(L"\v x \x1a", L" \v\x1a"), L"x");
    EXPECT_EQ(SplitWords(" key\tid  04ab \t"),
              (std::vector<std::string_view>{"key", "id", "04ab"}));
    EXPECT_TRUE(SplitWords(" \t ").empty());
    // '/' comes just before '0' and 'g' just after 'f', so the table tests the edges of the digit
    // ranges. All its characters are ASCII, so the cast to char below keeps their values.
    const struct {
        wchar_t digit;
        int value;
    } digits[] = {{L'0', 0}, {L'9', 9}, {L'a', 10}, {L'F', 15}, {L'g', -1}, {L' ', -1}, {L'/', -1}};
    for (const auto& d : digits) {
        EXPECT_EQ(HexDigitValue(d.digit), d.value);
        EXPECT_EQ(HexDigitValue(static_cast<char>(d.digit)), d.value);
    }
    // Where char is signed this is a negative value, and it must still come out as no digit.
    EXPECT_EQ(HexDigitValue('\xff'), -1);
}

TEST(TextParts, LinesEndAtLfOrAlsoAtALoneCr) {
    const auto texts = [](std::string_view text, LineBreaks breaks) {
        std::vector<std::string_view> lines;
        for (const LineSpan& line : SplitLines(text, breaks)) lines.push_back(line.TextIn(text));
        return lines;
    };
    using Lines = std::vector<std::string_view>;
    // A break ends a line rather than separating two, so a closing one adds no empty line. In
    // "a\r\r\n" kLf takes only the CR next to the LF into the break and leaves "a\r"; kLfOrCr ends
    // "a" at the first CR, and the CR LF then ends an empty line.
    const struct {
        std::string_view text;
        Lines lf;
        Lines lfOrCr;
    } cases[] = {
        {"", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a"}},
        {"a\r\nb", {"a", "b"}, {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}},
        {"a\rb\r", {"a\rb"}, {"a", "b"}},  // a lone CR ends a line only for the profile
        {"a\r\r\n", {"a\r"}, {"a", ""}},
        {"\n", {""}, {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(c.text, LineBreaks::kLf), c.lf) << c.text;
        EXPECT_EQ(texts(c.text, LineBreaks::kLfOrCr), c.lfOrCr) << c.text;
    }
    // Where the next line starts, as an edit of the text needs it.
    const std::vector<LineSpan> lines = SplitLines(std::wstring_view(L"ab\r\ncd"));
    // An assertion that stops the test, as the indexing below needs both lines to be there.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].begin, 0u);
    EXPECT_EQ(lines[0].end, 2u);
    // The break takes units 2 and 3, so the next line starts at 4. The last line has no break, and
    // its end and next are both 6, the size of the text.
    EXPECT_EQ(lines[0].next, 4u);
    EXPECT_EQ(lines[1].end, 6u);
    EXPECT_EQ(lines[1].next, 6u);
}

TEST(ParseDecimal, DigitsOnlyWithin64Bits) {
    EXPECT_EQ(ParseDecimal(L"0"), 0u);
    EXPECT_EQ(ParseDecimal(L"5368709120"), 5368709120u);
    // The largest 64-bit value is accepted; the one above it, ending in 616, is among the refused
    // ones below.
    EXPECT_EQ(ParseDecimal(L"18446744073709551615"), 18446744073709551615u);
    for (const wchar_t* bad : {L"", L" 1", L"1 ", L"-1", L"+1", L"0x10", L"12a", L"1.5",
                               L"18446744073709551616", L"99999999999999999999"}) {
        EXPECT_FALSE(ParseDecimal(bad)) << bad;
    }
}

}  // namespace
