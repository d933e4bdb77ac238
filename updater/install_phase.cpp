// The install phase: what INSTALL_TYPE asks for, and the install of a downloaded package.
//
// What was verified is what gets installed. The package lies in the work directory, in the
// user's temporary folder, which the user's own programs can change while the updater runs
// elevated. So the archive is opened once, inside the held work directory and never through a
// link, verified and extracted through that one handle; it is extracted into a package folder
// that this run makes and holds in one step, with permissions that let only Administrators and
// SYSTEM write (updater/package_folder.h). The folder stays held without delete sharing until
// the updater ends, and its handle passes to the assistant when one is needed, so nobody can
// rename or replace it before its last file is installed; the move reads each file through a
// handle whose path lies in it (common/move_tree.h).

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/client_contract.h"
#include "common/link_guard.h"
#include "common/log_text.h"
#include "common/move_tree.h"
#include "common/params.h"
#include "common/path_limits.h"
#include "common/path_text.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/process_start.h"
#include "common/property_windows.h"
#include "common/remove_tree.h"
#include "common/run_log.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/unique_handle.h"
#include "common/update_types.h"
#include "common/work_dir.h"
#include "package/package_auth.h"
#include "unzip/package_archive.h"
#include "updater/install_phase.h"
#include "updater/delta_job.h"
#include "updater/delta_apply.h"
#include "updater/package_folder.h"

namespace {

constexpr DWORD kCheckIntervalMs = 1000;
constexpr int kFirstInteractiveChecks = 5;
constexpr int kLaterChecks = 3;
constexpr DWORD kRestartDelayMs = 1000;
// What a zstd frame may add to its content: the publisher keeps only patches below the file.
constexpr std::uint64_t kPatchSlack = 64 * 1024;
// The installed files a delta leaves as they are, checked this many at once.
constexpr int kUnchangedCheckThreads = 4;

constexpr UINT kClientRunningFlags = MB_RETRYCANCEL | MB_ICONINFORMATION;  // 0x45
constexpr UINT kRestartFlags = MB_YESNO;                                   // 0x04

std::wstring Number(std::int64_t value) { return std::to_wstring(value); }

std::wstring Hex(std::uint32_t value) {
    wchar_t text[16];
    ::swprintf(text, 16, L"0x%08X", value);
    return text;
}

void ResetInstallSettings() {
    WriteSettingInt(L"DOWNLOAD_TYPE", download_type::kNone);
    WriteSettingInt(L"INSTALL_TYPE", install_type::kNone);
}

// Every top-level window that carries the property gets the message, not only the first.
void PostToPropertyWindows(const wchar_t* property, UINT message) {
    for (const HWND window : FindPropertyWindows(property)) ::PostMessageW(window, message, 0, 0);
}

// A running client restarts itself when asked; one that does not run is started.
void RestartClient() {
    bool running = false;
    {
        // Only probed: closed at once.
        const UniqueHandle probe(::CreateSemaphoreW(nullptr, 1, 1, kClientRunningName));
        running = probe && ::GetLastError() == ERROR_ALREADY_EXISTS;
    }
    if (running) {
        LogEvent(L"asking the running client to restart");
        PostToPropertyWindows(kClientRunningName, kClientRestartMessage);
    } else {
        LogEvent(L"starting the client");
        StartClient();
    }
}

// The download leaves the package without an extension; it gets the one of its kind. Only a
// plain file of the held work directory is renamed, through a handle opened on the name itself:
// a folder under that name is an earlier run's package folder (and an earlier run may have
// renamed the package already, so nothing under the name is no fault), and a link planted there
// is never followed (under Wine a rename by name would move the file a link points to into the
// work directory). False when something other than a folder stands under the name and cannot
// be renamed: the install then ends, rather than going on with whatever already bears the new
// name.
bool RenamePackageFile(const std::wstring& from, const std::wstring& to) {
    const DWORD attributes = ::GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return true;
    }
    const HeldFolder* workDir = HoldWorkDir(false);
    const UniqueFile file =
        workDir ? OpenPlainFileIn(*workDir, from.substr(from.rfind(L'\\') + 1),
                                  DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, false)
                : UniqueFile();
    if (!file) {
        LogFailure(
            L"the package is a link or no plain file of the work directory, not renamed: " + from,
            ::GetLastError());
        return false;
    }
    if (!RenameThrough(file.get(), to, true)) {
        LogFailure(L"cannot rename the package to " + to, ::GetLastError());
        return false;
    }
    return true;
}

// Renames what stands at `path` in the held work directory to `aside`, through a handle opened
// on the name itself and checked to be reached as that name, so that a link there is never
// followed: under Wine a rename by name moves the folder or file a link points to. False, and
// nothing renamed, for a link or anything that cannot be renamed.
bool MoveAsideNoFollow(const std::wstring& path, const std::wstring& aside) {
    const HeldFolder* workDir = HoldWorkDir(false);
    if (!workDir) return false;
    const std::optional<CheckedEntry> item = OpenAsItself(
        path, workDir->reached, path.substr(path.rfind(L'\\') + 1), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!item) return false;
    if (item->attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    return RenameThrough(item->handle.get(), aside, false);
}

// A package folder that this run did not make (an earlier run's leftover, or anyone's) is not
// trusted: it is removed, never through a link, and made anew. What cannot be removed (a file
// in use) is moved aside under another name, which renames the folder itself and follows
// nothing, so that no leftover blocks every later install; only when that fails too (a link the
// system can neither remove as a link nor rename as itself) is the install refused.
std::optional<HeldFolder> MakePackageFolder(const std::wstring& path) {
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (RemoveTreeNoFollow(path)) {
            LogEvent(L"removed the package folder an earlier run left: " + path);
        } else {
            const std::wstring aside = path + L".stale-" + Number(::GetTickCount64());
            if (!MoveAsideNoFollow(path, aside)) {
                LogFailure(
                    L"a package folder an earlier run left can be neither removed nor "
                    L"moved aside: install refused: " +
                        path,
                    ::GetLastError());
                return std::nullopt;
            }
            LogEvent(L"moved aside what is left of a package folder an earlier run left: " + aside);
        }
    }
    std::optional<HeldFolder> folder = CreatePackageFolder(path);
    if (!folder) LogFailure(L"cannot make the package folder " + path, ::GetLastError());
    return folder;
}

// Copies the setup program held as `from` into the held folder under `name`, through that
// handle, so that the copy is exactly what was verified. The copy is written, then held for
// reading without write or delete sharing, as a program must be to start: invalid on failure,
// GetLastError telling why.
UniqueFile CopySetupProgram(HANDLE from, const HeldFolder& folder, const std::wstring& name) {
    LARGE_INTEGER size{};
    LARGE_INTEGER start{};
    if (!::GetFileSizeEx(from, &size) || !::SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) {
        return {};
    }
    {
        const UniqueFile to =
            OpenPlainFileIn(folder, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, true);
        std::vector<char> buffer(1 << 20);
        if (!to ||
            !CopyContents(from, to.get(), static_cast<std::uint64_t>(size.QuadPart), buffer)) {
            return {};
        }
    }
    return OpenPlainFileIn(folder, name, GENERIC_READ, FILE_SHARE_READ, false);
}

std::uint32_t CountBelow(const std::wstring& dir, std::size_t base, std::size_t& longest) {
    longest = std::max(longest, dir.size() - base);
    if (dir.size() >= kPathChars) return 0;  // refused by the caller through `longest`
    // Held while it is listed, so the name stays this plain folder and no link is entered.
    const std::optional<HeldFolder> folder = HoldPlainFolder(dir);
    if (!folder) return 0;
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(folder->handle.get());
    if (!entries) return 0;
    std::uint32_t files = 0;
    for (const FolderEntry& entry : *entries) {
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::wstring path = JoinPath(dir, entry.name);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            files += CountBelow(path, base, longest);
        } else {
            ++files;
            longest = std::max(longest, path.size() - base);
        }
    }
    return files;
}

int PercentDone(std::uint32_t processed, std::uint32_t total) {
    if (total == 0) return 100;
    return static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t{processed} * 100 / total));
}

}  // namespace

// The progress after every entry (folders count too, so it is capped at 100), the copy-failed
// flag, the counts for the log, and with a manifest the release's checks.
class CInstallPhase::MoveEvents final : public ReleaseMoveEvents {
  public:
    MoveEvents(CInstallPhase& phase, const PackageRelease* release)
        : ReleaseMoveEvents(release), phase_(phase) {}

    void OnEntryMoved() override {
        phase_.host_.ShowProgress(PercentDone(++phase_.processedEntries_, phase_.totalFiles_));
    }
    void OnCopyFailed(const std::wstring& source) override {
        phase_.copyFailed_ = true;
        ReleaseMoveEvents::OnCopyFailed(source);
    }

  private:
    CInstallPhase& phase_;
};

InstallOutcome CInstallPhase::Run() {
    host_.DisableCancelButtons();
    const std::int32_t installType = GetParamInt(host_.command_line(), L"INSTALL_TYPE");
    switch (installType) {
        case install_type::kNone:
            LogEvent(L"INSTALL_TYPE 0: the download is only recorded");
            WriteSettingInt(L"INSTALL_TYPE", install_type::kNone);
            return InstallOutcome::kNothingInstalled;
        case install_type::kInteractive:
        case install_type::kSilent: {
            LogEvent(installType == install_type::kInteractive
                         ? L"INSTALL_TYPE 1: installing, interactively"
                         : L"INSTALL_TYPE 2: installing, silently");
            const InstallOutcome outcome = InstallPackage(installType);
            if (outcome != InstallOutcome::kUnusable && outcome != InstallOutcome::kRefused) {
                return outcome;
            }
            LogEvent(L"the package cannot be used: settings reset, the client started");
            ResetInstallSettings();
            if (installType == install_type::kInteractive) {
                host_.HideWindow();
                host_.ShowBox(L"msgtip_tip_updatefail", kUpdateFailFlags);
            }
            StartClient();
            return outcome;
        }
        case install_type::kOfferRestart:
            LogEvent(L"INSTALL_TYPE 3: offering a restart of the client");
            // The next start asks the user.
            WriteSettingInt(L"INSTALL_TYPE", install_type::kInteractive);
            host_.HideWindow();
            if (host_.ShowBox(L"msgtip_tip_restart", kRestartFlags) == IDYES) {
                RestartClient();
            } else {
                LogEvent(L"restart declined");
            }
            return InstallOutcome::kNothingInstalled;
        case install_type::kForLater:
            LogEvent(L"INSTALL_TYPE 4: the download is recorded for a later install");
            WriteSettingInt(L"INSTALL_TYPE", install_type::kSilent);
            return InstallOutcome::kNothingInstalled;
        default:
            LogEvent(L"INSTALL_TYPE " + Number(installType) + L": nothing to do");
            return InstallOutcome::kNothingInstalled;
    }
}

InstallOutcome CInstallPhase::InstallPackage(int kind) {
    const std::int32_t mode = GetParamInt(host_.command_line(), L"DOWNLOAD_MODE");
    if (mode == download_mode::kSetupProgram) return InstallSetupProgram();
    if (mode != download_mode::kZipPackage) {
        LogEvent(L"DOWNLOAD_MODE " + Number(mode) + L": no package of that kind, nothing done");
        return InstallOutcome::kNothingInstalled;
    }
    LogEvent(L"DOWNLOAD_MODE 0: the package is a zip archive");
    const std::wstring package = GetPackagePath(host_.version());
    const std::wstring root = GetInstallRoot();
    if (package.empty() || root.empty()) {
        LogEvent(L"the package folder or the installation cannot be named within a path buffer");
        return InstallOutcome::kUnusable;
    }
    // A delta fetched in this run stands in for the full package while it proves itself; the
    // full package is fetched in its place on the first mismatch.
    bool fromDelta = false;
    if (delta_) {
        archive_ = OpenVerifiedDelta();
        fromDelta = archive_.has_value();
        if (!fromDelta && !FetchFullPackage(L"it is refused")) return InstallOutcome::kUnusable;
    }
    // Checked before the client is looked up or any box is shown: the user is never asked to
    // close the program for a package that is then refused.
    if (!fromDelta) {
        archive_ = OpenVerifiedArchive(package);
        if (!archive_) return InstallOutcome::kRefused;
        // The delta an earlier run fetched and recorded, ended before it was applied (nothing of
        // it was moved): applied now, with the same fallback.
        fromDelta = archive_->read == ReleaseRead::kRead && archive_->release.manifest.base;
        if (fromDelta) LogEvent(L"the package found is the delta offered: it is applied");
    }
    // True means give up: the client still runs.
    if (CheckClientRunning(kind)) return InstallOutcome::kClientStillRuns;
    if (host_.IsEnding()) {
        LogEvent(L"the run is ending: nothing installed");
        return InstallOutcome::kClientStillRuns;
    }
    if (fromDelta) {
        std::wstring why;
        if (!BuildFromDelta(package, why)) {
            fromDelta = false;
            if (!FetchFullPackage(why)) return InstallOutcome::kUnusable;
            archive_ = OpenVerifiedArchive(package);
            if (!archive_) return InstallOutcome::kRefused;
        }
    }
    if (!fromDelta && !UnpackPackage(package)) {
        return archive_ ? InstallOutcome::kUnusable : InstallOutcome::kRefused;
    }
    const std::size_t longest = CountPackage(package);
    // Refused before anything is replaced, rather than half installed.
    if (root.size() + longest + std::size(kStagedSuffix) - 1 >= kPathChars) {
        LogEvent(L"a file of the package would not fit in a path buffer below " + root +
                 L": install refused");
        return InstallOutcome::kUnusable;
    }
    LogEvent(L"moving " + Number(totalFiles_) + L" files from " + package + L" onto " + root);
    MoveTree(package, root, false);
    if (!copyFailed_) RemovePackageFolder();
    host_.ShowProgress(100);
    ResetInstallSettings();
    if (copyFailed_) {
        if (!StartAssistant()) {
            // Nobody else would: the client runs with what could be installed.
            LogEvent(L"the client is started without the files left behind");
            StartClient();
        }
        return InstallOutcome::kLeftToAssistant;
    }
    // Ended meanwhile or not, the installed client is started.
    host_.WaitUnlessEnding(kRestartDelayMs);
    StartClient();
    return InstallOutcome::kInstalled;
}

// The settings only spare a download; they never say what a file is. So whether this run
// downloaded the setup program or a record names it, it is started only when its signature,
// its signer and its version resource hold for this product and VERSION, and only from a copy
// made through the verified handle into a package folder of this run, checked again through
// the copy's own handle: beside a program in the work directory, a DLL that a program of the
// user put there would be loaded into it first.
InstallOutcome CInstallPhase::InstallSetupProgram() {
    LogEvent(L"DOWNLOAD_MODE 1: the package is a setup program");
    const std::wstring& version = host_.version();
    const std::wstring package = GetPackagePath(version);
    if (package.empty()) return InstallOutcome::kUnusable;
    const std::wstring program = package + L".exe";
    if (!RenamePackageFile(package, program)) return InstallOutcome::kUnusable;
    const std::wstring moduleDir = GetModuleDir();
    // Held, unchangeable, until the copy has started.
    const HeldSetupProgram held =
        OpenVerifiedSetupProgram(program, moduleDir, kClientProductName, version);
    LogEvent(L"setup program signature " + Utf8ToWide(DescribeAuthResult(held.result)));
    if (!held.result.verified()) return InstallOutcome::kRefused;

    packageFolder_ = MakePackageFolder(package);
    if (!packageFolder_) return InstallOutcome::kUnusable;
    const std::wstring name = program.substr(program.rfind(L'\\') + 1);
    const std::wstring copy = JoinPath(packageFolder_->path, name);
    const UniqueFile copied = CopySetupProgram(held.file.get(), *packageFolder_, name);
    if (!copied) {
        LogFailure(L"cannot copy the setup program to " + copy, ::GetLastError());
        return InstallOutcome::kUnusable;
    }
    const AuthResult check =
        VerifySetupProgram(copied.get(), copy, moduleDir, kClientProductName, version);
    LogEvent(L"setup program copy signature " + Utf8ToWide(DescribeAuthResult(check)));
    if (!check.verified()) return InstallOutcome::kRefused;
    // Its own folder as the working one too: the loader looks there for DLLs as well.
    if (!StartProcess(copy, {}, packageFolder_->path)) {
        LogFailure(L"cannot start the setup program " + copy, ::GetLastError());
        return InstallOutcome::kUnusable;
    }
    LogEvent(L"setup program started: " + copy);
    ResetInstallSettings();
    return InstallOutcome::kInstalled;
}

bool CInstallPhase::CheckClientRunning(int kind) {
    const std::wstring client = GetClientPath();
    int checks = kind == install_type::kInteractive ? kFirstInteractiveChecks : kLaterChecks;
    for (;;) {
        bool running = true;
        std::uint32_t processId = 0;
        for (int check = 0; check < checks && running; ++check) {
            const std::int32_t found = FindProcessByPath(client, processId);
            if (found != PROC_FOUND) {
                if (found != PROC_NOT_FOUND) {
                    LogEvent(L"the client lookup failed with code " + Number(found) +
                             L": taken as not running");
                }
                running = false;
            } else if (!host_.WaitUnlessEnding(kCheckIntervalMs)) {
                LogEvent(L"the run is ending while the client runs: install given up");
                return true;
            }
        }
        if (!running) break;
        LogEvent(L"the client still runs (process " + Number(processId) + L") after " +
                 Number(checks) + L" checks a second apart");
        checks = kLaterChecks;
        if (kind != install_type::kInteractive) {
            LogEvent(L"silent install given up: nothing changed");
            return true;
        }
        host_.HideWindow();
        if (host_.ShowBox(L"msgtip_tip_haverunprogram", kClientRunningFlags) != IDRETRY) {
            LogEvent(L"the user did not retry: install given up, nothing changed");
            return true;
        }
        LogEvent(L"the user chose Retry");
    }
    LogEvent(L"the client is not running");
    if (kind == install_type::kInteractive) host_.ShowMainWindow();
    updateInProgress_.reset(::CreateSemaphoreW(nullptr, 1, 1, kUpdateInProgressName));
    if (!updateInProgress_) {
        LogFailure(L"cannot hold the update-in-progress semaphore", ::GetLastError());
    }
    return false;
}

std::optional<VerifiedArchive> CInstallPhase::OpenVerifiedArchive(const std::wstring& packagePath) {
    const HeldFolder* workDir = HoldWorkDir(false);
    if (!workDir) {
        LogEvent(L"the work directory is missing or a link: no package to install");
        return std::nullopt;
    }
    VerifiedArchive verified;
    verified.path = packagePath + L".zip";
    UniqueFile file;
    std::optional<SignedPartDigest> taken;
    const bool fetchedNow = downloaded_ && downloaded_->path == packagePath && downloaded_->file;
    if (fetchedNow) {
        // The file as the download wrote and hashed it, held since: renamed through its handle.
        if (!RenameThrough(downloaded_->file.get(), verified.path, true)) {
            LogFailure(L"cannot rename the package to " + verified.path, ::GetLastError());
            return std::nullopt;
        }
        file = std::move(downloaded_->file);
        taken = std::move(downloaded_->digest);
    } else {
        if (!RenamePackageFile(packagePath, verified.path)) return std::nullopt;
        file = OpenPlainFileIn(*workDir, verified.path.substr(verified.path.rfind(L'\\') + 1),
                               GENERIC_READ, FILE_SHARE_READ, false);
    }
    downloaded_.reset();
    if (!file) {
        LogFailure(L"the package " + verified.path + L" is missing, a link or no plain file",
                   ::GetLastError());
        return std::nullopt;
    }
    // One found, not fetched as the full package now, may be the delta the job offers, fetched
    // and recorded by an earlier run that ended before it was applied.
    std::wstring problem;
    const ReleaseKind kind = !fetchedNow && ReadDeltaJob(host_.command_line(), &problem)
                                 ? ReleaseKind::kEither
                                 : ReleaseKind::kFull;
    if (!VerifyOpened(verified, std::move(file), taken, kind)) return std::nullopt;
    return verified;
}

bool CInstallPhase::VerifyOpened(VerifiedArchive& verified, UniqueFile file,
                                 const std::optional<SignedPartDigest>& taken, ReleaseKind kind) {
    verified.file = MakeInheritable(file.get());
    verified.archive.reset(OpenArchiveFile(std::move(file)));
    if (!verified.archive) {
        LogEvent(L"the package is no zip archive: " + verified.path);
        return false;
    }
    verified.read = VerifyPackageRelease(verified.archive.get(), GetModuleDir(), kClientProductName,
                                         host_.version(), GetInstallRoot(), InstallFolderName(),
                                         verified.release, taken ? &*taken : nullptr, kind);
    return kind == ReleaseKind::kDelta ? verified.read == ReleaseRead::kRead
                                       : verified.read != ReleaseRead::kRefused;
}

std::optional<VerifiedArchive> CInstallPhase::OpenVerifiedDelta() {
    VerifiedArchive verified;
    // Where the assistant looks for the package's archive, should files be in use.
    verified.path = GetPackagePath(host_.version()) + L".zip";
    UniqueFile file = std::move(delta_->file);
    const std::optional<SignedPartDigest> taken = std::move(delta_->digest);
    delta_.reset();
    if (!file || !RenameThrough(file.get(), verified.path, true)) {
        LogFailure(L"cannot rename the delta to " + verified.path, ::GetLastError());
        return std::nullopt;
    }
    if (!VerifyOpened(verified, std::move(file), taken, ReleaseKind::kDelta)) return std::nullopt;
    return verified;
}

bool CInstallPhase::FetchFullPackage(const std::wstring& why) {
    LogEvent(L"the delta is not used: " + why + L": the full package is downloaded");
    // Nothing of the delta is moved: the package folder goes with whatever it holds.
    archive_.reset();
    RemovePackageFolder();
    if (!fetchFull_) return false;
    downloaded_ = fetchFull_();
    return downloaded_.has_value();
}

bool CInstallPhase::BuildFromDelta(const std::wstring& packagePath, std::wstring& why) {
    packageFolder_ = MakePackageFolder(packagePath);
    if (!packageFolder_) {
        why = L"no package folder";
        return false;
    }
    PackageArchive* archive = archive_->archive.get();
    const PackageRelease& release = archive_->release;
    const std::wstring prefix = Utf8ToWide(release.manifest.folder) + L"/";
    // The file entries below the installation folder, by their path below it.
    ArchiveEntry count;
    GetEntry(archive, -1, &count);
    std::vector<std::string> paths;
    std::unordered_map<std::string, std::pair<std::int32_t, std::wstring>> entries;
    for (std::int32_t index = 0; index < count.index; ++index) {
        ArchiveEntry entry;
        if (GetEntry(archive, index, &entry) != ARCHIVE_OK) {
            why = L"an entry of the delta cannot be read";
            return false;
        }
        std::wstring name = entry.name;
        std::replace(name.begin(), name.end(), L'\\', L'/');
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || name.empty() || name.back() == L'/') {
            continue;
        }
        if (name.size() <= prefix.size() ||
            !EqualsIgnoringAsciiCase(std::wstring_view(name).substr(0, prefix.size()), prefix)) {
            continue;  // the manifest, beside the folder
        }
        const std::string path = WideToUtf8(name.substr(prefix.size()));
        paths.push_back(path);
        entries.emplace(path, std::pair(index, std::wstring(entry.name)));
    }
    package_auth::DeltaProblem problem = package_auth::DeltaProblem::kNone;
    // The installed version is what the files prove: each base and each unchanged file is
    // checked against its digest below.
    const auto plan =
        package_auth::PlanDelta(release.manifest, *release.manifest.base, paths, &problem);
    if (!plan) {
        why = L"its entries do not match its manifest (problem " +
              Number(static_cast<int>(problem)) + L")";
        return false;
    }
    SetBaseFolder(archive, packagePath.c_str());
    std::uint32_t patched = 0, whole = 0, unchanged = 0;
    // The patches are applied on threads of their own while the other files are checked and
    // unpacked here; every one has ended before this returns.
    PatchRunner patches;
    // Checked once the patches are under way, on threads of their own too.
    std::vector<const package_auth::DeltaStep*> unchangedSteps;
    for (const package_auth::DeltaStep& step : *plan) {
        const std::wstring target = release.TargetOf(step.file->path);
        std::wstring differs;
        if (step.kind == package_auth::DeltaStepKind::kUnchanged) {
            unchangedSteps.push_back(&step);
            continue;
        }
        const bool isPatch = step.kind == package_auth::DeltaStepKind::kPatched;
        const auto& [index, name] =
            entries.at(step.file->path +
                       (isPatch ? std::string(package_auth::kPatchEntrySuffix) : std::string()));
        std::wstring inFolder = name;
        std::replace(inFolder.begin(), inFolder.end(), L'/', L'\\');
        if (!isPatch) {
            const std::uint32_t result = ExtractEntry(archive, index, name.c_str());
            const std::wstring unpacked = JoinPath(packagePath, inFolder);
            if (result != ARCHIVE_OK || !IsFileAsReleased(unpacked, *step.file, differs)) {
                why = L"a whole file of the delta is not the release's: " + unpacked;
                return false;
            }
            ++whole;
            continue;
        }
        inFolder.resize(inFolder.size() - package_auth::kPatchEntrySuffix.size());
        auto job = std::make_unique<PatchJob>();
        // The base stays as it was checked: read shared, never written meanwhile.
        job->base = OpenNoFollow(target, GENERIC_READ, FILE_SHARE_READ, 0);
        const std::optional<DWORD> attributes =
            job->base ? ReadHandleAttributes(job->base.get()) : std::nullopt;
        if (!attributes ||
            (*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            why = L"the base of a patch is missing or no plain file: " + target;
            return false;
        }
        std::optional<std::string> patch;
        const std::uint64_t limit = std::min<std::uint64_t>(package_auth::kMaxPatchedFileBytes,
                                                            step.file->size + kPatchSlack);
        if (ReadEntryIntoMemory(archive, name, static_cast<std::size_t>(limit), patch) !=
                ARCHIVE_OK ||
            !patch) {
            why = L"a patch cannot be read from the delta: " + name;
            return false;
        }
        const std::wstring result = JoinPath(packagePath, inFolder);
        const std::size_t split = inFolder.rfind(L'\\');
        if (split != std::wstring::npos) {
            MakeFolderChain(packagePath.c_str(), inFolder.substr(0, split).c_str());
        }
        job->output.reset(::CreateFileW(result.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!job->output) {
            LogFailure(L"cannot make the patched file " + result, ::GetLastError());
            why = L"a patched file cannot be made";
            return false;
        }
        job->baseSha256 = step.baseSha256;
        job->patch = std::move(*patch);
        job->result = *step.file;
        job->target = target;
        // False once an earlier patch failed: that one is named below.
        if (!patches.Start(std::move(job))) break;
        ++patched;
    }
    std::vector<std::wstring> differs(unchangedSteps.size());
    const std::size_t changed =
        FirstFailing(unchangedSteps.size(), kUnchangedCheckThreads, [&](std::size_t index) {
            const package_auth::DeltaStep& step = *unchangedSteps[index];
            return IsFileAsReleased(release.TargetOf(step.file->path), *step.file, differs[index]);
        });
    if (changed < unchangedSteps.size()) {
        why = L"an installed file is not the release's (" + differs[changed] + L"): " +
              release.TargetOf(unchangedSteps[changed]->file->path);
        return false;
    }
    unchanged = static_cast<std::uint32_t>(unchangedSteps.size());
    if (const PatchJob* failed = patches.Finish()) {
        why = std::wstring(L"a patch was not applied (") +
              DescribePatchResult(failed->outcome.result) + L", code " +
              Number(failed->outcome.code) + L"): " + failed->target;
        return false;
    }
    archive_->archive.reset();
    LogEvent(L"the delta from " + Utf8ToWide(*release.manifest.base) + L" is applied into " +
             packagePath + L": " + Number(patched) + L" patched, " + Number(whole) + L" whole, " +
             Number(unchanged) + L" unchanged and checked");
    return true;
}

bool CInstallPhase::UnpackPackage(const std::wstring& packagePath) {
    // Verified through the handle that it is unpacked through, which has held the archive
    // against any change since.
    if (!archive_ || !archive_->archive) {
        archive_ = OpenVerifiedArchive(packagePath);
        if (!archive_) return false;
    }
    packageFolder_ = MakePackageFolder(packagePath);
    if (!packageFolder_) return false;
    PackageArchive* archive = archive_->archive.get();
    ArchiveEntry count;
    GetEntry(archive, -1, &count);
    SetBaseFolder(archive, packagePath.c_str());
    std::int32_t failed = -1;
    const std::uint32_t result = ExtractAllEntries(archive, &failed);
    // The reader lets go of the folders it made and held.
    archive_->archive.reset();
    if (result != ARCHIVE_OK) {
        LogEvent(L"unpacking failed at entry " + Number(failed) + L" of " + Number(count.index) +
                 L": code " + Hex(result));
        return false;
    }
    LogEvent(L"unpacked " + Number(count.index) + L" entries into " + packagePath);
    return true;
}

std::uint32_t CInstallPhase::CountFiles(const std::wstring& dir, std::size_t* longestPath) {
    std::size_t longest = 0;
    const std::uint32_t files = CountBelow(dir, dir.size(), longest);
    if (longestPath) *longestPath = longest;
    return files;
}

std::size_t CInstallPhase::CountPackage(const std::wstring& packagePath) {
    std::size_t longest = 0;
    totalFiles_ = CountFiles(packagePath, &longest);
    processedEntries_ = 0;
    copyFailed_ = false;
    return longest;
}

void CInstallPhase::MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists) {
    const PackageRelease* release =
        archive_ && archive_->read == ReleaseRead::kRead ? &archive_->release : nullptr;
    MoveEvents events(*this, release);
    ::MoveTree(src, dst, failIfExists, &events);
    events.LogTotals();
    if (!release) return;
    ApplyRemovals(*release);
    if (!CheckRelease(events)) copyFailed_ = true;
}

bool CInstallPhase::CheckRelease(const ReleaseMoveEvents& events) {
    return CheckInstalledRelease(archive_->release, events.placed()).empty();
}

void CInstallPhase::RemovePackageFolder() {
    if (!packageFolder_) return;
    const std::wstring path = packageFolder_->path;
    // What the move left (folders without a counterpart in the installation) goes while the
    // folder is still held; then the folder itself, empty by now.
    EmptyHeldFolder(*packageFolder_);
    packageFolder_.reset();
    if (RemoveTreeNoFollow(path)) {
        LogEvent(L"package folder removed: " + path);
    } else {
        LogEvent(L"package folder not wholly removed: " + path);
    }
}

bool CInstallPhase::StartAssistant() {
    const std::wstring assistant = GetModuleDir() + kAssistantExeName;
    std::wstring arguments = FormatParam(L"VERSION", host_.version());
    // Not the last value, which would run on to the end of the line.
    const std::wstring resultUrl = GetParamString(host_.command_line(), L"UPGRADE_RESULT_URL");
    if (!resultUrl.empty()) arguments += FormatParam(L"UPGRADE_RESULT_URL", resultUrl);
    // The assistant gets our handle of the package folder, so the folder stays held from its
    // making until the assistant has moved the last file, and our handle of the archive, which
    // it verifies again before it trusts the manifest.
    UniqueHandle inherited;
    if (packageFolder_) inherited = MakeInheritable(packageFolder_->handle.get());
    std::vector<HANDLE> handles;
    const auto value = [](HANDLE handle) {
        return Number(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(handle)));
    };
    if (inherited) {
        arguments += FormatParam(L"PACKAGE_HANDLE", value(inherited.get()));
        handles.push_back(inherited.get());
    } else {
        LogFailure(L"the package folder's handle cannot be passed on", ::GetLastError());
    }
    if (archive_ && archive_->file) {
        arguments += FormatParam(L"ARCHIVE_HANDLE", value(archive_->file.get()));
        handles.push_back(archive_->file.get());
    }
    if (!StartProcess(assistant, arguments, {}, handles)) {
        LogFailure(L"cannot start the assistant " + assistant, ::GetLastError());
        return false;
    }
    LogEvent(L"some files are in use: the assistant finishes the move: " + assistant + L" " +
             RedactCommandLine(arguments));
    assistantSendsResult_ = !resultUrl.empty();
    return true;
}
