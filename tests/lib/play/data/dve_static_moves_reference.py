#!/usr/bin/env python3
"""Preset DVE moves worked out apart from the library, for its tests.

For each case below this prints, as C++ initialisers, the position nodes
(field, 13 words) and the trail/shadow nodes (field, 6 words) a static
move of a 525-line board stores: the progress of each field shaped by its
curve, the move's perspective values (from their meaning: a slide, a
squeeze, a turn), the position words from the geometry worked out in
dve_geometry_reference.py (the half of the field's parity; the further
coefficients of the last even field), the automatic filter, the closing
node in the other parity, and the trail/shadow register words of the
fading moves.
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dve_geometry_reference as geo  # noqa: E402

PI = 3.14159265359
LINES = 486  # active lines of a 525-line frame


def shaped(f, n, curve, reverse=False):
    d = n - 2
    step = 1 / geo.guard(float(d))
    t = min(f * step, 1.0)
    if curve == 1:
        t = (1 - math.cos(PI * t)) / 2
    elif curve == 3:
        t = t * t
    elif curve == 4:
        t = math.sqrt(t)
    return 1 - t if reverse else t


def perspective(effect, t):
    kw = {}
    if effect == 0:
        kw = dict(x=t)
    elif effect == 5:
        kw = dict(x=t, y=t)
    elif effect == 7:
        kw = dict(x=-t, y=t)
    return geo.with_(**kw)


def automatic_filter(a):
    sh = max(abs(a[0][0]), 0.67 * abs(a[0][1]))
    if sh >= 1:
        h = 16
    elif sh > 0.5:
        h = int((sh - 0.5) * 16 + 8.1)
    elif sh > 0.25:
        h = int((sh - 0.25) * 32 + 0.1)
    else:
        h = 0
    sv = max(abs(a[1][0]), abs(a[1][1]))
    if sv >= 1:
        v = 8
    elif sv > 0.5:
        v = min(8, int((sv - 0.5) * 16 + 0.1))
    else:
        v = 0
    return h, v


def u32(x):
    return x & 0xFFFFFFFF


def position_words(d, parity, further):
    a = geo.composed(d, LINES)
    c = geo.coefficients(a, LINES, False, parity)
    order = [0, 4, 8, 3, 7, 11, 2, 6, 10]
    h, v = automatic_filter(a)
    filt = h | v << 8 | 1 << 16  # automatic-filter flag; no mosaic, no perspective flags
    if parity == 0:
        further = [c[1], c[5], c[9]]
    return [u32(c[i]) for i in order] + [filt] + [u32(x) for x in further], further


def fade(t):
    m = max(0.0, 1.5 * t - 0.5)
    return int(255 * (1 - math.cos(PI * (1 - m))) / 2)


def trail_words(level):
    # Mode 0, no offsets, black: Cb, Y, Cr at bytes 12-14; the field start
    # line 17 plus one for a horizontal position below 359.
    return [0, 0, level, 128 | 16 << 8 | 128 << 16, 18, 68]


def case(effect, curve, frames, reverse=False):
    n = 2 * frames
    px, ds = {}, {}
    further = None
    if effect in (0, 5, 7):
        # The start nodes: field 0 and field 1 of the start perspective,
        # then every field of the move.
        start = geo.default()
        px[0], further = position_words(start, 0, further)
        px[1], further = position_words(start, 1, further)
        for f in range(n):
            t = shaped(f, n, curve, reverse)
            px[f], further = position_words(perspective(effect, t), f & 1, further)
    else:
        start = geo.default()
        px[0], further = position_words(start, 0, further)
        px[1], further = position_words(start, 1, further)
    if effect == 69:
        ds[0] = trail_words(255)
        for f in range(n):
            ds[f] = trail_words(fade(shaped(f, n, curve, reverse)))
    else:
        ds[0] = trail_words(255)
    # Closing: the last node, at an odd field, takes the words of the one
    # before it in the other parity (525 lines: minus the further ones).
    last = max(px)
    before = px[last - 1]
    px[last] = [u32(before[i] - before[10 + i]) for i in range(3)] + before[3:]
    return px, ds


CASES = [
    ('slide right, linear', 0, 0, 3, False),
    ('slide up right, cosine', 5, 1, 3, False),
    ('slide up left, t squared', 7, 3, 2, False),
    ('slide right, reversed', 0, 0, 2, True),
    ('trail fade, square root', 69, 4, 3, False),
]

if __name__ == '__main__':
    for name, effect, curve, frames, reverse in CASES:
        px, ds = case(effect, curve, frames, reverse)
        print('    {"%s", %d, %d, %d, %s,' % (name, effect, curve, frames, 'true' if reverse else 'false'))
        print('     {%s},' % ', '.join('{%d, {%s}}' % (f, ', '.join(str(w) for w in px[f])) for f in sorted(px)))
        print('     {%s}},' % ', '.join('{%d, {%s}}' % (f, ', '.join(str(w) for w in ds[f])) for f in sorted(ds)))
