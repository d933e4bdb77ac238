// Drives the updater's real main window through a simulated download, for screenshots:
//
//   luau_frame_demo.exe zh|en download PERCENT READY_FILE
//
// A transfer of 60 MB at about 4.2 MB/s reports its progress through the frame's
// OnDownloadEvent from a thread of its own, as the download library does, until it has reached
// PERCENT. Then READY_FILE gets the window's screen rectangle "x y width height"; the program
// ends when that file is deleted (or after a minute).

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "skorrin/skorrin.h"
#include "testing/frame_test_support.h"
#include "ui/test_pump.h"
#include "ui/ui_root.h"
#include "updater/startup.h"

namespace {

constexpr std::uint32_t kTotal = 60 * 1024 * 1024;
constexpr std::uint32_t kBytesPerSecond = 4404019;  // 4.2 MB/s
constexpr DWORD kStepMs = 100;
// Long enough for the rate to be known and smoothed.
constexpr std::uint32_t kSimulatedMs = 2500;

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 5 || std::wcscmp(argv[2], L"download") != 0) return 2;
    const bool english = std::wcscmp(argv[1], L"en") == 0;
    const int percent = static_cast<int>(std::wcstol(argv[3], nullptr, 10));
    const std::wstring ready = argv[4];
    if (percent < 0 || percent > 100) return 2;

    IUIRoot* root = LoadUI(L"LuAutoUpdate", english ? 1033 : 2052, 1, english ? L"_en" : L"");
    if (!root) return 3;
    SetUiRoot(root);

    updater_test::FakeSource source;
    source.status.totalSize = kTotal;
    std::atomic<bool> reached{false};
    updater_test::TestFrame frame(L"/VERSION=2.1.0.7 /DOWNLOAD_TYPE=1 /INSTALL_TYPE=1");
    frame.download = [&](updater_test::TestFrame& f) {
        // As the download phase starts a visible download.
        f.DisableCancelButtons();
        f.PostShowUi(true);
        f.SetDownloading(true);
        const std::uint64_t target = std::uint64_t{kTotal} * percent / 100;
        const std::uint64_t lead = std::uint64_t{kBytesPerSecond} * kSimulatedMs / 1000;
        std::uint64_t received = target > lead ? target - lead : 0;
        f.OnDownloadEvent(&source, DOWNLOAD_EVENT_START, 0);
        for (;;) {
            source.received = static_cast<std::uint32_t>(received);
            f.OnDownloadEvent(&source, DOWNLOAD_EVENT_PROGRESS, 0);
            if (received >= target || !f.WaitUnlessEnding(kStepMs)) break;
            received += std::uint64_t{kBytesPerSecond} * kStepMs / 1000;
            if (received > target) received = target;
        }
        reached = true;
        while (f.WaitUnlessEnding(10000)) {
        }
        return false;
    };
    if (!CreateMainWindow(frame, instance)) return 4;
    updater_test::PumpUntil([&] { return reached && frame.percent() >= percent; }, 30000);
    ui_test::WaitForScreenshot(ready, frame.hwnd());
    ::PostMessageW(frame.hwnd(), WM_DESTROY, 0, 0);
    updater_test::PumpUntilQuit(10000);
    SetUiRoot(nullptr);
    root->Unload();
    return 0;
}
