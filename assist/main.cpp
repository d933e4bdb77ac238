#include <windows.h>

#include "assist/assistant.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    // Only exhausted memory can throw here; the assistant ends quietly either way.
    try {
        return RunAssistant(commandLine ? commandLine : L"");
    } catch (...) {
        return 0;
    }
}
