/*
 * Exercises the tray icon record, the hover tracker and the move-to-tray animation against live
 * Win32 windows. The record tests read back through Record what a change would carry, because no
 * shell accepts the icon here. The tracker tests move the real cursor and take the resulting
 * reports from the queue of a target window, so they must read on the thread that created it. The
 * animation tests build a small taskbar from windows with the expected class names, so the desktop
 * must have none of its own.
 */
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#include "ui/messages.h"

namespace {

HINSTANCE Instance() { return ::GetModuleHandleW(nullptr); }

// The place is given as edges and turned into the position and size that CreateWindowExW takes:
// {900, 2, 1200, 38} becomes 300 x 36 at (900, 2). For a child window the edges count from the
// parent's client corner. The default STATIC class is registered by the system, so plain targets
// need no registration.
HWND MakeWindow(const wchar_t* className = L"STATIC", DWORD style = WS_OVERLAPPEDWINDOW,
                HWND parent = nullptr, RECT place = {0, 0, 200, 100}) {
    return ::CreateWindowExW(0, className, L"", style, place.left, place.top,
                             place.right - place.left, place.bottom - place.top, parent, nullptr,
                             Instance(), nullptr);
}

// GetIconInfo answers for an icon that exists, and hands over copies of its bitmaps.
bool IsLiveIcon(HICON icon) {
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return false;
    // The caller of GetIconInfo has to delete both bitmaps, so each gets an owner for the rest of
    // the scope. A monochrome icon has no colour bitmap and leaves that handle null.
    const UniqueBitmap color(info.hbmColor);
    const UniqueBitmap mask(info.hbmMask);
    return true;
}

// Under the null driver there is no notification area: the shell refuses every icon, which the
// tray does not pass on. The shell's side is tested on a real tray in shell_tray_test.cpp.

TEST(TrayTest, NothingGoesToTheShellBeforeAnIconIsAdded) {
    // A refused balloon must leave no trace: text, timeout and flags are still empty afterwards,
    // so nothing of it can travel with an icon that is added later.
    Tray tray;
    EXPECT_FALSE(tray.Notify(NIM_ADD));
    BalloonInfo balloon{L"text", 30000, L"title", NIIF_USER};
    EXPECT_FALSE(tray.ShowBalloon(balloon));
    EXPECT_STREQ(tray.info_text(), L"");
    EXPECT_EQ(tray.timeout(), 0u);
    EXPECT_EQ(tray.flags(), 0u);
}

TEST(TrayTest, AddIconFillsTheRecordAndKeepsItsOwnIcon) {
    HWND owner = MakeWindow();
    // The stock icon is shared and must not be destroyed by its user. CopyIcon makes a private one
    // that this test may own and release.
    const UniqueIcon callers(::CopyIcon(::LoadIconW(nullptr, IDI_APPLICATION)));
    ASSERT_TRUE(callers);
    {
        // The inner scope ends the tray before the caller's icon is looked at again, so a tray
        // that destroyed the wrong handle would be noticed.
        Tray tray;
        EXPECT_TRUE(tray.AddIcon(owner, L"LuAutoUpdate", callers.get()));
        EXPECT_FALSE(tray.shell_accepted());

        const NOTIFYICONDATAW record = tray.Record(tray.flags());
        // The size tells the shell which layout of the structure it is given. It is pinned as a
        // literal, so a change of the structure or of the build settings shows up here.
        EXPECT_EQ(record.cbSize, 936u);
        EXPECT_EQ(record.hWnd, owner);
        EXPECT_EQ(record.uID, 107u);
        EXPECT_EQ(record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
        EXPECT_EQ(record.uCallbackMessage, WM_TRAYNOTIFY);
        EXPECT_STREQ(record.szTip, L"LuAutoUpdate");
        ASSERT_NE(record.hIcon, nullptr);
        // A different handle that is alive shows that the tray holds a copy: either side may
        // destroy its icon without harm to the other.
        EXPECT_NE(record.hIcon, callers.get());
        EXPECT_TRUE(IsLiveIcon(record.hIcon));
        EXPECT_TRUE(tray.Notify(NIM_DELETE));
    }
    // The caller's icon is still the caller's.
    EXPECT_TRUE(IsLiveIcon(callers.get()));
    ::DestroyWindow(owner);
}

// ShowBalloon stores the texts but does not add NIF_INFO to the lasting flags. Record fills the
// balloon fields only when its argument has that flag, so a later change made with the plain flags
// does not carry the old balloon along.
TEST(TrayTest, BalloonGoesWithInfoForThatChangeOnly) {
    HWND owner = MakeWindow();
    Tray tray;
    ASSERT_TRUE(tray.AddIcon(owner, L"tip", nullptr));
    BalloonInfo balloon{L"Downloading 57%", 30000, L"LuAutoUpdate", NIIF_USER};
    EXPECT_TRUE(tray.ShowBalloon(balloon));
    EXPECT_EQ(tray.flags(), static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_STREQ(tray.info_text(), L"Downloading 57%");
    EXPECT_STREQ(tray.info_title(), L"LuAutoUpdate");
    EXPECT_EQ(tray.timeout(), 30000u);
    EXPECT_EQ(tray.info_flags(), static_cast<DWORD>(NIIF_USER));

    const NOTIFYICONDATAW plain = tray.Record(tray.flags());
    EXPECT_STREQ(plain.szInfo, L"");
    EXPECT_EQ(plain.dwInfoFlags, 0u);
    const NOTIFYICONDATAW withInfo = tray.Record(tray.flags() | NIF_INFO);
    EXPECT_STREQ(withInfo.szInfo, L"Downloading 57%");
    EXPECT_STREQ(withInfo.szInfoTitle, L"LuAutoUpdate");
    EXPECT_EQ(withInfo.uTimeout, 30000u);
    EXPECT_EQ(withInfo.dwInfoFlags, static_cast<DWORD>(NIIF_USER));
    ::DestroyWindow(owner);
}

TEST(TrayTest, OverlongTextsAreCutToTheirFields) {
    HWND owner = MakeWindow();
    const std::wstring smiley = L"\U0001F600";  // two UTF-16 units
    // The expected value is the number of UTF-16 units that survive. The tip field holds 128
    // units, one of them for the terminator, which leaves 127.
    struct Case {
        std::wstring tip;
        std::size_t expected;
    };
    // The last two cases watch the surrogate pair. With 126 letters the smiley takes units 127 and
    // 128; a cut at 127 would keep half of it, so the whole pair goes and 126 remain. With 125
    // letters it ends exactly at 127 and stays.
    for (const Case& c : {Case{std::wstring(127, L't'), 127}, Case{std::wstring(500, L't'), 127},
                          Case{std::wstring(126, L't') + smiley, 126},
                          Case{std::wstring(125, L't') + smiley, 127}}) {
        Tray tray;
        ASSERT_TRUE(tray.AddIcon(owner, c.tip.c_str(), nullptr));
        const NOTIFYICONDATAW record = tray.Record(tray.flags());
        EXPECT_EQ(std::wstring(record.szTip), c.tip.substr(0, c.expected));
    }

    // A caller's fields filled to the end without terminator.
    BalloonInfo balloon{};
    std::fill(std::begin(balloon.text), std::end(balloon.text), L'x');
    std::fill(std::begin(balloon.title), std::end(balloon.title), L'y');
    Tray tray;
    // Null is a legal tip and a legal icon; the tip then comes out as an empty string, which is
    // checked at the end.
    ASSERT_TRUE(tray.AddIcon(owner, nullptr, nullptr));
    EXPECT_TRUE(tray.ShowBalloon(balloon));
    const NOTIFYICONDATAW record = tray.Record(tray.flags() | NIF_INFO);
    // The record's text field has 256 units and its title field 64, so 255 and 63 characters
    // remain in front of the terminators.
    EXPECT_EQ(std::wstring(record.szInfo), std::wstring(255, L'x'));
    EXPECT_EQ(std::wstring(record.szInfoTitle), std::wstring(63, L'y'));
    EXPECT_STREQ(record.szTip, L"");
    ::DestroyWindow(owner);
}

// The tracker reads the cursor of the desktop that every test process of the prefix shares:
// these tests hold a resource lock (see CMakeLists.txt).

struct Report {
    WPARAM wParam;
    LPARAM lParam;
};

// The filter names both the window and the message, so only tracker reports are removed and
// everything else stays queued. Posted messages lie in the queue of the thread that created the
// window, so this must be called on that thread.
std::vector<Report> TakeReports(HWND window) {
    std::vector<Report> reports;
    MSG message{};
    while (::PeekMessageW(&message, window, WM_TRAYNOTIFY, WM_TRAYNOTIFY, PM_REMOVE)) {
        reports.push_back({message.wParam, message.lParam});
    }
    return reports;
}

// Waits for reports for the given time, taking them as they come.
std::vector<Report> CollectReports(HWND window, DWORD ms) {
    std::vector<Report> reports;
    const DWORD start = ::GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms.
    while (::GetTickCount() - start < ms) {
        for (const Report& r : TakeReports(window)) reports.push_back(r);
        ::Sleep(20);
    }
    return reports;
}

// Walks the tracker through a full cycle: entry, rest, leave, silence and entry again. Only the
// entries are announced with OnMouseMove; the leave has to be found by the tracker itself when it
// next checks the cursor.
TEST(TrayTrackerTest, HoverOncePerEntryAndLeaveOnceWithinTheCheckInterval) {
    HWND target = MakeWindow();
    CMsgTrayPos tracker;
    tracker.SetTarget(target, kTrayIconId, WM_TRAYNOTIFY);
    ASSERT_TRUE(::SetCursorPos(40, 40));

    tracker.OnMouseMove();
    tracker.OnMouseMove();
    // There is no wait here: the hover must already be queued when OnMouseMove returns, and the
    // second move must have added nothing.
    std::vector<Report> reports = TakeReports(target);
    ASSERT_EQ(reports.size(), 1u);
    // A report has the form of a tray callback, with the icon's id in wParam and the mouse message
    // in lParam.
    EXPECT_EQ(reports[0].wParam, kTrayIconId);
    EXPECT_EQ(reports[0].lParam, WM_MOUSEHOVER);
    EXPECT_TRUE(tracker.hovering());

    // Resting on the icon over more than two checks: no leave.
    EXPECT_TRUE(CollectReports(target, 2 * CTrayPos::kCheckIntervalMs + 500).empty());
    EXPECT_TRUE(tracker.hovering());

    ASSERT_TRUE(::SetCursorPos(400, 300));
    const DWORD movedAt = ::GetTickCount();
    reports.clear();
    ASSERT_TRUE(luau_test::WaitUntil(
        [&] {
            // Each poll replaces the list, and polling ends at the first one that finds something.
            // Two leaves posted together would therefore fail the size check below.
            reports = TakeReports(target);
            return !reports.empty();
        },
        8000));
    const DWORD leaveAfter = ::GetTickCount() - movedAt;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].wParam, kTrayIconId);
    EXPECT_EQ(reports[0].lParam, WM_MOUSELEAVE);
    // At most one interval on an idle machine; the bound allows for a busy one.
    EXPECT_LT(leaveAfter, CTrayPos::kCheckIntervalMs + 3000);
    EXPECT_FALSE(tracker.hovering());
    // Another full interval passes in silence: a leave is reported once, not at every check that
    // finds the cursor elsewhere.
    EXPECT_TRUE(CollectReports(target, CTrayPos::kCheckIntervalMs + 500).empty());

    // Back on the icon: a new hover.
    tracker.OnMouseMove();
    reports = TakeReports(target);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].lParam, WM_MOUSEHOVER);
    ::DestroyWindow(target);
}

// The tracker keeps its state going when the target is gone: it still enters and leaves hovering,
// and only the delivery comes to nothing.
TEST(TrayTrackerTest, DestroyedTargetReceivesNothing) {
    HWND target = MakeWindow();
    CMsgTrayPos tracker;
    tracker.SetTarget(target, kTrayIconId, WM_TRAYNOTIFY);
    ::DestroyWindow(target);
    ASSERT_TRUE(::SetCursorPos(60, 60));
    tracker.OnMouseMove();
    EXPECT_TRUE(tracker.hovering());
    ASSERT_TRUE(::SetCursorPos(300, 200));
    EXPECT_TRUE(luau_test::WaitUntil([&] { return !tracker.hovering(); }, 8000));
    MSG message{};
    // The null window widens the peek to the whole queue of this thread, including messages that
    // belong to no window.
    EXPECT_FALSE(::PeekMessageW(&message, nullptr, WM_TRAYNOTIFY, WM_TRAYNOTIFY, PM_REMOVE));
}

TEST(TrayTrackerTest, DestructionStopsTheTrackingThreadPromptly) {
    // Deriving gives access to the protected thread handle. The copy is needed because the test
    // waits on the thread after the tracker, with its own handle, is gone; SYNCHRONIZE is the only
    // right such a wait takes.
    class Probe : public CMsgTrayPos {
      public:
        HANDLE DuplicateThread() const {
            HANDLE copy = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), thread_.get(), ::GetCurrentProcess(), &copy,
                              SYNCHRONIZE, FALSE, 0);
            return copy;
        }
    };
    auto tracker = std::make_unique<Probe>();
    UniqueHandle thread(tracker->DuplicateThread());
    ASSERT_TRUE(thread);
    ::Sleep(100);
    const DWORD start = ::GetTickCount();
    tracker.reset();
    const DWORD elapsed = ::GetTickCount() - start;
    // The zero timeout only asks for the state: the thread must have ended by the time the
    // destructor returned.
    EXPECT_EQ(::WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
    // Well before the next 2-second check, and never more than the 1-second cap plus slack.
    EXPECT_LT(elapsed, CTrayPos::kStopWaitMs + 1000);
}

TEST(TrayTrackerTest, EndedAfterItsWaitOnlyOutsideItsLock) {
    // A leave report that never returns: the stop ends the thread after its one-second wait, and
    // the lock stays free for the owner.
    class Stuck : public CTrayPos {
      public:
        Stuck() : inLeave_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
        // The stop has to happen in this destructor, while the event and the OnLeave override
        // still exist; the base destructor runs after both are gone. In this test it is the second
        // stop, as the body has already made the first.
        ~Stuck() override { StopTracking(); }
        void OnHover() override {}
        void OnLeave() override {
            ::SetEvent(inLeave_.get());
            ::Sleep(INFINITE);
        }
        HANDLE inLeave() const { return inLeave_.get(); }
        using CTrayPos::StopTracking;

      private:
        UniqueHandle inLeave_;
    };
    auto* tracker = new Stuck;
    ASSERT_TRUE(::SetCursorPos(40, 40));
    tracker->OnMouseMove();
    ASSERT_TRUE(::SetCursorPos(400, 300));
    // Waits until the thread is really inside OnLeave, so that the stop meets a thread that cannot
    // end by itself.
    ASSERT_EQ(::WaitForSingleObject(tracker->inLeave(), 8000), WAIT_OBJECT_0);
    tracker->StopTracking();
    // The owner's next call, from a thread that is left behind if it never gets the lock.
    const UniqueHandle answered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread([tracker, event = answered.get()] {
        tracker->hovering();
        ::SetEvent(event);
    }).detach();
    const bool lockFree = ::WaitForSingleObject(answered.get(), 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(lockFree) << "the thread was ended holding the lock";
    // A thread still waiting for the lock keeps the object.
    if (lockFree) delete tracker;
}

// The taskbar's windows are found by class names; these tests create their own.

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(window, message, wParam, lParam);
}

class AnimateTest : public testing::Test {
  protected:
    // A window class belongs to the process and outlives the single test, so one registration
    // serves the suite. The first three names are those of the taskbar's parts; the fourth is a
    // child that must not influence the target.
    static void SetUpTestSuite() {
        for (const wchar_t* name :
             {L"Shell_TrayWnd", L"TrayNotifyWnd", L"TrayClockWClass", L"LuauOtherChild"}) {
            WNDCLASSW record{};
            record.lpfnWndProc = &PlainProc;
            record.hInstance = Instance();
            record.lpszClassName = name;
            ::RegisterClassW(&record);
        }
    }
};

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The first assertion is a precondition: a real taskbar on the desktop would make the test
// meaningless. Without a target the window stays visible, whereas the next test expects it to be
// hidden.
TEST_F(AnimateTest, WithoutTaskbarNothingHappens) {
    ASSERT_EQ(::FindWindowW(L"Shell_TrayWnd", nullptr), nullptr);
    EXPECT_FALSE(FindTrayAnimationTarget().has_value());
    HWND window = MakeWindow(L"STATIC", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    AnimateToTray(window);
    EXPECT_TRUE(::IsWindowVisible(window));
    ::DestroyWindow(window);
}

TEST_F(AnimateTest, TargetsTheNotificationAreaWithoutTheClock) {
    // Taskbar at the bottom of a 1280x800 screen; children in client coordinates.
    const RECT bar{0, 760, 1280, 800};
    const RECT notify{900, 2, 1200, 38};        // screen: 900,762 - 1200,798
    const RECT clockInNotify{220, 0, 300, 36};  // screen: 1120,762 - 1200,798
    const RECT clockOnBar{1200, 2, 1280, 38};   // screen: 1200,762 - 1280,798
    struct Case {
        const char* name;
        bool withNotify;
        bool clockInsideNotify;
        bool clockOnTaskbar;
        RECT expected;
    };
    // The clock cuts the right edge of the rectangle that contains it. Inside the notification
    // area it starts at screen x 1120, so the right edge goes from 1200 to 1120; directly on the
    // taskbar it starts at 1200, so the edge goes from 1280 to 1200.
    const Case cases[] = {
        {"taskbar only", false, false, false, {0, 760, 1280, 800}},
        {"notification area, no clock", true, false, false, {900, 762, 1200, 798}},
        {"notification area with clock", true, true, false, {900, 762, 1120, 798}},
        {"clock without notification area", false, false, true, {0, 760, 1200, 800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare popup has no frame, so its client corner is its window corner and children are
        // simply shifted by (0, 760): 900,2 becomes 900,762. The taskbar is destroyed with its
        // children at the end of each round, so that the next lookup finds only its own.
        HWND taskbar = MakeWindow(L"Shell_TrayWnd", WS_POPUP, nullptr, bar);
        ASSERT_NE(taskbar, nullptr);
        // A child of another kind is passed over.
        MakeWindow(L"LuauOtherChild", WS_CHILD | WS_VISIBLE, taskbar, {10, 2, 400, 38});
        if (c.withNotify) {
            HWND area = MakeWindow(L"TrayNotifyWnd", WS_CHILD | WS_VISIBLE, taskbar, notify);
            if (c.clockInsideNotify) {
                MakeWindow(L"TrayClockWClass", WS_CHILD | WS_VISIBLE, area, clockInNotify);
            }
        }
        if (c.clockOnTaskbar) {
            MakeWindow(L"TrayClockWClass", WS_CHILD | WS_VISIBLE, taskbar, clockOnBar);
        }
        const std::optional<RECT> target = FindTrayAnimationTarget();
        ASSERT_TRUE(target.has_value());
        EXPECT_TRUE(SameRect(*target, c.expected))
            << target->left << "," << target->top << " " << target->right << "," << target->bottom;

        HWND window = MakeWindow(L"STATIC", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
        AnimateToTray(window);
        // The animation hides the window but does not destroy it; the owner can show it again.
        EXPECT_FALSE(::IsWindowVisible(window));
        EXPECT_TRUE(::IsWindow(window));
        ::DestroyWindow(window);
        ::DestroyWindow(taskbar);
    }
}

}  // namespace
