#pragma once
// A file fetched in parts over several connections at once: which bytes each connection fetches,
// what a part's answer means, and when a file may be fetched so at all. No Win32: also built
// natively, for the sanitizers.
//
// Parts of kPartBytes are handed out in the order of their offsets, so that the written prefix
// of the file grows nearly as fast as the file (what lets it be hashed while it arrives). A
// connection that gives up hands the rest of its part back; once nothing is left to hand out, an
// idle connection takes the second half of the running part with the most bytes to go.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pandrel/transfer_plan.h"

inline constexpr std::uint64_t kPartBytes = 4 << 20;
// A running part is halved only when each half keeps at least this much.
inline constexpr std::uint64_t kSmallestSplit = 256 << 10;
// The most connections a plan serves.
inline constexpr int kMostLanes = 8;

// Whether the first answer lets the rest be fetched in parts: a 200 with a length, a validator
// for If-Range (a strong ETag, else Last-Modified) and "Accept-Ranges: bytes", for a file of more
// than one part. `acceptRanges`: the answer's Accept-Ranges header.
bool MaySplit(const AnswerHead& head, std::wstring_view acceptRanges);

// How many parts a file of `total` bytes has.
std::uint64_t PartCount(std::uint64_t total, std::uint64_t partBytes = kPartBytes);

// Bytes [first, end) of the file.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t size() const { return end - first; }
    bool operator==(const Span&) const = default;
};

class SegmentPlan {
  public:
    explicit SegmentPlan(std::uint64_t total, std::uint64_t partBytes = kPartBytes);

    std::uint64_t total() const { return total_; }
    // Bytes [0, prefix()) are all written.
    std::uint64_t prefix() const;
    std::uint64_t written() const { return written_; }
    bool complete() const { return written_ == total_; }

    // The next bytes for `lane` (which holds none): the first ones nobody holds (at most a part;
    // a remainder too small to be a part of its own goes with it), else the second half of the
    // running part with the most bytes to go (its lane's end comes down). nullopt: nothing left
    // to share.
    std::optional<Span> Claim(int lane);
    // For a lane whose open body goes on at `at`: the part that starts there, when nobody holds
    // it; nullopt otherwise.
    std::optional<Span> ClaimAt(int lane, std::uint64_t at);
    // What `lane` still has to write: its position to its end (nullopt: nothing).
    std::optional<Span> Held(int lane) const;
    // `lane` wrote `bytes` at its position (at most what it holds).
    void Advance(int lane, std::uint64_t bytes);
    // `lane` gives up what it holds: another lane may take it.
    void Release(int lane);
    // Whether any bytes are neither written nor held.
    bool HasUnclaimed() const { return !free_.empty(); }

  private:
    std::optional<Span> Take(int lane, std::map<std::uint64_t, std::uint64_t>::iterator from);
    static void Insert(std::map<std::uint64_t, std::uint64_t>& set, Span span);

    std::uint64_t total_;
    std::uint64_t partBytes_;
    std::uint64_t written_ = 0;
    // first -> end, merged: bytes neither written nor held, and bytes written.
    std::map<std::uint64_t, std::uint64_t> free_;
    std::map<std::uint64_t, std::uint64_t> done_;
    std::array<std::optional<Span>, kMostLanes> held_;
};

// What a part's answer means.
enum class PartVerdict {
    Use,           // 206 with exactly the bytes asked for, of the same file
    RangeIgnored,  // 200 with the whole file, the same one: the server sends no parts now
    Changed,       // the file is another one now (another validator or size): start over
    Busy,          // 429 or 503: the server takes no more connections now
    Unusable,      // any other answer: another status, a redirect, a range not asked for
};

// The answer to a request for `part` of a file of `total` bytes with If-Range `validator`.
PartVerdict JudgePartAnswer(const Span& part, std::uint64_t total, const std::wstring& validator,
                            const AnswerHead& head);
