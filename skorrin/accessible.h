#pragma once
// Inside Skorrin.dll: what screen readers see of a skinned window. Its client area answers
// WM_GETOBJECT with an IAccessible (MSAA) whose simple children are the elements that show a
// text, a value or can be clicked; changes of those raise the system's win events.
//
// Threads: the object is called on the window's thread (through LresultFromObject) or, in a
// multithreaded apartment, on any; it reads the elements under the window's lock, and fails with
// CO_E_OBJNOTCONNECTED once the window is gone, however long a reader holds it. Events are
// raised outside every lock, since a hook in this process may ask for the object at once.

#include "skorrin/engine.h"

namespace skorrin {

// The messages of the skinned window that concern screen readers, on the window's thread: true
// when `result` is the answer, false when the window procedure goes on with the message.
bool HandleAccessibleMessage(Window& window, UINT message, WPARAM wParam, LPARAM lParam,
                             LRESULT& result) noexcept;

// The window is destroyed or loses its skin: its object answers CO_E_OBJNOTCONNECTED from now
// on. Called without any lock of the engine held.
void DisconnectAccessible(Window& window) noexcept;

// An element's text (EVENT_OBJECT_NAMECHANGE), value, enabled state or visibility changed;
// called after the change, outside the window's lock, on any thread.
void NotifyElementChange(Element& element, DWORD event) noexcept;

// The focus element of the window changed (under its lock, on any thread): the focus event is
// raised on the window's thread, when the window has the keyboard focus.
void NotifyFocusMoved(Window& window) noexcept;

}  // namespace skorrin
