// The main window driven in this process as start-up creates it, with the UI package loaded (or
// not): its messages, the progress display, and the end of a run while the worker is busy (a
// box, a transfer, a report to a server that sends a byte a second).

#include "updater/main_frame.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/client_contract.h"
#include "common/fixed_buffer.h"
#include "common/paths.h"
#include "common/work_dir.h"
#include "http/http_test_support.h"
#include "skorrin/accessible_test_support.h"
#include "skorrin/skorrin.h"
#include "testing/frame_test_support.h"
#include "testing/package_server.h"
#include "testing/test_support.h"
#include "ui/messages.h"
#include "ui/test_pump.h"
#include "ui/tray.h"
#include "ui/ui_root.h"
#include "updater/startup.h"
#include "updater/transfer_line.h"
#include "updater/ui_texts.h"

namespace {

using luau_test::WaitUntil;

constexpr DWORD kEndWithinMs = 5000;

std::wstring TextOf(IUIPlugin* element) {
    return ReadFixedBuffer<512>([&](wchar_t* b, DWORD n) { return element->GetText(b, n); })
        .value_or(L"<none>");
}

struct ClassSearch {
    const wchar_t* className;
    HWND found;
};

BOOL CALLBACK TakeWindowOfClass(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<ClassSearch*>(parameter);
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    if (std::wstring(name) != search->className || !::IsWindowVisible(window)) return TRUE;
    search->found = window;
    return FALSE;
}

// A visible window of that class on the thread; null when there is none.
HWND WindowOfClass(DWORD threadId, const wchar_t* className) {
    ClassSearch search{className, nullptr};
    ::EnumThreadWindows(threadId, &TakeWindowOfClass, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Holds the main thread's first show of a window until the worker says its hide is done, and
// handles what is sent to the thread meanwhile, as a show does that waits on another thread (its
// activation reaches other threads): the worst moment for a hide to come.
struct ShowHold {
    HWND window = nullptr;
    DWORD thread = ::GetCurrentThreadId();
    bool used = false;  // on `thread`
    UniqueHandle showing{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle hideDone{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::unique_ptr<luau_test::ImportHook> hook;
};
ShowHold* g_showHold = nullptr;

BOOL WINAPI HoldingShowWindow(HWND window, int command) {
    ShowHold& hold = *g_showHold;
    if (command == SW_SHOW && ::GetCurrentThreadId() == hold.thread && window == hold.window &&
        !std::exchange(hold.used, true)) {
        ::SetEvent(hold.showing.get());
        const HANDLE done = hold.hideDone.get();
        const ULONGLONG deadline = ::GetTickCount64() + 10000;
        while (::WaitForSingleObject(done, 0) == WAIT_TIMEOUT && ::GetTickCount64() < deadline) {
            MSG message{};
            ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            ::MsgWaitForMultipleObjects(1, &done, FALSE, 10, QS_SENDMESSAGE);
        }
    }
    using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
    return reinterpret_cast<ShowWindowFn>(hold.hook->original())(window, command);
}

using updater_test::FakeSource;
using updater_test::PumpUntil;
using updater_test::PumpUntilQuit;
using updater_test::TestFrame;

class MainFrameTest : public testing::Test {
  protected:
    // The frame's worker runs on the process's desktop, as in the program: so do its windows.
    void TearDown() override {
        if (frame_ && ::IsWindow(frame_->hwnd()) && !frame_->IsEnding()) {
            ::PostMessageW(frame_->hwnd(), WM_DESTROY, 0, 0);
            PumpUntilQuit(kEndWithinMs);
        }
        // A frame whose worker could not be stopped stays, as it does in the program.
        if (frame_ && !frame_->worker_ended()) frame_.release();
        frame_.reset();
        SetUiRoot(nullptr);
        if (root_) root_->Unload();
        ReleaseWorkDir();
    }

    void LoadPackage(bool english = false) {
        root_ = LoadUI(L"LuAutoUpdate", english ? 1033 : 2052, 1, english ? L"_en" : L"");
        ASSERT_NE(root_, nullptr);
        SetUiRoot(root_);
    }

    TestFrame& Start(const std::wstring& commandLine,
                     std::function<bool(TestFrame&)> download = nullptr) {
        frame_ = std::make_unique<TestFrame>(commandLine);
        frame_->download = std::move(download);
        EXPECT_TRUE(CreateMainWindow(*frame_, ::GetModuleHandleW(nullptr)));
        return *frame_;
    }

    HWND window() const { return frame_->hwnd(); }
    IUIPlugin* Element(const wchar_t* name) const { return GetPluginByName(window(), name); }

    // Ends the run as `how` asks and measures how long until the quit message.
    ULONGLONG EndAndMeasure(UINT how) {
        const ULONGLONG start = ::GetTickCount64();
        ::PostMessageW(window(), how, 0, 0);
        EXPECT_TRUE(PumpUntilQuit(kEndWithinMs + 5000));
        return ::GetTickCount64() - start;
    }

    // Ends the run and unloads the package, for a test that starts another.
    void EndRunAndUnload() {
        ::PostMessageW(window(), WM_DESTROY, 0, 0);
        EXPECT_TRUE(PumpUntilQuit(kEndWithinMs));
        frame_.reset();
        SetUiRoot(nullptr);
        root_->Unload();
        root_ = nullptr;
    }

    void ExpectTornDown() {
        EXPECT_TRUE(frame_->worker_ended());
        EXPECT_EQ(::WaitForSingleObject(frame_->thread_handle(), 0), WAIT_OBJECT_0);
        if (::IsWindow(window())) {
            EXPECT_EQ(::GetPropW(window(), kUpdaterInstanceName), nullptr);
        }
    }

    IUIRoot* root_ = nullptr;
    std::unique_ptr<TestFrame> frame_;
};

TEST_F(MainFrameTest, ShowUiAddsTheIconOnceAndShowsTheWindowAtTheSecond) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    EXPECT_NE(::GetPropW(window(), kUpdaterInstanceName), nullptr);
    EXPECT_TRUE(frame_->skinned());

    ::PostMessageW(window(), WM_SHOWUI, 0, 0);
    ui_test::PumpFor(100);
    EXPECT_EQ(frame_->tray().owner(), window());
    EXPECT_EQ(frame_->tray().icon_id(), 107u);
    EXPECT_EQ(frame_->tray().tip(), root_->GetText(L"tray_title"));
    const HICON icon = frame_->tray().icon();
    EXPECT_NE(icon, nullptr) << "icon 107 of the resources";
    EXPECT_FALSE(::IsWindowVisible(window()));

    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    ui_test::PumpFor(100);
    EXPECT_TRUE(::IsWindowVisible(window()));
    EXPECT_TRUE(frame_->window_shown());
    EXPECT_EQ(frame_->tray().icon(), icon) << "the icon was added once";
}

// A download that fails at once hides the window before the show request posted at its start
// is handled: the window stays hidden (the box comes over it), the icon still comes.
TEST_F(MainFrameTest, AShowRequestHandledAfterAHideLeavesTheWindowHidden) {
    LoadPackage();
    std::atomic<bool> hidden{false};
    Start(L"/VERSION=1.0", [&](TestFrame& frame) {
        frame.PostShowUi(true);
        frame.HideWindow();
        hidden = true;
        while (frame.WaitUnlessEnding(10000)) {
        }
        return false;
    });
    // Only sent messages until the worker has hidden the window: the posted show comes after.
    const ULONGLONG deadline = ::GetTickCount64() + 10000;
    while (!hidden && ::GetTickCount64() < deadline) {
        MSG message{};
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
    }
    ASSERT_TRUE(hidden);
    ui_test::PumpFor(200);
    EXPECT_FALSE(::IsWindowVisible(window()));
    EXPECT_FALSE(frame_->window_shown());
    EXPECT_EQ(frame_->tray().owner(), window()) << "the icon is still added";
}

// The same hide while the main thread is in the middle of showing the window for the request:
// the hide still wins, and the window ends hidden behind the box that follows it.
TEST_F(MainFrameTest, AHideDuringTheShowOfARequestLeavesTheWindowHidden) {
    LoadPackage();
    ShowHold hold;
    g_showHold = &hold;
    hold.hook = std::make_unique<luau_test::ImportHook>(
        "user32.dll", "ShowWindow", reinterpret_cast<void*>(&HoldingShowWindow));
    Start(L"/VERSION=1.0", [&](TestFrame& frame) {
        frame.PostShowUi(true);
        // As a download that fails at once.
        if (::WaitForSingleObject(hold.showing.get(), 10000) == WAIT_OBJECT_0) frame.HideWindow();
        ::SetEvent(hold.hideDone.get());
        while (frame.WaitUnlessEnding(10000)) {
        }
        return false;
    });
    hold.window = window();
    // The show request's handling has returned by the time the pump looks at the event again.
    ASSERT_TRUE(
        PumpUntil([&] { return ::WaitForSingleObject(hold.hideDone.get(), 0) == WAIT_OBJECT_0; }));
    EXPECT_TRUE(hold.used) << "the hide came while the window was being shown";
    EXPECT_FALSE(::IsWindowVisible(window()));
    EXPECT_FALSE(frame_->window_shown());
    hold.hook.reset();
    g_showHold = nullptr;
}

TEST_F(MainFrameTest, HoverTipShowsThePercentageOnlyDuringADownload) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    ::PostMessageW(window(), WM_SHOWUI, 0, 0);
    ::PostMessageW(window(), WM_DOWNLOADEVENT, DOWNLOAD_EVENT_PROGRESS, 40);
    ::PostMessageW(window(), WM_TRAYNOTIFY, kTrayIconId, WM_MOUSEHOVER);
    ui_test::PumpFor(100);
    EXPECT_STREQ(frame_->tray().info_text(), L"") << "no download, no tip";

    // The window shown once the download has begun: it is still a download.
    frame_->SetDownloading(true);
    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    ::PostMessageW(window(), WM_TRAYNOTIFY, kTrayIconId, WM_MOUSEHOVER);
    ui_test::PumpFor(100);
    EXPECT_EQ(frame_->tray().info_text(),
              std::wstring(root_->GetText(L"tray_tip_progress")) + L"40%");
    EXPECT_STREQ(frame_->tray().info_title(), root_->GetText(L"tray_tip_title"));
    EXPECT_EQ(frame_->tray().timeout(), 30000u);
    EXPECT_EQ(frame_->tray().info_flags(), static_cast<DWORD>(NIIF_USER));

    // The tip's timer has nothing to do: its first expiry ends it.
    ::PostMessageW(window(), WM_TIMER, CMainFrame::kTrayTipTimer, 0);
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_FALSE(::KillTimer(window(), CMainFrame::kTrayTipTimer)) << "one expiry ends it";
    // Set again by the next tip, it ends with the run.
    ::PostMessageW(window(), WM_TRAYNOTIFY, kTrayIconId, WM_MOUSEHOVER);
    ::PostMessageW(window(), WM_DESTROY, 0, 0);
    EXPECT_TRUE(PumpUntilQuit(kEndWithinMs));
    EXPECT_FALSE(::KillTimer(window(), CMainFrame::kTrayTipTimer)) << "the end of the run ends it";
}

TEST_F(MainFrameTest, DownloadEventsMoveTheBarOnlyWhileTheWindowIsShown) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    IUIPlugin* bar = Element(L"luautoupdate_window_progress_schedule");
    IUIPlugin* info = Element(L"luautoupdate_window_static_info");
    ASSERT_TRUE(bar && info);
    const std::wstring prefix = root_->GetText(L"luautoupdate_Progress");

    // Hidden: only the percentage changes.
    ::PostMessageW(window(), WM_DOWNLOADEVENT, DOWNLOAD_EVENT_PROGRESS, 40);
    ui_test::PumpFor(50);
    EXPECT_EQ(frame_->percent(), 40);
    EXPECT_EQ(bar->GetProgressValue(), 0);

    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    const std::pair<WPARAM, int> steps[] = {
        {DOWNLOAD_EVENT_START, 0}, {DOWNLOAD_EVENT_PROGRESS, 57}, {DOWNLOAD_EVENT_FINISH, 100}};
    for (const auto& [event, shown] : steps) {
        ::PostMessageW(window(), WM_DOWNLOADEVENT, event, 57);
        ui_test::PumpFor(50);
        EXPECT_EQ(bar->GetProgressValue(), shown);
        EXPECT_EQ(TextOf(info), prefix + L" " + std::to_wstring(shown) + L"%");
        EXPECT_EQ(frame_->percent(), shown);
    }
    ::PostMessageW(window(), WM_DOWNLOADEVENT, 3, 20);  // another event: no change
    ui_test::PumpFor(50);
    EXPECT_EQ(bar->GetProgressValue(), 100);
    EXPECT_EQ(frame_->percent(), 100);
}

TEST_F(MainFrameTest, ProgressOfTheSourceAndTheTransferLine) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    ui_test::PumpFor(50);
    FakeSource source;
    source.received = 50'000'000;
    source.status.totalSize = 60'000'000;
    // From another thread, as the download library calls it.
    std::thread([&] {
        frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_START, 0);
        EXPECT_EQ(frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0), 1);
    }).join();
    ui_test::PumpFor(100);
    EXPECT_EQ(frame_->percent(), 83) << "50,000,000 of 60,000,000 without overflow";
    IUIPlugin* line = Element(CMainFrame::kTransferElement);
    ASSERT_NE(line, nullptr);
    TransferTexts texts;
    texts.amount = root_->GetText(L"luautoupdate_transfer_amount");
    EXPECT_EQ(TextOf(line), FormatTransferLine(texts, 50'000'000, 60'000'000, std::nullopt))
        << "no rate before a second has passed";

    // A second later the rate is known, and with it the time left.
    source.received = 51'048'576;
    ::Sleep(1100);
    frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
    ui_test::PumpFor(100);
    const std::wstring shown = TextOf(line);
    EXPECT_NE(shown.find(root_->GetText(L"luautoupdate_transfer_separator")), std::wstring::npos)
        << luau_test::Narrow(shown);

    source.status.totalSize = 0;
    frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
    ui_test::PumpFor(100);
    EXPECT_EQ(frame_->percent(), 0) << "total 0";

    frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_FINISH, 0);
    ui_test::PumpFor(100);
    EXPECT_EQ(frame_->percent(), 100);
    EXPECT_EQ(TextOf(line), L"") << "the line goes with the transfer";
}

// A package past 4 GiB: the percentage and the line come from all 64 bits of the counts.
TEST_F(MainFrameTest, ProgressOfAPackagePastFourGiB) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    ui_test::PumpFor(50);
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    FakeSource source;
    source.status.totalSize = 5 * kGiB;
    IUIPlugin* line = Element(CMainFrame::kTransferElement);
    IUIPlugin* bar = Element(L"luautoupdate_window_progress_schedule");
    ASSERT_NE(line, nullptr);
    ASSERT_NE(bar, nullptr);
    TransferTexts texts;
    texts.amount = root_->GetText(L"luautoupdate_transfer_amount");
    const struct {
        std::uint64_t received;
        int percent;
    } steps[] = {{kGiB, 20}, {5 * kGiB / 2, 50}, {9 * kGiB / 2, 90}, {5 * kGiB - 1, 99}};
    frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_START, 0);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.received);
        source.received = step.received;
        std::thread([&] { frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0); }).join();
        EXPECT_TRUE(PumpUntil([&] { return frame_->percent() == step.percent; }, 2000))
            << frame_->percent();
        EXPECT_EQ(bar->GetProgressValue(), step.percent);
        EXPECT_EQ(
            TextOf(line).rfind(FormatTransferLine(texts, step.received, 5 * kGiB, std::nullopt), 0),
            0u)
            << luau_test::Narrow(TextOf(line));
    }
}

TEST_F(MainFrameTest, TheLongestTransferLineFitsItsElement) {
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "en" : "zh");
        LoadPackage(english);
        Start(L"/VERSION=1.0");
        TransferTexts texts;
        std::wstring* fields[] = {&texts.amount,      &texts.rate,      &texts.leftSeconds,
                                  &texts.leftMinutes, &texts.leftHours, &texts.separator};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            *fields[i] = root_->GetText(kTransferTextKeys[i]);
        }
        IUIPlugin* line = Element(CMainFrame::kTransferElement);
        ASSERT_NE(line, nullptr);
        // "1023.9 MB of 2.0 GB · 1023.4 KB/s · about 18 min left", and one with hours.
        const std::wstring longest =
            FormatTransferLine(texts, 1'073'636'966, 2'147'000'000, 1'048'000.0);
        const std::wstring worst = FormatTransferLine(texts, 104'857'600, 1'073'636'966, 3000.0);
        for (const std::wstring& text : {longest, worst}) {
            line->SetText(text.c_str());
            SIZE extent{};
            line->GetTextExtent(&extent);
            RECT r{};
            line->GetRect(&r);
            EXPECT_LE(extent.cx, r.right - r.left) << luau_test::Narrow(text);
        }
        EndRunAndUnload();
    }
}

TEST_F(MainFrameTest, ManyProgressEventsKeepOneMessageOnItsWay) {
    Start(L"/VERSION=1.0");
    FakeSource source;
    source.status.totalSize = 1000;
    std::thread([&] {
        for (std::uint32_t i = 1; i <= 20000; ++i) {
            source.received = i % 1001;
            frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
        }
        source.received = 1000;
        frame_->OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
    }).join();
    EXPECT_TRUE(PumpUntil([&] { return frame_->percent() == 100; }, 2000));
}

// A delta's download and the full package's in its place, as the download phase runs them: the
// delta fills the bar's first share, the full package the rest from where the bar stands. Every
// message the worker posted is handled one at a time, the events of the delta still on their
// way when the full package's begin: the bar never goes back, and it ends full.
TEST_F(MainFrameTest, ADeltaAndTheFullPackageInItsPlaceFillOneBar) {
    FakeSource delta;
    delta.status.totalSize = 4000;
    FakeSource full;
    full.status.totalSize = 100'000;
    UniqueHandle posted(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Start(L"/VERSION=1.0", [&](TestFrame& f) {
        f.SetProgressSpan(0, 20);
        f.OnDownloadEvent(&delta, DOWNLOAD_EVENT_START, 0);
        delta.received = 2000;
        f.OnDownloadEvent(&delta, DOWNLOAD_EVENT_PROGRESS, 0);
        delta.received = 4000;
        f.OnDownloadEvent(&delta, DOWNLOAD_EVENT_PROGRESS, 0);  // one message is on its way
        f.OnDownloadEvent(&delta, DOWNLOAD_EVENT_FINISH, 0);
        // Refused: the full package fills the rest.
        f.SetProgressSpan(0, 100);
        f.OnDownloadEvent(&full, DOWNLOAD_EVENT_START, 0);
        full.received = 10'000;
        f.OnDownloadEvent(&full, DOWNLOAD_EVENT_PROGRESS, 0);
        full.received = 50'000;
        f.OnDownloadEvent(&full, DOWNLOAD_EVENT_PROGRESS, 0);  // its message shows the latest
        ::SetEvent(posted.get());
        return false;
    });
    ASSERT_EQ(::WaitForSingleObject(posted.get(), kEndWithinMs), WAIT_OBJECT_0);
    std::vector<int> shown{frame_->percent()};
    const auto handleQueued = [&] {
        for (MSG message{}; ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);) {
            ::DispatchMessageW(&message);
            if (frame_->percent() != shown.back()) shown.push_back(frame_->percent());
        }
    };
    handleQueued();
    EXPECT_EQ(shown, (std::vector<int>{0, 10, 20, 60}));
    // The rest, from the library's thread.
    full.received = 100'000;
    std::thread([&] { frame_->OnDownloadEvent(&full, DOWNLOAD_EVENT_FINISH, 0); }).join();
    handleQueued();
    EXPECT_EQ(shown, (std::vector<int>{0, 10, 20, 60, 100}));
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

TEST_F(MainFrameTest, CaptionCloseIsIgnoredAndWindowCloseEndsTheRun) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    ::SendMessageW(window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    // What the caption's close posted is handled by now; only an end of the run could end the
    // worker's wait, and none has begun.
    EXPECT_TRUE(ui_test::PumpPosted());
    EXPECT_FALSE(frame_->IsEnding());
    MSG quit{};
    EXPECT_FALSE(::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
    EXPECT_TRUE(::IsWindow(window()));
    ::PostMessageW(window(), WM_SHOWUI, 0, 0);
    ui_test::PumpFor(50);

    EXPECT_LT(EndAndMeasure(WM_CLOSE), kEndWithinMs);
    EXPECT_FALSE(::IsWindow(window()));
    ExpectTornDown();
}

TEST_F(MainFrameTest, CancelButtonOfTheProgressWindowEndsTheRun) {
    LoadPackage();
    Start(L"/VERSION=1.0");
    IUIPlugin* cancel = Element(L"luautoupdate_window_button_cancel");
    ASSERT_NE(cancel, nullptr);
    UINotifyInfo click{UIN_CLICK, 0, 0};
    ::SendMessageW(window(), WM_UINOTIFY, reinterpret_cast<WPARAM>(cancel),
                   reinterpret_cast<LPARAM>(&click));
    EXPECT_TRUE(PumpUntilQuit(kEndWithinMs));
    ExpectTornDown();

    // Disabled, as during a visible download, it cannot be clicked.
    frame_->DisableCancelButtons();
    EXPECT_TRUE(cancel->IsDisabled());
    EXPECT_TRUE(Element(L"sysClose")->IsDisabled());
}

TEST_F(MainFrameTest, HostileVersionEndsTheRunWithoutAWorker) {
    LoadPackage();
    Start(L"/VERSION=..\\..\\Windows /DOWNLOAD_TYPE=5");
    EXPECT_TRUE(PumpUntilQuit(kEndWithinMs));
    EXPECT_EQ(frame_->thread_handle(), nullptr);
    EXPECT_FALSE(frame_->skinned());
}

TEST_F(MainFrameTest, EndWhileTheWorkerShowsABox) {
    LoadPackage();
    std::atomic<int> answer{-1};
    TestFrame& frame = Start(L"/VERSION=1.0", [&](TestFrame& f) {
        answer = f.ShowBox(L"msgtip_tip_restart", MB_YESNO);
        f.PostEnd();
        return false;
    });
    ASSERT_TRUE(PumpUntil([&] { return ui_test::FindModalWindow(frame.worker_thread_id()); }));
    EXPECT_LT(EndAndMeasure(WM_DESTROY), kEndWithinMs);
    EXPECT_EQ(answer, CMainFrame::kEndedBoxAnswer);
    ExpectTornDown();
}

TEST_F(MainFrameTest, EndWhileTheWorkerIsAboutToShowABox) {
    LoadPackage();
    std::atomic<int> answer{-1};
    Start(L"/VERSION=1.0", [&](TestFrame& f) {
        while (!f.IsEnding()) ::Sleep(5);
        answer = f.ShowBox(L"msgtip_tip_updatefail", MB_ICONWARNING);
        return false;
    });
    EXPECT_LT(EndAndMeasure(WM_DESTROY), kEndWithinMs);
    EXPECT_EQ(answer, CMainFrame::kEndedBoxAnswer) << "not shown once the run ends";
    ExpectTornDown();
}

TEST_F(MainFrameTest, EndWhileTheSystemBoxShowsWithoutAPackage) {
    // No UI package: the system's box with the built-in English text.
    std::atomic<int> answer{-1};
    TestFrame& frame = Start(L"/VERSION=1.0", [&](TestFrame& f) {
        answer = f.ShowBox(L"msgtip_tip_haverunprogram", MB_RETRYCANCEL | MB_ICONINFORMATION);
        return false;
    });
    EXPECT_FALSE(frame.skinned());
    HWND box = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        box = WindowOfClass(frame.worker_thread_id(), L"#32770");
        return box != nullptr;
    }));
    wchar_t title[64] = {};
    ::GetWindowTextW(box, title, 64);
    EXPECT_STREQ(title, std::wstring(BuiltInText(L"msgtip_tip_title")).c_str());
    EXPECT_LT(EndAndMeasure(WM_CLOSE), kEndWithinMs);
    EXPECT_EQ(answer, CMainFrame::kEndedBoxAnswer);
    ExpectTornDown();
}

TEST_F(MainFrameTest, EndDuringATransferCancelsItAndDestroysTheObject) {
    LoadPackage();
    FakeSource source;
    std::atomic<int> performed{-1};
    Start(L"/VERSION=1.0", [&](TestFrame& f) {
        if (!f.AttachDownloadObject(&source)) return false;
        f.SetDownloading(true);
        performed = f.download_object()->Perform(1);
        f.SetDownloading(false);
        f.PostEnd();
        return false;
    });
    ASSERT_TRUE(PumpUntil([&] { return source.performing.load(); }));
    EXPECT_LT(EndAndMeasure(WM_DESTROY), kEndWithinMs);
    EXPECT_EQ(performed, 0);
    EXPECT_EQ(source.destroyed, 1) << "destroyed once, by the end of the run";
    ExpectTornDown();
}

TEST_F(MainFrameTest, EndDuringASlowReportAbortsIt) {
    // One byte a second, for longer than the test may take.
    http_test::ScriptedServer server(
        R"({"default": {"body": "x", "repeat": 600, "pieces": [1], "piece_delay_ms": 1000}})");
    std::atomic<bool> sent{true};
    std::atomic<std::uint32_t> error{0};
    Start(L"/VERSION=1.0", [&](TestFrame& f) {
        auto made = std::make_unique<CHttpClient>(server.Url(L"/done?version=1.0"));
        made->connectTimeout = made->sendTimeout = made->receiveTimeout = 5000;
        CHttpClient* client = f.AttachReportClient(std::move(made));
        if (!client) return false;
        sent = client->SendRequest(L"POST");
        error = client->lastError;
        f.ReleaseReportClient();
        f.PostEnd();
        return false;
    });
    ASSERT_TRUE(PumpUntil([&] { return server.Count("/done") == 1; }));
    ui_test::PumpFor(1500);  // the answer trickles in
    EXPECT_LT(EndAndMeasure(WM_CLOSE), kEndWithinMs);
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_WINHTTP_OPERATION_CANCELLED));
    ExpectTornDown();
}

// The real download phase with the real Pandrel.dll (beside this program) from nginx's slow
// path: a visible download disables the cancel and close elements and shows the window with the
// transfer's progress; the end of the run cancels it promptly and nothing is recorded.
TEST_F(MainFrameTest, AVisibleDownloadCannotBeCancelledByTheUserAndEndsWithTheRun) {
    LoadPackage();
    luau_test::PackageServer server;
    luau_test::WriteFileBytes(server.root() + L"big.zip", std::string(20 << 20, 'b'));
    const std::wstring package = GetPackagePath(L"1.0");
    Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=1 /INSTALL_TYPE=1 /UPGRADE_URL=" +
              server.Url(L"/slow/big.zip"),
          [](TestFrame& f) { return f.CMainFrame::DownloadPhase(); });
    ASSERT_TRUE(PumpUntil([&] { return frame_->percent() >= 1; }, 20000)) << "progress shown";
    EXPECT_TRUE(::IsWindowVisible(window()));
    EXPECT_TRUE(frame_->window_shown());
    EXPECT_TRUE(Element(L"luautoupdate_window_button_cancel")->IsDisabled());
    EXPECT_TRUE(Element(L"sysClose")->IsDisabled());
    EXPECT_GE(Element(L"luautoupdate_window_progress_schedule")->GetProgressValue(), 1);

    EXPECT_LT(EndAndMeasure(WM_CLOSE), kEndWithinMs);
    ExpectTornDown();
    EXPECT_FALSE(luau_test::PathExists(package)) << "the partial file is removed";
    EXPECT_FALSE(luau_test::PathExists(GetWorkDir() + L"Upgrade.ini"));
}

TEST_F(MainFrameTest, WithoutAPackageTheWindowStaysHiddenAndTheIconShows) {
    Start(L"/VERSION=1.0");
    ::PostMessageW(window(), WM_SHOWUI, 1, 0);
    ui_test::PumpFor(100);
    EXPECT_FALSE(::IsWindowVisible(window()));
    EXPECT_FALSE(frame_->window_shown());
    EXPECT_EQ(frame_->tray().owner(), window());
    EXPECT_EQ(frame_->tray().tip(), BuiltInText(L"tray_title"));
    ::PostMessageW(window(), WM_DOWNLOADEVENT, DOWNLOAD_EVENT_PROGRESS, 30);
    ui_test::PumpFor(50);
    EXPECT_EQ(frame_->percent(), 30);
}

TEST_F(MainFrameTest, BuiltInTextsAreTheEnglishPackages) {
    LoadPackage(/*english=*/true);
    for (const wchar_t* key :
         {L"luautoupdate_Progress", L"tray_title", L"tray_tip_title", L"tray_tip_progress",
          L"msgtip_tip_title", L"msgtip_tip_updatefail", L"msgtip_tip_newversion",
          L"msgtip_tip_restart", L"msgtip_tip_haverunprogram"}) {
        EXPECT_EQ(BuiltInText(key), root_->GetText(key)) << luau_test::Narrow(key);
    }
    for (const wchar_t* key : kTransferTextKeys) {
        EXPECT_EQ(BuiltInText(key), root_->GetText(key)) << luau_test::Narrow(key);
    }
}

// The progress window as a screen reader reads it while a (simulated) download moves the bar:
// the reader hears each new value and reads the tree in the package's language.
TEST_F(MainFrameTest, AScreenReaderHearsTheProgressOfADownload) {
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "en" : "zh");
        LoadPackage(english);
        const std::string title = english ? "Velquist-Dureza Update" : "Velquist-Dureza 更新";
        const std::string progress = english ? "Updating " : "正在更新 ";
        const std::string bar = english ? "Update progress" : "更新进度";
        const std::string close = english ? "Close" : "关闭";
        const std::string cancel = english ? "Cancel" : "取消";
        skorrin_test::EventWatch watch;
        FakeSource source;
        constexpr std::uint32_t kTotal = 60 * 1024 * 1024;
        source.status.totalSize = kTotal;
        UniqueHandle next(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        Start(L"/VERSION=2.1.0.7 /DOWNLOAD_TYPE=1 /INSTALL_TYPE=1", [&](TestFrame& f) {
            // As the download phase starts a visible download.
            f.DisableCancelButtons();
            f.PostShowUi(true);
            f.SetDownloading(true);
            f.OnDownloadEvent(&source, DOWNLOAD_EVENT_START, 0);
            for (const std::uint32_t quarters : {1u, 2u, 3u}) {
                source.received = kTotal / 4 * quarters;
                f.OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
                // The next step once the test has read this one.
                while (::WaitForSingleObject(next.get(), 20) == WAIT_TIMEOUT) {
                    if (!f.WaitUnlessEnding(0)) return false;
                }
            }
            while (f.WaitUnlessEnding(10000)) {
            }
            return false;
        });
        for (const int percent : {25, 50, 75}) {
            const std::string value = "value \"" + std::to_string(percent) + "%\"";
            const std::string barLine = R"(progress bar ")" + bar + R"(" (read only) )" + value;
            EXPECT_TRUE(watch.WaitForPrefix("value 4: " + barLine)) << percent;
            const std::vector<std::string> tree = skorrin_test::ReadTree(window());
            ASSERT_EQ(tree.size(), 7u);
            EXPECT_EQ(tree[0].rfind(R"(dialog ")" + title + R"(" ()", 0), 0u) << tree[0];
            EXPECT_EQ(tree[2], R"(  push button ")" + close + R"(" (unavailable))");
            EXPECT_EQ(tree[3], R"(  static text ")" + progress + std::to_string(percent) +
                                   R"(%" (read only))");
            EXPECT_EQ(tree[4], "  " + barLine);
            // The transfer line: how much of the 60 MB has come.
            EXPECT_NE(tree[5].find("60.0 MB"), std::string::npos) << tree[5];
            EXPECT_EQ(tree[6], R"(  push button ")" + cancel + R"(" (unavailable))");
            ::SetEvent(next.get());
        }
        EndRunAndUnload();
    }
}

}  // namespace
