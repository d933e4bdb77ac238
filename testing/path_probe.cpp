// Writes the paths a program derives for itself, for tests that place it somewhere special.
// Usage: luau_path_probe.exe /OUT=<file>

#include <windows.h>

#include "common/params.h"
#include "common/paths.h"
#include "common/unique_handle.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const std::wstring out = GetParamString(commandLine ? commandLine : L"", L"OUT");
    const std::wstring text = GetModuleDir() + L"\n" + GetInstallRoot() + L"\n";
    UniqueFile file(::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) {
        ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)),
                    &written, nullptr);
    }
    return 0;
}
