/*
 * Owns a newly created file that is deleted again unless Finish succeeds. CreateNew opens it,
 * WriteAt and ReadAt work at offsets given by the caller, and Truncate empties it for a new start.
 * Finish flushes and lets go of the file; until then Discard, which the destructor calls too,
 * removes it through the open handle.
 */
#include "pandrel/target_file.h"

#include "common/link_guard.h"

std::optional<TargetFile> TargetFile::CreateNew(const std::wstring& path, DWORD& error) {
    // CREATE_NEW fails on anything already at the path, a link (even a dangling one) included.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file) {
        error = ::GetLastError();
        return std::nullopt;
    }
    const std::size_t separator = path.find_last_of(L"\\/");
    // The folder keeps its trailing separator: "C:\a\b.bin" gives "C:\a\". A bare file name gives
    // an empty folder, which FreeSpace takes as the current directory.
    return TargetFile(std::move(file), separator == std::wstring::npos
                                           ? std::wstring()
                                           : path.substr(0, separator + 1));
}

TargetFile::~TargetFile() { Discard(); }

namespace {

// Splits the offset into its two 32-bit halves: 5 GiB (0x140000000) becomes 0x40000000 with 1 in
// OffsetHigh. Each read or write names its own place, so it does not depend on where the last one
// left the file pointer.
OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

}  // namespace

bool TargetFile::WriteAt(std::uint64_t offset, const std::uint8_t* data, DWORD size, DWORD& error) {
    while (size > 0) {
        OVERLAPPED position = At(offset);
        DWORD written = 0;
        if (!::WriteFile(file_.get(), data, size, &written, &position)) {
            error = ::GetLastError();
            return false;
        }
        // A write that succeeds without taking any bytes would repeat forever, so it is reported
        // as a full disk.
        if (written == 0) {
            error = ERROR_DISK_FULL;
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool TargetFile::ReadAt(std::uint64_t offset, std::uint8_t* data, DWORD size, DWORD& got,
                        DWORD& error) {
    OVERLAPPED position = At(offset);
    got = 0;
    if (!::ReadFile(file_.get(), data, size, &got, &position)) {
        error = ::GetLastError();
        // Reading at or past the end is a success with `got` 0. `error` is set even then, so go by
        // the return value.
        if (error != ERROR_HANDLE_EOF) return false;
        got = 0;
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

// On failure the file is still owned here, so the destructor deletes it.
bool TargetFile::Finish(DWORD& error, UniqueFile* kept) {
    if (!::FlushFileBuffers(file_.get())) {
        error = ::GetLastError();
        return false;
    }
    if (kept != nullptr) {
        // The same open file, so its sharing stays as it was opened: no writer, no deleter.
        HANDLE reader = nullptr;
        // A duplicated handle shares its file pointer with the original, so `kept` is set back to
        // the start for its reader.
        LARGE_INTEGER start{};
        if (!::DuplicateHandle(::GetCurrentProcess(), file_.get(), ::GetCurrentProcess(), &reader,
                               GENERIC_READ | DELETE | SYNCHRONIZE, FALSE, 0)) {
            error = ::GetLastError();
            return false;
        }
        *kept = UniqueFile(reader);
        ::SetFilePointerEx(kept->get(), start, nullptr, FILE_BEGIN);
    }
    // With the handle gone, Discard finds nothing to delete and the file stays.
    file_.reset();
    return true;
}

void TargetFile::Discard() {
    if (!file_) return;
    // Has to come before the handle is closed. It works on the open file itself, not on whatever
    // the path names by now.
    DeleteThrough(file_.get());
    file_.reset();
}

std::optional<std::uint64_t> TargetFile::FreeSpace() const {
    // The first value returned is what this user may still use, which a quota can make smaller
    // than the disk's free space.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder_.empty() ? nullptr : folder_.c_str(), &available, nullptr,
                               nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}
