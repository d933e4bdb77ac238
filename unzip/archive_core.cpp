/*
 * Turns the raw fields of an archive entry into values Windows can use: a name below a base
 * folder, attribute bits and file times. Cleaning and judging a name are separate steps:
 * SanitizeEntryName only cuts from the front, so its result still has to pass IsPlainRelativeName,
 * which examines the components one by one. ApplyExtendedTimestamp overwrites times its caller has
 * already filled in. The functions share no state.
 */
#include "unzip/archive_core.h"

#include <array>

#include "common/text.h"

namespace unzip {

std::u16string SanitizeEntryName(std::u16string name) {
    static constexpr std::array<std::u16string_view, 4> kClimbs = {u"\\..\\", u"\\../", u"/../",
                                                                   u"/..\\"};
    // A cut can expose something an earlier rule handles, so the checks restart after each one:
    // "a/../C:/x" becomes "C:/x", then "/x", then "x". Every cut shortens the name, so the loop
    // ends.
    for (;;) {
        if (name.size() >= 2 && name[1] == u':') {
            name.erase(0, 2);
            continue;
        }
        if (!name.empty() && IsSeparator(name[0])) {
            name.erase(0, 1);
            continue;
        }
        bool climbed = false;
        for (const std::u16string_view climb : kClimbs) {
            const std::size_t at = name.find(climb);
            if (at != std::u16string::npos) {
                name.erase(0, at + climb.size());
                climbed = true;
                break;
            }
        }
        if (climbed) continue;
        if (name.size() >= 3 && name[0] == u'.' && name[1] == u'.' && IsSeparator(name[2])) {
            name.erase(0, 3);
            continue;
        }
        // A final ".." with no separator after it, as in "a/..", is still here;
        // IsPlainRelativeName refuses it.
        return name;
    }
}

namespace {

// Windows opens these device names in any folder, with any extension ("nul.txt") and with
// blanks before the extension ("CON .log").
bool IsDeviceName(std::u16string_view component) {
    // Cut at the first dot, not the last, so "prn.tar.gz" gives "prn". Without a dot, find returns
    // npos and the whole component is the stem.
    std::u16string_view stem = component.substr(0, component.find(u'.'));
    while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
    for (const std::u16string_view device :
         {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"}) {
        if (EqualsIgnoringAsciiCase(stem, device)) return true;
    }
    if (stem.size() == 4 && (EqualsIgnoringAsciiCase(stem.substr(0, 3), u"COM") ||
                             EqualsIgnoringAsciiCase(stem.substr(0, 3), u"LPT"))) {
        const char16_t digit = stem[3];
        // Superscript one, two and three count as digits here.
        return (digit >= u'0' && digit <= u'9') || digit == 0x00B9 || digit == 0x00B2 ||
               digit == 0x00B3;
    }
    return false;
}

bool IsForbiddenCharacter(char16_t c) {
    if (c < 0x20) return true;
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

bool IsPlainComponent(std::u16string_view component) {
    // A leading, doubled or trailing separator yields an empty component; back() below needs a
    // non-empty one.
    if (component.empty()) return true;
    for (const char16_t c : component) {
        if (IsForbiddenCharacter(c)) return false;
    }
    // Windows drops trailing dots and blanks, so "a." is "a" and ".." climbs.
    if (component.back() == u'.' || component.back() == u' ') return false;
    return !IsDeviceName(component);
}

}  // namespace

bool IsPlainRelativeName(std::u16string_view name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (!IsPlainComponent(name.substr(start, end - start))) return false;
        if (end == name.size()) return true;
        // After "docs/" start equals the size, which substr still accepts, and the final empty
        // component passes.
        start = end + 1;
    }
}

bool IsAbsoluteName(std::u16string_view name) {
    return (!name.empty() && IsSeparator(name[0])) || (name.size() >= 2 && name[1] == u':');
}

bool IsPlainTargetName(std::u16string_view name) {
    if (name.size() >= 2 && name[1] == u':') {
        const char16_t drive = ToUpperAscii(name[0]);
        if (drive < u'A' || drive > u'Z') return false;
        // Only the colon at index 1 is exempt; a second one, as in "C:\f:ads", fails in the
        // relative check.
        return IsPlainRelativeName(name.substr(2));
    }
    return IsPlainRelativeName(name);
}

std::uint32_t MapAttributes(std::uint16_t versionMadeBy, std::uint32_t externalAttributes) {
    const unsigned host = versionMadeBy >> 8;
    const std::uint32_t a = externalAttributes;
    bool readOnly, hidden, system, folder, archive;
    if (host == 0 || host == 7 || host == 11 || host == 14) {  // MS-DOS, Macintosh, NTFS, VFAT
        readOnly = a & 0x01;
        hidden = a & 0x02;
        system = a & 0x04;
        folder = a & 0x10;
        archive = a & 0x20;
    } else {  // Unix permissions in the high word: S_IFDIR and the owner's write bit
        folder = a & 0x40000000;
        // 0x81240000 lacks this bit and becomes read-only plus archive, 0x21.
        readOnly = !(a & 0x00800000);
        hidden = false;
        system = false;
        archive = true;
    }
    std::uint32_t attributes = 0;
    if (folder) attributes |= kAttrFolder;
    if (archive) attributes |= kAttrArchive;
    if (hidden) attributes |= kAttrHidden;
    if (readOnly) attributes |= kAttrReadOnly;
    if (system) attributes |= kAttrSystem;
    return attributes;
}

std::uint64_t UnixSecondsToFileTime(std::int32_t seconds) {
    // The constant is 64 bits wide, so the sum is too, and it stays positive even for the lowest
    // 32-bit value.
    return static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970) * 10'000'000u;
}

// Nothing is range-checked: month can come out as 0 or 15 and second as 62, so the later
// conversion must reject such values. Date 0x50CF gives 2020-06-15.
DosFields SplitDosTime(std::uint16_t date, std::uint16_t time) {
    return DosFields{(date >> 9) + 1980, (date >> 5) & 15, date & 31,
                     time >> 11,         (time >> 5) & 63, (time & 31) * 2};
}

namespace {
std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
}  // namespace

void ApplyExtendedTimestamp(std::span<const std::uint8_t> extra, EntryTimes& times) {
    std::size_t block = 0;
    // The strict comparison leaves at least one byte after the four-byte header, so the flags can
    // be read.
    while (block + 4 < extra.size()) {
        const std::size_t dataSize = extra[block + 2] | extra[block + 3] << 8;
        if (extra[block] != 'U' || extra[block + 1] != 'T') {
            block += 4 + dataSize;
            continue;
        }
        const std::uint8_t flags = extra[block + 4];
        std::size_t value = block + 5;
        // Indexed by flag bit, which is not the member order of EntryTimes.
        std::uint64_t* const targets[] = {&times.write, &times.access, &times.creation};
        for (int bit = 0; bit < 3; ++bit) {
            if (!(flags & (1u << bit))) continue;
            if (value + 4 <= extra.size()) {
                *targets[bit] =
                    UnixSecondsToFileTime(static_cast<std::int32_t>(ReadLe32(extra, value)));
            }
            // Values are packed: only a set flag takes up four bytes, so with flags 2 the access
            // time comes first.
            value += 4;
        }
        return;
    }
}

}  // namespace unzip
