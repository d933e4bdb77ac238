/*
 * Lets a thread that owns windows keep dispatching its messages while it waits for a time, for its
 * own posted messages, for a worker's body or for a file to be deleted. PumpPending empties the
 * queue once, and the waits are built on it, each bounded by a tick-count deadline or a number of
 * rounds. A thread that wants the private desktop must switch before it makes its first window;
 * workers started afterwards are put on the same desktop.
 */
#include "ui/test_pump.h"

#include <string>

#include "ui/window_base.h"

#include "common/unique_handle.h"

namespace ui_test {

namespace {

using UniqueDesktop = UniqueAny<HDESK, &::CloseDesktop>;

// A thread message of this helper's own; posted messages come out in the order they were posted.
constexpr UINT kPostedMarker = WM_APP + 0x3A00;

struct WorkerStart {
    const std::function<void()>* body;
    // A new thread does not inherit a desktop its creator switched to, so it is passed along and
    // set before the body can make a window.
    HDESK desktop;
};

DWORD WINAPI WorkerEntry(void* parameter) {
    const auto* start = static_cast<const WorkerStart*>(parameter);
    ::SetThreadDesktop(start->desktop);
    // An exception leaving a thread entry would end the process. Swallowed here, it counts as a
    // normal end, so RunOnWorkerPumping still returns true.
    try {
        (*start->body)();
    } catch (...) {
    }
    return 0;
}

BOOL CALLBACK TakeVisibleModalWindow(HWND window, LPARAM result) {
    wchar_t name[32] = {};
    ::GetClassNameW(window, name, 32);
    if (::wcscmp(name, kModalClassName) != 0 || !::IsWindowVisible(window)) return TRUE;
    *reinterpret_cast<HWND*>(result) = window;
    return FALSE;
}

}  // namespace

bool UsePrivateDesktop() {
    static UniqueDesktop desktop;
    // Later calls create nothing: they only tell whether the calling thread is on the desktop made
    // first, which is false for a thread that never switched.
    if (desktop) return ::GetThreadDesktop(::GetCurrentThreadId()) == desktop.get();
    const std::wstring name = L"luau-test-" + std::to_wstring(::GetCurrentProcessId());
    desktop.reset(::CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr));
    return desktop && ::SetThreadDesktop(desktop.get());
}

void PumpPending() {
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

void PumpFor(DWORD ms) {
    const DWORD end = ::GetTickCount() + ms;
    do {
        // The signed difference survives the wrap of the tick count: with end 0x10 and the count
        // at 0xFFFFFFF8, it is 24, so pumping goes on.
        PumpPending();
        ::Sleep(1);
    } while (static_cast<int>(end - ::GetTickCount()) > 0);
}

bool PumpPosted(DWORD timeoutMs) {
    static LONG markers = 0;
    const WPARAM marker = static_cast<WPARAM>(::InterlockedIncrement(&markers));
    if (!::PostThreadMessageW(::GetCurrentThreadId(), kPostedMarker, marker, 0)) return false;
    const DWORD deadline = ::GetTickCount() + timeoutMs;
    for (;;) {
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!message.hwnd && message.message == kPostedMarker) {
                if (message.wParam != marker) continue;  // left by an earlier call that timed out
                // Messages posted by the handlers that ran before the marker are queued behind it;
                // this pass handles them too.
                PumpPending();
                return true;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        const LONG left = static_cast<LONG>(deadline - ::GetTickCount());
        if (left <= 0) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    }
}

HWND MakeTestWindow(const wchar_t* className, WNDPROC procedure) {
    // The class keeps the procedure of its first registration, so another procedure needs another
    // class name.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    // A second registration of the name fails harmlessly.
    ::RegisterClassExW(&wc);
    return ::CreateWindowExW(0, className, L"host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                             CW_USEDEFAULT, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

HWND FindModalWindow(DWORD threadId) {
    HWND found = nullptr;
    ::EnumThreadWindows(threadId, &TakeVisibleModalWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

bool RunOnWorkerPumping(const std::function<void()>& body, DWORD timeoutMs) {
    // The worker reads this from the caller's stack, so the function returns only once the thread
    // has ended or been terminated.
    WorkerStart start{&body, ::GetThreadDesktop(::GetCurrentThreadId())};
    UniqueHandle worker(::CreateThread(nullptr, 0, &WorkerEntry, &start, 0, nullptr));
    if (!worker) return false;
    const DWORD deadline = ::GetTickCount() + timeoutMs;
    for (;;) {
        const DWORD now = ::GetTickCount();
        // Clamped because a passed deadline would wrap to a huge wait; 0 just polls.
        const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        const HANDLE handles[] = {worker.get()};
        const DWORD woke = ::MsgWaitForMultipleObjects(1, handles, FALSE, left, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return true;
        // One past the single handle means messages arrived, not that the worker ended.
        if (woke == WAIT_OBJECT_0 + 1) {
            PumpPending();
            continue;
        }
        // The body is stuck: it must not outlive the objects it uses.
        ::TerminateThread(worker.get(), 1);
        return false;
    }
}

namespace {

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteReady(const std::wstring& path, HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    const std::string text = std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                             std::to_string(r.right - r.left) + " " +
                             std::to_string(r.bottom - r.top) + "\n";
    const std::wstring partial = path + L".part";
    {
        // This scope closes the file before the rename, which its lack of sharing would otherwise
        // block.
        UniqueFile file(
            CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        // Without a ready file, the wait in WaitForScreenshot ends at once.
        if (!file) return;
        DWORD written = 0;
        WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

void WaitForScreenshot(const std::wstring& ready, HWND window) {
    PumpFor(400);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    PumpFor(200);
    WriteReady(ready, window);
    // 600 rounds of 100 ms give the minute; a deletion is noticed within about one round.
    for (int i = 0; i < 600 && Exists(ready); ++i) PumpFor(100);
}

}  // namespace ui_test
