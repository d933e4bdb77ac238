#pragma once
// BMP image files, decoded without Win32: what publishers' image editors write (24 or 32 bits
// a pixel, uncompressed or with the standard bit masks, bottom-up or top-down).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skorrin {

struct Bitmap {
    int width = 0;
    int height = 0;
    // Top row first, 4 bytes a pixel: blue, green, red, alpha (straight as decoded, or
    // premultiplied once Premultiply has run).
    std::vector<std::uint8_t> pixels;
    bool hasAlpha = false;  // a 32-bit image whose alpha is not all zero
    bool premultiplied = false;
};

// `error` says what is wrong when the result is empty.
std::optional<Bitmap> DecodeBmp(std::string_view file, std::string& error);

// Colours multiplied by their alpha, as AlphaBlend takes them and as filtering needs them (a
// transparent pixel then adds no colour to its neighbours).
void Premultiply(Bitmap& bitmap);

// A premultiplied bitmap smoothly resampled to width x height: a tent filter at least as wide as
// one source pixel, and as wide as the shrink factor when shrinking, so every source pixel
// counts. The result is premultiplied too.
Bitmap Resample(const Bitmap& premultiplied, int width, int height);

}  // namespace skorrin
