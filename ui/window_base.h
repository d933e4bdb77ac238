#pragma once
// Base of the updater's top-level windows: one shared window procedure hands every message to
// the object bound to the window, and a modal run over an owner window.

#include <windows.h>

class WindowBase {
  public:
    WindowBase() = default;
    WindowBase(const WindowBase&) = delete;
    WindowBase& operator=(const WindowBase&) = delete;

    // Neither destroys the window nor lets it outlive the object with a live binding: a window
    // that still exists and points here is unbound, so its later messages reach DefWindowProcW.
    virtual ~WindowBase();

    // The subclass's handler; the base passes everything to DefWindowProcW. WM_CLOSE never
    // arrives here (the shared procedure destroys the window itself).
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // Registers a class with StaticWindowProc; 0 on failure (for example when it exists).
    virtual ATOM RegisterWindowClass(const wchar_t* className, HINSTANCE instance, HICON icon);

    // Creates the window (an old one is destroyed first), then sends it WM_INITDIALOG with
    // wParam = the window and lParam = 5. TRUE when the window exists.
    virtual BOOL Create(DWORD exStyle, const wchar_t* className, const wchar_t* windowName,
                        DWORD style, int x, int y, int width, int height, HWND parent, HMENU menu,
                        HINSTANCE instance);

    // Runs a window of the class "Quenlo" owned by `owner` until it is gone or a quit message
    // arrives (which is posted again); returns the modal result, 0 when no window was created.
    virtual int DoModal(HWND owner);

    // Stores `result` as the modal result and destroys `window`; returns 0.
    virtual int EndModal(HWND window, int result);

    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) noexcept;

    // Set from WM_NCCREATE on; left (stale) when the window is destroyed.
    HWND hwnd() const { return hwnd_; }
    int modal_result() const { return modalResult_; }

  protected:
    HWND hwnd_ = nullptr;
    int modalResult_ = 1;
};

// The class and window name of modal windows.
inline constexpr const wchar_t* kModalClassName = L"Quenlo";
