#include "skorrin/engine.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>
#include <set>

#include "common/fixed_buffer.h"
#include "common/text.h"
#include "skorrin/bitmap_file.h"

namespace skorrin {

namespace {

constexpr UINT_PTR kSubclassId = 0x536B6F72;  // "Skor"
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The registries. Never held while a message may be sent (SetWindowPos, SendMessage, ...).
std::mutex g_lock;
std::set<Root*> g_roots;
std::map<HWND, Window*> g_windows;
std::set<IUIPlugin*> g_elements;
std::wstring g_loadError;

// Asks a window of another thread to drop its skin (Unload).
UINT DetachMessage() {
    static const UINT message = RegisterWindowMessageW(L"Skorrin.Detach");
    return message;
}

template <typename R, typename F>
R Guarded(R fallback, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <typename F>
void Guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

int CopyOut(std::wstring_view text, wchar_t* buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    const std::size_t count = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = L'\0';
    return static_cast<int>(count);
}

std::wstring DllFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&DetachMessage), &self)) {
        return L"";
    }
    const std::wstring path = ReadFixedBuffer<kPathChars>([&](wchar_t* buffer, DWORD size) {
                                  return GetModuleFileNameW(self, buffer, size);
                              }).value_or(L"");
    if (path.empty() || path.size() >= kPathChars - 1) return L"";
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

std::optional<std::string> ReadWholeFile(const std::wstring& path, std::wstring& error) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = L"cannot open " + path;
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > LONGLONG{kMaxFileBytes}) {
        error = path + L" is too large";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!bytes.empty() &&
        (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
         read != bytes.size())) {
        error = L"cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

int CALLBACK FaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

bool FaceInstalled(HDC dc, const std::wstring& face) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(query.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(dc, &query, FaceFound, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

Window* WindowOf(HWND hwnd) {
    const auto found = g_windows.find(hwnd);
    return found == g_windows.end() ? nullptr : found->second;
}

Element* LiveElement(IUIPlugin* element) {
    std::lock_guard guard(g_lock);
    return g_elements.count(element) ? static_cast<Element*>(element) : nullptr;
}

bool Contains(const RECT& r, POINT p) { return PtInRect(&r, p) != FALSE; }

// --- drawing helpers ------------------------------------------------------------------------

void Fill(HDC dc, const RECT& r, Color color) {
    if (color == kNoColor) return;
    UniqueBrush brush(CreateSolidBrush(color));
    FillRect(dc, &r, brush.get());
}

void Frame(HDC dc, RECT r, Color color, int thickness = 1) {
    if (color == kNoColor) return;
    UniqueBrush brush(CreateSolidBrush(color));
    for (int i = 0; i < thickness; ++i) {
        FrameRect(dc, &r, brush.get());
        InflateRect(&r, -1, -1);
    }
}

class Selected {
  public:
    Selected(HDC dc, HGDIOBJ object) : dc_(dc), old_(object ? SelectObject(dc, object) : nullptr) {}
    ~Selected() {
        if (old_) SelectObject(dc_, old_);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

  private:
    HDC dc_;
    HGDIOBJ old_;
};

Color Or(Color preferred, Color fallback) { return preferred == kNoColor ? fallback : preferred; }

void DrawLabel(HDC dc, const Font* font, const std::wstring& text, RECT r, Color color,
               Align align) {
    if (text.empty() || color == kNoColor) return;
    Selected selected(dc, font ? font->handle.get() : nullptr);
    SetTextColor(dc, color);
    UINT format = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
    format |= align == Align::Center ? DT_CENTER : align == Align::Right ? DT_RIGHT : DT_LEFT;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
}

void DrawGlyph(HDC dc, const RECT& r, ElementKind kind, Color color) {
    UniquePen pen(CreatePen(PS_SOLID, 1, color));
    Selected selected(dc, pen.get());
    const int cx = (r.left + r.right) / 2;
    const int cy = (r.top + r.bottom) / 2;
    if (kind == ElementKind::Minimize) {
        MoveToEx(dc, cx - 5, cy + 3, nullptr);
        LineTo(dc, cx + 6, cy + 3);
        MoveToEx(dc, cx - 5, cy + 4, nullptr);
        LineTo(dc, cx + 6, cy + 4);
        return;
    }
    for (int shift = 0; shift < 2; ++shift) {
        MoveToEx(dc, cx - 5 + shift, cy - 5, nullptr);
        LineTo(dc, cx + 6 + shift, cy + 6);
        MoveToEx(dc, cx + 5 - shift, cy - 5, nullptr);
        LineTo(dc, cx - 6 - shift, cy + 6);
    }
}

void DrawImage(HDC dc, const Image& image, const RECT& r) {
    UniqueDc source(CreateCompatibleDC(dc));
    if (!source) return;
    Selected selected(source.get(), image.bitmap.get());
    const int x = r.left + (r.right - r.left - image.width) / 2;
    const int y = r.top + (r.bottom - r.top - image.height) / 2;
    if (image.hasAlpha) {
        const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        AlphaBlend(dc, x, y, image.width, image.height, source.get(), 0, 0, image.width,
                   image.height, blend);
    } else {
        BitBlt(dc, x, y, image.width, image.height, source.get(), 0, 0, SRCCOPY);
    }
}

}  // namespace

// --- Root -------------------------------------------------------------------------------------

bool Root::LoadResources(std::wstring& error) {
    UniqueDc dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        error = L"no device context for fonts";
        return false;
    }
    for (const FontSpec& spec : skin_.fonts) {
        // The first face the system has; the last named one when none is installed.
        std::wstring face = spec.faces.back();
        for (const std::wstring& candidate : spec.faces) {
            if (FaceInstalled(dc.get(), candidate)) {
                face = candidate;
                break;
            }
        }
        Font font;
        font.handle.reset(CreateFontW(-spec.size, 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL, 0, 0, 0,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                      CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                      face.c_str()));
        if (!font.handle) {
            error = L"cannot create the font " + spec.name;
            return false;
        }
        Selected selected(dc.get(), font.handle.get());
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc.get(), &metrics);
        font.lineHeight = std::max<int>(metrics.tmHeight, spec.size);
        fonts_.emplace(spec.name, std::move(font));
    }
    for (const ImageSpec& spec : skin_.images) {
        std::wstring file = spec.file;
        std::replace(file.begin(), file.end(), L'/', L'\\');
        const auto bytes = ReadWholeFile(folder_ + file, error);
        if (!bytes) return false;
        std::string why;
        const auto bitmap = DecodeBmp(*bytes, why);
        if (!bitmap) {
            error = folder_ + file + L": " + Utf8ToWide(why);
            return false;
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = bitmap->width;
        info.bmiHeader.biHeight = -bitmap->height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        Image image;
        image.bitmap.reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!image.bitmap || !bits) {
            error = L"cannot make a bitmap for " + spec.name;
            return false;
        }
        auto* out = static_cast<std::uint8_t*>(bits);
        const std::vector<std::uint8_t>& in = bitmap->pixels;
        for (std::size_t i = 0; i < in.size(); i += 4) {
            // AlphaBlend takes premultiplied colours.
            const unsigned a = bitmap->hasAlpha ? in[i + 3] : 255;
            out[i] = static_cast<std::uint8_t>(in[i] * a / 255);
            out[i + 1] = static_cast<std::uint8_t>(in[i + 1] * a / 255);
            out[i + 2] = static_cast<std::uint8_t>(in[i + 2] * a / 255);
            out[i + 3] = static_cast<std::uint8_t>(a);
        }
        GdiFlush();
        image.width = bitmap->width;
        image.height = bitmap->height;
        image.hasAlpha = bitmap->hasAlpha;
        images_.emplace(spec.name, std::move(image));
    }
    return true;
}

const Font* Root::FontNamed(const std::wstring& name) const {
    const auto found = fonts_.find(name);
    return found == fonts_.end() ? nullptr : &found->second;
}

const Image* Root::ImageNamed(const std::wstring& name) const {
    const auto found = images_.find(name);
    return found == images_.end() ? nullptr : &found->second;
}

int Root::GetLanguage() { return language_; }

const wchar_t* Root::GetText(const wchar_t* key) {
    return Guarded(L"", [&]() -> const wchar_t* {
        if (!key) return L"";
        const auto found = texts_.find(std::wstring_view(key));
        return found == texts_.end() ? L"" : found->second.c_str();
    });
}

void Root::Unload() {
    Guarded([&] {
        std::vector<Window*> live;
        {
            std::lock_guard guard(g_lock);
            if (!g_roots.erase(this)) return;
            for (auto& window : windows_) {
                if (window->alive()) live.push_back(window.get());
            }
        }
        for (Window* window : live) {
            if (window->OnOwnThread()) {
                SendMessageW(window->hwnd(), DetachMessage(), 0, 0);
            } else {
                DWORD_PTR ignored = 0;
                SendMessageTimeoutW(window->hwnd(), DetachMessage(), 0, 0,
                                    SMTO_BLOCK | SMTO_ABORTIFHUNG, 2000, &ignored);
            }
        }
        std::lock_guard guard(g_lock);
        const bool anyLeft =
            std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->alive(); });
        // A window that could not be reached still runs our code: keep everything it uses.
        if (anyLeft) return;
        for (auto& window : windows_) {
            g_elements.erase(&window->self());
            for (const auto& element : window->elements()) g_elements.erase(element.get());
        }
        delete this;
    });
}

// --- Element ----------------------------------------------------------------------------------

Element::Element(Window& window, const ElementSpec& spec)
    : window_(window), name_(spec.name), state_(spec) {
    rich_.body = spec.text;
    wrap_ = spec.kind == ElementKind::RichText;
}

bool Element::Clickable() const {
    return state_.kind == ElementKind::Button || state_.kind == ElementKind::Minimize ||
           state_.kind == ElementKind::Close;
}

const Font* Element::TextFont() const {
    if (!rich_.font.empty()) {
        if (const Font* font = window_.root().FontNamed(rich_.font)) return font;
    }
    return window_.root().FontNamed(state_.font);
}

const std::vector<TextLine>& Element::Lines() {
    if (linesValid_) return lines_;
    UniqueDc dc(CreateCompatibleDC(nullptr));
    const Font* font = TextFont();
    Selected selected(dc.get(), font ? font->handle.get() : nullptr);
    lines_ = BreakLines(state_.text, state_.width, wrap_, [&](std::wstring_view piece) {
        SIZE size{};
        GetTextExtentPoint32W(dc.get(), piece.data(), static_cast<int>(piece.size()), &size);
        return static_cast<int>(size.cx);
    });
    linesValid_ = true;
    return lines_;
}

template <typename Change>
void Element::Update(Change&& change) {
    RECT before, after;
    {
        std::lock_guard guard(window_.lock());
        before = window_.Resolve(state_);
        change();
        after = window_.Resolve(state_);
    }
    window_.Invalidate(before);
    if (!EqualRect(&before, &after)) window_.Invalidate(after);
}

const wchar_t* Element::GetName() { return name_.c_str(); }

int Element::GetText(wchar_t* buffer, int capacity) {
    return Guarded(0, [&] {
        std::lock_guard guard(window_.lock());
        return CopyOut(state_.text, buffer, capacity);
    });
}

void Element::SetText(const wchar_t* text) {
    Guarded([&] {
        std::wstring value = text ? text : L"";
        Update([&] {
            state_.text = std::move(value);
            rich_ = RichText{};
            rich_.body = state_.text;
            linesValid_ = false;
        });
    });
}

void Element::SetRichText(const wchar_t* markup, int flags) {
    Guarded([&] {
        RichText parsed = ParseRichText(markup ? markup : L"");
        Update([&] {
            rich_ = std::move(parsed);
            state_.text = rich_.body;
            wrap_ = (flags & 1) != 0;
            linesValid_ = false;
        });
    });
}

int Element::IsVisible() {
    std::lock_guard guard(window_.lock());
    return state_.visible ? 1 : 0;
}

void Element::SetVisible(int visible) {
    Guarded([&] { Update([&] { state_.visible = visible != 0; }); });
}

int Element::IsDisabled() {
    std::lock_guard guard(window_.lock());
    return state_.disabled ? 1 : 0;
}

void Element::SetDisabled(int disabled) {
    Guarded([&] { Update([&] { state_.disabled = disabled != 0; }); });
}

int Element::GetLeft() {
    std::lock_guard guard(window_.lock());
    return state_.left;
}

int Element::GetTop() {
    std::lock_guard guard(window_.lock());
    return state_.top;
}

int Element::GetWidth() {
    std::lock_guard guard(window_.lock());
    return state_.width;
}

int Element::GetHeight() {
    std::lock_guard guard(window_.lock());
    return state_.height;
}

void Element::SetTop(int top) {
    Guarded([&] { Update([&] { state_.top = top; }); });
}

void Element::SetLeft(int left) {
    Guarded([&] { Update([&] { state_.left = left; }); });
}

void Element::SetWidth(int width) {
    Guarded([&] {
        Update([&] {
            state_.width = std::max(width, 0);
            linesValid_ = false;
        });
    });
}

void Element::SetHeight(int height) {
    Guarded([&] { Update([&] { state_.height = std::max(height, 0); }); });
}

void Element::GetRect(RECT* rect) {
    if (!rect) return;
    std::lock_guard guard(window_.lock());
    *rect = window_.Resolve(state_);
}

void Element::SetProgressValue(int percent) {
    Guarded([&] { Update([&] { state_.value = std::clamp(percent, 0, 100); }); });
}

int Element::GetProgressValue() {
    std::lock_guard guard(window_.lock());
    return state_.value;
}

int Element::GetLineCount() {
    return Guarded(0, [&] {
        std::lock_guard guard(window_.lock());
        return static_cast<int>(Lines().size());
    });
}

int Element::IsFocused() {
    std::lock_guard guard(window_.lock());
    return window_.IsFocused(this) ? 1 : 0;
}

int Element::GetImage(wchar_t* buffer, int capacity) {
    return Guarded(0, [&] {
        std::lock_guard guard(window_.lock());
        return CopyOut(state_.image, buffer, capacity);
    });
}

void Element::SetImage(const wchar_t* imageName) {
    Guarded([&] {
        std::wstring name = imageName ? imageName : L"";
        Update([&] { state_.image = std::move(name); });
    });
}

// --- Window -----------------------------------------------------------------------------------

Window::Window(Root& root, HWND hwnd, const WindowSpec& spec)
    : root_(root), hwnd_(hwnd), spec_(spec), thread_(GetWindowThreadProcessId(hwnd, nullptr)) {
    self_ = std::make_unique<Element>(*this, spec.self);
    for (const ElementSpec& e : spec.elements) {
        elements_.push_back(std::make_unique<Element>(*this, e));
    }
}

bool Window::OnOwnThread() const { return GetCurrentThreadId() == thread_; }

Element* Window::Find(std::wstring_view name) {
    if (name == self_->GetName()) return self_.get();
    for (const auto& e : elements_) {
        if (name == e->GetName()) return e.get();
    }
    return nullptr;
}

RECT Window::Resolve(const ElementSpec& s) const {
    const int left = s.left < 0 ? spec_.width + s.left : s.left;
    const int top = s.top < 0 ? spec_.height + s.top : s.top;
    return RECT{left, top, left + s.width, top + s.height};
}

void Window::Invalidate(const RECT& area) {
    if (alive_) InvalidateRect(hwnd_, &area, FALSE);
}

void Window::Focus(Element* element, bool showCues) {
    if (focus_ != element) {
        if (focus_) Invalidate(Resolve(focus_->state()));
        focus_ = element;
        if (focus_) Invalidate(Resolve(focus_->state()));
    }
    if (showCues && !focusCues_) {
        focusCues_ = true;
        if (focus_) Invalidate(Resolve(focus_->state()));
    }
}

Element* Window::ElementAt(POINT client) {
    for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
        Element& e = **it;
        if (e.state().visible && e.Clickable() && Contains(Resolve(e.state()), client)) return &e;
    }
    return nullptr;
}

void Window::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    if (!dc) return;
    RECT client;
    GetClientRect(hwnd_, &client);
    // Drawn off screen, then copied in one go: no flicker.
    UniqueDc memory(CreateCompatibleDC(dc));
    UniqueBitmap bitmap(CreateCompatibleBitmap(dc, client.right, client.bottom));
    if (memory && bitmap) {
        Selected selected(memory.get(), bitmap.get());
        PaintTo(memory.get());
        BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, memory.get(), ps.rcPaint.left, ps.rcPaint.top,
               SRCCOPY);
    }
    EndPaint(hwnd_, &ps);
}

void Window::PaintTo(HDC dc) {
    std::lock_guard guard(lock_);
    const RECT whole{0, 0, spec_.width, spec_.height};
    Fill(dc, whole, spec_.background);
    if (spec_.caption > 0)
        Fill(dc, RECT{0, 0, spec_.width, spec_.caption}, spec_.captionBackground);
    SetBkMode(dc, TRANSPARENT);

    // The title runs up to the first caption control.
    const ElementSpec& title = self_->state();
    RECT titleRect = Resolve(title);
    for (const auto& e : elements_) {
        const ElementSpec& s = e->state();
        if (s.visible && (s.kind == ElementKind::Minimize || s.kind == ElementKind::Close)) {
            const RECT r = Resolve(s);
            if (r.top < titleRect.bottom) titleRect.right = std::min(titleRect.right, r.left - 4);
        }
    }
    if (title.visible) {
        DrawLabel(dc, root_.FontNamed(title.font), title.text, titleRect, title.color, Align::Left);
    }
    for (const auto& e : elements_) {
        if (e->state().visible) DrawElement(dc, *e);
    }
    Frame(dc, whole, spec_.border);
}

void Window::DrawElement(HDC dc, Element& element) {
    const ElementSpec& s = element.state();
    const RECT r = Resolve(s);
    const bool hovered = hover_ == &element && !s.disabled;
    const bool pushed = pressed_ == &element && hovered;
    const Font* font = element.TextFont();
    switch (s.kind) {
        case ElementKind::Window:
            break;
        case ElementKind::Text:
            Fill(dc, r, s.background);
            Frame(dc, r, s.border);
            DrawLabel(dc, font, s.text, r, s.disabled ? Or(s.disabledColor, s.color) : s.color,
                      s.align);
            break;
        case ElementKind::RichText: {
            Fill(dc, r, s.background);
            const Color color = element.rich().color.value_or(s.color);
            Selected selected(dc, font ? font->handle.get() : nullptr);
            SetTextColor(dc, color);
            const int lineHeight = font ? font->lineHeight : 16;
            int y = r.top;
            for (const TextLine& line : element.Lines()) {
                if (line.startsParagraph) y += element.rich().paragraphSpace;
                if (y >= r.bottom) break;
                ExtTextOutW(dc, r.left, y, ETO_CLIPPED, &r, s.text.data() + line.begin,
                            static_cast<UINT>(line.length), nullptr);
                y += lineHeight;
            }
            break;
        }
        case ElementKind::Progress: {
            Fill(dc, r, Or(s.background, Rgb(230, 230, 230)));
            RECT bar = r;
            if (s.border != kNoColor) InflateRect(&bar, -1, -1);
            bar.right = bar.left + (bar.right - bar.left) * s.value / 100;
            Fill(dc, bar, s.bar);
            Frame(dc, r, s.border);
            break;
        }
        case ElementKind::Button: {
            Color background = s.background;
            Color color = s.color;
            if (s.disabled) {
                background = Or(s.disabledBackground, Rgb(220, 220, 220));
                color = Or(s.disabledColor, Rgb(150, 150, 150));
            } else if (pushed) {
                background = Or(s.pressedBackground, Or(s.hoverBackground, background));
            } else if (hovered) {
                background = Or(s.hoverBackground, background);
                color = Or(s.hoverColor, color);
            }
            Fill(dc, r, background);
            const bool focusMark = focus_ == &element && focusCues_ && !s.disabled;
            if (focusMark && s.focusBorder != kNoColor) {
                Frame(dc, r, s.focusBorder, 2);
            } else {
                Frame(dc, r, s.border);
            }
            RECT text = r;
            if (pushed) OffsetRect(&text, 0, 1);
            DrawLabel(dc, font, s.text, text, color, Align::Center);
            break;
        }
        case ElementKind::Image:
            Fill(dc, r, s.background);
            if (const Image* image = root_.ImageNamed(s.image)) DrawImage(dc, *image, r);
            break;
        case ElementKind::Minimize:
        case ElementKind::Close: {
            if (hovered) {
                Fill(dc, r,
                     pushed ? Or(s.pressedBackground, s.hoverBackground) : s.hoverBackground);
            } else {
                Fill(dc, r, s.background);
            }
            const Color color = s.disabled ? Or(s.disabledColor, Rgb(160, 160, 160))
                                : hovered  ? Or(s.hoverColor, s.color)
                                           : s.color;
            DrawGlyph(dc, r, s.kind, color);
            break;
        }
    }
}

LRESULT Window::HitTest(POINT client) {
    std::lock_guard guard(lock_);
    if (ElementAt(client)) return HTCLIENT;
    return client.y >= 0 && client.y < spec_.caption ? HTCAPTION : HTCLIENT;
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

void Window::OnButtonUp(POINT client) {
    Element* clicked = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!pressed_) return;
        if (Contains(Resolve(pressed_->state()), client)) clicked = pressed_;
        Invalidate(Resolve(pressed_->state()));
        pressed_ = nullptr;
    }
    if (GetCapture() == hwnd_) ReleaseCapture();
    if (clicked) Click(clicked);
}

void Window::OnCaptureLost() {
    std::lock_guard guard(lock_);
    if (pressed_) Invalidate(Resolve(pressed_->state()));
    pressed_ = nullptr;
}

bool Window::OnKey(WPARAM key, LPARAM flags) {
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

namespace {

void Forget(Window* window) {
    std::lock_guard guard(g_lock);
    const auto found = g_windows.find(window->hwnd());
    if (found != g_windows.end() && found->second == window) g_windows.erase(found);
    window->MarkGone();
}

POINT PointOf(LPARAM lParam) {
    return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

LRESULT CALLBACK SkinProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR data) {
    auto* window = reinterpret_cast<Window*>(data);
    try {
        switch (message) {
            case WM_ERASEBKGND:
                return 1;
            case WM_PAINT:
                window->Paint();
                return 0;
            case WM_PRINTCLIENT:
                window->PaintTo(reinterpret_cast<HDC>(wParam));
                return 0;
            case WM_NCHITTEST: {
                const LRESULT hit = DefSubclassProc(hwnd, message, wParam, lParam);
                if (hit != HTCLIENT) return hit;
                POINT p = PointOf(lParam);
                ScreenToClient(hwnd, &p);
                return window->HitTest(p);
            }
            case WM_MOUSEMOVE:
                window->OnMouseMove(PointOf(lParam));
                break;
            case WM_MOUSELEAVE:
                window->OnMouseLeave();
                break;
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
                window->OnButtonDown(PointOf(lParam));
                break;
            case WM_LBUTTONUP:
                window->OnButtonUp(PointOf(lParam));
                // The click may have closed the window.
                if (!window->alive()) return 0;
                break;
            case WM_CAPTURECHANGED:
                window->OnCaptureLost();
                break;
            case WM_KEYDOWN:
                if (window->OnKey(wParam, lParam)) return 0;
                break;
            case WM_NCDESTROY:
                Forget(window);
                RemoveWindowSubclass(hwnd, SkinProc, kSubclassId);
                return DefSubclassProc(hwnd, message, wParam, lParam);
            default:
                if (message == DetachMessage() && message != 0) {
                    Forget(window);
                    RemoveWindowSubclass(hwnd, SkinProc, kSubclassId);
                    InvalidateRect(hwnd, nullptr, TRUE);
                    return 0;
                }
                break;
        }
    } catch (...) {
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

void CenterOnScreen(HWND hwnd, int width, int height) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    RECT work{0, 0, width, height};
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        work = monitor.rcWork;
    }
    const int x = work.left + (work.right - work.left - width) / 2;
    const int y = work.top + (work.bottom - work.top - height) / 2;
    SetWindowPos(hwnd, nullptr, x, y, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

IUIRoot* Load(const wchar_t* package, int language, int flags, const wchar_t* suffix,
              std::wstring& error) {
    if (!package || !IsPlainName(package, false) || !suffix || !IsPlainName(suffix, true)) {
        error = L"a package name and suffix are letters, digits, '_' and '-'";
        return nullptr;
    }
    if (flags != kPackageFormat) {
        error = L"this engine reads package format " + std::to_wstring(kPackageFormat);
        return nullptr;
    }
    const std::wstring dll = DllFolder();
    if (dll.empty()) {
        error = L"the engine's own folder is unknown";
        return nullptr;
    }
    const std::wstring folder = dll + package + L"\\";
    const std::wstring textPath = folder + L"text" + suffix + L".txt";
    const std::wstring skinPath = folder + L"skin" + suffix + L".txt";
    const auto textBytes = ReadWholeFile(textPath, error);
    if (!textBytes) return nullptr;
    std::string why;
    auto texts = ParseTexts(*textBytes, why);
    if (!texts) {
        error = textPath + L" " + Utf8ToWide(why);
        return nullptr;
    }
    const auto skinBytes = ReadWholeFile(skinPath, error);
    if (!skinBytes) return nullptr;
    auto skin = ParseSkin(*skinBytes, *texts, why);
    if (!skin) {
        error = skinPath + L" " + Utf8ToWide(why);
        return nullptr;
    }
    if (skin->format != flags) {
        error = skinPath + L" is of format " + std::to_wstring(skin->format);
        return nullptr;
    }
    auto root = std::make_unique<Root>(folder, language, std::move(*texts), std::move(*skin));
    if (!root->LoadResources(error)) return nullptr;
    std::lock_guard guard(g_lock);
    g_roots.insert(root.get());
    return root.release();
}

}  // namespace

}  // namespace skorrin

using namespace skorrin;

extern "C" {

SKORRIN_API IUIRoot* LoadUI(const wchar_t* package, int language, int flags,
                            const wchar_t* suffix) {
    return Guarded<IUIRoot*>(nullptr, [&]() -> IUIRoot* {
        std::wstring error;
        IUIRoot* root = Load(package, language, flags, suffix, error);
        if (!root) OutputDebugStringW((L"Skorrin: " + error + L"\n").c_str());
        std::lock_guard guard(g_lock);
        g_loadError = root ? L"" : error;
        return root;
    });
}

SKORRIN_API int GetLoadError(wchar_t* buffer, int capacity) {
    return Guarded(0, [&] {
        std::lock_guard guard(g_lock);
        return CopyOut(g_loadError, buffer, capacity);
    });
}

SKORRIN_API int WindowManager_Attach(IUIRoot* rootInterface, HWND hwnd, const wchar_t* skinName) {
    return Guarded(0, [&] {
        if (!rootInterface || !skinName || !IsWindow(hwnd)) return 0;
        if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return 0;
        Window* window = nullptr;
        {
            std::lock_guard guard(g_lock);
            auto* root = static_cast<Root*>(rootInterface);
            if (!g_roots.count(root) || g_windows.count(hwnd)) return 0;
            const WindowSpec* spec = root->skin().WindowNamed(skinName);
            if (!spec) return 0;
            auto made = std::make_unique<Window>(*root, hwnd, *spec);
            window = made.get();
            root->windows().push_back(std::move(made));
            g_windows[hwnd] = window;
            g_elements.insert(&window->self());
            for (const auto& e : window->elements()) g_elements.insert(e.get());
        }
        if (!SetWindowSubclass(hwnd, SkinProc, kSubclassId, reinterpret_cast<DWORD_PTR>(window))) {
            Forget(window);
            return 0;
        }
        // The skin draws the whole window: no system frame or caption.
        const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
        SetWindowLongPtrW(hwnd, GWL_STYLE,
                          (style & ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME |
                                                          WS_MAXIMIZEBOX | WS_CHILD)) |
                              WS_POPUP | WS_SYSMENU);
        const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE,
                          exStyle & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE |
                                                           WS_EX_DLGMODALFRAME));
        CenterOnScreen(hwnd, window->spec().width, window->spec().height);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    });
}

SKORRIN_API IUIPlugin* GetPluginByName(HWND hwnd, const wchar_t* name) {
    return Guarded<IUIPlugin*>(nullptr, [&]() -> IUIPlugin* {
        if (!name) return nullptr;
        std::lock_guard guard(g_lock);
        Window* window = WindowOf(hwnd);
        return window ? window->Find(name) : nullptr;
    });
}

SKORRIN_API void Plugin_Redraw(IUIPlugin* plugin, int flags) {
    Guarded([&] {
        Element* element = LiveElement(plugin);
        if (!element) return;
        Window& window = element->window();
        RECT area;
        element->GetRect(&area);
        window.Invalidate(area);
        if ((flags & 1) && window.alive() && window.OnOwnThread()) UpdateWindow(window.hwnd());
    });
}

SKORRIN_API void Plugin_Resize(IUIPlugin* plugin, int flags) { Plugin_Redraw(plugin, flags); }

SKORRIN_API void SetFocusPlugin(HWND hwnd, IUIPlugin* plugin, int flags) {
    Guarded([&] {
        Element* element = LiveElement(plugin);
        if (!element || element->window().hwnd() != hwnd || !element->Clickable()) return;
        std::lock_guard guard(element->window().lock());
        element->window().Focus(element, (flags & 1) != 0);
    });
}

SKORRIN_API int MatchString(const wchar_t* tableName, const wchar_t* elementName) {
    if (!tableName || !elementName) return 0;
    return std::wcscmp(tableName, elementName) == 0 ? 1 : 0;
}

}  // extern "C"
