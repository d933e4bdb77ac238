#pragma once
// Runs a body on a worker thread while the calling thread pumps its messages, as the updater's
// main thread does while its worker shows modal windows over the main window.

#include <windows.h>

#include <functional>
#include <string>

namespace ui_test {

// Moves the calling thread, which must not have windows yet, to a desktop of this process's
// own, so that other test processes' windows cannot take its activation or focus. Idempotent.
bool UsePrivateDesktop();

// True when the body ended within the time. The worker runs on the caller's desktop.
bool RunOnWorkerPumping(const std::function<void()>& body, DWORD timeoutMs = 30000);

// Handles whatever is queued for the calling thread.
void PumpPending();

// Handles the calling thread's messages for about `ms` milliseconds.
void PumpFor(DWORD ms);

// Handles the calling thread's messages until all that were posted to it before the call have
// been handled, and what those posted in turn. False when that took longer than the time.
bool PumpPosted(DWORD timeoutMs = 10000);

// A hidden top-level window of the calling thread, of a class of that name whose procedure is
// `procedure` (registered at the first call with the name).
HWND MakeTestWindow(const wchar_t* className, WNDPROC procedure);

// The visible modal window (class "Quenlo") of a thread, null when it has none.
HWND FindModalWindow(DWORD threadId);

// For screenshots: once `window` is painted, writes its screen rectangle "x y width height" to
// `ready` (whole, by a rename), then pumps until that file is deleted (or for a minute).
void WaitForScreenshot(const std::wstring& ready, HWND window);

}  // namespace ui_test
