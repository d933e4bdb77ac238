#include "skorrin/bitmap_file.h"

namespace skorrin {

namespace {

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

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;

}  // namespace

std::optional<Bitmap> DecodeBmp(std::string_view file, std::string& error) {
    if (file.size() < 54 || file.substr(0, 2) != "BM") return Fail(error, "not a BMP file");
    const std::uint32_t dataOffset = U32(file, 10);
    const std::uint32_t headerSize = U32(file, 14);
    if (headerSize < 40 || 14 + std::uint64_t{headerSize} > file.size()) {
        return Fail(error, "unsupported BMP header");
    }
    const auto width = static_cast<std::int32_t>(U32(file, 18));
    const auto rawHeight = static_cast<std::int32_t>(U32(file, 22));
    const std::uint16_t bits = U16(file, 28);
    const std::uint32_t compression = U32(file, 30);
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
    const std::uint64_t stride = (std::uint64_t{bits} * width + 31) / 32 * 4;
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

}  // namespace skorrin
