// Shows one skinned window of the UI package, as the updater shows it, for screenshots:
//
//   luau_skin_demo.exe zh|en progress PERCENT READY_FILE
//   luau_skin_demo.exe zh|en box FLAGS READY_FILE
//
// Once the window is painted, READY_FILE gets its screen rectangle "x y width height"; the
// program ends when that file is deleted (or after a minute).
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#include "common/unique_handle.h"
#include "skorrin/skorrin.h"
#include "ui/message_box.h"
#include "ui/test_pump.h"
#include "ui/ui_root.h"

namespace {

const wchar_t kHostClass[] = L"LuauSkinDemo";

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakeHost(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HostProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kHostClass;
    RegisterClassExW(&wc);
    return CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, L"LuAutoUpdate", WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
}

const wchar_t* MessageKeyFor(UINT flags) {
    switch (flags) {
        case 0x30:
            return L"msgtip_tip_updatefail";
        case 0x04:
            return L"msgtip_tip_restart";
        case 0x45:
            return L"msgtip_tip_haverunprogram";
        default:
            return L"msgtip_tip_newversion";
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    const UniqueArgv arguments(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!arguments || argc != 5) return 2;
    wchar_t** const argv = arguments.get();
    const bool english = wcscmp(argv[1], L"en") == 0;
    const std::wstring kind = argv[2];
    const int number = static_cast<int>(wcstol(argv[3], nullptr, 0));
    const std::wstring ready = argv[4];

    IUIRoot* root = LoadUI(L"LuAutoUpdate", english ? 1033 : 2052, 1, english ? L"_en" : L"");
    if (!root) return 3;
    SetUiRoot(root);
    HWND main = MakeHost(instance);

    if (kind == L"progress") {
        WindowManager_Attach(root, main, L"luautoupdate_window");
        // As the updater shows a visible download: cancel and close disabled.
        for (const wchar_t* name : {L"luautoupdate_window_button_cancel", L"sysClose"}) {
            if (IUIPlugin* e = GetPluginByName(main, name)) e->SetDisabled(1);
        }
        if (IUIPlugin* bar = GetPluginByName(main, L"luautoupdate_window_progress_schedule")) {
            bar->SetProgressValue(number);
        }
        if (IUIPlugin* info = GetPluginByName(main, L"luautoupdate_window_static_info")) {
            const std::wstring text = std::wstring(root->GetText(L"luautoupdate_Progress")) + L" " +
                                      std::to_wstring(number) + L"%";
            info->SetText(text.c_str());
        }
        ShowWindow(main, SW_SHOW);
        UpdateWindow(main);
        ui_test::WaitForScreenshot(ready, main);
    } else {
        // As the updater: the box on a worker thread, owned by the hidden main window.
        std::atomic<DWORD> boxThread{0};
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            boxThread = GetCurrentThreadId();
            ShowMessageBox(root->GetText(L"msgtip_tip_title"), main,
                           root->GetText(MessageKeyFor(static_cast<UINT>(number))),
                           static_cast<UINT>(number));
            finished = true;
        });
        HWND box = nullptr;
        for (int i = 0; i < 500 && !box; ++i) {
            ui_test::PumpFor(10);
            if (boxThread) box = ui_test::FindModalWindow(boxThread);
        }
        if (box) {
            ui_test::WaitForScreenshot(ready, box);
            PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        // The box disables and enables its owner across threads: keep pumping until it is gone.
        while (!finished) ui_test::PumpFor(10);
        worker.join();
    }
    DestroyWindow(main);
    root->Unload();
    return 0;
}
