#pragma once
// The line under the percentage of the progress window during a download, as a browser shows
// it: "12.3 MB of 60.0 MB · 4.2 MB/s · about 11 s left". Free of Win32, so that it is also built
// and tested natively.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// The line's templates, from the UI package's texts; an empty one takes the built-in English
// text (ui_texts.h). {received}, {total}, {rate}, {n}, {h} and {m} are filled in.
struct TransferTexts {
    std::wstring amount;       // "{received} of {total}"
    std::wstring rate;         // "{rate}/s"
    std::wstring leftSeconds;  // "about {n} s left"
    std::wstring leftMinutes;  // "about {n} min left"
    std::wstring leftHours;    // "about {h} h {m} min left"
    std::wstring separator;    // " · "
};

// The language keys of the templates, in the order of the fields above.
inline constexpr const wchar_t* kTransferTextKeys[] = {
    L"luautoupdate_transfer_amount",       L"luautoupdate_transfer_rate",
    L"luautoupdate_transfer_left_seconds", L"luautoupdate_transfer_left_minutes",
    L"luautoupdate_transfer_left_hours",   L"luautoupdate_transfer_separator",
};

// "999 B", "1.0 KB", "12.3 MB", "1.2 GB": units of 1024, one decimal from KB on.
std::wstring FormatByteSize(std::uint64_t bytes);

// The line for `received` of `total` bytes (total 0: not known, only the amount received) at
// `bytesPerSecond` (nullopt while not known: no rate and no time left). The time left shows
// only with a known total and a rate above 0.
std::wstring FormatTransferLine(const TransferTexts& texts, std::uint64_t received,
                                std::uint64_t total, std::optional<double> bytesPerSecond);

// The transfer rate over the last few seconds, from (time, bytes received) samples.
class TransferRateMeter {
  public:
    static constexpr std::uint64_t kWindowMs = 4000;
    // The rate is known once the samples span this long.
    static constexpr std::uint64_t kKnownAfterMs = 1000;

    void Reset() { samples_.clear(); }

    // A sample at `timeMs` (any monotonic clock). A count below the last one starts anew (the
    // transfer began again).
    void Add(std::uint64_t timeMs, std::uint64_t received);

    std::optional<double> BytesPerSecond() const;

    // The latest sample's count, 0 before any.
    std::uint64_t received() const { return samples_.empty() ? 0 : samples_.back().received; }

  private:
    struct Sample {
        std::uint64_t timeMs;
        std::uint64_t received;
    };
    std::deque<Sample> samples_;
};
