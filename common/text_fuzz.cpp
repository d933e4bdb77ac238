// libFuzzer target for the text conversions every reader of outside files goes through (skins,
// texts, trust files, archive names, the settings file): no crash, no sanitizer report, and
// - what the strict decoder accepts, the replacing one reads alike, and it encodes back to the
//   same bytes;
// - the replacing decoder gives text that encodes and decodes back unchanged, the same in 16-bit
//   units as in wide characters;
// - any units, lone surrogates and values past U+10FFFF included, encode to well-formed UTF-8;
// - ASCII case folding changes only letters A to Z.
//
// Input: the bytes as UTF-8, and the same bytes taken two at a time as UTF-16 units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "testing/fuzz_input.h"

namespace {

using luau_fuzz::Require;

// Wide text (UTF-32 here) in UTF-16 units.
std::u16string Utf16Of(std::wstring_view text) {
    std::u16string out;
    for (const wchar_t c : text) {
        const auto code = static_cast<char32_t>(c);
        if (code >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto strict = Utf8ToWideStrict(bytes);
    const std::wstring loose = Utf8ToWide(bytes);
    if (strict) {
        Require(*strict == loose);
        Require(WideToUtf8(*strict) == bytes);
    }
    Require(loose.size() <= bytes.size());
    const std::string encoded = WideToUtf8(loose);
    Require(Utf8ToWideStrict(encoded) == loose);
    Require(Utf8ToUtf16(bytes) == Utf16Of(loose));
    Require(Utf8ToUtf16(encoded) == Utf16Of(loose));

    // Units as a UTF-16 (or, with the top bits, a UTF-32) string holds them, valid or not.
    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint32_t unit = data[i] | data[i + 1] << 8;
        units.push_back(static_cast<wchar_t>(
            (data[i + 1] & 0x80) && (data[i] & 1) ? unit * 0x2F + 0x10000 : unit));
    }
    const std::string fromUnits = WideToUtf8(units);
    const auto back = Utf8ToWideStrict(fromUnits);
    Require(back.has_value());
    Require(WideToUtf8(*back) == fromUnits);

    const std::wstring upper = ToUpperAscii(loose);
    const std::wstring lower = ToLowerAscii(loose);
    Require(upper.size() == loose.size() && lower.size() == loose.size());
    Require(EqualsIgnoringAsciiCase(upper, lower) && EqualsIgnoringAsciiCase(loose, upper));
    for (std::size_t i = 0; i < loose.size(); ++i) {
        const wchar_t c = loose[i];
        const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        Require(letter || (upper[i] == c && lower[i] == c));
        Require(ToLowerAscii(upper[i]) == lower[i]);
    }
    return 0;
}
