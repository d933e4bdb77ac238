// Smooth scaling of the package's images, on premultiplied pixels.
#include <gtest/gtest.h>

#include <cstdint>

#include "skorrin/bitmap_file.h"

namespace skorrin {
namespace {

// `width` x `height`, every pixel `bgra` (straight), premultiplied.
Bitmap Filled(int width, int height, std::uint32_t bgra, bool alpha) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.hasAlpha = alpha;
    for (int i = 0; i < width * height; ++i) {
        for (int c = 0; c < 4; ++c) b.pixels.push_back(static_cast<std::uint8_t>(bgra >> (8 * c)));
    }
    Premultiply(b);
    return b;
}

const std::uint8_t* At(const Bitmap& b, int x, int y) {
    return &b.pixels[(static_cast<std::size_t>(y) * b.width + x) * 4];
}

TEST(ImageScale, PremultipliesOnceAndKeepsOpaqueImagesOpaque) {
    Bitmap half = Filled(1, 1, 0x80FF4020u, true);  // red 0xFF, alpha 0x80
    EXPECT_EQ(At(half, 0, 0)[2], 0x80);
    EXPECT_EQ(At(half, 0, 0)[3], 0x80);
    Premultiply(half);
    EXPECT_EQ(At(half, 0, 0)[2], 0x80);
    const Bitmap opaque = Filled(1, 1, 0x00336699u, false);
    EXPECT_EQ(At(opaque, 0, 0)[0], 0x99);
    EXPECT_EQ(At(opaque, 0, 0)[3], 0xFF);
}

TEST(ImageScale, SameSizeIsACopyAndAUniformImageStaysUniform) {
    Bitmap source = Filled(4, 3, 0xFF2F6FB5u, true);
    source.pixels[5] = 7;  // one channel of one pixel differs
    const Bitmap same = Resample(source, 4, 3);
    EXPECT_EQ(same.pixels, source.pixels);

    const Bitmap uniform = Filled(40, 40, 0xC02F6FB5u, true);
    for (const auto& [w, h] :
         {std::pair{60, 60}, std::pair{50, 50}, std::pair{30, 30}, std::pair{80, 20}}) {
        const Bitmap scaled = Resample(uniform, w, h);
        ASSERT_EQ(scaled.width, w);
        ASSERT_EQ(scaled.height, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 4; ++c) {
                    ASSERT_NEAR(At(scaled, x, y)[c], At(uniform, 0, 0)[c], 1)
                        << w << "x" << h << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(ImageScale, EdgesAgainstTransparencyKeepTheirColour) {
    // Left half opaque red, right half fully transparent (and black): straight filtering would
    // darken the edge; premultiplied, every pixel stays pure red at some coverage.
    Bitmap source = Filled(8, 2, 0x00000000u, true);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::uint8_t* p = &source.pixels[(y * 8 + x) * 4];
            p[2] = 255;
            p[3] = 255;
        }
    }
    for (const int w : {6, 12, 16}) {
        const Bitmap scaled = Resample(source, w, 3);
        bool partial = false;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = At(scaled, x, 1);
            EXPECT_EQ(p[0], 0) << x;
            EXPECT_EQ(p[1], 0) << x;
            EXPECT_EQ(p[2], p[3]) << x;  // red as strong as the coverage
            partial = partial || (p[3] > 0 && p[3] < 255);
        }
        EXPECT_TRUE(partial) << "the edge is smooth at width " << w;
        EXPECT_EQ(At(scaled, 0, 1)[3], 255);
        EXPECT_EQ(At(scaled, w - 1, 1)[3], 0);
    }
}

}  // namespace
}  // namespace skorrin
