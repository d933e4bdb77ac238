// A stand-in for a publisher's setup program: signed at test time in various ways, and built
// with the version records the tests need (testing/CMakeLists.txt). It writes "setup ran" to the
// path it is given, or, started without one (as the updater starts a setup program), to its own
// path + ".ran", so a test sees that it ran and from where. Like many a setup program it loads
// an optional DLL by name, SetupHelper.dll, which the loader looks for in the program's own
// folder first.
#include <windows.h>

#include <string>

#include "common/unique_handle.h"

int wmain(int argc, wchar_t** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    if (const HMODULE helper = ::LoadLibraryW(L"SetupHelper.dll")) ::FreeLibrary(helper);
    std::wstring marker;
    if (argc >= 2) {
        marker = argv[1];
    } else {
        wchar_t self[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return 1;
        marker = std::wstring(self, length) + L".ran";
    }
    UniqueFile file(::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file && ::WriteFile(file.get(), "setup ran", 9, &written, nullptr) ? 0 : 1;
}
