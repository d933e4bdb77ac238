#pragma once
// The one zip writer of the tree: the record layout, a streaming writer of real packages (the
// publisher tool), and a tiny in-memory writer for tests in which every field of the records
// can be set, including wrong ones.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zipwrite {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint16_t kUtf8NamesFlag = 0x0800;

// The fields of one entry as its local header and central record store them.
struct Record {
    std::uint16_t versionMadeBy = 20;  // host 0 (MS-DOS), zip 2.0
    std::uint16_t flags = 0;
    std::uint16_t method = 8;  // 0 stored, 8 deflated
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::string name;
    std::string localExtra;
    std::string centralExtra;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localHeaderOffset = 0;
};

std::string LocalHeader(const Record& record, std::uint32_t signature = kLocalSignature);
std::string CentralRecord(const Record& record);
// The end record for `count` entries; the comment of `commentLength` bytes follows it.
std::string EndRecord(std::uint32_t count, std::uint32_t centralSize, std::uint32_t centralOffset,
                      std::uint16_t commentLength);
// An "UT" block with the flags and the values that follow them.
std::string UtBlock(std::uint8_t flags, const std::vector<std::int32_t>& values);
std::string ExtraBlock(std::uint16_t tag, const std::string& data);

// Writes an archive into a seekable file (POSIX builds: the publisher tool), entry by entry,
// without zip64 (sizes and offsets below 4 GiB, at most 65535 entries). Each entry's data are
// deflated in one pass and its header patched afterwards; data that deflating does not shrink are
// stored instead.
class FileWriter {
  public:
    explicit FileWriter(std::FILE* out) : out_(out) {}

    // `record` gives the name, flags, times, attributes and extra fields; the writer fills
    // method, CRC, sizes and offset (a method of 0 asks for the data stored as they are). The data
    // come from `in`, read to its end, and pass through `onData` as they are read (once); data that
    // change while they are written fail.
    using DataSink = std::function<void(const unsigned char* data, std::size_t size)>;
    bool AddFile(Record record, std::FILE* in, const DataSink& onData = nullptr);
    bool AddFolder(Record record);
    // The central directory and the end record, announcing a comment of `commentLength` bytes
    // that the caller appends.
    bool Finish(std::uint16_t commentLength);

    // What went wrong, once a call has failed.
    const std::string& error() const { return error_; }

  private:
    bool Fail(std::string what);
    bool Write(const std::string& bytes);
    std::optional<std::uint32_t> Offset();

    std::FILE* out_;
    std::vector<Record> written_;
    std::string error_;
};

}  // namespace zipwrite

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

using zipwrite::ExtraBlock;
using zipwrite::UtBlock;

std::string BuildZip(const std::vector<ZipEntrySpec>& entries);

// Bytes that do not repeat within a deflate window, so that they decode in many steps.
std::string VariedBytes(std::size_t size, unsigned seed);

}  // namespace unzip_test
