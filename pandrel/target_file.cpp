#include "pandrel/target_file.h"

#include "common/link_guard.h"

std::optional<TargetFile> TargetFile::CreateNew(const std::wstring& path, DWORD& error) {
    // CREATE_NEW fails on anything already at the path, a link (even a dangling one) included.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
    if (!file) {
        error = ::GetLastError();
        return std::nullopt;
    }
    const std::size_t separator = path.find_last_of(L"\\/");
    return TargetFile(std::move(file), separator == std::wstring::npos
                                           ? std::wstring()
                                           : path.substr(0, separator + 1));
}

TargetFile::~TargetFile() { Discard(); }

bool TargetFile::Write(const std::uint8_t* data, DWORD size, DWORD& error) {
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(file_.get(), data, size, &written, nullptr)) {
            error = ::GetLastError();
            return false;
        }
        if (written == 0) {
            error = ERROR_DISK_FULL;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool TargetFile::Truncate(DWORD& error) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file_.get())) {
        error = ::GetLastError();
        return false;
    }
    return true;
}

bool TargetFile::Finish(DWORD& error) {
    if (!::FlushFileBuffers(file_.get())) {
        error = ::GetLastError();
        return false;
    }
    file_.reset();
    return true;
}

void TargetFile::Discard() {
    if (!file_) return;
    DeleteThrough(file_.get());
    file_.reset();
}

std::optional<std::uint64_t> TargetFile::FreeSpace() const {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder_.empty() ? nullptr : folder_.c_str(), &available, nullptr,
                               nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}
