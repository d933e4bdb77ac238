#pragma once
// IPhaseHost: what the download and install phases need from the window that runs them (the
// main frame, updater/main_frame.h): the job, the progress display, the window and its icon,
// message boxes, the end of the run, and the two objects whose end the window manages. Every
// operation is called on the worker thread.

#include <windows.h>

#include <memory>
#include <string>

#include "http/http_client.h"
#include "pandrel/pandrel.h"

enum class RunResult;

// The update-failed box of both phases: OK button, warning icon (0x30).
inline constexpr UINT kUpdateFailFlags = MB_OK | MB_ICONWARNING;

class IPhaseHost {
  public:
    // The answer of a box that the end of the run closed, or that was not shown because the run
    // is ending: neither IDYES nor IDRETRY, so every caller takes the cautious way.
    static constexpr int kEndedBoxAnswer = IDCANCEL;

    // The whole command line; every parameter is read from it.
    virtual const std::wstring& command_line() const = 0;
    // Its VERSION, checked to be usable as part of a file name.
    virtual const std::wstring& version() const = 0;

    // The bar and the percentage text (only the percentage while the window is not shown).
    virtual void ShowProgress(int percent) = 0;
    // Between two transfers: the download events that follow fill the bar from `from` to `to`
    // (percent), `from` raised to where the bar stands once the events before are shown; the bar
    // moves to that start. Until the first call a transfer fills the whole bar. So a run that
    // fetches a delta and then the full package in its place shows one progress that never goes
    // back.
    virtual void SetProgressSpan(int /*from*/, int /*to*/) {}
    // Disables the cancel and close elements of the window.
    virtual void DisableCancelButtons() = 0;
    // A message box over the window with the title "msgtip_tip_title" and the text of `textKey`;
    // the answer, or kEndedBoxAnswer when the run is ending or its end closed the box.
    virtual int ShowBox(const wchar_t* textKey, UINT flags) = 0;

    // Asks for the icon, and with `window` the window too; a hide that comes after the request
    // wins over it.
    virtual void PostShowUi(bool window) = 0;
    // Hides the window; returns once it is hidden. The downloading flag is cleared.
    virtual void HideWindow() = 0;
    // Shows the window (when it is skinned); returns once it is shown. The downloading flag is
    // cleared.
    virtual void ShowMainWindow() = 0;
    // While set, the icon's hover tip shows the progress.
    virtual void SetDownloading(bool on) = 0;

    // Ends the run (WM_DESTROY).
    virtual void PostEnd() = 0;
    // True once the end of the run has begun.
    virtual bool IsEnding() const = 0;
    // Waits `ms`, less when the run ends meanwhile; false when it is ending.
    virtual bool WaitUnlessEnding(DWORD ms) = 0;

    // What the download object reports its events to.
    virtual IHttpAsyncObserver* download_observer() = 0;
    // Hands the download object over; false, and the caller destroys it, when the run is ending.
    // It stays the host's until DestroyDownloadObject; the end of the run cancels it (Cancel must
    // return without waiting for Perform, and a Cancel before Perform makes Perform return at
    // once) and destroys one that is left.
    virtual bool AttachDownloadObject(IDownloadObject* object) = 0;
    virtual IDownloadObject* download_object() = 0;
    virtual void DestroyDownloadObject() = 0;

    // Hands the report client over: the pointer to use while the report runs, or null (and the
    // client is gone) when the run is ending. The end of the run aborts its request.
    virtual CHttpClient* AttachReportClient(std::unique_ptr<CHttpClient> client) = 0;
    // Takes it back and frees it, once its request has returned.
    virtual void ReleaseReportClient() = 0;

    // How the run ended, told once, before its end is posted: the exit code, and the result
    // request to UPGRADE_RESULT_URL when it names one.
    virtual void EndWithResult(RunResult /*result*/) {}

  protected:
    ~IPhaseHost() = default;
};
