#include "common/remove_tree.h"

#include <windows.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/unique_handle.h"

namespace {

// Room for one piece of a folder's listing.
constexpr std::size_t kListingBytes = 16384;

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    return folder + (!folder.empty() && folder.back() == L'\\' ? L"" : L"\\") + name;
}

// An entry opened as itself, never through a link, and reached where it was looked for.
struct CheckedEntry {
    UniqueFile handle;
    DWORD attributes = 0;
    std::wstring reached;
};

// `name` of the folder reached as `folderReached`, opened by `path`. Checked before anything is
// done with it, a link included: when a folder on the way was swapped for a link meanwhile, the
// path leads elsewhere, where nothing is ours to delete. Under Wine a link does not always look
// like one, but its handle leads elsewhere too.
std::optional<CheckedEntry> OpenChecked(const std::wstring& path, const std::wstring& folderReached,
                                        const std::wstring& name) {
    CheckedEntry entry;
    entry.handle.reset(::CreateFileW(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.handle) return std::nullopt;
    const std::optional<DWORD> attributes = ReadHandleAttributes(entry.handle.get());
    std::optional<std::wstring> reached = ReadReachedPath(entry.handle.get());
    if (!attributes || !reached || !IsSamePath(*reached, Join(folderReached, name))) {
        return std::nullopt;
    }
    entry.attributes = *attributes;
    entry.reached = std::move(*reached);
    return entry;
}

// The names in the folder open as `handle`, listed through that handle, so what is listed is
// that folder; nullopt when the listing fails.
std::optional<std::vector<std::wstring>> ListNames(HANDLE handle, std::vector<std::byte>& buffer) {
    std::vector<std::wstring> names;
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(handle, request, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
        request = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* entry =
                reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(std::move(name));
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

// Removes the entries `names` of the folder at `folderPath` (reached as `folderReached`) with
// everything below them, and leaves the folder itself. Depth first, with the folders on the way
// kept on the heap: a tree of any depth (the user can plant one) takes the same stack.
bool RemoveEntries(const std::wstring& folderPath, const std::wstring& folderReached,
                   std::vector<std::wstring> names) {
    // A folder being emptied: its handle (none for the folder the caller named), its names not
    // yet removed, and whether every entry so far went.
    struct Level {
        CheckedEntry folder;
        std::wstring path;
        std::vector<std::wstring> names;
        bool all = true;
    };
    std::vector<std::byte> buffer(kListingBytes);
    std::vector<Level> levels;
    levels.push_back(Level{CheckedEntry{{}, 0, folderReached}, folderPath, std::move(names)});
    for (;;) {
        Level& level = levels.back();
        if (level.names.empty()) {
            if (levels.size() == 1) return level.all;
            // A folder goes once it is empty; what stays in it keeps the folders above too.
            const bool removed =
                level.all && DeleteThrough(level.folder.handle.get(), level.folder.attributes);
            levels.pop_back();
            if (!removed) levels.back().all = false;
            continue;
        }
        const std::wstring name = std::move(level.names.back());
        level.names.pop_back();
        std::wstring path = Join(level.path, name);
        std::optional<CheckedEntry> entry = OpenChecked(path, level.folder.reached, name);
        if (!entry) {
            level.all = false;
            continue;
        }
        // Opened as the link itself: removing it leaves what it points to alone.
        if ((entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(entry->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (!DeleteThrough(entry->handle.get(), entry->attributes)) level.all = false;
            continue;
        }
        std::optional<std::vector<std::wstring>> children = ListNames(entry->handle.get(), buffer);
        if (!children) {
            level.all = false;
            continue;
        }
        levels.push_back(Level{std::move(*entry), std::move(path), std::move(*children)});
    }
}

}  // namespace

bool RemoveTreeNoFollow(const std::wstring& folder) {
    std::wstring path = folder;
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    const std::size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= path.size()) return false;
    const std::wstring parent = path.substr(0, slash + 1);
    UniqueFile parentHandle(::CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
    if (!parentHandle) return false;
    const std::optional<std::wstring> parentReached = ReadReachedPath(parentHandle.get());
    if (!parentReached) return false;
    RemoveEntries(parent, *parentReached, {path.substr(slash + 1)});
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool EmptyHeldFolder(const HeldFolder& folder) {
    std::vector<std::byte> buffer(kListingBytes);
    std::optional<std::vector<std::wstring>> names = ListNames(folder.handle.get(), buffer);
    if (!names) return false;
    return RemoveEntries(folder.path, folder.reached, std::move(*names));
}
