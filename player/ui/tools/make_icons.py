#!/usr/bin/env python3
"""Draws the player's icons (PNG and ICO) with the standard library only.

Run from anywhere: python3 player/ui/tools/make_icons.py
The generated files are committed; rerun after changing the drawing.
"""
import math
import os
import struct
import zlib

UI_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BG_TOP = (0x1f, 0x2a, 0x48)
BG_BOTTOM = (0x11, 0x18, 0x26)
ACCENT_A = (0x4f, 0x8c, 0xff)
ACCENT_B = (0xa3, 0x5c, 0xff)
WHITE = (0xff, 0xff, 0xff)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def sd_round_rect(px, py, half, radius):
    qx = abs(px) - half + radius
    qy = abs(py) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def sd_polygon(px, py, pts):
    d = (px - pts[0][0]) ** 2 + (py - pts[0][1]) ** 2
    sign = 1.0
    n = len(pts)
    j = n - 1
    for i in range(n):
        ex, ey = pts[j][0] - pts[i][0], pts[j][1] - pts[i][1]
        wx, wy = px - pts[i][0], py - pts[i][1]
        t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey))
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1 = py >= pts[i][1]
        c2 = py < pts[j][1]
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            sign = -sign
        j = i
    return sign * math.sqrt(d)


def render(size, maskable):
    """Returns RGBA rows. Coordinates are in units of the icon (-1..1)."""
    px_unit = 2.0 / size
    scale = 0.72 if maskable else 1.0  # maskable icons keep the mark in the safe zone
    tri = [(-0.20, -0.30), (-0.20, 0.30), (0.32, 0.0)]
    tri = [(x * scale + 0.02 * scale, y * scale) for x, y in tri]
    rows = []
    for j in range(size):
        row = bytearray()
        y = -1.0 + (j + 0.5) * px_unit
        for i in range(size):
            x = -1.0 + (i + 0.5) * px_unit
            if maskable:
                bg_alpha = 1.0
            else:
                bg_alpha = clamp(0.5 - sd_round_rect(x, y, 0.94, 0.40) / px_unit)
            colour = mix(BG_TOP, BG_BOTTOM, (y + 1) / 2)
            ring = math.hypot(x, y) - 0.58 * scale
            disc_alpha = clamp(0.5 - ring / px_unit)
            colour = mix(colour, mix(ACCENT_A, ACCENT_B, clamp((x + y + 1.2) / 2.4)), disc_alpha)
            tri_alpha = clamp(0.5 - sd_polygon(x, y, tri) / px_unit)
            colour = mix(colour, WHITE, tri_alpha)
            row += bytes(int(round(c)) for c in colour) + bytes([int(round(bg_alpha * 255))])
        rows.append(bytes(row))
    return rows


def png_bytes(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """An ICO file whose entries are PNG images (size, png data)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return out + entries + blobs


def write(name, data):
    with open(os.path.join(UI_DIR, name), "wb") as f:
        f.write(data)


def main():
    for name, size, maskable in [("icon-192.png", 192, False), ("icon-512.png", 512, False),
                                 ("icon-192-maskable.png", 192, True), ("icon-512-maskable.png", 512, True),
                                 ("apple-touch-icon.png", 180, True)]:
        write(name, png_bytes(render(size, maskable), size))
    write("favicon.ico", ico_bytes([(s, png_bytes(render(s, False), s)) for s in (16, 32, 48)]))


if __name__ == "__main__":
    main()
