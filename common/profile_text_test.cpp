/*
 * Runs small texts through FindProfileValue, SetProfileValue and ParseProfileInt and compares the
 * exact results. The tests share no state and touch no files, so a new case is one more table row.
 * Each text that was set is also searched again, so the setter and the finder must agree on which
 * line holds the key.
 */
#include "common/profile_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"

namespace {

struct FindCase {
    const wchar_t* text;
    const wchar_t* key;
    // nullopt means the section has no such key; an empty string means its line is there without a
    // value, as in "VERSION=" or a bare "VERSION".
    std::optional<std::wstring> expected;
};

TEST(ProfileTextTest, FindsValuesAsTheProfileFunctionsRead) {
    // Only the first section of the name counts: with A=1 in one [LUUPDATE] and VERSION=2 in a
    // second, VERSION is not found.
    const FindCase cases[] = {
        {L"[LUUPDATE]\r\nVERSION=2.1\r\n", L"VERSION", L"2.1"},
        {L"[luupdate]\nversion=2.1", L"VERSION", L"2.1"},  // names without letter case
        {L"  [LUUPDATE]  \r  VERSION \t=  2.1  \r", L"VERSION", L"2.1"},
        {L"[LUUPDATE]\r\nVERSION=\"2.1 \"\r\n", L"VERSION", L"2.1 "},  // one pair of quotes off
        {L"[LUUPDATE]\r\nVERSION='2.1\"\r\n", L"VERSION", L"'2.1\""},
        {L"[LUUPDATE]\r\nVERSION=\r\n", L"VERSION", L""},
        {L"[LUUPDATE]\r\nVERSION\r\n", L"VERSION", L""},
        {L"[LUUPDATE]\r\nVERSION=a=b\r\n", L"VERSION", L"a=b"},
        {L"[LUUPDATE]\r\nVERSION=1\r\nVERSION=2\r\n", L"VERSION", L"1"},  // the first line
        {L"[LUUPDATE]\r\nA=1\r\n[LUUPDATE]\r\nVERSION=2\r\n", L"VERSION", std::nullopt},
        {L"[OTHER]\r\nVERSION=1\r\n[LUUPDATE]\r\nVERSION=2\r\n", L"VERSION", L"2"},
        {L"[LUUPDATE]\r\n[OTHER]\r\nVERSION=1\r\n", L"VERSION", std::nullopt},
        {L"VERSION=1\r\n[LUUPDATE]\r\n", L"VERSION", std::nullopt},  // before any section
        {L"[LUUPDATE\r\nVERSION=1\r\n", L"VERSION", std::nullopt},   // no section line
        {L"[LUUPDATE]\r\n;VERSION=1\r\n", L"VERSION", std::nullopt},
        {L"[LUUPDATE]x]\r\nVERSION=1\r\n", L"VERSION", std::nullopt},  // "LUUPDATE]x"
        {L"", L"VERSION", std::nullopt},
    };
    for (const FindCase& c : cases) {
        EXPECT_EQ(FindProfileValue(c.text, L"LUUPDATE", c.key), c.expected) << WideToUtf8(c.text);
    }
}

struct SetCase {
    const wchar_t* before;
    const wchar_t* after;
};

TEST(ProfileTextTest, SetsOneLineAndKeepsTheRest) {
    // A missing key goes after the section's last line that is not blank: between A=1 and the
    // empty line before [B]. A last line without an end gets \r\n first, even where the others end
    // in \n.
    const SetCase cases[] = {
        {L"", L"[LUUPDATE]\r\nVERSION=3\r\n"},
        {L"[LUUPDATE]\r\nVERSION=2\r\n", L"[LUUPDATE]\r\nVERSION=3\r\n"},
        {L"[LUUPDATE]\r\n version = 2 \r\nA=1\r\n", L"[LUUPDATE]\r\nVERSION=3\r\nA=1\r\n"},
        {L"[LUUPDATE]\r\nA=1\r\n\r\n[B]\r\nC=2\r\n",
         L"[LUUPDATE]\r\nA=1\r\nVERSION=3\r\n\r\n[B]\r\nC=2\r\n"},
        {L"[B]\nC=2", L"[B]\nC=2\r\n[LUUPDATE]\r\nVERSION=3\r\n"},
        {L"[LUUPDATE]\nA=1", L"[LUUPDATE]\nA=1\r\nVERSION=3\r\n"},
        {L"[LUUPDATE]", L"[LUUPDATE]\r\nVERSION=3\r\n"},
        {L"; note\r\n[LUUPDATE]\r\nVERSION=1\r\nVERSION=2\r\n",
         L"; note\r\n[LUUPDATE]\r\nVERSION=3\r\nVERSION=2\r\n"},
    };
    for (const SetCase& c : cases) {
        const std::wstring after = SetProfileValue(c.before, L"LUUPDATE", L"VERSION", L"3");
        EXPECT_EQ(after, c.after) << WideToUtf8(c.before);
        EXPECT_EQ(FindProfileValue(after, L"LUUPDATE", L"VERSION"), L"3");
    }
}

TEST(ProfileTextTest, IntegersAreWholeDecimalNumbers) {
    EXPECT_EQ(ParseProfileInt(L"4"), 4);
    EXPECT_EQ(ParseProfileInt(L" -1 "), -1);
    EXPECT_EQ(ParseProfileInt(L"+7"), 7);
    EXPECT_EQ(ParseProfileInt(L"2147483647"), 2147483647);
    // 2147483648 does not fit an int, so negating that literal would give a wider type; the
    // subtraction stays an int.
    EXPECT_EQ(ParseProfileInt(L"-2147483648"), -2147483647 - 1);
    // One past either end of int gives nullopt, neither clamped nor wrapped.
    for (const wchar_t* bad : {L"", L"-", L"2147483648", L"-2147483649", L"99999999999999999999",
                               L"4x", L"0x10", L"1 2", L"abc"}) {
        EXPECT_EQ(ParseProfileInt(bad), std::nullopt) << WideToUtf8(bad);
    }
}

}  // namespace
