// libFuzzer target for the UI package's images (BMP files from publishers): no crash, no
// sanitizer report, and an image that is read has a size in the bounds the engine draws, all its
// pixels, and stays premultiplied (no colour above its alpha) when scaled as the engine scales it
// for a display (to between half and twice its size).
//
// Input: the file; its first byte also picks the scale.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skorrin/bitmap_file.h"
#include "testing/fuzz_input.h"

namespace {

using namespace skorrin;

using luau_fuzz::Require;

void RequirePremultiplied(const Bitmap& bitmap) {
    Require(bitmap.premultiplied &&
            bitmap.pixels.size() == static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
    for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
        const std::uint8_t alpha = bitmap.pixels[i + 3];
        Require(bitmap.pixels[i] <= alpha && bitmap.pixels[i + 1] <= alpha &&
                bitmap.pixels[i + 2] <= alpha);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto bitmap = DecodeBmp(file, error);
    if (!bitmap) {
        Require(!error.empty());
        return 0;
    }
    Require(bitmap->width >= 1 && bitmap->width <= 4096 && bitmap->height >= 1 &&
            bitmap->height <= 4096);
    Require(bitmap->pixels.size() == static_cast<std::size_t>(bitmap->width) * bitmap->height * 4);
    // Every pixel comes from the file, so a file this small cannot describe a larger image.
    Require(bitmap->pixels.size() / 4 * 3 <= size);
    if (!bitmap->hasAlpha) {
        for (std::size_t i = 3; i < bitmap->pixels.size(); i += 4) {
            Require(bitmap->pixels[i] == 0xFF);
        }
    }

    Premultiply(*bitmap);
    RequirePremultiplied(*bitmap);
    const int percent = 50 + (size > 0 ? data[0] % 151 : 0);
    const Bitmap scaled =
        Resample(*bitmap, bitmap->width * percent / 100, bitmap->height * percent / 100);
    Require(scaled.width == std::max(bitmap->width * percent / 100, 1) &&
            scaled.height == std::max(bitmap->height * percent / 100, 1));
    RequirePremultiplied(scaled);
    return 0;
}
