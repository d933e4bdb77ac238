#include "common/remove_tree.h"

#include <windows.h>

#include <cstddef>
#include <optional>

#include "common/link_guard.h"
#include "common/unique_handle.h"

namespace {

bool RemoveEntry(const std::wstring& path, const std::wstring& parentReached,
                 const std::wstring& name);

// Lists the folder through the handle that was checked, so what is listed is that folder.
bool RemoveChildren(HANDLE handle, const std::wstring& folder, const std::wstring& folderReached) {
    alignas(8) std::byte buffer[16384];
    bool all = true;
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(handle, request, buffer, sizeof(buffer))) {
        request = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L".." &&
                !RemoveEntry(folder + L"\\" + name, folderReached, name)) {
                all = false;
            }
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    return all && ::GetLastError() == ERROR_NO_MORE_FILES;
}

bool RemoveEntry(const std::wstring& path, const std::wstring& parentReached,
                 const std::wstring& name) {
    UniqueFile entry(::CreateFileW(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) return false;
    const std::optional<DWORD> attributes = ReadHandleAttributes(entry.get());
    if (!attributes) return false;
    // Opened as the link itself: removing it leaves what it points to alone.
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return DeleteThrough(entry.get(), *attributes);
    // Under Wine a link does not always look like one, but its handle leads elsewhere.
    const std::optional<std::wstring> reached = ReadReachedPath(entry.get());
    std::wstring expected = parentReached;
    if (!expected.empty() && expected.back() != L'\\') expected.push_back(L'\\');
    expected += name;
    if (!reached || !IsSamePath(*reached, expected)) return false;
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) && !RemoveChildren(entry.get(), path, *reached)) {
        return false;
    }
    return DeleteThrough(entry.get(), *attributes);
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
    RemoveEntry(path, *parentReached, path.substr(slash + 1));
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
