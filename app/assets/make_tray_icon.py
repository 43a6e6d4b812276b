#!/usr/bin/env python3
"""Writes tray_icon.ico: a monitor glyph in the app's colour (#1565C0) at the sizes Windows and
Qt pick from (16 to 64 pixels), as 32-bit BGRA bitmaps with an AND mask. Standard library only;
run it from this folder to regenerate the icon."""

import struct

BLUE = (0x15, 0x65, 0xC0)
SCREEN = (0xE3, 0xF2, 0xFD)
SIZES = (16, 20, 24, 32, 40, 48, 64)
SAMPLES = 4  # per axis, for anti-aliased edges


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


# Shapes in unit coordinates, painted in order; the last one that covers a point wins.
SHAPES = (
    ((0.04, 0.10, 0.96, 0.74, 0.10), BLUE),    # bezel
    ((0.12, 0.18, 0.88, 0.66, 0.03), SCREEN),  # screen
    ((0.42, 0.72, 0.58, 0.86, 0.00), BLUE),    # neck
    ((0.24, 0.82, 0.76, 0.92, 0.04), BLUE),    # foot
)


def pixel(size, px, py):
    """The covered sub-samples' average colour with their share as alpha (straight, not premultiplied)."""
    r = g = b = covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            colour = None
            for rect, fill in SHAPES:
                if in_rounded_rect(x, y, *rect):
                    colour = fill
            if colour is not None:
                r, g, b = r + colour[0], g + colour[1], b + colour[2]
                covered += 1
    if covered == 0:
        return (0, 0, 0, 0)
    alpha = round(255 * covered / SAMPLES ** 2)
    return (round(r / covered), round(g / covered), round(b / covered), alpha)


def bitmap(size):
    """One icon image: BITMAPINFOHEADER (double height for the mask), BGRA rows bottom-up, mask."""
    rows = []
    for py in reversed(range(size)):
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixel(size, px, py)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    # The alpha channel decides; the mask is all zero (opaque) and padded to 32-bit rows.
    mask_row = bytes(((size + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * size


def main():
    images = [bitmap(size) for size in SIZES]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, image in zip(SIZES, images):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                                 offset)
        offset += len(image)
    with open("tray_icon.ico", "wb") as out:
        out.write(directory + b"".join(images))


if __name__ == "__main__":
    main()
