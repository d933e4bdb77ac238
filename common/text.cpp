/*
 * Converts text between UTF-8 and wide or 16-bit strings, and folds case, trims, splits and parses
 * numbers. Decoding runs through one walker that hands code points to a callback, which appends
 * them in the output string's unit size. Narrow and wide overloads share templates, so both follow
 * the same rules. Trimmed texts and words are views into the caller's text, and line spans are
 * offsets into it, so the text must outlive the views and stay unchanged while either is used.
 */
#include "common/text.h"

#include <algorithm>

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
            // E0 80 would begin an overlong form of a value below 0x800, and ED A0 a surrogate.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Reached by a stray continuation byte, by 0xC0 and 0xC1, and by 0xF5 and up. One byte
            // is replaced at a time, so 80 80 gives two U+FFFD.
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
            // The offending byte is not taken, so it is read again as the next lead: E2 82 41
            // gives U+FFFD and then "A".
            if (next < min || next > max) {
                complete = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (next & 0x3F);
            ++taken;
        }
        // `taken` is at least 1, so the walk moves on even when the second byte is already wrong.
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
    // Past U+FFFF a 16-bit unit is too small: U+1F600 less 0x10000 is 0xF600, giving D83D and
    // DE00. Wider units take the code point whole.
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
    // Enough without growing: no sequence yields more units than it has bytes, four bytes giving
    // at most two.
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

// Safe to dereference: with `replace` set the walk never stops early, so there is always a value.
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
                // Takes the low half too by advancing `i`: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
            } else {
                // Replaces this unit alone; the one after it is still converted on its own.
                cp = kReplacement;
            }
        } else if (cp > 0x10FFFF) {
            // Reachable only where wchar_t is wider than 16 bits.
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

namespace {

template <typename String, typename View>
String MapUnits(View text, auto map) {
    String out(text);
    for (auto& c : out) c = map(c);
    return out;
}

template <typename View>
bool EqualUnitsIgnoringCase(View a, View b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

template <typename View>
View TrimUnits(View text, View blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    // Text of nothing but blanks ends here, since substr would throw on npos.
    if (first == View::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Each line's `next` is the following line's `begin`, and it always lies past its own `begin`, so
// the loop ends. A final break opens no further line: "a\n" is one line, "\n\n" two empty ones.
template <typename View>
std::vector<LineSpan> SplitTextLines(View text, LineBreaks breaks) {
    using Unit = typename View::value_type;
    // find_first_of takes these as C strings, so the zero only ends the set; a NUL in the text
    // breaks no line.
    constexpr Unit kLf[] = {Unit('\n'), Unit('\0')};
    constexpr Unit kLfOrCr[] = {Unit('\r'), Unit('\n'), Unit('\0')};
    std::vector<LineSpan> lines;
    for (std::size_t at = 0; at < text.size();) {
        LineSpan line;
        line.begin = at;
        const std::size_t brk = text.find_first_of(breaks == LineBreaks::kLf ? kLf : kLfOrCr, at);
        line.end = brk == View::npos ? text.size() : brk;
        line.next = line.end;
        if (breaks == LineBreaks::kLf) {
            if (line.next < text.size()) ++line.next;
            // Drops one "\r" at most, also on a last line without "\n". The first test keeps `end`
            // from falling before `begin` on an empty line.
            if (line.end > line.begin && text[line.end - 1] == Unit('\r')) --line.end;
        } else if (line.next < text.size()) {
            // "\r\n" counts as one break: in "a\r\nb" the first line has `end` 1 and `next` 3,
            // where stepping by 1 would add an empty line.
            line.next += text[line.next] == Unit('\r') && line.next + 1 < text.size() &&
                                 text[line.next + 1] == Unit('\n')
                             ? 2
                             : 1;
        }
        lines.push_back(line);
        at = line.next;
    }
    return lines;
}

}  // namespace

std::wstring ToUpperAscii(std::wstring_view text) {
    return MapUnits<std::wstring>(text, [](wchar_t c) { return ToUpperAscii(c); });
}

std::string ToUpperAscii(std::string_view text) {
    return MapUnits<std::string>(text, [](char c) { return ToUpperAscii(c); });
}

std::wstring ToLowerAscii(std::wstring_view text) {
    return MapUnits<std::wstring>(text, [](wchar_t c) { return ToLowerAscii(c); });
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    return EqualUnitsIgnoringCase(a, b);
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    return EqualUnitsIgnoringCase(a, b);
}

bool StartsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text, std::string_view blanks) {
    return TrimUnits(text, blanks);
}

std::wstring_view TrimBlanks(std::wstring_view text, std::wstring_view blanks) {
    return TrimUnits(text, blanks);
}

std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // The last word may run to the end of the text, where find_first_of gives npos; min turns
        // that into the size.
        at = std::min(text.find_first_of(" \t", start), text.size());
        words.push_back(text.substr(start, at - start));
    }
    return words;
}

std::vector<LineSpan> SplitLines(std::string_view text, LineBreaks breaks) {
    return SplitTextLines(text, breaks);
}

std::vector<LineSpan> SplitLines(std::wstring_view text, LineBreaks breaks) {
    return SplitTextLines(text, breaks);
}

std::optional<std::uint64_t> ParseDecimal(std::wstring_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const wchar_t c : digits) {
        if (c < L'0' || c > L'9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        // Tests before multiplying, as the product could wrap. For digit 5 the limit is
        // 1844674407370955161, which lets 18446744073709551615 through; for digit 6 it is one
        // lower, so ...616 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
