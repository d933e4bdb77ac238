// libFuzzer target for the command-line readers: no crash, no sanitizer report, and
// - a value read is what follows the first "/KEY=" up to the next " /" (never past it), empty
//   when the key is absent;
// - the integer reads as the C runtime's wcstol reads the value (saturated at the 32-bit range);
// - a parameter built by FormatParam reads back unchanged, in the middle of a line and, with its
//   blank, at the end;
// - a version that IsUsableVersion accepts can only name one file in the work directory.
//
// Input: a command line as UTF-8 (ill-formed parts become U+FFFD). A byte 0x01 splits it into
// the text before a built parameter and the value built.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "common/params.h"
#include "common/text.h"
#include "testing/fuzz_input.h"

namespace {

using luau_fuzz::Require;

const wchar_t* const kKeys[] = {L"VERSION",       L"DOWNLOAD_TYPE", L"INSTALL_TYPE",
                                L"DOWNLOAD_MODE", L"UPGRADE_URL",   L"UPGRADE_COMPLETE_URL"};

std::int32_t ReferenceInt(const std::wstring& text) {
    const long long value = std::wcstoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

void CheckRead(std::wstring_view line, std::wstring_view key) {
    const std::wstring value = GetParamString(line, key);
    const std::int32_t number = GetParamInt(line, key);
    const std::wstring pattern = L"/" + std::wstring(key) + L"=";
    const std::size_t at = line.find(pattern);
    if (at == std::wstring_view::npos) {
        Require(value.empty() && number == 0);
        return;
    }
    const std::wstring_view rest = line.substr(at + pattern.size());
    Require(rest.substr(0, value.size()) == value);
    Require(value.find(L" /") == std::wstring::npos);
    Require(value.size() == rest.size() || rest.substr(value.size(), 2) == L" /");

    std::wstring trimmed = value;
    while (!trimmed.empty() && trimmed.back() == L' ') trimmed.pop_back();
    Require(number == ReferenceInt(trimmed));
}

void CheckVersion(const std::wstring& version) {
    if (!IsUsableVersion(version)) return;
    Require(!version.empty() && version.size() <= kMaxVersionChars);
    Require(version.find(L"..") == std::wstring::npos);
    for (const wchar_t c : version) {
        Require(c >= 0x20 && c != 0x7F);
        Require(std::wstring_view(L"\\/:*?\"<>|").find(c) == std::wstring_view::npos);
    }
}

// A key the line itself names: what lies between its first '/' and the '=' after it.
std::wstring KeyNamedIn(std::wstring_view line) {
    const std::size_t slash = line.find(L'/');
    if (slash == std::wstring_view::npos) return L"";
    const std::size_t equals = line.find(L'=', slash);
    if (equals == std::wstring_view::npos) return L"";
    return std::wstring(line.substr(slash + 1, equals - slash - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring line = Utf8ToWide(bytes);
    for (const wchar_t* key : kKeys) CheckRead(line, key);
    CheckRead(line, KeyNamedIn(line));
    CheckVersion(GetParamString(line, L"VERSION"));
    Require(ParseLeadingInt(line) == ReferenceInt(line));

    // Built parameters read back, after whatever text comes first.
    const std::size_t split = bytes.find('\x01');
    const std::wstring before = Utf8ToWide(bytes.substr(0, split));
    const std::wstring value =
        split == std::string_view::npos ? L"" : Utf8ToWide(bytes.substr(split + 1));
    CheckVersion(value);
    for (const wchar_t* key : kKeys) {
        const std::wstring pattern = L"/" + std::wstring(key) + L"=";
        if (before.find(pattern) != std::wstring::npos) continue;
        const std::wstring built = FormatParam(key, value);
        Require(built == pattern + value + L" ");
        if (value.find(L" /") != std::wstring::npos) continue;
        Require(GetParamString(before + built + FormatParam(L"NEXT", L"1"), key) == value);
        Require(GetParamString(before + built, key) == value + L" ");
    }
    return 0;
}
