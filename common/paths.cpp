#include "common/paths.h"

#include <windows.h>
#include <shellapi.h>

#include "common/client_contract.h"
#include "common/fixed_buffer.h"
#include "common/run_log.h"

std::wstring GetModuleDir() {
    std::wstring path = FillFixedBuffer<kPathChars>(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
    const std::size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) path.resize(slash + 1);
    return path;
}

std::wstring GetTempDir() {
    return FillFixedBuffer<kPathChars>(
        [](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); });
}

std::wstring GetWorkDir() { return GetTempDir() + L"LuAutoUpdate\\"; }

std::wstring GetPackagePath(std::wstring_view version) {
    std::wstring path = GetWorkDir();
    path += L"LuAutoUpdate_";
    path += version;
    return path;
}

std::wstring GetClientPath() { return GetModuleDir() + kClientExeName; }

std::wstring CutAtLastBackslash(std::wstring_view path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash));
}

std::wstring GetInstallRoot() {
    const std::wstring exe = FillFixedBuffer<kPathChars>(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
    return CutAtLastBackslash(CutAtLastBackslash(exe));
}

void StartClient() {
    const std::wstring client = GetClientPath();
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", client.c_str(), nullptr, nullptr, SW_SHOW);
    // Values above 32 mean started; the caller goes on either way.
    if (reinterpret_cast<INT_PTR>(result) > 32) {
        LogEvent(L"client started: " + client);
    } else {
        LogFailure(L"cannot start the client " + client, ::GetLastError());
    }
}
