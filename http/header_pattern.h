#pragma once
// The small pattern language the client uses on response headers and pages. Free of Win32 so
// that it is also built natively, with sanitizers and a fuzzer.
//
//   {...}      the part to capture (one group); without braces the whole match is captured
//   [...]      a character class: single characters and ranges such as A-Z; "\-" is a hyphen,
//              "\x" any other character x taken literally
//   .          any character within a line (not CR or LF), so a capture never spans lines
//   \b         one blank or tab
//   \n         one line break: CR LF, CR or LF
//   \x         any other character x taken literally
//   +  *  ?    one or more, any number, at most one of the atom before; greedy, or lazy when a
//              "?" follows ("+?")
//
// Letter case is ignored (ASCII letters; headers and tags are ASCII). The search is linear in
// the text for a given pattern (a Pike machine), so hostile headers cannot make it explode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HeaderPattern {
  public:
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t captureBegin = 0;
        std::size_t captureEnd = 0;
    };

    // nullopt when the pattern is malformed (an unclosed class or group, a repeat with nothing
    // before it, a trailing "\", a second group, a reversed range).
    static std::optional<HeaderPattern> Compile(std::wstring_view pattern);

    // The leftmost match that starts at or after `from`, preferring what the repeats prefer.
    std::optional<Match> Search(std::wstring_view text, std::size_t from = 0) const;

    enum class Op : unsigned char { Char, Any, Class, Blank, LineChar, Split, Jump, Save, Done };
    struct Instruction {
        Op op;
        wchar_t ch = 0;  // Char: the letter-case-folded character
        int x = 0;       // Split: preferred target; Jump: target; Save: slot; Class: index
        int y = 0;       // Split: other target
    };
    struct Range {
        wchar_t low;
        wchar_t high;
    };

  private:
    HeaderPattern() = default;
    bool ClassHolds(int index, wchar_t c) const;
    bool Consumes(const Instruction& instruction, wchar_t c) const;

    std::vector<Instruction> program_;
    std::vector<std::vector<Range>> classes_;
};

// Every match from the start of the text on, each continuing where the last one ended: the
// captures in the order found, a text equal to an earlier one apart from letter case taken once.
// An empty or malformed pattern or an empty text gives none.
std::vector<std::wstring> FindCaptures(std::wstring_view pattern, std::wstring_view text);

// Whether the pattern matches anywhere in the text.
bool ContainsMatch(std::wstring_view pattern, std::wstring_view text);

// The body length the header announces: the value after the first match of kLengthPattern, up
// to its line's end. A value with anything but digits (and blanks around them), or one past 32
// bits, is unknown (nullopt), never a cut or wrapped number.
std::optional<std::uint32_t> AnnouncedLength(std::wstring_view header);
