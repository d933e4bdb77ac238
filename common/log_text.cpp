/*
 * Builds run log lines and strips credentials and queries from text before it is logged.
 * FormatLogLine puts a padded timestamp, process number and program name before an event that is
 * cut to its limit and freed of control characters. RedactCommandLine and UrlWithoutQuery both
 * locate "://" and leave the rest to RedactAfterScheme, the first marking a removed query and the
 * second dropping it. The functions share no state and return new strings.
 */
#include "common/log_text.h"

namespace {

constexpr wchar_t kEllipsis[] = L"\u2026";

// A negative value is written as 0, and one longer than its field is kept whole: 12345 in four
// digits stays "12345".
void AppendPadded(std::wstring& out, int value, int digits) {
    std::wstring text = std::to_wstring(value < 0 ? 0 : value);
    // The subtraction is unsigned, so without this test a text longer than the field would wrap to
    // a huge count.
    if (text.size() < static_cast<std::size_t>(digits)) out.append(digits - text.size(), L'0');
    out += text;
}

bool IsControl(wchar_t c) { return c < 0x20 || c == 0x7F; }

bool IsParameterKeyChar(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           c == L'_';
}

// Where the parameter value that holds `from` ends: at the next " /KEY=", else the line's end.
// A " /" that starts no parameter belongs to the value, so it is redacted with it.
std::size_t ParameterEnd(std::wstring_view line, std::size_t from) {
    for (std::size_t at = line.find(L" /", from); at != std::wstring_view::npos;
         at = line.find(L" /", at + 1)) {
        std::size_t key = at + 2;
        while (key < line.size() && IsParameterKeyChar(line[key])) ++key;
        // A parameter needs at least one key character and then "=". In "t=one two /three
        // /VERSION=2" the key "three" stops at a blank, so the search goes on and returns the
        // blank before "/VERSION".
        if (key > at + 2 && key < line.size() && line[key] == L'=') return at;
    }
    return line.size();
}

// The part of a URL after "scheme://": a user name and password become "…", and the query or
// fragment becomes "?…" or "#…" when `markQuery`, else is dropped.
std::wstring RedactAfterScheme(std::wstring_view rest, bool markQuery) {
    // Only the part before the first of these can hold credentials, so the "@" in "host/a@b"
    // stays.
    const std::size_t authorityEnd = rest.find_first_of(L"/?#");
    std::wstring_view authority = rest.substr(0, authorityEnd);
    std::wstring out;
    // The last "@" counts, so a password that contains one goes entirely: "u:p@q@host" becomes
    // "…@host".
    const std::size_t at = authority.rfind(L'@');
    if (at != std::wstring_view::npos) {
        out += kEllipsis;
        authority.remove_prefix(at);
    }
    out += authority;
    // Must come before the substr below, which throws when given npos as its start.
    if (authorityEnd == std::wstring_view::npos) return out;

    std::wstring_view tail = rest.substr(authorityEnd);
    const std::size_t query = tail.find_first_of(L"?#");
    out += tail.substr(0, query);
    if (query != std::wstring_view::npos && markQuery) {
        out += tail[query];
        out += kEllipsis;
    }
    return out;
}

}  // namespace

std::wstring FormatLogLine(const LogTime& time, std::uint32_t processId, std::wstring_view program,
                           std::wstring_view event) {
    const struct {
        int value;
        int digits;
        wchar_t after;
    } fields[] = {{time.year, 4, L'-'},       {time.month, 2, L'-'},  {time.day, 2, L' '},
                  {time.hour, 2, L':'},       {time.minute, 2, L':'}, {time.second, 2, L'.'},
                  {time.millisecond, 3, L' '}};
    std::wstring line;
    line.reserve(40 + program.size() + event.size());
    for (const auto& field : fields) {
        AppendPadded(line, field.value, field.digits);
        line += field.after;
    }
    line += L'[';
    line += std::to_wstring(processId);
    line += L"] ";
    line += program;
    line += L": ";

    bool cut = event.size() > kMaxLogEventChars;
    if (cut) {
        event = event.substr(0, kMaxLogEventChars);
        // Half a surrogate pair would not survive the conversion to UTF-8.
        if (event.back() >= 0xD800 && event.back() <= 0xDBFF) event.remove_suffix(1);
    }
    // Replaced one for one, so the kept length does not change; the line's own CR LF is added
    // afterwards and survives.
    for (wchar_t c : event) line += IsControl(c) ? L' ' : c;
    if (cut) line += kEllipsis;
    line += L"\r\n";
    return line;
}

std::wstring RedactCommandLine(std::wstring_view commandLine) {
    std::wstring out;
    std::size_t done = 0;
    // Searching on from `done` skips any "://" inside a value already redacted, such as a URL
    // within a query.
    for (std::size_t scheme = commandLine.find(L"://"); scheme != std::wstring_view::npos;
         scheme = commandLine.find(L"://", done)) {
        const std::size_t rest = scheme + 3;
        const std::size_t end = ParameterEnd(commandLine, rest);
        out += commandLine.substr(done, rest - done);
        out += RedactAfterScheme(commandLine.substr(rest, end - rest), true);
        done = end;
    }
    out += commandLine.substr(done);
    return out;
}

std::wstring UrlWithoutQuery(std::wstring_view url) {
    const std::size_t scheme = url.find(L"://");
    if (scheme == std::wstring_view::npos) {
        return std::wstring(url.substr(0, url.find_first_of(L"?#")));
    }
    const std::size_t rest = scheme + 3;
    return std::wstring(url.substr(0, rest)) + RedactAfterScheme(url.substr(rest), false);
}

std::wstring TrimSystemMessage(std::wstring_view message) {
    std::wstring out;
    bool blank = false;
    for (wchar_t c : message) {
        if (c == L' ' || IsControl(c)) {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing ones vanish and runs shrink to one.
            blank = !out.empty();
            continue;
        }
        if (blank) out += L' ';
        blank = false;
        out += c;
    }
    return out;
}

std::wstring FormatFailure(std::wstring_view what, std::uint32_t code, std::wstring_view message) {
    std::wstring out(what);
    out += L": error ";
    if (code <= 0xFFFF) {
        out += std::to_wstring(code);
    } else {
        constexpr wchar_t kHex[] = L"0123456789ABCDEF";
        out += L"0x";
        // Highest four bits first, always eight digits: 0x10000 gives "0x00010000".
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    }
    if (!message.empty()) {
        out += L" (";
        out += message;
        out += L')';
    }
    return out;
}
