// The install phase: what INSTALL_TYPE asks for. Installing a package (1 and 2) comes with the
// package reader; until then those values do nothing.

#include "common/client_contract.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/run_log.h"
#include "common/settings.h"
#include "common/unique_handle.h"
#include "updater/main_frame.h"

namespace {

// Every top-level window that carries the property gets the message, not only the first.
void PostToPropertyWindows(const wchar_t* property, UINT message) {
    for (HWND window = ::GetWindow(::GetDesktopWindow(), GW_CHILD); window && ::IsWindow(window);
         window = ::GetWindow(window, GW_HWNDNEXT)) {
        if (::GetPropW(window, property)) ::PostMessageW(window, message, 0, 0);
    }
}

// A running client restarts itself when asked; one that does not run is started.
void RestartClient() {
    bool running = false;
    {
        // Only probed: closed at once.
        const UniqueHandle probe(::CreateSemaphoreW(nullptr, 1, 1, kClientRunningName));
        running = probe && ::GetLastError() == ERROR_ALREADY_EXISTS;
    }
    if (running) {
        LogEvent(L"asking the running client to restart");
        PostToPropertyWindows(kClientRunningName, kClientRestartMessage);
    } else {
        LogEvent(L"starting the client");
        StartClient();
    }
}

}  // namespace

void CMainFrame::InstallPhase() {
    DisableCancelButtons();
    switch (GetParamInt(commandLine_, L"INSTALL_TYPE")) {
        case 0:
            WriteSettingInt(L"INSTALL_TYPE", 0);
            return;
        case 3:
            WriteSettingInt(L"INSTALL_TYPE", 1);
            HideWindow();
            if (ShowBox(L"msgtip_tip_restart", MB_YESNO) == IDYES) RestartClient();
            return;
        case 4:
            WriteSettingInt(L"INSTALL_TYPE", 2);
            return;
        default:
            return;
    }
}
