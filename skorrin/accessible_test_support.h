#pragma once
// A screen reader of the tests' own: skorrin_accessible_reader.exe, a process apart, reads a
// window's accessible objects through oleacc and hears its win events. While it works the
// calling thread handles its messages, since the windows it reads may be the caller's.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace skorrin_test {

// The window's client object and its children as the reader dumps them, a line each (indented
// by two blanks a level): role "name" (states) value "v". Empty when the reader failed.
std::vector<std::string> ReadTree(HWND window);

// The default action of the window's child `id`, done by the reader as a user of a screen
// reader would; what accDoDefaultAction answered, or E_FAIL when the reader failed.
HRESULT PressChild(HWND window, long id);

// The lines of a reader that keeps the window's object (the tree, "held"), then, once the
// window is gone, what each call on the kept object answered ("name 0x800401FD", ...).
class HeldObject {
  public:
    explicit HeldObject(HWND window);
    // Waits until the reader holds the object; false when it could not get it.
    bool WaitHeld();
    // Waits for the reader's end (after the window has gone) and gives its lines.
    std::vector<std::string> Finish();

  private:
    std::wstring out_;
    luau_test::ChildProcess reader_;
};

// The win events of a process, as the reader hears them out of context: lines such as
// `focus 5: push button "取消" (focused, focusable)`, in the order they came.
class EventWatch {
  public:
    // Starts hearing `process` (this one by default) on the calling thread's desktop.
    explicit EventWatch(DWORD process = GetCurrentProcessId());
    // Handles the caller's messages until a line satisfies `match`; false after the time.
    bool WaitFor(const std::function<bool(const std::string&)>& match, DWORD timeoutMs = 20000);
    // A line that starts with `prefix`.
    bool WaitForPrefix(const std::string& prefix, DWORD timeoutMs = 20000);
    std::vector<std::string> lines() const;

  private:
    std::wstring out_;
    luau_test::ChildProcess reader_;
};

// Handles the calling thread's messages until the condition holds; false after the time.
bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs);

}  // namespace skorrin_test
