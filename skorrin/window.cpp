// A skinned window's elements, their layout, and the input and focus of the window.
#include "skorrin/engine.h"

#include <algorithm>

#include "skorrin/accessible.h"
#include "skorrin/layout.h"

namespace skorrin {

namespace {

bool Contains(const RECT& r, POINT p) { return PtInRect(&r, p) != FALSE; }

}  // namespace

// Takes the thread that owns hwnd, which need not be the one running the constructor. The element
// for the window itself is kept apart from elements_, so hit testing and the Tab order, which walk
// elements_, don't meet it.
Window::Window(Root& root, HWND hwnd, const WindowSpec& spec, int dpi)
    : root_(root),
      hwnd_(hwnd),
      spec_(spec),
      thread_(GetWindowThreadProcessId(hwnd, nullptr)),
      dpi_(dpi),
      size_{ScaleUnits(spec.width, dpi), ScaleUnits(spec.height, dpi)} {
    self_ = std::make_unique<Element>(*this, spec.self);
    for (const ElementSpec& e : spec.elements) {
        elements_.push_back(std::make_unique<Element>(*this, e));
    }
}

bool Window::OnOwnThread() const { return GetCurrentThreadId() == thread_; }

// The window's own element is compared first, then the others in the order of the spec; with
// duplicate names the first match wins.
Element* Window::Find(std::wstring_view name) {
    if (name == self_->GetName()) return self_.get();
    for (const auto& e : elements_) {
        if (name == e->GetName()) return e.get();
    }
    return nullptr;
}

int Window::Scale(int units) const { return ScaleUnits(units, dpi_); }

// False means nothing changed, which lets OnDpiChanged stop early. size_ stays as it is until
// SetClientSize is called.
bool Window::SetDpi(int dpi) {
    if (dpi <= 0 || dpi == dpi_) return false;
    dpi_ = dpi;
    return true;
}

void Window::SetClientSize(SIZE size) { size_ = size; }

// Computed from the current size and dpi on each call, so a resize leaves no stored rectangles to
// update.
RECT Window::Resolve(const ElementSpec& s) const {
    const PixelRect r = PlaceElement(s.left, s.top, s.width, s.height, size_.cx, size_.cy, dpi_);
    return RECT{r.left, r.top, r.right, r.bottom};
}

void Window::Invalidate(const RECT& area) {
    if (alive_) InvalidateRect(hwnd_, &area, FALSE);
}

// Called with lock_ held. Both the old and the new element are repainted, and listeners are told
// only when the focus really moves. Cues are only ever switched on here: a click passes false and
// leaves them as they were, a key passes true.
void Window::Focus(Element* element, bool showCues) {
    if (focus_ != element) {
        if (focus_) Invalidate(Resolve(focus_->state()));
        focus_ = element;
        if (focus_) Invalidate(Resolve(focus_->state()));
        NotifyFocusMoved(*this);
    }
    if (showCues && !focusCues_) {
        focusCues_ = true;
        if (focus_) Invalidate(Resolve(focus_->state()));
    }
}

// Called with lock_ held. Goes from the last element to the first, so where two overlap the later
// one in the spec gets the mouse. The disabled flag is left to OnButtonDown.
Element* Window::ElementAt(POINT client) {
    for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
        Element& e = **it;
        if (e.state().visible && e.Clickable() && Contains(Resolve(e.state()), client)) return &e;
    }
    return nullptr;
}

LRESULT Window::HitTest(POINT client) {
    std::lock_guard guard(lock_);
    if (ElementAt(client)) return HTCLIENT;
    return client.y >= 0 && client.y < Scale(spec_.caption) ? HTCAPTION : HTCLIENT;
}

void Window::OnMouseMove(POINT client) {
    bool track = false;
    {
        std::lock_guard guard(lock_);
        Element* now = ElementAt(client);
        if (now != hover_) {
            if (hover_) Invalidate(Resolve(hover_->state()));
            hover_ = now;
            if (hover_) Invalidate(Resolve(hover_->state()));
        }
        // A TME_LEAVE request is used up once the leave message is sent. The flag keeps each move
        // from asking again, and OnMouseLeave clears it so that the next move does.
        track = !trackingLeave_;
        trackingLeave_ = true;
    }
    if (track) {
        TRACKMOUSEEVENT leave{sizeof(leave), TME_LEAVE, hwnd_, 0};
        TrackMouseEvent(&leave);
    }
}

void Window::OnMouseLeave() {
    std::lock_guard guard(lock_);
    trackingLeave_ = false;
    // During a press the hover stays with its element, even if the pointer leaves the window.
    if (hover_ && !pressed_) {
        Invalidate(Resolve(hover_->state()));
        hover_ = nullptr;
    }
}

void Window::OnButtonDown(POINT client) {
    bool capture = false;
    {
        std::lock_guard guard(lock_);
        Element* hit = ElementAt(client);
        hover_ = hit;
        if (hit && !hit->state().disabled) {
            pressed_ = hit;
            if (hit->state().kind == ElementKind::Button) Focus(hit, false);
            Invalidate(Resolve(hit->state()));
            capture = true;
        }
    }
    if (capture) SetCapture(hwnd_);
}

// A click needs press and release on the same element: letting go outside its rectangle only ends
// the press.
void Window::OnButtonUp(POINT client) {
    Element* clicked = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!pressed_) return;
        if (Contains(Resolve(pressed_->state()), client)) clicked = pressed_;
        Invalidate(Resolve(pressed_->state()));
        pressed_ = nullptr;
    }
    // ReleaseCapture sends WM_CAPTURECHANGED before it returns. pressed_ is already null and the
    // target is held in clicked, so a call to OnCaptureLost at this point cannot cancel the click.
    if (GetCapture() == hwnd_) ReleaseCapture();
    if (clicked) Click(clicked);
}

void Window::OnCaptureLost() {
    std::lock_guard guard(lock_);
    if (pressed_) Invalidate(Resolve(pressed_->state()));
    pressed_ = nullptr;
}

bool Window::OnKey(WPARAM key, LPARAM flags) {
    // Bit 30 is set when the key was already down, that is, for auto-repeat.
    const bool repeated = (flags & (1 << 30)) != 0;
    Element* target = nullptr;
    {
        std::lock_guard guard(lock_);
        if (key == VK_TAB) {
            std::vector<Element*> buttons;
            for (const auto& e : elements_) {
                const ElementSpec& s = e->state();
                if (s.kind == ElementKind::Button && s.visible && !s.disabled)
                    buttons.push_back(e.get());
            }
            if (buttons.empty()) return true;
            const bool back = GetKeyState(VK_SHIFT) < 0;
            auto at = std::find(buttons.begin(), buttons.end(), focus_);
            std::size_t index;
            // The focus may be null or on a button since hidden or disabled; Tab then starts at
            // the first button, Shift+Tab at the last. Otherwise it wraps: with three buttons,
            // going back from 0 gives (0 + 3 - 1) % 3 = 2.
            if (at == buttons.end()) {
                index = back ? buttons.size() - 1 : 0;
            } else {
                const std::size_t now = static_cast<std::size_t>(at - buttons.begin());
                index =
                    back ? (now + buttons.size() - 1) % buttons.size() : (now + 1) % buttons.size();
            }
            Focus(buttons[index], true);
            return true;
        }
        if (key == VK_RETURN || key == VK_SPACE) {
            // A held key is consumed but doesn't click again; with no focus the key is reported as
            // not handled.
            if (repeated || !focus_) return focus_ != nullptr;
            Focus(focus_, true);
            target = focus_;
        } else if (key == VK_ESCAPE) {
            if (repeated) return true;
            for (const auto& e : elements_) {
                if (e->state().kind == ElementKind::Close) {
                    target = e.get();
                    break;
                }
            }
            if (!target) return false;
        } else {
            return false;
        }
    }
    Click(target);
    return true;
}

// Checks the state afresh, since it may have changed after the caller let go of lock_. The message
// goes out without the lock: SendMessageW returns only after the handler has run, and from another
// thread it waits for the window's thread, which may itself need lock_. That wait also keeps the
// local info valid for the handler. WPARAM carries an IUIPlugin pointer, so the receiver must cast
// back to exactly that type.
void Window::Click(Element* element) {
    {
        std::lock_guard guard(lock_);
        const ElementSpec& s = element->state();
        if (!alive_ || !s.visible || s.disabled) return;
    }
    UINotifyInfo info{UIN_CLICK, 0, 0};
    SendMessageW(hwnd_, WM_UINOTIFY, reinterpret_cast<WPARAM>(static_cast<IUIPlugin*>(element)),
                 reinterpret_cast<LPARAM>(&info));
}

void Window::OnSize(SIZE client) {
    {
        std::lock_guard guard(lock_);
        SetClientSize(client);
    }
    InvalidateRect(hwnd_, nullptr, FALSE);
}

void Window::OnDpiChanged(int dpi, const RECT* suggested) {
    {
        std::lock_guard guard(lock_);
        // Already laid out for it (placed on its owner's monitor at the start): nothing moves.
        if (!SetDpi(dpi)) return;
    }
    // The new dpi is stored before the move, so a layout done during SetWindowPos already uses it.
    // The lock is released first because the resulting size message can lead to OnSize, which
    // takes it.
    if (suggested) {
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(hwnd_, nullptr, FALSE);
}

}  // namespace skorrin
