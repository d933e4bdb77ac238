// The version resource reader on programs laid out here byte by byte, as a linker and a
// resource compiler lay them out (the real ones, signed, are read in package_auth_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/version_resource.h"

namespace {

using package_auth::VersionProblem;
using package_auth::VersionTable;
using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(Bytes& out, std::size_t at, std::uint32_t value) {
    Put16(out, at, value & 0xFFFF);
    Put16(out, at + 2, value >> 16);
}
void Pad4(Bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}
void AppendText(Bytes& out, std::u16string_view text) {
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// One node of a version resource, placed at a multiple of 4.
Bytes Node(std::u16string_view key, const Bytes& value, std::uint16_t valueLength, bool text,
           const std::vector<Bytes>& children = {}) {
    Bytes out(6, 0);
    AppendText(out, key);
    Pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        Pad4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    Put16(out, 0, static_cast<std::uint32_t>(out.size()));
    Put16(out, 2, valueLength);
    Put16(out, 4, text ? 1 : 0);
    return out;
}
Bytes String(std::u16string_view key, std::u16string_view value) {
    Bytes text;
    AppendText(text, value);
    return Node(key, text, static_cast<std::uint16_t>(value.size() + 1), true);
}
Bytes Table(std::u16string_view language, std::u16string_view product,
            std::u16string_view productVersion, std::u16string_view fileVersion) {
    return Node(
        language, {}, 0, true,
        {String(u"CompanyName", u"Velquist Test Publisher"), String(u"FileVersion", fileVersion),
         String(u"ProductName", product), String(u"ProductVersion", productVersion)});
}
Bytes VersionResource(const std::vector<Bytes>& tables) {
    Bytes translation(4, 0);
    Put16(translation, 0, 0x0409);
    Put16(translation, 2, 1200);
    return Node(u"VS_VERSION_INFO", Bytes(52, 0), 52, false,
                {Node(u"StringFileInfo", {}, 0, true, tables),
                 Node(u"VarFileInfo", {}, 0, true, {Node(u"Translation", translation, 4, false)})});
}

// A PE32 program with one section holding a resource directory of the given type (16, or
// another), one name and one language, whose data is `resource`.
Bytes Program(const Bytes& resource, std::uint32_t type = 16) {
    constexpr std::size_t kPe = 64, kOptional = kPe + 24, kOptionalSize = 224;
    constexpr std::size_t kSections = kOptional + kOptionalSize, kRaw = 0x200;
    constexpr std::uint32_t kAddress = 0x1000, kData = 0x58;
    Bytes out(kRaw, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put32(out, 0x3C, kPe);
    out[kPe] = 'P';
    out[kPe + 1] = 'E';
    Put16(out, kPe + 4, 0x14C);
    Put16(out, kPe + 6, 1);
    Put16(out, kPe + 20, kOptionalSize);
    Put16(out, kOptional, 0x10B);
    Put32(out, kOptional + 92, 16);
    const std::uint32_t size = static_cast<std::uint32_t>(kData + resource.size());
    Put32(out, kOptional + 96 + 16, kAddress);
    Put32(out, kOptional + 96 + 20, size);
    std::copy_n(".rsrc", 5, out.begin() + kSections);
    Put32(out, kSections + 8, size);
    Put32(out, kSections + 12, kAddress);
    Put32(out, kSections + 16, size);
    Put32(out, kSections + 20, kRaw);

    Bytes tree(kData, 0);
    const auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t data) {
        Put16(tree, at + 14, 1);
        Put32(tree, at + 16, id);
        Put32(tree, at + 20, data);
    };
    directory(0x00, type, 0x80000000u | 0x18);
    directory(0x18, 1, 0x80000000u | 0x30);
    directory(0x30, 0x409, 0x48);
    Put32(tree, 0x48, kAddress + kData);
    Put32(tree, 0x4C, static_cast<std::uint32_t>(resource.size()));
    out.insert(out.end(), tree.begin(), tree.end());
    out.insert(out.end(), resource.begin(), resource.end());
    return out;
}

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
    EXPECT_FALSE(NamesProductAndVersion(table, u"Velquist-Dureza", u"2.0.0.0 "));
    EXPECT_FALSE(NamesProductAndVersion(table, u"velquist-dureza", u"2.0.0.0"));
    EXPECT_FALSE(NamesProductAndVersion(table, u"Velquist-Other", u"2.0.0.0"));
    EXPECT_FALSE(NamesProductAndVersion(VersionTable{}, u"", u""));
}

// A value length counted in bytes, as some tools write it, reads the same text.
TEST(VersionResource, AValueLengthInBytesReadsTheSameText) {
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

TEST(VersionResource, TellsAProgramWithoutARecordFromNoProgram) {
    const Bytes good = Program(VersionResource({Table(u"040904B0", u"P", u"1", u"1")}));
    Bytes noDirectory = good;
    Put32(noDirectory, 64 + 24 + 96 + 16, 0);
    Bytes noMz = good;
    noMz[0] = 'X';
    Bytes noPe = good;
    noPe[65] = 'X';
    Bytes badMagic = good;
    Put16(badMagic, 64 + 24, 0x107);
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
    for (std::size_t size = 0; size < good.size(); ++size) {
        VersionProblem problem = VersionProblem::kNone;
        EXPECT_FALSE(
            Read(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)), &problem))
            << size;
        EXPECT_NE(problem, VersionProblem::kNone) << size;
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (const std::uint8_t value : {0x00, 0x7F, 0xFF}) {
            Bytes changed = good;
            changed[at] = value;
            VersionProblem problem = VersionProblem::kNone;
            const auto tables = Read(changed, &problem);
            EXPECT_EQ(tables.has_value(), problem == VersionProblem::kNone) << at;
        }
    }
}

}  // namespace
