#include "unzip/memory_platform.h"

namespace unzip_test {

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
    open_ = &file;
    return ARCHIVE_OK;
}

bool MemoryPlatform::WriteTarget(const std::uint8_t* data, std::size_t size) {
    if (open_ == nullptr || written_ + size > byteLimit_) return false;
    written_ += size;
    open_->data.append(reinterpret_cast<const char*>(data), size);
    return true;
}

void MemoryPlatform::SetTargetTimes(const unzip::EntryTimes& times) {
    if (open_ != nullptr) open_->times = times;
}

std::uint64_t MemoryPlatform::DosTimeToUtc(std::uint16_t date, std::uint16_t time) {
    return unzip::DosFieldsToFileTime(unzip::SplitDosTime(date, time)).value_or(0);
}

}  // namespace unzip_test
