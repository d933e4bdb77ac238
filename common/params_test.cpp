/*
 * Checks the command-line readers, FormatParam and the version filter against literal inputs and
 * expected results. The text and integer tables each run a line through one reader, the round trip
 * joins built parameters and reads them back, and the version lists hold texts to accept and to
 * refuse. The tests share no state, and a failed row prints its input while the loop goes on.
 */
#include "common/params.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>

#include "common/text.h"

namespace {

struct StringCase {
    const wchar_t* line;
    const wchar_t* key;
    const wchar_t* expected;
};

TEST(ParamsTest, StringValues) {
    // A value ends only at a blank followed by a slash, and a key is found even inside another
    // value: "/A=1/B=2" gives "1/B=2" for A, yet "2" for B. Quotes protect nothing.
    const StringCase cases[] = {
        {L"/version=1.0", L"VERSION", L""},  // keys are case-sensitive
        {L"/VERSION=1.0 /DOWNLOAD_TYPE=2", L"VERSION", L"1.0"},
        {L"/VERSION=1.0 /DOWNLOAD_TYPE=2", L"DOWNLOAD_TYPE", L"2"},
        {L"/VERSION=2.1.0.7 ", L"VERSION", L"2.1.0.7 "},  // as the updater hands it over
        {L"/VERSION=1 /VERSION=2", L"VERSION", L"1"},     // first occurrence wins
        {L"/UPGRADE_URL=x/VERSION=9 /VERSION=1", L"VERSION", L"9"},
        {L"/A=1/B=2", L"A", L"1/B=2"},
        {L"/A=1/B=2", L"B", L"2"},
        {L"/UPGRADE_URL=a b /VERSION=1", L"UPGRADE_URL", L"a b"},
        {L"/UPGRADE_URL=\"a b\" /VERSION=1", L"UPGRADE_URL", L"\"a b\""},
        {L"/UPGRADE_URL=\"a /b\"", L"UPGRADE_URL", L"\"a"},
        {L"/VERSION=", L"VERSION", L""},
        {L"", L"VERSION", L""},
        {L"/VERSION=1", L"", L""},  // "/=" does not occur
        {L"VERSION=1", L"VERSION", L""},
        {L"/VERSION=a\tb  ", L"VERSION", L"a\tb  "},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(GetParamString(c.line, c.key), c.expected) << c.line << " key " << c.key;
    }
}

struct IntCase {
    const wchar_t* line;
    std::int32_t expected;
};

TEST(ParamsTest, IntegerValues) {
    // In "- 3" the blank after the sign ends the number before any digit, hence 0. The long runs
    // of nines stop growing at 9999999999, the first magnitude past the limit, and are then
    // clamped.
    const IntCase cases[] = {
        {L"/DOWNLOAD_TYPE=2", 2},
        {L"/DOWNLOAD_TYPE=2x", 2},
        {L"/DOWNLOAD_TYPE=x", 0},
        {L"/DOWNLOAD_TYPE=", 0},
        {L"/OTHER=5", 0},
        {L"/DOWNLOAD_TYPE=  -7 /A=1", -7},
        {L"/DOWNLOAD_TYPE=+4", 4},
        {L"/DOWNLOAD_TYPE=\t3", 3},
        {L"/DOWNLOAD_TYPE=3 ", 3},
        {L"/DOWNLOAD_TYPE=- 3", 0},
        {L"/DOWNLOAD_TYPE=2147483647", std::numeric_limits<std::int32_t>::max()},
        {L"/DOWNLOAD_TYPE=-2147483648", std::numeric_limits<std::int32_t>::min()},
        {L"/DOWNLOAD_TYPE=99999999999999999999", std::numeric_limits<std::int32_t>::max()},
        {L"/DOWNLOAD_TYPE=-99999999999999999999", std::numeric_limits<std::int32_t>::min()},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(GetParamInt(c.line, L"DOWNLOAD_TYPE"), c.expected) << c.line;
    }
}

TEST(ParamsTest, FormattedParameterReadsBackWithItsBlank) {
    EXPECT_EQ(FormatParam(L"VERSION", L"2.1.0.7"), L"/VERSION=2.1.0.7 ");
    // A's trailing blank and the next slash together end its value; VERSION comes last, so its
    // blank stays.
    const std::wstring line = FormatParam(L"A", L"1") + FormatParam(L"VERSION", L"3.0");
    EXPECT_EQ(GetParamString(line, L"A"), L"1");
    EXPECT_EQ(GetParamString(line, L"VERSION"), L"3.0 ");
    EXPECT_EQ(GetParamInt(line, L"A"), 1);
}

TEST(ParamsTest, UsableVersions) {
    for (const wchar_t* good : {L"2.1.0.7", L"1", L"1.0-beta", L".x"}) {
        EXPECT_TRUE(IsUsableVersion(good)) << good;
    }
    const std::wstring longest(kMaxVersionChars, L'7');
    EXPECT_TRUE(IsUsableVersion(longest));
    // The explicit length keeps the text beyond the zero, and the split literal keeps "\0" and "2"
    // from being read as one octal escape.
    const std::wstring withZero(
        L"1\0"
        L"2",
        3);
    const std::wstring bads[] = {L"",      L"..",       L"1..2",        L"..\\x", L"a\\b", L"a/b",
                                 L"C:x",   L"x:stream", longest + L"7", L"1\n2",  L"1\t",  withZero,
                                 L"1\x7f", L"1*",       L"1?",          L"\"1\"", L"<1>",  L"1|2",
                                 L"2 .0",  L" 1",       L"1.0.",        L"."};
    for (const std::wstring& bad : bads) {
        EXPECT_FALSE(IsUsableVersion(bad)) << WideToUtf8(bad);
    }
}

}  // namespace
