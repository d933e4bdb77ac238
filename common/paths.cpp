#include "common/paths.h"

#include <windows.h>
#include <shellapi.h>

#include "common/client_contract.h"
#include "common/fixed_buffer.h"
#include "common/run_log.h"
#include "common/shell_start.h"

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

std::wstring InstallFolderName() {
    const std::wstring folder = CutAtLastBackslash(ReadModulePath().value_or(L""));
    const std::size_t last = folder.rfind(L'\\');
    return last == std::wstring::npos ? std::wstring() : folder.substr(last + 1);
}

// The client is the user's program: started by the user's shell, it gets the user's rights
// and settings rather than our elevated ones. Without a shell to ask (a service session, no
// shell running) it is started as before, with ours.
void StartClient() {
    const std::wstring client = GetClientPath();
    if (client.empty()) {
        LogEvent(L"client not started: the program's own path is unknown");
        return;
    }
    // A missing client is reported below: the shell would show the user an error box for it.
    if (::GetFileAttributesW(client.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // The folder the client would have inherited from us.
        const std::wstring folder = ReadFixedBuffer<kPathChars>([](wchar_t* buffer, DWORD size) {
                                        return ::GetCurrentDirectoryW(size, buffer);
                                    }).value_or(L"");
        const ShellStartResult shell = StartThroughShell(client, folder);
        switch (shell.outcome) {
            case ShellStartResult::Outcome::kStarted:
                LogEvent(L"client started through the shell (process " +
                         std::to_wstring(shell.shellProcessId) + L"): " + client);
                return;
            case ShellStartResult::Outcome::kUnanswered:
                // It may still start it: a second start here would run two clients.
                LogEvent(L"client left to the shell (process " +
                         std::to_wstring(shell.shellProcessId) + L"), " + shell.failure + L": " +
                         client);
                return;
            case ShellStartResult::Outcome::kNoShell:
                LogEvent(L"no shell to start the client with the user's rights (" + shell.failure +
                         L"): started with this program's rights");
                break;
        }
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
