/*
 * Decodes uncompressed BMP bytes into top-down BGRA pixels and scales such images with a tent
 * filter. DecodeBmp checks the header fields and the extent of the pixel data before it reads a
 * pixel, and gives the first failed check as its error text. The path through the code is
 * DecodeBmp, Premultiply, Resample. Resample marks its result premultiplied without looking at the
 * source's flag, so the caller must have run Premultiply first.
 */
#include "skorrin/bitmap_file.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace skorrin {

namespace {

// Assembled byte by byte, so neither alignment nor the host's byte order matters. The caller must
// know that at + 3 lies inside s. The cast to unsigned char keeps a byte such as 0xFF from
// sign-extending over the others.
std::uint32_t U32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t U16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

std::optional<Bitmap> Fail(std::string& error, const char* what) {
    error = what;
    return std::nullopt;
}

// The source pixels, with their weights, that make one target pixel along one axis.
using Taps = std::vector<std::pair<int, float>>;

// Both sizes must be positive. From 4 pixels to 2, ratio and radius are 2, so d = 0 has its centre
// at 0.5 and takes sources -1 to 2 with weights 0.25, 0.75, 0.75 and 0.25. Source -1 is clamped to
// 0, and dividing by the sum of 2 gives 0.125, 0.375, 0.375 and 0.125.
std::vector<Taps> TapsFor(int source, int target) {
    const double ratio = static_cast<double>(source) / target;
    const double radius = std::max(1.0, ratio);
    std::vector<Taps> all(static_cast<std::size_t>(target));
    for (int d = 0; d < target; ++d) {
        const double center = (d + 0.5) * ratio - 0.5;
        Taps& taps = all[static_cast<std::size_t>(d)];
        double sum = 0;
        for (int s = static_cast<int>(std::ceil(center - radius));
             s <= static_cast<int>(std::floor(center + radius)); ++s) {
            const double weight = 1.0 - std::abs(s - center) / radius;
            if (weight <= 0) continue;
            // A tap beyond the edge repeats the edge pixel, so one source index can appear twice
            // in a list; its weights add up.
            taps.emplace_back(std::clamp(s, 0, source - 1), static_cast<float>(weight));
            sum += weight;
        }
        // With weights that sum to 1, a flat colour keeps its value, at the edges too.
        for (auto& tap : taps) tap.second = static_cast<float>(tap.second / sum);
    }
    return all;
}

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;

}  // namespace

std::optional<Bitmap> DecodeBmp(std::string_view file, std::string& error) {
    if (file.size() < 54 || file.substr(0, 2) != "BM") return Fail(error, "not a BMP file");
    const std::uint32_t dataOffset = U32(file, 10);
    const std::uint32_t headerSize = U32(file, 14);
    // Summed in 64 bits, because 14 + 0xFFFFFFFF would wrap to 13 in 32 bits and pass.
    if (headerSize < 40 || 14 + std::uint64_t{headerSize} > file.size()) {
        return Fail(error, "unsupported BMP header");
    }
    const auto width = static_cast<std::int32_t>(U32(file, 18));
    const auto rawHeight = static_cast<std::int32_t>(U32(file, 22));
    const std::uint16_t bits = U16(file, 28);
    const std::uint32_t compression = U32(file, 30);
    // The limit on negative heights also keeps the negation below from overflowing, and 4096 x
    // 4096 caps the pixels at 64 MiB.
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN || width > 4096 ||
        rawHeight > 4096 || rawHeight < -4096) {
        return Fail(error, "bad BMP size");
    }
    const bool topDown = rawHeight < 0;
    const int height = topDown ? -rawHeight : rawHeight;
    if (bits != 24 && bits != 32) return Fail(error, "only 24 and 32 bits a pixel are read");
    if (compression != kRgb && !(compression == kBitFields && bits == 32)) {
        return Fail(error, "compressed BMP files are not read");
    }
    if (compression == kBitFields) {
        // The masks follow a 40-byte header, or sit inside a larger one at the same place.
        if (14 + 40 + 12 > file.size()) return Fail(error, "BMP masks missing");
        const std::uint32_t red = U32(file, 54), green = U32(file, 58), blue = U32(file, 62);
        if (red != 0x00FF0000 || green != 0x0000FF00 || blue != 0x000000FF) {
            return Fail(error, "only the standard BGRA bit masks are read");
        }
    }
    // Rows are padded to whole 4-byte words: two 24-bit pixels are 48 bits, and (48 + 31) / 32 * 4
    // = 8 bytes.
    const std::uint64_t stride = (std::uint64_t{bits} * width + 31) / 32 * 4;
    // The offset is compared first so that the subtraction cannot wrap below zero.
    if (dataOffset > file.size() || stride * height > file.size() - dataOffset) {
        return Fail(error, "BMP pixel data cut short");
    }

    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        const int sourceRow = topDown ? y : height - 1 - y;
        const std::size_t row = dataOffset + static_cast<std::size_t>(stride * sourceRow);
        for (int x = 0; x < width; ++x) {
            const std::size_t at = row + static_cast<std::size_t>(x) * (bits / 8);
            std::uint8_t* out = &bitmap.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            out[0] = static_cast<std::uint8_t>(file[at]);
            out[1] = static_cast<std::uint8_t>(file[at + 1]);
            out[2] = static_cast<std::uint8_t>(file[at + 2]);
            out[3] = bits == 32 ? static_cast<std::uint8_t>(file[at + 3]) : 0xFF;
            // One non-zero fourth byte anywhere makes the whole channel count as alpha.
            if (bits == 32 && out[3] != 0) anyAlpha = true;
        }
    }
    if (bits == 32 && !anyAlpha) {
        // Many editors write 32 bits with the fourth byte unused: opaque.
        for (std::size_t i = 3; i < bitmap.pixels.size(); i += 4) bitmap.pixels[i] = 0xFF;
    }
    bitmap.hasAlpha = bits == 32 && anyAlpha;
    return bitmap;
}

void Premultiply(Bitmap& bitmap) {
    // Multiplying twice would darken the colours again, so a repeated call does nothing.
    if (bitmap.premultiplied) return;
    std::vector<std::uint8_t>& p = bitmap.pixels;
    for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
        const unsigned a = bitmap.hasAlpha ? p[i + 3] : 255;
        // Truncates: 200 at alpha 128 becomes 25600 / 255 = 100. The result cannot exceed a, since
        // p[i] is at most 255.
        p[i] = static_cast<std::uint8_t>(p[i] * a / 255);
        p[i + 1] = static_cast<std::uint8_t>(p[i + 1] * a / 255);
        p[i + 2] = static_cast<std::uint8_t>(p[i + 2] * a / 255);
        p[i + 3] = static_cast<std::uint8_t>(a);
    }
    bitmap.premultiplied = true;
}

// A target size below 1 is raised to 1. A source that is empty or has too few pixels for its size
// gives an all-zero image of the target size.
Bitmap Resample(const Bitmap& source, int width, int height) {
    Bitmap out;
    out.width = std::max(width, 1);
    out.height = std::max(height, 1);
    out.hasAlpha = source.hasAlpha;
    out.premultiplied = true;
    const std::size_t sw = static_cast<std::size_t>(source.width);
    const std::size_t sh = static_cast<std::size_t>(source.height);
    const std::size_t tw = static_cast<std::size_t>(out.width);
    const std::size_t th = static_cast<std::size_t>(out.height);
    out.pixels.assign(tw * th * 4, 0);
    if (sw == 0 || sh == 0 || source.pixels.size() < sw * sh * 4) return out;

    // Across first, into floats, then down.
    const std::vector<Taps> across = TapsFor(source.width, out.width);
    // Target width by source height. Floats keep the fractions between the passes, so rounding
    // happens once, at the end.
    std::vector<float> wide(tw * sh * 4, 0.0f);
    for (std::size_t y = 0; y < sh; ++y) {
        for (std::size_t x = 0; x < tw; ++x) {
            float* to = &wide[(y * tw + x) * 4];
            for (const auto& [from, weight] : across[x]) {
                const std::uint8_t* p = &source.pixels[(y * sw + from) * 4];
                for (int c = 0; c < 4; ++c) to[c] += p[c] * weight;
            }
        }
    }
    const std::vector<Taps> down = TapsFor(source.height, out.height);
    for (std::size_t y = 0; y < th; ++y) {
        for (std::size_t x = 0; x < tw; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (const auto& [from, weight] : down[y]) {
                const float* p = &wide[(static_cast<std::size_t>(from) * tw + x) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += p[c] * weight;
            }
            std::uint8_t* to = &out.pixels[(y * tw + x) * 4];
            // Alpha is rounded first because it is the upper bound for the three colours below.
            const auto alpha = static_cast<std::uint8_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
            to[3] = alpha;
            // Premultiplied: no colour above its alpha.
            for (int c = 0; c < 3; ++c) {
                to[c] = static_cast<std::uint8_t>(
                    std::clamp(std::lround(sum[c]), 0L, static_cast<long>(alpha)));
            }
        }
    }
    return out;
}

}  // namespace skorrin
