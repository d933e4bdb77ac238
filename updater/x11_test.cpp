// The main window with a real notification area: Wine's x11 driver under a private Xvfb (see
// CMakeLists.txt). The icon, "sysMin" and a click on the icon, and the hover tip of a download.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "skorrin/skorrin.h"
#include "testing/frame_test_support.h"
#include "testing/test_support.h"
#include "ui/messages.h"
#include "ui/test_pump.h"
#include "ui/tray.h"
#include "ui/ui_root.h"
#include "updater/startup.h"

namespace {

using updater_test::PumpUntil;
using updater_test::TestFrame;

void Click(HWND window, const wchar_t* element) {
    IUIPlugin* plugin = GetPluginByName(window, element);
    ASSERT_NE(plugin, nullptr) << luau_test::Narrow(element);
    UINotifyInfo click{UIN_CLICK, 0, 0};
    ::SendMessageW(window, WM_UINOTIFY, reinterpret_cast<WPARAM>(plugin),
                   reinterpret_cast<LPARAM>(&click));
}

TEST(UpdaterTrayTest, MinimizeHidesTowardTheIconAndAClickOnItBringsTheWindowBack) {
    IUIRoot* root = LoadUI(L"LuAutoUpdate", 2052, 1, L"");
    ASSERT_NE(root, nullptr);
    SetUiRoot(root);
    auto frame = std::make_unique<TestFrame>(L"/VERSION=1.0 /DOWNLOAD_TYPE=1 /INSTALL_TYPE=1");
    ASSERT_TRUE(CreateMainWindow(*frame, ::GetModuleHandleW(nullptr)));
    const HWND window = frame->hwnd();
    // The first window of the desktop starts Wine's shell, which then makes its taskbar.
    ASSERT_TRUE(luau_test::WaitUntil(
        [] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, 15000))
        << "no notification area";

    ::PostMessageW(window, WM_SHOWUI, 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return ::IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(frame->tray().shell_accepted()) << "the shell took the icon";
    EXPECT_NE(frame->tray().icon(), nullptr);

    Click(window, L"sysMin");
    EXPECT_TRUE(PumpUntil([&] { return !::IsWindowVisible(window); }));
    EXPECT_TRUE(frame->window_shown()) << "hidden toward the icon, not ended";

    // As the shell reports a click on the icon.
    ::PostMessageW(window, WM_TRAYNOTIFY, kTrayIconId, WM_LBUTTONDOWN);
    EXPECT_TRUE(PumpUntil([&] { return ::IsWindowVisible(window) != FALSE; }));

    // The hover tip shows the percentage while a download runs. The shell holds balloons back
    // for a while after an icon is created.
    ::Sleep(3000);
    frame->SetDownloading(true);
    ::PostMessageW(window, WM_DOWNLOADEVENT, DOWNLOAD_EVENT_PROGRESS, 40);
    ::PostMessageW(window, WM_TRAYNOTIFY, kTrayIconId, WM_MOUSEMOVE);
    const std::wstring tip = std::wstring(root->GetText(L"tray_tip_progress")) + L"40%";
    EXPECT_TRUE(PumpUntil([&] { return frame->tray().info_text() == tip; }));
    EXPECT_STREQ(frame->tray().info_title(), root->GetText(L"tray_tip_title"));
    EXPECT_TRUE(frame->tray().shell_accepted()) << "the shell took the balloon";

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(updater_test::PumpUntilQuit(5000));
    EXPECT_TRUE(frame->tray().shell_accepted()) << "the icon was removed";
    EXPECT_TRUE(frame->worker_ended());
    frame.reset();
    SetUiRoot(nullptr);
    root->Unload();
}

}  // namespace
