// Writes lines to the run log as a program of the system would, for tests of the log across
// processes. Usage: luau_log_writer.exe /PROGRAM=<name> /LINES=<count> /TAG=<text> [/GO=<event>]
// It logs "<tag> ready" once the log is open; with /GO it then waits for that named event
// before it writes "<tag> 1" .. "<tag> <count>", so that several writers start together.
// Exit code 0 when the log was open, 1 when the run went on without it.

#include <windows.h>

#include "common/params.h"
#include "common/run_log.h"
#include "common/unique_handle.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const std::wstring line = commandLine ? commandLine : L"";
    const std::wstring tag = GetParamString(line, L"TAG");
    OpenRunLog(GetParamString(line, L"PROGRAM"));
    LogEvent(tag + L" ready");
    const std::wstring go = GetParamString(line, L"GO");
    if (!go.empty()) {
        UniqueHandle event(::OpenEventW(SYNCHRONIZE, FALSE, go.c_str()));
        if (event) ::WaitForSingleObject(event.get(), 60000);
    }
    const int count = GetParamInt(line, L"LINES");
    for (int i = 1; i <= count; ++i) LogEvent(tag + L" " + std::to_wstring(i));
    return IsRunLogOpen() ? 0 : 1;
}
