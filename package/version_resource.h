#pragma once
// The version resource of a Windows program, read from its bytes. No Win32: the updater reads a
// setup program through the handle it verified, the tests and the fuzzer feed it anything.
//
// A program (PE file) keeps its resources in a tree below the resource directory of its
// optional header: type, then name, then language. The version resource is type 16. Its data
// is a tree of nodes (VS_VERSIONINFO): each node is its length, the length of its value, the
// value's type (1 text, 0 binary), a key in UTF-16 ending in 0, its value and its children,
// each part starting at a multiple of 4 bytes from the resource's start. Below the root
// ("VS_VERSION_INFO") lies "StringFileInfo", below that a table for each language and code page
// ("040904B0"), and in each table the strings by name: "ProductName", "ProductVersion",
// "FileVersion" and others.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace package_auth {

// A version resource larger than this is no publisher's: refused, never read.
inline constexpr std::size_t kMaxVersionResourceBytes = 64 * 1024;

// The strings of one table that the updater looks at, as they stand up to their first 0.
struct VersionTable {
    std::u16string language;  // the table's key, such as "040904B0"
    std::u16string productName;
    std::u16string productVersion;
    std::u16string fileVersion;
};

enum class VersionProblem {
    kNone,
    kNotProgram,  // no PE file, or one whose headers break their rules or lie past its end
    kNoRecord,    // a program without a version resource, or one with no string table
    kMalformed,   // a resource directory or a version resource that breaks its rules
};

// Reads `out.size()` bytes at `offset` of the file; false when the file has not that many there.
using ReadBytesAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Every string table of every version resource of the program that `read` reads. Nullopt, with
// the problem, when there is none or anything on the way breaks its rules.
std::optional<std::vector<VersionTable>> ReadVersionTables(const ReadBytesAt& read,
                                                           VersionProblem* problem);

// The string tables of one version resource's bytes.
std::optional<std::vector<VersionTable>> ParseVersionResource(std::span<const std::uint8_t> data,
                                                              VersionProblem* problem);

// True when the table names `product` as its ProductName and `version` as its ProductVersion or
// its FileVersion, each exactly.
bool NamesProductAndVersion(const VersionTable& table, std::u16string_view product,
                            std::u16string_view version);

}  // namespace package_auth
