#include <windows.h>

#include "common/debug_trace.h"
#include "common/thread_stack.h"
#include "updater/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    // What Wine made resident of the main thread's stack and start-up left unused.
    ReleaseUnusedStack();
    // Only exhausted memory can throw here; the updater then ends quietly.
    try {
        return RunUpdater(instance, commandLine);
    } catch (...) {
        TraceDroppedException("LuAutoUpdate", "wWinMain");
        return 0;
    }
}
