#pragma once
// An ExtractPlatform in memory, for the native tests and the fuzzer: folders and files are
// recorded, links can be planted, and times are read as UTC.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "unzip/archive_reader.h"

namespace unzip_test {

// The calendar arithmetic of SystemTimeToFileTime (no time zone), so that native runs read DOS
// times as Windows does; nothing for fields it would refuse (month 0, day 31 of April, second
// 60, ...).
std::optional<std::uint64_t> DosFieldsToFileTime(const unzip::DosFields& fields);

class MemoryPlatform final : public unzip::ExtractPlatform {
  public:
    struct File {
        std::uint32_t attributes = 0;
        std::string data;
        unzip::EntryTimes times;
    };

    // Stops writes past this many bytes in all, so that a bomb ends as a failed write.
    explicit MemoryPlatform(std::size_t byteLimit = 64u << 20) : byteLimit_(byteLimit) {}

    static std::u16string Normal(const std::u16string& path);

    FolderResult MakeFolder(const std::u16string& path, bool guarded) override;
    std::uint32_t CreateTarget(const std::u16string& path, std::uint32_t attributes,
                               bool guarded) override;
    bool WriteTarget(const std::uint8_t* data, std::size_t size) override;
    void SetTargetTimes(const unzip::EntryTimes& times) override;
    void CloseTarget() override { open_ = nullptr; }
    std::uint64_t DosTimeToUtc(std::uint16_t date, std::uint16_t time) override;

    std::vector<std::u16string> folderOrder;  // as made, in order
    std::set<std::u16string> folders;
    std::map<std::u16string, File> files;
    std::set<std::u16string> links;
    std::vector<std::u16string> unguarded;  // paths made or created without the link checks

  private:
    File* open_ = nullptr;
    std::size_t written_ = 0;
    std::size_t byteLimit_;
};

}  // namespace unzip_test
