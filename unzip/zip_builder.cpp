/*
 * Builds zip archives in memory, byte by byte. The layout functions turn a Record into
 * little-endian header bytes, and the streaming writer uses them too. BuildZip walks its entries
 * once: each local header and its data go straight to the output, while the matching central
 * record collects in a second string. That string can be appended only after the last entry, and
 * the end record then states where it starts and how long it is.
 */
#include "unzip/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace zipwrite {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;

// Only the low 16 bits are written, low byte first: 0x1234 becomes 34 12. Callers pass lengths and
// counts as 32-bit values, so these must not exceed 65535 to be stored whole.
void Put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// The fields both headers store in the same order: version needed up to the name's length.
void PutSharedFields(std::string& out, const Record& r) {
    Put16(out, kVersionNeeded);
    Put16(out, r.flags);
    Put16(out, r.method);
    Put16(out, r.dosTime);
    Put16(out, r.dosDate);
    Put32(out, r.crc);
    Put32(out, r.compressedSize);
    Put32(out, r.uncompressedSize);
    // Only the length goes here. Each header has further fixed fields after it, so the callers
    // append the name itself at the end.
    Put16(out, static_cast<std::uint32_t>(r.name.size()));
}

}  // namespace

// The fixed part takes 30 bytes; name and extra field follow. The total length depends on those
// two strings alone, so a header rewritten with another method, CRC or sizes covers exactly the
// same bytes.
std::string LocalHeader(const Record& r, std::uint32_t signature) {
    std::string out;
    Put32(out, signature);
    PutSharedFields(out, r);
    Put16(out, static_cast<std::uint32_t>(r.localExtra.size()));
    return out + r.name + r.localExtra;
}

std::string CentralRecord(const Record& r) {
    std::string out;
    Put32(out, 0x02014b50);
    Put16(out, r.versionMadeBy);
    PutSharedFields(out, r);
    Put16(out, static_cast<std::uint32_t>(r.centralExtra.size()));
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, r.externalAttributes);
    Put32(out, r.localHeaderOffset);
    return out + r.name + r.centralExtra;
}

std::string EndRecord(std::uint32_t count, std::uint32_t centralSize, std::uint32_t centralOffset,
                      std::uint16_t commentLength) {
    std::string out;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // The count is stored twice, for this disk and for the whole archive, which are the same in a
    // single-disk zip.
    Put16(out, count);
    Put16(out, count);
    Put32(out, centralSize);
    Put32(out, centralOffset);
    Put16(out, commentLength);
    return out;
}

std::string ExtraBlock(std::uint16_t tag, const std::string& data) {
    std::string out;
    Put16(out, tag);
    // The size covers the data alone, without the four bytes of tag and size.
    Put16(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

std::string UtBlock(std::uint8_t flags, const std::vector<std::int32_t>& values) {
    std::string data(1, static_cast<char>(flags));
    for (const std::int32_t value : values) Put32(data, static_cast<std::uint32_t>(value));
    return ExtraBlock(0x5455, data);
}

}  // namespace zipwrite

namespace unzip_test {

namespace {

std::string Deflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream without zlib's header and checksum, the form
    // zip entries hold.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // With deflateBound's worst-case size, one Z_FINISH call can take all the input, so any result
    // but Z_STREAM_END is an error.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

ZipEntrySpec File(std::string name, std::string data) {
    ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.data = std::move(data);
    return spec;
}

ZipEntrySpec Folder(std::string name) {
    ZipEntrySpec spec;
    spec.name = std::move(name);
    // With the default method 8 even empty data would deflate to two bytes; method 0 keeps the
    // folder's size at zero.
    spec.method = 0;
    spec.externalAttributes = 0x10;
    return spec;
}

std::string BuildZip(const std::vector<ZipEntrySpec>& entries) {
    std::string out;
    std::string central;
    for (const ZipEntrySpec& e : entries) {
        // Given storedData wins over the method, even when it is an empty string.
        const std::string stored = e.storedData    ? *e.storedData
                                   : e.method == 8 ? Deflate(e.data)
                                                   : e.data;
        zipwrite::Record record;
        record.versionMadeBy = e.versionMadeBy;
        record.flags = e.flags;
        record.method = e.method;
        record.dosTime = e.dosTime;
        record.dosDate = e.dosDate;
        // The CRC and the uncompressed size describe e.data, even where storedData replaces the
        // bytes; only the compressed size follows what is stored.
        record.crc = e.crc.value_or(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                          static_cast<uInt>(e.data.size())));
        record.compressedSize = static_cast<std::uint32_t>(stored.size());
        record.uncompressedSize = static_cast<std::uint32_t>(e.data.size());
        record.name = e.name;
        record.localExtra = e.localExtra;
        record.centralExtra = e.centralExtra;
        record.externalAttributes = e.externalAttributes;
        // Taken before the header is appended. After a first entry named "a" with 3 stored bytes
        // and no extra field, the second starts at 30 + 1 + 3 = 34.
        record.localHeaderOffset = static_cast<std::uint32_t>(out.size());

        // The local overrides change this copy only, so the two headers can disagree; a given crc
        // without localCrc reaches both.
        zipwrite::Record local = record;
        local.method = e.localMethod.value_or(e.method);
        local.crc = e.localCrc.value_or(record.crc);
        out += zipwrite::LocalHeader(local, e.localSignature.value_or(zipwrite::kLocalSignature));
        out += stored;
        central += zipwrite::CentralRecord(record);
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    out += zipwrite::EndRecord(static_cast<std::uint32_t>(entries.size()),
                               static_cast<std::uint32_t>(central.size()), centralOffset, 0);
    return out;
}

std::string VariedBytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        // The same seed gives the same letters, 'a' to 'g'. Seed 0 steps to 12345, whose upper
        // half is 0, so the first letter is 'a'.
        c = static_cast<char>('a' + (seed >> 16) % 7);
    }
    return out;
}

}  // namespace unzip_test
