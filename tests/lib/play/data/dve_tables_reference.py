#!/usr/bin/env python3
"""The DVE's warp tables worked out apart from the library, for its tests.

Prints, for each table (and each index of tables 5 and 6), its size in
bytes, the sum of its values and the sum of their squares, as C++
initialisers. The formulas are the tables' definitions written afresh.
"""
import math

R = 0.49999999999


def tables():
    out = []
    out.append((0, 0, 2, [int((math.asin(i / 65536) - i / 65536) * 65536 + R) for i in range(65536)]))
    out.append((1, 0, 2, [int(math.sqrt(i / 4096) * 16384 + R) for i in range(32768)]))
    out.append((2, 0, 2, [max(-32767, min(32767, int(math.sin(i * math.pi / 1024 - math.pi) * 32768))) for i in range(2048)]))
    out.append((3, 0, 2, [min(65535, int((1 - math.cos(i * math.pi / 256)) * 0.5 * 65536 + R)) for i in range(256)]))
    t4 = []
    for i in range(128):
        v = 128 - i if i & 64 else i
        if v == 64:
            v = 63
        t4.append(v | (i & 64))
    out.append((4, 0, 1, t4))
    for index in range(25):
        e = 1 + 0.4 * min(index, 24)
        s = [math.sin(2 * math.asin(j / 1024)) ** e for j in range(1024)]
        half_away = lambda x: int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))
        out.append((5, index, 1, [half_away(v * 127) for v in s]))
        out.append((6, index, 1, [half_away(v * 63) for v in s]))
    sine = [max(-32767, min(32767, int(math.sin(i * math.pi / 1024) * 32768))) for i in range(2048)]
    out.append((7, 0, 2, sine))
    out.append((8, 0, 2, sine))
    return out


if __name__ == '__main__':
    for table, index, width, values in sorted(tables()):
        print('    {%d, %d, %d, %d, %d.0},' % (table, index, width * len(values), sum(values), sum(v * v for v in values)))
