#include "unzip/archive_reader.h"

#include <unzip.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/text.h"

namespace unzip {

// minizip reads headers a few bytes at a time through its I/O callbacks; on Windows each
// callback that reaches the file is a system call. The callbacks therefore read through a few
// large windows of the archive: one follows the central directory, the others the local
// headers and entry data, so a walk over many small entries costs few reads of the file.
class ArchiveReader::Stream {
  public:
    explicit Stream(ArchiveSource& source) : source_(source), size_(source.Size()) {}

    void Fill(zlib_filefunc64_def& functions) {
        functions.zopen64_file = &OpenFn;
        functions.zread_file = &ReadFn;
        functions.zwrite_file = &WriteFn;
        functions.ztell64_file = &TellFn;
        functions.zseek64_file = &SeekFn;
        functions.zclose_file = &CloseFn;
        functions.zerror_file = &ErrorFn;
        functions.opaque = this;
    }

    // Entry data, read beside minizip: through the windows for small pieces, straight from the
    // source for large ones. minizip's own position is left as it was.
    std::size_t ReadAt(std::uint64_t at, std::uint8_t* out, std::size_t size) {
        const std::uint64_t saved = position_;
        position_ = at;
        const std::size_t got = Read(out, size);
        position_ = saved;
        return got;
    }

    static constexpr std::size_t kWindowSize = 128 * 1024;

  private:
    static constexpr std::size_t kWindowCount = 3;
    static constexpr std::uint64_t kAlignment = 4096;

    struct Window {
        std::uint64_t start = 0;
        std::size_t length = 0;
        std::uint64_t lastUse = 0;
        std::unique_ptr<std::uint8_t[]> data;
    };

    static Stream& Self(voidpf opaque) { return *static_cast<Stream*>(opaque); }
    static voidpf ZCALLBACK OpenFn(voidpf opaque, const void*, int) { return opaque; }
    static uLong ZCALLBACK ReadFn(voidpf opaque, voidpf, void* buffer, uLong size) {
        return static_cast<uLong>(Self(opaque).Read(static_cast<std::uint8_t*>(buffer), size));
    }
    static uLong ZCALLBACK WriteFn(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T ZCALLBACK TellFn(voidpf opaque, voidpf) { return Self(opaque).position_; }
    static long ZCALLBACK SeekFn(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
        Stream& self = Self(opaque);
        std::uint64_t from = 0;
        switch (origin) {
            case ZLIB_FILEFUNC_SEEK_SET:
                from = 0;
                break;
            case ZLIB_FILEFUNC_SEEK_CUR:
                from = self.position_;
                break;
            case ZLIB_FILEFUNC_SEEK_END:
                from = self.size_;
                break;
            default:
                return -1;
        }
        // minizip moves backwards by adding a negative offset cast to unsigned: wrap around.
        self.position_ = from + offset;
        return 0;
    }
    static int ZCALLBACK CloseFn(voidpf, voidpf) { return 0; }
    static int ZCALLBACK ErrorFn(voidpf, voidpf) { return 0; }

    std::size_t Read(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size && position_ < size_) {
            Window* window = Find(position_);
            if (window == nullptr) {
                const std::size_t rest = size - done;
                if (rest >= kWindowSize) {
                    // A large read gains nothing from a copy through a window.
                    const std::size_t got = source_.ReadAt(position_, out + done, rest);
                    position_ += got;
                    return done + got;
                }
                window = Load(position_);
                if (window == nullptr) break;
            }
            const std::size_t offset = static_cast<std::size_t>(position_ - window->start);
            const std::size_t n = std::min(window->length - offset, size - done);
            std::memcpy(out + done, window->data.get() + offset, n);
            position_ += n;
            done += n;
        }
        return done;
    }

    Window* Find(std::uint64_t at) {
        for (Window& window : windows_) {
            if (window.length != 0 && at >= window.start && at - window.start < window.length) {
                window.lastUse = ++clock_;
                return &window;
            }
        }
        return nullptr;
    }

    Window* Load(std::uint64_t at) {
        Window* oldest = &windows_[0];
        for (Window& window : windows_) {
            if (window.lastUse < oldest->lastUse) oldest = &window;
        }
        Window& window = *oldest;
        if (!window.data) window.data = std::make_unique<std::uint8_t[]>(kWindowSize);
        // Starting a little before the position serves the small steps back that the search
        // for the end record and the header reads make.
        window.start = at - at % kAlignment;
        const std::uint64_t wanted = std::min<std::uint64_t>(kWindowSize, size_ - window.start);
        window.length =
            source_.ReadAt(window.start, window.data.get(), static_cast<std::size_t>(wanted));
        window.lastUse = ++clock_;
        if (at - window.start >= window.length) {
            window.length = 0;
            return nullptr;
        }
        return &window;
    }

    ArchiveSource& source_;
    const std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint64_t clock_ = 0;
    Window windows_[kWindowCount];
};

// Raw deflate, kept for the reader's life and reset for each entry.
class ArchiveReader::Inflater {
  public:
    Inflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool Reset() { return ready_ && inflateReset(&stream_) == Z_OK; }
    z_stream& stream() { return stream_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
};

namespace {

// Hands an entry's decoded chunks to the target and folds their CRC-32. Threaded, one writer
// thread writes a chunk while the caller decodes the next into the other buffer; otherwise each
// chunk is written when it is handed over.
class ChunkWriter {
  public:
    ChunkWriter(ExtractPlatform& platform, std::uint8_t* buffers, bool threaded)
        : platform_(platform), buffers_{buffers, threaded ? buffers + kChunkSize : buffers} {
        if (!threaded) return;
        try {
            thread_ = std::thread([this] {
                try {
                    WriteLoop();
                } catch (...) {
                    failed_ = true;
                    std::lock_guard lock(mutex_);
                    gone_ = true;
                    changed_.notify_all();
                }
            });
        } catch (...) {
            // No thread to be had: the chunks are written in turn instead.
        }
    }
    ~ChunkWriter() { Finish(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    bool failed() const { return failed_.load(); }

    // The buffer to decode the next chunk into, once the writer is done with it.
    std::uint8_t* Next() {
        if (!thread_.joinable()) return buffers_[0];
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return size_[produce_] == 0 || gone_; });
        return buffers_[produce_];
    }

    void Submit(std::size_t size) {
        if (size == 0) return;
        if (!thread_.joinable()) {
            Write(buffers_[0], size);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            size_[produce_] = size;
            produce_ ^= 1;
        }
        changed_.notify_all();
    }

    // Waits until every chunk handed over is written: true when all were, with their CRC-32.
    bool Finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return !failed_.load();
    }
    std::uint32_t crc() const { return crc_; }

  private:
    void Write(const std::uint8_t* data, std::size_t size) {
        if (failed_.load()) return;
        try {
            if (!platform_.WriteTarget(data, size)) {
                failed_ = true;
                return;
            }
        } catch (...) {
            failed_ = true;
            return;
        }
        crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(size)));
    }

    void WriteLoop() {
        int consume = 0;
        for (;;) {
            std::size_t size = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return size_[consume] != 0 || done_; });
                size = size_[consume];
                if (size == 0) return;
            }
            // After a failed write the rest is dropped, but every buffer is still given back.
            Write(buffers_[consume], size);
            {
                std::lock_guard lock(mutex_);
                size_[consume] = 0;
            }
            changed_.notify_all();
            consume ^= 1;
        }
    }

    ExtractPlatform& platform_;
    std::uint8_t* buffers_[2];
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t size_[2] = {0, 0};  // bytes waiting in each buffer; 0: free
    int produce_ = 0;
    bool done_ = false;
    bool gone_ = false;  // the writer thread ended early: nothing more is written
    std::atomic<bool> failed_{false};
    std::uint32_t crc_ = 0;  // written by the writer thread until it is joined
    std::thread thread_;
};

unzFile Zip(void* archive) { return static_cast<unzFile>(archive); }

bool IsEmptyArchive(ArchiveSource& source) {
    constexpr std::size_t kEndRecord = 22;
    std::uint8_t record[kEndRecord];
    if (source.Size() < kEndRecord || source.Size() > kEndRecord + 0xFFFF ||
        source.ReadAt(0, record, kEndRecord) != kEndRecord) {
        return false;
    }
    static constexpr std::uint8_t kSignature[] = {'P', 'K', 5, 6};
    const std::size_t commentLength = record[20] | record[21] << 8;
    // Every field but the signature and the comment length is zero: disks, counts, sizes.
    for (std::size_t i = 4; i < 20; ++i) {
        if (record[i] != 0) return false;
    }
    return std::memcmp(record, kSignature, 4) == 0 && commentLength == source.Size() - kEndRecord;
}

// What a folder on the way to a target means for the extraction: a link, or a folder that cannot
// be held, is no place to write into.
std::uint32_t FolderCode(ExtractPlatform::FolderResult result) {
    switch (result) {
        case ExtractPlatform::FolderResult::kLink:
            return ARCHIVE_LINK;
        case ExtractPlatform::FolderResult::kNotHeld:
            return ARCHIVE_NO_FILE;
        case ExtractPlatform::FolderResult::kReady:
            break;
    }
    return ARCHIVE_OK;
}

}  // namespace

ArchiveReader::ArchiveReader(ArchiveSource& source, ExtractPlatform& platform)
    : source_(source), platform_(platform), stream_(std::make_unique<Stream>(source)) {}

ArchiveReader::~ArchiveReader() {
    CloseEntryStream();
    if (archive_ != nullptr) unzClose(Zip(archive_));
}

std::unique_ptr<ArchiveReader> ArchiveReader::Open(ArchiveSource& source,
                                                   ExtractPlatform& platform) {
    std::unique_ptr<ArchiveReader> reader(new ArchiveReader(source, platform));
    zlib_filefunc64_def functions{};
    reader->stream_->Fill(functions);
    reader->archive_ = unzOpen2_64(reader->stream_.get(), &functions);
    if (reader->archive_ == nullptr) {
        // minizip misses an end record at offset 0, which is what an archive without entries
        // is: that one shape is recognised here and has nothing to walk.
        if (IsEmptyArchive(source)) return reader;
        return nullptr;
    }
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(Zip(reader->archive_), &info) != UNZ_OK) return nullptr;
    reader->count_ = static_cast<std::int32_t>(
        std::min<ZPOS64_T>(info.number_entry, std::numeric_limits<std::int32_t>::max()));
    return reader;
}

std::uint32_t ArchiveReader::SetBaseFolder(std::u16string_view folder) {
    // The folder is never cut: a shortened one would name another folder.
    if (folder.empty() || folder.size() > kPathChars - 1) {
        baseUsable_ = false;
        return ARCHIVE_BAD_NAME;
    }
    base_.assign(folder);
    if (!IsSeparator(base_.back())) base_.push_back(u'/');
    baseUsable_ = true;
    return ARCHIVE_OK;
}

void ArchiveReader::CloseEntryStream() {
    if (currentEntry_ == -1) return;
    unzCloseCurrentFile(Zip(archive_));
    currentEntry_ = -1;
}

std::uint32_t ArchiveReader::Position(std::int32_t index) {
    unzFile zip = Zip(archive_);
    // Forward from where minizip stands; back to the first entry only for an earlier index.
    if (position_ < 0 || index < position_) {
        position_ = -1;
        if (unzGoToFirstFile(zip) != UNZ_OK) return ARCHIVE_CORRUPT;
        position_ = 0;
    }
    while (position_ < index) {
        if (unzGoToNextFile(zip) != UNZ_OK) {
            position_ = -1;
            return ARCHIVE_CORRUPT;
        }
        ++position_;
    }
    return ARCHIVE_OK;
}

std::uint32_t ArchiveReader::Describe(std::int32_t index, EntryInfo& entry) {
    unzFile zip = Zip(archive_);
    unz_file_info64 info{};
    // UTF-8 of 260 UTF-16 characters takes at most 780 bytes: a longer name is too long.
    char name[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
        return ARCHIVE_CORRUPT;
    }
    // minizip compares the local header with the central record when it opens the entry.
    if (unzOpenCurrentFile2(zip, nullptr, nullptr, 1) != UNZ_OK) return ARCHIVE_CORRUPT;
    currentEntry_ = index;
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        CloseEntryStream();
        return ARCHIVE_CORRUPT;
    }
    const int extraSize = unzGetLocalExtrafield(zip, nullptr, 0);
    extra_.resize(extraSize > 0 ? static_cast<std::size_t>(extraSize) : 0);
    const int extraRead =
        extra_.empty()
            ? 0
            : unzGetLocalExtrafield(zip, extra_.data(), static_cast<unsigned>(extra_.size()));
    CloseEntryStream();
    if (extraSize < 0 || extraRead != extraSize) return ARCHIVE_READ;

    if (info.size_filename >= sizeof(name)) return ARCHIVE_BAD_NAME;
    std::u16string wide = Utf8ToUtf16(std::string_view(name, info.size_filename));
    if (wide.size() > kNameChars) return ARCHIVE_BAD_NAME;
    entry.name = SanitizeEntryName(std::move(wide));
    if (!IsPlainRelativeName(entry.name)) return ARCHIVE_BAD_NAME;

    entry.index = index;
    entry.attributes = MapAttributes(static_cast<std::uint16_t>(info.version),
                                     static_cast<std::uint32_t>(info.external_fa));
    const std::uint64_t dosTime = platform_.DosTimeToUtc(
        static_cast<std::uint16_t>(info.dosDate >> 16), static_cast<std::uint16_t>(info.dosDate));
    entry.times = EntryTimes{dosTime, dosTime, dosTime};
    ApplyExtendedTimestamp(extra_, entry.times);
    entry.compressedSize = static_cast<std::uint32_t>(info.compressed_size);
    entry.uncompressedSize = static_cast<std::uint32_t>(info.uncompressed_size);
    cachedFlags_ = static_cast<std::uint16_t>(info.flag);
    cachedMethod_ = static_cast<std::uint16_t>(info.compression_method);
    cachedCrc_ = static_cast<std::uint32_t>(info.crc);
    cachedCompressed_ = info.compressed_size;
    cachedUncompressed_ = info.uncompressed_size;
    return ARCHIVE_OK;
}

std::uint32_t ArchiveReader::GetEntry(std::int32_t index, EntryInfo& entry) {
    if (index < -1 || index >= count_) return ARCHIVE_ARGS;
    CloseEntryStream();
    if (index != -1 && index == cachedIndex_) {
        entry = cachedEntry_;
        return ARCHIVE_OK;
    }
    if (index == -1) {
        entry = EntryInfo{};
        entry.index = count_;
        return ARCHIVE_OK;
    }
    if (const std::uint32_t result = Position(index); result != ARCHIVE_OK) return result;
    EntryInfo fresh;
    if (const std::uint32_t result = Describe(index, fresh); result != ARCHIVE_OK) return result;
    cachedEntry_ = fresh;
    cachedIndex_ = index;
    entry = std::move(fresh);
    return ARCHIVE_OK;
}

std::uint32_t ArchiveReader::MakeFolderChain(ExtractPlatform& platform, const std::u16string* base,
                                             std::u16string_view folder) {
    const bool guarded = base != nullptr;
    std::u16string root;
    if (base != nullptr) {
        root = *base;
        if (!root.empty() && IsSeparator(root.back())) root.pop_back();
        if (const std::uint32_t result = FolderCode(platform.MakeFolder(root, true))) return result;
        root = *base;
        // The reader's base always ends in a separator; another caller's may not.
        if (!root.empty() && !IsSeparator(root.back())) root.push_back(u'/');
    }
    if (folder.empty()) return ARCHIVE_OK;
    // Each folder on the way, outermost first: the part before every separator that is not the
    // first character, then the folder itself.
    std::u16string previous;
    const auto make = [&](std::u16string_view part) -> std::uint32_t {
        std::u16string path = root + std::u16string(part);
        // "x/y/" names the folder "x/y" that was just made.
        if (!previous.empty() && path.size() == previous.size() + 1 && IsSeparator(path.back()) &&
            path.compare(0, previous.size(), previous) == 0) {
            return ARCHIVE_OK;
        }
        previous = path;
        return FolderCode(platform.MakeFolder(path, guarded));
    };
    for (std::size_t i = 1; i < folder.size(); ++i) {
        if (!IsSeparator(folder[i])) continue;
        if (const std::uint32_t result = make(folder.substr(0, i))) return result;
    }
    return make(folder);
}

// The entry's data, from `offset` in the archive: as minizip reads them, at most the compressed
// size is read and at most the uncompressed size written, and data that end before that size
// fail. The CRC-32 is compared by the caller's check of the whole.
std::uint32_t ArchiveReader::CopyEntryData(std::int32_t index, std::uint64_t offset) {
    const bool threaded = cachedUncompressed_ > kChunkSize;
    const std::size_t chunkNeed =
        threaded ? 2 * kChunkSize : static_cast<std::size_t>(cachedUncompressed_);
    if (chunks_.size() < chunkNeed) chunks_.resize(chunkNeed);
    const std::size_t inputNeed =
        static_cast<std::size_t>(std::min<std::uint64_t>(Stream::kWindowSize, cachedCompressed_));
    if (input_.size() < inputNeed) input_.resize(inputNeed);
    const bool deflated = cachedMethod_ == Z_DEFLATED;
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    if (deflated && !inflater_->Reset()) return ARCHIVE_INFLATE;
    z_stream& z = inflater_->stream();
    std::uint64_t restIn = cachedCompressed_;
    std::uint64_t restOut = cachedUncompressed_;
    const std::uint8_t* in = nullptr;
    std::size_t inSize = 0;
    std::uint32_t result = ARCHIVE_OK;
    ChunkWriter writer(platform_, chunks_.data(), threaded);
    while (restOut > 0 && result == ARCHIVE_OK) {
        if (stop_ != nullptr && index > stop_->load()) {
            result = kExtractStopped;
            break;
        }
        if (writer.failed()) break;
        std::uint8_t* out = writer.Next();
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, restOut));
        std::size_t produced = 0;
        while (produced < wanted) {
            if (inSize == 0 && restIn > 0) {
                const std::size_t piece =
                    static_cast<std::size_t>(std::min<std::uint64_t>(Stream::kWindowSize, restIn));
                if (stream_->ReadAt(offset, input_.data(), piece) != piece) {
                    result = ARCHIVE_INFLATE;
                    break;
                }
                offset += piece;
                restIn -= piece;
                in = input_.data();
                inSize = piece;
            }
            if (!deflated) {
                if (inSize == 0) {
                    result = ARCHIVE_INFLATE;
                    break;
                }
                const std::size_t n = std::min(inSize, wanted - produced);
                std::memcpy(out + produced, in, n);
                in += n;
                inSize -= n;
                produced += n;
                continue;
            }
            // With no input left, inflate may still owe output of what it already read.
            z.next_in = const_cast<Bytef*>(in);
            z.avail_in = static_cast<uInt>(inSize);
            z.next_out = out + produced;
            z.avail_out = static_cast<uInt>(wanted - produced);
            const int status = inflate(&z, Z_SYNC_FLUSH);
            produced = wanted - z.avail_out;
            in = z.next_in;
            inSize = z.avail_in;
            if (status == Z_STREAM_END) {
                // The stream ends before the size the entry claims.
                if (produced < wanted) result = ARCHIVE_INFLATE;
                break;
            }
            if (status != Z_OK || z.msg != nullptr) {
                result = ARCHIVE_INFLATE;
                break;
            }
        }
        // What a failure left undecoded is not written, as minizip gives no bytes with an error.
        if (result == ARCHIVE_OK) {
            writer.Submit(produced);
            restOut -= produced;
        }
    }
    const bool written = writer.Finish();
    if (!written) return ARCHIVE_WRITE;
    if (result != ARCHIVE_OK) return result;
    return writer.crc() == cachedCrc_ ? ARCHIVE_OK : ARCHIVE_CORRUPT;
}

std::uint32_t ArchiveReader::ExtractEntry(std::int32_t index, std::u16string_view targetName) {
    CloseEntryStream();
    if (index < 0 || index >= count_) return ARCHIVE_ARGS;
    if (const std::uint32_t result = Position(index); result != ARCHIVE_OK) return result;
    EntryInfo entry;
    if (const std::uint32_t result = GetEntry(index, entry); result != ARCHIVE_OK) return result;
    if (!baseUsable_ || !IsPlainTargetName(targetName)) return ARCHIVE_BAD_NAME;

    const std::u16string name(targetName);
    const bool absolute = IsAbsoluteName(name);
    // A name that ends in a separator can only be a folder, whatever the attributes say
    // (some writers give folder entries no folder attribute).
    if ((entry.attributes & kAttrFolder) || (!name.empty() && IsSeparator(name.back()))) {
        if ((absolute ? 0 : base_.size()) + name.size() >= kPathChars) return ARCHIVE_BAD_NAME;
        return MakeFolderChain(platform_, absolute ? nullptr : &base_, name);
    }

    std::size_t split = name.size();
    while (split > 0 && !IsSeparator(name[split - 1])) --split;
    const std::u16string_view folderPart = std::u16string_view(name).substr(0, split);
    const bool outside = split > 0 && IsAbsoluteName(folderPart);
    const std::u16string path = outside ? name : base_ + name;
    if (path.size() >= kPathChars) return ARCHIVE_BAD_NAME;
    if (const std::uint32_t result =
            MakeFolderChain(platform_, outside ? nullptr : &base_, folderPart);
        result != ARCHIVE_OK) {
        return result;
    }

    // minizip cannot decrypt; refusing before the target is made leaves any old file intact.
    if (cachedFlags_ & 0x0001) return ARCHIVE_PASSWORD;
    // minizip checks the local header against the central record and finds where the data
    // start; the data are then read and decoded here, the write beside the decoding.
    if (unzOpenCurrentFile2(Zip(archive_), nullptr, nullptr, 1) != UNZ_OK) return ARCHIVE_CORRUPT;
    const std::uint64_t dataOffset = unzGetCurrentFileZStreamPos64(Zip(archive_));
    unzCloseCurrentFile(Zip(archive_));
    if (const std::uint32_t result = platform_.CreateTarget(path, entry.attributes, !outside);
        result != ARCHIVE_OK) {
        return result;
    }
    std::uint32_t result = CopyEntryData(index, dataOffset);
    if (result == ARCHIVE_OK) {
        platform_.SetTargetTimes(entry.times);
        if (!platform_.CommitTarget()) result = ARCHIVE_WRITE;
    }
    platform_.CloseTarget();
    return result;
}

std::uint32_t ArchiveReader::ReadWholeArchive(
    const std::function<void(std::span<const std::uint8_t>)>& sink) {
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::uint8_t> chunk(kChunk);
    const std::uint64_t size = source_.Size();
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        const std::size_t got = source_.ReadAt(offset, chunk.data(), wanted);
        if (got == 0) return ARCHIVE_READ;
        sink(std::span<const std::uint8_t>(chunk.data(), got));
        offset += got;
    }
    return ARCHIVE_OK;
}

namespace {

// A name as Windows would find its file, or stricter: one separator, ASCII case folded, and
// every other character alike (so that names differing only there count as the same).
std::u16string CollisionKey(std::u16string_view name) {
    std::u16string key;
    key.reserve(name.size());
    for (char16_t c : name) {
        if (IsSeparator(c)) {
            if (key.empty() || key.back() == u'\\') continue;
            c = u'\\';
        } else if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c > 0x7F) {
            c = 0xFFFF;
        }
        key.push_back(c);
    }
    while (!key.empty() && key.back() == u'\\') key.pop_back();
    return key;
}

}  // namespace

bool ArchiveReader::HasCollidingNames() {
    CloseEntryStream();
    unzFile zip = Zip(archive_);
    position_ = -1;
    std::set<std::u16string> files;
    std::set<std::u16string> folders;
    bool colliding = false;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[1024];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            break;
        }
        const std::size_t length = std::min<std::size_t>(info.size_filename, sizeof(name));
        const std::u16string sanitized =
            SanitizeEntryName(Utf8ToUtf16(std::string_view(name, length)));
        const std::u16string key = CollisionKey(sanitized);
        const bool folder = (MapAttributes(static_cast<std::uint16_t>(info.version),
                                           static_cast<std::uint32_t>(info.external_fa)) &
                             kAttrFolder) ||
                            (!sanitized.empty() && IsSeparator(sanitized.back()));
        if (folder) {
            folders.insert(key);
        } else if (!files.insert(key).second) {
            colliding = true;
        }
        for (std::size_t at = key.find(u'\\'); at != std::u16string::npos;
             at = key.find(u'\\', at + 1)) {
            folders.insert(key.substr(0, at));
        }
    }
    for (const std::u16string& folder : folders) colliding = colliding || files.contains(folder);
    return colliding;
}

std::uint32_t ExtractAllEntries(ArchiveReader& first,
                                const std::function<std::unique_ptr<ReaderLane>()>& openLane,
                                std::int32_t* failedIndex) {
    const std::int32_t count = first.EntryCount();
    std::vector<std::unique_ptr<ReaderLane>> lanes;
    if (count >= kParallelEntries && first.BaseUsable() && openLane && !first.HasCollidingNames()) {
        while (lanes.size() + 1 < static_cast<std::size_t>(kUnpackThreads)) {
            std::unique_ptr<ReaderLane> lane = openLane();
            if (!lane || !lane->reader ||
                lane->reader->SetBaseFolder(first.BaseFolder()) != ARCHIVE_OK) {
                break;
            }
            lanes.push_back(std::move(lane));
        }
    }

    std::atomic<std::int32_t> next{0};
    std::atomic<std::int32_t> failed{std::numeric_limits<std::int32_t>::max()};
    std::mutex failureMutex;
    std::uint32_t failure = ARCHIVE_OK;
    const auto fail = [&](std::int32_t index, std::uint32_t result) {
        std::lock_guard lock(failureMutex);
        if (index < failed.load()) {
            failure = result;
            failed = index;
        }
    };
    const auto work = [&](ArchiveReader& reader) {
        reader.SetStopIndex(&failed);
        std::int32_t index = -1;
        try {
            for (;;) {
                index = next.fetch_add(1);
                // Entries are handed out in order: after a failure only later ones are left.
                if (index >= count || index > failed.load()) break;
                EntryInfo entry;
                std::uint32_t result = reader.GetEntry(index, entry);
                if (result == ARCHIVE_OK) result = reader.ExtractEntry(index, entry.name);
                if (result == ARCHIVE_OK) continue;
                if (result != kExtractStopped) fail(index, result);
                break;
            }
        } catch (...) {
            // Out of memory: the entry fails like one that cannot be written.
            fail(std::max(index, 0), ARCHIVE_WRITE);
        }
        reader.SetStopIndex(nullptr);
    };

    std::vector<std::thread> threads;
    for (const std::unique_ptr<ReaderLane>& lane : lanes) {
        try {
            threads.emplace_back([&work, &lane] { work(*lane->reader); });
        } catch (...) {
            break;  // fewer threads, the same entries
        }
    }
    work(first);
    for (std::thread& thread : threads) thread.join();
    if (failure != ARCHIVE_OK && failedIndex != nullptr) *failedIndex = failed.load();
    return failure;
}

}  // namespace unzip
