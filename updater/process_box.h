#pragma once
// The skinned box a program under test shows, found and answered from the test as a user would
// with the keyboard.

#include <windows.h>

#include <string>

#include "testing/test_support.h"
#include "ui/window_base.h"

namespace updater_test {

struct FoundBox {
    DWORD processId;
    HWND window;
};

inline BOOL CALLBACK TakeBox(HWND window, LPARAM parameter) {
    auto* found = reinterpret_cast<FoundBox*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t name[32] = {};
    ::GetClassNameW(window, name, 32);
    if (owner != found->processId || std::wstring(name) != kModalClassName ||
        !::IsWindowVisible(window)) {
        return TRUE;
    }
    found->window = window;
    return FALSE;
}

// The skinned box the process shows, once it shows one within the time; else null.
inline HWND WaitForBox(const luau_test::ChildProcess& process, DWORD timeoutMs) {
    FoundBox found{process.id(), nullptr};
    luau_test::WaitUntil(
        [&] {
            ::EnumWindows(&TakeBox, reinterpret_cast<LPARAM>(&found));
            return found.window != nullptr;
        },
        timeoutMs);
    return found.window;
}

inline void PressKey(HWND box, WPARAM key) {
    ::PostMessageW(box, WM_KEYDOWN, key, 1);
    ::PostMessageW(box, WM_KEYUP, key, 0xC0000001);
}
// The box's first button has the focus: Enter answers with it (Retry, Yes, OK); Tab then Space
// with the second (Cancel, No).
inline void AnswerFirst(HWND box) { PressKey(box, VK_RETURN); }
inline void AnswerSecond(HWND box) {
    PressKey(box, VK_TAB);
    PressKey(box, VK_SPACE);
}

}  // namespace updater_test
