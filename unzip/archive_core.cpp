#include "unzip/archive_core.h"

#include <array>

namespace unzip {

std::u16string Utf8ToUtf16(std::string_view utf8) {
    constexpr char16_t kReplacement = 0xFFFD;
    std::u16string out;
    out.reserve(utf8.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        int length = 0;
        char32_t code = 0;
        // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // A sequence cut short is replaced as a whole (its maximal valid prefix), as Windows does.
        std::size_t taken = 1;
        bool complete = true;
        for (int k = 1; k < length; ++k) {
            if (i + taken >= utf8.size()) {
                complete = false;
                break;
            }
            const unsigned char next = byte(i + taken);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                complete = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++taken;
        }
        i += taken;
        if (!complete) {
            out.push_back(kReplacement);
        } else if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::u16string SanitizeEntryName(std::u16string name) {
    static constexpr std::array<std::u16string_view, 4> kClimbs = {u"\\..\\", u"\\../", u"/../",
                                                                   u"/..\\"};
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
        return name;
    }
}

namespace {

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

// Windows opens these device names in any folder, with any extension ("nul.txt") and with
// blanks before the extension ("CON .log").
bool IsDeviceName(std::u16string_view component) {
    std::u16string_view stem = component.substr(0, component.find(u'.'));
    while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
    for (const std::u16string_view device :
         {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"}) {
        if (EqualsIgnoringCase(stem, device)) return true;
    }
    if (stem.size() == 4 && (EqualsIgnoringCase(stem.substr(0, 3), u"COM") ||
                             EqualsIgnoringCase(stem.substr(0, 3), u"LPT"))) {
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
        start = end + 1;
    }
}

bool IsAbsoluteName(std::u16string_view name) {
    return (!name.empty() && IsSeparator(name[0])) || (name.size() >= 2 && name[1] == u':');
}

bool IsPlainTargetName(std::u16string_view name) {
    if (name.size() >= 2 && name[1] == u':') {
        const char16_t drive = AsciiUpper(name[0]);
        if (drive < u'A' || drive > u'Z') return false;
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
    return static_cast<std::uint64_t>(seconds + kSecondsFrom1601To1970) * 10'000'000u;
}

DosFields SplitDosTime(std::uint16_t date, std::uint16_t time) {
    return DosFields{(date >> 9) + 1980, (date >> 5) & 15, date & 31,
                     time >> 11,         (time >> 5) & 63, (time & 31) * 2};
}

std::optional<std::uint64_t> DosFieldsToFileTime(const DosFields& f) {
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12 || f.day < 1) {
        return std::nullopt;
    }
    const int monthDays = kDaysInMonth[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
    if (f.day > monthDays || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    // Days from 1601-01-01 by the civil-calendar count of years starting in March.
    const int y = f.year - (f.month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int monthFromMarch = (f.month + 9) % 12;
    const int dayOfYear = (153 * monthFromMarch + 2) / 5 + f.day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t daysFrom0000 = static_cast<std::int64_t>(era) * 146097 + dayOfEra;
    constexpr std::int64_t k1601 = 1600 / 400 * 146097 + 306;  // 1601-01-01 in that count
    const std::int64_t days = daysFrom0000 - k1601;
    const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    return static_cast<std::uint64_t>(seconds) * 10'000'000u;
}

namespace {
std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
}  // namespace

void ApplyExtendedTimestamp(std::span<const std::uint8_t> extra, EntryTimes& times) {
    std::size_t block = 0;
    while (block + 4 < extra.size()) {
        const std::size_t dataSize = extra[block + 2] | extra[block + 3] << 8;
        if (extra[block] != 'U' || extra[block + 1] != 'T') {
            block += 4 + dataSize;
            continue;
        }
        const std::uint8_t flags = extra[block + 4];
        std::size_t value = block + 5;
        std::uint64_t* const targets[] = {&times.write, &times.access, &times.creation};
        for (int bit = 0; bit < 3; ++bit) {
            if (!(flags & (1u << bit))) continue;
            if (value + 4 <= extra.size()) {
                *targets[bit] =
                    UnixSecondsToFileTime(static_cast<std::int32_t>(ReadLe32(extra, value)));
            }
            value += 4;
        }
        return;
    }
}

}  // namespace unzip
