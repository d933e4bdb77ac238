// The download phase: what DOWNLOAD_TYPE asks for. The transfer itself comes with the download
// library; until then the values that need a transfer (1 to 3) go on without one.

#include "common/params.h"
#include "common/run_log.h"
#include "updater/main_frame.h"

bool CMainFrame::DownloadPhase() {
    const int downloadType = GetParamInt(commandLine_, L"DOWNLOAD_TYPE");
    switch (downloadType) {
        case 1:
            if (GetParamInt(commandLine_, L"INSTALL_TYPE") == 1) {
                // A visible download: it cannot be cancelled, and the window shows it.
                DisableCancelButtons();
                PostShowUi(true);
            } else {
                PostShowUi(false);
            }
            return true;
        case 5:
            LogEvent(L"DOWNLOAD_TYPE 5: only the news of a new version");
            HideWindow();
            ShowBox(L"msgtip_tip_newversion", MB_OK);
            PostEnd();
            return false;
        default:
            return true;
    }
}
