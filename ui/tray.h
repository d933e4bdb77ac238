#pragma once
// The main window's notification-area icon, the tracking of the cursor over it (the shell
// reports moves over the icon but never that the cursor has left), and the animation that hides
// a window toward the notification area.

#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/unique_handle.h"

// Same number as the program's icon resource.
inline constexpr UINT kTrayIconId = 107;

// What the caller fills for Tray::ShowBalloon. Texts longer than their field (terminator
// included) or without a terminator are cut.
struct BalloonInfo {
    wchar_t text[256];
    UINT timeout;  // milliseconds
    wchar_t title[64];
    DWORD infoFlags;
};

class Tray {
  public:
    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    // Leaves the icon in the notification area; the owner removes it with Notify(NIM_DELETE).
    virtual ~Tray() = default;

    // Passes the icon to the shell; false (and no shell call) before AddIcon. The shell's own
    // answer is kept in shell_accepted().
    bool Notify(DWORD shellMessage);

    // Adds the icon (id 107, callback WM_TRAYNOTIFY, the tip cut to 127 characters). The tray
    // keeps a copy of `icon`; the caller's handle stays the caller's.
    bool AddIcon(HWND owner, const wchar_t* tip, HICON icon);

    // Shows the balloon over the added icon: the info fields go to the shell with NIF_INFO for
    // this one change. False, and nothing changed, before AddIcon.
    bool ShowBalloon(const BalloonInfo& balloon);

    // The record Notify gives the shell, with `flags` as its flags: the layout that ends with
    // the info flags (936 bytes). The info fields are filled only when `flags` has NIF_INFO.
    NOTIFYICONDATAW Record(UINT flags) const;

    HWND owner() const { return owner_; }
    UINT flags() const { return flags_; }
    UINT icon_id() const { return iconId_; }
    HICON icon() const { return icon_.get(); }
    UINT callback_message() const { return callbackMessage_; }
    const std::wstring& tip() const { return tip_; }
    const wchar_t* info_text() const { return infoText_; }
    const wchar_t* info_title() const { return infoTitle_; }
    UINT timeout() const { return timeout_; }
    DWORD info_flags() const { return infoFlags_; }
    bool shell_accepted() const { return shellAccepted_; }

  private:
    bool NotifyWith(DWORD shellMessage, UINT flags);

    HWND owner_ = nullptr;
    UINT flags_ = 0;
    UINT iconId_ = 0;
    UniqueIcon icon_;
    UINT callbackMessage_ = 0;
    std::wstring tip_;
    wchar_t infoText_[256] = {};
    UINT timeout_ = 0;
    wchar_t infoTitle_[64] = {};
    DWORD infoFlags_ = 0;
    bool shellAccepted_ = false;
};

// Reports hover and leave over the icon. The owner calls OnMouseMove for every mouse-move
// callback of the icon: the first one after a leave reports the hover. A thread of its own
// checks every 2 s whether the cursor is still where the latest move left it, and reports the
// leave when it is not.
class CTrayPos {
  public:
    CTrayPos();
    CTrayPos(const CTrayPos&) = delete;
    CTrayPos& operator=(const CTrayPos&) = delete;
    virtual ~CTrayPos();

    // OnHover runs within the owner's OnMouseMove, with the lock held (it must not take it
    // again); OnLeave on the tracking thread, without it.
    virtual void OnHover() = 0;
    virtual void OnLeave() = 0;

    // The owner's duty on each mouse move over the icon (on the thread that gets the icon's
    // callbacks).
    void OnMouseMove();

    bool hovering();

    static constexpr DWORD kCheckIntervalMs = 2000;
    static constexpr DWORD kStopWaitMs = 1000;

  protected:
    // Stops the tracking thread: signalled, waited for at most 1 s, then terminated while the
    // lock is held here (never inside it). Every subclass calls it in its destructor, so no
    // report reaches a half-destroyed object.
    void StopTracking();

    POINT lastPosition_{};
    bool hovering_ = false;
    unsigned moves_ = 0;           // mouse moves recorded
    bool reportingLeave_ = false;  // the tracking thread is in OnLeave
    // Guards the fields above and the subclass's report target. The owner holds it through each
    // mouse move (OnHover included); the tracking thread only for short reads and writes, so the
    // stop can end the thread outside it.
    std::mutex lock_;
    UniqueHandle stopEvent_;
    UniqueHandle thread_;

  private:
    static unsigned __stdcall TrackingRoutine(void* self) noexcept;
    void CheckCursor();
};

// Posts the reports to a window, in the form of the shell's own callbacks for the icon:
// report message, wParam = report wParam, lParam = WM_MOUSEHOVER or WM_MOUSELEAVE.
class CMsgTrayPos : public CTrayPos {
  public:
    CMsgTrayPos() = default;
    ~CMsgTrayPos() override;

    void OnHover() override;
    void OnLeave() override;

    // The main frame sets its window, the icon id and WM_TRAYNOTIFY when it adds the icon.
    void SetTarget(HWND window, WPARAM reportWParam, UINT reportMessage);

  private:
    HWND target_ = nullptr;
    WPARAM reportWParam_ = 0;
    UINT reportMessage_ = 0;
};

// Hides `window` with the caption animation toward the notification area; does nothing when
// there is no taskbar.
void AnimateToTray(HWND window);

// The animation's target: the notification area without the clock when both are found, the
// notification area when no clock follows it, else the whole taskbar (its right edge moved to
// the clock's left edge when only a clock is found); nothing without a taskbar.
std::optional<RECT> FindTrayAnimationTarget();
