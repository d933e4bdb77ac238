#include "assist/assistant.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>

#include "common/client_contract.h"
#include "common/move_tree.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/unique_handle.h"

namespace {

constexpr int kSemaphoreAttempts = 20;
constexpr DWORD kSemaphoreRetryMs = 100;
constexpr DWORD kTerminateWaitMs = 5000;
constexpr DWORD kSettleMs = 2000;

// Gives an updater that is ending by itself (it starts us right before it exits) the time to
// take its tray icon down; one that still runs afterwards is stopped below.
void WaitForUpdaterToEnd() {
    for (int attempt = 0; attempt < kSemaphoreAttempts; ++attempt) {
        UniqueHandle semaphore(::OpenSemaphoreW(0, TRUE, kUpdaterInstanceName));
        if (!semaphore && ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
        ::Sleep(kSemaphoreRetryMs);
    }
}

void TerminateRunning(const std::wstring& exePath) {
    std::uint32_t processId = 0;
    if (FindProcessByPath(exePath, processId) != PROC_FOUND) return;
    UniqueHandle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId));
    if (!process) return;
    // Its files are replaced next: wait until the system has really let go of them.
    if (::TerminateProcess(process.get(), 1)) {
        ::WaitForSingleObject(process.get(), kTerminateWaitMs);
    }
}

void DeleteClientCache() {
    wchar_t appData[MAX_PATH] = {};
    if (!::SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE)) return;
    std::wstring from = std::wstring(appData) + kClientCacheSubfolder;
    from.push_back(L'\0');  // the list of paths ends with a second terminator
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR;
    ::SHFileOperationW(&operation);
}

}  // namespace

std::wstring GetUpdaterPath() { return GetModuleDir() + kUpdaterExeName; }

int RunAssistant(std::wstring_view commandLine) {
    std::wstring version = GetParamString(commandLine, L"VERSION");
    version.erase(std::remove(version.begin(), version.end(), L' '), version.end());
    if (!IsUsableVersion(version)) return 0;

    WaitForUpdaterToEnd();
    TerminateRunning(GetUpdaterPath());
    TerminateRunning(GetClientPath());

    // Held until the process ends, so that no updater starts while files are moved.
    UniqueHandle instance(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    ::Sleep(kSettleMs);

    // The work directory is the user's own: a link planted for it would be followed
    // with our rights, so only a plain folder is worked on.
    const std::wstring workDir = GetWorkDir();
    if (IsPlainFolder(workDir.substr(0, workDir.size() - 1))) {
        MoveTree(GetPackagePath(version), GetInstallRoot(), false);
    }
    DeleteClientCache();
    StartClient();
    return 0;
}
