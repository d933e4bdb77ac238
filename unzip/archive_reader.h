#pragma once
// The package reader over minizip, without Win32: the archive arrives through an
// ArchiveSource and extraction goes through an ExtractPlatform, so the same walk, checks and
// copy run in the programs (Win32 files) and in the native tests and fuzzer (memory).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unzip/archive_core.h"
#include "unzip/archive_result.h"

namespace unzip {

// Random-access bytes of one archive file, fixed for the reader's life.
class ArchiveSource {
  public:
    virtual ~ArchiveSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads up to `size` bytes at `offset`; fewer at the end, 0 on failure.
    virtual std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// What extraction needs from the file system and the clock.
class ExtractPlatform {
  public:
    enum class FolderResult { kReady, kLink, kNotHeld };
    virtual ~ExtractPlatform() = default;
    // Creates the folder when it is missing. A guarded folder (the base folder and those below
    // it) is held from then on, so that it cannot be replaced while the reader lives; one that
    // turns out to be a junction or symbolic link gives kLink, one that is there but cannot be
    // held kNotHeld. Other failures are not reported: they show when the target file cannot be
    // created.
    virtual FolderResult MakeFolder(const std::u16string& path, bool guarded) = 0;
    // Creates (or replaces) the target file with these attributes and keeps it open for the
    // writes that follow: ARCHIVE_OK, ARCHIVE_NO_FILE, or ARCHIVE_LINK when the target is a link.
    virtual std::uint32_t CreateTarget(const std::u16string& path, std::uint32_t attributes,
                                       bool guarded) = 0;
    virtual bool WriteTarget(const std::uint8_t* data, std::size_t size) = 0;
    virtual void SetTargetTimes(const EntryTimes& times) = 0;
    // Once the whole entry is written and checked: a target written under another name until it
    // is whole takes its own name now. False when it cannot.
    virtual bool CommitTarget() { return true; }
    virtual void CloseTarget() = 0;
    // A DOS date and time, read as local time, in UTC; 0 when it is no valid time.
    virtual std::uint64_t DosTimeToUtc(std::uint16_t date, std::uint16_t time) = 0;
};

// The description of one entry.
struct EntryInfo {
    std::int32_t index = 0;
    std::u16string name;  // sanitised, separators as stored
    std::uint32_t attributes = 0;
    EntryTimes times;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
};

// An entry's data reach the target in chunks of this size; one larger than a chunk is written
// by a thread of its own while the next chunk is decoded (two chunks in memory, whatever the
// entry's size). WriteTarget is then called from that thread, never from two at once.
inline constexpr std::size_t kChunkSize = 1 << 20;

// What ExtractEntry gives when an earlier entry failed while this one was being written: the
// target stays under the name of a file still being unpacked.
inline constexpr std::uint32_t kExtractStopped = 0xFFFFFFFF;

class ArchiveReader {
  public:
    // Null when the source holds no zip archive that minizip can open.
    static std::unique_ptr<ArchiveReader> Open(ArchiveSource& source, ExtractPlatform& platform);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // At most 259 characters, a separator appended unless present. A longer folder is refused
    // (ARCHIVE_BAD_NAME) and every extraction fails until a usable base folder is set.
    std::uint32_t SetBaseFolder(std::u16string_view folder);
    const std::u16string& BaseFolder() const { return base_; }
    bool BaseUsable() const { return baseUsable_; }

    // Index -1 asks for the number of entries.
    std::uint32_t GetEntry(std::int32_t index, EntryInfo& entry);
    std::uint32_t ExtractEntry(std::int32_t index, std::u16string_view targetName);

    std::int32_t EntryCount() const { return count_; }

    // The lowest index that failed on another thread (INT32_MAX while none has): an entry
    // above it ends where it stands (kExtractStopped). Null: none.
    void SetStopIndex(const std::atomic<std::int32_t>* failed) { stop_ = failed; }
    const std::atomic<std::int32_t>* StopIndex() const { return stop_; }

    // True when two entries would land on the same file or one file on a folder of another
    // (compared as Windows compares names, or stricter): such an archive is unpacked in order.
    bool HasCollidingNames();

    // Feeds the whole archive file, as the reader sees it, to `sink` in pieces (for a digest
    // of exactly the bytes that are extracted); ARCHIVE_READ when it cannot be read whole.
    std::uint32_t ReadWholeArchive(const std::function<void(std::span<const std::uint8_t>)>& sink);

    // Folder creation, as the extraction does it (a null base makes the chain without one).
    static std::uint32_t MakeFolderChain(ExtractPlatform& platform, const std::u16string* base,
                                         std::u16string_view folder);

    class Stream;
    class Inflater;

  private:
    ArchiveReader(ArchiveSource& source, ExtractPlatform& platform);
    std::uint32_t Position(std::int32_t index);
    std::uint32_t Describe(std::int32_t index, EntryInfo& entry);
    void CloseEntryStream();
    std::uint32_t CopyEntryData(std::int32_t index, std::uint64_t offset);

    ArchiveSource& source_;
    ExtractPlatform& platform_;
    std::unique_ptr<Stream> stream_;
    void* archive_ = nullptr;  // minizip's unzFile
    std::int32_t count_ = 0;
    std::int32_t position_ = -1;      // entry minizip stands on; -1 when unknown
    std::int32_t currentEntry_ = -1;  // entry whose data stream is open
    std::int32_t cachedIndex_ = -1;
    EntryInfo cachedEntry_;
    std::uint16_t cachedFlags_ = 0;
    std::uint16_t cachedMethod_ = 0;
    std::uint32_t cachedCrc_ = 0;
    std::uint64_t cachedCompressed_ = 0;
    std::uint64_t cachedUncompressed_ = 0;
    // Grown to what the largest entry so far needed: one window of compressed bytes and two
    // chunks of output at most.
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> chunks_;
    std::unique_ptr<Inflater> inflater_;
    const std::atomic<std::int32_t>* stop_ = nullptr;
    std::vector<std::uint8_t> extra_;  // local extra field of the entry being described
    std::u16string base_;
    bool baseUsable_ = true;
};

// One more reader of the same archive, for another thread: its own source (its own handle or
// view of the same bytes) and its own platform for the targets. The reader goes first.
struct ReaderLane {
    std::unique_ptr<ArchiveSource> source;
    std::unique_ptr<ExtractPlatform> platform;
    std::unique_ptr<ArchiveReader> reader;
};

// Up to this many threads unpack an archive of many entries; fewer entries than kParallelEntries
// are unpacked on the caller's thread alone.
inline constexpr int kUnpackThreads = 4;
inline constexpr std::int32_t kParallelEntries = 64;

// Every entry under its own name, as the install phase unpacks a package: ARCHIVE_OK, or the
// first failing code with its index. `first` works on the caller's thread; for an archive of
// many entries `openLane` gives the readers of the other threads (null when it cannot), which
// take the entries in central-directory order as they come free. A failure stops the entries
// after it; those before it are finished, so that the failure reported is the one of the lowest
// index, as when the entries are unpacked in turn.
std::uint32_t ExtractAllEntries(ArchiveReader& first,
                                const std::function<std::unique_ptr<ReaderLane>()>& openLane,
                                std::int32_t* failedIndex);

}  // namespace unzip
