// The streaming zip writer of real packages, for the publisher tool (POSIX files).
#include "unzip/zip_builder.h"

#include <unistd.h>
#include <zlib.h>

#include <limits>
#include <memory>

namespace zipwrite {

namespace {

// One less than the largest 32-bit value, because zip reserves 0xFFFFFFFF to say that the real
// number is in a zip64 field.
constexpr std::uint64_t kMaxZip32 = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

// Keeps the first message, so a caller that fails in turn doesn't hide the cause. The result is
// always false, which lets callers return it directly.
bool FileWriter::Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
}

bool FileWriter::Write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
        return Fail("cannot write the archive");
    }
    return true;
}

// Besides giving the position, this is the size check: AddFile and Finish call it after writing to
// learn that the archive still fits.
std::optional<std::uint32_t> FileWriter::Offset() {
    const off_t at = ::ftello(out_);
    if (at < 0 || static_cast<std::uint64_t>(at) > kMaxZip32) {
        Fail("the package would exceed 4 GiB, which needs zip64");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(at);
}

bool FileWriter::AddFolder(Record record) {
    if (written_.size() >= 0xFFFF) return Fail("more than 65535 entries need zip64");
    const auto offset = Offset();
    if (!offset) return false;
    record.method = 0;
    // Whatever the caller set here is cleared, since a folder has no data and its header is not
    // patched later.
    record.crc = record.compressedSize = record.uncompressedSize = 0;
    record.localHeaderOffset = *offset;
    if (!Write(LocalHeader(record))) return false;
    written_.push_back(std::move(record));
    return true;
}

// Writes a provisional header, deflates the input behind it, replaces the result with the plain
// bytes if nothing was gained, then goes back to fill in the header. Both files must be seekable,
// and the record joins written_ only once all of this has succeeded.
bool FileWriter::AddFile(Record record, std::FILE* in, const DataSink& onData) {
    if (written_.size() >= 0xFFFF) return Fail("more than 65535 entries need zip64");
    const auto offset = Offset();
    if (!offset) return false;
    // Asked to be stored: deflated at level 0, which never shrinks them, so stored below.
    const int level = record.method == 0 ? Z_NO_COMPRESSION : Z_BEST_COMPRESSION;
    record.method = 8;
    record.localHeaderOffset = *offset;
    if (!Write(LocalHeader(record))) return false;
    const auto dataStart = Offset();
    if (!dataStart) return false;

    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Fail("zlib cannot start deflating");
    }
    // Frees zlib's state on each of the returns below.
    const std::unique_ptr<z_stream, decltype(&deflateEnd)> end(&stream, &deflateEnd);
    std::vector<unsigned char> input(kChunk), output(kChunk);
    std::uint64_t size = 0, compressed = 0;
    uLong crc = crc32(0, nullptr, 0);
    int flush = Z_NO_FLUSH;
    // The body runs at least once, so an empty file also reaches Z_FINISH. Its deflated form is
    // longer than its 0 bytes, so it ends up stored.
    do {
        const std::size_t got = std::fread(input.data(), 1, input.size(), in);
        if (std::ferror(in)) return Fail("cannot read " + record.name);
        size += got;
        crc = crc32(crc, input.data(), static_cast<uInt>(got));
        if (onData && got > 0) onData(input.data(), got);
        // A file of exactly 65536 bytes fills the first read without reaching the end; the second
        // read then gets 0 bytes and finishes the stream.
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        // A full output buffer means zlib may hold more, so it is drained before the next read
        // overwrites the input. The last call may find nothing left to do, which is Z_BUF_ERROR
        // and harmless; hence only Z_STREAM_ERROR fails.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            if (deflate(&stream, flush) == Z_STREAM_ERROR) return Fail("zlib failed to deflate");
            const std::size_t produced = output.size() - stream.avail_out;
            compressed += produced;
            if (std::fwrite(output.data(), 1, produced, out_) != produced) {
                return Fail("cannot write the archive");
            }
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    if (size > kMaxZip32) return Fail(record.name + " is 4 GiB or more, which needs zip64");

    // Equal sizes are stored too. At level 0 the block headers make the output longer than the
    // input, for example 15 bytes for 10, so a requested method 0 ends here.
    if (compressed >= size) {
        // Already compressed data (images, archives, signed cabinets): stored, it unpacks
        // faster and takes no more room.
        if (std::fflush(out_) != 0 || ::ftruncate(::fileno(out_), *dataStart) != 0 ||
            std::fseek(in, 0, SEEK_SET) != 0 || std::fseek(out_, *dataStart, SEEK_SET) != 0) {
            return Fail("cannot rewrite " + record.name + " stored");
        }
        std::uint64_t copied = 0;
        uLong again = crc32(0, nullptr, 0);
        for (std::size_t got; (got = std::fread(input.data(), 1, input.size(), in)) > 0;) {
            if (std::fwrite(input.data(), 1, got, out_) != got) {
                return Fail("cannot write the archive");
            }
            again = crc32(again, input.data(), static_cast<uInt>(got));
            copied += got;
        }
        if (std::ferror(in)) return Fail("cannot read " + record.name);
        // Read twice: what is stored must be what was counted and passed on.
        if (copied != size || again != crc)
            return Fail(record.name + " changed while it was packaged");
        record.method = 0;
        compressed = size;
    }
    record.crc = static_cast<std::uint32_t>(crc);
    record.compressedSize = static_cast<std::uint32_t>(compressed);
    record.uncompressedSize = static_cast<std::uint32_t>(size);
    // The end of the data, where the next entry must begin once the header has been patched.
    const auto after = Offset();
    if (!after) return false;
    if (std::fseek(out_, record.localHeaderOffset, SEEK_SET) != 0 || !Write(LocalHeader(record)) ||
        std::fseek(out_, *after, SEEK_SET) != 0) {
        return Fail("cannot complete the header of " + record.name);
    }
    written_.push_back(std::move(record));
    return true;
}

bool FileWriter::Finish(std::uint16_t commentLength) {
    const auto centralOffset = Offset();
    if (!centralOffset) return false;
    std::string central;
    for (const Record& record : written_) central += CentralRecord(record);
    if (!Write(central)) return false;
    // Checks that the directory also ends below the limit, so its size fits the 32-bit field of
    // the end record.
    if (!Offset()) return false;
    return Write(EndRecord(static_cast<std::uint32_t>(written_.size()),
                           static_cast<std::uint32_t>(central.size()), *centralOffset,
                           commentLength)) &&
           std::fflush(out_) == 0;
}

}  // namespace zipwrite
