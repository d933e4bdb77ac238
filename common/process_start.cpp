#include "common/process_start.h"

#include <windows.h>

std::optional<StartedProcess> StartProcess(const std::wstring& exe, std::wstring_view arguments,
                                           const std::wstring& workingDir) {
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!arguments.empty()) {
        commandLine += L' ';
        commandLine += arguments;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &info)) {
        return std::nullopt;
    }
    StartedProcess started;
    if (info.hProcess == nullptr) {
        // Wine starts a Unix program without a process handle, and what it leaves in the thread
        // handle is no handle of ours: closing that value closed whatever handle had it.
        started.id = info.dwProcessId;
        return started;
    }
    UniqueHandle thread(info.hThread);
    started.process.reset(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}
