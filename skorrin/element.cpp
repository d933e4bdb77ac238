// The elements of a skinned window: the operations callers reach through the table.
#include "skorrin/engine.h"

#include <algorithm>

#include "skorrin/accessible.h"

namespace skorrin {

// state_ is the element's own copy of the spec, which the setters then change. rich_.body starts
// out equal to state_.text, and SetText and SetRichText keep the two equal.
Element::Element(Window& window, const ElementSpec& spec)
    : window_(window), name_(spec.name), state_(spec) {
    rich_.body = spec.text;
    wrap_ = spec.kind == ElementKind::RichText;
}

bool Element::Clickable() const {
    return state_.kind == ElementKind::Button || state_.kind == ElementKind::Minimize ||
           state_.kind == ElementKind::Close;
}

// A font named in the markup wins. If there is none, or the package does not have it, the spec's
// font is used. The result can be null, which LineHeight, Lines and GetTextExtent allow for.
const Font* Element::TextFont() const {
    const int dpi = window_.dpi();
    if (!rich_.font.empty()) {
        if (const Font* font = window_.root().FontNamed(rich_.font, dpi)) return font;
    }
    return window_.root().FontNamed(state_.font, dpi);
}

int Element::ParagraphSpace() const { return window_.Scale(rich_.paragraphSpace); }

int Element::LineHeight(const Font* font) const {
    return font ? font->lineHeight : window_.Scale(16);
}

namespace {

int MeasureWidth(HDC dc, std::wstring_view piece) {
    SIZE size{};
    GetTextExtentPoint32W(dc, piece.data(), static_cast<int>(piece.size()), &size);
    return static_cast<int>(size.cx);
}

}  // namespace

// Returns the cached line breaks while width and DPI are those they were made for. Changes to the
// text or to wrap_ are not detected here, so whoever makes them must clear linesValid_. Call it
// with the window's lock held, since it may rewrite lines_, to which the result refers.
const std::vector<TextLine>& Element::Lines() {
    const RECT area = window_.Resolve(state_);
    const int width = area.right - area.left;
    const int dpi = window_.dpi();
    if (linesValid_ && linesWidth_ == width && linesDpi_ == dpi) return lines_;
    UniqueDc dc(CreateCompatibleDC(nullptr));
    const Font* font = TextFont();
    // BreakLines measures each piece with this DC, so the font must be selected before the call.
    UniqueSelectObject selected(dc.get(), font ? font->handle.get() : nullptr);
    lines_ = BreakLines(state_.text, width, wrap_,
                        [&](std::wstring_view piece) { return MeasureWidth(dc.get(), piece); });
    linesValid_ = true;
    linesWidth_ = width;
    linesDpi_ = dpi;
    return lines_;
}

// Resolves the rectangle before and after the change, so that a move repaints both the place left
// and the place taken. The lock covers only the change itself: Invalidate runs after it is
// released, and the setters send their notifications after Update returns.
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

// The lock is taken inside Guarded because locking can throw as well as the read, and this method
// is noexcept.
template <typename Read>
int Element::ReadState(const char* where, Read&& read) noexcept {
    return Guarded(where, 0, [&] {
        std::lock_guard guard(window_.lock());
        return read();
    });
}

const wchar_t* Element::GetName() noexcept { return name_.c_str(); }

int Element::GetText(wchar_t* buffer, int capacity) noexcept {
    return ReadState(__func__, [&] { return CopyOut(state_.text, buffer, capacity); });
}

// Plain text drops earlier markup: font and paragraph spacing return to their defaults, while
// wrap_ stays as it was. Null counts as empty.
void Element::SetText(const wchar_t* text) noexcept {
    Guarded(__func__, [&] {
        std::wstring value = text ? text : L"";
        bool changed = false;
        Update([&] {
            // Must come before the move below, which gives the contents of value away.
            changed = state_.text != value;
            state_.text = std::move(value);
            rich_ = RichText{};
            rich_.body = state_.text;
            linesValid_ = false;
        });
        if (changed) NotifyElementChange(*this, EVENT_OBJECT_NAMECHANGE);
    });
}

// The markup is parsed before the lock is taken. Bit 0 of flags sets wrapping both ways, so 0
// turns it off even for a RichText element.
void Element::SetRichText(const wchar_t* markup, int flags) noexcept {
    Guarded(__func__, [&] {
        RichText parsed = ParseRichText(markup ? markup : L"");
        bool changed = false;
        Update([&] {
            // Only the words count: new markup around the same body repaints but sends no name
            // change.
            changed = state_.text != parsed.body;
            rich_ = std::move(parsed);
            state_.text = rich_.body;
            wrap_ = (flags & 1) != 0;
            linesValid_ = false;
        });
        if (changed) NotifyElementChange(*this, EVENT_OBJECT_NAMECHANGE);
    });
}

int Element::IsVisible() noexcept {
    return ReadState(__func__, [&] { return state_.visible ? 1 : 0; });
}

void Element::SetVisible(int visible) noexcept {
    Guarded(__func__, [&] {
        bool changed = false;
        // Compared as booleans: 2 on a visible element is true against true, so no event is sent.
        Update([&] { changed = std::exchange(state_.visible, visible != 0) != (visible != 0); });
        if (changed) {
            NotifyElementChange(*this, visible ? EVENT_OBJECT_SHOW : EVENT_OBJECT_HIDE);
        }
    });
}

int Element::IsDisabled() noexcept {
    return ReadState(__func__, [&] { return state_.disabled ? 1 : 0; });
}

void Element::SetDisabled(int disabled) noexcept {
    Guarded(__func__, [&] {
        bool changed = false;
        Update([&] { changed = std::exchange(state_.disabled, disabled != 0) != (disabled != 0); });
        if (changed) NotifyElementChange(*this, EVENT_OBJECT_STATECHANGE);
    });
}

int Element::GetLeft() noexcept {
    return ReadState(__func__, [&] { return state_.left; });
}

int Element::GetTop() noexcept {
    return ReadState(__func__, [&] { return state_.top; });
}

int Element::GetWidth() noexcept {
    return ReadState(__func__, [&] { return state_.width; });
}

int Element::GetHeight() noexcept {
    return ReadState(__func__, [&] { return state_.height; });
}

// Not clamped, unlike the height: a negative top places the element from the bottom edge, as a
// negative left does from the right.
void Element::SetTop(int top) noexcept {
    Guarded(__func__, [&] { Update([&] { state_.top = top; }); });
}

void Element::SetLeft(int left) noexcept {
    Guarded(__func__, [&] { Update([&] { state_.left = left; }); });
}

// linesValid_ can stay set, because Lines compares the width itself.
void Element::SetWidth(int width) noexcept {
    Guarded(__func__, [&] { Update([&] { state_.width = std::max(width, 0); }); });
}

void Element::SetHeight(int height) noexcept {
    Guarded(__func__, [&] { Update([&] { state_.height = std::max(height, 0); }); });
}

// The rectangle is zeroed first, so a failure leaves it empty and not with the caller's old
// values.
void Element::GetRect(RECT* rect) noexcept {
    if (!rect) return;
    *rect = RECT{};
    Guarded(__func__, [&] {
        std::lock_guard guard(window_.lock());
        *rect = window_.Resolve(state_);
    });
}

// The event depends on the clamped value: 120 after 150 stays at 100 and sends none.
void Element::SetProgressValue(int percent) noexcept {
    Guarded(__func__, [&] {
        const int value = std::clamp(percent, 0, 100);
        bool changed = false;
        Update([&] { changed = std::exchange(state_.value, value) != value; });
        if (changed) NotifyElementChange(*this, EVENT_OBJECT_VALUECHANGE);
    });
}

int Element::GetProgressValue() noexcept {
    return ReadState(__func__, [&] { return state_.value; });
}

int Element::GetLineCount() noexcept {
    return ReadState(__func__, [&] { return static_cast<int>(Lines().size()); });
}

int Element::IsFocused() noexcept {
    return ReadState(__func__, [&] { return window_.IsFocused(this) ? 1 : 0; });
}

// In pixels: the widest line, and the line heights plus ParagraphSpace for each line that starts a
// paragraph. Three lines of 20, two of them starting paragraphs with a space of 7, give a height
// of 74.
void Element::GetTextExtent(SIZE* extent) noexcept {
    if (!extent) return;
    *extent = SIZE{};
    Guarded(__func__, [&] {
        std::lock_guard guard(window_.lock());
        const std::vector<TextLine>& lines = Lines();
        const Font* font = TextFont();
        UniqueDc dc(CreateCompatibleDC(nullptr));
        UniqueSelectObject selected(dc.get(), font ? font->handle.get() : nullptr);
        SIZE size{};
        for (const TextLine& line : lines) {
            if (line.startsParagraph) size.cy += ParagraphSpace();
            size.cy += LineHeight(font);
            // A TextLine holds only a position in state_.text, so the lock must last until the
            // loop ends.
            const std::wstring_view text(state_.text.data() + line.begin, line.length);
            size.cx = std::max<LONG>(size.cx, MeasureWidth(dc.get(), text));
        }
        *extent = size;
    });
}

int Element::GetImage(wchar_t* buffer, int capacity) noexcept {
    return ReadState(__func__, [&] { return CopyOut(state_.image, buffer, capacity); });
}

// Null clears the name. Line breaks do not depend on the image, so the cache stays valid.
void Element::SetImage(const wchar_t* imageName) noexcept {
    Guarded(__func__, [&] {
        std::wstring name = imageName ? imageName : L"";
        Update([&] { state_.image = std::move(name); });
    });
}

}  // namespace skorrin
