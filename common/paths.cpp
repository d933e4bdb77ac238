#include "common/paths.h"

#include <windows.h>
#include <shellapi.h>

#include "common/client_contract.h"
#include "common/fixed_buffer.h"
#include "common/run_log.h"

std::optional<std::wstring> ReadModulePath(void* module) {
    return ReadFixedBuffer<kPathChars>([module](wchar_t* buffer, DWORD size) {
        return ::GetModuleFileNameW(static_cast<HMODULE>(module), buffer, size);
    });
}

std::wstring GetModuleDir() {
    std::wstring path = ReadModulePath().value_or(L"");
    const std::size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) path.resize(slash + 1);
    return path;
}

std::wstring GetTempDir() {
    return ReadFixedBuffer<kPathChars>(
               [](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); })
        .value_or(L"");
}

std::wstring GetWorkDir() {
    const std::wstring temp = GetTempDir();
    // Without the temporary folder the name alone would be resolved against the current
    // directory, somewhere nobody chose.
    if (temp.empty()) return L"";
    return temp + L"LuAutoUpdate\\";
}

std::wstring GetPackagePath(std::wstring_view version) {
    std::wstring path = GetWorkDir();
    if (path.empty()) return path;
    path += kPackageNamePrefix;
    path += version;
    return path;
}

std::wstring GetClientPath() {
    const std::wstring dir = GetModuleDir();
    return dir.empty() ? dir : dir + kClientExeName;
}

std::wstring CutAtLastBackslash(std::wstring_view path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash));
}

std::wstring GetInstallRoot() {
    return CutAtLastBackslash(CutAtLastBackslash(ReadModulePath().value_or(L"")));
}

void StartClient() {
    const std::wstring client = GetClientPath();
    if (client.empty()) {
        LogEvent(L"client not started: the program's own path is unknown");
        return;
    }
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, L"open", client.c_str(), nullptr, nullptr, SW_SHOW);
    // Values above 32 mean started; the caller goes on either way.
    if (reinterpret_cast<INT_PTR>(result) > 32) {
        LogEvent(L"client started: " + client);
    } else {
        LogFailure(L"cannot start the client " + client, ::GetLastError());
    }
}
