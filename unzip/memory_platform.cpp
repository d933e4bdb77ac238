/*
 * Plays the file system for extraction: paths are reduced to one key form, and folders, files and
 * planted links are looked up by that key. A folder has to be made before a target in it can be
 * created, and CreateTarget then picks the file that writes and times go to until CloseTarget.
 */
#include "unzip/memory_platform.h"

namespace unzip_test {

std::optional<std::uint64_t> DosFieldsToFileTime(const unzip::DosFields& f) {
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12 || f.day < 1) {
        return std::nullopt;
    }
    // Only reached with a month from 1 to 12, which keeps the table index in range.
    const int monthDays = kDaysInMonth[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
    if (f.day > monthDays || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    // Days from 1601-01-01 by the civil-calendar count of years starting in March.
    const int y = f.year - (f.month <= 2 ? 1 : 0);
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int monthFromMarch = (f.month + 9) % 12;
    // Days before the month, counted from March: April gives 155 / 5 = 31 and May 308 / 5 = 61.
    // With February last, the leap day needs no special case.
    const int dayOfYear = (153 * monthFromMarch + 2) / 5 + f.day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t daysFrom0000 = static_cast<std::int64_t>(era) * 146097 + dayOfEra;
    constexpr std::int64_t k1601 = 1600 / 400 * 146097 + 306;  // 1601-01-01 in that count
    const std::int64_t days = daysFrom0000 - k1601;
    const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    // In units of 100 ns: 1980-01-01 is day 138426 and gives 119600064000000000.
    return static_cast<std::uint64_t>(seconds) * 10'000'000u;
}

// Turns "/a\b//c/" into "/a/b/c" and leaves a lone "/" alone. Case is kept.
std::u16string MemoryPlatform::Normal(const std::u16string& path) {
    std::u16string key;
    for (char16_t c : path) {
        if (c == u'\\') c = u'/';
        if (c == u'/' && !key.empty() && key.back() == u'/') continue;
        key.push_back(c);
    }
    while (key.size() > 1 && key.back() == u'/') key.pop_back();
    return key;
}

unzip::ExtractPlatform::FolderResult MemoryPlatform::MakeFolder(const std::u16string& path,
                                                                bool guarded) {
    const std::u16string key = Normal(path);
    if (!guarded) unguarded.push_back(key);
    if (guarded && links.contains(key)) return FolderResult::kLink;
    // A file in the way is no error here, but no folder is recorded, so creating a target below it
    // fails.
    if (files.contains(key)) return FolderResult::kReady;
    if (folders.insert(key).second) folderOrder.push_back(key);
    return FolderResult::kReady;
}

std::uint32_t MemoryPlatform::CreateTarget(const std::u16string& path, std::uint32_t attributes,
                                           bool guarded) {
    const std::u16string key = Normal(path);
    if (!guarded) unguarded.push_back(key);
    if (guarded && links.contains(key)) return ARCHIVE_LINK;
    const std::size_t slash = key.rfind(u'/');
    if (slash == std::u16string::npos || !folders.contains(key.substr(0, slash)) ||
        folders.contains(key)) {
        return ARCHIVE_NO_FILE;
    }
    auto found = files.find(key);
    // As on Windows, an existing read-only file cannot be replaced.
    if (found != files.end() && (found->second.attributes & unzip::kAttrReadOnly)) {
        return ARCHIVE_NO_FILE;
    }
    File& file = files[key];
    file = File{attributes, {}, {}};
    // The pointer stays valid when more files are added, since a std::map does not move its
    // elements.
    open_ = &file;
    return ARCHIVE_OK;
}

bool MemoryPlatform::WriteTarget(const std::uint8_t* data, std::size_t size) {
    // written_ adds up over all targets and is not reset; a write that would pass the limit is
    // refused whole.
    if (open_ == nullptr || written_ + size > byteLimit_) return false;
    written_ += size;
    open_->data.append(reinterpret_cast<const char*>(data), size);
    return true;
}

void MemoryPlatform::SetTargetTimes(const unzip::EntryTimes& times) {
    if (open_ != nullptr) open_->times = times;
}

std::uint64_t MemoryPlatform::DosTimeToUtc(std::uint16_t date, std::uint16_t time) {
    // Fields that form no valid date, such as month 0, give 0.
    return DosFieldsToFileTime(unzip::SplitDosTime(date, time)).value_or(0);
}

}  // namespace unzip_test
