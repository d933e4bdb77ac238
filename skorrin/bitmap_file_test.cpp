/*
 * Tests DecodeBmp on BMP files built in memory. MakeBmp writes a small valid file whose pixel
 * bytes encode their file row and column, so one decoded byte tells which row landed where. The
 * rejection test damages one property of such a file at a time, or passes input too short for a
 * header.
 */
#include "skorrin/bitmap_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace skorrin {
namespace {

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A 2 x 2 BMP; bottom-up when height > 0.
std::string MakeBmp(int bits, int height, std::uint32_t compression = 0) {
    const int width = 2;
    const int rows = height < 0 ? -height : height;
    const int stride = (bits * width + 31) / 32 * 4;
    const std::size_t offset = compression == 3 ? 54 + 12 : 54;
    std::string s(offset + stride * rows, '\0');
    s[0] = 'B';
    s[1] = 'M';
    Put32(s, 2, static_cast<std::uint32_t>(s.size()));
    Put32(s, 10, static_cast<std::uint32_t>(offset));
    Put32(s, 14, 40);
    Put32(s, 18, width);
    Put32(s, 22, static_cast<std::uint32_t>(height));
    s[26] = 1;
    s[28] = static_cast<char>(bits);
    Put32(s, 30, compression);
    if (compression == 3) {
        Put32(s, 54, 0x00FF0000);
        Put32(s, 58, 0x0000FF00);
        Put32(s, 62, 0x000000FF);
    }
    // Pixel value = row number in the file * 16 + column.
    for (int r = 0; r < rows; ++r) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < bits / 8; ++c) {
                // All channels of a pixel get the same value, alpha included at 32 bits: row 1,
                // column 0 is 16.
                s[offset + r * stride + x * (bits / 8) + c] = static_cast<char>(r * 16 + x);
            }
        }
    }
    return s;
}

TEST(BitmapFile, ReadsBottomUpAndTopDownRows) {
    std::string error;
    const auto up = DecodeBmp(MakeBmp(24, 2), error);
    ASSERT_TRUE(up) << error;
    EXPECT_EQ(up->width, 2);
    EXPECT_EQ(up->pixels[0], 16);  // the top row is the file's last
    EXPECT_EQ(up->pixels[3], 255);
    EXPECT_FALSE(up->hasAlpha);
    const auto down = DecodeBmp(MakeBmp(32, -2), error);
    ASSERT_TRUE(down) << error;
    // Second pixel of the top row, which is file row 0, column 1 when the rows run top-down.
    EXPECT_EQ(down->pixels[4], 1);
    EXPECT_EQ(down->pixels[7], 1);
    // The first pixel's alpha is 0, but the other three are not.
    EXPECT_TRUE(down->hasAlpha);
    EXPECT_TRUE(DecodeBmp(MakeBmp(32, 2, 3), error)) << error;
}

TEST(BitmapFile, RejectsWhatItCannotRead) {
    std::string error;
    std::string cut = MakeBmp(24, 2);
    // The lost byte is only row padding, yet the decoder asks for whole rows.
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(DecodeBmp(cut, error));
    EXPECT_FALSE(DecodeBmp(MakeBmp(24, 2, 1), error));  // RLE
    std::string paletted = MakeBmp(24, 2);
    paletted[28] = 8;
    EXPECT_FALSE(DecodeBmp(paletted, error));
    std::string huge = MakeBmp(24, 2);
    Put32(huge, 18, 0x7FFFFFFF);
    EXPECT_FALSE(DecodeBmp(huge, error));
    EXPECT_FALSE(DecodeBmp("BM", error));
    EXPECT_FALSE(DecodeBmp("", error));
}

}  // namespace
}  // namespace skorrin
