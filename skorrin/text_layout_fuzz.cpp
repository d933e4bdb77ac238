// libFuzzer target for the rich text markup and the line breaking of the texts a UI package
// brings (message boxes, the progress window): no crash, no sanitizer report, and
// - the body is the markup after its opening tag, or all of it;
// - the lines lie in order inside the text, never across a line break, and together hold every
//   character but the blanks at the breaks;
// - a wrapped line is no wider than the element unless it is a single character;
// - the work stays in proportion to the text: a publisher's long text must not stall the window.
//
// Input: the first byte picks the width, the second whether lines wrap; the rest is the markup
// as UTF-8 (ill-formed parts become U+FFFD).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "skorrin/text_layout.h"
#include "testing/fuzz_input.h"

namespace {

using namespace skorrin;

using luau_fuzz::Require;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Widths from 0 (a combining mark) to 9 pixels, CJK twice as wide.
int WidthOf(wchar_t c) {
    const int base = static_cast<int>(static_cast<std::uint32_t>(c) % 4) * 3;
    return c >= 0x2E80 ? base * 2 : base;
}

int Width(std::wstring_view text) {
    int width = 0;
    for (const wchar_t c : text) width += WidthOf(c);
    return width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int width = data[0];
    const bool wrap = (data[1] & 1) != 0;
    const std::wstring markup =
        Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

    const RichText rich = ParseRichText(markup);
    Require(rich.body.size() <= markup.size() &&
            markup.compare(markup.size() - rich.body.size(), std::wstring::npos, rich.body) == 0);
    if (rich.body.size() < markup.size()) Require(markup.rfind(L"<text", 0) == 0);
    Require(rich.paragraphSpace >= 0 && rich.paragraphSpace <= 100);

    const std::wstring& text = rich.body;
    std::size_t measured = 0;
    const auto lines = BreakLines(text, width, wrap, [&](std::wstring_view piece) {
        measured += piece.size() + 1;
        return Width(piece);
    });

    std::vector<bool> covered(text.size(), false);
    std::size_t end = 0;
    std::size_t paragraphs = 0;
    for (const TextLine& line : lines) {
        Require(line.begin >= end && line.begin + line.length <= text.size());
        const std::wstring_view shown = std::wstring_view(text).substr(line.begin, line.length);
        Require(shown.find(L'\n') == std::wstring_view::npos);
        if (line.startsParagraph) {
            ++paragraphs;
            Require(line.begin > 0 && text.find(L'\n', end) < line.begin);
        } else if (line.begin > 0) {
            // A line that goes on the paragraph: only blanks since the last one.
            for (std::size_t i = end; i < line.begin; ++i) Require(IsBlank(text[i]));
        }
        if (wrap && !shown.empty()) {
            Require(!IsBlank(shown.back()));
            Require(Width(shown) <= std::max(width, 1) || shown.size() == 1);
        }
        for (std::size_t i = line.begin; i < line.begin + line.length; ++i) covered[i] = true;
        end = line.begin + line.length;
    }
    Require(text.empty() ||
            paragraphs == static_cast<std::size_t>(std::count(text.begin(), text.end(), L'\n')));
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const bool lineEnd = c == L'\n' ||
                             (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ||
                             (c == L'\r' && i + 1 == text.size());
        Require(covered[i] || lineEnd || (wrap && IsBlank(c)));
    }

    // Each character is measured a bounded number of times, give or take the logarithm of the
    // line's length.
    const double n = static_cast<double>(text.size()) + 1;
    Require(static_cast<double>(measured) <= 16 * n * (std::log2(n) + 1) + 64);
    return 0;
}
