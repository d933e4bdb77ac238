/*
 * Supplies a transfer and a download phase that block until told to end, and message loops with a
 * time limit that keep a window on the test's thread responsive meanwhile.
 */
#include "testing/frame_test_support.h"

#include "ui/test_pump.h"

namespace updater_test {

int FakeSource::Perform(int) {
    // Set before the wait, so a test can tell that the transfer has begun. The event is
    // manual-reset: an earlier Cancel ends the wait at once.
    performing = true;
    ::WaitForSingleObject(cancelled.get(), INFINITE);
    return 0;
}

bool TestFrame::DownloadPhase() {
    if (download) return download(*this);
    while (WaitUnlessEnding(10000)) {
    }
    return false;
}

bool PumpUntilQuit(DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (::GetTickCount64() < deadline) {
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return true;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return false;
}

bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (::GetTickCount64() >= deadline) return false;
        ui_test::PumpFor(10);
    }
    return true;
}

}  // namespace updater_test
