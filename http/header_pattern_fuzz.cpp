// libFuzzer target for the header patterns: no crash, no sanitizer report, and for small inputs
// the same captures as a plain backtracking matcher written from the language's description.
//
// Input: the first byte is the pattern length, then the pattern, then the text; each byte is
// one character (so Latin-1 letters, CR, LF and zero bytes all occur).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "http/header_pattern.h"

namespace {

// One element of a pattern: a brace, or an atom with its repeat. The repeat is stored in the atom
// it follows, so a+?b gives two tokens.
struct Token {
    enum Kind { Literal, Any, Class, Blank, LineBreak, Open, Close } kind;
    wchar_t ch = 0;
    std::vector<std::pair<wchar_t, wchar_t>> ranges;
    char repeat = 0;  // 0, '+', '*', '?'
    bool lazy = false;
};

// Calls nothing from HeaderPattern, so the two parsers can be checked against each other. A
// malformed pattern gives nullopt, an empty one an empty list.
std::optional<std::vector<Token>> Tokenize(const std::wstring& p) {
    std::vector<Token> tokens;
    int groups = 0;
    bool open = false;
    for (std::size_t i = 0; i < p.size();) {
        Token t{Token::Literal, 0, {}, 0, false};
        wchar_t c = p[i++];
        if (c == L'{') {
            // The count never falls, so {a}{b} is refused here just like a nested group.
            if (groups++ > 0) return std::nullopt;
            open = true;
            tokens.push_back({Token::Open, 0, {}, 0, false});
            continue;
        }
        if (c == L'}') {
            if (!open) return std::nullopt;
            open = false;
            tokens.push_back({Token::Close, 0, {}, 0, false});
            continue;
        }
        // An atom takes its own repeat below, so this is reached only when none stands directly
        // before it: +a, {a}+ and a++ all end here.
        if (c == L'+' || c == L'*' || c == L'?') return std::nullopt;
        if (c == L'\\') {
            if (i == p.size()) return std::nullopt;
            c = p[i++];
            if (c == L'b') {
                t.kind = Token::Blank;
            } else if (c == L'n') {
                t.kind = Token::LineBreak;
            } else {
                t.ch = c;
            }
        } else if (c == L'.') {
            t.kind = Token::Any;
        } else if (c == L'[') {
            t.kind = Token::Class;
            bool closed = false;
            while (i < p.size()) {
                wchar_t lo = p[i++];
                if (lo == L']') {
                    closed = true;
                    break;
                }
                // The escapes b and n have no special meaning inside a class: [\n] holds the
                // letter n.
                if (lo == L'\\') {
                    if (i == p.size()) return std::nullopt;
                    lo = p[i++];
                }
                wchar_t hi = lo;
                // A hyphen makes a range only if something other than ] follows. In [a-] the a is
                // stored alone and the next round stores the hyphen.
                if (i + 1 < p.size() && p[i] == L'-' && p[i + 1] != L']') {
                    ++i;
                    hi = p[i++];
                    if (hi == L'\\') {
                        if (i == p.size()) return std::nullopt;
                        hi = p[i++];
                    }
                    if (hi < lo) return std::nullopt;
                }
                t.ranges.push_back({lo, hi});
            }
            if (!closed) return std::nullopt;
        } else {
            t.ch = c;
        }
        if (i < p.size() && (p[i] == L'+' || p[i] == L'*' || p[i] == L'?')) {
            t.repeat = static_cast<char>(p[i++]);
            if (i < p.size() && p[i] == L'?') {
                t.lazy = true;
                ++i;
            }
        }
        tokens.push_back(t);
    }
    if (open) return std::nullopt;
    return tokens;
}

// Tries the alternatives in order of preference and remembers which states failed. Tokens and text
// are held by reference, so both must outlive the object.
class Backtracker {
  public:
    Backtracker(const std::vector<Token>& tokens, const std::wstring& text)
        : tokens_(tokens), text_(text) {}

    std::optional<HeaderPattern::Match> Search(std::size_t from) {
        // The start may equal the text's length, because a pattern such as x* still matches the
        // empty string there.
        for (std::size_t start = from; start <= text_.size(); ++start) {
            capBegin_ = capEnd_ = std::wstring::npos;
            std::size_t end = 0;
            if (Step(0, start, false, end)) {
                HeaderPattern::Match m{start, end, start, end};
                if (capBegin_ != std::wstring::npos) {
                    m.captureBegin = capBegin_;
                    m.captureEnd = capEnd_;
                }
                return m;
            }
        }
        return std::nullopt;
    }

  private:
    // Lengths the token's atom can take at pos, preferred first.
    std::vector<std::size_t> Lengths(const Token& t, std::size_t pos) const {
        if (pos >= text_.size()) return {};
        const wchar_t c = text_[pos];
        auto in = [&](wchar_t x) {
            for (auto [lo, hi] : t.ranges)
                if (x >= lo && x <= hi) return true;
            return false;
        };
        switch (t.kind) {
            case Token::Literal:
                return ToLowerAscii(c) == ToLowerAscii(t.ch) ? std::vector<std::size_t>{1}
                                                             : std::vector<std::size_t>{};
            case Token::Any:
                return (c != L'\r' && c != L'\n') ? std::vector<std::size_t>{1}
                                                  : std::vector<std::size_t>{};
            case Token::Class:
                // Testing both cases of c against the ranges as written lets [A-Z] take q and
                // [a-z] take Q.
                return (in(c) || in(ToLowerAscii(c)) || in(ToUpperAscii(c)))
                           ? std::vector<std::size_t>{1}
                           : std::vector<std::size_t>{};
            case Token::Blank:
                return (c == L' ' || c == L'\t') ? std::vector<std::size_t>{1}
                                                 : std::vector<std::size_t>{};
            case Token::LineBreak:
                // CR LF is taken whole first. CR alone is the fallback, which lets two line breaks
                // in the pattern match a single CR LF.
                if (c == L'\r' && pos + 1 < text_.size() && text_[pos + 1] == L'\n') return {2, 1};
                return (c == L'\r' || c == L'\n') ? std::vector<std::size_t>{1}
                                                  : std::vector<std::size_t>{};
            default:
                return {};
        }
    }

    // looping: inside a repeat of token ti that has matched at least once.
    bool Step(std::size_t ti, std::size_t pos, bool looping, std::size_t& end) {
        if (ti == tokens_.size()) {
            end = pos;
            return true;
        }
        // The key needs looping: where no a follows, a+ fails before its first a but may stop
        // after one. Captures are left out, as they never decide whether the rest matches.
        const auto key = std::make_tuple(ti, pos, looping);
        if (failed_.count(key)) return false;
        const bool ok = Try(ti, pos, looping, end);
        // A success returns through every level at once, so only failures need keeping. They do
        // not depend on the start, so later starts in Search reuse them.
        if (!ok) failed_.insert(key);
        return ok;
    }

    bool Try(std::size_t ti, std::size_t pos, bool looping, std::size_t& end) {
        const Token& t = tokens_[ti];
        if (t.kind == Token::Open) {
            // A failed branch can leave an old value here, but a path that succeeds passes both
            // braces and overwrites it.
            capBegin_ = pos;
            return Step(ti + 1, pos, false, end);
        }
        if (t.kind == Token::Close) {
            capEnd_ = pos;
            return Step(ti + 1, pos, false, end);
        }
        auto consume = [&](bool again) {
            // With again set, the same token is tried once more with looping true. Each length is
            // at least 1, so the recursion cannot go on past the end of the text.
            for (std::size_t len : Lengths(t, pos)) {
                if (Step(again ? ti : ti + 1, pos + len, again, end)) return true;
            }
            return false;
        };
        auto skip = [&] { return Step(ti + 1, pos, false, end); };
        // A + may stop only after one match: on aab, a+ must take the first a and has a choice
        // from then on.
        const bool mayStop = t.repeat == '*' || t.repeat == '?' || (t.repeat == '+' && looping);
        const bool mayGoOn = t.repeat == '*' || t.repeat == '+';
        if (t.repeat == 0) return consume(false);
        if (t.repeat == '?')
            return t.lazy ? (skip() || consume(false)) : (consume(false) || skip());
        if (!mayStop) return consume(mayGoOn);
        // The first side that succeeds wins, so their order is the preference: on <a><bb>, <.+?>
        // stops at the first > while <.+> runs to the last.
        return t.lazy ? (skip() || consume(mayGoOn)) : (consume(mayGoOn) || skip());
    }

    const std::vector<Token>& tokens_;
    const std::wstring& text_;
    std::size_t capBegin_ = std::wstring::npos;
    std::size_t capEnd_ = std::wstring::npos;
    std::set<std::tuple<std::size_t, std::size_t, bool>> failed_;
};

std::wstring Folded(std::wstring s) {
    for (wchar_t& c : s) c = ToLowerAscii(c);
    return s;
}

std::vector<std::wstring> ReferenceCaptures(const std::wstring& pattern, const std::wstring& text) {
    std::vector<std::wstring> captures;
    if (pattern.empty() || text.empty()) return captures;
    const auto tokens = Tokenize(pattern);
    if (!tokens) return captures;
    std::set<std::wstring> seen;
    std::size_t from = 0;
    while (from < text.size()) {
        Backtracker matcher(*tokens, text);
        const auto m = matcher.Search(from);
        if (!m) break;
        std::wstring capture = text.substr(m->captureBegin, m->captureEnd - m->captureBegin);
        // The folded text decides what counts as a repeat, but the spelling found first is kept.
        if (seen.insert(Folded(capture)).second) captures.push_back(capture);
        // After an empty match the search must move on by one character, or it would find the same
        // match forever.
        from = m->end > m->begin ? m->end : m->begin + 1;
    }
    return captures;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives a pattern length from 0 to 47; a first byte of 50 means 2.
    const std::size_t patternLength = data[0] % 48;
    if (patternLength > size - 1) return 0;
    const std::wstring pattern(data + 1, data + 1 + patternLength);
    const std::wstring text(data + 1 + patternLength, data + size);

    const std::vector<std::wstring> captures = FindCaptures(pattern, text);
    std::set<std::wstring> folded;
    for (const std::wstring& capture : captures) {
        if (text.find(capture) == std::wstring::npos) std::abort();
        if (!folded.insert(Folded(capture)).second) std::abort();
    }
    // An empty capture is still an entry in the list, so an empty list means no match. For an
    // empty pattern or text, ContainsMatch must therefore be false too.
    if (ContainsMatch(pattern, text) != !captures.empty()) std::abort();
    if (HeaderPattern::Compile(pattern).has_value() != Tokenize(pattern).has_value()) std::abort();
    // Order and spelling must agree as well. The size limit matters because Backtracker recurses
    // once per character taken and stores each failed state.
    if (text.size() <= 256 && ReferenceCaptures(pattern, text) != captures) std::abort();
    return 0;
}
