// A program that runs until it is stopped, standing in for an updater in the assistant's
// tests. With /HOLD=<name> it holds a semaphore of that name, as an updater holds its own.

#include <windows.h>

#include "common/params.h"
#include "common/unique_handle.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    const std::wstring name = GetParamString(commandLine ? commandLine : L"", L"HOLD");
    UniqueHandle held;
    if (!name.empty()) held.reset(::CreateSemaphoreW(nullptr, 1, 1, name.c_str()));
    ::Sleep(INFINITE);
    return 0;
}
