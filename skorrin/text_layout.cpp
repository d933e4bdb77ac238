/*
 * Splits marked-up text into its attributes and body, and breaks text into lines for a given
 * width. ParseRichText reads one leading tag, falling back to plain text when there is none.
 * BreakLines cuts the text at its line feeds and, when wrapping, hands each non-empty paragraph to
 * BreakParagraph, which finds how much fits and then steps back to an allowed break. Widths come
 * only from the caller's `measure`, so nothing here depends on a font or a device. Lines are
 * offsets and lengths into the caller's text, not copies, and no state is kept between calls.
 */
#include "skorrin/text_layout.h"

#include <algorithm>
#include <cwctype>

#include "common/text.h"

namespace skorrin {

namespace {

// Value of `name="..."` inside the tag, if present.
std::optional<std::wstring_view> Attribute(std::wstring_view tag, std::wstring_view name) {
    std::size_t at = 0;
    while ((at = tag.find(name, at)) != std::wstring_view::npos) {
        // The name must start a word, so a search for "Font" passes over "MyFont" and goes on
        // behind it. The comparison is case-sensitive.
        const bool wordStart = at == 0 || tag[at - 1] == L' ' || tag[at - 1] == L'\t';
        std::wstring_view rest = tag.substr(at + name.size());
        at += name.size();
        if (!wordStart) continue;
        while (!rest.empty() && rest.front() == L' ') rest.remove_prefix(1);
        if (rest.empty() || rest.front() != L'=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == L' ') rest.remove_prefix(1);
        if (rest.empty() || rest.front() != L'"') continue;
        rest.remove_prefix(1);
        const std::size_t end = rest.find(L'"');
        // A value without its closing quote ends the search and counts as absent.
        if (end == std::wstring_view::npos) return std::nullopt;
        return rest.substr(0, end);
    }
    return std::nullopt;
}

std::optional<int> SmallNumber(std::wstring_view s) {
    s = TrimBlanks(s);
    // At most four characters, so the value is 9999 at most and the cast to int cannot overflow.
    if (s.size() > 4) return std::nullopt;
    const std::optional<std::uint64_t> value = ParseDecimal(s);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

// "RGB(r,g,b)" or "#RRGGBB".
std::optional<Color> ParseMarkupColor(std::wstring_view s) {
    s = TrimBlanks(s);
    // Six hex digits gather into one number with red on top: "#FF8000" gives 0xFF8000, split again
    // into 255, 128 and 0.
    if (s.size() == 7 && s[0] == L'#') {
        Color c = 0;
        for (int i = 1; i < 7; ++i) {
            const int d = HexDigitValue(s[i]);
            if (d < 0) return std::nullopt;
            c = c * 16 + static_cast<Color>(d);
        }
        return Rgb((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    }
    // An empty text fails the first test, so back() is not reached. Passing both tests means at
    // least five characters, which keeps the size - 5 below from wrapping around.
    if (s.substr(0, 4) != L"RGB(" || s.back() != L')') return std::nullopt;
    s = s.substr(4, s.size() - 5);
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = s.find(L',');
        // The first two parts must be followed by a comma and the third must not: "RGB(1,2)" fails
        // at the second part, "RGB(1,2,3,4)" at the third.
        if ((i < 2) == (comma == std::wstring_view::npos)) return std::nullopt;
        const auto v = SmallNumber(s.substr(0, comma));
        if (!v || *v > 255) return std::nullopt;
        parts[i] = *v;
        if (comma != std::wstring_view::npos) s.remove_prefix(comma + 1);
    }
    return Rgb(parts[0], parts[1], parts[2]);
}

// Characters beside which a line may break without a blank.
bool IsCjk(wchar_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Punctuation that never starts a line, and that never ends one.
bool IsCloser(wchar_t c) {
    return std::wstring_view(L"，。、；：！？）」』】〉》”’,.;:!?)]}%").find(c) !=
           std::wstring_view::npos;
}
bool IsOpener(wchar_t c) {
    return std::wstring_view(L"（「『【〈《“‘([{").find(c) != std::wstring_view::npos;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }
bool IsLowSurrogate(wchar_t c) { return sizeof(wchar_t) == 2 && c >= 0xDC00 && c <= 0xDFFF; }

// A line may end before text[i] (0 < i < text.size()).
bool CanBreakBefore(std::wstring_view text, std::size_t i) {
    const wchar_t before = text[i - 1];
    const wchar_t after = text[i];
    // No break before a blank: blanks stay at the end of the line they follow, where TrimmedEnd
    // drops them.
    if (IsLowSurrogate(after) || IsBlank(after)) return false;
    // Tested before the blank rule, so it wins over it: in "wait !" the mark is not sent to the
    // next line.
    if (IsCloser(after) || IsOpener(before)) return false;
    if (IsBlank(before)) return true;
    // "re-use" may break after its hyphen; "-5" may not, as a digit is not a letter.
    if (before == L'-' && std::iswalpha(after)) return true;
    return IsCjk(before) || IsCjk(after);
}

std::size_t SkipBlanks(std::wstring_view text, std::size_t i, std::size_t end) {
    while (i < end && IsBlank(text[i])) ++i;
    return i;
}

std::size_t TrimmedEnd(std::wstring_view text, std::size_t begin, std::size_t end) {
    while (end > begin && IsBlank(text[end - 1])) --end;
    return end;
}

void BreakParagraph(std::wstring_view text, std::size_t begin, std::size_t end, int width,
                    const MeasureText& measure, std::vector<TextLine>& lines) {
    const auto fits = [&](std::size_t from, std::size_t to) {
        // Trailing blanks are left out of the measured width, so a line is not broken for blanks
        // that emit would drop anyway.
        return measure(text.substr(from, TrimmedEnd(text, from, to) - from)) <= width;
    };
    const auto emit = [&](std::size_t from, std::size_t to) {
        lines.push_back({from, TrimmedEnd(text, from, to) - from, false});
    };
    // The furthest end of a line from `from` that fits (a longer text is never narrower). Found
    // by doubling, then halving, the span measured, so a line costs about its own length (times
    // its logarithm) however long the paragraph: a publisher's over-long text cannot stall the
    // window by being measured again to its end for every line.
    const auto furthestFit = [&](std::size_t from) {
        // `good` is an end known to fit (at first the empty line) and `bad` one known not to; end
        // + 1 means that no probe has failed. With a limit of 5 characters, "hello world" passes
        // at 1, 2 and 4 and fails at 8; halving then passes 6, whose blank is trimmed, and fails
        // 7, so the answer is 6.
        std::size_t good = from;
        std::size_t bad = end + 1;
        for (std::size_t step = 1; good < end; step *= 2) {
            const std::size_t probe = std::min(from + step, end);
            if (!fits(from, probe)) {
                bad = probe;
                break;
            }
            good = probe;
        }
        while (bad <= end && bad - good > 1) {
            const std::size_t middle = good + (bad - good) / 2;
            (fits(from, middle) ? good : bad) = middle;
        }
        return good;
    };
    std::size_t start = begin;
    while (true) {
        const std::size_t limit = furthestFit(start);
        if (limit == end) {
            emit(start, end);
            return;
        }
        // The last break that fits.
        std::size_t best = 0;
        // Going down from the limit finds the longest line first. A break is at least start + 1,
        // which leaves 0 free to mean that none was found.
        for (std::size_t i = limit; i > start; --i) {
            if (CanBreakBefore(text, i)) {
                best = i;
                break;
            }
        }
        if (best == 0) {
            // No break fits: as many characters as fit, at least one, never half a pair.
            best = limit;
            // The limit may fall inside a surrogate pair; stepping back moves the whole character
            // to the next line.
            if (IsLowSurrogate(text[best])) --best;
            // Not even one character fits. It is taken all the same, with its second half if it
            // has one, because otherwise `start` would never advance and the loop would not end.
            if (best <= start) {
                best = start + 1;
                if (best < end && IsLowSurrogate(text[best])) ++best;
            }
        }
        emit(start, best);
        start = SkipBlanks(text, best, end);
        // Reached when a last character wider than the line was forced out: no empty line follows
        // it.
        if (start >= end) return;
    }
}

}  // namespace

RichText ParseRichText(std::wstring_view markup) {
    RichText rich;
    const std::size_t close = markup.find(L'>');
    // The tag must be exactly "<text": "<textual>" is plain text and stays in the body, as does a
    // tag that is never closed by '>'.
    const bool tagged = markup.substr(0, 5) == L"<text" && close != std::wstring_view::npos &&
                        (markup.size() == 5 || markup[5] == L' ' || markup[5] == L'>');
    if (!tagged) {
        rich.body = markup;
        return rich;
    }
    const std::wstring_view tag = markup.substr(5, close - 5);
    if (const auto space = Attribute(tag, L"ParagraphSpace")) {
        // A value that is no number or is above 100 leaves the default spacing in place.
        if (const auto v = SmallNumber(*space); v && *v <= 100) rich.paragraphSpace = *v;
    }
    if (const auto font = Attribute(tag, L"Font")) rich.font = *font;
    if (const auto color = Attribute(tag, L"Color")) rich.color = ParseMarkupColor(*color);
    // Everything after the first '>' is body; a closing tag, if there is one, is not removed.
    rich.body = markup.substr(close + 1);
    return rich;
}

std::vector<TextLine> BreakLines(std::wstring_view text, int width, bool wrap,
                                 const MeasureText& measure) {
    std::vector<TextLine> lines;
    // An empty text has no lines, whereas "a\n" has two, the second of them empty.
    if (text.empty()) return lines;
    if (width < 1) width = 1;
    std::size_t begin = 0;
    while (true) {
        std::size_t end = text.find(L'\n', begin);
        const bool last = end == std::wstring_view::npos;
        if (last) end = text.size();
        std::size_t contentEnd = end;
        // Drops the carriage return of a "\r\n" pair, so that it is neither measured nor part of
        // the line.
        if (contentEnd > begin && text[contentEnd - 1] == L'\r') --contentEnd;
        const std::size_t first = lines.size();
        if (!wrap || contentEnd == begin) {
            lines.push_back({begin, contentEnd - begin, false});
        } else {
            BreakParagraph(text, begin, contentEnd, width, measure, lines);
        }
        // Marks the first line of every paragraph but the first one; further lines wrapped from
        // the same paragraph stay unmarked.
        if (begin > 0 && first < lines.size()) lines[first].startsParagraph = true;
        if (last) break;
        begin = end + 1;
    }
    return lines;
}

}  // namespace skorrin
