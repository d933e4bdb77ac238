// Arbitrary bytes as an archive: open, every entry described and extracted the way the
// install phase does it, into an in-memory folder tree. Besides the sanitizers it checks that
// nothing is ever made outside the base folder or under a name Windows would misread.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unzip/archive_reader.h"
#include "unzip/memory_platform.h"

namespace {

class BytesSource final : public unzip::ArchiveSource {
  public:
    BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset >= size_) return 0;
        const std::size_t n = std::min<std::size_t>(size, size_ - offset);
        std::memcpy(buffer, data_ + offset, n);
        return n;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

const std::u16string kBase = u"/scratch/base";

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckBelowBase(const std::u16string& path) {
    Require(path == kBase ||
            (path.size() > kBase.size() && path.compare(0, kBase.size(), kBase) == 0 &&
             path[kBase.size()] == u'/'));
    Require(unzip::IsPlainRelativeName(path.substr(kBase.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BytesSource source(data, size);
    unzip_test::MemoryPlatform platform(8u << 20);
    auto reader = unzip::ArchiveReader::Open(source, platform);
    if (!reader) return 0;
    Require(reader->SetBaseFolder(kBase) == ARCHIVE_OK);
    unzip::EntryInfo entry;
    Require(reader->GetEntry(-1, entry) == ARCHIVE_OK);
    const std::int32_t count = entry.index;
    Require(reader->GetEntry(count, entry) == ARCHIVE_ARGS);
    // A forged count can claim millions of entries; the records run out long before.
    const std::int32_t walked = std::min<std::int32_t>(count, 2000);
    int failures = 0;
    for (std::int32_t i = 0; i < walked && failures < 50; ++i) {
        const std::uint32_t described = reader->GetEntry(i, entry);
        if (described == ARCHIVE_OK) {
            Require(entry.index == i && entry.name.size() <= unzip::kNameChars);
            Require(unzip::IsPlainRelativeName(entry.name));
        }
        const std::uint32_t extracted =
            reader->ExtractEntry(i, described == ARCHIVE_OK ? entry.name : u"x");
        if (extracted != ARCHIVE_OK) ++failures;
    }
    // Once more from the start, so the walk also restarts; and the names compared as the
    // unpack on several threads compares them before it starts.
    if (walked > 1) reader->GetEntry(0, entry);
    reader->HasCollidingNames();
    if (walked > 1) reader->GetEntry(1, entry);
    for (const std::u16string& folder : platform.folders) CheckBelowBase(folder);
    for (const auto& file : platform.files) CheckBelowBase(file.first);
    Require(platform.unguarded.empty());
    std::size_t total = 0;
    Require(reader->ReadWholeArchive(
                [&](std::span<const std::uint8_t> piece) { total += piece.size(); }) == ARCHIVE_OK);
    Require(total == size);
    return 0;
}
