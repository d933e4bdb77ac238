#include "common/process_lookup.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/bind_function.h"
#include "common/fixed_buffer.h"
#include "common/text.h"
#include "common/unique_handle.h"

namespace {

using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleFileNameExWFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

constexpr std::size_t kInitialIds = 1024;
constexpr std::size_t kMaxIds = std::size_t{1} << 22;

}  // namespace

std::int32_t FindProcessByPath(std::wstring_view path, std::uint32_t& processId) {
    return FindProcessByPath(path, processId, kInitialIds);
}

std::int32_t FindProcessByPath(std::wstring_view path, std::uint32_t& processId,
                               std::size_t initialIds) {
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

    // The system fills what room it is given and says nothing of the rest: a full list may have
    // been cut, so it is listed again with twice the room until some is left over.
    std::vector<DWORD> ids(std::clamp<std::size_t>(initialIds, 1, kMaxIds));
    std::size_t count = 0;
    for (;;) {
        DWORD bytes = 0;
        const DWORD room = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!enumProcesses(ids.data(), room, &bytes)) return PROC_ERR_ENUM;
        count = std::min<std::size_t>(bytes / sizeof(DWORD), ids.size());
        if (bytes < room) break;
        // Far beyond what any system runs: rather a failed lookup than a cut one.
        if (ids.size() >= kMaxIds) return PROC_ERR_ENUM;
        ids.resize(std::min(ids.size() * 2, kMaxIds));
    }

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
