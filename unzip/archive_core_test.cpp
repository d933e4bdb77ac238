/*
 * Checks the name, attribute and time helpers on plain values, without opening an archive. Most
 * tests run a table of inputs through one function and attach the input or a label to each
 * failure, so a broken row can be told apart. The time tests compare DosFieldsToFileTime from the
 * in-memory platform with UnixSecondsToFileTime, so the two conversions check each other, and
 * build their extra fields with the helpers of unzip_test.
 */
#include "unzip/archive_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unzip/memory_platform.h"
#include "unzip/zip_builder.h"

namespace unzip {
namespace {

// Narrows each UTF-16 unit to one char so that gtest can print it. The names compared through it
// are plain ASCII; elsewhere it only labels failures.
std::string AsciiOf(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(SanitizeEntryName, DropsDrivesLeadingSeparatorsAndClimbs) {
    // In "x/..\..\y" the first pattern, a climb between two backslashes, matches at index 4, and
    // one cut leaves "y". "a/../../b" needs two steps: "../b", then "b". "a..b/c" stays whole
    // because dots count only as a component of their own.
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"C:\\dir\\file.txt", u"dir\\file.txt"},
        {u"/etc/file", u"etc/file"},
        {u"\\\\server\\share\\f", u"server\\share\\f"},
        {u"a/b/../c", u"c"},
        {u"a/../../b", u"b"},
        {u"../x", u"x"},
        {u"..\\x", u"x"},
        {u"x/..\\..\\y", u"y"},
        {u"C:D:/z", u"z"},
        {u"docs/", u"docs/"},
        {u"plain.txt", u"plain.txt"},
        {u"a..b/c", u"a..b/c"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AsciiOf(SanitizeEntryName(c.in)), AsciiOf(c.out)) << AsciiOf(c.in);
    }
}

TEST(IsPlainRelativeName, RefusesWhatWindowsReadsAsNoPlainFile) {
    // Near misses of device names must pass: the stem of "CONFIG.SYS" is "CONFIG", "COM10" has
    // five characters and "LPT" has no digit.
    for (const std::u16string& name :
         std::vector<std::u16string>{u"dir/file.txt", u"a\\b\\c.dll", u"docs/", u"", u".hidden",
                                     u"file.tar.gz", u"CONFIG.SYS", u"console.log", u"COM10",
                                     u"LPT", u"nul_x", u"a//b", u"\u00e9t\u00e9/caf\u00e9.txt"}) {
        EXPECT_TRUE(IsPlainRelativeName(name)) << AsciiOf(name);
    }
    // Each name breaks one of the component rules: device stem, forbidden character, or trailing
    // dot or blank. The last one is given its length explicitly, because a plain literal would end
    // at the embedded null and test only "nul".
    for (const std::u16string& name : std::vector<std::u16string>{u"CON",
                                                                  u"con.txt",
                                                                  u"dir/NUL.txt",
                                                                  u"AUX/x",
                                                                  u"COM1",
                                                                  u"lpt9.log",
                                                                  u"COM\u00b9",
                                                                  u"CON .txt",
                                                                  u"prn.tar.gz",
                                                                  u"conin$",
                                                                  u"a:stream",
                                                                  u"file.txt:Zone.Identifier:$DATA",
                                                                  u"dir./x",
                                                                  u"name ",
                                                                  u"a/./b",
                                                                  u"a/..",
                                                                  u"..",
                                                                  u".",
                                                                  u"x\x01y",
                                                                  u"a|b",
                                                                  u"what?",
                                                                  u"star*",
                                                                  std::u16string(u"nul\0x", 5)}) {
        EXPECT_FALSE(IsPlainRelativeName(name)) << AsciiOf(name);
    }
}

TEST(IsPlainTargetName, AllowsOnlyTheDriveColon) {
    EXPECT_TRUE(IsPlainTargetName(u"C:\\out\\file.txt"));
    EXPECT_TRUE(IsPlainTargetName(u"\\\\server\\share\\f"));
    EXPECT_FALSE(IsPlainTargetName(u"C:\\out\\file.txt:ads"));
    EXPECT_FALSE(IsPlainTargetName(u"1:\\out"));
    // Refused before COM1 is reached: the component "." ends in a dot.
    EXPECT_FALSE(IsPlainTargetName(u"\\\\.\\COM1"));
    EXPECT_TRUE(IsAbsoluteName(u"/x"));
    EXPECT_TRUE(IsAbsoluteName(u"D:x"));
    EXPECT_FALSE(IsAbsoluteName(u"x/y"));
}

TEST(MapAttributes, ByHostSystem) {
    // Only the high byte of versionMadeBy selects the rule; the low byte 0x14 has no effect. For
    // 0x0314 with 0x27 the high word is empty, so the owner's write bit is missing and the result
    // is read-only plus archive, 0x21. Host 0x13 is not in the DOS list and is read like Unix.
    const struct {
        std::uint16_t versionMadeBy;
        std::uint32_t external;
        std::uint32_t attributes;
    } cases[] = {
        {0x0014, 0x27, 0x27},        // MS-DOS: read-only, hidden, system, archive
        {0x0B14, 0x10, 0x10},        // NTFS folder
        {0x0E14, 0x01, 0x01},        // VFAT read-only, no archive bit
        {0x0714, 0x22, 0x22},        // Macintosh
        {0x0314, 0x81A40000, 0x20},  // Unix -rw-r--r--
        {0x0314, 0x81240000, 0x21},  // Unix -r--r--r--: read-only
        {0x0314, 0x41ED0000, 0x30},  // Unix folder rwxr-xr-x
        {0x0314, 0x00000027, 0x21},  // Unix ignores the DOS bits
        {0x1314, 0x00800000, 0x20},  // another host: owner write bit set
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapAttributes(c.versionMadeBy, c.external), c.attributes)
            << std::hex << c.versionMadeBy << " " << c.external;
    }
}

TEST(DosTime, SplitsAndConvertsLikeSystemTimeToFileTime) {
    // DOS seconds count in steps of two, so the stored 15 reads back as 30.
    const DosFields fields = SplitDosTime((40 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15);
    EXPECT_EQ(fields.year, 2020);
    EXPECT_EQ(fields.month, 6);
    EXPECT_EQ(fields.day, 15);
    EXPECT_EQ(fields.hour, 13);
    EXPECT_EQ(fields.minute, 45);
    EXPECT_EQ(fields.second, 30);
    // 2020-06-15 13:45:30 is 1592228730 seconds after 1970.
    EXPECT_EQ(unzip_test::DosFieldsToFileTime(fields), UnixSecondsToFileTime(1592228730));
    // These two dates pin the scale: 1970 is 11644473600 seconds times 10,000,000 ticks, and 1601
    // is tick zero.
    EXPECT_EQ(unzip_test::DosFieldsToFileTime({1970, 1, 1, 0, 0, 0}), 116444736000000000ull);
    EXPECT_EQ(unzip_test::DosFieldsToFileTime({1601, 1, 1, 0, 0, 0}), 0ull);
    // 2000 is a leap year although it is divisible by 100, and this is two seconds before March 1.
    EXPECT_EQ(unzip_test::DosFieldsToFileTime({2000, 2, 29, 23, 59, 58}),
              UnixSecondsToFileTime(951868798));
    // SplitDosTime can produce all of these, since its bit fields are wider than the calendar:
    // five bits of hour reach 31, six bits of minute reach 63 and the seconds reach 62.
    for (const DosFields bad : {DosFields{1980, 0, 0, 0, 0, 0}, DosFields{2021, 2, 29, 0, 0, 0},
                                DosFields{2020, 4, 31, 0, 0, 0}, DosFields{2020, 1, 1, 24, 0, 0},
                                DosFields{2020, 1, 1, 0, 60, 0}, DosFields{2020, 1, 1, 0, 0, 62},
                                DosFields{2020, 13, 1, 0, 0, 0}}) {
        EXPECT_FALSE(unzip_test::DosFieldsToFileTime(bad))
            << bad.year << "-" << bad.month << "-" << bad.day;
    }
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(ExtendedTimestamp, ReplacesOnlyTheTimesItCarries) {
    using unzip_test::ExtraBlock;
    using unzip_test::UtBlock;
    // A marker that none of the timestamps below convert to, so a time left untouched is easy to
    // tell from a replaced one.
    const std::uint64_t dos = 1234;
    const std::uint64_t t1 = UnixSecondsToFileTime(1600000000);
    const std::uint64_t t2 = UnixSecondsToFileTime(1500000000);
    // One second before 1970; it comes out right only if the stored value is read as signed.
    const std::uint64_t t3 = UnixSecondsToFileTime(-1);
    // UtBlock takes its values in flag order, write, access, creation, while the expected times
    // follow the member order, so "all three" reads t2, t3, t1. Cut to 7 bytes, the write time
    // would start at 5 and need 9, so it is skipped. A block size of 0xFFFF moves the walk to
    // 65539, past the end, and the UT block behind it is not reached.
    const struct {
        const char* what;
        std::string extra;
        EntryTimes expected;  // access, creation, write
    } cases[] = {
        {"none", "", {dos, dos, dos}},
        {"write only", UtBlock(1, {1600000000}), {dos, dos, t1}},
        {"all three", UtBlock(7, {1600000000, 1500000000, -1}), {t2, t3, t1}},
        {"access only", UtBlock(2, {1500000000}), {t2, dos, dos}},
        {"after another block",
         ExtraBlock(0x7875, "\x01\x04\0\0\0\0") + UtBlock(1, {1600000000}),
         {dos, dos, t1}},
        {"first UT only", UtBlock(1, {1600000000}) + UtBlock(1, {1500000000}), {dos, dos, t1}},
        // The flags promise three values but the field holds only the write time.
        {"values cut off", UtBlock(7, {1600000000}), {dos, dos, t1}},
        {"value cut in half", UtBlock(1, {1600000000}).substr(0, 7), {dos, dos, dos}},
        {"header only", std::string("UT\x05\0", 4), {dos, dos, dos}},
        {"block past the end",
         ExtraBlock(0x0001, "").substr(0, 2) + "\xff\xff" + UtBlock(1, {1}),
         {dos, dos, dos}},
    };
    for (const auto& c : cases) {
        // Refilled for each case, because the function changes the times in place.
        EntryTimes times{dos, dos, dos};
        const std::vector<std::uint8_t> extra = Bytes(c.extra);
        ApplyExtendedTimestamp(extra, times);
        EXPECT_EQ(times.access, c.expected.access) << c.what;
        EXPECT_EQ(times.creation, c.expected.creation) << c.what;
        EXPECT_EQ(times.write, c.expected.write) << c.what;
    }
}

}  // namespace
}  // namespace unzip
