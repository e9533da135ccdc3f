#!/usr/bin/env python3
"""Draws the program's images (logos, button images, pop-up indicator).

Standard library only: every shape is a signed-distance test, sampled 4x4 per
pixel for smooth edges, and written as an RGBA PNG. Run it from anywhere; it
writes next to itself:

    python3 resources/images/draw_images.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TINT_BRIGHT = (0x5A, 0xD2, 0xD2)
TINT_MID = (0x46, 0x6E, 0x6E)
TINT_DARK = (0x28, 0x3C, 0x3C)
WHITE = (0xFF, 0xFF, 0xFF)
BLACK = (0x00, 0x00, 0x00)

SAMPLES = 4


# --- shapes: each is a function (x, y) -> True when the point is inside ------

def capsule(ax, ay, bx, by, r):
    """A stroke with round ends from (ax, ay) to (bx, by)."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= r * r
    return inside


def ring(cx, cy, radius, width, start_deg=None, end_deg=None):
    """A circular stroke, optionally only between two angles (degrees,
    0 = right, counting clockwise as on screen)."""
    lo, hi = radius - width / 2, radius + width / 2

    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d < lo or d > hi:
            return False
        if start_deg is None:
            return True
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        s, e = start_deg % 360, end_deg % 360
        return s <= a <= e if s <= e else (a >= s or a <= e)
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        qx = max(x0 + r - x, 0, x - (x1 - r))
        qy = max(y0 + r - y, 0, y - (y1 - r))
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        return qx * qx + qy * qy <= r * r
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


# --- rendering ----------------------------------------------------------------

class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * width for _ in range(height)]

    def fill(self, shape, colour, alpha=1.0, box=None):
        """Paints shape over what is there; box = (x0, y0, x1, y1) limits the
        pixels tested."""
        x0, y0, x1, y1 = box if box else (0, 0, self.width, self.height)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.width, int(math.ceil(x1))), min(self.height, int(math.ceil(y1)))
        step = 1.0 / SAMPLES
        for py in range(y0, y1):
            row = self.pixels[py]
            for px in range(x0, x1):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if shape(px + (sx + 0.5) * step, py + (sy + 0.5) * step):
                            hits += 1
                if not hits:
                    continue
                a = alpha * hits / (SAMPLES * SAMPLES)
                r, g, b, da = row[px]
                out_a = a + da * (1 - a)
                mix = [(c / 255.0) * a + dc * da * (1 - a) for c, dc in zip(colour, (r, g, b))]
                row[px] = tuple(m / out_a for m in mix) + (out_a,) if out_a else (0, 0, 0, 0)

    def save(self, name):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes((round(r * 255), round(g * 255), round(b * 255), round(a * 255)))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        png += chunk(b"IEND", b"")
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png)


# --- the maker's mark ---------------------------------------------------------

def emblem(cx, cy, r):
    """A cyan ring open at the lower right, around a white K of round strokes."""
    stroke = r * 0.16
    outer = ring(cx, cy, r - stroke / 2, stroke, 60, 15)
    s = r * 0.13
    h = r * 0.52
    left = cx - r * 0.26
    k = union(
        capsule(left, cy - h, left, cy + h, s / 2 * 1.9),
        capsule(left + s * 0.4, cy + h * 0.05, cx + r * 0.34, cy - h, s / 2 * 1.9),
        capsule(left + r * 0.2, cy - h * 0.12, cx + r * 0.36, cy + h, s / 2 * 1.9),
    )
    return outer, k


def letter(ch, x, top, height, s):
    """One letter of the wordmark, drawn with round strokes of radius s; returns
    (shape, advance)."""
    b = top + height
    m = top + height / 2
    if ch == "K":
        w = height * 0.62
        return union(capsule(x, top, x, b, s),
                     capsule(x, m + s * 0.3, x + w, top, s),
                     capsule(x + w * 0.32, m - height * 0.08, x + w, b, s)), w
    if ch == "O":
        r = height / 2
        return ring(x + r, m, r - s, 2 * s), 2 * r - s
    if ch == "R":
        w = height * 0.58
        bowl_r = height / 4
        bx = x + w - bowl_r
        return union(capsule(x, top + s, x, b, s),
                     capsule(x, top + s, bx, top + s, s),
                     capsule(x, m, bx, m, s),
                     ring(bx, top + s + (m - top - s) / 2, (m - top - s) / 2, 2 * s, 270, 90),
                     capsule(bx - s, m, x + w, b, s)), w
    if ch == "V":
        w = height * 0.66
        return union(capsule(x, top, x + w / 2, b, s),
                     capsule(x + w / 2, b, x + w, top, s)), w
    if ch == "E":
        w = height * 0.5
        return union(capsule(x, top + s, x, b - s, s),
                     capsule(x, top + s, x + w, top + s, s),
                     capsule(x, m, x + w * 0.85, m, s),
                     capsule(x, b - s, x + w, b - s, s)), w
    if ch == "L":
        w = height * 0.48
        return union(capsule(x, top, x, b - s, s),
                     capsule(x, b - s, x + w, b - s, s)), w
    raise ValueError(ch)


def draw_logo_circle():
    size = 64
    c = Canvas(size, size)
    c.fill(disc(32, 32, 31.5), TINT_DARK)
    outer, k = emblem(32, 32, 27)
    c.fill(outer, TINT_BRIGHT)
    c.fill(k, WHITE)
    c.save("KorvelLogoCircle.png")


def draw_app_icons():
    """The desktop icon: the circle logo at the usual sizes, and the same
    drawing as SVG (into packaging/icons)."""
    out = os.path.join(HERE, "..", "..", "packaging", "icons")
    os.makedirs(out, exist_ok=True)
    for size in (16, 24, 32, 48, 64, 128, 256):
        c = Canvas(size, size)
        half = size / 2
        c.fill(disc(half, half, half - 0.5 * size / 64), TINT_DARK)
        outer, k = emblem(half, half, 27 * size / 64)
        c.fill(outer, TINT_BRIGHT)
        c.fill(k, WHITE)
        c.save(os.path.join(out, "korvel-ostrand-utility-%d.png" % size))
    with open(os.path.join(out, "korvel-ostrand-utility.svg"), "w") as f:
        f.write(emblem_svg())


def emblem_svg():
    """emblem() of a 64-unit circle logo as SVG paths."""
    cx = cy = 32.0
    r = 27.0
    stroke = r * 0.16
    radius = r - stroke / 2
    s = r * 0.13
    h = r * 0.52
    left = cx - r * 0.26
    w = s / 2 * 1.9 * 2

    def at(deg):
        a = math.radians(deg)
        return cx + radius * math.cos(a), cy + radius * math.sin(a)
    (x0, y0), (x1, y1) = at(60), at(15)
    strokes = [(left, cy - h, left, cy + h),
               (left + s * 0.4, cy + h * 0.05, cx + r * 0.34, cy - h),
               (left + r * 0.2, cy - h * 0.12, cx + r * 0.36, cy + h)]
    hexa = lambda c: "#%02x%02x%02x" % c
    lines = "".join('  <line x1="%.2f" y1="%.2f" x2="%.2f" y2="%.2f"/>\n' % st for st in strokes)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">\n'
            '  <circle cx="32" cy="32" r="31.5" fill="%s"/>\n'
            '  <path d="M %.2f %.2f A %.2f %.2f 0 1 1 %.2f %.2f" fill="none" stroke="%s" stroke-width="%.2f"/>\n'
            '  <g stroke="%s" stroke-width="%.2f" stroke-linecap="round">\n%s  </g>\n'
            '</svg>\n') % (hexa(TINT_DARK), x0, y0, radius, radius, x1, y1, hexa(TINT_BRIGHT), stroke,
                           hexa(WHITE), w, lines)


def draw_wordmark_logo():
    height = 40
    width = 184
    c = Canvas(width, height)
    outer, k = emblem(20, 20, 18.5)
    c.fill(outer, TINT_BRIGHT, box=(0, 0, 40, 40))
    c.fill(k, WHITE, box=(0, 0, 40, 40))
    s = 2.3
    top, cap = 9, 22
    x = 50
    for ch in "KORVEL":
        shape, advance = letter(ch, x, top, cap, s)
        colour = TINT_BRIGHT if ch == "O" else WHITE
        c.fill(shape, colour, box=(x - 4, top - 4, x + advance + 4, top + cap + 4))
        # Round letters sit optically further away: pull them in.
        x += advance + (5 if ch == "K" else 7)
    c.save("KorvelLogo.png")


def draw_buttons():
    w, h = 120, 60
    normal = Canvas(w, h)
    normal.fill(rounded_rect(1, 1, w - 1, h - 1, 8), TINT_MID)
    normal.fill(rounded_rect(3, 3, w - 3, h - 3, 6), BLACK)
    normal.fill(rounded_rect(3, 3, w - 3, h / 2, 6), TINT_DARK, alpha=0.6)
    normal.save("Button.png")

    pressed = Canvas(w, h)
    pressed.fill(rounded_rect(1, 1, w - 1, h - 1, 8), TINT_BRIGHT)
    pressed.fill(rounded_rect(3, 3, w - 3, h - 3, 6), TINT_MID)
    pressed.save("ButtonPressed.png")


def draw_popup_indicator():
    c = Canvas(24, 24)
    c.fill(polygon([(4, 8), (20, 8), (12, 17)]), TINT_BRIGHT)
    c.save("PopupIndicator.png")


if __name__ == "__main__":
    draw_logo_circle()
    draw_wordmark_logo()
    draw_buttons()
    draw_popup_indicator()
    draw_app_icons()
