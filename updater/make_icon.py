#!/usr/bin/env python3
"""Draws the program icon of LuAutoUpdate.exe (resource 107) as an .ico file with 16, 32 and 48
pixel images of 32 bits with alpha, as the UI package's images are drawn (skorrin/make_icons.py).
Run by the build:

    python3 updater/make_icon.py OUTPUT.ico
"""
import math
import os
import struct
import sys

sys.dont_write_bytecode = True  # the build writes nothing into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "skorrin"))
from make_icons import SIZE, render  # noqa: E402  (the same drawing, in units of SIZE = 40)

SIZES = (16, 32, 48)
BLUE = (47, 111, 181)
DARK_BLUE = (36, 86, 140)
WHITE = (255, 255, 255)


def update_icon(x, y):
    """A blue disc with a white arrow down onto a bar: an update arriving."""
    distance = math.hypot(x - 20, y - 20)
    if distance > 19:
        return None
    if distance > 17.6:
        return DARK_BLUE
    if abs(x - 20) <= 3.2 and 7 <= y <= 20:  # the arrow's shaft
        return WHITE
    if 18.5 <= y <= 28.5 and abs(x - 20) <= (28.5 - y) * 0.95:  # its head
        return WHITE
    if 30.5 <= y <= 33.5 and abs(x - 20) <= 9:  # the bar it points at
        return WHITE
    return BLUE


def dib(rows):
    """A 32-bit image of an .ico entry: the header (twice the height, for the mask), the pixels
    bottom-up, and a mask that marks the transparent pixels for systems without alpha."""
    height, width = len(rows), len(rows[0])
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)
    stride = (width + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + bytes(mask)


def write_ico(path, images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                               offset + len(data))
        data += image
    with open(path, "wb") as f:
        f.write(directory + entries + data)


if __name__ == "__main__":
    write_ico(sys.argv[1], [(size, dib(render(update_icon, size / SIZE, size))) for size in SIZES])
