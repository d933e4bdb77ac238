#include "assist/assistant.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>

#include "common/client_contract.h"
#include "common/link_guard.h"
#include "common/move_tree.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/remove_tree.h"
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
        // Only whether the name exists matters: the least access that opens it, not inherited.
        UniqueHandle semaphore(::OpenSemaphoreW(SYNCHRONIZE, FALSE, kUpdaterInstanceName));
        if (!semaphore && ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
        ::Sleep(kSemaphoreRetryMs);
    }
}

void TerminateRunning(const std::wstring& exePath) {
    std::uint32_t processId = 0;
    if (FindProcessByPath(exePath, processId) != PROC_FOUND) return;
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    if (!process) return;
    // Its files are replaced next: wait until the system has really let go of them.
    if (::TerminateProcess(process.get(), 1)) {
        ::WaitForSingleObject(process.get(), kTerminateWaitMs);
    }
}

// The cache lies in the user's own application data, where any program of the user can put a
// link: removed without following one, and not at all when "lumo" or "cache" is itself a link.
void DeleteClientCache() {
    wchar_t appData[MAX_PATH] = {};
    if (!::SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE)) return;
    const std::wstring cache = CutAtLastBackslash(std::wstring(appData) + kClientCacheSubfolder);
    // "lumo" is held, so it stays the folder that was checked while the cache goes.
    const std::optional<HeldFolder> lumo = HoldPlainFolder(CutAtLastBackslash(cache));
    if (!lumo || !IsPlainFolder(cache)) return;
    RemoveTreeNoFollow(cache);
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
