/*
 * Checks the download decisions against fixed inputs, with no network or file involved: parsing of
 * lengths and ranges, the choice of a validator, verdicts on first and resume answers, redirect
 * targets, and the pacing of reads and resumes. The larger sets of cases are tables walked by one
 * loop, which names the failing row. The tests share no state; only the ReadSizer steps build on
 * each other, since each call starts from the size the last one left.
 */
#include "pandrel/transfer_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TransferPlan, LengthsAndRanges) {
    EXPECT_EQ(ParseLength(L" 1234 "), 1234u);
    // 2^64 - 1 is the largest value that fits; the last of the bad texts below is one more and
    // must be refused, not wrap to 0.
    EXPECT_EQ(ParseLength(L"18446744073709551615"), 18446744073709551615u);
    for (const wchar_t* bad : {L"", L" ", L"-1", L"+1", L"12a", L"1 2", L"18446744073709551616"}) {
        EXPECT_FALSE(ParseLength(bad)) << bad;
    }

    const auto range = ParseContentRange(L"bytes 100-999/1000");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 100u);
    EXPECT_EQ(range->last, 999u);
    EXPECT_EQ(range->complete, 1000u);
    // The unit matches in any case and more than one space may follow it. With "*" the range still
    // parses and only `complete` stays unset.
    const auto unknown = ParseContentRange(L"Bytes  5-9/*");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->complete);
    // Refused in turn: no first and last byte, last before first, byte 999 of a file whose last
    // byte is 998, another unit, no space after the unit, no total, no first byte.
    for (const wchar_t* bad : {L"bytes */1000", L"bytes 9-5/1000", L"bytes 0-999/999",
                               L"items 0-1/2", L"bytes0-1/2", L"bytes 0-1", L"bytes -1/2"}) {
        EXPECT_FALSE(ParseContentRange(bad)) << bad;
    }
}

TEST(TransferPlan, ValidatorIsAStrongTagElseTheDate) {
    const wchar_t* date = L"Tue, 01 Oct 2024 10:00:00 GMT";
    // The braces fill AnswerHead by position: status, Content-Length, Content-Range, ETag,
    // Last-Modified.
    EXPECT_EQ(ChooseValidator({200, {}, L"", L"\"abc\"", date}), L"\"abc\"");
    EXPECT_EQ(ChooseValidator({200, {}, L"", L"W/\"abc\"", date}), date);
    EXPECT_EQ(ChooseValidator({200, {}, L"", L"W/\"abc\"", L""}), L"");
    EXPECT_EQ(ChooseValidator({200, {}, L"", L"", L""}), L"");
}

TEST(TransferPlan, FirstAnswerMustBe200) {
    const Judgement ok = JudgeFirstAnswer({200, 5000, L"", L"\"v1\"", L""});
    EXPECT_EQ(ok.verdict, Verdict::Restart);
    EXPECT_EQ(ok.state.offset, 0u);
    EXPECT_EQ(ok.state.total, 5000u);
    EXPECT_EQ(ok.state.validator, L"\"v1\"");
    // 206 and 204 are successes in HTTP but fail here too, because a first answer has to bring the
    // whole file.
    for (int status : {206, 204, 304, 404, 500}) {
        EXPECT_EQ(JudgeFirstAnswer({status, 10, L"", L"", L""}).verdict, Verdict::Fail) << status;
    }
}

TEST(TransferPlan, ResumeAnswers) {
    const wchar_t* date = L"Tue, 01 Oct 2024 10:00:00 GMT";
    // Each state has 400 bytes in the file, so the part that fits is 400-999, which is 600 bytes
    // of 1000.
    const TransferState byTag{400, 1000, L"\"v1\""};
    const TransferState byDate{400, 1000, date};
    const TransferState unsized{400, std::nullopt, L"\"v1\""};
    const TransferState noValidator{400, 1000, L""};
    // A 206 is appended only if it starts at 400, runs to the end of the file, agrees with the
    // known total and with its own Content-Length, and names no other validator. "ends early"
    // stops at 499 instead of 999; "length lies" announces 10 bytes for a range of 600. Breaking
    // one of these gives StartOver, but a 206 to a state without a validator fails, as no range
    // was asked for. A 200 restarts whatever its tag says.
    const struct {
        const char* name;
        TransferState state;
        AnswerHead head;
        Verdict verdict;
    } cases[] = {
        {"the rest", byTag, {206, 600, L"bytes 400-999/1000", L"\"v1\"", L""}, Verdict::Append},
        {"rest without tag", byTag, {206, {}, L"bytes 400-999/1000", L"", L""}, Verdict::Append},
        {"rest by date", byDate, {206, 600, L"bytes 400-999/1000", L"", date}, Verdict::Append},
        {"size learnt", unsized, {206, 600, L"bytes 400-999/1000", L"", L""}, Verdict::Append},
        {"range ignored", byTag, {200, 1000, L"", L"\"v1\"", L""}, Verdict::Restart},
        {"file changed", byTag, {200, 1200, L"", L"\"v2\"", L""}, Verdict::Restart},
        {"whole again", noValidator, {200, 1000, L"", L"", L""}, Verdict::Restart},
        {"part unasked", noValidator, {206, 600, L"bytes 400-999/1000", L"", L""}, Verdict::Fail},
        {"other offset",
         byTag,
         {206, 700, L"bytes 300-999/1000", L"\"v1\"", L""},
         Verdict::StartOver},
        {"ends early",
         byTag,
         {206, 100, L"bytes 400-499/1000", L"\"v1\"", L""},
         Verdict::StartOver},
        {"other size",
         byTag,
         {206, 800, L"bytes 400-1199/1200", L"\"v1\"", L""},
         Verdict::StartOver},
        {"length lies",
         byTag,
         {206, 10, L"bytes 400-999/1000", L"\"v1\"", L""},
         Verdict::StartOver},
        {"tag changed",
         byTag,
         {206, 600, L"bytes 400-999/1000", L"\"v2\"", L""},
         Verdict::StartOver},
        {"date changed",
         byDate,
         {206, 600, L"bytes 400-999/1000", L"", L"Wed, 02 Oct 2024"},
         Verdict::StartOver},
        {"no range header", byTag, {206, 600, L"", L"\"v1\"", L""}, Verdict::StartOver},
        {"not found", byTag, {404, 10, L"", L"", L""}, Verdict::Fail},
        {"unsatisfiable", byTag, {416, 0, L"bytes */1000", L"", L""}, Verdict::Fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Judgement judgement = JudgeResumeAnswer(c.state, c.head);
        EXPECT_EQ(judgement.verdict, c.verdict);
        if (c.verdict == Verdict::Append) {
            EXPECT_EQ(judgement.state.offset, 400u);
            // For "size learnt" the state had no total, so the 1000 can only come from the
            // answer's Content-Range.
            EXPECT_EQ(judgement.state.total, 1000u);
            EXPECT_EQ(judgement.state.validator, c.state.validator);
        }
        if (c.verdict == Verdict::Restart) {
            EXPECT_EQ(judgement.state.offset, 0u);
            // The new answer's size replaces the old one: "file changed" ends with 1200, not 1000.
            EXPECT_EQ(judgement.state.total, c.head.contentLength);
        }
    }
}

TEST(TransferPlan, RedirectTargets) {
    // The port must survive in relative results, while the base's own query and fragment must not
    // show up in them.
    const wchar_t* base = L"http://127.0.0.1:8080/files/v2/package.zip?x=1#top";
    // "../v3/./p.zip" drops package.zip and v2 and so lands in /files/v3/; more ".." than there
    // are directories stop at the root. "?z=3" keeps the whole path and swaps only the query.
    const struct {
        const wchar_t* location;
        const wchar_t* resolved;  // nullptr: refused
    } cases[] = {
        {L"https://cdn.example/p.zip", L"https://cdn.example/p.zip"},
        {L"HTTP://cdn.example/p.zip#part", L"HTTP://cdn.example/p.zip"},
        {L"//mirror.example/p.zip", L"http://mirror.example/p.zip"},
        {L"/other/p.zip?y=2", L"http://127.0.0.1:8080/other/p.zip?y=2"},
        {L"next.zip", L"http://127.0.0.1:8080/files/v2/next.zip"},
        {L"../v3/./p.zip", L"http://127.0.0.1:8080/files/v3/p.zip"},
        {L"../../../../p.zip", L"http://127.0.0.1:8080/p.zip"},
        {L"sub/", L"http://127.0.0.1:8080/files/v2/sub/"},
        {L"..", L"http://127.0.0.1:8080/files/"},
        {L"?z=3", L"http://127.0.0.1:8080/files/v2/package.zip?z=3"},
        {L"  spaced.zip ", L"http://127.0.0.1:8080/files/v2/spaced.zip"},
        {L"ftp://example/p.zip", nullptr},
        {L"file:///C:/Windows/p.zip", nullptr},
        {L"javascript:alert(1)", nullptr},
        {L"", nullptr},
        {L"#only", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::wstring> resolved = ResolveLocation(base, c.location);
        if (c.resolved == nullptr) {
            EXPECT_FALSE(resolved) << c.location;
        } else {
            // A wrongly refused location shows up as a readable mismatch instead of an access to
            // an empty optional.
            EXPECT_EQ(resolved.value_or(L"(refused)"), c.resolved) << c.location;
        }
    }
    // A base without a path still needs the slash between the port and the name.
    EXPECT_EQ(ResolveLocation(L"https://h:1", L"p.zip"), L"https://h:1/p.zip");
    EXPECT_TRUE(IsHttpsUrl(L"HTTPS://h/"));
    EXPECT_FALSE(IsHttpsUrl(L"http://h/"));
    EXPECT_TRUE(IsRedirect(307));
    EXPECT_FALSE(IsRedirect(304));
}

TEST(TransferPlan, ReadSizesFollowTheLink) {
    ReadSizer sizer;
    EXPECT_TRUE(sizer.asksFirst());
    // Five doublings lead from 8 to 256 KiB, so twenty full, fast reads also show that growth
    // stops at kLargest.
    for (int i = 0; i < 20; ++i) sizer.Completed(sizer.size(), 1);
    EXPECT_EQ(sizer.size(), ReadSizer::kLargest);
    EXPECT_FALSE(sizer.asksFirst());
    sizer.Completed(sizer.size(), 100);  // neither fast nor slow
    EXPECT_EQ(sizer.size(), ReadSizer::kLargest);
    // 256 KiB in 500 ms is about 25 KiB per 50 ms; the expected 32 KiB is the next power of two.
    sizer.Completed(sizer.size(), 500);  // 512 KiB/s: reads of about 25 KiB
    EXPECT_EQ(sizer.size(), 32u * 1024);
    sizer.Completed(10, 1);  // a short read does not grow it
    EXPECT_EQ(sizer.size(), 32u * 1024);
    sizer.Stalled();
    EXPECT_TRUE(sizer.asksFirst());
    // Slow reads at the smallest size must not shrink it further, since asksFirst compares for
    // equality with kSmallest.
    for (int i = 0; i < 5; ++i) sizer.Completed(1, 1000);
    EXPECT_EQ(sizer.size(), ReadSizer::kSmallest);
    // The wait doubles from 100 ms, so the fifth is 100 * 16 = 1600; the sixth would be 3200 and
    // meets the cap of 2000. Resume 50 shows the cap holding where plain doubling would overflow
    // 32 bits.
    EXPECT_EQ(ResumeDelayMs(1), 100u);
    EXPECT_EQ(ResumeDelayMs(5), 1600u);
    EXPECT_EQ(ResumeDelayMs(50), 2000u);
}

}  // namespace
