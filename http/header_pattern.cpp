/*
 * Matches a small pattern language, ignoring ASCII case, against text such as HTTP headers.
 * Compile turns a pattern into a list of instructions, and Search walks the text once, advancing
 * all possible paths through that list side by side instead of backtracking, so the work is
 * bounded by text length times program size. The order of the paths in the list is their priority,
 * and it decides between greedy and lazy repeats. The free functions at the end compile their
 * pattern on each call and build on Search. A compiled pattern is not changed by searching.
 */
#include "http/header_pattern.h"

#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "http/client_patterns.h"

namespace {

using Op = HeaderPattern::Op;
using Instruction = HeaderPattern::Instruction;
using Range = HeaderPattern::Range;

// Marks a capture slot not yet set and an instruction not yet reached; no text position gets this
// large.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool IsLineBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

// One atom before its repeat: the instructions that consume it, without their jump targets
// resolved (offsets are relative to the atom's first instruction).
struct Atom {
    std::vector<Instruction> code;
};

// The class index travels in the instruction's x field, the one that holds a jump target in Split
// and Jump.
Atom SingleAtom(Op op, wchar_t ch = 0, int classIndex = 0) {
    Atom atom;
    atom.code.push_back({op, ch, classIndex, 0});
    return atom;
}

// CR LF is one line break, preferred to a CR alone; a lone CR or LF is one too.
Atom LineBreakAtom() {
    Atom atom;
    // Split tries offset 1 first: CR, LF, then the jump to 5, just past the atom. Offset 4 is the
    // second choice, a single CR or LF.
    atom.code.push_back({Op::Split, 0, 1, 4});
    atom.code.push_back({Op::Char, L'\r', 0, 0});
    atom.code.push_back({Op::Char, L'\n', 0, 0});
    atom.code.push_back({Op::Jump, 0, 5, 0});
    atom.code.push_back({Op::LineChar, 0, 0, 0});
    return atom;
}

// Copies an atom to the end of the program, turning its relative targets absolute.
void Emit(std::vector<Instruction>& program, const Atom& atom) {
    const int base = static_cast<int>(program.size());
    for (Instruction instruction : atom.code) {
        // Only Split and Jump hold targets here. A Class keeps its class index in x, which must
        // not be shifted. A line break atom placed at 3 has its split targets 1 and 4 turned into
        // 4 and 7.
        if (instruction.op == Op::Split) {
            instruction.x += base;
            instruction.y += base;
        } else if (instruction.op == Op::Jump) {
            instruction.x += base;
        }
        program.push_back(instruction);
    }
}

// One path through the program. The slots are copied with it, so paths that part ways keep their
// own capture positions.
struct Thread {
    int pc;
    std::array<std::size_t, 3> slots;  // match start, capture begin, capture end
};

}  // namespace

// Reads the pattern once from left to right and emits code as it goes. A malformed pattern gives
// nullopt: a second or unclosed group, a repeat with nothing to repeat, a lone backslash at the
// end, an unclosed class or a reversed range.
std::optional<HeaderPattern> HeaderPattern::Compile(std::wstring_view pattern) {
    HeaderPattern compiled;
    std::vector<Instruction>& program = compiled.program_;
    bool groupOpened = false;
    bool groupClosed = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const wchar_t c = pattern[i++];
        if (c == L'{') {
            if (groupOpened) return std::nullopt;
            groupOpened = true;
            program.push_back({Op::Save, 0, 1, 0});
            continue;
        }
        if (c == L'}') {
            if (!groupOpened || groupClosed) return std::nullopt;
            groupClosed = true;
            program.push_back({Op::Save, 0, 2, 0});
            continue;
        }
        // Reached when a repeat stands at the start, after a brace or after another complete
        // repeat. A group therefore cannot be repeated as a whole; a literal sign needs a
        // backslash.
        if (c == L'+' || c == L'*' || c == L'?') return std::nullopt;

        Atom atom;
        if (c == L'\\') {
            if (i >= pattern.size()) return std::nullopt;
            const wchar_t escaped = pattern[i++];
            if (escaped == L'b') {
                atom = SingleAtom(Op::Blank);
            } else if (escaped == L'n') {
                atom = LineBreakAtom();
            } else {
                // Literals are stored in lower case because Consumes folds only the character of
                // the text.
                atom = SingleAtom(Op::Char, ToLowerAscii(escaped));
            }
        } else if (c == L'.') {
            atom = SingleAtom(Op::Any);
        } else if (c == L'[') {
            std::vector<Range> ranges;
            bool closed = false;
            while (i < pattern.size()) {
                wchar_t low = pattern[i++];
                // A bracket closes the class even in first place, so "]" as a member has to be
                // escaped.
                if (low == L']') {
                    closed = true;
                    break;
                }
                // Inside a class an escape means just the character after it: \n is the letter n
                // here, not a line break.
                if (low == L'\\') {
                    if (i >= pattern.size()) return std::nullopt;
                    low = pattern[i++];
                }
                wchar_t high = low;
                // "a-z" is a range; a hyphen before the closing bracket is a hyphen.
                if (i + 1 < pattern.size() && pattern[i] == L'-' && pattern[i + 1] != L']') {
                    i++;
                    high = pattern[i++];
                    if (high == L'\\') {
                        if (i >= pattern.size()) return std::nullopt;
                        high = pattern[i++];
                    }
                    // Compared after escapes are resolved. A single character passes through as a
                    // range with equal ends.
                    if (high < low) return std::nullopt;
                }
                ranges.push_back({low, high});
            }
            if (!closed) return std::nullopt;
            compiled.classes_.push_back(std::move(ranges));
            atom = SingleAtom(Op::Class, 0, static_cast<int>(compiled.classes_.size() - 1));
        } else {
            atom = SingleAtom(Op::Char, ToLowerAscii(c));
        }

        wchar_t repeat = 0;
        bool lazy = false;
        if (i < pattern.size() &&
            (pattern[i] == L'+' || pattern[i] == L'*' || pattern[i] == L'?')) {
            repeat = pattern[i++];
            if (i < pattern.size() && pattern[i] == L'?') {
                lazy = true;
                i++;
            }
        }
        // The targets below are worked out from these two before the code is emitted, so they must
        // agree with the number of instructions pushed.
        const int start = static_cast<int>(program.size());
        const int length = static_cast<int>(atom.code.size());
        if (repeat == 0) {
            Emit(program, atom);
        } else if (repeat == L'+') {
            Emit(program, atom);
            // With a one-instruction atom at 4, the split lands at 5 and leads back to 4 or on to
            // 6. Split prefers its first target, so greedy puts the atom first and lazy the way
            // out.
            const int after = start + length + 1;
            program.push_back(lazy ? Instruction{Op::Split, 0, after, start}
                                   : Instruction{Op::Split, 0, start, after});
        } else if (repeat == L'*') {
            // With start 4 and a one-instruction atom: split at 4, atom at 5, jump back at 6, and
            // the way out is 7.
            const int body = start + 1;
            const int after = start + 1 + length + 1;
            program.push_back(lazy ? Instruction{Op::Split, 0, after, body}
                                   : Instruction{Op::Split, 0, body, after});
            Emit(program, atom);
            program.push_back({Op::Jump, 0, start, 0});
        } else {
            // Like "*" but without the jump back, so the way out is one instruction nearer.
            const int body = start + 1;
            const int after = start + 1 + length;
            program.push_back(lazy ? Instruction{Op::Split, 0, after, body}
                                   : Instruction{Op::Split, 0, body, after});
            Emit(program, atom);
        }
    }
    if (groupOpened && !groupClosed) return std::nullopt;
    program.push_back({Op::Done, 0, 0, 0});
    return compiled;
}

bool HeaderPattern::ClassHolds(int index, wchar_t c) const {
    for (const Range& range : classes_[static_cast<std::size_t>(index)]) {
        if (c >= range.low && c <= range.high) return true;
    }
    return false;
}

bool HeaderPattern::Consumes(const Instruction& instruction, wchar_t c) const {
    switch (instruction.op) {
        case Op::Char:
            return ToLowerAscii(c) == instruction.ch;
        case Op::Any:
            return !IsLineBreak(c);
        case Op::Class:
            // Ranges are stored as written, so the character is tried as it is and in both cases:
            // "[a-z]" also takes "K".
            return ClassHolds(instruction.x, c) || ClassHolds(instruction.x, ToLowerAscii(c)) ||
                   ClassHolds(instruction.x, ToUpperAscii(c));
        case Op::Blank:
            return c == L' ' || c == L'\t';
        case Op::LineChar:
            return IsLineBreak(c);
        default:
            return false;
    }
}

// Finds the leftmost match starting at or after from, and among matches with that start the one
// the repeats prefer. The reported positions count from the beginning of text, not from there. A
// start past the end of the text gives no match.
std::optional<HeaderPattern::Match> HeaderPattern::Search(std::wstring_view text,
                                                          std::size_t from) const {
    const std::size_t size = program_.size();
    std::vector<Thread> current;
    std::vector<Thread> next;
    std::vector<std::size_t> seen(size, kNone);  // the step in which a pc was last added
    std::vector<Thread> pending;
    current.reserve(size);
    next.reserve(size);

    // Follows jumps, splits and saves, preferred branch first, so the list keeps priority order.
    auto add = [&](std::vector<Thread>& list, Thread thread, std::size_t position) {
        pending.clear();
        pending.push_back(thread);
        while (!pending.empty()) {
            Thread t = pending.back();
            pending.pop_back();
            const auto pc = static_cast<std::size_t>(t.pc);
            // The first path to reach an instruction at this position has the higher priority, so
            // later ones are dropped. This also keeps a list from growing beyond the size of the
            // program.
            if (seen[pc] == position) continue;
            seen[pc] = position;
            const Instruction& instruction = program_[pc];
            switch (instruction.op) {
                case Op::Jump:
                    pending.push_back({instruction.x, t.slots});
                    break;
                case Op::Split:
                    // The stack gives back the last entry first, so the preferred target x is
                    // pushed after y.
                    pending.push_back({instruction.y, t.slots});
                    pending.push_back({instruction.x, t.slots});
                    break;
                case Op::Save:
                    t.slots[static_cast<std::size_t>(instruction.x)] = position;
                    pending.push_back({t.pc + 1, t.slots});
                    break;
                default:
                    list.push_back(t);
                    break;
            }
        }
    };

    std::optional<Match> found;
    // Runs one step past the last character, so that a path which consumed it can still reach
    // Done.
    for (std::size_t position = from; position <= text.size(); ++position) {
        // A new start goes behind the paths already running, so an earlier start wins over a later
        // one. Once a match is found, no further starts are tried.
        if (!found) add(current, {0, {position, kNone, kNone}}, position);
        if (current.empty()) break;
        for (const Thread& thread : current) {
            const Instruction& instruction = program_[static_cast<std::size_t>(thread.pc)];
            if (instruction.op == Op::Done) {
                Match match;
                match.begin = thread.slots[0];
                match.end = position;
                // Without a group in the pattern both slots stay unset, and the whole match serves
                // as the capture.
                const bool grouped = thread.slots[1] != kNone && thread.slots[2] != kNone;
                match.captureBegin = grouped ? thread.slots[1] : match.begin;
                match.captureEnd = grouped ? thread.slots[2] : match.end;
                // May replace an earlier match, as the paths still running had priority over it.
                // With \n on CR LF, the single-character path is done after the CR, but the
                // preferred pair is done one step later and its longer match stands.
                found = match;
                break;  // threads of lower priority cannot win any more
            }
            if (position < text.size() && Consumes(instruction, text[position])) {
                add(next, {thread.pc + 1, thread.slots}, position + 1);
            }
        }
        current.swap(next);
        next.clear();
    }
    return found;
}

// Gives the captures in text order, leaving out repeats that differ only in ASCII case; the first
// spelling is kept. With kCookiePattern, lines setting a=1 and then A=1 give only "a=1". A
// malformed pattern gives an empty list, just like no match.
std::vector<std::wstring> FindCaptures(std::wstring_view pattern, std::wstring_view text) {
    std::vector<std::wstring> captures;
    if (pattern.empty() || text.empty()) return captures;
    const std::optional<HeaderPattern> compiled = HeaderPattern::Compile(pattern);
    if (!compiled) return captures;
    std::unordered_set<std::wstring> folded;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::optional<HeaderPattern::Match> match = compiled->Search(text, from);
        if (!match) break;
        std::wstring capture(
            text.substr(match->captureBegin, match->captureEnd - match->captureBegin));
        if (folded.insert(ToLowerAscii(capture)).second) captures.push_back(std::move(capture));
        // An empty match would be found again at the same place.
        from = match->end > match->begin ? match->end : match->begin + 1;
    }
    return captures;
}

// Gives nullopt when the header has no such length, when the value is not a plain number, or when
// it does not fit 32 bits.
std::optional<std::uint32_t> AnnouncedLength(std::wstring_view header) {
    const std::optional<HeaderPattern> pattern = HeaderPattern::Compile(kLengthPattern);
    const std::optional<HeaderPattern::Match> match =
        pattern ? pattern->Search(header) : std::nullopt;
    if (!match) return std::nullopt;
    // Takes the rest of the line rather than the captured digits alone. For "Content-Length: 12a"
    // the capture is "12", but the value checked is "12a", which ParseDecimal refuses.
    std::wstring_view value = header.substr(match->captureBegin);
    value = value.substr(0, value.find_first_of(L"\r\n"));
    const std::optional<std::uint64_t> length = ParseDecimal(TrimBlanks(value));
    // 4294967295 still passes; 4294967296 does not, and the cast below would turn it into 0.
    if (!length || *length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*length);
}

// An empty or malformed pattern counts as no match, so the caller cannot tell it from text that
// does not fit.
bool ContainsMatch(std::wstring_view pattern, std::wstring_view text) {
    if (pattern.empty() || text.empty()) return false;
    const std::optional<HeaderPattern> compiled = HeaderPattern::Compile(pattern);
    return compiled && compiled->Search(text).has_value();
}
