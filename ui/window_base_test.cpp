/*
 * Checks the message routing of WindowBase and its modal runs with real windows. The routing tests
 * create a probe that records the messages reaching its handler, then look at which ones came and
 * in what order. In the modal tests a box runs on a worker thread while the main thread, which
 * created the owner, pumps messages. The box observes the state from inside the loop and ends the
 * run in one of several ways, and the test then compares its records with the owner's state.
 */
#include "ui/window_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/test_pump.h"

namespace {

// Lies in the range reserved for applications, so no system message can be mistaken for it.
constexpr UINT kProbe = WM_APP + 1;
constexpr const wchar_t* kProbeClass = L"LuauProbeWindow";

HINSTANCE Instance() { return ::GetModuleHandleW(nullptr); }

bool Contains(const std::vector<UINT>& seen, UINT message) {
    return std::find(seen.begin(), seen.end(), message) != seen.end();
}

// Records what its handler sees; everything else goes to DefWindowProcW.
class ProbeWindow : public WindowBase {
  public:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back(message);
        if (message == WM_INITDIALOG) {
            initWParam = wParam;
            initLParam = lParam;
            return 0;
        }
        return WindowBase::HandleMessage(window, message, wParam, lParam);
    }
    // Kept in order of arrival, so tests can compare positions as well as presence.
    std::vector<UINT> seen;
    WPARAM initWParam = 0;
    LPARAM initLParam = 0;
};

class RoutingTest : public testing::Test {
  protected:
    // Registering through WindowBase gives the class the shared window procedure. The class
    // outlives the registrar object, so all tests of the suite can use it.
    static void SetUpTestSuite() {
        ProbeWindow registrar;
        registrar.RegisterWindowClass(kProbeClass, Instance(), nullptr);
    }
    // The class name can be replaced to provoke a creation that fails.
    static BOOL CreateProbe(ProbeWindow& probe, const wchar_t* className = kProbeClass) {
        return probe.Create(0, className, L"probe", WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr,
                            nullptr, Instance());
    }
};

// What a plain window procedure sees before the binding message, for the test below.
std::vector<UINT> g_rawSeen;
LRESULT CALLBACK RawProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    g_rawSeen.push_back(message);
    return ::DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(RoutingTest, MessagesBeforeBindingGoToDefWindowProcOnly) {
    // The system sends WM_GETMINMAXINFO before WM_NCCREATE to an overlapped window.
    WNDCLASSW raw{};
    raw.lpfnWndProc = &RawProc;
    raw.hInstance = Instance();
    raw.lpszClassName = L"LuauRawWindow";
    ASSERT_NE(::RegisterClassW(&raw), 0);
    HWND plain = ::CreateWindowExW(0, L"LuauRawWindow", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                   nullptr, nullptr, Instance(), nullptr);
    ASSERT_NE(plain, nullptr);
    ::DestroyWindow(plain);
    // Confirms with a plain window that the system really sends WM_GETMINMAXINFO first. Without
    // this, its absence from the probe's list would prove nothing.
    ASSERT_GE(g_rawSeen.size(), 2u);
    ASSERT_EQ(g_rawSeen[0], WM_GETMINMAXINFO);
    ASSERT_EQ(g_rawSeen[1], WM_NCCREATE);

    ProbeWindow probe;
    ASSERT_TRUE(CreateProbe(probe));
    // The binding is made during WM_NCCREATE, but that message itself is still answered by
    // DefWindowProcW and not handed on.
    EXPECT_FALSE(Contains(probe.seen, WM_NCCREATE));
    ASSERT_TRUE(Contains(probe.seen, WM_CREATE));
    const auto create = std::find(probe.seen.begin(), probe.seen.end(), WM_CREATE);
    // The search stops at WM_CREATE and returns that position when it finds nothing. A
    // WM_GETMINMAXINFO that comes later is allowed.
    EXPECT_EQ(std::find(probe.seen.begin(), create, WM_GETMINMAXINFO), create);
    EXPECT_EQ(::GetWindowLongPtrW(probe.hwnd(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&probe));

    // A window of the class made without an object is served by DefWindowProcW throughout.
    HWND unbound = ::CreateWindowExW(0, kProbeClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                     nullptr, nullptr, Instance(), nullptr);
    ASSERT_NE(unbound, nullptr);
    // Setting and reading the text works only if the default procedure gets the messages, which
    // makes it a simple sign of the fallback.
    EXPECT_TRUE(::SetWindowTextW(unbound, L"plain"));
    wchar_t text[16] = {};
    ::GetWindowTextW(unbound, text, 16);
    EXPECT_STREQ(text, L"plain");
    // The shared procedure handles WM_CLOSE before it looks for an object, so the unbound window
    // is destroyed too.
    EXPECT_EQ(::SendMessageW(unbound, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(::IsWindow(unbound));
    ::DestroyWindow(probe.hwnd());
}

TEST_F(RoutingTest, CloseDestroysWithoutTheHandlerWhichSeesDestroy) {
    ProbeWindow probe;
    ASSERT_TRUE(CreateProbe(probe));
    const HWND window = probe.hwnd();
    // Drops the messages of the creation, so that what follows comes from the close alone.
    probe.seen.clear();
    EXPECT_EQ(::SendMessageW(window, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_FALSE(Contains(probe.seen, WM_CLOSE));
    EXPECT_TRUE(Contains(probe.seen, WM_DESTROY));
    EXPECT_TRUE(Contains(probe.seen, WM_NCDESTROY));
    // The handle is kept, stale.
    EXPECT_EQ(probe.hwnd(), window);
}

TEST_F(RoutingTest, CreateSendsInitDialogAndReplacesAnOldWindow) {
    ProbeWindow probe;
    ASSERT_TRUE(CreateProbe(probe));
    const HWND first = probe.hwnd();
    ASSERT_NE(first, nullptr);
    const auto create = std::find(probe.seen.begin(), probe.seen.end(), WM_CREATE);
    const auto init = std::find(probe.seen.begin(), probe.seen.end(), WM_INITDIALOG);
    ASSERT_NE(init, probe.seen.end());
    // Both are positions in the same list: the handler must have seen WM_CREATE before
    // WM_INITDIALOG, which Create sends only once the window exists.
    EXPECT_LT(create, init);
    EXPECT_EQ(probe.initWParam, reinterpret_cast<WPARAM>(first));
    EXPECT_EQ(probe.initLParam, 5);

    // The same object creates again; its first window must be gone and the handle must name the
    // new one.
    ASSERT_TRUE(CreateProbe(probe));
    EXPECT_FALSE(::IsWindow(first));
    EXPECT_TRUE(::IsWindow(probe.hwnd()));
    EXPECT_NE(probe.hwnd(), first);
    ::DestroyWindow(probe.hwnd());

    // A failed creation clears the handle and sends nothing.
    ProbeWindow failed;
    // With an unknown class the creation fails before any window procedure runs, so the handler
    // sees no message at all.
    EXPECT_FALSE(CreateProbe(failed, L"LuauNoSuchClass"));
    EXPECT_EQ(failed.hwnd(), nullptr);
    EXPECT_FALSE(Contains(failed.seen, WM_INITDIALOG));
}

TEST_F(RoutingTest, ObjectDestroyedBeforeItsWindowLeavesNoBinding) {
    HWND window = nullptr;
    {
        // The inner scope destroys the object while its window lives on; the destructor has to
        // clear the binding.
        ProbeWindow probe;
        ASSERT_TRUE(CreateProbe(probe));
        window = probe.hwnd();
    }
    ASSERT_TRUE(::IsWindow(window));
    EXPECT_EQ(::GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    // Setting the text sends a message to the window. With the old binding still in place it would
    // be handed to an object that no longer exists.
    EXPECT_TRUE(::SetWindowTextW(window, L"after"));
    ::DestroyWindow(window);
}

// Modal runs: the box and its loop on a worker thread, the owner on the main thread.

enum class Ending { EndModal, PostedClose, SystemClose, ResultThenSystemClose, Quit };

// A box that ends its own run. WM_CREATE fixes the size and posts kProbe; the modal loop
// dispatches it once the owner is disabled and the box is placed, and the handler then records the
// state and ends the run as told. The public fields are read by the test after the run.
class ModalBox : public WindowBase {
  public:
    ModalBox(HWND watched, Ending ending, int width = 200, int height = 120)
        : watched_(watched), ending_(ending), width_(width), height_(height) {}

    // DoModal registers the class through this virtual method, so the override can keep the
    // answer: nonzero for the first registration, zero when the class exists.
    ATOM RegisterWindowClass(const wchar_t* className, HINSTANCE instance, HICON icon) override {
        atom = WindowBase::RegisterWindowClass(className, instance, icon);
        return atom;
    }

    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back(message);
        switch (message) {
            // DoModal creates the window with a default size. Setting the size here, before
            // DoModal measures the window, lets the test choose what is centred.
            case WM_CREATE:
                ::SetWindowPos(window, nullptr, 0, 0, width_, height_, SWP_NOMOVE | SWP_NOZORDER);
                ::GetWindowRect(window, &createdRect);
                // Taken by the modal loop, after the owner has been disabled.
                ::PostMessageW(window, kProbe, 0, 0);
                return 0;
            case kProbe:
                Observe(window);
                End(window);
                return 0;
        }
        return WindowBase::HandleMessage(window, message, wParam, lParam);
    }

    ATOM atom = 0;
    std::vector<UINT> seen;
    RECT createdRect{};
    RECT runningRect{};
    bool watchedEnabledDuring = false;
    bool visibleDuring = false;
    HWND systemOwner = nullptr;

  private:
    void Observe(HWND window) {
        ::GetWindowRect(window, &runningRect);
        visibleDuring = ::IsWindowVisible(window);
        systemOwner = ::GetWindow(window, GW_OWNER);
        // Without a watched window the flag keeps its initial false, so it has a meaning only when
        // one was given.
        if (watched_) watchedEnabledDuring = ::IsWindowEnabled(watched_);
    }
    void End(HWND window) {
        switch (ending_) {
            case Ending::EndModal:
                EndModal(window, 7);
                break;
            // A posted close passes through the modal loop, which enables the owner before
            // dispatching it.
            case Ending::PostedClose:
                ::PostMessageW(window, WM_CLOSE, 0, 0);
                break;
            // The default procedure turns SC_CLOSE into a WM_CLOSE sent directly to the window.
            // The loop does not see it as a message of its own, so the owner is enabled after the
            // loop.
            case Ending::SystemClose:
                ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
                break;
            case Ending::ResultThenSystemClose:
                // The null window makes this call store 42 and destroy nothing; the close that
                // follows ends the run and must leave that result in place.
                EndModal(nullptr, 42);
                ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
                break;
            // Ends the loop while the window still exists, which is the one ending where DoModal
            // has to destroy it.
            case Ending::Quit:
                ::PostQuitMessage(5);
                break;
        }
    }

    HWND watched_;
    Ending ending_;
    int width_;
    int height_;
};

// Written by the owner's procedure when it receives the focus. It shows that the message arrived,
// even if the focus moved on later.
HWND g_focusedOwner = nullptr;
LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETFOCUS) g_focusedOwner = window;
    return ::DefWindowProcW(window, message, wParam, lParam);
}

class ModalTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Focus and activation are shared by all processes on a desktop.
        ui_test::UsePrivateDesktop();
        WNDCLASSW owner{};
        owner.lpfnWndProc = &OwnerProc;
        owner.hInstance = Instance();
        owner.lpszClassName = L"LuauOwnerWindow";
        ::RegisterClassW(&owner);
    }
    // A window can be destroyed only by the thread that created it, so the owners are destroyed
    // here on the main thread and not by the worker.
    void TearDown() override {
        for (HWND window : owners_) ::DestroyWindow(window);
    }
    HWND MakeOwner(bool visible) {
        HWND window = ::CreateWindowExW(0, L"LuauOwnerWindow", L"owner",
                                        WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 100, 80,
                                        400, 300, nullptr, nullptr, Instance(), nullptr);
        owners_.push_back(window);
        return window;
    }
    // Runs the box modally on a worker thread; the main thread pumps meanwhile.
    int RunModal(ModalBox& box, HWND owner) {
        // No ending used here gives -1, so the value shows that DoModal did not return.
        int result = -1;
        g_focusedOwner = nullptr;
        // The worker's calls on the owner, such as disabling it, send messages that the main
        // thread must answer. If it merely waited for the worker, both would block.
        EXPECT_TRUE(ui_test::RunOnWorkerPumping([&] { result = box.DoModal(owner); }));
        ui_test::PumpPending();
        return result;
    }

  private:
    std::vector<HWND> owners_;
};

// The bystander is a visible, enabled window that is not passed as owner; it must stay enabled
// during the run. Equal rectangles at creation and during the run show that the box was not moved.
TEST_F(ModalTest, NullOwnerIsUncentredAndDisablesNothing) {
    HWND bystander = MakeOwner(true);
    ModalBox box(bystander, Ending::EndModal);
    EXPECT_EQ(RunModal(box, nullptr), 7);
    EXPECT_EQ(box.systemOwner, nullptr);
    EXPECT_TRUE(box.watchedEnabledDuring);
    EXPECT_TRUE(::EqualRect(&box.createdRect, &box.runningRect));
    EXPECT_TRUE(box.visibleDuring);
    EXPECT_FALSE(::IsWindow(box.hwnd()));
    EXPECT_TRUE(::IsWindowEnabled(bystander));
}

// A hidden owner takes the path without centring, so the rectangles are equal, but it is disabled,
// enabled and focused like a visible one. It must not become visible on the way.
TEST_F(ModalTest, HiddenOwnerIsDisabledDuringAndEnabledAndFocusedAfter) {
    HWND owner = MakeOwner(false);
    ModalBox box(owner, Ending::EndModal);
    EXPECT_EQ(RunModal(box, owner), 7);
    EXPECT_EQ(box.systemOwner, owner);
    EXPECT_FALSE(box.watchedEnabledDuring);
    EXPECT_TRUE(::EqualRect(&box.createdRect, &box.runningRect));
    EXPECT_TRUE(box.visibleDuring);
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(g_focusedOwner, owner);
    EXPECT_EQ(::GetFocus(), owner);
    EXPECT_FALSE(::IsWindowVisible(owner));
}

TEST_F(ModalTest, VisibleOwnerCentresTheBox) {
    // The owner's window is 400 x 300 at (100, 80) (MakeOwner); the box is centred on that size
    // but placed from the owner's client area, whose corner lies inside the frame.
    RECT frame{0, 0, 0, 0};
    ASSERT_TRUE(::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0));
    // For an empty client area AdjustWindowRectEx gives negative left and top values, the
    // thickness of the frame. Subtracting them moves from the window's corner inwards to the
    // client's corner.
    const int clientLeft = 100 - frame.left;
    const int clientTop = 80 - frame.top;
    struct Case {
        int width, height;
        int left, top;  // from the owner's client corner
    };
    // The second box is wider than its owner by an odd amount: the offset truncates toward zero.
    for (const Case c : {Case{200, 120, 100, 90}, Case{501, 97, -50, 101}}) {
        SCOPED_TRACE(c.width);
        HWND owner = MakeOwner(true);
        RECT ownerRect{};
        ::GetWindowRect(owner, &ownerRect);
        ASSERT_EQ(ownerRect.left, 100);
        ASSERT_EQ(ownerRect.top, 80);
        ASSERT_EQ(ownerRect.right - ownerRect.left, 400);
        ASSERT_EQ(ownerRect.bottom - ownerRect.top, 300);
        ModalBox box(owner, Ending::EndModal, c.width, c.height);
        EXPECT_EQ(RunModal(box, owner), 7);
        // The box must really have got the size it asked for, or the expected rectangle below
        // would rest on wrong numbers.
        ASSERT_EQ(box.createdRect.right - box.createdRect.left, c.width);
        ASSERT_EQ(box.createdRect.bottom - box.createdRect.top, c.height);
        const RECT expected{clientLeft + c.left, clientTop + c.top, clientLeft + c.left + c.width,
                            clientTop + c.top + c.height};
        EXPECT_EQ(box.runningRect.left, expected.left);
        EXPECT_EQ(box.runningRect.top, expected.top);
        EXPECT_EQ(box.runningRect.right, expected.right);
        EXPECT_EQ(box.runningRect.bottom, expected.bottom);
        EXPECT_FALSE(box.watchedEnabledDuring);
        EXPECT_TRUE(::IsWindowEnabled(owner));
        EXPECT_EQ(g_focusedOwner, owner);
        EXPECT_EQ(::GetFocus(), owner);
    }
}

// Both runs happen on the same worker thread, one after the other. The second has to work although
// its registration fails, and nothing left by the first run may end it early.
TEST_F(ModalTest, TwoBoxesInARowBothWork) {
    HWND owner = MakeOwner(true);
    ModalBox first(owner, Ending::EndModal);
    ModalBox second(owner, Ending::SystemClose);
    int firstResult = -1;
    int secondResult = -1;
    ASSERT_TRUE(ui_test::RunOnWorkerPumping([&] {
        firstResult = first.DoModal(owner);
        secondResult = second.DoModal(owner);
    }));
    EXPECT_EQ(firstResult, 7);
    EXPECT_EQ(secondResult, 1);
    EXPECT_EQ(second.atom, 0);  // the class exists already
    EXPECT_TRUE(second.visibleDuring);
    EXPECT_TRUE(::IsWindowEnabled(owner));
}

TEST_F(ModalTest, CloseAnswersTheStoredResult) {
    struct Case {
        Ending ending;
        int expected;
    };
    // The value 1 is what the modal result holds until EndModal stores another. Closing the box
    // without a choice therefore answers 1, and 42 comes back only because it was stored before
    // the close.
    for (const Case c : {Case{Ending::SystemClose, 1}, Case{Ending::PostedClose, 1},
                         Case{Ending::ResultThenSystemClose, 42}}) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        HWND owner = MakeOwner(true);
        ModalBox box(owner, c.ending);
        EXPECT_EQ(RunModal(box, owner), c.expected);
        EXPECT_FALSE(Contains(box.seen, WM_CLOSE));
        EXPECT_TRUE(Contains(box.seen, WM_DESTROY));
        EXPECT_FALSE(::IsWindow(box.hwnd()));
        EXPECT_TRUE(::IsWindowEnabled(owner));
        EXPECT_EQ(g_focusedOwner, owner);
    }
}

TEST_F(ModalTest, QuitEndsTheRunIsPostedAgainAndLeavesNoWindow) {
    HWND owner = MakeOwner(true);
    ModalBox box(owner, Ending::Quit);
    int result = -1;
    bool reposted = false;
    WPARAM quitCode = 0;
    // Starts as true, so the check below also fails if the worker never got as far as setting it.
    bool windowLeft = true;
    ASSERT_TRUE(ui_test::RunOnWorkerPumping([&] {
        result = box.DoModal(owner);
        windowLeft = ::IsWindow(box.hwnd());
        MSG message{};
        // Read on the worker, because the quit message belongs to the thread that posted it.
        // Removing it also keeps it from reaching anything that runs there later.
        reposted = ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        quitCode = message.wParam;
    }));
    // The quit does not touch the modal result, which is still the initial 1; the exit code 5
    // travels separately in the message.
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(reposted);
    EXPECT_EQ(quitCode, 5u);
    EXPECT_FALSE(windowLeft);
    // The window went while its object was still there to see it go.
    EXPECT_TRUE(Contains(box.seen, WM_DESTROY));
    EXPECT_TRUE(::IsWindowEnabled(owner));
    EXPECT_EQ(g_focusedOwner, owner);
}

TEST_F(ModalTest, FailedCreationReturnsZeroAndLeavesTheOwnerAlone) {
    // A box whose WM_CREATE refuses the window.
    class RefusingBox : public WindowBase {
        LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
            // The answer -1 makes CreateWindowExW destroy the window and return null. By then
            // WM_NCCREATE has already stored the handle in the object, so the null check below
            // shows that DoModal cleared it.
            if (message == WM_CREATE) return -1;
            return WindowBase::HandleMessage(window, message, wParam, lParam);
        }
    };
    HWND owner = MakeOwner(true);
    RefusingBox box;
    int result = -1;
    ASSERT_TRUE(ui_test::RunOnWorkerPumping([&] { result = box.DoModal(owner); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(box.hwnd(), nullptr);
    // DoModal returns before the step that disables the owner, so there is nothing to undo.
    EXPECT_TRUE(::IsWindowEnabled(owner));
}

}  // namespace
