// libFuzzer target for the run log's text, which takes the command line and system texts as they
// come: no crash, no sanitizer report, and
// - a user name, a password and a query of a URL never reach the log, whatever stands around
//   them, and redacting twice changes nothing more;
// - one event is one line, cut to its limit, never between the halves of a surrogate pair;
// - a trimmed system message has no control characters and no blanks at either end or twice.
//
// Input: UTF-8 text (ill-formed parts become U+FFFD), split at bytes 0x01 into the pieces a
// URL is built of; the bytes taken two at a time as UTF-16 units for the event.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_text.h"
#include "common/text.h"
#include "testing/fuzz_input.h"

namespace {

using luau_fuzz::Require;

constexpr std::wstring_view kUserCanary = L"UserCanary";
constexpr std::wstring_view kQueryCanary = L"QueryCanary";

std::wstring Without(std::wstring text, std::wstring_view characters) {
    std::erase_if(text, [&](wchar_t c) { return characters.find(c) != std::wstring_view::npos; });
    return text;
}

using luau_fuzz::Pieces;

void CheckRedaction(std::string_view bytes) {
    const std::wstring line = Utf8ToWide(bytes);
    const std::wstring once = RedactCommandLine(line);
    Require(RedactCommandLine(once) == once);
    UrlWithoutQuery(line);

    // Secrets planted in a URL between pieces of the input: the user part and the query go,
    // whatever the pieces hold (blanks are left out of them, so that no piece ends the value
    // early with " /KEY=", and the host has no character that would end it).
    const auto p = Pieces(bytes, 5);
    const std::wstring user = Without(p[1], L" /?#") + std::wstring(kUserCanary);
    const std::wstring host = Without(p[2], L" /?#@");
    const std::wstring path = Without(p[3], L" ?#");
    const std::wstring query = std::wstring(kQueryCanary) + Without(p[4], L" ");
    const std::wstring planted = p[0] + L" /UPGRADE_URL=http://" + user + L"@" + host + L"/" +
                                 path + L"?" + query + L" /VERSION=1";
    if (p[0].find(kUserCanary) != std::wstring::npos ||
        p[0].find(kQueryCanary) != std::wstring::npos ||
        host.find(kUserCanary) != std::wstring::npos ||
        host.find(kQueryCanary) != std::wstring::npos ||
        path.find(kUserCanary) != std::wstring::npos ||
        path.find(kQueryCanary) != std::wstring::npos) {
        return;
    }
    const std::wstring redacted = RedactCommandLine(planted);
    Require(redacted.find(kUserCanary) == std::wstring::npos);
    Require(redacted.find(kQueryCanary) == std::wstring::npos);
    Require(redacted.size() >= 11 && redacted.substr(redacted.size() - 11) == L" /VERSION=1");
    const std::wstring url =
        UrlWithoutQuery(L"http://" + user + L"@" + host + L"/" + path + L"?" + query);
    Require(url.find(kUserCanary) == std::wstring::npos);
    Require(url.find(kQueryCanary) == std::wstring::npos);
}

void CheckLogLine(const std::uint8_t* data, std::size_t size) {
    std::wstring event;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        event.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
    }
    // Long events without long inputs: the text repeated past the limit.
    if (!event.empty() && (data[0] & 1)) {
        while (event.size() <= kMaxLogEventChars) event += event;
    }
    const LogTime time{2025, 3, 14, 9, 26, 53, 412};
    const std::wstring line = FormatLogLine(time, 4711, L"updater", event);
    Require(line.size() >= 2 && line.substr(line.size() - 2) == L"\r\n");
    for (std::size_t i = 0; i + 2 < line.size(); ++i) Require(line[i] >= 0x20 && line[i] != 0x7F);
    const std::size_t head = std::wstring_view(L"2025-03-14 09:26:53.412 [4711] updater: ").size();
    Require(line.size() <= head + kMaxLogEventChars + 1 + 2);
    if (event.size() > kMaxLogEventChars) {
        // Cut at the limit, or one short of it where that would split a surrogate pair.
        Require(line[line.size() - 3] == L'\u2026');
        const std::size_t kept = line.size() - head - 3;
        const auto high = [&](std::size_t i) { return event[i] >= 0xD800 && event[i] <= 0xDBFF; };
        const auto low = [&](std::size_t i) { return event[i] >= 0xDC00 && event[i] <= 0xDFFF; };
        Require(kept == kMaxLogEventChars || (kept == kMaxLogEventChars - 1 && high(kept)));
        Require(!(high(kept - 1) && low(kept)));
    }

    const std::wstring trimmed = TrimSystemMessage(event);
    for (const wchar_t c : trimmed) Require(c >= 0x20 && c != 0x7F);
    Require(trimmed.empty() || (trimmed.front() != L' ' && trimmed.back() != L' '));
    Require(trimmed.find(L"  ") == std::wstring::npos);
    FormatFailure(trimmed, static_cast<std::uint32_t>(event.size() * 2654435761u), trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckRedaction(std::string_view(reinterpret_cast<const char*>(data), size));
    CheckLogLine(data, size);
    return 0;
}
