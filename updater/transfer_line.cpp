/*
 * Turns byte counts and a rate into the text shown during a download, and measures that rate from
 * timed samples. FormatTransferLine builds the line from left to right, amount, rate and time
 * left, and stops where the known data ends. Its rate parameter takes what
 * TransferRateMeter::BytesPerSecond returns, including nullopt while too little time is covered.
 * The formatters keep no state; the meter has no lock, so its calls must not overlap between
 * threads.
 */
#include "updater/transfer_line.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "updater/ui_texts.h"

namespace {

// Past this the estimate says nothing useful.
constexpr double kLongestEstimateSeconds = 99.0 * 3600.0;

using Fields = std::initializer_list<std::pair<std::wstring_view, std::wstring>>;

// The template (or its built-in text when it is empty) with each field filled in.
std::wstring Fill(const std::wstring& text, const wchar_t* key, Fields fields) {
    std::wstring result = text.empty() ? std::wstring(BuiltInText(key)) : text;
    for (const auto& [name, value] : fields) {
        // The search goes on behind the inserted value, so a field used twice is filled twice and
        // inserted text is not searched again for the same name.
        for (std::size_t at = result.find(name); at != std::wstring::npos;
             at = result.find(name, at + value.size())) {
            result.replace(at, name.size(), value);
        }
    }
    return result;
}

std::wstring TimeLeft(const TransferTexts& texts, double seconds) {
    // Rounded up and at least 1, so the line never promises 0 s.
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds < 1.0 ? 1.0 : seconds));
    if (whole < 60) {
        return Fill(texts.leftSeconds, kTransferTextKeys[2], {{L"{n}", std::to_wstring(whole)}});
    }
    // Minutes round up as well: 100 s gives 159 / 60 = 2 min, and 3541 s gives 60, which moves on
    // to "1 h 0 min".
    const std::uint64_t minutes = (whole + 59) / 60;
    if (minutes < 60) {
        return Fill(texts.leftMinutes, kTransferTextKeys[3], {{L"{n}", std::to_wstring(minutes)}});
    }
    return Fill(texts.leftHours, kTransferTextKeys[4],
                {{L"{h}", std::to_wstring(minutes / 60)}, {L"{m}", std::to_wstring(minutes % 60)}});
}

}  // namespace

std::wstring FormatByteSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + L" B";
    static constexpr const wchar_t* kUnits[] = {L" KB", L" MB", L" GB", L" TB"};
    std::uint64_t unit = 1024;
    std::size_t index = 0;
    // Tenths of the unit, rounded; a value that rounds up to 1024.0 moves to the next unit.
    while (index + 1 < std::size(kUnits) && (bytes * 10 + unit / 2) / unit >= 10240) {
        unit *= 1024;
        ++index;
    }
    // Whole units and the rounded remainder are added as tenths: 12,900,000 bytes are 12 MB and
    // 317,088 bytes, giving 120 + 3 = 123, shown as "12.3 MB".
    const std::uint64_t tenths = (bytes / unit) * 10 + ((bytes % unit) * 10 + unit / 2) / unit;
    return std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + kUnits[index];
}

std::wstring FormatTransferLine(const TransferTexts& texts, std::uint64_t received,
                                std::uint64_t total, std::optional<double> bytesPerSecond) {
    std::wstring line =
        total > 0
            ? Fill(texts.amount, kTransferTextKeys[0],
                   {{L"{received}", FormatByteSize(received)}, {L"{total}", FormatByteSize(total)}})
            : FormatByteSize(received);
    // The negated comparison also turns away NaN, which must not reach the rounding below.
    if (!bytesPerSecond || !(*bytesPerSecond >= 0.0)) return line;
    const std::wstring separator =
        texts.separator.empty() ? std::wstring(BuiltInText(kTransferTextKeys[5])) : texts.separator;
    const double rate = *bytesPerSecond;
    line += separator;
    line += Fill(texts.rate, kTransferTextKeys[1],
                 {{L"{rate}", FormatByteSize(static_cast<std::uint64_t>(std::llround(rate)))}});
    // The first test keeps the unsigned subtraction from wrapping and also covers an unknown total
    // of 0; the second keeps the division from a zero rate.
    if (total > received && rate > 0.0) {
        const double seconds = static_cast<double>(total - received) / rate;
        if (seconds <= kLongestEstimateSeconds) {
            line += separator;
            line += TimeLeft(texts, seconds);
        }
    }
    return line;
}

void TransferRateMeter::Add(std::uint64_t timeMs, std::uint64_t received) {
    // Clearing on a step back in count or time keeps the samples in ascending order, which the
    // unsigned differences in BytesPerSecond rely on.
    if (!samples_.empty() &&
        (received < samples_.back().received || timeMs < samples_.back().timeMs)) {
        samples_.clear();
    }
    // At time 5000 the front sample is dropped once the second one is at 1000 or earlier. The last
    // two stay whatever their age.
    samples_.push_back({timeMs, received});
    // Keep one sample at or before the window's start, so that the rate spans the whole window.
    while (samples_.size() > 2 && samples_[1].timeMs + kWindowMs <= timeMs) samples_.pop_front();
}

std::optional<double> TransferRateMeter::BytesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const std::uint64_t span = last.timeMs - first.timeMs;
    // This also rules out a division by zero for samples taken at the same time.
    if (span < kKnownAfterMs) return std::nullopt;
    return static_cast<double>(last.received - first.received) * 1000.0 / static_cast<double>(span);
}
