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
#include <string>

#include "common/unique_handle.h"
#include "updater/phase_host.h"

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
    int DownloadPackage();
    // True when the settings record a complete package of `version` fetched with `mode` and the
    // package path exists, or the package renamed by an install that did not end (".zip" for
    // mode 0, ".exe" for mode 1).
    bool IsPackageReady(const std::wstring& version, std::int32_t mode);
    // Removes `folder` and everything below it, never through a link (common/remove_tree.h);
    // true when it is gone.
    bool RemoveTree(const std::wstring& folder);
    // The POST without body to UPGRADE_COMPLETE_URL; true when the request succeeded.
    bool ReportDownloadComplete();
    // A POST without body to `url` (proxy, time-outs and the end of the run as for the
    // download-complete report), logged as `what`; true when the request succeeded.
    bool SendReport(const std::wstring& url, const wchar_t* what);

    // True once DownloadPackage refused the package it fetched.
    bool refused() const { return refused_; }

  private:
    // The whole check of the downloaded zip package open as `file` (read access).
    bool IsAcceptedArchive(HANDLE file);

    IPhaseHost& host_;
    bool refused_ = false;
    // Pandrel.dll, loaded from the program's own folder by the first download; kept while the
    // phase lives, since the download object lives until the end of the run.
    UniqueModule downloadLibrary_;
};
