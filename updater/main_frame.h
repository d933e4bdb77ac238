#pragma once
// CMainFrame: the updater's main window and the owner of one update run. Its window (hidden
// until a phase shows it) keeps the progress display, the notification-area icon and the end of
// the run; its worker thread runs the download phase (updater/download_phase.h) and then the
// install phase (updater/install_phase.h), which reach the window through the frame's
// IPhaseHost (updater/phase_host.h).
//
// Threads. The main thread handles every message of the window. The worker runs Run and the
// phases; it reaches the window by posted messages (WM_SHOWUI, WM_DESTROY, WM_PROGRESSSPAN), by
// ShowProgress and DisableCancelButtons (the engine's elements may be changed from any thread),
// by the sent WM_SETWINDOWSHOWN, which shows or hides the window on the main thread (so that
// every decision to show or hide it is taken there, in order), and by message boxes that it
// runs on its own thread over the window. The download library calls OnDownloadEvent on its own
// thread; the numbers cross to the main thread under a lock of their own.
//
// The end. WM_DESTROY (posted by the worker or the cancel handler, or sent when the window is
// destroyed) ends the run once: it marks the run as ending, aborts the report and cancels the
// transfer, ends a box the worker shows, and waits for the worker while the main thread keeps
// handling messages (the worker's calls on the window wait for the main thread), for at most
// kWorkerEndWaitMs. Then it destroys what the worker left, removes the icon and the property and
// posts the quit message. Once the run is ending, no box is shown any more and no new transfer
// or report starts.
//
// The download object and the report client have one owner, the frame, under `lock_`: the worker
// hands each over when it makes it (Attach...), uses it while the run goes on, and takes it back
// to destroy it; WM_DESTROY uses them under the same lock and destroys what is left once the
// worker has ended.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_handle.h"
#include "http/http_client.h"
#include "pandrel/pandrel.h"
#include "skorrin/skorrin.h"
#include "ui/thread_base.h"
#include "ui/tray.h"
#include "ui/window_base.h"
#include "updater/download_phase.h"
#include "updater/install_phase.h"
#include "updater/run_result.h"
#include "updater/phase_host.h"
#include "updater/transfer_line.h"

class CMainFrame : public WindowBase, public IHttpAsyncObserver, public CThreadBase {
  public:
    static constexpr DWORD kWorkerEndWaitMs = 30000;
    // The skin window of the main window, and its line under the bar during a download.
    static constexpr const wchar_t* kSkinWindow = L"luautoupdate_window";
    static constexpr const wchar_t* kTransferElement = L"luautoupdate_window_static_transfer";
    static constexpr int kEndedBoxAnswer = IPhaseHost::kEndedBoxAnswer;
    // Set (again) by every hover tip during a download, for 10 s. Nothing waits for it: its one
    // expiry only ends it, and so does the end of the run.
    static constexpr UINT_PTR kTrayTipTimer = 1112;

    explicit CMainFrame(std::wstring commandLine);
    ~CMainFrame() override;

    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

    // From the download library, on any thread: posts WM_DOWNLOADEVENT, the progress as a
    // percentage of the source's total, and keeps the byte counts for the progress line. Returns 1.
    int OnDownloadEvent(IDownloadObject* source, int event, int value) override;

    // The worker sequence: the download phase, then, when it answers continue, the install phase
    // and the end of the run.
    void Run() override;

    // The bar and the percentage text (only the percentage while the window is not shown). Main
    // thread, or the worker during the install.
    void ShowProgress(int percent);

    // The span the download events that follow fill (IPhaseHost::SetProgressSpan). Worker, between
    // two transfers.
    void SetProgressSpan(int from, int to);

    // Disables the cancel and close elements of the window. Any thread.
    void DisableCancelButtons();

    // The icon's callbacks and the tray tracker's hover and leave reports. Main thread.
    void OnTrayNotify(HWND window, LPARAM mouseMessage);

    // ---- The phases; worker thread. ----
    // Continue (true) or stop (false); on every path that answers stop it has posted the end.
    virtual bool DownloadPhase();
    virtual void InstallPhase();

    // ---- What the phases use (IPhaseHost); worker thread unless said otherwise. ----
    const std::wstring& command_line() const { return commandLine_; }
    // The usable VERSION of the command line, set before the worker starts.
    const std::wstring& version() const { return version_; }

    // A message box over the main window with the title "msgtip_tip_title" and the text of
    // `textKey`: the skinned box, or the system's (same flags, same answers) when no UI package is
    // loaded, with the built-in English texts, or when the package's skin cannot show the box,
    // with the package's texts. Returns the answer; kEndedBoxAnswer at once
    // when the run is ending, and when the end of the run closes the box.
    int ShowBox(const wchar_t* textKey, UINT flags);

    // Hides the window (window shown and downloading cleared); returns once it is hidden. A show
    // request posted before it and handled after it leaves the window hidden.
    void HideWindow();
    // Shows the window when it is skinned (window shown set, downloading cleared); without a UI
    // package the window stays hidden and the icon alone shows the run. Returns once it is done.
    void ShowMainWindow();
    // Posts WM_SHOWUI: the icon, and with `window` the window too.
    void PostShowUi(bool window);
    // Posts WM_DESTROY: the end of the run.
    void PostEnd();
    // While set, the icon's hover tip shows the progress.
    void SetDownloading(bool on) { downloading_ = on; }

    // True once the end of the run has begun. Any thread.
    bool IsEnding() const { return ending_; }
    // Waits `ms`, less when the run ends meanwhile; false when it is ending.
    bool WaitUnlessEnding(DWORD ms);

    // Hands the download object over to the frame; false, and the caller destroys it, when the
    // run is ending. The object stays the frame's until DestroyDownloadObject. WM_DESTROY calls
    // its Cancel under the frame's lock: Cancel must return without waiting for Perform (which
    // then returns), and a Cancel that comes before Perform must make Perform return at once.
    bool AttachDownloadObject(IDownloadObject* object);
    IDownloadObject* download_object();
    // Destroys it (after a good transfer); WM_DESTROY destroys one that is left.
    void DestroyDownloadObject();

    // Hands the report client over; the pointer to use while the report runs, or null (and the
    // client is gone) when the run is ending.
    CHttpClient* AttachReportClient(std::unique_ptr<CHttpClient> client);
    // Takes the client back and frees it, once its request has returned.
    void ReleaseReportClient();
    // Sets the exit code and sends the result request (updater/run_result.h).
    void EndWithResult(RunResult result);

    // ---- For tests and the start-up; main thread. ----
    int percent() const { return percent_; }
    bool window_shown() const { return windowShown_; }
    bool skinned() const { return skinned_; }
    const Tray& tray() const { return tray_; }
    // False when WM_DESTROY gave up waiting for the worker (the process then ends with it).
    bool worker_ended() const { return workerEnded_; }
    // How the install phase ended; kNothingInstalled until it has. Once the worker has ended.
    InstallOutcome install_outcome() const { return installOutcome_; }

  protected:
    // Bytes of the transfer, from OnDownloadEvent (any thread) to the main thread.
    struct TransferSample {
        std::uint64_t received = 0;
        std::uint64_t total = 0;
        std::uint64_t timeMs = 0;
        int percent = 0;
        int span = 0;  // the number of SetProgressSpan calls before it
    };

    // The frame as its phases see it.
    class PhaseHost;

    LRESULT OnInitDialog();
    void OnDestroy();
    void OnShowUi(WPARAM wParam);
    void OnSetWindowShown(bool shown);
    // Makes the window's visibility that of window shown. Main thread.
    void ApplyWindowShown();
    void OnDownloadEventMessage(WPARAM event, LPARAM value);
    void OnProgressSpan(int from, int to);
    // A transfer's percentage as a position in the span. Main thread.
    int SpanPosition(int percent) const;
    void OnTransferTimer();
    void ShowTransferLine(const TransferSample& sample);
    void ClearTransferLine();
    bool WaitForWorker();
    void EndWorkerBox();

    LRESULT OnMinimize(IUIPlugin* element, int value1, int value2);
    LRESULT OnCancel(IUIPlugin* element, int value1, int value2);
    static const NotifyMapEntry<CMainFrame> kNotifyMap[3];

    const std::wstring commandLine_;
    std::atomic<int> percent_{0};
    std::atomic<int> drawnPercent_{-1};  // what the bar and its text last showed
    std::atomic<bool> downloading_{false};
    std::wstring version_;
    // Written on the main thread only (WM_SHOWUI, WM_SETWINDOWSHOWN); read on any.
    std::atomic<bool> windowShown_{false};
    // Set by a hide, cleared by PostShowUi: a show request still on its way is stale.
    std::atomic<bool> hiddenAfterShowRequest_{false};
    Tray tray_;
    CMsgTrayPos trayTracker_;
    UniqueIcon trayIcon_;
    bool iconAdded_ = false;      // main thread
    bool applyingShown_ = false;  // main thread

    // Set on the main thread before the worker starts, read-only afterwards.
    bool skinned_ = false;
    TransferTexts transferTexts_;

    // The download object, the report client, the end and the box being shown.
    std::mutex lock_;
    IDownloadObject* downloadObject_ = nullptr;
    std::unique_ptr<CHttpClient> reportClient_;
    std::atomic<bool> ending_{false};
    bool boxShown_ = false;
    UINT boxFlags_ = 0;
    UniqueHandle endingEvent_;

    std::mutex sampleLock_;
    TransferSample sample_;      // under sampleLock_
    bool samplePosted_ = false;  // under sampleLock_: a WM_DOWNLOADEVENT for it is on its way
    int spansSet_ = 0;           // under sampleLock_: SetProgressSpan calls

    // Main thread only.
    enum class Teardown { None, Running, Done };
    Teardown teardown_ = Teardown::None;
    bool workerEnded_ = true;
    bool transferShown_ = false;
    std::uint64_t lastTotal_ = 0;
    // What the download events fill of the bar (WM_PROGRESSSPAN).
    int spanFrom_ = 0;
    int spanTo_ = 100;
    int spansShown_ = 0;
    TransferRateMeter rate_;

    // The phases and what they reach the frame through; the worker's. The download phase keeps
    // Pandrel.dll loaded while it lives, past the end of the run that destroys the download
    // object.
    std::unique_ptr<PhaseHost> host_;
    CDownloadPhase download_;
    CInstallPhase install_;
    InstallOutcome installOutcome_ = InstallOutcome::kNothingInstalled;
    // Written by the worker before it posts the end; read once the worker has ended.
    std::atomic<int> exitCode_{0};
};

// The text of a language key in the loaded UI package, or its built-in English text when there
// is no package or the package lacks the key. Any thread.
std::wstring UiText(const wchar_t* key);
