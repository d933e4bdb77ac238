#include <windows.h>

#include "common/debug_trace.h"
#include "updater/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    // Only exhausted memory can throw here; the updater then ends quietly.
    try {
        return RunUpdater(instance, commandLine);
    } catch (...) {
        TraceDroppedException("LuAutoUpdate", "wWinMain");
        return 0;
    }
}
