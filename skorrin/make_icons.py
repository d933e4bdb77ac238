#!/usr/bin/env python3
"""Draws the message-box icons of the UI package as 32-bit BMP files with alpha, at 100 % and,
as NAME@2x.bmp, at 200 % (the engine draws the nearer one at each display scale).

    python3 skorrin/make_icons.py skorrin/package/LuAutoUpdate/images
"""
import math
import struct
import sys

SIZE = 40  # in units of 100 %: the shapes below are drawn in these coordinates
SAMPLES = 4  # per axis and pixel, for smooth edges


def inside_triangle(x, y):
    # A triangle with softened corners: the point's distance to a smaller triangle.
    ax, ay, bx, by, cx, cy = 20, 6, 36, 34, 4, 34

    def edge(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    d1, d2, d3 = edge(ax, ay, bx, by), edge(bx, by, cx, cy), edge(cx, cy, ax, ay)
    return (d1 >= 0 and d2 >= 0 and d3 >= 0) or (d1 <= 0 and d2 <= 0 and d3 <= 0)


def warning(x, y):
    if not inside_triangle(x, y):
        return None
    # The exclamation mark: a bar and a dot.
    if abs(x - 20) <= 1.9 and 14 <= y <= 25.5:
        return (40, 30, 10)
    if math.hypot(x - 20, y - 29.5) <= 2.1:
        return (40, 30, 10)
    return (242, 168, 24)


def info(x, y):
    if math.hypot(x - 20, y - 20) > 17.5:
        return None
    if abs(x - 20) <= 1.9 and 16.5 <= y <= 29:
        return (255, 255, 255)
    if math.hypot(x - 20, y - 11.5) <= 2.3:
        return (255, 255, 255)
    return (47, 111, 181)


def render(shape, scale, pixels=None):
    """Rows of (b, g, r, a) pixels; `pixels` wide and high (default SIZE * scale)."""
    pixels = pixels or SIZE * scale
    rows = []
    for py in range(pixels):
        row = []
        for px in range(pixels):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shape((px + (sx + 0.5) / SAMPLES) / scale,
                              (py + (sy + 0.5) / SAMPLES) / scale)
                    if c:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a:
                row.append((b // a, g // a, r // a, 255 * a // (SAMPLES * SAMPLES)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)  # bottom-up
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(header) + len(pixels), 0, 0, 14 + len(header)))
        f.write(header + pixels)


if __name__ == "__main__":
    folder = sys.argv[1]
    for name, shape in (("warning", warning), ("info", info)):
        write_bmp(folder + "/" + name + ".bmp", render(shape, 1))
        write_bmp(folder + "/" + name + "@2x.bmp", render(shape, 2))
