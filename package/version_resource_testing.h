/*
 * Builds a small PE program in memory from the inside out: strings go into tables, tables into a
 * version resource, and that into a program's single section. Node writes every level of the
 * version resource, with its children passed in as finished bytes. Program then adds headers and a
 * directory tree whose offsets are fixed, so tests can patch single fields at known places.
 */
#pragma once
// Programs laid out byte by byte as a linker and a resource compiler lay them out, with the
// version resource a test asks for: for the tests of the reader and of its users, natively.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace version_resource_testing {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, over bytes that must already exist; bits above the lower 16 are dropped.
inline void Put16(Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
inline void Put32(Bytes& out, std::size_t at, std::uint32_t value) {
    Put16(out, at, value & 0xFFFF);
    Put16(out, at + 2, value >> 16);
}
inline void Pad4(Bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}
// Writes the ending 0 too, so "1.0" takes 8 bytes.
inline void AppendText(Bytes& out, std::u16string_view text) {
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// One node of a version resource, placed at a multiple of 4.
inline Bytes Node(std::u16string_view key, const Bytes& value, std::uint16_t valueLength, bool text,
                  const std::vector<Bytes>& children = {}) {
    // Room for the three header fields, filled in at the end when the total length is known.
    Bytes out(6, 0);
    AppendText(out, key);
    Pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        // Padding goes before a child, not after it, so a node's own length leaves out the padding
        // that follows it. The reader would take spare bytes after the last child for another
        // node.
        Pad4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    Put16(out, 0, static_cast<std::uint32_t>(out.size()));
    Put16(out, 2, valueLength);
    Put16(out, 4, text ? 1 : 0);
    return out;
}
inline Bytes String(std::u16string_view key, std::u16string_view value) {
    Bytes text;
    AppendText(text, value);
    // Counts characters with the ending 0: "1.0" gives 4, though its value takes 8 bytes.
    return Node(key, text, static_cast<std::uint16_t>(value.size() + 1), true);
}
inline Bytes Table(std::u16string_view language, std::u16string_view product,
                   std::u16string_view productVersion, std::u16string_view fileVersion) {
    return Node(
        language, {}, 0, true,
        {String(u"CompanyName", u"Velquist Test Publisher"), String(u"FileVersion", fileVersion),
         String(u"ProductName", product), String(u"ProductVersion", productVersion)});
}
// With no tables, StringFileInfo is still there but empty, which the reader reports as kNoRecord.
inline Bytes VersionResource(const std::vector<Bytes>& tables) {
    Bytes translation(4, 0);
    Put16(translation, 0, 0x0409);
    // 1200 is 0x04B0, so language and code page match the table key "040904B0".
    Put16(translation, 2, 1200);
    return Node(u"VS_VERSION_INFO", Bytes(52, 0), 52, false,
                {Node(u"StringFileInfo", {}, 0, true, tables),
                 Node(u"VarFileInfo", {}, 0, true, {Node(u"Translation", translation, 4, false)})});
}

// A PE32 program with one section holding a resource directory of the given type (16, or
// another), one name and one language, whose data is `resource`.
inline Bytes Program(const Bytes& resource, std::uint32_t type = 16) {
    // The PE header at 64, the optional header at 88 and the section table at 312, ending at 352;
    // zeros fill the rest up to the section's data at 0x200.
    constexpr std::size_t kPe = 64, kOptional = kPe + 24, kOptionalSize = 224;
    constexpr std::size_t kSections = kOptional + kOptionalSize, kRaw = 0x200;
    // The tree before the resource: three directories of 16 + 8 bytes at 0x00, 0x18 and 0x30, then
    // a data entry of 16 bytes at 0x48, ending at 0x58.
    constexpr std::uint32_t kAddress = 0x1000, kData = 0x58;
    Bytes out(kRaw, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put32(out, 0x3C, kPe);
    out[kPe] = 'P';
    out[kPe + 1] = 'E';
    Put16(out, kPe + 4, 0x14C);
    Put16(out, kPe + 6, 1);
    Put16(out, kPe + 20, kOptionalSize);
    Put16(out, kOptional, 0x10B);
    // The count of data directories; the reader needs more than 2 to find the resource entry.
    Put32(out, kOptional + 92, 16);
    // Tree and resource together. The directory and both sizes of the section use this number, so
    // the section ends exactly with the file.
    const std::uint32_t size = static_cast<std::uint32_t>(kData + resource.size());
    Put32(out, kOptional + 96 + 16, kAddress);
    Put32(out, kOptional + 96 + 20, size);
    std::copy_n(".rsrc", 5, out.begin() + kSections);
    Put32(out, kSections + 8, size);
    Put32(out, kSections + 12, kAddress);
    Put32(out, kSections + 16, size);
    Put32(out, kSections + 20, kRaw);

    Bytes tree(kData, 0);
    // Writes a directory with one entry that has an id; the count of entries with names, at 12,
    // stays 0.
    const auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t data) {
        Put16(tree, at + 14, 1);
        Put32(tree, at + 16, id);
        Put32(tree, at + 20, data);
    };
    directory(0x00, type, 0x80000000u | 0x18);
    directory(0x18, 1, 0x80000000u | 0x30);
    // No high bit here: the language leads to the data entry, not to another directory.
    directory(0x30, 0x409, 0x48);
    // An address in the image, so the section's address is added: 0x1000 + 0x58 = 0x1058.
    Put32(tree, 0x48, kAddress + kData);
    Put32(tree, 0x4C, static_cast<std::uint32_t>(resource.size()));
    out.insert(out.end(), tree.begin(), tree.end());
    out.insert(out.end(), resource.begin(), resource.end());
    return out;
}

}  // namespace version_resource_testing
