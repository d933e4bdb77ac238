/*
 * Reads and edits INI text held in memory, line by line. FindProfileValue and SetProfileValue both
 * split the text into line spans, let FindSection choose the range of lines to search, and compare
 * key names there, so a key that one finds is the key that the other replaces. The spans are
 * offsets into the caller's text, which lets an edit copy everything around the changed line
 * untouched. ParseProfileInt stands apart and turns a value already read into a number.
 */
#include "common/profile_text.h"

#include <limits>
#include <vector>

#include "common/text.h"

namespace {

// What the profile functions skip around names and values.
std::wstring_view Trim(std::wstring_view text) { return TrimBlanks(text, L" \t\v\f\x1a"); }

// Lines end at "\r\n", "\n" or a lone "\r".
std::vector<LineSpan> SplitProfileLines(std::wstring_view text) {
    return SplitLines(text, LineBreaks::kLfOrCr);
}

std::wstring_view LineText(std::wstring_view text, const LineSpan& line) {
    return line.TextIn(text);
}

// The name of a section line, nullopt for any other line.
std::optional<std::wstring_view> SectionName(std::wstring_view line) {
    const std::wstring_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() != L'[') return std::nullopt;
    // The last bracket closes the name, so "[a]b]" names "a]b", and text behind that bracket is
    // ignored. A line such as "[abc" without one is no section line and does not end the section
    // above it.
    const std::size_t close = trimmed.rfind(L']');
    if (close == 0 || close == std::wstring_view::npos) return std::nullopt;
    return trimmed.substr(1, close - 1);
}

// Without an equals sign find gives npos and substr takes the whole line, so a bare "KEY" line
// counts as a key, with an empty value.
std::wstring_view KeyName(std::wstring_view line) { return Trim(line.substr(0, line.find(L'='))); }

std::wstring_view ValueOf(std::wstring_view line) {
    // The first equals sign divides the line: "a=b=c" has the value "b=c".
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring_view::npos) return {};
    std::wstring_view value = Trim(line.substr(equals + 1));
    // The size check keeps a lone quote from being taken as both ends of a pair. Blanks inside the
    // quotes survive, since trimming came first.
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// Where the first section of that name is: the index of its line and of the line after its
// last one; npos when there is none.
struct SectionSpan {
    std::size_t header = std::wstring_view::npos;
    std::size_t end = 0;
};

SectionSpan FindSection(std::wstring_view text, const std::vector<LineSpan>& lines,
                        std::wstring_view section) {
    SectionSpan span;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<std::wstring_view> name = SectionName(LineText(text, lines[i]));
        if (!name) continue;
        // Any section line after the header ends the span, even one that repeats the same name.
        if (span.header != std::wstring_view::npos) {
            span.end = i;
            return span;
        }
        if (EqualsIgnoringAsciiCase(*name, section)) span.header = i;
    }
    span.end = lines.size();
    return span;
}

}  // namespace

std::optional<std::wstring> FindProfileValue(std::wstring_view text, std::wstring_view section,
                                             std::wstring_view key) {
    const std::vector<LineSpan> lines = SplitProfileLines(text);
    const SectionSpan span = FindSection(text, lines, section);
    if (span.header == std::wstring_view::npos) return std::nullopt;
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        const std::wstring_view line = LineText(text, lines[i]);
        if (EqualsIgnoringAsciiCase(KeyName(line), key)) return std::wstring(ValueOf(line));
    }
    return std::nullopt;
}

std::wstring SetProfileValue(std::wstring_view text, std::wstring_view section,
                             std::wstring_view key, std::wstring_view value) {
    std::wstring entry(key);
    entry += L'=';
    entry += value;

    const std::vector<LineSpan> lines = SplitProfileLines(text);
    const SectionSpan span = FindSection(text, lines, section);
    std::wstring result;
    if (span.header == std::wstring_view::npos) {
        result.assign(text);
        // The new header must begin a line of its own, so text that stops mid-line gets a break
        // first.
        if (!result.empty() && result.back() != L'\n' && result.back() != L'\r') result += L"\r\n";
        result += L'[';
        result += section;
        result += L"]\r\n";
        result += entry;
        result += L"\r\n";
        return result;
    }
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        if (!EqualsIgnoringAsciiCase(KeyName(LineText(text, lines[i])), key)) continue;
        // The old line goes from begin up to end, which lies before its line break, so the break
        // it had is kept.
        result.assign(text.substr(0, lines[i].begin));
        result += entry;
        result += text.substr(lines[i].end);
        return result;
    }
    // After the section's last line that holds anything, so that a blank line before the next
    // section stays where it is.
    std::size_t after = span.header;
    // Adding y=2 to A in "[A]", "x=1", "", "[B]" stops at "x=1", and the entry goes in before the
    // blank line. In a section with no such line it follows the header.
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        if (!Trim(LineText(text, lines[i])).empty()) after = i;
    }
    const LineSpan& last = lines[after];
    result.assign(text.substr(0, last.next));
    if (last.next == last.end) result += L"\r\n";  // the text ended without a line break
    result += entry;
    result += L"\r\n";
    result += text.substr(last.next);
    return result;
}

std::optional<std::int32_t> ParseProfileInt(std::wstring_view value) {
    value = Trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == L'+' || value.front() == L'-')) {
        negative = value.front() == L'-';
        value.remove_prefix(1);
    }
    const std::optional<std::uint64_t> magnitude = ParseDecimal(value);
    // Lets 2147483648 through, because with a minus sign it is the lowest 32-bit value. The bound
    // also keeps the casts to a signed 64-bit number in range.
    if (!magnitude || *magnitude > std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
        return std::nullopt;
    }
    const std::int64_t signed_value =
        negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
    // Without a minus sign 2147483648 is one too many and is refused here.
    if (signed_value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(signed_value);
}
