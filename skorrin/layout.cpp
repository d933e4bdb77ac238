/*
 * Places each axis of a unit rectangle separately, passing both of its edges through one integer
 * rounding routine.
 */
#include "skorrin/layout.h"

#include <cstdint>

namespace skorrin {

int ScaleUnits(int units, int dpi) {
    const std::int64_t product = std::int64_t{units} * dpi;
    // Adding half the divisor makes the truncating division round to nearest: 1 unit at 144 gives
    // (288 + 96) / 192 = 2.
    const std::int64_t magnitude = (product < 0 ? -product : product) * 2 + kUnitDpi;
    const auto rounded = static_cast<int>(magnitude / (2 * kUnitDpi));
    return product < 0 ? -rounded : rounded;
}

namespace {

// The near and far edge along one axis.
void PlaceAxis(int start, int length, int clientLength, int dpi, int& nearEdge, int& farEdge) {
    if (start >= 0) {
        nearEdge = ScaleUnits(start, dpi);
        farEdge = ScaleUnits(start + length, dpi);
    } else {
        // Distances to the far edge of the window.
        nearEdge = clientLength - ScaleUnits(-start, dpi);
        // Start -95 with length 80 ends 15 units short of the far edge: 22.5 pixels at 144, so 23.
        farEdge = clientLength - ScaleUnits(-start - length, dpi);
    }
}

}  // namespace

PixelRect PlaceElement(int left, int top, int width, int height, int clientWidth, int clientHeight,
                       int dpi) {
    PixelRect r;
    PlaceAxis(left, width, clientWidth, dpi, r.left, r.right);
    PlaceAxis(top, height, clientHeight, dpi, r.top, r.bottom);
    return r;
}

// Compares without fractions: 144 gives 288 >= 288, 143 only 286.
bool PrefersDoubleImage(int dpi) { return dpi * 2 >= kUnitDpi * 3; }

}  // namespace skorrin
