// Painting a skinned window: off screen, then copied in one go.
#include "skorrin/engine.h"

#include <algorithm>

#include "skorrin/layout.h"

namespace skorrin {

namespace {

// kNoColor ends the call early, so callers pass optional colours without testing them. FillRect
// leaves out the right and bottom edges, so adjoining rectangles do not overlap.
void Fill(HDC dc, const RECT& r, Color color) {
    if (color == kNoColor) return;
    UniqueBrush brush(CreateSolidBrush(color));
    FillRect(dc, &r, brush.get());
}

// `r` is a copy because the loop shrinks it. A thickness of 2 on 0,0,80,28 draws that rectangle
// and then 1,1,79,27, so the frame grows inwards and stays inside the element.
void Frame(HDC dc, RECT r, Color color, int thickness) {
    if (color == kNoColor) return;
    UniqueBrush brush(CreateSolidBrush(color));
    for (int i = 0; i < thickness; ++i) {
        FrameRect(dc, &r, brush.get());
        InflateRect(&r, -1, -1);
    }
}

Color Or(Color preferred, Color fallback) { return preferred == kNoColor ? fallback : preferred; }

void DrawLabel(HDC dc, const Font* font, const std::wstring& text, RECT r, Color color,
               Align align) {
    if (text.empty() || color == kNoColor) return;
    UniqueSelectObject selected(dc, font ? font->handle.get() : nullptr);
    SetTextColor(dc, color);
    // DT_VCENTER works just with DT_SINGLELINE, so line breaks in the text do not start new lines
    // here. DT_NOPREFIX draws '&' as it is, and text that is too long ends in an ellipsis.
    UINT format = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
    format |= align == Align::Center ? DT_CENTER : align == Align::Right ? DT_RIGHT : DT_LEFT;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
}

// The caption controls' marks, drawn in units of the window's scale: a bar, or a cross of
// strokes two units wide.
void DrawGlyph(HDC dc, const RECT& r, ElementKind kind, Color color, int dpi) {
    const auto scale = [dpi](int units) { return ScaleUnits(units, dpi); };
    const int cx = (r.left + r.right) / 2;
    const int cy = (r.top + r.bottom) / 2;
    if (kind == ElementKind::Minimize) {
        const int top = cy + scale(3);
        // With one pixel to a unit, the bar covers cx - 5 up to but not including cx + 6: 11
        // pixels wide and 2 high, centred on cx.
        Fill(dc, RECT{cx - scale(5), top, cx + scale(6), top + scale(2)}, color);
        return;
    }
    UniquePen pen(CreatePen(PS_SOLID, 1, color));
    // Declared after the pen and so destroyed before it; GDI should not be asked to delete a pen
    // that is still selected.
    UniqueSelectObject selected(dc, pen.get());
    // LineTo leaves out its end point, so the end lies one unit beyond the start's distance. At
    // one pixel to a unit, a stroke runs from -5 to +5.
    const int start = scale(5), end = scale(6);
    // Thickness comes from repeating a one-pixel line, moved sideways. The two strokes move in
    // opposite directions, which keeps the cross symmetrical about cx.
    for (int shift = 0; shift < scale(2); ++shift) {
        MoveToEx(dc, cx - start + shift, cy - start, nullptr);
        LineTo(dc, cx + end + shift, cy + end);
        MoveToEx(dc, cx + start - shift, cy - start, nullptr);
        LineTo(dc, cx - end - shift, cy + end);
    }
}

void DrawImage(HDC dc, const Image& image, const RECT& r) {
    UniqueDc source(CreateCompatibleDC(dc));
    if (!source) return;
    UniqueSelectObject selected(source.get(), image.bitmap.get());
    // An image 48 wide on an element from 10 to 42 gets x = 10 + (32 - 48) / 2 = 2. The part shown
    // is 10 to 42, so copying starts at column 8 of the image. Width and height are equal on both
    // sides, so nothing is stretched.
    const int x = r.left + (r.right - r.left - image.width) / 2;
    const int y = r.top + (r.bottom - r.top - image.height) / 2;
    // Centred on its element and cut to it: a larger image never covers its neighbours.
    const RECT placed{x, y, x + image.width, y + image.height};
    RECT shown{};
    if (!IntersectRect(&shown, &placed, &r)) return;
    const int width = shown.right - shown.left;
    const int height = shown.bottom - shown.top;
    if (image.hasAlpha) {
        // The constant 255 leaves the blending to the alpha of each pixel. AC_SRC_ALPHA expects
        // colours already multiplied by that alpha.
        const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        AlphaBlend(dc, shown.left, shown.top, width, height, source.get(), shown.left - x,
                   shown.top - y, width, height, blend);
    } else {
        BitBlt(dc, shown.left, shown.top, width, height, source.get(), shown.left - x,
               shown.top - y, SRCCOPY);
    }
}

}  // namespace

void Window::Paint() {
    UniquePaintDc paint(hwnd_);
    if (!paint) return;
    const HDC dc = paint.get();
    const RECT& dirty = paint.paint().rcPaint;
    RECT client;
    GetClientRect(hwnd_, &client);
    // Drawn off screen, then copied in one go: no flicker.
    UniqueDc memory(CreateCompatibleDC(dc));
    // Made from the window's DC, because a new memory DC holds a monochrome bitmap and would give
    // a monochrome one. If either object cannot be created, this pass draws nothing.
    UniqueBitmap bitmap(CreateCompatibleBitmap(dc, client.right, client.bottom));
    if (memory && bitmap) {
        UniqueSelectObject selected(memory.get(), bitmap.get());
        // The whole window is drawn, but just the part Windows asked for is copied. The copy stays
        // in this block because the bitmap must still be selected.
        PaintTo(memory.get());
        BitBlt(dc, dirty.left, dirty.top, dirty.right - dirty.left, dirty.bottom - dirty.top,
               memory.get(), dirty.left, dirty.top, SRCCOPY);
    }
}

void Window::PaintTo(HDC dc) {
    // Held until the end, so DrawElement also runs under this lock and the elements' states belong
    // together within one picture.
    std::lock_guard guard(lock_);
    const RECT whole{0, 0, size_.cx, size_.cy};
    Fill(dc, whole, spec_.background);
    if (spec_.caption > 0) {
        Fill(dc, RECT{0, 0, size_.cx, Scale(spec_.caption)}, spec_.captionBackground);
    }
    // Without this, text would paint a box in the DC's background colour. It holds for the labels
    // and rich text drawn later too.
    SetBkMode(dc, TRANSPARENT);

    // The title runs up to the first caption control.
    const ElementSpec& title = self_->state();
    RECT titleRect = Resolve(title);
    for (const auto& e : elements_) {
        const ElementSpec& s = e->state();
        if (s.visible && (s.kind == ElementKind::Minimize || s.kind == ElementKind::Close)) {
            const RECT r = Resolve(s);
            // A control that lies wholly below the title does not shorten it. With controls at 240
            // and 270 and one pixel to a unit, the title ends at 240 - 4 = 236, whichever comes
            // first in the list.
            if (r.top < titleRect.bottom) {
                titleRect.right = std::min(titleRect.right, r.left - Scale(4));
            }
        }
    }
    if (title.visible) {
        DrawLabel(dc, root_.FontNamed(title.font, dpi_), title.text, titleRect, title.color,
                  Align::Left);
    }
    // Later elements cover earlier ones, so the order of the list matters.
    for (const auto& e : elements_) {
        if (e->state().visible) DrawElement(dc, *e);
    }
    // Drawn last so that elements reaching the window's edge do not cover the border.
    Frame(dc, whole, spec_.border, Stroke(1));
}

// A line stays at least one pixel thick when scaling would round it to nothing.
int Window::Stroke(int units) const { return std::max(1, Scale(units)); }

void Window::DrawElement(HDC dc, Element& element) {
    const ElementSpec& s = element.state();
    const RECT r = Resolve(s);
    const bool hovered = hover_ == &element && !s.disabled;
    // Needs the hover as well: dragging off a pressed button shows it released, and a disabled
    // element shows neither state.
    const bool pushed = pressed_ == &element && hovered;
    const Font* font = element.TextFont();
    switch (s.kind) {
        case ElementKind::Window:
            // The window's own element is its title, which PaintTo draws itself.
            break;
        case ElementKind::Text:
            Fill(dc, r, s.background);
            Frame(dc, r, s.border, Stroke(1));
            DrawLabel(dc, font, s.text, r, s.disabled ? Or(s.disabledColor, s.color) : s.color,
                      s.align);
            break;
        case ElementKind::RichText: {
            Fill(dc, r, s.background);
            const Color color = element.rich().color.value_or(s.color);
            UniqueSelectObject selected(dc, font ? font->handle.get() : nullptr);
            SetTextColor(dc, color);
            const int lineHeight = element.LineHeight(font);
            int y = r.top;
            for (const TextLine& line : element.Lines()) {
                if (line.startsParagraph) y += element.ParagraphSpace();
                // Stops once a line would begin below the element. A line that begins inside and
                // runs over is cut by ETO_CLIPPED.
                if (y >= r.bottom) break;
                // A line is a range within the element's text without a terminator of its own, so
                // its length is passed along.
                ExtTextOutW(dc, r.left, y, ETO_CLIPPED, &r, s.text.data() + line.begin,
                            static_cast<UINT>(line.length), nullptr);
                y += lineHeight;
            }
            break;
        }
        case ElementKind::Progress: {
            Fill(dc, r, Or(s.background, Rgb(230, 230, 230)));
            RECT bar = r;
            // Keeps the bar inside the border, so that its full length is visible at 100.
            if (s.border != kNoColor) InflateRect(&bar, -Stroke(1), -Stroke(1));
            // Multiplied before dividing: an inner width of 198 at 50 gives 9900 / 100 = 99,
            // whereas 50 / 100 alone would be 0. A value of 0 leaves an empty bar.
            bar.right = bar.left + (bar.right - bar.left) * s.value / 100;
            Fill(dc, bar, s.bar);
            Frame(dc, r, s.border, Stroke(1));
            break;
        }
        case ElementKind::Button: {
            Color background = s.background;
            Color color = s.color;
            if (s.disabled) {
                background = Or(s.disabledBackground, Rgb(220, 220, 220));
                color = Or(s.disabledColor, Rgb(150, 150, 150));
            } else if (pushed) {
                // Falls back from pressed to hover to normal, so a skin may leave out the later
                // states. The label keeps its normal colour while pressed.
                background = Or(s.pressedBackground, Or(s.hoverBackground, background));
            } else if (hovered) {
                background = Or(s.hoverBackground, background);
                color = Or(s.hoverColor, color);
            }
            Fill(dc, r, background);
            const bool focusMark = focus_ == &element && focusCues_ && !s.disabled;
            // The focus frame takes the place of the normal border. Without a focus colour the
            // border stays, so the button does not lose its outline.
            if (focusMark && s.focusBorder != kNoColor) {
                Frame(dc, r, s.focusBorder, Stroke(2));
            } else {
                Frame(dc, r, s.border, Stroke(1));
            }
            RECT text = r;
            // The label moves down one unit while pressed, a sign that works even if no pressed
            // colour is set.
            if (pushed) OffsetRect(&text, 0, Scale(1));
            DrawLabel(dc, font, s.text, text, color, Align::Center);
            break;
        }
        case ElementKind::Image:
            Fill(dc, r, s.background);
            // An unknown or empty image name leaves just the background.
            if (const Image* image = root_.ImageNamed(s.image, dpi_)) DrawImage(dc, *image, r);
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
            DrawGlyph(dc, r, s.kind, color, dpi_);
            break;
        }
    }
}

}  // namespace skorrin
