#include "common/move_tree.h"

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/link_guard.h"
#include "common/path_limits.h"
#include "common/path_text.h"
#include "common/run_log.h"
#include "common/unique_handle.h"

namespace {

constexpr DWORD kCopyChunk = 1 << 20;

enum class FileMove { kMoved, kSkipped, kFailed };

}  // namespace

// The source is held without write sharing, so its size stays what it was: read up to it, with
// no last read to find the end.
bool CopyContents(HANDLE from, HANDLE to, std::uint64_t size, std::vector<char>& buffer,
                  MoveTreeEvents* events) {
    const bool shown = events && events->ChecksFiles();
    while (size > 0) {
        const DWORD want = size < kCopyChunk ? static_cast<DWORD>(size) : kCopyChunk;
        DWORD got = 0;
        if (!::ReadFile(from, buffer.data(), want, &got, nullptr) || got == 0) return false;
        if (shown) events->OnFileBytes(std::span<const char>(buffer.data(), got));
        DWORD written = 0;
        if (!::WriteFile(to, buffer.data(), got, &written, nullptr) || written != got) {
            return false;
        }
        size -= got;
    }
    return true;
}

namespace {

// Copies through the handle that was checked, so nothing swapped in meanwhile is read, into a
// new file beside the target that then replaces it: an installed file is never left half
// written (a full disk keeps the old one), and the copy gets the installation folder's
// permissions, not those of the temporary folder. The copy is renamed, stamped and the source
// deleted through their open handles: under Wine each lookup by name costs as much again.
FileMove MoveOneFile(const std::wstring& folderReached, const std::wstring& name,
                     const std::wstring& source, const std::wstring& target, bool failIfExists,
                     MoveTreeEvents* events, std::vector<char>& buffer) {
    const std::wstring staged = target + kStagedSuffix;
    if (source.size() >= kPathChars || staged.size() >= kPathChars) return FileMove::kFailed;
    const UniqueFile in = OpenNoFollow(source, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!in) return FileMove::kFailed;
    FILE_BASIC_INFO info{};
    FILE_STANDARD_INFO standard{};
    if (!IsPlainFileAt(in.get(), folderReached, name) ||
        !::GetFileInformationByHandleEx(in.get(), FileBasicInfo, &info, sizeof(info)) ||
        !::GetFileInformationByHandleEx(in.get(), FileStandardInfo, &standard, sizeof(standard))) {
        return FileMove::kSkipped;
    }
    if (failIfExists && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return FileMove::kFailed;
    }

    {
        UniqueFile out(::CreateFileW(staged.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!out) return FileMove::kFailed;
        const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
        const bool checked = events && events->ChecksFiles();
        if (checked) events->BeginFile();
        // The bytes are checked on their way into the copy, which only then takes the target's
        // place: nothing is read twice, and a file that fails its check replaces nothing.
        if (!CopyContents(in.get(), out.get(), size, buffer, events) ||
            (checked && !events->AcceptFile(target, size)) ||
            !RenameThrough(out.get(), target, !failIfExists)) {
            DeleteThrough(out.get());
            return FileMove::kFailed;
        }
        // In its place now: the source's write time, and the attributes that matter (a
        // read-only copy only now, as it could not have been discarded).
        FILE_BASIC_INFO stamp{};
        stamp.LastWriteTime = info.LastWriteTime;
        stamp.FileAttributes =
            info.FileAttributes &
            (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        // 0 leaves the attributes as they are.
        ::SetFileInformationByHandle(out.get(), FileBasicInfo, &stamp, sizeof(stamp));
    }

    // Deleted through the same handle, read-only or not; the package keeps nothing installed.
    DeleteThrough(in.get(), info.FileAttributes);
    return FileMove::kMoved;
}

bool IsExistingFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void MoveFolder(const std::wstring& src, const std::wstring& dst, bool failIfExists,
                MoveTreeEvents* events, std::vector<char>& buffer) {
    // Held while its files are listed and moved, so it cannot be swapped for a link meanwhile.
    const std::optional<HeldFolder> folder = HoldPlainFolder(src);
    if (!folder) return;
    // The target may legitimately be reached through a link (an installation on a mounted
    // folder); only the source side lies in the user's temporary folder. A folder made here is
    // held until it is filled, so nobody swaps it for a link meanwhile.
    std::optional<HeldFolder> made;
    if (!IsExistingFolder(dst)) {
        if (events && dst.size() < kPathChars && events->MayCreateFolder(dst)) {
            made = CreateHeldFolder(dst, nullptr);
            if (made) LogEvent(L"folder made: " + dst);
        }
        if (!made) {
            if (events) events->OnFolderLeft(src);
            return;
        }
    }

    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder->handle.get());
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        const std::wstring& name = entry.name;
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::wstring source = JoinPath(src, name);
        const std::wstring target = JoinPath(dst, name);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            MoveFolder(source, target, failIfExists, events, buffer);
        } else if (IsNeverInstalled(name)) {
            continue;
        } else {
            const FileMove result =
                MoveOneFile(folder->reached, name, source, target, failIfExists, events, buffer);
            if (result == FileMove::kSkipped) continue;
            if (result == FileMove::kFailed && events) events->OnCopyFailed(source);
            if (result == FileMove::kMoved && events) events->OnFileMoved(source);
        }
        if (events) events->OnEntryMoved();
    }
}

}  // namespace

void MoveCounts::OnFileMoved(const std::wstring&) { ++moved_; }

void MoveCounts::OnCopyFailed(const std::wstring& source) {
    ++leftBehind_;
    LogEvent(L"left behind: " + source);
}

// Every file below a folder the move could not enter is named: it is not installed.
void MoveCounts::OnFolderLeft(const std::wstring& source) {
    const std::optional<HeldFolder> folder = HoldPlainFolder(source);
    if (!folder) return;
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder->handle.get());
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::wstring path = JoinPath(source, entry.name);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            OnFolderLeft(path);
        } else if (!IsNeverInstalled(entry.name)) {
            ++leftBehind_;
            LogEvent(L"left behind, the installation has no such folder: " + path);
        }
    }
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
