#pragma once
// The parts of the package reader that need no Win32: entry names, attributes and times.
// Built for Windows and natively (sanitizers, fuzzer) alike.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/path_limits.h"

namespace unzip {

using ::kPathChars;
// An entry name may fill a whole buffer of the path size.
inline constexpr std::size_t kNameChars = kPathChars;

inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Drops drive prefixes, leading separators and everything up to the last ".." component,
// rule by rule until none applies.
std::u16string SanitizeEntryName(std::u16string name);

// True when a name can stand below the base folder as written: no component that Windows
// reads as a device (CON, NUL.txt, COM1, ...), no stream (":"), no component ending in a dot
// or blank ("." and ".." included), no control character. Empty components are allowed.
bool IsPlainRelativeName(std::u16string_view name);

// A target name given to the extraction: relative names as above; an absolute one ("\..",
// "/..", "X:...") may carry its drive colon but is otherwise held to the same rules.
bool IsAbsoluteName(std::u16string_view name);
bool IsPlainTargetName(std::u16string_view name);

// Windows attribute bits from the entry's "version made by" and external attributes.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrFolder = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
std::uint32_t MapAttributes(std::uint16_t versionMadeBy, std::uint32_t externalAttributes);

// FILETIME values as 64-bit counts of 100 ns since 1601-01-01.
struct EntryTimes {
    std::uint64_t access = 0;
    std::uint64_t creation = 0;
    std::uint64_t write = 0;
};

inline constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;  // 0x2B6109100
std::uint64_t UnixSecondsToFileTime(std::int32_t seconds);

// The fields of a DOS date and time, as SYSTEMTIME takes them.
struct DosFields {
    int year, month, day, hour, minute, second;
};
DosFields SplitDosTime(std::uint16_t date, std::uint16_t time);

// Walks the local extra field and lets the first "UT" block replace the times it carries.
void ApplyExtendedTimestamp(std::span<const std::uint8_t> extra, EntryTimes& times);

}  // namespace unzip
