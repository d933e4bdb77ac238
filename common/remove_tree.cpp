#include "common/remove_tree.h"

#include <windows.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "common/unique_handle.h"

namespace {

// `name` of the folder reached as `folderReached`, opened by `path`, with what removing it
// takes. Checked before anything is done with it, a link included: when a folder on the way was
// swapped for a link meanwhile, the path leads elsewhere, where nothing is ours to delete.
std::optional<CheckedEntry> OpenChecked(const std::wstring& path, const std::wstring& folderReached,
                                        const std::wstring& name) {
    return OpenAsItself(path, folderReached, name,
                        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// The names in the folder open as `handle`, listed through that handle, so what is listed is
// that folder; nullopt when the listing fails.
std::optional<std::vector<std::wstring>> ListNames(HANDLE handle) {
    std::optional<std::vector<FolderEntry>> entries = ListFolder(handle);
    if (!entries) return std::nullopt;
    std::vector<std::wstring> names;
    names.reserve(entries->size());
    for (FolderEntry& entry : *entries) names.push_back(std::move(entry.name));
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
        std::wstring path = JoinPath(level.path, name);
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
        std::optional<std::vector<std::wstring>> children = ListNames(entry->handle.get());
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
    std::optional<std::vector<std::wstring>> names = ListNames(folder.handle.get());
    if (!names) return false;
    return RemoveEntries(folder.path, folder.reached, std::move(*names));
}
