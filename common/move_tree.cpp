#include "common/move_tree.h"

#include <windows.h>

#include "common/unique_handle.h"

bool IsPlainFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists,
              MoveTreeEvents* events) {
    // The target may legitimately be reached through a link (an installation on a mounted
    // folder); only the source side is the user's temporary folder.
    const DWORD dstAttributes = ::GetFileAttributesW(dst.c_str());
    if (!IsPlainFolder(src) || dstAttributes == INVALID_FILE_ATTRIBUTES ||
        !(dstAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return;
    }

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
            MoveTree(source, target, failIfExists, events);
        } else if (::CopyFileW(source.c_str(), target.c_str(), failIfExists)) {
            ::DeleteFileW(source.c_str());
        } else if (events) {
            events->OnCopyFailed(source);
        }
        if (events) events->OnEntryMoved();
    } while (::FindNextFileW(search.get(), &found));
}
