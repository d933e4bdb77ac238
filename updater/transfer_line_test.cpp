/*
 * Checks the exact texts of the size and line formatters and the behaviour of the rate meter. The
 * line tests run once with empty templates, which brings in the built-in English texts, and once
 * with a partly filled set. The meter test feeds made-up clock times into one meter, so it needs
 * no waiting, but each step builds on the samples left by the steps before it.
 */
#include "updater/transfer_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"

namespace {

TEST(TransferLineTest, ByteSizes) {
    // 1023 and 1024 lie on either side of the change from plain bytes to one decimal. The 5 is
    // widened before the shift because the result does not fit a 32-bit int.
    const std::pair<std::uint64_t, const wchar_t*> cases[] = {
        {0, L"0 B"},
        {1023, L"1023 B"},
        {1024, L"1.0 KB"},
        {1024 * 1024 - 1, L"1.0 MB"},  // rounds up into the next unit, never "1024.0 KB"
        {12'900'000, L"12.3 MB"},
        {60'000'000, L"57.2 MB"},
        {std::uint64_t{5} << 30, L"5.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

struct LineCase {
    std::uint64_t received;
    std::uint64_t total;
    std::optional<double> rate;
    const wchar_t* english;
};

TEST(TransferLineTest, LinesWithTheBuiltInTexts) {
    constexpr double kMiB = 1024.0 * 1024.0;
    // Estimates worked out: 47,100,000 bytes at 4.2 MB/s take 10.7 s, shown as 11; 60,000,000 at
    // 200 B/s take 300,000 s, or 5000 min, which is 83 h 20 min. In the last row one byte is
    // missing, so the amounts look equal but 1 s is still left.
    const LineCase cases[] = {
        {12'900'000, 60'000'000, 4.2 * kMiB,
         L"12.3 MB of 57.2 MB \u00b7 4.2 MB/s \u00b7 about 11 s left"},
        {12'900'000, 60'000'000, std::nullopt, L"12.3 MB of 57.2 MB"},  // rate not known yet
        {12'900'000, 0, 4.2 * kMiB, L"12.3 MB \u00b7 4.2 MB/s"},        // total not known
        {0, 60'000'000, 0.0, L"0 B of 57.2 MB \u00b7 0 B/s"},           // stalled: no estimate
        {60'000'000, 60'000'000, kMiB, L"57.2 MB of 57.2 MB \u00b7 1.0 MB/s"},
        {0, 60'000'000, 600'000.0, L"0 B of 57.2 MB \u00b7 585.9 KB/s \u00b7 about 2 min left"},
        {0, 60'000'000, 200.0, L"0 B of 57.2 MB \u00b7 200 B/s \u00b7 about 83 h 20 min left"},
        {0, 60'000'000, 50.0, L"0 B of 57.2 MB \u00b7 50 B/s"},  // past 99 h: no estimate
        {59'999'999, 60'000'000, kMiB, L"57.2 MB of 57.2 MB \u00b7 1.0 MB/s \u00b7 about 1 s left"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(FormatTransferLine({}, c.received, c.total, c.rate), c.english)
            << WideToUtf8(c.english);
    }
}

TEST(TransferLineTest, TemplatesOfThePackageAreFilledIn) {
    // leftMinutes stays empty for the fallback check below, and leftHours names {h} twice to check
    // that repeated fields are filled.
    TransferTexts chinese;
    chinese.amount = L"{received} / {total}";
    chinese.rate = L"{rate}/\u79d2";
    chinese.leftSeconds = L"\u5269\u4f59\u7ea6 {n} \u79d2";
    chinese.leftHours = L"{h}:{m}:{h}";
    chinese.separator = L" | ";
    EXPECT_EQ(FormatTransferLine(chinese, 1024, 2048, 1024.0),
              L"1.0 KB / 2.0 KB | 1.0 KB/\u79d2 | \u5269\u4f59\u7ea6 1 \u79d2");
    // A template the package leaves out takes the built-in one.
    EXPECT_EQ(FormatTransferLine(chinese, 0, 120 * 1024, 1024.0),
              L"0 B / 120.0 KB | 1.0 KB/\u79d2 | about 2 min left");
    // 7200 s are 120 min, so {h} is 2 and {m} is 0.
    EXPECT_EQ(FormatTransferLine(chinese, 0, 7200 * 1024, 1024.0),
              L"0 B / 7.0 MB | 1.0 KB/\u79d2 | 2:0:2");
}

TEST(TransferLineTest, RateIsSmoothedOverTheLastSeconds) {
    TransferRateMeter meter;
    EXPECT_EQ(meter.BytesPerSecond(), std::nullopt);
    meter.Add(0, 0);
    meter.Add(500, 500'000);
    EXPECT_EQ(meter.BytesPerSecond(), std::nullopt) << "known once the samples span a second";
    meter.Add(1000, 1'000'000);
    EXPECT_DOUBLE_EQ(*meter.BytesPerSecond(), 1'000'000.0);

    // A burst counts only for its share of the window.
    meter.Add(1100, 3'000'000);
    // The sample at time 0 is still the first one, so the burst is spread over 1.1 s.
    EXPECT_NEAR(*meter.BytesPerSecond(), 3'000'000.0 / 1.1, 1.0);
    // A steady 1000 bytes per millisecond after the burst. At 6000 the oldest sample kept is the
    // one at 2000, leaving 4,000,000 bytes over 4 s.
    for (std::uint64_t t = 1200; t <= 6000; t += 100) meter.Add(t, 3'000'000 + (t - 1100) * 1000);
    EXPECT_NEAR(*meter.BytesPerSecond(), 1'000'000.0, 30'000.0) << "the burst has left the window";

    // A stall: the same count at later times brings the rate down to 0.
    const std::uint64_t stalled = meter.received();
    // By 11,000 the oldest sample kept is from 7000, well inside the stall, so first and last
    // counts are equal.
    for (std::uint64_t t = 6100; t <= 11'000; t += 100) meter.Add(t, stalled);
    EXPECT_DOUBLE_EQ(*meter.BytesPerSecond(), 0.0);

    // A transfer that begins again starts a new measurement.
    meter.Add(11'100, 10);
    // The count of 10 is below the last one, so the older samples are gone and a single sample
    // gives no rate.
    EXPECT_EQ(meter.BytesPerSecond(), std::nullopt);
}

}  // namespace
