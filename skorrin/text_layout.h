#pragma once
// Rich text markup and line breaking, free of Win32 (the caller measures text).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skorrin/package.h"

namespace skorrin {

// The one tag the engine understands opens the text:
//   <text ParagraphSpace="7" Font="font_default" Color="RGB(0,0,0)">message...
// Everything after its '>' is plain text, taken as it stands (no closing tag, no entities).
// Markup that does not start with "<text" is plain text as a whole.
struct RichText {
    std::wstring body;
    int paragraphSpace = 0;  // extra pixels between paragraphs (after a line break)
    std::wstring font;       // a font of the skin; empty: the element's
    std::optional<Color> color;
};
RichText ParseRichText(std::wstring_view markup);

struct TextLine {
    std::size_t begin = 0;
    std::size_t length = 0;
    bool startsParagraph = false;  // first line after a line break in the text
};

// Width in pixels of a piece of text in the font used.
using MeasureText = std::function<int(std::wstring_view)>;

// Breaks `text` into lines no wider than `width`: at line breaks, then between words and around
// CJK characters; a word wider than the line is broken between characters. Trailing blanks of a
// line are not part of it. With wrap false only the line breaks count.
std::vector<TextLine> BreakLines(std::wstring_view text, int width, bool wrap,
                                 const MeasureText& measure);

}  // namespace skorrin
