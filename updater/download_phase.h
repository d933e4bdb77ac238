#pragma once
// CDownloadPhase: the first half of the worker sequence. From DOWNLOAD_TYPE it decides whether to
// download the package now (with the icon, with the window, or silently), to go straight on to
// the install, or only to tell the user that a new version exists. A download fetches the
// package from UPGRADE_URL into the work directory through Pandrel.dll, records in Upgrade.ini
// that a complete package of the version lies there, and reports it to UPGRADE_COMPLETE_URL.
//
// It runs on the worker thread and reaches the window only through its IPhaseHost.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/link_guard.h"
#include "common/unique_handle.h"
#include "package/package_auth.h"
#include "updater/phase_host.h"

// A zip package this run downloaded, for the install phase: the library's own handle, which
// nobody could write to since the library wrote it, and, when the library took it, the digest
// of its signed part, so that its check need not read it again.
struct DownloadedPackage {
    std::wstring path;  // the package path, without extension
    UniqueFile file;
    std::optional<SignedPartDigest> digest;
};

// What the caller knows of a package; each part may be missing (old callers pass neither).
struct PackageExpectation {
    std::uint64_t size = 0;  // 0: not given
    std::optional<package_auth::Digest> sha256;
    bool any() const { return size != 0 || sha256.has_value(); }
};

class CDownloadPhase {
  public:
    // Results of DownloadPackage, besides the library's own codes.
    static constexpr int kDownloaded = 0;
    static constexpr int kEmptyTransfer = 8;
    // A zip package whose signature or manifest is refused, checked once downloaded.
    static constexpr int kRefusedPackage = 9;

    explicit CDownloadPhase(IPhaseHost& host) : host_(host) {}
    CDownloadPhase(const CDownloadPhase&) = delete;
    CDownloadPhase& operator=(const CDownloadPhase&) = delete;

    // What DOWNLOAD_TYPE asks for: continue (true) with the install phase, or stop (false), the
    // end of the run posted on every path that answers stop.
    bool Run();

    // kDownloaded: the package of the version lies complete in the work directory (fetched now,
    // or found complete); kEmptyTransfer: the transfer ended with a total size of 0; any other
    // value: it failed (the library's status code plus its error code, or a code of ours when
    // those add up to 0, there is no download object, UPGRADE_SIZE or UPGRADE_SHA256 is
    // malformed, or the finished file is not of that size or digest).
    // With `fresh` false (the fallback after a delta that could not be used), the work directory
    // is kept as it is and no delta is tried.
    int DownloadPackage(bool fresh = true);
    // The full package fetched for the install after a delta that could not be used, in the same
    // run: nothing when it could not be.
    std::optional<DownloadedPackage> FetchFullPackage();
    // True when the settings record a complete package of `version` fetched with `mode` and the
    // package path exists, or the package renamed by an install that did not end (".zip" for
    // mode 0, ".exe" for mode 1).
    bool IsPackageReady(const std::wstring& version, std::int32_t mode);
    // Removes `folder` and everything below it, never through a link (common/remove_tree.h);
    // true when it is gone.
    bool RemoveTree(const std::wstring& folder);
    // The POST without body to UPGRADE_COMPLETE_URL; true when the request succeeded.
    bool ReportDownloadComplete();
    // The zip package DownloadPackage fetched now (none for one found complete, or a setup
    // program), handed over once.
    std::optional<DownloadedPackage> TakeDownloaded() { return std::exchange(downloaded_, {}); }
    // The delta package DownloadPackage fetched and checked instead (UPGRADE_DELTA_*), handed
    // over once; its path is its own name in the work directory.
    std::optional<DownloadedPackage> TakeDelta() { return std::exchange(delta_, {}); }
    // A POST without body to `url` (proxy, time-outs and the end of the run as for the
    // download-complete report), logged as `what`; true when the request succeeded.
    bool SendReport(const std::wstring& url, const wchar_t* what);

    // True once DownloadPackage refused the package it fetched.
    bool refused() const { return refused_; }

  private:
    // The whole check of the downloaded zip package open as `file` (read access), over the
    // digest taken while it was written when there is one.
    bool IsAcceptedArchive(HANDLE file, const SignedPartDigest* taken, bool delta);
    // The delta the command line offers, fetched, bounded by its size and digest, and checked,
    // when the install follows in this run; nothing, logged, when there is none or it failed.
    // Its download takes the bar's first share (the full package's size, `fullSize`, sizes it).
    std::optional<DownloadedPackage> FetchDelta(const HeldFolder& held, std::uint64_t fullSize);
    // One transfer of `url` into `name` in the held work directory, bounded and checked as
    // `expected` says; with `zip`, the signed part's digest taken too.
    int Fetch(const std::wstring& url, const HeldFolder& held, const std::wstring& name,
              const PackageExpectation& expected, bool zip,
              std::optional<DownloadedPackage>& fetched);
    void RecordDownloaded(const std::wstring& version, std::int32_t mode, bool report);

    IPhaseHost& host_;
    std::optional<DownloadedPackage> downloaded_;
    std::optional<DownloadedPackage> delta_;
    bool refused_ = false;
    // Pandrel.dll, loaded from the program's own folder by the first download; kept while the
    // phase lives, since the download object lives until the end of the run.
    UniqueModule downloadLibrary_;
};
