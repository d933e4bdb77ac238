// Runs on a real notification area: Wine's x11 driver under a private Xvfb (see CMakeLists.txt).
#include "ui/tray.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

BOOL CALLBACK FindShellTooltip(HWND window, LPARAM found) {
    wchar_t className[64] = {};
    ::GetClassNameW(window, className, 64);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != ::GetCurrentProcessId() && ::IsWindowVisible(window) &&
        ::lstrcmpW(className, L"tooltips_class32") == 0) {
        *reinterpret_cast<bool*>(found) = true;
        return FALSE;
    }
    return TRUE;
}

// Wine's shell shows a balloon as a tooltip window of its own process.
bool ShellShowsATooltip() {
    bool shown = false;
    ::EnumWindows(&FindShellTooltip, reinterpret_cast<LPARAM>(&shown));
    return shown;
}

TEST(ShellTrayTest, IconIsAddedShowsItsBalloonAndIsRemoved) {
    // The first window of the desktop starts Wine's shell, which then makes its taskbar.
    HWND owner = ::CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                   nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(luau_test::WaitUntil(
        [] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, 15000))
        << "no notification area";
    Tray tray;
    ASSERT_TRUE(tray.AddIcon(owner, L"LuAutoUpdate", ::LoadIconW(nullptr, IDI_APPLICATION)));
    EXPECT_TRUE(tray.shell_accepted());

    // The shell holds balloons back for a while after an icon is created; past that time an
    // icon without a balloon shows none.
    ::Sleep(3000);
    EXPECT_FALSE(ShellShowsATooltip());

    BalloonInfo balloon{L"Downloading 57%", 30000, L"LuAutoUpdate", NIIF_USER};
    ASSERT_TRUE(tray.ShowBalloon(balloon));
    EXPECT_TRUE(tray.shell_accepted());
    EXPECT_TRUE(luau_test::WaitUntil(&ShellShowsATooltip, 8000, 50));

    // A change without a balloon is taken too.
    EXPECT_TRUE(tray.Notify(NIM_MODIFY));
    EXPECT_TRUE(tray.shell_accepted());

    EXPECT_TRUE(tray.Notify(NIM_DELETE));
    EXPECT_TRUE(tray.shell_accepted());
    // The icon is gone: the shell refuses to remove it again.
    EXPECT_TRUE(tray.Notify(NIM_DELETE));
    EXPECT_FALSE(tray.shell_accepted());
    ::DestroyWindow(owner);
}

}  // namespace
