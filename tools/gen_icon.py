#!/usr/bin/env python3
"""Draws Keyspark's window icon (launcher/runtime/Keyspark.png): a Morse key's dash and dot under a
spark, on a dark blue rounded square. Standard library only; run it again after changing the design."""
import struct
import sys
import zlib

SIZE = 64


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    if not inside_rounded(px, py, 2, 2, 62, 62, 12):
        return (0, 0, 0, 0)
    colour = (18, 52, 110, 255)
    # The spark: a four-pointed star in yellow.
    cx, cy = 32, 22
    dx, dy = abs(px - cx), abs(py - cy)
    if dx * 4 + dy <= 14 or dy * 4 + dx <= 14:
        colour = (255, 214, 64, 255)
    # Dash and dot: "–·", the sign of N, as the key sends it.
    if inside_rounded(px, py, 10, 40, 38, 50, 5) or (px - 48) ** 2 + (py - 45) ** 2 <= 25:
        colour = (245, 245, 245, 255)
    return colour


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "launcher/runtime/Keyspark.png"
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]))
