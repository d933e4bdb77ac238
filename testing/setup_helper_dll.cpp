// What a program of the user could plant beside a setup program under the name of a DLL the
// setup program loads: once loaded, it leaves its own path + ".loaded", so a test sees that the
// loader took it.
#include <windows.h>

#include <string>

#include "common/unique_handle.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(instance, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    UniqueFile file(::CreateFileW((std::wstring(self, length) + L".loaded").c_str(), GENERIC_WRITE,
                                  0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), "loaded", 6, &written, nullptr);
    return TRUE;
}
