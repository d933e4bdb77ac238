/*
 * Finds the version strings of a Windows program by going from its PE headers to the resource
 * tree, down through type, name and language to the data, and then through the nested nodes inside
 * that data. ReadVersionTables drives the walk: ReadHeaders yields the sections and the place of
 * the directory, ReadDirectory lists one directory at a time, and ParseVersionResource takes over
 * once a resource is in memory. Headers are read by file offset, everything in the resource tree
 * by image address through Image. The problem is set to what a failure would mean before a stage
 * begins, so early returns need not set it.
 */
#include "package/version_resource.h"

#include <algorithm>
#include <array>

namespace package_auth {

namespace {

constexpr std::uint32_t kVersionType = 16;  // RT_VERSION
constexpr std::size_t kMaxSections = 96;    // the loader's own limit
// The whole optional header is read into memory, so its declared size is capped first.
constexpr std::size_t kMaxOptionalHeaderBytes = 4096;
// The resource types of one program, and the names and languages of its version resources:
// a publisher's has one or a few. More is refused, which bounds the reads.
constexpr std::size_t kMaxTypes = 4096;
// Limits the names, the languages under each name, and also the total over all of them.
constexpr std::size_t kMaxVersionResources = 16;

// Low byte first: the bytes 0B 01 read as 0x010B. Neither this nor U32 checks bounds, so callers
// must know beforehand that 2 or 4 bytes lie at `at`.
std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(U16(bytes, at)) |
           (static_cast<std::uint32_t>(U16(bytes, at + 2)) << 16);
}

// Rounds up to a multiple of 4: 37 gives 40, and 40 stays 40.
std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

struct Section {
    std::uint32_t address = 0;  // relative to the image's base
    std::uint32_t size = 0;     // of the part that lies in the file
    std::uint32_t fileOffset = 0;
};

// The bytes of a program by their address in the image, each read within one section.
class Image {
  public:
    // Keeps a reference to `read`, not a copy, so the callback must outlive the Image.
    Image(const ReadBytesAt& read, std::vector<Section> sections)
        : read_(read), sections_(std::move(sections)) {}

    // A range that starts in a section but runs past its end is not joined with the next section;
    // the search goes on and fails unless another section holds the range whole.
    bool Read(std::uint32_t address, std::span<std::uint8_t> out) const {
        for (const Section& section : sections_) {
            if (address < section.address) continue;
            // Cannot wrap, since lower addresses were skipped above. The test below subtracts
            // `into` from the size only once `into` is known to be smaller, for the same reason.
            const std::uint64_t into = address - section.address;
            if (into < section.size && out.size() <= section.size - into) {
                return read_(std::uint64_t{section.fileOffset} + into, out);
            }
        }
        return false;
    }

  private:
    const ReadBytesAt& read_;
    std::vector<Section> sections_;
};

std::optional<std::vector<std::uint8_t>> ReadAt(const ReadBytesAt& read, std::uint64_t offset,
                                                std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    if (!read(offset, bytes)) return std::nullopt;
    return bytes;
}

struct ResourceDirectory {
    std::uint32_t address = 0;  // of the directory's root
    std::uint32_t size = 0;
};

// The headers of a PE file: its sections and where its resource directory lies.
std::optional<Image> ReadHeaders(const ReadBytesAt& read, ResourceDirectory* resources,
                                 VersionProblem* problem) {
    *problem = VersionProblem::kNotProgram;
    const auto dos = ReadAt(read, 0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return std::nullopt;
    // Held in 64 bits, so adding the header sizes to a 32-bit offset cannot wrap.
    const std::uint64_t peOffset = U32(*dos, 0x3C);
    // The 4 signature bytes and the 20 bytes of the file header, which gives the section count at
    // 6 and the optional header's size at 20.
    const auto pe = ReadAt(read, peOffset, 24);
    if (!pe || (*pe)[0] != 'P' || (*pe)[1] != 'E' || (*pe)[2] != 0 || (*pe)[3] != 0) {
        return std::nullopt;
    }
    const std::size_t sectionCount = U16(*pe, 6);
    const std::size_t optionalSize = U16(*pe, 20);
    // At least 2 bytes are needed for the magic number read below.
    if (sectionCount == 0 || sectionCount > kMaxSections || optionalSize < 2 ||
        optionalSize > kMaxOptionalHeaderBytes) {
        return std::nullopt;
    }
    const auto optional = ReadAt(read, peOffset + 24, optionalSize);
    if (!optional) return std::nullopt;
    // Where the count of data directories lies; PE32+ has wider fields before it, hence 16 bytes
    // further on.
    std::size_t countAt = 0;
    switch (U16(*optional, 0)) {
        case 0x10B:  // PE32
            countAt = 92;
            break;
        case 0x20B:  // PE32+
            countAt = 108;
            break;
        default:
            return std::nullopt;
    }
    const std::size_t directoriesAt = countAt + 4;
    constexpr std::size_t kResourceEntry = 2;
    // Each directory entry takes 8 bytes and the resources are entry 2: 92 + 4 + 16 = 112 for
    // PE32, 128 for PE32+.
    const std::size_t resourceAt = directoriesAt + kResourceEntry * 8;
    // The section table follows the optional header at its declared size, 40 bytes a section, so
    // at most 96 * 40 = 3840 bytes.
    const auto table = ReadAt(read, peOffset + 24 + optionalSize, sectionCount * 40);
    if (!table) return std::nullopt;
    std::vector<Section> sections;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = i * 40;
        Section section;
        const std::uint32_t virtualSize = U32(*table, at + 8);
        section.address = U32(*table, at + 12);
        // The size in the file, cut below to the size in memory: 0x400 and 0x3A0 leave 0x3A0,
        // while a memory size of 0 leaves 0x400.
        section.size = U32(*table, at + 16);
        section.fileOffset = U32(*table, at + 20);
        // What lies in the file past the section's size in memory is not part of the image.
        if (virtualSize != 0 && virtualSize < section.size) section.size = virtualSize;
        sections.push_back(section);
    }
    *problem = VersionProblem::kNoRecord;
    // The headers are sound by now, so a short optional header or a small directory count only
    // means no resources. The size test must come first: it ensures that the count itself can be
    // read.
    if (optionalSize < resourceAt + 8 || U32(*optional, countAt) <= kResourceEntry) {
        return std::nullopt;
    }
    resources->address = U32(*optional, resourceAt);
    resources->size = U32(*optional, resourceAt + 4);
    if (resources->address == 0 || resources->size == 0) return std::nullopt;
    *problem = VersionProblem::kNone;
    return Image(read, std::move(sections));
}

struct DirectoryEntry {
    std::uint32_t name = 0;  // an id, or (high bit set) where a name lies
    std::uint32_t data = 0;  // where a data entry lies, or (high bit set) a directory
};
constexpr std::uint32_t kHighBit = 0x80000000u;

// The entries of the resource directory at `offset` from the root; at most `limit` of them.
std::optional<std::vector<DirectoryEntry>> ReadDirectory(const Image& image,
                                                         const ResourceDirectory& root,
                                                         std::uint32_t offset, std::size_t limit) {
    // The entry counts close this header: entries with names at 12, entries with ids at 14. The
    // names come first, but the two kinds share one layout and are read as one list.
    std::array<std::uint8_t, 16> header{};
    if (offset > root.size || root.size - offset < header.size() ||
        !image.Read(root.address + offset, header)) {
        return std::nullopt;
    }
    const std::size_t count = std::size_t{U16(header, 12)} + U16(header, 14);
    // Division avoids multiplying an unchecked count: a directory at 0 in a root of 40 bytes has
    // room for (40 - 16) / 8 = 3 entries.
    if (count > limit || (root.size - offset - header.size()) / 8 < count) return std::nullopt;
    std::vector<std::uint8_t> bytes(count * 8);
    if (count > 0 && !image.Read(root.address + offset + 16, bytes)) return std::nullopt;
    std::vector<DirectoryEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].name = U32(bytes, i * 8);
        entries[i].data = U32(bytes, i * 8 + 4);
    }
    return entries;
}

// Stops at the first 0 or at `end`, whichever comes first; an odd last byte is ignored. `end` must
// not exceed the data, which ReadNode ensures for a node's value.
std::u16string TextAt(std::span<const std::uint8_t> data, std::size_t at, std::size_t end) {
    std::u16string text;
    for (; at + 2 <= end; at += 2) {
        const char16_t c = U16(data, at);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// Positions count from the start of the resource, not of the node, as the alignment does. None of
// them lies past `end`.
struct Node {
    std::size_t end = 0;
    std::u16string key;
    std::size_t valueStart = 0;
    std::size_t valueEnd = 0;
    std::size_t childrenStart = 0;
};

// The node at `at`, which must end by `limit`. Tools disagree on whether a text value's length
// counts characters or bytes: the value is cut at the node's end either way.
std::optional<Node> ReadNode(std::span<const std::uint8_t> data, std::size_t at,
                             std::size_t limit) {
    if (at > limit || limit - at < 6) return std::nullopt;
    const std::size_t length = U16(data, at);
    // The 6 bytes are the three header fields. Refusing less also guarantees that ForEachChild
    // moves forward with each node.
    if (length < 6 || length > limit - at) return std::nullopt;
    Node node;
    node.end = at + length;
    const std::size_t valueLength = U16(data, at + 2);
    const bool text = U16(data, at + 4) == 1;
    std::size_t keyEnd = at + 6;
    for (;; keyEnd += 2) {
        if (keyEnd + 2 > node.end) return std::nullopt;  // a key without its 0
        const char16_t c = U16(data, keyEnd);
        if (c == 0) break;
        node.key.push_back(c);
    }
    // Padding may round past a node that ends right after its key, so each position is clamped: a
    // node ending at 38 gets its value start at 38, not 40.
    node.valueStart = std::min(Align4(keyEnd + 2), node.end);
    // A length given in bytes is doubled too. For 16 bytes of text at 36 in a node ending at 52,
    // 36 + 32 is cut to 52, and TextAt stops at the 0 anyway.
    const std::size_t valueBytes = text ? valueLength * 2 : valueLength;
    node.valueEnd = std::min(node.valueStart + valueBytes, node.end);
    node.childrenStart = std::min(Align4(node.valueEnd), node.end);
    return node;
}

// Calls `each` for every child of `parent`; false when one breaks its rules.
template <typename Each>
bool ForEachChild(std::span<const std::uint8_t> data, const Node& parent, Each each) {
    // Bytes left at the end that form no node count as a broken child. Children before the broken
    // one have been passed to `each` already, so the caller must discard what it gathered.
    for (std::size_t at = parent.childrenStart; at < parent.end;) {
        const std::optional<Node> child = ReadNode(data, at, parent.end);
        if (!child) return false;
        each(*child);
        at = Align4(child->end);
    }
    return true;
}

}  // namespace

std::optional<std::vector<VersionTable>> ParseVersionResource(std::span<const std::uint8_t> data,
                                                              VersionProblem* problem) {
    *problem = VersionProblem::kMalformed;
    // Bytes after the root node's end are ignored.
    const std::optional<Node> root = ReadNode(data, 0, data.size());
    if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
    std::vector<VersionTable> tables;
    bool broken = false;
    const bool rootRead = ForEachChild(data, *root, [&](const Node& block) {
        // Other blocks, such as VarFileInfo, need a sound outer node, but their children are not
        // looked at.
        if (block.key != u"StringFileInfo") return;
        // The right side runs first, so a fault that the inner callback records in `broken` is
        // kept when this result is merged in.
        broken |= !ForEachChild(data, block, [&](const Node& table) {
            VersionTable found;
            found.language = table.key;
            broken |= !ForEachChild(data, table, [&](const Node& string) {
                const std::u16string value = TextAt(data, string.valueStart, string.valueEnd);
                // Strings that are missing leave their field empty, and of two with the same name
                // the later one wins.
                if (string.key == u"ProductName") found.productName = value;
                if (string.key == u"ProductVersion") found.productVersion = value;
                if (string.key == u"FileVersion") found.fileVersion = value;
            });
            tables.push_back(std::move(found));
        });
    });
    if (!rootRead || broken) return std::nullopt;
    if (tables.empty()) {
        *problem = VersionProblem::kNoRecord;
        return std::nullopt;
    }
    *problem = VersionProblem::kNone;
    return tables;
}

std::optional<std::vector<VersionTable>> ReadVersionTables(const ReadBytesAt& read,
                                                           VersionProblem* problem) {
    ResourceDirectory root;
    const std::optional<Image> image = ReadHeaders(read, &root, problem);
    if (!image) return std::nullopt;
    *problem = VersionProblem::kMalformed;
    const auto types = ReadDirectory(*image, root, 0, kMaxTypes);
    if (!types) return std::nullopt;
    std::vector<VersionTable> tables;
    std::size_t resources = 0;
    bool any = false;
    for (const DirectoryEntry& type : *types) {
        // A type with a name has the high bit set and so never equals 16.
        if (type.name != kVersionType) continue;
        // Types and names must lead to a further directory, languages to a data entry; the high
        // bit tells which, and the wrong kind is refused. This fixes the depth at three levels, so
        // a tree that points back at itself cannot loop.
        if (!(type.data & kHighBit)) return std::nullopt;
        const auto names = ReadDirectory(*image, root, type.data & ~kHighBit, kMaxVersionResources);
        if (!names) return std::nullopt;
        for (const DirectoryEntry& name : *names) {
            if (!(name.data & kHighBit)) return std::nullopt;
            const auto languages =
                ReadDirectory(*image, root, name.data & ~kHighBit, kMaxVersionResources);
            if (!languages) return std::nullopt;
            for (const DirectoryEntry& language : *languages) {
                std::array<std::uint8_t, 16> entry{};
                // Counted over all names: 16 names with 16 languages each would pass the limits of
                // the single directories, yet the 17th resource is refused.
                if (++resources > kMaxVersionResources || (language.data & kHighBit) ||
                    language.data > root.size || root.size - language.data < entry.size() ||
                    !image->Read(root.address + language.data, entry)) {
                    return std::nullopt;
                }
                // Checked before the buffer is allocated, because the number comes straight from
                // the file.
                const std::size_t size = U32(entry, 4);
                if (size > kMaxVersionResourceBytes) return std::nullopt;
                std::vector<std::uint8_t> data(size);
                // The data's address is relative to the image's base, unlike the offsets in the
                // directories, which count from the root.
                if (!image->Read(U32(entry, 0), data)) return std::nullopt;
                VersionProblem parsed{};
                const auto found = ParseVersionResource(data, &parsed);
                if (!found) {
                    // A resource without string tables beside one with them is no fault.
                    if (parsed == VersionProblem::kNoRecord) continue;
                    return std::nullopt;
                }
                any = true;
                tables.insert(tables.end(), found->begin(), found->end());
            }
        }
    }
    if (!any) {
        *problem = VersionProblem::kNoRecord;
        return std::nullopt;
    }
    *problem = VersionProblem::kNone;
    return tables;
}

// Empty arguments never match; otherwise a table without these strings would match an empty
// product and version.
bool NamesProductAndVersion(const VersionTable& table, std::u16string_view product,
                            std::u16string_view version) {
    return !product.empty() && !version.empty() && table.productName == product &&
           (table.productVersion == version || table.fileVersion == version);
}

}  // namespace package_auth
