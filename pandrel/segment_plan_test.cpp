/*
 * Checks the bookkeeping of SegmentPlan and the two decisions around it, MaySplit and
 * JudgePartAnswer. The first tests walk through fixed scenarios whose spans can be worked out by
 * hand, and a random one checks that no byte is lost or written twice. The last two are tables in
 * which a row gives an answer's head and the result expected for it. No network or file is
 * involved: writing is played by calling Advance.
 */
#include "pandrel/segment_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Short for the default part size, 4 MiB, so that offsets read as multiples of a part.
constexpr std::uint64_t P = kPartBytes;

TEST(SegmentPlan, PartsInOrderOfTheirOffsets) {
    EXPECT_EQ(PartCount(0), 0u);
    EXPECT_EQ(PartCount(1), 1u);
    EXPECT_EQ(PartCount(P), 1u);
    EXPECT_EQ(PartCount(4 * P), 4u);
    EXPECT_EQ(PartCount(4 * P + 1), 4u) << "a byte more goes with the last part";
    // A quarter of a part is the smallest remainder that becomes a part of its own.
    EXPECT_EQ(PartCount(4 * P + P / 4), 5u);

    // Exactly four parts: each lane's part ends where the next begins, the last at the end.
    SegmentPlan plan(4 * P);
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(plan.Claim(lane), (Span{lane * P, (lane + 1) * P})) << lane;
    }
    EXPECT_FALSE(plan.HasUnclaimed());
    // Part 1 is finished before part 0, so its bytes count as written but cannot count for the
    // prefix yet.
    plan.Advance(1, P);
    EXPECT_EQ(plan.prefix(), 0u) << "part 0 is not written yet";
    EXPECT_FALSE(plan.Held(1));
    plan.Advance(0, P / 2);
    EXPECT_EQ(plan.prefix(), P / 2);
    EXPECT_EQ(plan.Held(0), (Span{P / 2, P}));
    // Lane 0 has P / 2 left and claims to have written P. Only the half counts, and the prefix
    // then jumps to 2 * P because part 1 was already there.
    plan.Advance(0, P);  // more than it holds: only what it holds
    EXPECT_EQ(plan.prefix(), 2 * P);
    plan.Advance(3, P);
    plan.Advance(2, P);
    EXPECT_TRUE(plan.complete());
    EXPECT_EQ(plan.prefix(), 4 * P);
    EXPECT_EQ(plan.written(), 4 * P);

    // A file of one part and one byte: the byte goes with the part.
    SegmentPlan small(P + 1);
    // PartCount and Claim have to agree about the small remainder: one part, P + 1 bytes long.
    EXPECT_EQ(small.Claim(0), (Span{0, P + 1}));
}

// Lanes 0 to 2 hold parts 0 to 2, so 3 * P onwards is free. What lane 1 gives up lies below that
// and has to be handed out first.
TEST(SegmentPlan, WhatALaneGivesUpGoesToTheNextClaim) {
    SegmentPlan plan(6 * P);
    ASSERT_TRUE(plan.Claim(0));
    ASSERT_TRUE(plan.Claim(1));
    ASSERT_TRUE(plan.Claim(2));
    plan.Advance(1, 1000);
    plan.Release(1);
    EXPECT_FALSE(plan.Held(1));
    // The lowest bytes first: the rest of part 1, before part 3.
    EXPECT_EQ(plan.Claim(3), (Span{P + 1000, 2 * P}));
    // Lane 1 may claim again after its release, and now gets the next whole part.
    EXPECT_EQ(plan.Claim(1), (Span{3 * P, 4 * P}));

    // An open body at the start of unclaimed bytes goes on there; elsewhere it cannot.
    plan.Advance(0, P);
    EXPECT_FALSE(plan.ClaimAt(0, P)) << "held by lane 3";
    // The free bytes are [4P, 6P) now, and ClaimAt cuts a part from their start by the same size
    // rule as Claim.
    EXPECT_EQ(plan.ClaimAt(0, 4 * P), (Span{4 * P, 5 * P}));
}

// Both parts are held from the start, so every later claim has to split a running one.
TEST(SegmentPlan, AtTheEndIdleLanesHalveTheWidestPart) {
    SegmentPlan plan(2 * P);
    ASSERT_TRUE(plan.Claim(0));
    ASSERT_TRUE(plan.Claim(1));
    // Leaves lane 1 only 100 bytes, which keeps it out of the choice of the widest part.
    plan.Advance(1, P - 100);
    // Lane 0 has all of its part to go: lane 2 takes its second half.
    EXPECT_EQ(plan.Claim(2), (Span{P / 2, P}));
    // The lane that was split keeps its position and only its end comes down.
    EXPECT_EQ(plan.Held(0), (Span{0, P / 2}));
    // Then the widest is lane 0's half again, then lane 2's; 100 bytes are not split.
    EXPECT_EQ(plan.Claim(3), (Span{P / 4, P / 2}));
    // Lanes 0 and 3 hold P / 4 each and lane 2 holds P / 2. These three writes leave each of them
    // 2 * kSmallestSplit - 1 bytes, one too few to be halved.
    plan.Advance(0, P / 4 - 2 * kSmallestSplit + 1);
    plan.Advance(3, P / 4 - 2 * kSmallestSplit + 1);
    plan.Advance(2, P / 2 - 2 * kSmallestSplit + 1);
    EXPECT_FALSE(plan.Claim(4)) << "no part with two halves of the smallest split left";
    // Every lane finishes what it holds. The plan can be complete only if the splits left no bytes
    // without an owner.
    for (int lane : {0, 1, 2, 3}) {
        if (const auto held = plan.Held(lane)) plan.Advance(lane, held->size());
    }
    EXPECT_TRUE(plan.complete());
}

// Random claims, writes and releases on eight lanes: every byte is written exactly once, the
// prefix is where the first gap is, and the file always completes.
TEST(SegmentPlan, EveryByteWrittenOnceWhateverTheLanesDo) {
    // The fixed seed gives the same rounds on every run, so a failure can be repeated.
    std::mt19937_64 random(25);
    for (int round = 0; round < 200; ++round) {
        // From 1 byte up to 20 parts, so files smaller than a part and uneven remainders are
        // covered too.
        const std::uint64_t total = 1 + random() % (20 * P);
        SegmentPlan plan(total);
        std::uint64_t written = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        // The limit on steps turns a plan that would never complete into a failed assertion below
        // instead of an endless loop.
        for (int step = 0; step < 100000 && !plan.complete(); ++step) {
            const int lane = static_cast<int>(random() % kMostLanes);
            const auto held = plan.Held(lane);
            const unsigned action = random() % 10;
            if (!held) {
                // May come back empty when nothing is left to share; the lane then simply tries
                // again when it is next drawn.
                plan.Claim(lane);
            } else if (action == 0) {
                // About one step in ten of a lane with bytes gives them up, which sends partly
                // written parts back to the free ones.
                plan.Release(lane);
            } else {
                // At least 1 byte and at most what the lane holds, so Advance has nothing to cut
                // off and the test's own count must match the plan's.
                const std::uint64_t bytes = 1 + random() % std::min<std::uint64_t>(held->size(), P);
                spans.emplace_back(held->first, held->first + bytes);
                plan.Advance(lane, bytes);
                written += bytes;
            }
            ASSERT_EQ(plan.written(), written);
        }
        ASSERT_TRUE(plan.complete()) << "total " << total;
        // In order of offset, each write has to begin where the one before ended: a later start is
        // a gap, an earlier one an overlap.
        std::sort(spans.begin(), spans.end());
        std::uint64_t at = 0;
        for (const auto& [first, end] : spans) {
            ASSERT_EQ(first, at) << "a gap or an overlap, total " << total;
            at = end;
        }
        EXPECT_EQ(at, total);
        EXPECT_EQ(plan.prefix(), total);
    }
}

// The first row splits, and the refused ones each spoil one condition of it: the validator, the
// ranges, the length, the size or the status. "Bytes" and "none, bytes " still split, as letter
// case, list items and spaces must not matter.
TEST(SegmentPlan, OnlyAWholeAnswerWithAValidatorAndRangesSplits) {
    const wchar_t* date = L"Tue, 01 Oct 2024 10:00:00 GMT";
    const struct {
        const char* name;
        // The values stand in the order status, length, Content-Range, ETag, Last-Modified.
        AnswerHead head;
        const wchar_t* acceptRanges;
        bool splits;
    } cases[] = {
        {"tag", {200, 4 * P, L"", L"\"v1\"", L""}, L"bytes", true},
        {"date", {200, 4 * P, L"", L"", date}, L"Bytes", true},
        {"listed", {200, 4 * P, L"", L"\"v1\"", L""}, L"none, bytes ", true},
        {"weak tag only", {200, 4 * P, L"", L"W/\"v1\"", L""}, L"bytes", false},
        {"no validator", {200, 4 * P, L"", L"", L""}, L"bytes", false},
        {"no ranges", {200, 4 * P, L"", L"\"v1\"", L""}, L"", false},
        {"ranges none", {200, 4 * P, L"", L"\"v1\"", L""}, L"none", false},
        {"no length", {200, std::nullopt, L"", L"\"v1\"", L""}, L"bytes", false},
        {"one part", {200, P, L"", L"\"v1\"", L""}, L"bytes", false},
        {"partial", {206, 4 * P, L"bytes 0-1/2", L"\"v1\"", L""}, L"bytes", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaySplit(c.head, c.acceptRanges), c.splits) << c.name;
    }
}

TEST(SegmentPlan, PartAnswers) {
    // As a header this is "bytes 1000-1999", since the range counts its last byte in and the span
    // does not.
    const Span part{1000, 2000};
    const std::uint64_t total = 5000;
    const std::wstring tag = L"\"v1\"";
    const std::wstring date = L"Tue, 01 Oct 2024 10:00:00 GMT";
    const struct {
        const char* name;
        std::wstring validator;
        // An empty {} in second place is an answer without Content-Length, which is accepted where
        // the other headers fit. A 206 without a tag is likewise no sign of another file, but one
        // with a different tag or date is.
        AnswerHead head;
        PartVerdict verdict;
    } cases[] = {
        {"the part", tag, {206, 1000, L"bytes 1000-1999/5000", L"\"v1\"", L""}, PartVerdict::Use},
        {"the part, no tag", tag, {206, {}, L"bytes 1000-1999/5000", L"", L""}, PartVerdict::Use},
        {"by date", date, {206, 1000, L"bytes 1000-1999/5000", L"", date}, PartVerdict::Use},
        {"range ignored", tag, {200, total, L"", L"\"v1\"", L""}, PartVerdict::RangeIgnored},
        {"range ignored, chunked", tag, {200, {}, L"", L"\"v1\"", L""}, PartVerdict::RangeIgnored},
        {"new file", tag, {200, 6000, L"", L"\"v2\"", L""}, PartVerdict::Changed},
        {"new file, same size", tag, {200, total, L"", L"\"v2\"", L""}, PartVerdict::Changed},
        {"same tag, other size", tag, {200, 6000, L"", L"\"v1\"", L""}, PartVerdict::Changed},
        {"part of another",
         tag,
         {206, 1000, L"bytes 1000-1999/5000", L"\"v2\"", L""},
         PartVerdict::Changed},
        {"part of a newer",
         date,
         {206, 1000, L"bytes 1000-1999/5000", L"", L"Wed, 02 Oct"},
         PartVerdict::Changed},
        {"other size",
         tag,
         {206, 1000, L"bytes 1000-1999/6000", L"\"v1\"", L""},
         PartVerdict::Changed},
        {"shorter now", tag, {416, 0, L"bytes */900", L"", L""}, PartVerdict::Changed},
        {"too many", tag, {429, 10, L"", L"", L""}, PartVerdict::Busy},
        {"busy", tag, {503, 10, L"", L"", L""}, PartVerdict::Busy},
        {"other bytes",
         tag,
         {206, 1000, L"bytes 0-999/5000", L"\"v1\"", L""},
         PartVerdict::Unusable},
        {"more bytes",
         tag,
         {206, 4000, L"bytes 1000-4999/5000", L"\"v1\"", L""},
         PartVerdict::Unusable},
        {"length lies",
         tag,
         {206, 10, L"bytes 1000-1999/5000", L"\"v1\"", L""},
         PartVerdict::Unusable},
        {"size unknown",
         tag,
         {206, 1000, L"bytes 1000-1999/*", L"\"v1\"", L""},
         PartVerdict::Unusable},
        {"no range", tag, {206, 1000, L"", L"\"v1\"", L""}, PartVerdict::Unusable},
        {"redirect", tag, {302, 0, L"", L"", L""}, PartVerdict::Unusable},
        {"not found", tag, {404, 0, L"", L"", L""}, PartVerdict::Unusable},
    };
    // `part` and `total` stay the same for all rows; only the validator and the answer vary.
    for (const auto& c : cases) {
        EXPECT_EQ(JudgePartAnswer(part, total, c.validator, c.head), c.verdict) << c.name;
    }
}

}  // namespace
