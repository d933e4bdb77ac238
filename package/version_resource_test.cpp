// The version resource reader on programs laid out byte by byte, as a linker and a
// resource compiler lay them out (version_resource_testing.h; the real ones, signed, are read
// in package_auth_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/version_resource.h"
#include "package/version_resource_testing.h"

namespace {

using package_auth::VersionProblem;
using package_auth::VersionTable;
using namespace version_resource_testing;

// Serves the file from memory. A read past the end fails whole and copies nothing, so a shortened
// file behaves like a truncated one on disk.
std::optional<std::vector<VersionTable>> Read(const Bytes& file, VersionProblem* problem) {
    return package_auth::ReadVersionTables(
        [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            if (offset > file.size() || file.size() - offset < out.size()) return false;
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(),
                        out.begin());
            return true;
        },
        problem);
}

TEST(VersionResource, ReadsTheStringTablesOfAProgram) {
    const Bytes file = Program(
        VersionResource({Table(u"040904B0", u"Velquist-Dureza", u"2.0", u"2.0.0.0"),
                         Table(u"040704B0", u"Velquist-Dureza (de)", u"2.0.0.0", u"2.0.0.7")}));
    // Starts as a failure, so the check for kNone below shows that the reader set it.
    VersionProblem problem = VersionProblem::kMalformed;
    const auto tables = Read(file, &problem);
    ASSERT_TRUE(tables);
    EXPECT_EQ(problem, VersionProblem::kNone);
    ASSERT_EQ(tables->size(), 2u);
    EXPECT_EQ((*tables)[0].language, u"040904B0");
    EXPECT_EQ((*tables)[0].productName, u"Velquist-Dureza");
    EXPECT_EQ((*tables)[0].productVersion, u"2.0");
    EXPECT_EQ((*tables)[0].fileVersion, u"2.0.0.0");
    EXPECT_EQ((*tables)[1].productName, u"Velquist-Dureza (de)");
    EXPECT_EQ((*tables)[1].fileVersion, u"2.0.0.7");
}

TEST(VersionResource, ATableNamesTheProductAndTheVersionExactly) {
    const VersionTable table{u"040904B0", u"Velquist-Dureza", u"2.0.0.0", u"2.0.0.7"};
    EXPECT_TRUE(NamesProductAndVersion(table, u"Velquist-Dureza", u"2.0.0.0"));
    EXPECT_TRUE(NamesProductAndVersion(table, u"Velquist-Dureza", u"2.0.0.7"));
    EXPECT_FALSE(NamesProductAndVersion(table, u"Velquist-Dureza", u"2.0.0.1"));
    // No trimming and no folding of case: a trailing blank here and lower case below both fail.
    EXPECT_FALSE(NamesProductAndVersion(table, u"Velquist-Dureza", u"2.0.0.0 "));
    EXPECT_FALSE(NamesProductAndVersion(table, u"velquist-dureza", u"2.0.0.0"));
    EXPECT_FALSE(NamesProductAndVersion(table, u"Velquist-Other", u"2.0.0.0"));
    // The table's fields are empty as well, so plain comparison would have matched.
    EXPECT_FALSE(NamesProductAndVersion(VersionTable{}, u"", u""));
}

// A value length counted in bytes, as some tools write it, reads the same text.
TEST(VersionResource, AValueLengthInBytesReadsTheSameText) {
    // The 7 characters and the 0 make 16 bytes. String would write a length of 8; here it is 16,
    // which the reader doubles to 32 and then cuts at the node's end.
    Bytes text;
    AppendText(text, u"2.0.0.0");
    const Bytes inBytes =
        Node(u"ProductVersion", text, static_cast<std::uint16_t>(text.size()), true);
    const Bytes table = Node(u"040904B0", {}, 0, true, {String(u"ProductName", u"P"), inBytes});
    VersionProblem problem{};
    const auto tables = Read(Program(VersionResource({table})), &problem);
    ASSERT_TRUE(tables);
    EXPECT_EQ((*tables)[0].productVersion, u"2.0.0.0");
}

// Each case breaks one thing in a program that otherwise reads, and expects the problem of the
// stage that meets it: headers, resource directory or version resource.
TEST(VersionResource, TellsAProgramWithoutARecordFromNoProgram) {
    const Bytes good = Program(VersionResource({Table(u"040904B0", u"P", u"1", u"1")}));
    Bytes noDirectory = good;
    // The address in the resource directory's entry: PE header at 64, optional header 24 further
    // on, directories from 96 within it, and entry 2 at 2 * 8 = 16.
    Put32(noDirectory, 64 + 24 + 96 + 16, 0);
    Bytes noMz = good;
    noMz[0] = 'X';
    Bytes noPe = good;
    // The second letter of the PE signature, which starts at 64.
    noPe[65] = 'X';
    Bytes badMagic = good;
    // The magic number opens the optional header at 88; the reader accepts just 0x10B and 0x20B.
    Put16(badMagic, 64 + 24, 0x107);
    // The 100 bytes of the cut file hold both the first header and the PE header, which ends at
    // 88, but not the 224 bytes of optional header after it. The changed root key leaves headers
    // and directories intact, so that case is malformed rather than no program.
    const struct {
        const char* name;
        Bytes file;
        VersionProblem problem;
    } cases[] = {
        {"no resource directory", noDirectory, VersionProblem::kNoRecord},
        {"resources, but none of the version type", Program(VersionResource({}), 3),
         VersionProblem::kNoRecord},
        {"a version resource without string tables", Program(VersionResource({})),
         VersionProblem::kNoRecord},
        {"no MZ", noMz, VersionProblem::kNotProgram},
        {"no PE signature", noPe, VersionProblem::kNotProgram},
        {"an unknown optional header", badMagic, VersionProblem::kNotProgram},
        {"empty", Bytes(), VersionProblem::kNotProgram},
        {"only the headers' start", Bytes(good.begin(), good.begin() + 100),
         VersionProblem::kNotProgram},
        {"the root's key another", Program(Node(u"VS_VERSION_INFX", Bytes(52, 0), 52, false)),
         VersionProblem::kMalformed},
    };
    for (const auto& c : cases) {
        VersionProblem problem = VersionProblem::kNone;
        EXPECT_FALSE(Read(c.file, &problem)) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
    }
}

// Every shorter file and every byte changed, in the headers and in the resources: refused
// with a problem or read, never a read out of bounds (the sanitizers watch) nor a hang.
TEST(VersionResource, RefusesEveryCutAndSurvivesEveryChangedByte) {
    const Bytes good = Program(VersionResource({Table(u"040904B0", u"P", u"1.0", u"1.0")}));
    // Every cut must fail because the resource comes last in the file and its data entry counts
    // all its bytes: even one missing byte makes the final read fail.
    for (std::size_t size = 0; size < good.size(); ++size) {
        VersionProblem problem = VersionProblem::kNone;
        EXPECT_FALSE(
            Read(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)), &problem))
            << size;
        EXPECT_NE(problem, VersionProblem::kNone) << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // These values make lengths and counts zero or very large, and 0xFF also sets the high bit
        // that tells a directory from data.
        for (const std::uint8_t value : {0x00, 0x7F, 0xFF}) {
            Bytes changed = good;
            changed[at] = value;
            VersionProblem problem = VersionProblem::kNone;
            const auto tables = Read(changed, &problem);
            // A changed byte may be one that the reader ignores, or may already have had this
            // value, so success is allowed; result and problem must still agree.
            EXPECT_EQ(tables.has_value(), problem == VersionProblem::kNone) << at;
        }
    }
}

}  // namespace
