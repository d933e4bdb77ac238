/*
 * Checks the pattern search through its three free functions, comparing fixed texts with the exact
 * results expected. A table of patterns, some from the client and some written for one rule of the
 * language, goes through FindCaptures. Malformed patterns are checked the same way: they show up
 * as an empty list, as Compile is not called directly. Separate tests cover ContainsMatch, very
 * long texts and the number that AnnouncedLength reads.
 */
#include "http/header_pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "http/client_patterns.h"

namespace {

using Captures = std::vector<std::wstring>;

// An empty expected list means no match or a refused pattern. A match that captures nothing is a
// list holding one empty string instead.
struct CaptureCase {
    const char* name;
    const wchar_t* pattern;
    const wchar_t* text;
    Captures expected;
};

// Some results depend on captures being taken once. In starMayBeEmpty both xy and the spaced form
// match, but each captures y, so one y is expected. In emptyMatchesMoveOn the matches are empty at
// 0, xx from 1 to 3 and empty again at 3, and the last is dropped as a repeat.
const CaptureCase kCases[] = {
    CaptureCase{"charset",
                kCharsetPattern,
                L"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n",
                {L"UTF-8"}},
    CaptureCase{"charsetStopsAtOtherCharacters",
                kCharsetPattern,
                L"Content-Type: text/plain; CHARSET=iso_8859-1;q=1\r\n",
                {L"iso_8859-1"}},
    CaptureCase{"charsetNeedsOneCharacter", kCharsetPattern, L"charset=;\r\n", {}},
    CaptureCase{"length", kLengthPattern, L"content-length: 12345\r\nX: 1\r\n", {L"12345"}},
    CaptureCase{"lengthNeedsTheBlank", kLengthPattern, L"Content-Length:12\r\n", {}},
    CaptureCase{"cookiesEachLine",
                kCookiePattern,
                L"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie:\tb=2\r\n\r\n",
                {L"a=1; Path=/", L"b=2"}},
    CaptureCase{"cookieEqualApartFromCaseTakenOnce",
                kCookiePattern,
                L"Set-Cookie: ID=x\r\nSet-Cookie: id=X\r\nSet-Cookie: id=y\r\n",
                {L"ID=x", L"id=y"}},
    CaptureCase{"cookieLineEndsLfOrCr",
                kCookiePattern,
                L"Set-Cookie: a=1\nSet-Cookie: b=2\rSet-Cookie: c=3\r\n",
                {L"a=1", L"b=2", L"c=3"}},
    CaptureCase{"cookieWithoutLineEndNotTaken", kCookiePattern, L"Set-Cookie: a=1", {}},
    CaptureCase{
        "cookieNeverSpansLines", kCookiePattern, L"Set-Cookie:\r\nSet-Cookie: b=2\r\n", {L"b=2"}},
    CaptureCase{"tagAnyCase", kHtmlOpenPattern, L"<!doctype html><HtMl><body>", {L"<HtMl>"}},
    CaptureCase{"noGroupCapturesTheMatch", L"a[0-9]+", L"xa12ya3", {L"a12", L"a3"}},
    CaptureCase{"lazyStopsEarly", L"<{.+?}>", L"<a><bb>", {L"a", L"bb"}},
    CaptureCase{"greedyRunsOn", L"<{.+}>", L"<a><bb>", {L"a><bb"}},
    CaptureCase{"starMayBeEmpty", L"x\\b*{y}", L"xy x \t y", {L"y"}},
    CaptureCase{"optional", L"{colou?r}", L"color colour", {L"color", L"colour"}},
    CaptureCase{"escapedSpecials", L"{\\{\\.\\}}", L"a{.}b{x}", {L"{.}"}},
    CaptureCase{"hyphenAtClassEnd", L"{[a-]+}", L"--a-b", {L"--a-"}},
    CaptureCase{"lineBreakPrefersCrLf", L"{a\\n}", L"a\r\nb", {L"a\r\n"}},
    CaptureCase{"emptyMatchesMoveOn", L"{x*}", L"axxb", {L"", L"xx"}},
    CaptureCase{"emptyPattern", L"", L"abc", {}},
    CaptureCase{"emptyText", L"a", L"", {}},
    CaptureCase{"unclosedClass", L"[abc", L"abc", {}},
    CaptureCase{"unclosedGroup", L"{abc", L"abc", {}},
    CaptureCase{"repeatWithNothingBefore", L"+a", L"aa", {}},
    CaptureCase{"reversedRange", L"[z-a]", L"m", {}},
    CaptureCase{"trailingBackslash", L"a\\", L"a\\", {}},
    CaptureCase{"secondGroup", L"{a}{b}", L"ab", {}},
};

TEST(HeaderPatternTest, FindsTheCapturesInOrder) {
    for (const CaptureCase& c : kCases) {
        // EXPECT_EQ lets the loop go on after a failure, so the name is needed to tell which row
        // failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindCaptures(c.pattern, c.text), c.expected);
    }
}

TEST(HeaderPatternTest, ContainsMatchFindsTagsAnywhereInAnyCase) {
    EXPECT_TRUE(ContainsMatch(kHtmlClosePattern, L"<p>x</p>\n</HTML>\n"));
    EXPECT_FALSE(ContainsMatch(kHtmlClosePattern, L"<html><body>cut off"));
    EXPECT_FALSE(ContainsMatch(kHtmlOpenPattern, L""));
}

TEST(HeaderPatternTest, LongHostileTextStaysLinear) {
    // A backtracking matcher would take quadratic time or worse on these.
    std::wstring text(200000, L'a');
    // The text has no b, so every way of sharing the letters among the four repeats fails.
    EXPECT_TRUE(FindCaptures(L"a+a+a+a+b", text).empty());
    text = L"Set-Cookie: " + std::wstring(500000, L'v') + L"\r\n";
    const Captures captures = FindCaptures(kCookiePattern, text);
    // This must be an ASSERT, since the next check reads captures[0].
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].size(), 500000u);
}

// Covers both sides of the limit: 4294967295 is the largest 32-bit value, and one more must give
// nullopt rather than wrap to 0. Leading zeros and blanks after the digits are accepted, a blank
// between digits is not. A header that ends without a line break still counts.
TEST(HeaderPatternTest, AnnouncedLengthIsDigitsThatFit32Bits) {
    const struct {
        const wchar_t* header;
        std::optional<std::uint32_t> length;
    } cases[] = {
        {L"HTTP/1.1 200 OK\r\nContent-Length: 12345\r\nX: 1\r\n\r\n", 12345u},
        {L"content-length: 0\r\n", 0u},
        {L"Content-Length: 007 \t\r\n", 7u},
        {L"Content-Length: 4294967295\r\n", 4294967295u},
        {L"Content-Length: 4294967296\r\n", std::nullopt},
        {L"Content-Length: 99999999999999999999999\r\n", std::nullopt},
        {L"Content-Length: 12abc\r\n", std::nullopt},
        {L"Content-Length: 12, 12\r\n", std::nullopt},
        {L"Content-Length: 1 2\r\n", std::nullopt},
        {L"Content-Length: -1\r\n", std::nullopt},
        {L"Content-Length: 12", 12u},
        {L"X: 1\r\n", std::nullopt},
        // The first that the pattern finds decides.
        {L"Content-Length: 5\r\nContent-Length: 6\r\n", 5u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.header));
        EXPECT_EQ(AnnouncedLength(c.header), c.length);
    }
}

}  // namespace
