#include "ui/tray.h"

#include <process.h>

#include <cstddef>
#include <cwchar>
#include <string_view>

#include "common/debug_trace.h"
#include "common/fixed_buffer.h"
#include "common/thread_stack.h"
#include "ui/messages.h"

namespace {

// The record without item GUID and balloon icon, as the shell of every supported version takes.
constexpr DWORD kRecordSize = 936;
static_assert(offsetof(NOTIFYICONDATAW, guidItem) == kRecordSize);

// Copies as much of `text` as the field holds with its terminator, never half a surrogate pair.
template <std::size_t N>
void CopyCut(wchar_t (&field)[N], std::wstring_view text) {
    std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
    text.copy(field, length);
    field[length] = L'\0';
}

// The caller's fixed field may lack a terminator: read no further than the field.
template <std::size_t N>
std::wstring_view FieldText(const wchar_t (&field)[N]) {
    return std::wstring_view(field, ::wcsnlen(field, N));
}

}  // namespace

NOTIFYICONDATAW Tray::Record(UINT flags) const {
    NOTIFYICONDATAW record{};
    record.cbSize = kRecordSize;
    record.hWnd = owner_;
    record.uID = iconId_;
    record.uFlags = flags;
    record.uCallbackMessage = callbackMessage_;
    record.hIcon = icon_.get();
    CopyCut(record.szTip, tip_);
    if (flags & NIF_INFO) {
        record.dwInfoFlags = infoFlags_;
        record.uTimeout = timeout_;
        CopyCut(record.szInfo, FieldText(infoText_));
        CopyCut(record.szInfoTitle, FieldText(infoTitle_));
    }
    return record;
}

bool Tray::NotifyWith(DWORD shellMessage, UINT flags) {
    if (!owner_) return false;
    NOTIFYICONDATAW record = Record(flags);
    shellAccepted_ = ::Shell_NotifyIconW(shellMessage, &record) != FALSE;
    // The shell's answer is not the caller's concern: there is nothing it could do about it.
    return true;
}

bool Tray::Notify(DWORD shellMessage) { return NotifyWith(shellMessage, flags_); }

bool Tray::AddIcon(HWND owner, const wchar_t* tip, HICON icon) {
    owner_ = owner;
    iconId_ = kTrayIconId;
    tip_ = tip ? tip : L"";
    icon_.reset(icon ? ::CopyIcon(icon) : nullptr);
    flags_ = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    callbackMessage_ = WM_TRAYNOTIFY;
    return Notify(NIM_ADD);
}

bool Tray::ShowBalloon(const BalloonInfo& balloon) {
    if (!owner_) return false;
    CopyCut(infoText_, FieldText(balloon.text));
    CopyCut(infoTitle_, FieldText(balloon.title));
    timeout_ = balloon.timeout;
    infoFlags_ = balloon.infoFlags;
    // NIF_INFO for this change only: a later change of the icon must not show it again.
    return NotifyWith(NIM_MODIFY, flags_ | NIF_INFO);
}

CTrayPos::CTrayPos() : stopEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    // Started before the subclass is complete, but it calls OnLeave only once hovering_ is set,
    // which only the owner's OnMouseMove does, after construction (the lock orders the two).
    if (stopEvent_) {
        thread_.reset(reinterpret_cast<HANDLE>(
            ::_beginthreadex(nullptr, 0, &CTrayPos::TrackingRoutine, this, 0, nullptr)));
    }
}

CTrayPos::~CTrayPos() { StopTracking(); }

void CTrayPos::StopTracking() {
    if (thread_) {
        ::SetEvent(stopEvent_.get());
        if (::WaitForSingleObject(thread_.get(), kStopWaitMs) == WAIT_TIMEOUT) {
            // Stuck outside the lock (the thread holds it only for short reads and writes):
            // ended while the lock is held here, so that it cannot end inside it.
            std::lock_guard hold(lock_);
            ::TerminateThread(thread_.get(), 0);
            ::WaitForSingleObject(thread_.get(), kStopWaitMs);
        }
        thread_.reset();
    }
    stopEvent_.reset();
}

void CTrayPos::OnMouseMove() {
    std::lock_guard hold(lock_);
    POINT now{};
    if (::GetCursorPos(&now)) lastPosition_ = now;
    ++moves_;
    // While a leave is being reported, the hover waits for the next move, so that the two
    // reports arrive in order.
    if (!hovering_ && !reportingLeave_) {
        OnHover();
        hovering_ = true;
    }
}

bool CTrayPos::hovering() {
    std::lock_guard hold(lock_);
    return hovering_;
}

void CTrayPos::CheckCursor() {
    // The lock only around reads and writes: the cursor query and the report run outside it.
    unsigned moves = 0;
    POINT last{};
    {
        std::lock_guard hold(lock_);
        if (!hovering_) return;
        moves = moves_;
        last = lastPosition_;
    }
    POINT now{};
    if (!::GetCursorPos(&now) || (now.x == last.x && now.y == last.y)) return;
    {
        std::lock_guard hold(lock_);
        // A move recorded meanwhile means the cursor is on the icon: no leave.
        if (!hovering_ || moves_ != moves) return;
        hovering_ = false;
        reportingLeave_ = true;
    }
    OnLeave();
    std::lock_guard hold(lock_);
    reportingLeave_ = false;
}

unsigned __stdcall CTrayPos::TrackingRoutine(void* self) noexcept {
    auto* tracker = static_cast<CTrayPos*>(self);
    ReleaseUnusedStack();
    try {
        while (::WaitForSingleObject(tracker->stopEvent_.get(), kCheckIntervalMs) == WAIT_TIMEOUT) {
            tracker->CheckCursor();
        }
    } catch (...) {
        // A thread entry never lets an exception out.
        TraceDroppedException("LuAutoUpdate", "CTrayPos::TrackingRoutine");
    }
    return 0;
}

CMsgTrayPos::~CMsgTrayPos() { StopTracking(); }

void CMsgTrayPos::SetTarget(HWND window, WPARAM reportWParam, UINT reportMessage) {
    std::lock_guard hold(lock_);
    target_ = window;
    reportWParam_ = reportWParam;
    reportMessage_ = reportMessage;
}

namespace {

void PostReport(HWND target, WPARAM wParam, UINT message, LPARAM mouseMessage) {
    if (target && ::IsWindow(target)) ::PostMessageW(target, message, wParam, mouseMessage);
}

}  // namespace

// The owner's OnMouseMove holds the lock.
void CMsgTrayPos::OnHover() { PostReport(target_, reportWParam_, reportMessage_, WM_MOUSEHOVER); }

void CMsgTrayPos::OnLeave() {
    HWND target = nullptr;
    WPARAM wParam = 0;
    UINT message = 0;
    {
        std::lock_guard hold(lock_);
        target = target_;
        wParam = reportWParam_;
        message = reportMessage_;
    }
    PostReport(target, wParam, message, WM_MOUSELEAVE);
}

namespace {

BOOL CALLBACK NarrowToNotificationArea(HWND child, LPARAM parameter) noexcept {
    try {
        auto& target = *reinterpret_cast<RECT*>(parameter);
        const std::wstring className = ReadFixedBuffer<256>([child](wchar_t* buffer, DWORD size) {
                                           return ::GetClassNameW(child, buffer, size);
                                       }).value_or(L"");
        RECT rect{};
        if (className == L"TrayNotifyWnd") {
            if (::GetWindowRect(child, &rect)) target = rect;
        } else if (className == L"TrayClockWClass") {
            if (::GetWindowRect(child, &rect)) target.right = rect.left;
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        TraceDroppedException("LuAutoUpdate", "NarrowToNotificationArea");
        return FALSE;
    }
}

}  // namespace

std::optional<RECT> FindTrayAnimationTarget() {
    const HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
    if (!taskbar) return std::nullopt;
    RECT target{};
    ::GetWindowRect(taskbar, &target);
    ::EnumChildWindows(taskbar, &NarrowToNotificationArea, reinterpret_cast<LPARAM>(&target));
    return target;
}

void AnimateToTray(HWND window) {
    const std::optional<RECT> target = FindTrayAnimationTarget();
    if (!target) return;
    RECT source{};
    ::GetWindowRect(window, &source);
    ::ShowWindow(window, SW_HIDE);
    ::DrawAnimatedRects(window, IDANI_CAPTION, &source, &*target);
}
