#!/usr/bin/env python3
"""Draws Keyspark's icon: a Morse key's dash and dot under a spark, on a dark blue rounded square.

    gen_icon.py [OUT]           the window icon, 64 px with hard edges (launcher/runtime/Keyspark.png)
    gen_icon.py --png SIZE OUT  the icon at SIZE x SIZE pixels, anti-aliased
    gen_icon.py --svg OUT       the same design as a scalable SVG
    gen_icon.py --ico OUT       the Windows icon file: 9 images of 16 to 256 px

The design is drawn once, on a 64-unit square, and every output is made from it, so the window's
icon, the desktop's icons and the SVG cannot drift apart. Standard library only; the output is the
same bytes on every run, so a package built twice is the same package."""
import argparse
import struct
import sys
import zlib

UNITS = 64  # the design's own square; every size is a scale of it

BACKGROUND = (18, 52, 110, 255)
SPARK = (255, 214, 64, 255)
SIGN = (245, 245, 245, 255)
CLEAR = (0, 0, 0, 0)

# Shapes in design units. The square, the dash and the dot are rounded rectangles and a circle.
SQUARE = (2, 2, 62, 62, 12)
SPARK_CENTRE = (32, 22)
SPARK_REACH = 14  # from the centre to a point; each arm is a quarter as wide as it is long
DASH = (10, 40, 38, 50, 5)
DOT = (48, 45, 5)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """The colour of the point (x, y) of the design; later shapes lie over earlier ones."""
    if not inside_rounded(x, y, *SQUARE):
        return CLEAR
    colour = BACKGROUND
    # The spark: a four-pointed star, two thin diamonds crossed.
    dx, dy = abs(x - SPARK_CENTRE[0]), abs(y - SPARK_CENTRE[1])
    if dx * 4 + dy <= SPARK_REACH or dy * 4 + dx <= SPARK_REACH:
        colour = SPARK
    # Dash and dot: "-.", the sign of N, as the key sends it.
    dot_x, dot_y, dot_r = DOT
    if inside_rounded(x, y, *DASH) or (x - dot_x) ** 2 + (y - dot_y) ** 2 <= dot_r * dot_r:
        colour = SIGN
    return colour


def pixel(x, y, size, samples):
    """Pixel (x, y) of a size x size image: the mean of samples x samples points spread evenly over
    it. One sample looks at the pixel's centre only, which gives hard edges."""
    scale = UNITS / size
    if samples > 1 and scale <= 1:
        # Where the pixel is smaller than a unit, an edge crossing it shows at a corner or the centre
        # (bar the spark's points, which the samples below miss as well): a pixel whose five agree
        # needs no more samples. A 256 px icon in a third of the time, with the same bytes.
        probe = {colour_at((x + fx) * scale, (y + fy) * scale)
                 for fx, fy in ((0, 0), (1, 0), (0, 1), (1, 1), (0.5, 0.5))}
        if len(probe) == 1:
            return probe.pop()
    r = g = b = a = 0
    for j in range(samples):
        v = (y + (j + 0.5) / samples) * scale
        for i in range(samples):
            cr, cg, cb, ca = colour_at((x + (i + 0.5) / samples) * scale, v)
            # Weighted by opacity: a half-covered edge pixel keeps the shape's colour, not a darker one.
            r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
    if a == 0:
        return CLEAR
    n = samples * samples
    return (round(r / a), round(g / a), round(b / a), round(a / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render_png(size, samples):
    return png(size, size, [[pixel(x, y, size, samples) for x in range(size)] for y in range(size)])


# The sizes Windows asks an icon for: 100 % to 250 % scaling of the small and large icons, and Explorer's.
ICO_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def dib(size, rows):
    """An icon image as a device-independent bitmap: 32-bit BGRA rows bottom up, then the 1-bit AND mask
    (all zero: the alpha channel decides). Every reader of .ico files takes these; PNG images inside an
    .ico are only read from Windows Vista on, and not by every toolkit."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(v for r, g, b, a in row for v in (b, g, r, a)) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_stride * size)


def render_ico(samples):
    images = []
    for size in ICO_SIZES:
        rows = [[pixel(x, y, size, samples) for x in range(size)] for y in range(size)]
        # 256 px as PNG: a bitmap of that size is a quarter megabyte, and every system that shows
        # 256 px icons reads PNG images.
        images.append((size, png(size, size, rows) if size >= 256 else dib(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def render_svg():
    def hex_colour(c):
        return "#%02x%02x%02x" % c[:3]

    def rounded(shape, colour):
        x0, y0, x1, y1, r = shape
        return (f'  <rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" rx="{r}" ry="{r}" '
                f'fill="{hex_colour(colour)}"/>\n')

    cx, cy = SPARK_CENTRE
    reach, half = SPARK_REACH, SPARK_REACH / 4

    def diamond(rx, ry):
        points = [(cx, cy - ry), (cx + rx, cy), (cx, cy + ry), (cx - rx, cy)]
        return " ".join(f"{px:g},{py:g}" for px, py in points)

    dot_x, dot_y, dot_r = DOT
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" '
            f'viewBox="0 0 {UNITS} {UNITS}">\n'
            '  <title>Keyspark</title>\n' +
            rounded(SQUARE, BACKGROUND) +
            f'  <polygon points="{diamond(half, reach)}" fill="{hex_colour(SPARK)}"/>\n'
            f'  <polygon points="{diamond(reach, half)}" fill="{hex_colour(SPARK)}"/>\n' +
            rounded(DASH, SIGN) +
            f'  <circle cx="{dot_x}" cy="{dot_y}" r="{dot_r}" fill="{hex_colour(SIGN)}"/>\n'
            '</svg>\n')


def main(argv):
    parser = argparse.ArgumentParser(description="Draws Keyspark's icon.")
    parser.add_argument("out", nargs="?",
                        help="where the 64 px window icon goes (when neither --png nor --svg is given)")
    parser.add_argument("--png", nargs=2, metavar=("SIZE", "OUT"), help="an anti-aliased PNG of SIZE pixels")
    parser.add_argument("--svg", metavar="OUT", help="the scalable SVG")
    parser.add_argument("--ico", metavar="OUT", help="the Windows icon file")
    parser.add_argument("--samples", type=int, default=4, help="samples per pixel side for --png (1: hard edges)")
    args = parser.parse_args(argv)
    if args.samples < 1:
        parser.error("--samples must be at least 1")

    if args.out is not None and (args.png or args.svg or args.ico):
        parser.error("give the window icon's OUT alone, or --png / --svg / --ico")
    outputs = []
    if args.png:
        try:
            size = int(args.png[0])
        except ValueError:
            parser.error(f"--png: not a size: {args.png[0]}")
        if not 1 <= size <= 4096:
            parser.error(f"--png: size out of range 1..4096: {size}")
        outputs.append((args.png[1], lambda: render_png(size, args.samples)))
    if args.svg:
        outputs.append((args.svg, lambda: render_svg().encode("utf-8")))
    if args.ico:
        outputs.append((args.ico, lambda: render_ico(args.samples)))
    if not outputs:
        # The window icon keeps the hard edges it has always had.
        outputs.append((args.out or "launcher/runtime/Keyspark.png", lambda: render_png(UNITS, 1)))
    for path, render in outputs:
        with open(path, "wb") as f:
            f.write(render())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
