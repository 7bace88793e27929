#!/usr/bin/env python3
"""Reference figures for the track equaliser test, worked out here apart
from the library: each section's quantised DSP words from the design
formulas, a few fader words and a few response points. Prints the C++
table rows that biquad_test.cpp holds; run it again after changing a case.
"""
import math

PI = 3.14159265359


def round_word(c, scale):
    p = c * scale
    p = p + 0.49999999999 if c > 0 else p - 0.49999999999
    w = math.trunc(p)
    return min(w, 131067) if c > 0 else max(w, -131068)


def design(kind, gain, freq, width):
    a = 10 ** ((gain - 128) * (12 / 127) / 20)
    if kind == 0 or 127 <= gain <= 129:
        coeffs = [a, 0, 0, 0, 0]
    else:
        r = 1.00527864112 ** freq * (100 / 44100)
        f = {1: r, 2: r / 2, 3: r / 2 + 0.25}[kind]
        q = (width / 255) ** 3 * 20 + 0.1 if kind == 1 else 0.7071
        k = math.tan(PI * f)
        if kind == 1:
            c0, c1, c2 = 1, k * a / q, k * k
        elif kind == 2:
            c0, c1, c2 = 1, math.sqrt(a) * k / 0.7071, a * k * k
        else:
            c0, c1, c2 = a, math.sqrt(a) * k / 0.7071, k * k
        d = k / q + k * k + 1
        coeffs = [(c2 + c0 + c1) / d, 2 * (c2 - c0) / d, (c0 - c1 + c2) / d,
                  2 * (1 - k * k) / d, -(k * k + 1 - k / q) / d]
    scales = [32768, 65536, 32768, 65536, 65536]
    words = [round_word(c, s) for c, s in zip(coeffs, scales)]
    if abs(words[3]) >= 126977:
        words[3] -= 8 if words[3] > 0 else -8
    return words


def fader(i):
    db = (i / 255) ** 0.33333 * (12.0412 + 96.3296) - 96.3296
    w = math.trunc(10 ** (db / 20) * 32768 + 0.49999999999)
    return 131071 if w >= 131072 else w


SECTIONS = [
    (0, 200, 9999, -5),
    (1, 130, 512, 128),
    (1, 255, 300, 40),
    (1, 0, 0, 255),
    (1, 60, 1023, 255),
    (2, 200, 300, 0),
    (2, 20, 800, 0),
    (3, 40, 700, 50),
    (3, 240, 1023, 255),
]

for s in SECTIONS:
    w = design(*s)
    print("    {{%d, %d, %d, %d}, {%s}}," % (s + (", ".join(str(x) for x in w),)))
print()
print("    " + ", ".join("{%d, %d}" % (i, fader(i)) for i in (1, 64, 128, 192, 254)))
