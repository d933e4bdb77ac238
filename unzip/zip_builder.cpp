#include "unzip/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace unzip_test {

namespace {

void Put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::string Deflate(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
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
    spec.method = 0;
    spec.externalAttributes = 0x10;
    return spec;
}

std::string ExtraBlock(std::uint16_t tag, const std::string& data) {
    std::string out;
    Put16(out, tag);
    Put16(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

std::string UtBlock(std::uint8_t flags, const std::vector<std::int32_t>& values) {
    std::string data(1, static_cast<char>(flags));
    for (const std::int32_t value : values) Put32(data, static_cast<std::uint32_t>(value));
    return ExtraBlock(0x5455, data);
}

std::string BuildZip(const std::vector<ZipEntrySpec>& entries) {
    std::string out;
    std::string central;
    for (const ZipEntrySpec& e : entries) {
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string stored = e.storedData    ? *e.storedData
                                   : e.method == 8 ? Deflate(e.data)
                                                   : e.data;
        const std::uint32_t crc = e.crc.value_or(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        Put32(out, e.localSignature.value_or(0x04034b50));
        Put16(out, 20);
        Put16(out, e.flags);
        Put16(out, e.localMethod.value_or(e.method));
        Put16(out, e.dosTime);
        Put16(out, e.dosDate);
        Put32(out, e.localCrc.value_or(crc));
        Put32(out, static_cast<std::uint32_t>(stored.size()));
        Put32(out, static_cast<std::uint32_t>(e.data.size()));
        Put16(out, static_cast<std::uint32_t>(e.name.size()));
        Put16(out, static_cast<std::uint32_t>(e.localExtra.size()));
        out += e.name;
        out += e.localExtra;
        out += stored;

        Put32(central, 0x02014b50);
        Put16(central, e.versionMadeBy);
        Put16(central, 20);
        Put16(central, e.flags);
        Put16(central, e.method);
        Put16(central, e.dosTime);
        Put16(central, e.dosDate);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(stored.size()));
        Put32(central, static_cast<std::uint32_t>(e.data.size()));
        Put16(central, static_cast<std::uint32_t>(e.name.size()));
        Put16(central, static_cast<std::uint32_t>(e.centralExtra.size()));
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, e.externalAttributes);
        Put32(central, offset);
        central += e.name;
        central += e.centralExtra;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

}  // namespace unzip_test
