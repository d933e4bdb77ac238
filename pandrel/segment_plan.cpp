/*
 * Keeps the account of which bytes of a file are free, held by a lane or written, and judges the
 * answers that bring them. Bytes move from free_ to held_ by Claim or ClaimAt, from held_ to done_
 * by Advance, and back to free_ by Release, so each byte is in exactly one of the three. A held
 * span shrinks from its front as it is written and from its end when another lane takes its upper
 * half. Nothing here locks, so lanes on several threads have to take turns calling it.
 */
#include "pandrel/segment_plan.h"

#include <algorithm>

#include "common/text.h"

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// Whether a comma-separated header names `token` (in any letter case).
bool NamesToken(std::wstring_view list, std::wstring_view token) {
    // For L"none, bytes " the first round compares "none", the second "bytes" with its spaces
    // trimmed. A whole item has to match, so "kilobytes" does not name "bytes".
    while (!list.empty()) {
        const std::size_t comma = list.find(L',');
        std::wstring_view item = list.substr(0, comma);
        while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
        while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
        if (EqualsIgnoringAsciiCase(item, token)) return true;
        if (comma == std::wstring_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// With parts of 4 MiB, the second part exists from 5 MiB on: one whole part and a rest of a
// quarter part.
bool MaySplit(const AnswerHead& head, std::wstring_view acceptRanges) {
    return head.status == 200 && head.contentLength && PartCount(*head.contentLength) >= 2 &&
           !ChooseValidator(head).empty() && NamesToken(acceptRanges, L"bytes");
}

// `partBytes` must not be 0 here unless `total` is; the plan's constructor raises its own to at
// least 1.
std::uint64_t PartCount(std::uint64_t total, std::uint64_t partBytes) {
    if (total == 0) return 0;
    const std::uint64_t whole = total / partBytes;
    const std::uint64_t rest = total % partBytes;
    if (whole == 0) return 1;
    // A remainder too small for a part of its own goes with the last part.
    return rest == 0 || rest < partBytes / 4 ? whole : whole + 1;
}

SegmentPlan::SegmentPlan(std::uint64_t total, std::uint64_t partBytes)
    : total_(total), partBytes_(std::max<std::uint64_t>(partBytes, 1)) {
    // An empty file has nothing to hand out and is complete from the start.
    if (total_ != 0) free_.emplace(0, total_);
}

// Adjacent written spans are merged, so the one that starts at 0 reaches up to the first gap.
std::uint64_t SegmentPlan::prefix() const {
    const auto first = done_.begin();
    return first != done_.end() && first->first == 0 ? first->second : 0;
}

// The span must not overlap one already in the set. Neighbours that touch it are taken out and
// joined: [10, 20) put into {0-10, 20-30} leaves the single entry 0-30. Erasing `before` leaves
// `next` valid, as map iterators survive the erasure of other entries.
void SegmentPlan::Insert(std::map<std::uint64_t, std::uint64_t>& set, Span span) {
    if (span.size() == 0) return;
    auto next = set.lower_bound(span.first);
    if (next != set.begin()) {
        const auto before = std::prev(next);
        if (before->second == span.first) {
            span.first = before->first;
            set.erase(before);
        }
    }
    if (next != set.end() && next->first == span.end) {
        span.end = next->second;
        set.erase(next);
    }
    set.emplace(span.first, span.end);
}

// Overwrites what the lane holds, so a lane that still holds bytes must release them first, or
// they would be lost to the plan.
std::optional<Span> SegmentPlan::Take(int lane,
                                      std::map<std::uint64_t, std::uint64_t>::iterator from) {
    const Span free{from->first, from->second};
    std::uint64_t size = std::min(free.size(), partBytes_);
    // With 4 MiB parts and 4.5 MiB free, the 0.5 MiB left over is under a quarter part, so the
    // lane gets all 4.5.
    if (free.size() - size < partBytes_ / 4) size = free.size();
    free_.erase(from);
    if (size < free.size()) free_.emplace(free.first + size, free.end);
    held_[static_cast<std::size_t>(lane)] = Span{free.first, free.first + size};
    return held_[static_cast<std::size_t>(lane)];
}

std::optional<Span> SegmentPlan::Claim(int lane) {
    if (!free_.empty()) return Take(lane, free_.begin());
    std::optional<Span>* widest = nullptr;
    // Only a strictly wider span replaces the choice, so the lowest lane wins a tie.
    for (auto& held : held_) {
        if (held && (!widest || held->size() > (*widest)->size())) widest = &held;
    }
    if (!widest || (*widest)->size() < 2 * kSmallestSplit) return std::nullopt;
    Span& running = **widest;
    // The running lane writes from the front, so it keeps the lower half: [0, 1 MiB) becomes [0,
    // 512 KiB) for it and the rest for the claimer. It learns of its new end only from Held, and
    // Advance counts nothing beyond that end.
    const std::uint64_t middle = running.first + running.size() / 2;
    const Span upper{middle, running.end};
    running.end = middle;
    held_[static_cast<std::size_t>(lane)] = upper;
    return upper;
}

std::optional<Span> SegmentPlan::ClaimAt(int lane, std::uint64_t at) {
    // Only the exact start of a free span matches; a position inside one is not found.
    const auto found = free_.find(at);
    if (found == free_.end()) return std::nullopt;
    return Take(lane, found);
}

std::optional<Span> SegmentPlan::Held(int lane) const {
    return held_[static_cast<std::size_t>(lane)];
}

void SegmentPlan::Advance(int lane, std::uint64_t bytes) {
    std::optional<Span>& held = held_[static_cast<std::size_t>(lane)];
    if (!held) return;
    // The lane's end may have come down since it asked for its bytes, and those past it now belong
    // to another lane.
    bytes = std::min(bytes, held->size());
    Insert(done_, Span{held->first, held->first + bytes});
    written_ += bytes;
    held->first += bytes;
    if (held->size() == 0) held.reset();
}

void SegmentPlan::Release(int lane) {
    std::optional<Span>& held = held_[static_cast<std::size_t>(lane)];
    if (held) Insert(free_, *held);
    held.reset();
}

PartVerdict JudgePartAnswer(const Span& part, std::uint64_t total, const std::wstring& validator,
                            const AnswerHead& head) {
    // Signs of another file are looked for before the range is checked, so a 206 with both a new
    // size and a wrong range starts the transfer over instead of being merely unusable.
    switch (head.status) {
        case 206: {
            const std::optional<ContentRange> range = ParseContentRange(head.contentRange);
            if (range && range->complete && *range->complete != total) return PartVerdict::Changed;
            if (ValidatorDiffers(validator, head)) return PartVerdict::Changed;
            // Content-Range counts its last byte in, Span does not: [1000, 2000) has to be
            // answered with 1000-1999. A total given as "*" is refused, since it cannot confirm
            // the size.
            if (!range || !range->complete || range->first != part.first ||
                range->last + 1 != part.end) {
                return PartVerdict::Unusable;
            }
            if (head.contentLength && *head.contentLength != part.size()) {
                return PartVerdict::Unusable;
            }
            return PartVerdict::Use;
        }
        case 200:
            // If-Range named the file's validator: a whole file of the same one is a server that
            // ignored the Range, any other is a new file.
            return ChooseValidator(head) == validator &&
                           (!head.contentLength || *head.contentLength == total)
                       ? PartVerdict::RangeIgnored
                       : PartVerdict::Changed;
        case 416:  // the file is shorter now
            return PartVerdict::Changed;
        case 429:
        case 503:
            return PartVerdict::Busy;
        default:
            return PartVerdict::Unusable;
    }
}
