// The download phase: what DOWNLOAD_TYPE asks for, and the download of the package into the work
// directory through Pandrel.dll.
//
// The work directory lies in the user's temporary folder, which the user's own programs can
// change while the updater runs elevated. It is wiped without following a link, made anew and
// held (common/work_dir.h) before the transfer, and the package is created new inside the held
// folder, never over an existing file or through a link (the library's CREATE_NEW).
//
// A caller that knows the package's size and SHA-256 (UPGRADE_SIZE, UPGRADE_SHA256) bounds the
// transfer by the size and has the finished file checked against both before it is recorded;
// the signature check of the install phase stays what decides whether the package is installed.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bind_function.h"
#include "common/link_guard.h"
#include "common/log_text.h"
#include "common/params.h"
#include "common/path_text.h"
#include "common/paths.h"
#include "common/remove_tree.h"
#include "common/run_log.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/update_types.h"
#include "common/work_dir.h"
#include "package/package.h"
#include "package/package_auth.h"
#include "updater/download_phase.h"
#include "unzip/package_archive.h"
#include "package/release_install.h"
#include "common/client_contract.h"
#include "common/process_start.h"
#include "http/report.h"
#include "updater/delta_job.h"
#include "updater/run_result.h"

namespace {

// Codes of ours for failures the library does not number. Its own results are at least 1000
// (error codes) or HTTP status codes, so these name nothing else.
constexpr int kFailedWithoutCode = 1;
constexpr int kNoDownloadObject = 2;
constexpr int kNoWorkDir = 3;
constexpr int kNotAPlainFile = 4;
constexpr int kBadExpectation = 5;  // UPGRADE_SIZE or UPGRADE_SHA256 names no size or digest
constexpr int kWrongSize = 6;       // the finished file is not of UPGRADE_SIZE
constexpr int kWrongDigest = 7;     // its SHA-256 is not UPGRADE_SHA256, or cannot be computed

constexpr UINT kNewVersionFlags = MB_OK;  // 0

constexpr wchar_t kLibraryName[] = L"Pandrel.dll";

std::wstring Number(std::int64_t value) { return std::to_wstring(value); }

// The delta's own name in the work directory: never taken for the full package.
std::wstring DeltaPackageName(const std::wstring& version) {
    return kPackageNamePrefix + version + kDeltaPackageSuffix;
}

// The bar's share that a delta's download fills: its bytes' share of what a fallback downloads
// in all (the delta and the full package), so that the bar moves with the bytes either way; half
// the bar without the full package's size. At least 1 %, at most half.
int DeltaShareOfBar(std::uint64_t deltaSize, std::uint64_t fullSize) {
    constexpr int kHalf = 50;
    if (fullSize == 0) return kHalf;
    const long double share = 100.0L * deltaSize / (static_cast<long double>(deltaSize) + fullSize);
    return std::clamp(static_cast<int>(share), 1, kHalf);
}

// UPGRADE_SIZE (decimal bytes) and UPGRADE_SHA256 (64 hex digits, either case); an absent or
// empty one is not given. nullopt, logged, when one is given but is no size or no digest.
std::optional<PackageExpectation> ReadExpectation(const std::wstring& commandLine) {
    constexpr std::size_t kShownChars = 80;
    PackageExpectation expected;
    const std::wstring size = GetTrimmedParam(commandLine, L"UPGRADE_SIZE");
    if (!size.empty()) {
        const std::optional<std::uint64_t> bytes = ParseDecimal(size);
        if (!bytes || *bytes == 0) {
            LogEvent(L"UPGRADE_SIZE is no size in bytes: \"" + size.substr(0, kShownChars) +
                     L"\": no download");
            return std::nullopt;
        }
        expected.size = *bytes;
    }
    const std::wstring digest = GetTrimmedParam(commandLine, L"UPGRADE_SHA256");
    if (!digest.empty()) {
        expected.sha256 = package_auth::FromHex<package_auth::kDigestBytes>(WideToUtf8(digest));
        if (!expected.sha256) {
            LogEvent(L"UPGRADE_SHA256 is no SHA-256 in hex: \"" + digest.substr(0, kShownChars) +
                     L"\": no download");
            return std::nullopt;
        }
    }
    return expected;
}

// The finished package checked against what the caller knows of it, through a handle that
// nobody can write to or delete meanwhile; a file that fails is removed through that handle, so
// nothing of it is recorded or left. 0 when it passes.
int CheckFinishedPackage(HANDLE file, const std::wstring& path, const PackageExpectation& expected,
                         const std::optional<package_auth::Digest>& taken) {
    int refused = 0;
    LARGE_INTEGER size{};
    if (expected.size != 0 && (!::GetFileSizeEx(file, &size) ||
                               static_cast<std::uint64_t>(size.QuadPart) != expected.size)) {
        LogEvent(L"the downloaded package has " + Number(size.QuadPart) +
                 L" bytes, not UPGRADE_SIZE " + Number(static_cast<std::int64_t>(expected.size)) +
                 L": " + path);
        refused = kWrongSize;
    } else if (expected.sha256) {
        std::uint32_t code = 0;
        const std::optional<package_auth::Digest> digest =
            taken ? taken : Sha256OfOpenFile(file, &code);
        if (!digest) {
            LogFailure(L"the SHA-256 of the downloaded package cannot be computed: " + path, code);
            refused = kWrongDigest;
        } else if (*digest != *expected.sha256) {
            LogEvent(L"the downloaded package's SHA-256 " +
                     Utf8ToWide(package_auth::ToHex(*digest)) + L" is not UPGRADE_SHA256 " +
                     Utf8ToWide(package_auth::ToHex(*expected.sha256)) + L": " + path);
            refused = kWrongDigest;
        } else {
            LogEvent(L"the downloaded package's SHA-256 is UPGRADE_SHA256");
        }
    }
    if (refused != 0 && !DeleteThrough(file)) {
        LogFailure(L"the refused package cannot be removed: " + path, ::GetLastError());
    }
    return refused;
}

// A new download object from Pandrel.dll beside the program, and only from there: the program
// runs elevated and must load no other DLL of that name. Null when there is none.
IDownloadObject* NewDownloadObject(UniqueModule& library) {
    if (!library) {
        const std::wstring dir = GetModuleDir();
        if (dir.empty()) return nullptr;
        const std::wstring path = dir + kLibraryName;
        // The library's own imports are looked for in its folder first, then in the system's.
        library.reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!library) {
            LogFailure(L"cannot load the download library " + path, ::GetLastError());
            return nullptr;
        }
    }
    using CreateFn = IDownloadObject* (*)();
    const auto create = BindFunction<CreateFn>(library.get(), "CreateDownloadObject");
    if (!create) {
        LogEvent(L"the download library has no CreateDownloadObject");
        return nullptr;
    }
    IDownloadObject* object = create();
    if (!object) LogEvent(L"the download library made no download object");
    return object;
}

// How the transfer went, for support: the route, the answer, the bytes, the time, the resumes.
void LogTransfer(IDownloadObject& object) {
    const DownloadRecord* record = object.GetRecord();
    const DownloadStatus* status = object.GetStatus();
    IDownloadProgress* progress = object.GetProgress();
    if (!record || !status) return;
    const std::wstring route =
        record->proxy[0] != L'\0' ? L"through the proxy " + std::wstring(record->proxy) : L"direct";
    std::wstring line =
        L"transfer: " + route + L", HTTP status " + Number(status->statusCode) + L", " +
        Number(static_cast<std::int64_t>(progress ? progress->GetReceived64() : 0)) + L" of " +
        Number(static_cast<std::int64_t>(status->totalSize)) + L" bytes in " +
        Number(record->elapsedMs) + L" ms, " + Number(record->resumes) + L" resumes, " +
        Number(record->restarts) + L" restarts, " + Number(record->redirects) + L" redirects, " +
        Number(record->parts) + L" parts at once, " + Number(record->partsRefused) +
        L" parts refused";
    if (record->systemError != 0) {
        line += L", system code " + Number(record->systemError) + L": " +
                SystemMessage(record->systemError);
    }
    LogEvent(line);
}

}  // namespace

bool CDownloadPhase::Run() {
    const std::wstring& commandLine = host_.command_line();
    const std::int32_t downloadType = GetParamInt(commandLine, L"DOWNLOAD_TYPE");
    switch (downloadType) {
        case download_type::kWithIcon: {
            const bool visible =
                GetParamInt(commandLine, L"INSTALL_TYPE") == install_type::kInteractive;
            LogEvent(visible ? L"DOWNLOAD_TYPE 1: downloading with the window shown"
                             : L"DOWNLOAD_TYPE 1: downloading with the icon");
            if (visible) {
                // A visible download: it cannot be cancelled, and the window shows it.
                host_.DisableCancelButtons();
                host_.PostShowUi(true);
            } else {
                host_.PostShowUi(false);
            }
            if (DownloadPackage() == kDownloaded) return true;
            host_.EndWithResult(refused_ ? RunResult::kRefused : RunResult::kDownloadFailed);
            if (visible) {
                host_.HideWindow();
                host_.ShowBox(L"msgtip_tip_updatefail", kUpdateFailFlags);
                // The user asked for nothing else when the run is ending.
                if (!host_.IsEnding()) {
                    LogEvent(L"starting the client");
                    StartClient();
                }
            }
            host_.PostEnd();
            return false;
        }
        case download_type::kSilent:
        case download_type::kSilentToo:
            LogEvent(L"DOWNLOAD_TYPE " + Number(downloadType) + L": downloading silently");
            if (DownloadPackage() == kDownloaded) return true;
            host_.EndWithResult(refused_ ? RunResult::kRefused : RunResult::kDownloadFailed);
            host_.PostEnd();
            return false;
        case download_type::kNewVersionOnly:
            LogEvent(L"DOWNLOAD_TYPE 5: only the news of a new version");
            host_.HideWindow();
            host_.ShowBox(L"msgtip_tip_newversion", kNewVersionFlags);
            host_.PostEnd();
            return false;
        default:
            LogEvent(L"DOWNLOAD_TYPE " + Number(downloadType) + L": no download");
            return true;
    }
}

int CDownloadPhase::DownloadPackage(bool fresh) {
    const std::wstring& commandLine = host_.command_line();
    const std::wstring& version = host_.version();
    const std::int32_t mode = GetParamInt(commandLine, L"DOWNLOAD_MODE");
    // A caller's mistake is found before anything is changed.
    const std::optional<PackageExpectation> expected = ReadExpectation(commandLine);
    if (!expected) return kBadExpectation;
    if (fresh && IsPackageReady(version, mode)) {
        LogEvent(L"the package of version " + version + L", DOWNLOAD_MODE " + Number(mode) +
                 L", lies complete in the work directory: no download");
        WriteSettingInt(L"DOWNLOAD_MODE", mode);
        WriteSettingInt(L"DOWNLOAD_TYPE", download_type::kPackageComplete);
        return kDownloaded;
    }
    WriteSettingInt(L"DOWNLOAD_TYPE", download_type::kNone);
    WriteSettingInt(L"INSTALL_TYPE", install_type::kNone);

    // Wiped and made anew: nothing an earlier run (or anyone) left there is used.
    const std::wstring workDir = GetWorkDir();
    if (workDir.empty()) {
        LogEvent(L"the work directory cannot be named within a path buffer: no download");
        return kNoWorkDir;
    }
    // Emptied while held, so that nobody can swap it for a link meanwhile; one that is missing,
    // or a link (removed as the link itself), is made anew.
    const HeldFolder* held = HoldWorkDir(false);
    if (!fresh) {
        // The fallback after a delta: the delta lies there, and is no harm.
    } else if (held) {
        if (!EmptyHeldFolder(*held)) {
            LogEvent(L"the work directory was not wholly emptied: " + workDir);
        }
    } else {
        if (!RemoveTree(workDir)) {
            LogEvent(L"the work directory was not wholly removed: " + workDir);
        }
        held = HoldWorkDir(true);
    }
    if (!held) {
        LogEvent(L"the work directory cannot be made, or is a link: no download");
        return kNoWorkDir;
    }
    if (mode == download_mode::kZipPackage && fresh) {
        if (std::optional<DownloadedPackage> delta = FetchDelta(*held, expected->size)) {
            delta_ = std::move(delta);
            RecordDownloaded(version, mode, true);
            return kDownloaded;
        }
    }
    const std::wstring name = kPackageNamePrefix + version;
    std::optional<DownloadedPackage> fetched;
    const int result = Fetch(GetParamString(commandLine, L"UPGRADE_URL"), *held, name, *expected,
                             mode == download_mode::kZipPackage, fetched);
    if (result != kDownloaded) return result;
    if (mode == download_mode::kZipPackage) {
        // A zip package is checked as soon as it is whole, through this handle, before it is
        // recorded: one that is refused never makes the client give way, and no box asks
        // anything of the user for it.
        if (!IsAcceptedArchive(fetched->file.get(), fetched->digest ? &*fetched->digest : nullptr,
                               false)) {
            refused_ = true;
            return kRefusedPackage;
        }
        fetched->path = GetPackagePath(version);
        downloaded_ = std::move(fetched);
    }
    RecordDownloaded(version, mode, fresh);
    return kDownloaded;
}

std::optional<DownloadedPackage> CDownloadPhase::FetchDelta(const HeldFolder& held,
                                                            std::uint64_t fullSize) {
    const std::wstring& commandLine = host_.command_line();
    std::wstring problem;
    const std::optional<DeltaJob> job = ReadDeltaJob(commandLine, &problem);
    if (!job) return std::nullopt;  // logged when it was kept
    // A delta is applied to the installation as it is now; a later install would need it again.
    const std::int32_t installType = GetParamInt(commandLine, L"INSTALL_TYPE");
    if (installType != install_type::kInteractive && installType != install_type::kSilent) {
        LogEvent(L"the install comes later: the full package is downloaded, not the delta");
        return std::nullopt;
    }
    PackageExpectation expected;
    expected.size = job->size;
    expected.sha256 = job->sha256;
    host_.SetProgressSpan(0, DeltaShareOfBar(job->size, fullSize));
    std::optional<DownloadedPackage> fetched;
    const int result =
        Fetch(job->url, held, DeltaPackageName(host_.version()), expected, true, fetched);
    // The full package's transfer takes a download object of its own.
    host_.DestroyDownloadObject();
    if (result != kDownloaded) {
        LogEvent(L"the delta was not downloaded (code " + Number(result) +
                 L"): the full package is downloaded");
        // It fills the bar from where the delta left it.
        host_.SetProgressSpan(0, 100);
        return std::nullopt;
    }
    if (!IsAcceptedArchive(fetched->file.get(), fetched->digest ? &*fetched->digest : nullptr,
                           true)) {
        LogEvent(L"the delta is refused: the full package is downloaded");
        host_.SetProgressSpan(0, 100);
        DeleteThrough(fetched->file.get());
        return std::nullopt;
    }
    fetched->path = JoinPath(held.path, DeltaPackageName(host_.version()));
    return fetched;
}

std::optional<DownloadedPackage> CDownloadPhase::FetchFullPackage() {
    host_.SetProgressSpan(0, 100);
    const int result = DownloadPackage(false);
    if (result != kDownloaded) {
        LogEvent(L"the full package could not be downloaded: code " + Number(result));
        return std::nullopt;
    }
    return TakeDownloaded();
}

int CDownloadPhase::Fetch(const std::wstring& url, const HeldFolder& held, const std::wstring& name,
                          const PackageExpectation& expected, bool zip,
                          std::optional<DownloadedPackage>& fetched) {
    const std::wstring package = JoinPath(held.reached, name);

    IDownloadObject* object = host_.download_object();
    if (!object) {
        object = NewDownloadObject(downloadLibrary_);
        if (!object) return kNoDownloadObject;
        if (!host_.AttachDownloadObject(object)) {
            object->Destroy();
            LogEvent(L"the run is ending: no download");
            return DOWNLOAD_ERROR_CANCELLED;
        }
    }
    object->SetObserver(host_.download_observer());
    object->SetOptions(0, 0, GetParamInt(host_.command_line(), L"DOWNLOAD_CONNECTIONS"), L"", L"");
    // The size bounds the transfer; without one the library's ceiling and free-space floor do.
    object->SetLimits(expected.size, 0, 0);
    // The file's handle and its digest as written, so that neither check reads it again.
    object->SetHandOver(DOWNLOAD_HAND_OVER_DIGEST | DOWNLOAD_HAND_OVER_FILE,
                        package_auth::kTailBytes);
    object->SetTarget(url.c_str(), package.c_str());

    LogEvent(L"downloading " + UrlWithoutQuery(url) + L" to " + package);
    host_.SetDownloading(true);
    const int ok = object->Perform(DOWNLOAD_PERFORM_BLOCKING);
    host_.SetDownloading(false);
    LogTransfer(*object);
    const DownloadStatus* status = object->GetStatus();
    if (!ok) {
        // The object stays the frame's: WM_DESTROY destroys it.
        const std::int32_t statusCode = status ? status->statusCode : 0;
        const std::int32_t errorCode = object->GetErrorCode();
        const std::uint32_t sum =
            static_cast<std::uint32_t>(statusCode) + static_cast<std::uint32_t>(errorCode);
        const int result = sum == 0 ? kFailedWithoutCode : static_cast<int>(sum);
        LogEvent(L"download failed: code " + Number(result) + L" (HTTP status " +
                 Number(statusCode) + L", error " + Number(errorCode) + L")");
        return result;
    }
    const std::uint64_t total = status ? status->totalSize : 0;
    if (total == 0) {
        LogEvent(L"the download ended with a total size of 0: no package");
        return kEmptyTransfer;
    }
    // The library's own handle on the file it created new in the held folder; else what is a
    // plain file there.
    UniqueFile finished(static_cast<HANDLE>(object->TakeFile()));
    if (!finished) {
        finished = OpenPlainFileIn(held, name, GENERIC_READ | DELETE, FILE_SHARE_READ, false);
    }
    if (!finished) {
        LogFailure(L"the downloaded package is no plain file of the work directory: " + package,
                   ::GetLastError());
        return kNotAPlainFile;
    }
    std::optional<package_auth::Digest> whole(package_auth::Digest{});
    if (object->GetDigest(total, whole->data()) == 0) whole.reset();
    if (const int refused = CheckFinishedPackage(finished.get(), package, expected, whole)) {
        return refused;
    }
    DownloadedPackage downloaded{package, std::move(finished), std::nullopt};
    if (zip) {
        downloaded.digest = TakeSignedPartDigest(downloaded.file.get(),
                                                 [&](std::uint64_t length, std::uint8_t* out) {
                                                     return object->GetDigest(length, out) != 0;
                                                 });
        LogEvent(downloaded.digest ? L"the package's signed part was hashed as it was written"
                                   : L"the package's signed part is to be read by its check");
    }
    LogEvent(L"downloaded " + Number(static_cast<std::int64_t>(total)) + L" bytes");
    fetched = std::move(downloaded);
    return kDownloaded;
}

void CDownloadPhase::RecordDownloaded(const std::wstring& version, std::int32_t mode, bool report) {
    host_.DestroyDownloadObject();
    WriteSettingString(L"VERSION", version);
    WriteSettingInt(L"DOWNLOAD_MODE", mode);
    WriteSettingInt(L"DOWNLOAD_TYPE", download_type::kPackageComplete);
    if (report) ReportDownloadComplete();
}

bool CDownloadPhase::IsAcceptedArchive(HANDLE file, const SignedPartDigest* taken, bool delta) {
    // The reader takes its own handle of the file; the size check above left the pointer
    // anywhere, which its reads at offsets do not mind.
    const UniqueArchive archive(OpenArchiveFile(UniqueFile(MakeInheritable(file).release())));
    if (!archive) {
        LogEvent(L"the downloaded package is no zip archive");
        return false;
    }
    PackageRelease release;
    return VerifyPackageRelease(archive.get(), GetModuleDir(), kClientProductName, host_.version(),
                                GetInstallRoot(), InstallFolderName(), release, taken,
                                delta ? ReleaseKind::kDelta : ReleaseKind::kFull) !=
           ReleaseRead::kRefused;
}

bool CDownloadPhase::IsPackageReady(const std::wstring& version, std::int32_t mode) {
    std::wstring storedVersion;
    std::int32_t storedType = 0;
    std::int32_t storedMode = 0;
    if (!ReadSettingVersion(storedVersion) || !ReadSettingInt(L"DOWNLOAD_TYPE", storedType) ||
        !ReadSettingInt(L"DOWNLOAD_MODE", storedMode)) {
        return false;
    }
    if (storedType != download_type::kPackageComplete || storedVersion != version ||
        storedMode != mode) {
        return false;
    }
    const std::wstring package = GetPackagePath(version);
    if (package.empty()) return false;
    // An install that was ended before it reset the settings (a crash, a power cut) may have
    // renamed the package already, to the extension of its kind: still the complete package,
    // which the install phase finds under either name.
    const std::wstring renamed = package + (mode == 1 ? L".exe" : L".zip");
    const bool exists = ::GetFileAttributesW(package.c_str()) != INVALID_FILE_ATTRIBUTES ||
                        ::GetFileAttributesW(renamed.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!exists) LogEvent(L"the settings record a package that is gone: " + package);
    return exists;
}

bool CDownloadPhase::RemoveTree(const std::wstring& folder) { return RemoveTreeNoFollow(folder); }

bool CDownloadPhase::ReportDownloadComplete() {
    return SendReport(GetParamString(host_.command_line(), L"UPGRADE_COMPLETE_URL"),
                      L"download-complete report");
}

bool CDownloadPhase::SendReport(const std::wstring& url, const wchar_t* what) {
    auto client = std::make_unique<CHttpClient>(url);
    SetReportTimeouts(*client);
    CHttpClient* report = host_.AttachReportClient(std::move(client));
    if (!report) {
        LogEvent(std::wstring(L"the run is ending: no ") + what);
        return false;
    }
    const bool sent = SendReportOn(*report, url, what);
    host_.ReleaseReportClient();
    return sent;
}
