/*
 * Pins the exact output of the log text functions with fixed inputs. Log lines are checked for
 * padding, control characters and the length limit, URL redaction runs through one table for both
 * of its functions, and failure texts are checked together with the trimming of system messages.
 * The tests share no state, so they can run in any order.
 */
#include "common/log_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LogTextTest, LineHasTimeProcessProgramAndEvent) {
    // Single-digit values make the padding visible: month 3 becomes "03" and millisecond 7 becomes
    // "007".
    const LogTime time{2025, 3, 4, 9, 6, 5, 7};
    EXPECT_EQ(FormatLogLine(time, 4711, L"assistant", L"start"),
              L"2025-03-04 09:06:05.007 [4711] assistant: start\r\n");
}

TEST(LogTextTest, EventStaysOneLine) {
    const LogTime time{2025, 12, 31, 23, 59, 59, 999};
    // CR, LF, tab and DEL each turn into one blank, hence two blanks after "a" and one before the
    // closing CR LF. The forged date stays inside the same line.
    EXPECT_EQ(FormatLogLine(time, 1, L"updater", L"a\r\n2025-01-01 forged\tline\x7f"),
              L"2025-12-31 23:59:59.999 [1] updater: a  2025-01-01 forged line \r\n");

    const std::wstring longEvent(kMaxLogEventChars + 50, L'x');
    const std::wstring line = FormatLogLine(time, 1, L"updater", longEvent);
    // Of 2050 characters 2000 are kept, as "x" is no surrogate half; 1 is added for the ellipsis
    // and 2 for CR LF.
    EXPECT_EQ(line.size(), std::wstring(L"2025-12-31 23:59:59.999 [1] updater: ").size() +
                               kMaxLogEventChars + 1 + 2);
    EXPECT_EQ(line.substr(line.size() - 3), L"\u2026\r\n");
}

using Redact = std::wstring (*)(std::wstring_view);

struct RedactCase {
    Redact redact;
    const wchar_t* input;
    const wchar_t* expected;
};

// Each row gives a function, its input and the exact result. Rows without a query or credentials
// must come back unchanged, which guards against redacting too much. A quote that closes after the
// query is removed with it, and a URL nested in a query leaves a single mark.
TEST(LogTextTest, UrlsLoseQueriesAndCredentials) {
    // Both functions have the same signature, so one pointer type lets the table mix them.
    constexpr Redact line = RedactCommandLine;
    constexpr Redact url = UrlWithoutQuery;
    const RedactCase cases[] = {
        {line, L"/VERSION=2.0 ", L"/VERSION=2.0 "},
        {line, L"/UPGRADE_URL=https://cdn.example/p.zip?token=s3cr3t&x=1 /VERSION=2.0",
         L"/UPGRADE_URL=https://cdn.example/p.zip?\u2026 /VERSION=2.0"},
        {line, L"/UPGRADE_URL=http://a/b?t=1 /UPGRADE_COMPLETE_URL=http://c/d?id=7&sig=9",
         L"/UPGRADE_URL=http://a/b?\u2026 /UPGRADE_COMPLETE_URL=http://c/d?\u2026"},
        // A blank or a slash inside the query is still the query, up to the next parameter.
        {line, L"/UPGRADE_URL=http://a/b?t=one two /three /VERSION=2",
         L"/UPGRADE_URL=http://a/b?\u2026 /VERSION=2"},
        {line, L"/UPGRADE_URL=http://a/b?t=x/VERSION=9", L"/UPGRADE_URL=http://a/b?\u2026"},
        {line, L"/UPGRADE_URL=http://a/b#frag /V=2", L"/UPGRADE_URL=http://a/b#\u2026 /V=2"},
        {line, L"/UPGRADE_URL=http://user:pw@host:8080/p.zip /V=1",
         L"/UPGRADE_URL=http://\u2026@host:8080/p.zip /V=1"},
        {line, L"/UPGRADE_URL=http://user:pw@host?q", L"/UPGRADE_URL=http://\u2026@host?\u2026"},
        {line, L"/UPGRADE_URL=http://host/a@b /V=1", L"/UPGRADE_URL=http://host/a@b /V=1"},
        {line, L"/UPGRADE_URL=\"http://h/p?k=v\" /V=1", L"/UPGRADE_URL=\"http://h/p?\u2026 /V=1"},
        {line, L"/UPGRADE_URL=http://h/p?a=http://i/j?k /V=1",
         L"/UPGRADE_URL=http://h/p?\u2026 /V=1"},
        {line, L"no url? here", L"no url? here"},
        {line, L"://?x", L"://?\u2026"},
        {line, L"", L""},
        {url, L"https://cdn.example/p.zip?token=s3cr3t", L"https://cdn.example/p.zip"},
        {url, L"https://cdn.example/p.zip#part", L"https://cdn.example/p.zip"},
        {url, L"https://cdn.example?x", L"https://cdn.example"},
        {url, L"http://user:pw@proxy.example:3128/", L"http://\u2026@proxy.example:3128/"},
        {url, L"http://127.0.0.1:8080/a/b.zip", L"http://127.0.0.1:8080/a/b.zip"},
        {url, L"relative/p.zip?x=1", L"relative/p.zip"},
    };
    for (const RedactCase& c : cases) {
        // The input is printed on a mismatch, since every row fails at this same source line.
        EXPECT_EQ(c.redact(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(LogTextTest, FailureCarriesCodeAndOneLineMessage) {
    EXPECT_EQ(TrimSystemMessage(L"Access is denied.\r\n"), L"Access is denied.");
    // Covers blanks at both ends, a CR LF between words and a double blank inside the text; the
    // last two each shrink to one blank.
    EXPECT_EQ(TrimSystemMessage(L"  The file\r\nis  in use. \r\n\r\n"), L"The file is in use.");
    // With no visible character there is nothing to separate, so the result is empty rather than
    // one blank.
    EXPECT_EQ(TrimSystemMessage(L"\r\n"), L"");

    EXPECT_EQ(FormatFailure(L"copy a.dll", 5, L"Access is denied."),
              L"copy a.dll: error 5 (Access is denied.)");
    EXPECT_EQ(FormatFailure(L"send report", 12029, L""), L"send report: error 12029");
    // This code is above 0xFFFF and so appears in hex, while 5 and 12029 above stay decimal.
    EXPECT_EQ(FormatFailure(L"check", 0x800B0100u, L"No signature."),
              L"check: error 0x800B0100 (No signature.)");
}

}  // namespace
