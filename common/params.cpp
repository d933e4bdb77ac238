#include "common/params.h"

#include <limits>

namespace {

std::wstring Pattern(std::wstring_view key) {
    std::wstring pattern;
    pattern.reserve(key.size() + 2);
    pattern += L'/';
    pattern += key;
    pattern += L'=';
    return pattern;
}

// The raw value text; `found` tells whether the key occurs at all.
std::wstring_view FindValue(std::wstring_view commandLine, std::wstring_view key, bool& found) {
    const std::wstring pattern = Pattern(key);
    const std::size_t at = commandLine.find(pattern);
    found = at != std::wstring_view::npos;
    if (!found) return {};
    std::wstring_view rest = commandLine.substr(at + pattern.size());
    const std::size_t end = rest.find(L" /");
    return end == std::wstring_view::npos ? rest : rest.substr(0, end);
}

bool IsCrtSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::wstring GetParamString(std::wstring_view commandLine, std::wstring_view key) {
    bool found = false;
    return std::wstring(FindValue(commandLine, key, found));
}

std::wstring GetTrimmedParam(std::wstring_view commandLine, std::wstring_view key) {
    std::wstring value = GetParamString(commandLine, key);
    value.erase(value.find_last_not_of(L' ') + 1);
    return value;
}

std::int32_t GetParamInt(std::wstring_view commandLine, std::wstring_view key) {
    bool found = false;
    std::wstring_view value = FindValue(commandLine, key, found);
    if (!found) return 0;
    while (!value.empty() && value.back() == L' ') value.remove_suffix(1);
    return ParseLeadingInt(value);
}

std::wstring FormatParam(std::wstring_view key, std::wstring_view value) {
    std::wstring text = Pattern(key);
    text += value;
    text += L' ';
    return text;
}

std::int32_t ParseLeadingInt(std::wstring_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCrtSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    // Accumulate in 64 bits and stop growing once past the 32-bit range.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - L'0');
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

bool IsUsableVersion(std::wstring_view version) {
    if (version.empty() || version.size() > kMaxVersionChars) return false;
    for (const wchar_t c : version) {
        // Control characters, and what a file name cannot hold or a search would take for a
        // pattern.
        if (c < 0x20 || c == 0x7F) return false;
        if (std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
    }
    // A blank would be read differently by the assistant, which drops every blank of the
    // version it is given, and a trailing dot is dropped by the file system: either way two
    // versions would name one package, or one version two.
    if (version.find(L' ') != std::wstring_view::npos || version.back() == L'.') return false;
    return version.find(L"..") == std::wstring_view::npos;
}
