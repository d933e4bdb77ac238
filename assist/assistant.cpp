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
#include "common/run_log.h"
#include "common/unique_handle.h"

namespace {

constexpr int kSemaphoreAttempts = 20;
constexpr DWORD kSemaphoreRetryMs = 100;
constexpr DWORD kTerminateWaitMs = 5000;
constexpr DWORD kSettleMs = 2000;
// Files left behind are named one by one up to this count; the rest are only counted.
constexpr int kNamedLeftBehind = 20;

// Gives an updater that is ending by itself (it starts us right before it exits) the time to
// take its tray icon down; one that still runs afterwards is stopped below.
void WaitForUpdaterToEnd() {
    for (int attempt = 0; attempt < kSemaphoreAttempts; ++attempt) {
        // Only whether the name exists matters: the least access that opens it, not inherited.
        UniqueHandle semaphore(::OpenSemaphoreW(SYNCHRONIZE, FALSE, kUpdaterInstanceName));
        if (!semaphore && ::GetLastError() == ERROR_FILE_NOT_FOUND) return;
        ::Sleep(kSemaphoreRetryMs);
    }
    LogEvent(L"the updater's instance is still held after " +
             std::to_wstring(kSemaphoreAttempts * kSemaphoreRetryMs) + L" ms");
}

void TerminateRunning(const std::wstring& exePath) {
    std::uint32_t processId = 0;
    const std::int32_t lookup = FindProcessByPath(exePath, processId);
    if (lookup != PROC_FOUND) {
        if (lookup != PROC_NOT_FOUND) {
            LogEvent(L"process lookup for " + exePath + L" failed: code " +
                     std::to_wstring(lookup));
        }
        return;
    }
    const std::wstring found = exePath + L" (process " + std::to_wstring(processId) + L")";
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    if (!process) {
        LogFailure(L"cannot open running " + found, ::GetLastError());
        return;
    }
    // Its files are replaced next: wait until the system has really let go of them.
    if (::TerminateProcess(process.get(), 1)) {
        ::WaitForSingleObject(process.get(), kTerminateWaitMs);
        LogEvent(L"stopped running " + found);
    } else {
        LogFailure(L"cannot stop running " + found, ::GetLastError());
    }
}

// Counts the move for the log and names the files that stay behind.
class MoveLog : public MoveTreeEvents {
  public:
    void OnFileMoved(const std::wstring&) override { ++moved_; }
    void OnCopyFailed(const std::wstring& source) override {
        if (++leftBehind_ <= kNamedLeftBehind) LogEvent(L"left behind: " + source);
    }
    void LogTotals() const {
        LogEvent(L"move done: " + std::to_wstring(moved_) + L" files copied, " +
                 std::to_wstring(leftBehind_) + L" left behind");
    }

  private:
    int moved_ = 0;
    int leftBehind_ = 0;
};

// The cache lies in the user's own application data, where any program of the user can put a
// link: removed without following one, and not at all when "lumo" or "cache" is itself a link.
void DeleteClientCache() {
    wchar_t appData[MAX_PATH] = {};
    if (!::SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE)) {
        LogEvent(L"no application data folder: the client's cache is left");
        return;
    }
    const std::wstring cache = CutAtLastBackslash(std::wstring(appData) + kClientCacheSubfolder);
    // "lumo" is held, so it stays the folder that was checked while the cache goes.
    const std::optional<HeldFolder> lumo = HoldPlainFolder(CutAtLastBackslash(cache));
    if (!lumo || !IsPlainFolder(cache)) {
        LogEvent(L"client cache missing or below a link, nothing removed: " + cache);
        return;
    }
    if (RemoveTreeNoFollow(cache)) {
        LogEvent(L"client cache removed: " + cache);
    } else {
        LogEvent(L"client cache not wholly removed (a part in use or a link): " + cache);
    }
}

}  // namespace

std::wstring GetUpdaterPath() { return GetModuleDir() + kUpdaterExeName; }

int RunAssistant(std::wstring_view commandLine) {
    OpenRunLog(L"assistant");
    LogRunStart(commandLine);
    std::wstring version = GetParamString(commandLine, L"VERSION");
    version.erase(std::remove(version.begin(), version.end(), L' '), version.end());
    if (!IsUsableVersion(version)) {
        LogEvent(L"no usable VERSION: nothing done");
        return 0;
    }

    WaitForUpdaterToEnd();
    TerminateRunning(GetUpdaterPath());
    TerminateRunning(GetClientPath());

    // Held until the process ends, so that no updater starts while files are moved.
    UniqueHandle instance(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    if (!instance) LogFailure(L"cannot hold the updater's instance semaphore", ::GetLastError());
    ::Sleep(kSettleMs);

    // The work directory is the user's own: a link planted for it would be followed
    // with our rights, so only a plain folder is worked on.
    const std::wstring workDir = GetWorkDir();
    const std::wstring package = GetPackagePath(version);
    if (!IsPlainFolder(workDir.substr(0, workDir.size() - 1))) {
        LogEvent(L"work directory missing or a link, nothing moved: " + workDir);
    } else if (!IsPlainFolder(package)) {
        LogEvent(L"package folder missing or a link, nothing moved: " + package);
    } else {
        LogEvent(L"moving " + package + L" onto " + GetInstallRoot());
        MoveLog moveLog;
        MoveTree(package, GetInstallRoot(), false, &moveLog);
        moveLog.LogTotals();
    }
    DeleteClientCache();
    StartClient();
    LogEvent(L"end");
    return 0;
}
