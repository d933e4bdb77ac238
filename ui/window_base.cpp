/*
 * Ties C++ objects to Win32 windows and runs modal windows. The object's pointer travels as the
 * creation parameter; StaticWindowProc stores it in the window's user data at WM_NCCREATE and
 * hands later messages, except WM_CLOSE, to HandleMessage. DoModal disables the owner and runs its
 * own message loop until the window is gone or a quit message comes. The result passes through
 * modalResult_, which EndModal writes before it destroys the window.
 */
#include "ui/window_base.h"

#include "common/debug_trace.h"

namespace {

// Null for a window made without an object, before WM_NCCREATE, and after the object's destructor
// has unbound it.
WindowBase* BoundObject(HWND window) {
    return reinterpret_cast<WindowBase*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

void EnableAndFocus(HWND owner) {
    ::EnableWindow(owner, TRUE);
    if (!owner) return;
    ::SetFocus(owner);
    // The focus itself is checked, since SetFocus returns the previous holder and may answer null
    // even when it succeeded.
    if (::GetFocus() == owner) return;
    // Focus is kept per input queue. Windows shares the queues of an owner and an owned window
    // of different threads; Wine does not, so the call is made from the owner's queue.
    const DWORD ownerThread = ::GetWindowThreadProcessId(owner, nullptr);
    const DWORD thisThread = ::GetCurrentThreadId();
    if (ownerThread == 0 || ownerThread == thisThread) return;
    if (!::AttachThreadInput(thisThread, ownerThread, TRUE)) return;
    ::SetFocus(owner);
    ::AttachThreadInput(thisThread, ownerThread, FALSE);
}

}  // namespace

WindowBase::~WindowBase() {
    // The handle is kept after the window is destroyed and the system may reuse it, so the binding
    // is cleared only where it still points to this object.
    if (hwnd_ && ::IsWindow(hwnd_) && BoundObject(hwnd_) == this) {
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    }
}

LRESULT WindowBase::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(window, message, wParam, lParam);
}

ATOM WindowBase::RegisterWindowClass(const wchar_t* className, HINSTANCE instance, HICON icon) {
    WNDCLASSEXW record{};
    record.cbSize = sizeof(record);
    record.style = CS_HREDRAW | CS_VREDRAW;
    record.lpfnWndProc = &WindowBase::StaticWindowProc;
    record.hInstance = instance;
    record.hIcon = icon;
    record.hIconSm = icon;
    record.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, so that index 0 is not taken for a missing
    // brush.
    record.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    record.lpszClassName = className;
    return ::RegisterClassExW(&record);
}

BOOL WindowBase::Create(DWORD exStyle, const wchar_t* className, const wchar_t* windowName,
                        DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                        HINSTANCE instance) {
    // The old window is still bound here, so the handler sees its WM_DESTROY before the new window
    // exists.
    if (hwnd_) {
        ::DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
    // This assignment also matters on failure: WM_NCCREATE may already have stored the handle of a
    // window that WM_CREATE then refused, and the null result replaces it.
    hwnd_ = ::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent,
                              menu, instance, this);
    if (!hwnd_) return FALSE;
    ::SendMessageW(hwnd_, WM_INITDIALOG, reinterpret_cast<WPARAM>(hwnd_), 5);
    return TRUE;
}

int WindowBase::DoModal(HWND owner) {
    if (hwnd_) {
        ::DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // From the second run on the class exists and this fails harmlessly.
    RegisterWindowClass(kModalClassName, instance, nullptr);
    hwnd_ = ::CreateWindowExW(0, kModalClassName, kModalClassName, WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, owner, nullptr, instance, this);
    if (!hwnd_) return 0;
    const HWND window = hwnd_;

    // The system's owner is used for a hidden owner; a visible one is taken as passed. Without an
    // owner this is null, and disabling and enabling then do nothing.
    HWND disabledOwner = ::GetWindow(window, GW_OWNER);
    if (owner && ::IsWindowVisible(owner)) {
        disabledOwner = owner;
        RECT ownerRect{};
        RECT ownRect{};
        ::GetWindowRect(owner, &ownerRect);
        ::GetWindowRect(window, &ownRect);
        POINT origin{0, 0};
        ::ClientToScreen(owner, &origin);
        const int ownWidth = ownRect.right - ownRect.left;
        const int ownHeight = ownRect.bottom - ownRect.top;
        // The sizes are those of whole windows, but the offset starts at the owner's client
        // corner: a box 200 wide over an owner 400 wide begins 100 to the right of it.
        const int x = origin.x + (ownerRect.right - ownerRect.left - ownWidth) / 2;
        const int y = origin.y + (ownerRect.bottom - ownerRect.top - ownHeight) / 2;
        ::SetWindowPos(window, HWND_TOP, x, y, ownWidth, ownHeight, SWP_SHOWWINDOW);
    }

    ::ShowWindow(window, SW_SHOWNORMAL);
    ::InvalidateRect(window, nullptr, TRUE);
    ::EnableWindow(disabledOwner, FALSE);

    MSG message{};
    bool quit = false;
    while (::IsWindow(window)) {
        // The null filter takes messages for all windows of this thread, so its other windows stay
        // alive during the run.
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            break;
        }
        if (got == -1) continue;
        // The owner must be enabled before the window goes, or activation leaves the program.
        if (message.message == WM_CLOSE && message.hwnd == window) EnableAndFocus(disabledOwner);
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // Covers the endings that bring no posted WM_CLOSE through the loop, such as EndModal or a
    // quit message.
    EnableAndFocus(disabledOwner);

    if (quit) {
        // The caller goes on to destroy this object: its window must not outlive the run.
        if (::IsWindow(window)) ::DestroyWindow(window);
        ::PostQuitMessage(static_cast<int>(message.wParam));
    }
    return modalResult_;
}

int WindowBase::EndModal(HWND window, int result) {
    // Stored first, because DestroyWindow calls the handler before it returns. With a null window
    // only the result is stored.
    modalResult_ = result;
    ::DestroyWindow(window);
    return 0;
}

LRESULT CALLBACK WindowBase::StaticWindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) noexcept {
    try {
        // Tested before the binding, so a window without an object closes in the same way.
        if (message == WM_CLOSE) {
            ::DestroyWindow(window);
            return 0;
        }
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            if (auto* object = static_cast<WindowBase*>(create->lpCreateParams)) {
                // Set before CreateWindowExW returns, so that the handler can already use hwnd()
                // in WM_CREATE.
                object->hwnd_ = window;
                ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
            }
            // The default answer is needed: a zero from WM_NCCREATE would abort the creation.
            return ::DefWindowProcW(window, message, wParam, lParam);
        }
        if (WindowBase* object = BoundObject(window)) {
            return object->HandleMessage(window, message, wParam, lParam);
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    } catch (...) {
        // Nothing may unwind into the system's dispatcher.
        TraceDroppedException("LuAutoUpdate", "WindowBase::StaticWindowProc");
        return 0;
    }
}
