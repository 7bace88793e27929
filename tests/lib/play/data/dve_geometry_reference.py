#!/usr/bin/env python3
"""The DVE geometry worked out apart from the library, for its tests.

For each perspective record of the table below this prints the composed
transform's homography (rows 0, 1 and 3 of columns 0, 1 and 3) and the 12
coefficients of both fields, as C++ initialisers. It builds the transform
from its geometric meaning (scale, rotations, placement, then a pinhole
view from an eye point) with general matrix products, not from the
library's written-out rows, so a slip in either shows up as a mismatch.
"""
import math

DEG = 0.01745329252


def mul(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(len(b))) for c in range(len(b[0]))] for r in range(len(a))]


def rx(t):
    c, s = math.cos(t * DEG), math.sin(t * DEG)
    return [[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]]


def ry(t):
    c, s = math.cos(t * DEG), math.sin(t * DEG)
    return [[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1]]


def rz(t):
    c, s = math.cos(t * DEG), math.sin(t * DEG)
    return [[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def translate(x, y, z):
    return [[1, 0, 0, x], [0, 1, 0, y], [0, 0, 1, z], [0, 0, 0, 1]]


def scale(x, y, z):
    return [[x, 0, 0, 0], [0, y, 0, 0], [0, 0, z, 0], [0, 0, 0, 1]]


def guard(d):
    if 0 <= d < 1e-10:
        return 1e-10
    if -1e-10 < d < 0:
        return -1e-10
    return d


def rnd(x):
    return int(x + 0.49999999999) if x > 0 else int(x - 0.49999999999)


def composed(d, lines, wide=False):
    aspect = 0.5625 if wide else 0.75
    p = 720 * aspect / lines
    h = lines / 1440
    b = translate(d[0], d[1] * aspect, d[2])
    for m in (rz(d[5]), ry(d[4]), rx(d[3]), scale(d[6], d[7], 1)):
        b = mul(b, m)
    f = guard(d[8] * 0.5)
    dist = guard(d[11] / f)
    v = mul(mul(rz(-d[14]), ry(-d[13])), rx(-d[12]))
    shear = [[1, 0, -d[9] / dist, 0], [0, 1, -d[10] / dist, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    # The view: move the eye to the origin, turn, shear, then a projection
    # whose w is -f times the depth.
    c = mul(mul(shear, v), translate(-d[9], -d[10], -dist))
    project = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, -f, 0]]
    c = mul(project, c)
    q = [[1, 0, 0, -0.5], [0, p, 0, -h * p], [0, 0, 1, 0], [0, 0, 0, 1]]
    back = [[1, 0, 0, 0.5], [0, 1 / p, 0, h], [0, 0, 1, 0], [0, 0, 0, 1]]
    return mul(mul(mul(back, c), b), q)


def inverse3(hm):
    (a, b, c), (d, e, f), (g, h, i) = hm
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    adj = [[e * i - f * h, c * h - b * i, b * f - c * e],
           [f * g - d * i, a * i - c * g, c * d - a * f],
           [d * h - e * g, b * g - a * h, a * e - b * d]]
    return adj, det


def coefficients(a, lines, pal, field, mosaic=0):
    hm = [[a[0][0], a[0][1], a[0][3]], [a[1][0], a[1][1], a[1][3]], [a[3][0], a[3][1], a[3][3]]]
    k, _ = inverse3(hm)  # the adjugate: the inverse up to a factor
    corners = [k[2][2], k[2][0] + k[2][2], k[2][0] + k[2][1] + k[2][2], k[2][1] + k[2][2]]
    extreme = max(corners, key=abs)
    sign = -1 if extreme < 0 else 1
    if 2 * abs(extreme) < 1e-5:
        return None
    k = [[sign * x / (2 * abs(extreme)) for x in row] for row in k]
    rem = ((mosaic + 1) - 720 % (mosaic + 1)) % (mosaic + 1)
    lower = field == (1 if pal else 0)
    c = [0] * 12
    D, P = 2.0 ** 20, 4096.0
    c[0] = rnd(D * k[2][2]); c[2] = rnd(D * k[2][0] / 720); c[1] = rnd(D * k[2][1] / 720)
    if lower:
        c[0] += c[1]
    c[0] += rnd(2 * D * k[2][1] / 720)
    c[3] = rnd(2 * D * k[2][1] / 720) - 720 * c[2]
    c[4] = rnd(P * 720 * k[0][2]); step = rnd(P * k[0][0]); c[6] = step * (mosaic + 1); c[5] = rnd(P * k[0][1])
    if lower:
        c[4] += c[5]
    c[4] += rnd(2 * P * k[0][1])
    c[7] = rnd(2 * P * k[0][1]) - 720 * step - rem * step
    c[4] -= 512 * mosaic
    c[8] = rnd(P * 720 * k[1][2]); c[10] = 0 if mosaic else rnd(P * k[1][0])
    c[11] = rnd(2 * ((mosaic >> 1) + 1) * P * k[1][1]); c[9] = rnd(P * k[1][1])
    if lower:
        c[8] += c[9]
    c[8] += rnd(2 * P * k[1][1])
    c[11] -= 720 * c[10]
    c[8] -= 4096 * (mosaic >> 1)
    return c


def default():
    d = [0.0] * 15
    d[6] = d[7] = d[8] = d[11] = 1.0
    return d


def with_(**kw):
    d = default()
    names = ['x', 'y', 'z', 'rx', 'ry', 'rz', 'sx', 'sy', 'pe', 'ex', 'ey', 'ed', 'vx', 'vy', 'vz']
    for key, value in kw.items():
        d[names.index(key)] = value
    return d


CASES = [
    ('default', default(), 486, False),
    ('default', default(), 576, True),
    ('shrunk and moved', with_(sx=0.5, sy=0.5, x=0.25, y=-0.1), 486, False),
    ('turned about y', with_(ry=30.0), 486, False),
    ('turned about x and z', with_(rx=-20.0, rz=45.0, z=0.3), 576, True),
    ('strong perspective, eye aside', with_(pe=2.0, ex=0.2, ey=-0.1, ed=1.5, ry=15.0), 486, False),
    ('view turned', with_(vx=10.0, vy=-5.0, vz=3.0, sx=0.8), 576, True),
]

if __name__ == '__main__':
    for name, d, lines, pal in CASES:
        a = composed(d, lines)
        hm = [a[0][0], a[0][1], a[0][3], a[1][0], a[1][1], a[1][3], a[3][0], a[3][1], a[3][3]]
        f0 = coefficients(a, lines, pal, 0)
        f1 = coefficients(a, lines, pal, 1)
        print('    {"%s", {%s}, %d, %s,' % (name, ', '.join(repr(x) for x in d), lines, 'true' if pal else 'false'))
        print('     {%s},' % ', '.join('%.17g' % x for x in hm))
        print('     {%s},' % ', '.join(str(x) for x in f0))
        print('     {%s}},' % ', '.join(str(x) for x in f1))
