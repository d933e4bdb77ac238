#include "skorrin/layout.h"

#include <gtest/gtest.h>

namespace skorrin {
namespace {

TEST(Layout, UnitsScaleToTheNearestPixelAlikeInBothSigns) {
    struct Case {
        int units, dpi, pixels;
    };
    for (const Case& c : {Case{0, 144, 0}, Case{1, 96, 1}, Case{1, 120, 1}, Case{1, 144, 2},
                          Case{3, 144, 5}, Case{95, 144, 143}, Case{95, 192, 190}, Case{7, 120, 9},
                          Case{400, 120, 500}, Case{381, 144, 572}}) {
        EXPECT_EQ(ScaleUnits(c.units, c.dpi), c.pixels) << c.units << " at " << c.dpi;
        EXPECT_EQ(ScaleUnits(-c.units, c.dpi), -c.pixels) << -c.units << " at " << c.dpi;
    }
}

TEST(Layout, EdgesScaleFromTheWindowEdgeTheyAreMeasuredFrom) {
    // The message box at 150 %: 380 x 196 units.
    const int width = ScaleUnits(380, 144), height = ScaleUnits(196, 144);
    // Left-anchored: both edges from the left.
    PixelRect r = PlaceElement(105, 68, 254, 60, width, height, 144);
    EXPECT_EQ(r.left, 158);   // 157.5
    EXPECT_EQ(r.right, 539);  // 538.5
    EXPECT_EQ(r.top, 102);
    EXPECT_EQ(r.bottom, 192);
    // Right- and bottom-anchored: the distances to those edges scale, whatever the window's size.
    for (const int w : {width, width + 1, 700}) {
        r = PlaceElement(-95, -48, 80, 28, w, height, 144);
        EXPECT_EQ(w - r.left, 143);  // 95 units from the right
        EXPECT_EQ(w - r.right, 23);  // 15 units (22.5)
        EXPECT_EQ(height - r.top, 72);
        EXPECT_EQ(height - r.bottom, 30);
    }
    // Elements that meet in units meet in pixels, at any scale.
    for (const int dpi : {96, 120, 144, 168, 192}) {
        const PixelRect first = PlaceElement(24, 78, 100, 12, 600, 300, dpi);
        const PixelRect second = PlaceElement(124, 90, 50, 12, 600, 300, dpi);
        EXPECT_EQ(first.right, second.left) << dpi;
        EXPECT_EQ(first.bottom, second.top) << dpi;
    }
    // At 100 % nothing moves.
    r = PlaceElement(-104, 106, 80, 28, 400, 150, 96);
    EXPECT_EQ(r.left, 296);
    EXPECT_EQ(r.right, 376);
    EXPECT_EQ(r.top, 106);
    EXPECT_EQ(r.bottom, 134);
}

TEST(Layout, TheNearerImageVariantIsChosen) {
    EXPECT_FALSE(PrefersDoubleImage(96));
    EXPECT_FALSE(PrefersDoubleImage(120));
    EXPECT_FALSE(PrefersDoubleImage(143));
    EXPECT_TRUE(PrefersDoubleImage(144));
    EXPECT_TRUE(PrefersDoubleImage(192));
    EXPECT_TRUE(PrefersDoubleImage(288));
}

}  // namespace
}  // namespace skorrin
