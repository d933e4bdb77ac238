#include "ui/test_pump.h"

#include <string>

#include "common/unique_handle.h"

namespace ui_test {

namespace {

using UniqueDesktop = UniqueAny<HDESK, &::CloseDesktop>;

struct WorkerStart {
    const std::function<void()>* body;
    HDESK desktop;
};

DWORD WINAPI WorkerEntry(void* parameter) {
    const auto* start = static_cast<const WorkerStart*>(parameter);
    ::SetThreadDesktop(start->desktop);
    try {
        (*start->body)();
    } catch (...) {
    }
    return 0;
}

}  // namespace

bool UsePrivateDesktop() {
    static UniqueDesktop desktop;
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

bool RunOnWorkerPumping(const std::function<void()>& body, DWORD timeoutMs) {
    WorkerStart start{&body, ::GetThreadDesktop(::GetCurrentThreadId())};
    UniqueHandle worker(::CreateThread(nullptr, 0, &WorkerEntry, &start, 0, nullptr));
    if (!worker) return false;
    const DWORD deadline = ::GetTickCount() + timeoutMs;
    for (;;) {
        const DWORD now = ::GetTickCount();
        const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        const HANDLE handles[] = {worker.get()};
        const DWORD woke = ::MsgWaitForMultipleObjects(1, handles, FALSE, left, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke == WAIT_OBJECT_0 + 1) {
            PumpPending();
            continue;
        }
        // The body is stuck: it must not outlive the objects it uses.
        ::TerminateThread(worker.get(), 1);
        return false;
    }
}

}  // namespace ui_test
