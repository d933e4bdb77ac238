#include "common/text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Walks UTF-8 code point by code point. `emit` gets each decoded code point, or kReplacement
// for a maximal ill-formed part when `replace` is set; without it the walk stops there (false).
template <typename Emit>
bool DecodeUtf8(std::string_view utf8, bool replace, Emit&& emit) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            emit(lead);
            ++i;
            continue;
        }
        int length = 0;
        char32_t code = 0;
        // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            if (!replace) return false;
            emit(kReplacement);
            ++i;
            continue;
        }
        // A sequence cut short is replaced as a whole (its maximal valid prefix), as Windows does.
        std::size_t taken = 1;
        bool complete = true;
        for (int k = 1; k < length; ++k) {
            if (i + taken >= utf8.size()) {
                complete = false;
                break;
            }
            const unsigned char next = byte(i + taken);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                complete = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++taken;
        }
        i += taken;
        if (!complete) {
            if (!replace) return false;
            emit(kReplacement);
        } else {
            emit(code);
        }
    }
    return true;
}

template <typename String>
void AppendCodePoint(String& out, char32_t code) {
    using Unit = typename String::value_type;
    if (sizeof(Unit) == 2 && code >= 0x10000) {
        code -= 0x10000;
        out.push_back(static_cast<Unit>(0xD800 + (code >> 10)));
        out.push_back(static_cast<Unit>(0xDC00 + (code & 0x3FF)));
    } else {
        out.push_back(static_cast<Unit>(code));
    }
}

template <typename String>
std::optional<String> Decode(std::string_view utf8, bool replace) {
    String out;
    out.reserve(utf8.size());
    if (!DecodeUtf8(utf8, replace, [&](char32_t code) { AppendCodePoint(out, code); })) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::wstring> Utf8ToWideStrict(std::string_view utf8) {
    return Decode<std::wstring>(utf8, false);
}

std::wstring Utf8ToWide(std::string_view utf8) { return *Decode<std::wstring>(utf8, true); }

std::u16string Utf8ToUtf16(std::string_view utf8) { return *Decode<std::u16string>(utf8, true); }

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const bool pair = cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                              text[i + 1] <= 0xDFFF;
            if (pair) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
            } else {
                cp = kReplacement;
            }
        } else if (cp > 0x10FFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::wstring ToUpperAscii(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = ToUpperAscii(c);
    return out;
}

std::wstring ToLowerAscii(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = ToLowerAscii(c);
    return out;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

std::optional<std::uint64_t> ParseDecimal(std::wstring_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const wchar_t c : digits) {
        if (c < L'0' || c > L'9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
