#include "common/move_tree.h"

#include <windows.h>

#include <vector>

#include "common/link_guard.h"
#include "common/path_limits.h"
#include "common/run_log.h"
#include "common/unique_handle.h"

namespace {

constexpr DWORD kCopyChunk = 1 << 20;
// Files left behind are named one by one up to this count; the rest are only counted.
constexpr int kNamedLeftBehind = 20;

enum class FileMove { kMoved, kSkipped, kFailed };

bool CopyContents(HANDLE from, HANDLE to, std::vector<char>& buffer) {
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(from, buffer.data(), kCopyChunk, &got, nullptr)) return false;
        if (got == 0) return true;
        DWORD written = 0;
        if (!::WriteFile(to, buffer.data(), got, &written, nullptr) || written != got) {
            return false;
        }
    }
}

// Copies through the handle that was checked, so nothing swapped in meanwhile is read, into a
// new file beside the target that then replaces it: an installed file is never left half
// written (a full disk keeps the old one), and the copy gets the installation folder's
// permissions, not those of the temporary folder.
FileMove MoveOneFile(const std::wstring& folderReached, const std::wstring& name,
                     const std::wstring& source, const std::wstring& target, bool failIfExists,
                     std::vector<char>& buffer) {
    const std::wstring staged = target + kStagedSuffix;
    if (source.size() >= kPathChars || staged.size() >= kPathChars) return FileMove::kFailed;
    UniqueFile in(::CreateFileW(source.c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) return FileMove::kFailed;
    if (!IsPlainFileAt(in.get(), folderReached, name)) return FileMove::kSkipped;

    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(in.get(), &info);
    if (failIfExists && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return FileMove::kFailed;
    }

    bool copied = false;
    {
        UniqueFile out(::CreateFileW(staged.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!out) return FileMove::kFailed;
        copied = CopyContents(in.get(), out.get(), buffer);
        if (copied) {
            ::SetFileTime(out.get(), nullptr, nullptr, &info.ftLastWriteTime);
        } else {
            FILE_DISPOSITION_INFO discard{TRUE};
            ::SetFileInformationByHandle(out.get(), FileDispositionInfo, &discard, sizeof(discard));
        }
    }
    const DWORD replace = failIfExists ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!copied || !::MoveFileExW(staged.c_str(), target.c_str(), replace)) {
        ::DeleteFileW(staged.c_str());
        return FileMove::kFailed;
    }
    const DWORD kept = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (kept) ::SetFileAttributesW(target.c_str(), kept);

    // Deleted through the same handle, read-only or not; the package keeps nothing installed.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileInformationByHandle(in.get(), FileBasicInfo, &basic, sizeof(basic));
    }
    FILE_DISPOSITION_INFO remove{TRUE};
    ::SetFileInformationByHandle(in.get(), FileDispositionInfo, &remove, sizeof(remove));
    return FileMove::kMoved;
}

bool IsExistingFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void MoveFolder(const std::wstring& src, const std::wstring& dst, bool failIfExists,
                MoveTreeEvents* events, std::vector<char>& buffer) {
    // The target may legitimately be reached through a link (an installation on a mounted
    // folder); only the source side lies in the user's temporary folder.
    if (!IsExistingFolder(dst)) return;
    // Held while its files are listed and moved, so it cannot be swapped for a link meanwhile.
    const std::optional<HeldFolder> folder = HoldPlainFolder(src);
    if (!folder) return;

    WIN32_FIND_DATAW found{};
    UniqueFindFile search(::FindFirstFileW((src + L"\\*").c_str(), &found));
    if (!search) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::wstring source = src + L"\\" + name;
        const std::wstring target = dst + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            MoveFolder(source, target, failIfExists, events, buffer);
        } else {
            const FileMove result =
                MoveOneFile(folder->reached, name, source, target, failIfExists, buffer);
            if (result == FileMove::kSkipped) continue;
            if (result == FileMove::kFailed && events) events->OnCopyFailed(source);
            if (result == FileMove::kMoved && events) events->OnFileMoved(source);
        }
        if (events) events->OnEntryMoved();
    } while (::FindNextFileW(search.get(), &found));
}

}  // namespace

void MoveCounts::OnFileMoved(const std::wstring&) { ++moved_; }

void MoveCounts::OnCopyFailed(const std::wstring& source) {
    if (++leftBehind_ <= kNamedLeftBehind) LogEvent(L"left behind: " + source);
}

void MoveCounts::LogTotals() const {
    LogEvent(L"move done: " + std::to_wstring(moved_) + L" files copied, " +
             std::to_wstring(leftBehind_) + L" left behind");
}

void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events) {
    std::vector<char> buffer(kCopyChunk);
    MoveFolder(src, dst, failIfExists, events, buffer);
}
