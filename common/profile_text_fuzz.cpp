// libFuzzer target for the profile text: no crash, no sanitizer report, and setting a key reads
// back as set while another key of the section keeps its value.
//
// Input: the file's text as UTF-8 (ill-formed parts become U+FFFD); the first byte picks the
// value written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/profile_text.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::wstring value = std::to_wstring(static_cast<int>(data[0]) - 128);
    const std::wstring text =
        Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    for (const wchar_t* key : {L"VERSION", L"DOWNLOAD_TYPE"}) {
        const wchar_t* other = key[0] == L'V' ? L"DOWNLOAD_TYPE" : L"VERSION";
        const auto otherBefore = FindProfileValue(text, L"LUUPDATE", other);
        const std::wstring after = SetProfileValue(text, L"LUUPDATE", key, value);
        if (FindProfileValue(after, L"LUUPDATE", key) != value) std::abort();
        if (FindProfileValue(after, L"LUUPDATE", other) != otherBefore) std::abort();
        ParseProfileInt(FindProfileValue(text, L"LUUPDATE", key).value_or(L""));
    }
    return 0;
}
