#pragma once
// Skin numbers are in units of 96 DPI; a window shows them at its own DPI. The arithmetic of
// that, free of Win32 so that the native build tests it.

namespace skorrin {

inline constexpr int kUnitDpi = 96;

// Units to pixels at `dpi`, to the nearest pixel, halves away from zero, so that a length and
// its negative scale alike (and a right-anchored element's distance to its edge is exact).
int ScaleUnits(int units, int dpi);

struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// An element's rectangle in a client area of `clientWidth` x `clientHeight` pixels. Each edge is
// scaled from the window edge it is measured from: from the left (top) edge, or, for a negative
// left (top), from the right (bottom) edge. So edges that meet in units meet in pixels, and an
// anchored element keeps its scaled distance to its edge whatever the window's size.
PixelRect PlaceElement(int left, int top, int width, int height, int clientWidth, int clientHeight,
                       int dpi);

// The 2x variant of an image is drawn from 150 % on (the nearer of the two), the plain one below.
bool PrefersDoubleImage(int dpi);

}  // namespace skorrin
