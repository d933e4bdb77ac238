#pragma once
// CInstallPhase: the second half of the worker sequence. From INSTALL_TYPE it decides whether to
// install the downloaded package now (interactively or silently), only to record an install for
// a later start, or to offer a restart of the client. An install of a zip package makes sure the
// client is not running, verifies and unpacks the package into a package folder of its own,
// moves the files over the install root with progress, and then starts the client, or the
// assistant when some file could not be replaced. A setup program is verified and started.
//
// It runs on the worker thread and reaches the window only through its IPhaseHost.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/link_guard.h"
#include "common/unique_handle.h"
#include "package/release_install.h"
#include "unzip/package_archive.h"
#include "updater/download_phase.h"
#include "updater/phase_host.h"

// How an install ended; the run's exit code and result request tell them apart
// (updater/run_result.h).
enum class InstallOutcome {
    // Nothing to install now: the download only recorded (INSTALL_TYPE 0 or 4), a restart
    // offered (3), another INSTALL_TYPE, or a DOWNLOAD_MODE that names no kind of package.
    kNothingInstalled,
    // Every file replaced and the client started, or the setup program started.
    kInstalled,
    // Some files were in use, or the installation did not match the release after the move:
    // the assistant finishes the move (or, when it cannot be started, the client runs without
    // them).
    kLeftToAssistant,
    // The package failed its check: missing, no zip, its signature or its manifest refused.
    // The settings are reset.
    kRefused,
    // The package checked out but could not be used: not unpacked, or no package folder. The
    // settings are reset.
    kUnusable,
    // The client still runs: the install given up with nothing changed.
    kClientStillRuns,
};

// The package archive, opened once in the held work directory and never through a link, and
// verified through that one handle: what is unpacked is exactly what was verified. The reader
// holds its base folder (the package folder) while it lives, so it is closed once unpacked.
struct VerifiedArchive {
    std::wstring path;  // P + ".zip"
    UniqueArchive archive;
    // The same file, open while the updater runs and passed to the assistant, which checks the
    // package again through it; its sharing keeps the archive from being changed meanwhile.
    UniqueHandle file;
    ReleaseRead read = ReleaseRead::kNoManifest;
    PackageRelease release;  // when read is kRead
};

class CInstallPhase {
  public:
    explicit CInstallPhase(IPhaseHost& host) : host_(host) {}
    CInstallPhase(const CInstallPhase&) = delete;
    CInstallPhase& operator=(const CInstallPhase&) = delete;

    // The package the download phase fetched in this run, if any: verified and unpacked through
    // its handle.
    // With it, the delta fetched instead (installed when it proves itself) and how to fetch the
    // full package in the same run when it does not.
    void HandOver(std::optional<DownloadedPackage> downloaded,
                  std::optional<DownloadedPackage> delta = std::nullopt,
                  std::function<std::optional<DownloadedPackage>()> fetchFull = {}) {
        downloaded_ = std::move(downloaded);
        delta_ = std::move(delta);
        fetchFull_ = std::move(fetchFull);
    }
    // What INSTALL_TYPE asks for, with the failure path of an unusable package (the settings
    // reset, the update-failed box in an interactive install, the client started).
    InstallOutcome Run();

    // Kind install_type::kInteractive or kSilent (common/update_types.h). By DOWNLOAD_MODE: a zip
    // package installed, a setup program started, or nothing for another mode (kNothingInstalled).
    InstallOutcome InstallPackage(int kind);
    // True means give up: the client still runs (after the user declined to retry, in an
    // interactive install), or the run is ending. False once the client is found stopped, the
    // update-in-progress semaphore then held until the process ends.
    bool CheckClientRunning(int kind);
    // Unpacks the archive of the package path, verified through the handle it is read through
    // (opened and verified now unless the install did so before the client check), into the
    // package folder, which it makes and holds; true when every entry was extracted from a
    // package that checked out.
    bool UnpackPackage(const std::wstring& packagePath);
    // Files below `dir`, never through a link; with `longestPath`, the longest path of a file
    // below it, relative to `dir`.
    std::uint32_t CountFiles(const std::wstring& dir, std::size_t* longestPath = nullptr);
    // The move's counts begun: total files = CountFiles of the package folder, nothing processed,
    // no copy failed. Returns the longest path of a file below it, relative to it.
    std::size_t CountPackage(const std::wstring& packagePath);
    // common/move_tree's move with the progress after every entry, as a percentage of the total
    // files (folders count as entries too, so it is capped at 100), and the copy-failed flag.
    void MoveTree(const std::wstring& src, const std::wstring& dst, bool failIfExists);

    // What the move counted.
    std::uint32_t total_files() const { return totalFiles_; }
    std::uint32_t processed_entries() const { return processedEntries_; }
    bool copy_failed() const { return copyFailed_; }
    // True once the assistant was started with UPGRADE_RESULT_URL: it sends the result.
    bool assistant_sends_result() const { return assistantSendsResult_; }

  private:
    class MoveEvents;

    InstallOutcome InstallSetupProgram();
    // The archive of the package path, renamed to ".zip", opened in the held work directory and
    // verified, its manifest read; nullopt, logged, when it is missing, no plain file, no zip or
    // refused.
    std::optional<VerifiedArchive> OpenVerifiedArchive(const std::wstring& packagePath);
    // `file` opened as `verified.path` read into it and verified as of `kind` (a delta must have
    // its manifest); false, logged, when it is no zip or refused.
    bool VerifyOpened(VerifiedArchive& verified, UniqueFile file,
                      const std::optional<SignedPartDigest>& taken, ReleaseKind kind);
    // The delta handed over, verified through its handle; nullopt, logged, when refused.
    std::optional<VerifiedArchive> OpenVerifiedDelta();
    // Builds the package folder from the verified delta in archive_: every unchanged file of the
    // manifest checked in the installation, each patch applied to its installed base, each whole
    // file unpacked, every result checked against the manifest. False, with `why`, on the first
    // mismatch.
    bool BuildFromDelta(const std::wstring& packagePath, std::wstring& why);
    // The fallback: the delta and the package folder let go, the full package fetched and
    // handed over; false when it could not be.
    bool FetchFullPackage(const std::wstring& why);
    // The release checked after the move: false, logged, when a file is not as released.
    bool CheckRelease(const ReleaseMoveEvents& events);
    bool StartAssistant();
    void RemovePackageFolder();

    IPhaseHost& host_;
    std::optional<DownloadedPackage> downloaded_;
    std::optional<DownloadedPackage> delta_;
    std::function<std::optional<DownloadedPackage>()> fetchFull_;
    // Held until the process ends.
    UniqueHandle updateInProgress_;
    std::optional<HeldFolder> packageFolder_;
    std::optional<VerifiedArchive> archive_;
    // Written by the move, on the worker.
    std::uint32_t totalFiles_ = 0;
    std::uint32_t processedEntries_ = 0;
    bool copyFailed_ = false;
    bool assistantSendsResult_ = false;
};
