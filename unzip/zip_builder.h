#pragma once
// A tiny zip writer for tests: every field of the records can be set, including wrong ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace unzip_test {

struct ZipEntrySpec {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflated; any other value stores the bytes as given
    std::uint16_t flags = 0;
    std::uint16_t versionMadeBy = 20;  // host 0 (MS-DOS)
    std::uint32_t externalAttributes = 0x20;
    std::uint16_t dosDate = (40 << 9) | (6 << 5) | 15;    // 2020-06-15
    std::uint16_t dosTime = (13 << 11) | (45 << 5) | 15;  // 13:45:30
    std::string localExtra;
    std::string centralExtra;
    std::optional<std::string> storedData;  // the bytes stored instead of the (deflated) data
    std::optional<std::uint32_t> crc;       // the right one unless given
    std::optional<std::uint16_t> localMethod;
    std::optional<std::uint32_t> localCrc;
    std::optional<std::uint32_t> localSignature;
};

ZipEntrySpec File(std::string name, std::string data);
ZipEntrySpec Folder(std::string name);

// An "UT" block with the flags and the values that follow them.
std::string UtBlock(std::uint8_t flags, const std::vector<std::int32_t>& values);
std::string ExtraBlock(std::uint16_t tag, const std::string& data);

std::string BuildZip(const std::vector<ZipEntrySpec>& entries);

}  // namespace unzip_test
