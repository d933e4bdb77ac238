#include "updater/main_frame.h"

#include "http/report.h"

#include <algorithm>
#include <cwchar>
#include <utility>

#include "common/bind_function.h"
#include "common/client_contract.h"
#include "common/debug_trace.h"
#include "common/params.h"
#include "common/run_log.h"
#include "common/work_dir.h"
#include "ui/message_box.h"
#include "ui/messages.h"
#include "ui/ui_root.h"
#include "updater/delta_job.h"
#include "updater/resources.h"
#include "updater/ui_texts.h"

namespace {

// Elements of the skin window; one the skin lacks is skipped.
constexpr wchar_t kProgressBar[] = L"luautoupdate_window_progress_schedule";
constexpr wchar_t kProgressText[] = L"luautoupdate_window_static_info";
constexpr wchar_t kCancelButton[] = L"luautoupdate_window_button_cancel";
constexpr wchar_t kCloseButton[] = L"sysClose";

constexpr UINT kTrayTipTimerMs = 10000;
constexpr UINT kTrayTipTimeoutMs = 30000;
// Brings the rate down while a transfer stalls (no event arrives).
constexpr UINT_PTR kTransferTimer = 1113;
constexpr UINT kTransferTimerMs = 1000;
// How often the wait for the worker looks for a box to end.
constexpr DWORD kBoxCheckMs = 50;

// In 64 bits throughout: a package may be larger than 4 GiB.
int PercentOf(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    if (received >= total) return 100;
    // received < total: below 100 either way; the second form cannot overflow.
    return static_cast<int>(received <= UINT64_MAX / 100 ? received * 100 / total
                                                         : received / (total / 100));
}

// The answer of the system box's button that declines, by the box's buttons.
int DecliningButton(UINT flags) {
    switch (flags & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return IDNO;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        default:
            return IDCANCEL;
    }
}

BOOL CALLBACK EndBoxWindow(HWND window, LPARAM decline) {
    wchar_t name[32] = {};
    ::GetClassNameW(window, name, 32);
    if (std::wcscmp(name, kModalClassName) == 0) {
        ::PostMessageW(window, WM_ENDBOX, CMainFrame::kEndedBoxAnswer, 0);
    } else if (std::wcscmp(name, L"#32770") == 0) {
        const WPARAM button = *reinterpret_cast<const WPARAM*>(decline);
        ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
    return TRUE;
}

void PumpPending() {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The quit message comes at the end of the teardown that is waiting here.
        if (message.message == WM_QUIT) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

// The size the shell shows small icons at: on the taskbar's monitor where the system can tell.
HICON LoadTrayIcon() {
    using MetricsForDpiFn = int(WINAPI*)(int, UINT);
    using DpiForWindowFn = UINT(WINAPI*)(HWND);
    using DpiForSystemFn = UINT(WINAPI*)();
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    int size = ::GetSystemMetrics(SM_CXSMICON);
    if (const auto metricsForDpi =
            BindFunction<MetricsForDpiFn>(user32, "GetSystemMetricsForDpi")) {
        UINT dpi = 0;
        const HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
        if (const auto forWindow = BindFunction<DpiForWindowFn>(user32, "GetDpiForWindow");
            taskbar && forWindow) {
            dpi = forWindow(taskbar);
        }
        if (const auto forSystem = BindFunction<DpiForSystemFn>(user32, "GetDpiForSystem");
            dpi == 0 && forSystem) {
            dpi = forSystem();
        }
        if (dpi != 0) size = metricsForDpi(SM_CXSMICON, dpi);
    }
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                           MAKEINTRESOURCEW(IDI_LUAUTOUPDATE), IMAGE_ICON, size,
                                           size, LR_DEFAULTCOLOR));
}

void SetElementText(HWND window, const wchar_t* name, const std::wstring& text) {
    if (IUIPlugin* element = GetPluginByName(window, name)) {
        element->SetText(text.c_str());
        Plugin_Redraw(element, 1);
    }
}

}  // namespace

std::wstring UiText(const wchar_t* key) {
    IUIRoot* root = GetUiRoot();
    std::wstring text = root ? root->GetText(key) : L"";
    if (text.empty()) text = BuiltInText(key);
    return text;
}

class CMainFrame::PhaseHost final : public IPhaseHost {
  public:
    explicit PhaseHost(CMainFrame& frame) : frame_(frame) {}

    const std::wstring& command_line() const override { return frame_.command_line(); }
    const std::wstring& version() const override { return frame_.version(); }
    void ShowProgress(int percent) override { frame_.ShowProgress(percent); }
    void SetProgressSpan(int from, int to) override { frame_.SetProgressSpan(from, to); }
    void DisableCancelButtons() override { frame_.DisableCancelButtons(); }
    int ShowBox(const wchar_t* textKey, UINT flags) override {
        return frame_.ShowBox(textKey, flags);
    }
    void PostShowUi(bool window) override { frame_.PostShowUi(window); }
    void HideWindow() override { frame_.HideWindow(); }
    void ShowMainWindow() override { frame_.ShowMainWindow(); }
    void SetDownloading(bool on) override { frame_.SetDownloading(on); }
    void PostEnd() override { frame_.PostEnd(); }
    bool IsEnding() const override { return frame_.IsEnding(); }
    bool WaitUnlessEnding(DWORD ms) override { return frame_.WaitUnlessEnding(ms); }
    IHttpAsyncObserver* download_observer() override { return &frame_; }
    bool AttachDownloadObject(IDownloadObject* object) override {
        return frame_.AttachDownloadObject(object);
    }
    IDownloadObject* download_object() override { return frame_.download_object(); }
    void DestroyDownloadObject() override { frame_.DestroyDownloadObject(); }
    CHttpClient* AttachReportClient(std::unique_ptr<CHttpClient> client) override {
        return frame_.AttachReportClient(std::move(client));
    }
    void ReleaseReportClient() override { frame_.ReleaseReportClient(); }
    void EndWithResult(RunResult result) override { frame_.EndWithResult(result); }

  private:
    CMainFrame& frame_;
};

const NotifyMapEntry<CMainFrame> CMainFrame::kNotifyMap[3] = {
    {L"sysMin", UIN_CLICK, &CMainFrame::OnMinimize},
    {L"msgtip_control_button_cancelbtn", UIN_CLICK, &CMainFrame::OnCancel},
    // The progress window's own cancel button (disabled during visible downloads and installs).
    {kCancelButton, UIN_CLICK, &CMainFrame::OnCancel},
};

CMainFrame::CMainFrame(std::wstring commandLine)
    : commandLine_(std::move(commandLine)),
      endingEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      host_(std::make_unique<PhaseHost>(*this)),
      download_(*host_),
      install_(*host_) {}

CMainFrame::~CMainFrame() = default;

LRESULT CMainFrame::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case WM_SYSCOMMAND:
            // The caption's close command and Alt+F4 do nothing: the run ends by itself.
            if ((wParam & 0xFFF0) != SC_CLOSE) ::DefWindowProcW(window, message, wParam, lParam);
            return 0;
        case WM_TIMER:
            if (wParam == kTransferTimer) OnTransferTimer();
            // The tip's timer has nothing to do: its one expiry ends it.
            if (wParam == kTrayTipTimer) ::KillTimer(window, kTrayTipTimer);
            return 0;
        case WM_TRAYNOTIFY:
            OnTrayNotify(window, lParam);
            return 0;
        case WM_SHOWUI:
            OnShowUi(wParam);
            return 0;
        case WM_SETWINDOWSHOWN:
            OnSetWindowShown(wParam != 0);
            return 0;
        case WM_DOWNLOADEVENT:
            OnDownloadEventMessage(wParam, lParam);
            return 0;
        case WM_PROGRESSSPAN:
            OnProgressSpan(static_cast<int>(wParam), static_cast<int>(lParam));
            return 0;
        case WM_UINOTIFY:
            return DispatchUINotify(*this, kNotifyMap, wParam, lParam);
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

LRESULT CMainFrame::OnInitDialog() {
    ::SetPropW(hwnd_, kUpdaterInstanceName, reinterpret_cast<HANDLE>(1));
    version_ = GetParamString(commandLine_, L"VERSION");
    // It becomes part of file names: one that could name anything but one package file in the
    // work directory ends the run before anything is read, written or deleted.
    if (!IsUsableVersion(version_)) {
        LogEvent(version_.empty()
                     ? L"no VERSION: nothing to do"
                     : L"VERSION refused, it cannot name a package file: nothing done");
        ::PostMessageW(hwnd_, WM_DESTROY, 0, 0);
        return 0;
    }
    if (IUIRoot* root = GetUiRoot()) {
        skinned_ = WindowManager_Attach(root, hwnd_, kSkinWindow) != 0;
        if (!skinned_) LogEvent(L"the progress window has no skin: it stays hidden");
    }
    std::wstring* texts[] = {&transferTexts_.amount,      &transferTexts_.rate,
                             &transferTexts_.leftSeconds, &transferTexts_.leftMinutes,
                             &transferTexts_.leftHours,   &transferTexts_.separator};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        if (IUIRoot* root = GetUiRoot()) *texts[i] = root->GetText(kTransferTextKeys[i]);
    }
    if (!Start()) {
        LogFailure(L"the worker thread cannot be started", ::GetLastError());
        ::PostMessageW(hwnd_, WM_DESTROY, 0, 0);
    }
    return 0;
}

bool CMainFrame::DownloadPhase() {
    KeepOfferedDelta(commandLine_);
    return download_.Run();
}

void CMainFrame::InstallPhase() {
    install_.HandOver(download_.TakeDownloaded(), download_.TakeDelta(),
                      [this] { return download_.FetchFullPackage(); });
    installOutcome_ = install_.Run();
}

void CMainFrame::Run() {
    try {
        // Found now, or made later by the settings writers and the download phase; held from
        // then on.
        HoldWorkDir(false);
        if (DownloadPhase()) {
            InstallPhase();
            EndWithResult(ResultOf(installOutcome_));
            PostEnd();
        }
    } catch (...) {
        TraceDroppedException("LuAutoUpdate", "the worker");
        LogEvent(L"the worker stopped on an exception");
        PostEnd();
    }
}

void CMainFrame::EndWithResult(RunResult result) {
    exitCode_ = ExitCodeOf(result);
    const wchar_t* word = ResultWord(result);
    const std::wstring url = GetParamString(commandLine_, L"UPGRADE_RESULT_URL");
    if (word == nullptr || url.empty()) return;
    // The assistant finishes the install, and tells how it ended.
    if (install_.assistant_sends_result()) return;
    download_.SendReport(ResultUrl(url, word, version_), L"result request");
}

void CMainFrame::OnDestroy() {
    if (teardown_ != Teardown::None) return;  // a second end, or the nested one of the wait
    teardown_ = Teardown::Running;
    {
        std::lock_guard hold(lock_);
        ending_ = true;
        // A report in flight returns at once; a transfer is asked to stop.
        if (reportClient_) reportClient_->CloseHandles();
        if (downloadObject_) {
            LogEvent(L"the run ends: the transfer is cancelled");
            downloadObject_->Cancel();
        }
    }
    ::SetEvent(endingEvent_.get());
    ::KillTimer(hwnd_, kTransferTimer);
    ::KillTimer(hwnd_, kTrayTipTimer);

    workerEnded_ = WaitForWorker();
    if (workerEnded_) {
        std::lock_guard hold(lock_);
        if (downloadObject_) std::exchange(downloadObject_, nullptr)->Destroy();
        reportClient_.reset();
    } else {
        LogEvent(L"the worker did not end within " + std::to_wstring(kWorkerEndWaitMs / 1000) +
                 L" s; the run ends without it");
    }
    if (tray_.owner()) tray_.Notify(NIM_DELETE);
    ::RemovePropW(hwnd_, kUpdaterInstanceName);
    teardown_ = Teardown::Done;
    ::PostQuitMessage(exitCode_);
}

bool CMainFrame::WaitForWorker() {
    const HANDLE thread = thread_handle();
    if (!thread || !running()) return true;
    const ULONGLONG deadline = ::GetTickCount64() + kWorkerEndWaitMs;
    for (;;) {
        EndWorkerBox();
        PumpPending();
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
        const DWORD wait =
            static_cast<DWORD>(deadline - now < kBoxCheckMs ? deadline - now : kBoxCheckMs);
        const DWORD woke =
            ::MsgWaitForMultipleObjectsEx(1, &thread, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke == WAIT_FAILED) return false;
    }
}

void CMainFrame::EndWorkerBox() {
    UINT flags = 0;
    {
        std::lock_guard hold(lock_);
        if (!boxShown_) return;
        flags = boxFlags_;
    }
    WPARAM decline = static_cast<WPARAM>(DecliningButton(flags));
    // The box runs on the worker's thread: only a message to it can end it there, through its
    // own EndModal (the skinned box) or its own button (the system's).
    ::EnumThreadWindows(threadId_, &EndBoxWindow, reinterpret_cast<LPARAM>(&decline));
}

int CMainFrame::ShowBox(const wchar_t* textKey, UINT flags) {
    const std::wstring title = UiText(L"msgtip_tip_title");
    const std::wstring text = UiText(textKey);
    {
        std::lock_guard hold(lock_);
        if (ending_) return kEndedBoxAnswer;
        boxShown_ = true;
        boxFlags_ = flags;
    }
    int answer = 0;
    if (GetUiRoot()) answer = ShowMessageBox(title.c_str(), hwnd_, text.c_str(), flags);
    if (answer == 0) {
        // No package, or one whose skin cannot show the box: the system's, with the same texts.
        if (GetUiRoot()) LogEvent(L"the UI package cannot show the box: the system's is shown");
        answer = ::MessageBoxW(hwnd_, text.c_str(), title.c_str(), flags);
    }
    std::lock_guard hold(lock_);
    boxShown_ = false;
    return ending_ ? kEndedBoxAnswer : answer;
}

// Sent, not posted: the window is hidden (or shown) when the call returns, before a box that
// may follow; and the main thread decides, in order with the show requests it handles.
void CMainFrame::HideWindow() { ::SendMessageW(hwnd_, WM_SETWINDOWSHOWN, 0, 0); }

void CMainFrame::ShowMainWindow() { ::SendMessageW(hwnd_, WM_SETWINDOWSHOWN, 1, 0); }

void CMainFrame::OnSetWindowShown(bool shown) {
    downloading_ = false;
    if (shown) {
        if (!skinned_) return;
        windowShown_ = true;
    } else {
        // A WM_SHOWUI posted before this hide and handled after it must not show the window
        // again.
        hiddenAfterShowRequest_ = true;
        windowShown_ = false;
    }
    ApplyWindowShown();
}

void CMainFrame::ApplyWindowShown() {
    // Showing the window can wait on other threads (its activation reaches them), and a hide
    // that the worker sends meanwhile is handled inside that wait: the outer call then finds the
    // decision changed and applies the latest one.
    if (applyingShown_) return;
    applyingShown_ = true;
    for (;;) {
        const bool shown = windowShown_;
        ::ShowWindow(hwnd_, shown ? SW_SHOW : SW_HIDE);
        if (shown) ::UpdateWindow(hwnd_);
        if (windowShown_ == shown) break;
    }
    applyingShown_ = false;
}

void CMainFrame::PostShowUi(bool window) {
    hiddenAfterShowRequest_ = false;
    ::PostMessageW(hwnd_, WM_SHOWUI, window ? 1 : 0, 0);
}

void CMainFrame::PostEnd() { ::PostMessageW(hwnd_, WM_DESTROY, 0, 0); }

bool CMainFrame::WaitUnlessEnding(DWORD ms) {
    return ::WaitForSingleObject(endingEvent_.get(), ms) == WAIT_TIMEOUT;
}

bool CMainFrame::AttachDownloadObject(IDownloadObject* object) {
    std::lock_guard hold(lock_);
    if (ending_) return false;
    downloadObject_ = object;
    return true;
}

IDownloadObject* CMainFrame::download_object() {
    std::lock_guard hold(lock_);
    return downloadObject_;
}

void CMainFrame::DestroyDownloadObject() {
    std::lock_guard hold(lock_);
    if (downloadObject_) std::exchange(downloadObject_, nullptr)->Destroy();
}

CHttpClient* CMainFrame::AttachReportClient(std::unique_ptr<CHttpClient> client) {
    std::lock_guard hold(lock_);
    if (ending_) return nullptr;
    reportClient_ = std::move(client);
    return reportClient_.get();
}

void CMainFrame::ReleaseReportClient() {
    std::unique_ptr<CHttpClient> client;
    {
        std::lock_guard hold(lock_);
        client = std::move(reportClient_);
    }
}

void CMainFrame::OnShowUi(WPARAM wParam) {
    if (ending_) return;
    if (!iconAdded_) {
        iconAdded_ = true;
        trayIcon_.reset(LoadTrayIcon());
        tray_.AddIcon(hwnd_, UiText(L"tray_title").c_str(), trayIcon_.get());
        trayTracker_.SetTarget(hwnd_, kTrayIconId, WM_TRAYNOTIFY);
    }
    // A download may have begun meanwhile: its downloading flag stays.
    if (wParam != 0 && !hiddenAfterShowRequest_ && skinned_) {
        windowShown_ = true;
        ApplyWindowShown();
    }
}

int CMainFrame::OnDownloadEvent(IDownloadObject* source, int event, int value) {
    try {
        if (event == DOWNLOAD_EVENT_PROGRESS) {
            TransferSample sample;
            IDownloadProgress* progress = source ? source->GetProgress() : nullptr;
            const DownloadStatus* status = source ? source->GetStatus() : nullptr;
            sample.received = progress ? progress->GetReceived64() : 0;
            sample.total = status ? status->totalSize : 0;
            sample.timeMs = ::GetTickCount64();
            sample.percent = PercentOf(sample.received, sample.total);
            value = sample.percent;
            // One message on its way at a time: a library that reports every few kilobytes
            // must not fill the window's queue; the message shows the latest numbers.
            std::lock_guard hold(sampleLock_);
            sample.span = spansSet_;
            sample_ = sample;
            if (std::exchange(samplePosted_, true)) return 1;
        }
        ::PostMessageW(hwnd_, WM_DOWNLOADEVENT, static_cast<WPARAM>(event), value);
    } catch (...) {
        TraceDroppedException("LuAutoUpdate", "OnDownloadEvent");
    }
    return 1;
}

void CMainFrame::OnDownloadEventMessage(WPARAM event, LPARAM value) {
    switch (event) {
        case DOWNLOAD_EVENT_START:
            rate_.Reset();
            ClearTransferLine();
            ShowProgress(spanFrom_);
            return;
        case DOWNLOAD_EVENT_PROGRESS: {
            TransferSample sample;
            bool fromSource = false;
            {
                std::lock_guard hold(sampleLock_);
                // A message of the transfer before a span change leaves a later transfer's
                // numbers to that transfer's own message, and shows what it was posted with.
                if (samplePosted_ && sample_.span == spansShown_) {
                    fromSource = std::exchange(samplePosted_, false);
                    sample = sample_;
                }
            }
            if (fromSource) {
                rate_.Add(sample.timeMs, sample.received);
                ShowTransferLine(sample);
                value = sample.percent;
            }
            ShowProgress(SpanPosition(static_cast<int>(value)));
            return;
        }
        case DOWNLOAD_EVENT_FINISH:
            ClearTransferLine();
            ShowProgress(spanTo_);
            return;
        default:
            return;
    }
}

void CMainFrame::SetProgressSpan(int from, int to) {
    {
        // The next transfer posts a message of its own: one still on its way belongs to the
        // transfer before.
        std::lock_guard hold(sampleLock_);
        samplePosted_ = false;
        ++spansSet_;
    }
    ::PostMessageW(hwnd_, WM_PROGRESSSPAN, static_cast<WPARAM>(from), static_cast<LPARAM>(to));
}

void CMainFrame::OnProgressSpan(int from, int to) {
    ++spansShown_;
    spanFrom_ = std::clamp(std::max(from, percent_.load()), 0, 100);
    spanTo_ = std::clamp(to, spanFrom_, 100);
    LogEvent(L"the download's progress fills the bar from " + std::to_wstring(spanFrom_) + L" to " +
             std::to_wstring(spanTo_) + L" %");
    ShowProgress(spanFrom_);
}

int CMainFrame::SpanPosition(int percent) const {
    // The transfer's 0 to 100, placed within the span.
    return spanFrom_ + (spanTo_ - spanFrom_) * std::clamp(percent, 0, 100) / 100;
}

void CMainFrame::ShowTransferLine(const TransferSample& sample) {
    lastTotal_ = sample.total;
    if (!transferShown_) {
        transferShown_ = true;
        ::SetTimer(hwnd_, kTransferTimer, kTransferTimerMs, nullptr);
    }
    if (!windowShown_) return;
    SetElementText(
        hwnd_, kTransferElement,
        FormatTransferLine(transferTexts_, sample.received, sample.total, rate_.BytesPerSecond()));
}

void CMainFrame::OnTransferTimer() {
    if (!transferShown_) return;
    TransferSample sample;
    sample.received = rate_.received();
    sample.total = lastTotal_;
    rate_.Add(::GetTickCount64(), sample.received);
    ShowTransferLine(sample);
}

void CMainFrame::ClearTransferLine() {
    if (transferShown_) ::KillTimer(hwnd_, kTransferTimer);
    transferShown_ = false;
    rate_.Reset();
    SetElementText(hwnd_, kTransferElement, L"");
}

void CMainFrame::ShowProgress(int percent) {
    percent_ = percent;
    if (!windowShown_) return;
    // The move reports every entry: thousands of calls that mostly repeat the shown percentage,
    // each a redraw across threads.
    if (drawnPercent_.exchange(percent) == percent) return;
    if (IUIPlugin* bar = GetPluginByName(hwnd_, kProgressBar)) {
        bar->SetProgressValue(percent);
        Plugin_Redraw(bar, 1);
    }
    SetElementText(hwnd_, kProgressText,
                   UiText(L"luautoupdate_Progress") + L" " + std::to_wstring(percent) + L"%");
}

void CMainFrame::DisableCancelButtons() {
    for (const wchar_t* name : {kCancelButton, kCloseButton}) {
        if (IUIPlugin* element = GetPluginByName(hwnd_, name)) {
            element->SetDisabled(1);
            Plugin_Redraw(element, 1);
        }
    }
}

void CMainFrame::OnTrayNotify(HWND window, LPARAM mouseMessage) {
    switch (mouseMessage) {
        case WM_MOUSEMOVE:
            trayTracker_.OnMouseMove();
            return;
        case WM_LBUTTONDOWN:
            ::SetActiveWindow(window);
            ::SetForegroundWindow(window);
            ::BringWindowToTop(window);
            ::SetFocus(window);
            // Brings back a window that "sysMin" hid.
            if (windowShown_) ::ShowWindow(window, SW_SHOW);
            return;
        case WM_MOUSEHOVER: {
            if (!downloading_) return;
            BalloonInfo balloon{};
            const std::wstring text =
                UiText(L"tray_tip_progress") + std::to_wstring(percent_) + L"%";
            const std::wstring title = UiText(L"tray_tip_title");
            ::wcsncpy(balloon.text, text.c_str(), std::size(balloon.text) - 1);
            ::wcsncpy(balloon.title, title.c_str(), std::size(balloon.title) - 1);
            balloon.timeout = kTrayTipTimeoutMs;
            balloon.infoFlags = NIIF_USER;
            tray_.ShowBalloon(balloon);
            ::SetTimer(window, kTrayTipTimer, kTrayTipTimerMs, nullptr);
            return;
        }
        default:
            return;
    }
}

LRESULT CMainFrame::OnMinimize(IUIPlugin*, int, int) {
    AnimateToTray(hwnd_);
    return 0;
}

LRESULT CMainFrame::OnCancel(IUIPlugin*, int, int) {
    PostEnd();
    return 0;
}
