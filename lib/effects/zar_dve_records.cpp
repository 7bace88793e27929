// The register records and tables of the DVE. Halvings of lines are
// arithmetic shifts, as the board's own figures are.

#include "zar_dve_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zar_color_space.h"

namespace {

// Turns caller records of key, border, trail/shadow and cropping settings into the fixed-size
// register records the driver takes, and computes the DVE's lookup tables, using only the inputs
// and a DveStandard. The border record needs the softness tables built here and the rectangle from
// DveEffectiveCrop, so those come first; the border preview reads the ramp tables. Multi-byte
// fields are written with memcpy, so they need no alignment and carry the host byte order.
constexpr double kPi = 3.14159265358979323846;

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// lround rounds halves away from zero.
int32_t Nearest(double x) { return int32_t(std::lround(x)); }

// An edge of the border record: never below 0.
uint32_t Edge(int64_t v) { return uint32_t(std::max<int64_t>(v, 0)); }

const uint32_t kSoftnessA[kDveSoftnessEntries] = {64, 64, 51, 42, 36, 32, 28, 25, 23, 21, 20, 19, 18, 17,
                                                  16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};

}  // namespace

DveStandard DveStandardFor(bool pal)
{
    DveStandard s;
    s.pal = pal;
    s.frameLines = pal ? 576 : 486;
    s.last = s.frameLines - 1;
    s.fieldLines = pal ? 288 : 243;
    s.firstLine = pal ? 20 : 15;
    s.windowEnd = pal ? 310 : 260;
    s.windowTop = pal ? 21 : 16;
    s.fieldStart = pal ? 22 : 17;
    s.samples = pal ? 864 : 858;
    s.lineScale = pal ? 0.9375 : 1.0;
    s.pixelAspect = pal ? 16.0 / 15.0 : 1.0;
    return s;
}

void BuildDveKeyRecord(const DveKey& key, const uint32_t* keyGainTable, uint8_t (&record)[kDveKeyRecordSize])
{
    const CColorSpace colour(key.colour);
    // Byte 0 packs selectB in bits 0-2 and selectA in bits 3-4; any higher bits of either are
    // dropped.
    record[0] = uint8_t((key.selectB & 7) | ((key.selectA & 3) << 3));
    record[1] = key.mode == 2 ? 1 : 0;
    record[2] = uint8_t(colour.Y);
    record[3] = uint8_t(colour.Cb);
    record[4] = uint8_t(colour.Cr);
    // Mode 0 writes 2 whatever the flag; other modes write the flag as 0 or 1.
    record[5] = key.mode == 0 ? 2 : (key.flag ? 1 : 0);
    // gainIndex is masked to its low byte, so entries 0-255 can be read; only the entry's low 16
    // bits are kept.
    PutU16(record + 6, uint16_t(keyGainTable[key.gainIndex & 0xFF] & 0xFFFF));
    record[8] = uint8_t(key.clip);
}

void BuildDveSoftnessTables(const DveStandard& standard, uint32_t (&a)[kDveSoftnessEntries], uint32_t (&b)[kDveSoftnessEntries])
{
    for (uint32_t i = 0; i < kDveSoftnessEntries; ++i) {
        a[i] = kSoftnessA[i];
        // B scales A by 540 / fieldLines, rounds halves down and caps at 84. At 625 lines A = 16
        // gives 30; at 525 lines it gives 35.56, stored as 36, and A = 64 gives 142, capped to 84.
        b[i] = std::min<uint32_t>(84, uint32_t(a[i] * 540.0 / standard.fieldLines + 0.4999999));
    }
}

uint32_t DveBorderHeight(const DveBorder& border, const DveStandard& standard)
{
    if (!border.aspectLock) return border.height;
    // Width × fieldLines / 540, rounded, less one, then held to 0-120: width 20 at 625 lines gives
    // 10.67, then 11, then 10.
    const int32_t h = int32_t(border.width * double(standard.fieldLines) / 540 + 0.5) - 1;
    return uint32_t(std::clamp(h, 0, 120));
}

void BuildDveBorderRecord(const DveBorder& border, uint32_t keyMode, const DveRect& crop, const DveStandard& standard,
                          const uint32_t (&softA)[kDveSoftnessEntries], const uint32_t (&softB)[kDveSoftnessEntries],
                          uint8_t (&record)[kDveBorderRecordSize])
{
    int64_t w = border.width, h = DveBorderHeight(border, standard);
    const int64_t l = crop.left, t = crop.top, r = crop.right, b = crop.bottom;
    const int64_t last = standard.last, fe = standard.windowEnd, top0 = standard.windowTop;
    int64_t left, right, top, bottom;
    // A disabled border or a non-zero key mode opens the inner window to the full 76-804 span and
    // the field window.
    if (!border.enable || keyMode != 0) {
        left = 76;
        right = 804;
        top = standard.firstLine;
        bottom = fe;
    } else {
        if (border.rampPattern != 0) {
            // Any ramp pattern limits the border to 65 pixels wide and 28 lines high.
            w = std::min<int64_t>(w, 65);
            h = std::min<int64_t>(h, 28);
        }
        left = l + 76 + w;
        // This is r + 85 - w: for the full picture (0, 719) with w = 10 the inner edges are 86 and
        // 794. If the edges meet or cross, both sit at 804.
        right = r + 804 - w - 719;
        if (left >= right) left = right = 804;
        // Frame lines become field lines by an arithmetic shift; a crossed top and bottom collapse
        // to a one-line window that ends at windowEnd.
        top = standard.firstLine + h + (t >> 1);
        bottom = fe - h - ((last - b) >> 1);
        if (top >= bottom) {
            top = fe - 1;
            bottom = fe;
        }
    }
    // The softness index is capped at the last entry, 26.
    const uint32_t softness = std::min<uint32_t>(border.softness, kDveSoftnessEntries - 1);
    // A process whose reset has not built the tables yet holds zeros there:
    // no division by zero (it made the outer edges wrap to any value).
    const int64_t a = std::max<uint32_t>(softA[softness], 1), sb = std::max<uint32_t>(softB[softness], 1);
    const int64_t leftOuter = l + 84;
    // With A = 64 the outer right edge is r - 4 + 86, and it is never left of leftOuter;
    // bottomOuter likewise stays at least one line below topOuter.
    const int64_t rightOuter = std::max<int64_t>(r - Nearest(256.0 / double(a)) + 86, leftOuter);
    const int64_t rightRamp = std::max<int64_t>(l + 80, r - w + 82);
    const int64_t topOuter = (t >> 1) + top0;
    const int64_t bottomOuter = std::max<int64_t>(fe - ((last - b) >> 1) - int64_t(256.0 / double(sb) + 0.5), topOuter + 1);
    const int64_t bottomRamp = std::max<int64_t>(topOuter + 1, fe - ((last - b) >> 1) - h);

    // Word 0 is 0. The ramp steps are 256 / (size - 1), rounded and capped at 128, so w = 10 gives
    // 28 and any w of 2 or less gives 128. A and B are written after their floor of 1.
    const uint32_t words[18] = {0,
                                Edge(left),
                                Edge(right),
                                uint32_t(std::min<int32_t>(128, Nearest(256.0 / double(std::max<int64_t>(w - 1, 1))))),
                                Edge(top),
                                Edge(bottom),
                                uint32_t(std::min<int32_t>(128, Nearest(256.0 / double(std::max<int64_t>(h - 1, 1))))),
                                Edge(leftOuter),
                                Edge(rightOuter),
                                Edge(rightRamp),
                                Edge(topOuter),
                                Edge(bottomOuter),
                                Edge(bottomRamp),
                                uint32_t(a),
                                uint32_t(sb),
                                border.rampPattern,
                                border.level,
                                border.invert};
    for (uint32_t i = 0; i < 18; ++i) PutU32(record + 4 * i, words[i]);
    const CColorSpace colour(border.colour);
    record[72] = uint8_t(colour.Y);
    // Y is stored as is; Cb and Cr have their top bit flipped.
    record[73] = uint8_t(colour.Cb ^ 0x80);
    record[74] = uint8_t(colour.Cr ^ 0x80);
}

void BuildDveRampTables(uint8_t (&tables)[kDveRampTables * kDveRampEntries])
{
    double v[kDveRampTables][kDveRampEntries];
    for (int i = 0; i < int(kDveRampEntries); ++i) {
        // s rises from 0 to 1 at i = 31.5 and falls back; c falls from 1 toward 0 across the 64
        // entries.
        const double s = std::sin(i * kPi / 63), c = std::cos(i * kPi / 126);
        v[0][i] = 0.5;
        v[1][i] = s > 0 ? std::pow(s, 1.5) : 0;
        v[2][i] = c > 0 ? std::pow(c, 1.5) : 0;
        // Table 3 is 0 below 16 and 1 from 48, with a raised cosine between. Tables 4 and 6 change
        // linearly up to 32 and then stay at 1.
        v[3][i] = i < 16 ? 0 : i >= 48 ? 1 : (1 - std::cos((i - 16) * kPi / 31.5)) * 0.5;
        v[4][i] = i <= 32 ? i / 42.0 : 1;
        v[6][i] = i <= 32 ? 1 - i / 63.0 : 1;
    }
    // Tables 5 and 7 rise (or fall) to a flat middle and mirror about 32.
    for (int i = 0; i < int(kDveRampEntries); ++i) {
        if (i < 21) {
            v[5][i] = i * 5 / 126.0;
            v[7][i] = 1 - i / 63.0;
        } else if (i <= 32) {
            v[5][i] = v[7][i] = 1;
        }
    }
    // Entries 33-63 copy entries 31 down to 1, so entry 0 is the only one without a mirror.
    for (int i = 33; i < int(kDveRampEntries); ++i) {
        v[5][i] = v[5][64 - i];
        v[7][i] = v[7][64 - i];
    }
    for (uint32_t t = 0; t < kDveRampTables; ++t)
        for (uint32_t i = 0; i < kDveRampEntries; ++i)
            tables[t * kDveRampEntries + i] = uint8_t(v[t][i] * 255 + 0.49999999999);
}

void BuildDveBorderPreview(const DveBorder& border, const uint8_t (&tables)[kDveRampTables * kDveRampEntries],
                           uint32_t (&colours)[kDveRampEntries])
{
    const CColorSpace base(border.colour);
    // Invert negates the level, so the ramp's offset works in the opposite direction.
    const int32_t level = border.invert ? -int32_t(border.level) : int32_t(border.level);
    const uint8_t* ramp = tables + (border.rampPattern & 7) * kDveRampEntries;
    for (uint32_t i = 0; i < kDveRampEntries; ++i) {
        // The ramp's offset from 128 is scaled by level / 256 (an arithmetic shift), added to the
        // colour's Y, and held to 16-235.
        const int32_t y = std::clamp(((int32_t(ramp[i]) - 128) * level >> 8) + base.Y, 16, 235);
        // Chroma may move from 128 by at most y's distance to the nearer limit, plus 16: at y =
        // 20, m = 20, so Cb and Cr stay within 108-148.
        const int32_t m = std::min(235 - y, y - 16) + 16;
        const int32_t cb = std::clamp(base.Cb - 128, -m, m) + 128, cr = std::clamp(base.Cr - 128, -m, m) + 128;
        const CColorSpace rgb(y, cb, cr);
        // Red goes in the low byte and blue in bits 16-23.
        colours[i] = uint32_t(rgb.R) | (uint32_t(rgb.G) << 8) | (uint32_t(rgb.B) << 16);
    }
}

void BuildDveTrailShadowRecord(const DveTrailShadow& trail, const DveStandard& standard,
                               uint8_t (&record)[kDveTrailShadowRecordSize])
{
    uint32_t w[6] = {};
    w[1] = trail.density;
    // The level goes in the low byte; a set flag bit adds 0x300.
    w[2] = (trail.level & 0xFF) | ((trail.flag & 1) ? 0x300u : 0u);
    if (trail.mode != 0) w[0] |= 0x80;
    if (trail.mode == 1) {
        if (trail.decay == 0) {
            // Mode 1 with decay 0 sets the low seven bits and clears bits 9-11.
            w[0] = (w[0] | 0x7F) & ~0xE00u;
        } else if (trail.decay <= 8) {
            w[0] = (w[0] & ~0xFFu) | ((w[0] & 0xFE) | 0x7E);
            // For decay 1-8 the low byte becomes 0xFE and bits 9-11 hold -decay mod 8, so decay 3
            // gives 0xA00 and decay 8 gives 0.
            w[0] = (w[0] & ~0xE00u) | ((uint32_t(-int32_t(trail.decay)) & 7) << 9);
        } else {
            // Above 8, the low seven bits hold 6 - decay: decay 10 gives 0x7C.
            w[0] = (w[0] & ~0x7Fu & ~0xE00u) | ((6 - trail.decay) & 0x7F);
        }
    } else if (trail.mode == 2) {
        // Mode 2 stores the decay's complement in the low seven bits and sets bits 8-9.
        w[0] = (w[0] & ~0x7Fu) | (~trail.decay & 0x7F);
        w[0] |= 0x300;
    }
    const CColorSpace colour(trail.colour);
    w[3] = uint32_t(colour.Cb) | (uint32_t(colour.Y) << 8) | (uint32_t(colour.Cr) << 16);
    if (trail.mode != 0) {
        // Position modes 2-4 start one line earlier. w[5] is 68, or 66 for modes 1-2 and 70 for
        // modes 4-5.
        w[4] = standard.fieldStart - 1 - (trail.positionMode >= 2 && trail.positionMode <= 4 ? 1 : 0);
        w[5] = 68;
        if (trail.positionMode == 1 || trail.positionMode == 2) w[5] ^= 6;
        if (trail.positionMode == 4 || trail.positionMode == 5) w[5] ^= 2;
    } else {
        w[4] = uint32_t(int32_t(standard.fieldStart) + trail.verticalOffset);
        int32_t x = trail.horizontalOffset + 68;
        if (x >= 851) x = 850;
        // x past the line end is held at 850, and a negative x wraps by a line's samples: an
        // offset of -100 at 525 lines gives 826, with bit 10 marking the negative offset.
        if (x < 0) x += int32_t(standard.samples);
        w[5] = (uint32_t(x) & 0x3FF) | (trail.horizontalOffset < 0 ? 0x400u : 0u);
        // An x below 359 moves the start down one line; an offset of 0 gives x = 68 and so adds a
        // line.
        if ((uint32_t(x) & 0x3FF) < 359) w[4] += 1;
    }
    for (uint32_t i = 0; i < 6; ++i) PutU32(record + 4 * i, w[i]);
}

// The bottoms stop one line (full) or three lines (safe) short of last: 574 and 572 at 625 lines.
DveRect DveFullPicture(const DveStandard& standard) { return DveRect{0, 0, 719, int32_t(standard.last) - 1}; }
DveRect DveSafeDefault(const DveStandard& standard) { return DveRect{10, 2, 710, int32_t(standard.last) - 3}; }

DveRect DveEffectiveCrop(const DveCropping& cropping, bool defaultGeometry, const DveStandard& standard)
{
    switch (cropping.mode) {
    case 1: return DveFullPicture(standard);
    case 2: return DveSafeDefault(standard);
    // Mode 3 takes the caller's edges as they are; mode 0 and modes above 3 follow the geometry.
    case 3: return DveRect{int32_t(cropping.left), int32_t(cropping.top), int32_t(cropping.right), int32_t(cropping.bottom)};
    default: return defaultGeometry ? DveFullPicture(standard) : DveSafeDefault(standard);
    }
}

void BuildDveCroppingRecord(const DveRect& crop, bool defaultGeometry, uint32_t splitMode, const DveStandard& standard,
                            uint8_t (&record)[kDveCroppingRecordSize])
{
    const int32_t last = int32_t(standard.last), h = int32_t(standard.frameLines) / 2;
    // The right edge stops at 717; the bottom stops at last - 2 unless the geometry is the
    // default.
    const int32_t l = crop.left, t = crop.top, r = std::min(crop.right, 717);
    const int32_t b = defaultGeometry ? crop.bottom : std::min(crop.bottom, last - 2);
    int32_t v[8];
    // The right edge mirrored to the left, and each half width capped at 360.
    const int32_t mirroredLeft = 719 - r, halfRight = std::min(r, 360), halfLeft = std::min(719 - l, 360);
    switch (splitMode) {
    case 1: {
        const int32_t e[8] = {l, mirroredLeft, halfRight, halfLeft, t + 1, t + 1, b + 2, b + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    case 2: {
        // Split modes 2, 3 and 6 keep the inner tops no higher than the middle line h, and mirror
        // the bottoms as last - t + 2.
        const int32_t e[8] = {l, l, r, r, std::max(h, t) + 1, std::max(h, last - b) + 1, b + 2, last - t + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    case 3: {
        const int32_t e[8] = {l, mirroredLeft, halfRight, halfLeft, std::max(h, t) + 1, std::max(h, last - b) + 1, b + 2, last - t + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    case 5: {
        const int32_t e[8] = {l, mirroredLeft, halfRight, halfLeft, t + 2, last - b + 2, b + 2, last - t + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    case 6: {
        const int32_t e[8] = {l, mirroredLeft, r, 719 - l, std::max(h, t) + 1, std::max(h, last - b) + 1, b + 2, last - t + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    // Modes 0, 4 and any others have no split: the safe default at 525 lines gives 10, 10, 710,
    // 710, 3, 3, 484, 484.
    default: {
        const int32_t e[8] = {l, l, r, r, t + 1, t + 1, b + 2, b + 2};
        std::memcpy(v, e, sizeof v);
        break;
    }
    }
    // Negative entries are held at 0 before being stored as 16 bits.
    for (uint32_t i = 0; i < 8; ++i) PutU16(record + 2 * i, uint16_t(std::max(v[i], 0)));
}

void BuildDvePerspectiveLut(uint16_t (&table)[kDvePerspectiveLutEntries])
{
    for (uint32_t i = 0; i < kDvePerspectiveLutEntries; ++i) {
        const double x = i / 8192.0;
        // i = 0 and every i up to 128 (a reciprocal of 64 or more) saturate at 65535.
        if (x == 0 || 1 / x >= 64) {
            table[i] = 65535;
            continue;
        }
        const double r = 1 / x;
        const auto whole = uint32_t(r);
        // The whole part goes above bit 12 and the fraction is stored in 4096ths, truncated: i =
        // 4096 gives 2.0, stored as 0x2000, and i = 8191 gives 0x1000.
        table[i] = uint16_t((whole << 12) | uint32_t((r - whole) * 4096));
    }
}

void DveAutomaticFilter(double a00, double a01, double a10, double a11, uint32_t* horizontal, uint32_t* vertical)
{
    // A01 is weighted by 0.67. From 1 up the filter is 16; between 0.5 and 1 it runs 8-15 (sh =
    // 0.75 gives 12); between 0.25 and 0.5 it runs 0-8.
    const double sh = std::max(std::fabs(a00), 0.67 * std::fabs(a01));
    if (sh >= 1) *horizontal = 16;
    else if (sh > 0.5) *horizontal = uint32_t((sh - 0.5) * 16 + 8.1);
    else if (sh > 0.25) *horizontal = uint32_t((sh - 0.25) * 32 + 0.1);
    else *horizontal = 0;
    const double sv = std::max(std::fabs(a10), std::fabs(a11));
    // Vertical: 8 from 1 up, 0-8 above 0.5 (sv = 0.75 gives 4), otherwise 0.
    if (sv >= 1) *vertical = 8;
    else if (sv > 0.5) *vertical = std::min<uint32_t>(8, uint32_t((sv - 0.5) * 16 + 0.1));
    else *vertical = 0;
}
