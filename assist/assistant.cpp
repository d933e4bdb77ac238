#include "assist/assistant.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/client_contract.h"
#include "common/link_guard.h"
#include "common/move_tree.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/remove_tree.h"
#include "common/run_log.h"
#include "common/text.h"
#include "common/unique_handle.h"
#include "http/report.h"
#include "package/package_auth.h"
#include "package/release_install.h"
#include "unzip/package_archive.h"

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

// Whether what `handle` has open is reached as the package folder in the work directory, as
// the system reaches that: false when the work directory is missing or a link.
bool IsReachedAsPackageFolder(HANDLE handle, const std::wstring& package,
                              std::wstring* reached = nullptr) {
    const std::optional<HeldFolder> workDir = HoldPlainFolder(CutAtLastBackslash(package));
    return workDir &&
           IsReachedAs(handle, workDir->reached, package.substr(package.rfind(L'\\') + 1), reached);
}

// The updater's own handle of the package folder, passed on: used only when it is a folder (no
// link) that the system reaches as the package folder of this version.
std::optional<HeldFolder> TakePassedFolder(HANDLE handle, const std::wstring& package) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::nullopt;
    }
    std::wstring reached;
    if (!IsReachedAsPackageFolder(handle, package, &reached)) return std::nullopt;
    HeldFolder folder;
    folder.handle.reset(handle);
    folder.path = package;
    folder.reached = std::move(reached);
    return folder;
}

// The package folder, held without delete sharing until the assistant ends, so it can be
// neither renamed nor replaced while files are moved out of it: the updater's handle, which has
// held it since it was made, or, without a usable one (started by hand), one opened now.
std::optional<HeldFolder> HoldPackageFolder(std::wstring_view commandLine,
                                            const std::wstring& package, bool* passedOn) {
    *passedOn = false;
    const std::int32_t passed = GetParamInt(commandLine, L"PACKAGE_HANDLE");
    if (passed != 0) {
        const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(passed));
        if (std::optional<HeldFolder> folder = TakePassedFolder(handle, package)) {
            LogEvent(L"package folder held through the updater's handle: " + folder->reached);
            *passedOn = true;
            return folder;
        }
        // Not ours to close: the value may name any other handle of this process.
        LogEvent(L"the handle passed as PACKAGE_HANDLE is not the package folder: not used");
    }
    // Reached through no link on the way either: the work directory must be a plain folder.
    std::optional<HeldFolder> folder = HoldPlainFolder(package);
    if (!folder || !IsReachedAsPackageFolder(folder->handle.get(), package)) return std::nullopt;
    LogEvent(L"package folder held: " + folder->reached);
    return folder;
}

// The package's archive, P + ".zip" in the work directory: the updater's handle passed as
// ARCHIVE_HANDLE when it is that file, else (started by hand) opened there, never through a
// link. Read-only, shared for reading only: it cannot change while it is checked and used.
UniqueFile OpenPackageArchive(std::wstring_view commandLine, const std::wstring& package) {
    const std::wstring name = package.substr(package.rfind(L'\\') + 1) + L".zip";
    const std::optional<HeldFolder> workDir = HoldPlainFolder(CutAtLastBackslash(package));
    if (!workDir) return {};
    const std::int32_t passed = GetParamInt(commandLine, L"ARCHIVE_HANDLE");
    if (passed != 0) {
        const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(passed));
        const std::optional<DWORD> attributes =
            ::GetFileType(handle) == FILE_TYPE_DISK ? ReadHandleAttributes(handle) : std::nullopt;
        if (attributes &&
            !(*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            IsReachedAs(handle, workDir->reached, name)) {
            LogEvent(L"package archive held through the updater's handle");
            return UniqueFile(handle);
        }
        // Not ours to close: the value may name any other handle of this process.
        LogEvent(L"the handle passed as ARCHIVE_HANDLE is not the package's archive: not used");
    }
    return OpenPlainFileIn(*workDir, name, GENERIC_READ, FILE_SHARE_READ, false);
}

// The package checked as the updater checks it, through the trust file beside us: its
// signature, then its manifest. Nothing that fails is moved.
struct VerifiedPackage {
    UniqueArchive archive;
    ReleaseRead read = ReleaseRead::kNoManifest;
    PackageRelease release;
};

std::optional<VerifiedPackage> VerifyPackage(std::wstring_view commandLine,
                                             const std::wstring& package,
                                             const std::wstring& version) {
    UniqueFile file = OpenPackageArchive(commandLine, package);
    if (!file) {
        LogFailure(L"no package archive beside the package folder: " + package + L".zip",
                   ::GetLastError());
        return std::nullopt;
    }
    VerifiedPackage verified;
    verified.archive.reset(OpenArchiveFile(std::move(file)));
    if (!verified.archive) {
        LogEvent(L"the package archive is no zip archive");
        return std::nullopt;
    }
    verified.read = VerifyPackageRelease(verified.archive.get(), GetModuleDir(), kClientProductName,
                                         version, GetInstallRoot(), InstallFolderName(),
                                         verified.release, nullptr, ReleaseKind::kEither);
    if (verified.read == ReleaseRead::kRefused) return std::nullopt;
    return verified;
}

// Moves what the package verifies: with a manifest, each file whose bytes are the release's,
// then the removals and the check of the result; without one (an older package), the folder
// as it lies, but only when the updater passed it on, having unpacked it from the package it
// verified. A folder found by name alone is anyone's.
// Returns the result's word for the result request.
const wchar_t* MoveVerified(std::wstring_view commandLine, const std::wstring& package,
                            const std::wstring& version, bool passedOn) {
    const std::optional<VerifiedPackage> verified = VerifyPackage(commandLine, package, version);
    if (!verified) {
        LogEvent(L"the package is not verified: nothing moved");
        return L"refused";
    }
    const PackageRelease* release =
        verified->read == ReleaseRead::kRead ? &verified->release : nullptr;
    if (!release && !passedOn) {
        LogEvent(
            L"a package without a manifest, in a folder the updater did not pass on: "
            L"nothing moved");
        return L"refused";
    }
    LogEvent(L"moving " + package + L" onto " + GetInstallRoot());
    ReleaseMoveEvents moveLog(release);
    MoveTree(package, GetInstallRoot(), false, &moveLog);
    moveLog.LogTotals();
    if (!release) return moveLog.left_behind() == 0 ? L"installed" : L"incomplete";
    ApplyRemovals(*release);
    return CheckInstalledRelease(*release, moveLog.placed()).empty() ? L"installed" : L"incomplete";
}

// The updater passes its UPGRADE_RESULT_URL on when it leaves the install to us.
void SendResult(std::wstring_view commandLine, const wchar_t* word, const std::wstring& version) {
    std::wstring url = GetParamString(commandLine, L"UPGRADE_RESULT_URL");
    while (!url.empty() && url.back() == L' ') url.pop_back();
    if (url.empty()) return;
    const std::wstring target = ResultUrl(url, word, version);
    CHttpClient client(target);
    SetReportTimeouts(client);
    SendReportOn(client, target, L"result request");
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

    const std::wstring package = GetPackagePath(version);
    bool passedOn = false;
    const std::optional<HeldFolder> packageFolder =
        HoldPackageFolder(commandLine, package, &passedOn);

    WaitForUpdaterToEnd();
    TerminateRunning(GetUpdaterPath());
    TerminateRunning(GetClientPath());

    // Held until the process ends, so that no updater starts while files are moved.
    UniqueHandle instance(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    if (!instance) LogFailure(L"cannot hold the updater's instance semaphore", ::GetLastError());
    ::Sleep(kSettleMs);

    // The work directory is the user's own: a link planted for the package folder would be
    // followed with our rights, so only the plain folder held above is worked on.
    const wchar_t* result = L"failed";
    if (!packageFolder) {
        LogEvent(L"package folder missing or a link, nothing moved: " + package);
    } else {
        result = MoveVerified(commandLine, package, version, passedOn);
    }
    DeleteClientCache();
    StartClient();
    SendResult(commandLine, result, version);
    LogEvent(L"end");
    return 0;
}
