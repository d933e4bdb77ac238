#include "common/process_lookup.h"

#include <windows.h>
#include <psapi.h>

#include <array>
#include <optional>

#include "common/bind_function.h"
#include "common/fixed_buffer.h"
#include "common/text.h"
#include "common/unique_handle.h"

namespace {

using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleFileNameExWFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

constexpr std::size_t kMaxProcesses = 1000;

}  // namespace

std::int32_t FindProcessByPath(std::wstring_view path, std::uint32_t& processId) {
    if (path.empty() || path.size() > kPathChars) return PROC_ERR_NAME;
    const std::wstring target = ToUpperAscii(path);

    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExW(&version)) return PROC_ERR_VERSION;
#pragma GCC diagnostic pop
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return PROC_ERR_PLATFORM;

    // Only the system folder is searched: a PSAPI.DLL planted beside the program or in the
    // current directory would run with the updater's rights.
    UniqueModule psapi(::LoadLibraryExW(L"PSAPI.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!psapi) return PROC_ERR_ENUM;
    const auto enumProcesses = BindFunction<EnumProcessesFn>(psapi.get(), "EnumProcesses");
    const auto enumModules = BindFunction<EnumProcessModulesFn>(psapi.get(), "EnumProcessModules");
    const auto moduleFileName =
        BindFunction<GetModuleFileNameExWFn>(psapi.get(), "GetModuleFileNameExW");
    if (!enumProcesses || !enumModules || !moduleFileName) return PROC_ERR_ENUM;

    std::array<DWORD, kMaxProcesses> ids{};
    DWORD bytes = 0;
    if (!enumProcesses(ids.data(), sizeof(ids), &bytes)) return PROC_ERR_ENUM;
    const std::size_t count = bytes / sizeof(DWORD);

    for (std::size_t i = 0; i < count; ++i) {
        std::wstring name = L"Unknown";
        UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]));
        HMODULE mainModule = nullptr;
        DWORD needed = 0;
        if (process && enumModules(process.get(), &mainModule, sizeof(mainModule), &needed)) {
            // A cut name could equal a shorter target: it stays "Unknown".
            std::optional<std::wstring> fileName =
                ReadFixedBuffer<kPathChars>([&](wchar_t* buffer, DWORD size) {
                    return moduleFileName(process.get(), mainModule, buffer, size);
                });
            if (fileName && !fileName->empty()) name = std::move(*fileName);
        }
        if (ToUpperAscii(name) == target) {
            processId = ids[i];
            return PROC_FOUND;
        }
    }
    return PROC_NOT_FOUND;
}
