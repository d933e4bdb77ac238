// luau_copy_loop SRC DST: the bare copy the install benchmark sets the move against: every file
// below SRC copied over its counterpart below DST with CopyFileW, then deleted with DeleteFileW.
// Prints "copy_s SECONDS files N", the time of the loop alone (without the program's start).
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/unique_handle.h"

namespace {

int g_files = 0;

bool CopyBelow(const std::wstring& from, const std::wstring& to) {
    WIN32_FIND_DATAW found{};
    UniqueFindFile search(::FindFirstFileW((from + L"\\*").c_str(), &found));
    if (!search) return true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring source = from + L"\\" + name;
        const std::wstring target = to + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!CopyBelow(source, target)) return false;
        } else {
            if (!::CopyFileW(source.c_str(), target.c_str(), FALSE) ||
                !::DeleteFileW(source.c_str())) {
                std::fwprintf(stderr, L"cannot copy %ls: error %lu\n", source.c_str(),
                              ::GetLastError());
                return false;
            }
            ++g_files;
        }
    } while (::FindNextFileW(search.get(), &found));
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: luau_copy_loop SRC DST\n");
        return 2;
    }
    LARGE_INTEGER frequency{}, start{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const bool copied = CopyBelow(argv[1], argv[2]);
    ::QueryPerformanceCounter(&end);
    std::printf("copy_s %.3f files %d\n",
                static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart, g_files);
    return copied ? 0 : 1;
}
