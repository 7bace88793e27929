// The DVE register records and tables: key, border (aspect lock, no border
// under a key, crops narrower than the border), trail/shadow, cropping by
// mode and split, softness and ramp tables, the border preview and the
// perspective reciprocal table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/core/zar_shared.h"
#include "lib/effects/zar_dve_position_nodes.h"
#include "lib/effects/zar_dve_records.h"
#include "lib/effects/zar_dve_settings.h"

namespace {

// Reads four bytes in native byte order with memcpy, so a record offset need not be aligned.
uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// The same as U32, for two bytes.
uint16_t U16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Both softness tables are filled for the given standard when the object is constructed.
struct Softness {
    explicit Softness(const DveStandard& s) { BuildDveSoftnessTables(s, a, b); }
    uint32_t a[kDveSoftnessEntries], b[kDveSoftnessEntries];
};

TEST(DveRecords, KeyRecordFieldsAndTheGainTablesLastEntry)
{
    uint32_t gains[ZAR_KEY_GAIN_ENTRIES];
    zarapi::BuildKeyGainTable(gains);
    uint8_t r[kDveKeyRecordSize];
    // The first byte packs the third value in its low three bits and the second value above them:
    // 5 | (3 << 3) = 29. The first value does not appear in it.
    BuildDveKeyRecord(DveKey{2, 3, 5, 200, 255, 0x0000FF, 1}, gains, r);
    EXPECT_EQ(r[0], 5 | (3 << 3));
    EXPECT_EQ(r[1], 1);                          // chroma key
    EXPECT_EQ(r[2], 81);                         // red: Y 81, Cb 90, Cr 240
    EXPECT_EQ(r[3], 90);
    EXPECT_EQ(r[4], 240);
    EXPECT_EQ(r[5], 1);                          // the key flag
    // The fifth value, 255, selects the gain entry, and only its low 16 bits go into the record.
    EXPECT_EQ(U16(r + 6), gains[255] & 0xFFFF);  // the last entry
    EXPECT_EQ(r[8], 200);
    // The reset's key: no key mode.
    BuildDveKeyRecord(DveKey{0, 0, 0, 64, 8, 0xC00000, 0}, gains, r);
    // A last value of 1 gives bytes 1 and 5 the value 1; a last value of 0 gives 0 and 2.
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[5], 2);
    // Index 8 comes from the fifth value, and the entry is compared unmasked, so gains[8] must fit
    // in 16 bits.
    EXPECT_EQ(U16(r + 6), gains[8]);
    EXPECT_EQ(r[8], 64);
}

TEST(DveRecords, SoftnessTables)
{
    // Table A is checked only for the 525-line standard.
    const uint32_t a[27] = {64, 64, 51, 42, 36, 32, 28, 25, 23, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4};
    // B = A x 540 / (field lines), rounded, at most 84.
    const uint32_t b525[27] = {84, 84, 84, 84, 80, 71, 62, 56, 51, 47, 44, 42, 40, 38,
                               36, 33, 31, 29, 27, 24, 22, 20, 18, 16, 13, 11, 9};
    const uint32_t b625[27] = {84, 84, 84, 79, 67, 60, 52, 47, 43, 39, 37, 36, 34, 32,
                               30, 28, 26, 24, 22, 21, 19, 17, 15, 13, 11, 9, 7};
    Softness s525(DveStandardFor(false)), s625(DveStandardFor(true));
    // A worked example for 525 lines: at index 4, 36 × 540 / 243 = 80, while at index 3, 42 gives
    // 93.3 and is capped at 84.
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(s525.a[i], a[i]) << i;
        EXPECT_EQ(s525.b[i], b525[i]) << i;
        EXPECT_EQ(s625.b[i], b625[i]) << i;
    }
}

TEST(DveRecords, BorderAspectLockAndNoBorderUnderAKey)
{
    const DveStandard ntsc = DveStandardFor(false);
    const DveBorder locked{1, 0, 0, 0xC0C0C0, 42, 99, 4, 127, 1};
    // With the aspect lock set, the height comes from the width of 42 rather than the given 99.
    EXPECT_EQ(DveBorderHeight(locked, ntsc), 18u);
    // A width of 255 in the 625-line standard is clamped to a height of 120.
    EXPECT_EQ(DveBorderHeight(DveBorder{1, 0, 0, 0, 255, 0, 0, 0, 1}, DveStandardFor(true)), 120u);  // clamped

    Softness soft(ntsc);
    uint8_t r[kDveBorderRecordSize];
    const DveRect safe = DveSafeDefault(ntsc);
    // When the second argument is 1 the record holds only the base offsets 76, 804, 15 and 260;
    // the drawn case below builds its edges on the same values.
    BuildDveBorderRecord(locked, 1, safe, ntsc, soft.a, soft.b, r);
    EXPECT_EQ(U32(r + 4), 76u);
    EXPECT_EQ(U32(r + 8), 804u);
    EXPECT_EQ(U32(r + 16), 15u);
    EXPECT_EQ(U32(r + 20), 260u);

    // Drawn: inside the safe crop (10, 2, 710, 482) by the width and height.
    BuildDveBorderRecord(locked, 0, safe, ntsc, soft.a, soft.b, r);
    EXPECT_EQ(U32(r + 0), 0u);
    EXPECT_EQ(U32(r + 4), 10u + 76 + 42);
    // The right edge works out to 710 + 804 - 42 - 719 = 753.
    EXPECT_EQ(U32(r + 8), 710u + 804 - 42 - 719);
    EXPECT_EQ(U32(r + 12), 6u);                  // 256 / 41
    EXPECT_EQ(U32(r + 16), 15u + 18 + 1);
    EXPECT_EQ(U32(r + 20), 260u - 18 - 1);       // (485 - 482) >> 1
    EXPECT_EQ(U32(r + 24), 15u);                 // 256 / 17
    EXPECT_EQ(U32(r + 28), 94u);
    EXPECT_EQ(U32(r + 32), 710u - 7 + 86);       // 256 / 36 = 7.1
    EXPECT_EQ(U32(r + 36), 710u - 42 + 82);
    EXPECT_EQ(U32(r + 40), 17u);
    EXPECT_EQ(U32(r + 44), 260u - 1 - 3);        // B = 80: 256 / 80 + 0.5 = 3
    EXPECT_EQ(U32(r + 48), 260u - 1 - 18);
    EXPECT_EQ(U32(r + 52), 36u);
    EXPECT_EQ(U32(r + 56), 80u);
    EXPECT_EQ(U32(r + 64), 127u);
    EXPECT_EQ(r[72], 181);                       // grey 0xC0: Y 181, chroma 128 with its top bit flipped
    EXPECT_EQ(r[73], 0);
    EXPECT_EQ(r[74], 0);
}

TEST(DveRecords, ACropNarrowerThanTheBorderGivesNoWrappedEdge)
{
    const DveStandard ntsc = DveStandardFor(false);
    Softness soft(ntsc);
    uint8_t r[kDveBorderRecordSize];
    // Right of 0 with a wide border: R + 804 - W - 719 is below 0, and so
    // is the right outer edge; top and bottom meet.
    BuildDveBorderRecord(DveBorder{1, 0, 0, 0, 200, 100, 26, 0, 0}, 0, DveRect{0, 400, 0, 10}, ntsc, soft.a, soft.b, r);
    EXPECT_EQ(U32(r + 4), 804u);
    EXPECT_EQ(U32(r + 8), 804u);
    EXPECT_EQ(U32(r + 16), 259u);
    EXPECT_EQ(U32(r + 20), 260u);
    // Any word that had wrapped below zero as an unsigned value would be far above 2000.
    for (uint32_t offset = 4; offset < 72; offset += 4) EXPECT_LT(U32(r + offset), 2000u) << offset;
    EXPECT_EQ(U32(r + 36), 80u);   // max(L + 80, R - W + 82)

    // Softness tables not built yet (a process before its reset) hold
    // zeros: the outer edges stay on the picture instead of wrapping.
    const uint32_t none[kDveSoftnessEntries] = {};
    // Zero softness entries would otherwise feed divisions such as 256 / B; the edge words must
    // still stay small.
    BuildDveBorderRecord(DveBorder{1, 0, 0, 0, 42, 20, 4, 0, 0}, 0, DveSafeDefault(ntsc), ntsc, none, none, r);
    for (uint32_t offset = 4; offset < 72; offset += 4) EXPECT_LT(U32(r + offset), 2000u) << offset;
}

TEST(DveRecords, TrailShadowWords)
{
    const DveStandard ntsc = DveStandardFor(false), pal = DveStandardFor(true);
    uint8_t r[kDveTrailShadowRecordSize];
    // The reset's drop shadow: offset 45 right, 15 down.
    BuildDveTrailShadowRecord(DveTrailShadow{255, 0, 0, 0, 45, 15, 0, 31, 0}, ntsc, r);
    EXPECT_EQ(U32(r + 0), 0u);
    EXPECT_EQ(U32(r + 8), 255u);
    EXPECT_EQ(r[12], 128);
    EXPECT_EQ(r[13], 16);
    EXPECT_EQ(r[14], 128);
    // The drop shadow's 15 down goes into this word along with a base of 17.
    EXPECT_EQ(U32(r + 16), 17u + 15 + 1);   // x = 113 < 359: one line more
    EXPECT_EQ(U32(r + 20), 113u);
    // Left offsets wrap by the line's samples and carry their sign.
    BuildDveTrailShadowRecord(DveTrailShadow{10, 1, 0, 7, -100, 0, 0, 0, 0}, pal, r);
    EXPECT_EQ(U32(r + 4), 7u);
    EXPECT_EQ(U32(r + 8), 10u | 0x300);
    // -32 + 864 = 832 is masked to ten bits, and the 0x400 bit is set for a left offset, giving
    // 1856.
    EXPECT_EQ(U32(r + 20), (uint32_t(-32 + 864) & 0x3FF) | 0x400);
    EXPECT_EQ(U32(r + 16), 22u);
    BuildDveTrailShadowRecord(DveTrailShadow{0, 0, 0, 0, 900, 0, 0, 0, 0}, ntsc, r);
    // An offset of 900 to the right comes out as 850.
    EXPECT_EQ(U32(r + 20), 850u);
    // Trail modes: decay in the low bits of w0.
    struct { uint32_t mode, decay, position, w0, w4, w5; } cases[] = {
        {1, 0, 0, 0xFF, 16, 68},
        {1, 3, 1, 0xFE | (5 << 9), 16, 68 ^ 6},
        {1, 20, 2, 0x80 | ((6 - 20) & 0x7F), 15, 68 ^ 6},
        {2, 31, 4, 0x80 | (~31u & 0x7F) | 0x300, 15, 68 ^ 2},
    };
    for (const auto& c : cases) {
        // The trail mode, decay and position are the only values that change from case to case;
        // word 0 holds the decay bits, words 4 and 5 shift with the position.
        BuildDveTrailShadowRecord(DveTrailShadow{255, 0, c.mode, 0, 0, 0, 0, c.decay, c.position}, ntsc, r);
        EXPECT_EQ(U32(r + 0), c.w0) << c.mode << " " << c.decay;
        EXPECT_EQ(U32(r + 16), c.w4) << c.mode << " " << c.decay;
        EXPECT_EQ(U32(r + 20), c.w5) << c.mode << " " << c.decay;
    }
}

TEST(DveRecords, CroppingByModeAndSplit)
{
    const DveStandard ntsc = DveStandardFor(false);
    // Mode 1 ignores the out-of-range values and gives the full raster, 0..719 by 0..484.
    const DveCropping anyValues{1, 5000, 7000, 1, 2};
    const DveRect full = DveEffectiveCrop(anyValues, true, ntsc);
    EXPECT_EQ(full.left, 0);
    EXPECT_EQ(full.top, 0);
    EXPECT_EQ(full.right, 719);
    EXPECT_EQ(full.bottom, 484);
    // In mode 0 the boolean chooses between the full raster (true) and the safe default of 10..710
    // by 2..482 (false); mode 3 keeps its own values.
    const DveRect autoDefault = DveEffectiveCrop(DveCropping{0, 1, 1, 1, 1}, true, ntsc);
    EXPECT_EQ(autoDefault.right, 719);
    const DveRect autoMoved = DveEffectiveCrop(DveCropping{0, 1, 1, 1, 1}, false, ntsc);
    EXPECT_EQ(autoMoved.left, 10);
    EXPECT_EQ(autoMoved.bottom, 482);
    const DveRect own = DveEffectiveCrop(DveCropping{3, 20, 30, 700, 400}, false, ntsc);
    EXPECT_EQ(own.top, 30);

    uint8_t r[kDveCroppingRecordSize];
    auto words = [&r] {
        std::vector<uint16_t> w;
        for (int i = 0; i < 8; ++i) w.push_back(U16(r + 2 * i));
        return w;
    };
    BuildDveCroppingRecord(full, true, 0, ntsc, r);
    // The full raster's right edge 719 is written as 717, and its bottom 484 is written as 486.
    EXPECT_EQ(words(), (std::vector<uint16_t>{0, 0, 717, 717, 1, 1, 486, 486}));
    BuildDveCroppingRecord(DveSafeDefault(ntsc), false, 0, ntsc, r);
    EXPECT_EQ(words(), (std::vector<uint16_t>{10, 10, 710, 710, 3, 3, 484, 484}));
    const DveRect c{20, 30, 700, 400};
    BuildDveCroppingRecord(c, false, 1, ntsc, r);
    // Split 1 puts the right edge at 360 in both words and lowers the second left word by one;
    // split 2 moves the top to 244 and the second bottom word to 457; split 3 does both at once.
    EXPECT_EQ(words(), (std::vector<uint16_t>{20, 19, 360, 360, 31, 31, 402, 402}));
    BuildDveCroppingRecord(c, false, 2, ntsc, r);
    EXPECT_EQ(words(), (std::vector<uint16_t>{20, 20, 700, 700, 244, 244, 402, 457}));
    BuildDveCroppingRecord(c, false, 3, ntsc, r);
    EXPECT_EQ(words(), (std::vector<uint16_t>{20, 19, 360, 360, 244, 244, 402, 457}));
    BuildDveCroppingRecord(c, false, 5, ntsc, r);
    // Split 5 keeps split 1's horizontal words and writes its own top words, 32 and 87; split 6
    // keeps the full width but lowers the second right word to 699.
    EXPECT_EQ(words(), (std::vector<uint16_t>{20, 19, 360, 360, 32, 87, 402, 457}));
    BuildDveCroppingRecord(c, false, 6, ntsc, r);
    EXPECT_EQ(words(), (std::vector<uint16_t>{20, 19, 700, 699, 244, 244, 402, 457}));
}

TEST(DveRecords, RampTablesAndTheBorderPreview)
{
    uint8_t t[kDveRampTables * kDveRampEntries];
    BuildDveRampTables(t);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 64; ++i) {
        // Adding 0.49999999999 before truncating rounds to the nearest value without letting an
        // exact half round up.
        auto entry = [](double v) { return uint8_t(v * 255 + 0.49999999999); };
        EXPECT_EQ(t[0 * 64 + i], 127);  // 0.5 x 255 + 0.49999999999, truncated
        const double s = std::sin(i * pi / 63);
        // Table 1 is sin raised to the power 1.5, held at 0 wherever sin is not positive, so its
        // last entry is 0.
        EXPECT_EQ(t[1 * 64 + i], entry(s > 0 ? std::pow(s, 1.5) : 0)) << i;
        EXPECT_EQ(t[4 * 64 + i], entry(i <= 32 ? i / 42.0 : 1)) << i;
        EXPECT_EQ(t[6 * 64 + i], entry(i <= 32 ? 1 - i / 63.0 : 1)) << i;
    }
    EXPECT_EQ(t[1 * 64 + 63], 0);
    EXPECT_EQ(t[2 * 64 + 0], 255);
    EXPECT_EQ(t[3 * 64 + 15], 0);
    EXPECT_EQ(t[3 * 64 + 48], 255);
    // Table 5 is symmetric about 32, so entry 44 must equal entry 20.
    EXPECT_EQ(t[5 * 64 + 20], uint8_t(100 / 126.0 * 255 + 0.49999999999));
    EXPECT_EQ(t[5 * 64 + 44], t[5 * 64 + 20]);  // mirrored about 32
    EXPECT_EQ(t[7 * 64 + 63], t[7 * 64 + 1]);

    // A flat ramp at level 0: every entry the border's own colour.
    uint32_t colours[64];
    // At level 0 the ramp does not change the colour.
    BuildDveBorderPreview(DveBorder{1, 0, 0, 0x00FFFFFF, 10, 10, 0, 0, 0}, t, colours);
    for (uint32_t c : colours) EXPECT_EQ(c, 0x00FFFFFFu);
    // Ramp 6 inverted at full level on grey: dark where the table is high.
    BuildDveBorderPreview(DveBorder{1, 6, 1, 0x00808080, 10, 10, 0, 255, 0}, t, colours);
    EXPECT_LT((colours[0] & 0xFF), (colours[32] & 0xFF));
    EXPECT_EQ(colours[0] & 0xFF, (colours[0] >> 8) & 0xFF);  // still grey
}

TEST(DveRecords, PerspectiveReciprocalTable)
{
    // Static keeps the whole table off the stack.
    static uint16_t lut[kDvePerspectiveLutEntries];
    BuildDvePerspectiveLut(lut);
    for (int i = 0; i <= 128; ++i) EXPECT_EQ(lut[i], 65535) << i;
    // Entries are fixed point with 12 fraction bits holding 8192 / index: 8192 / 2048 = 4 gives
    // 16384. For index 3000 the integer part is 2 and the fraction 0.7306 × 4096 truncates to
    // 2992, giving 11184; index 8191 truncates to exactly 4096.
    EXPECT_EQ(lut[8191], 4096);
    EXPECT_EQ(lut[4096], 2 << 12);
    EXPECT_EQ(lut[2048], 4 << 12);                                          // x = 1/4
    EXPECT_EQ(lut[3000], (2u << 12) | uint32_t((8192.0 / 3000 - 2) * 4096));  // 2.7306…
}

TEST(DveRecords, AutomaticFilter)
{
    struct { double a00, a01, a10, a11; uint32_t h, v; } cases[] = {
        {1, 0, 0, 1, 16, 8},
        {0.75, 0, 0, 0.75, 12, 4},
        {0.4, 0, 0, 0.4, 4, 0},
        {0.2, 0, 0, 0.2, 0, 0},
        {0, 1.2, -0.9, 0, 12, 6},  // 0.67 x 1.2 = 0.804
    };
    for (const auto& c : cases) {
        // Both outputs start at 99, so any call that leaves one unset fails the comparison.
        uint32_t h = 99, v = 99;
        DveAutomaticFilter(c.a00, c.a01, c.a10, c.a11, &h, &v);
        EXPECT_EQ(h, c.h) << c.a00 << " " << c.a01;
        EXPECT_EQ(v, c.v) << c.a10 << " " << c.a11;
    }
}

TEST(DvePositionNode, ParityConversionAndTheImageOfEachStandard)
{
    DvePositionNode node;
    for (uint32_t i = 0; i < kDvePositionWords; ++i) node.words[i] = 1000 + 10 * i;  // further: 1100, 1110, 1120
    node.position = 5;
    node.parity = 1;
    uint8_t image[96];
    // Passing true selects 625 lines. There field 0 is field 1 minus the further words (words 10
    // to 12) for the first three words, and word 3 is copied into both halves unchanged.
    node.Image(true, image);
    uint32_t w[24];
    std::memcpy(w, image, 96);
    EXPECT_EQ(w[0], 3u);
    EXPECT_EQ(w[1], 1000u - 1100);  // field 0 = field 1 - further at 625 lines
    EXPECT_EQ(w[2], 1010u - 1110);
    EXPECT_EQ(w[3], 1020u - 1120);
    EXPECT_EQ(w[4], 1030u);         // word 3 the same in both halves
    EXPECT_EQ(w[11], 1000u);        // field 1: the node's own words
    EXPECT_EQ(w[21], 1100u);
    node.Image(false, image);
    std::memcpy(w, image, 96);
    EXPECT_EQ(w[1], 1000u + 1100);  // field 0 = field 1 + further at 525 lines
    // With parity 0 the node's own words become field 0, and field 1 is derived from them by
    // subtracting at 525 lines.
    node.parity = 0;
    node.Image(false, image);
    std::memcpy(w, image, 96);
    EXPECT_EQ(w[1], 1000u);
    EXPECT_EQ(w[11], 1000u - 1100);

    DvePositionNode converted;
    // Converting to the other parity at 525 lines subtracts the further words from words 0 to 2
    // and keeps word 3; at 625 lines it adds them instead.
    converted.ConvertParity(false, node);
    EXPECT_EQ(converted.words[0], 1000u - 1100);
    EXPECT_EQ(converted.words[3], 1030u);
    converted.ConvertParity(true, node);
    EXPECT_EQ(converted.words[2], 1020u + 1120);
}

// Printed by data/dve_tables_reference.py: table, index, bytes, the sum of
// the values and of their squares.
struct WarpTableFigures {
    uint32_t table, index, bytes;
    int64_t sum;
    double squares;
};
// Tables 5 and 6 each have 25 indexed variants, so the list holds 57 entries in all.
const WarpTableFigures kWarpTables[] = {
    {0, 0, 131072, 304049074, 4316081919296.0},
    {1, 0, 65536, 1012310359, 35183303075225.0},
    {2, 0, 4096, 0, 1099470997746.0},
    {3, 0, 512, 8355840, 410169654224.0},
    {4, 0, 128, 8191, 702913.0},
    {5, 0, 1024, 86693, 8809495.0},
    {5, 1, 1024, 78345, 7760313.0},
    {5, 2, 1024, 72004, 7012626.0},
    {5, 3, 1024, 66987, 6447531.0},
    {5, 4, 1024, 62876, 5998360.0},
    {5, 5, 1024, 59438, 5631618.0},
    {5, 6, 1024, 56518, 5325804.0},
    {5, 7, 1024, 53985, 5065283.0},
    {5, 8, 1024, 51763, 4838303.0},
    {5, 9, 1024, 49785, 4638577.0},
    {5, 10, 1024, 48032, 4464504.0},
    {5, 11, 1024, 46439, 4306133.0},
    {5, 12, 1024, 45009, 4165609.0},
    {5, 13, 1024, 43699, 4036697.0},
    {5, 14, 1024, 42492, 3919180.0},
    {5, 15, 1024, 41378, 3811066.0},
    {5, 16, 1024, 40351, 3712651.0},
    {5, 17, 1024, 39397, 3620217.0},
    {5, 18, 1024, 38507, 3534345.0},
    {5, 19, 1024, 37671, 3454629.0},
    {5, 20, 1024, 36892, 3380102.0},
    {5, 21, 1024, 36159, 3310763.0},
    {5, 22, 1024, 35467, 3244915.0},
    {5, 23, 1024, 34813, 3182841.0},
    {5, 24, 1024, 34191, 3123725.0},
    {6, 0, 1024, 43011, 2168409.0},
    {6, 1, 1024, 38865, 1909979.0},
    {6, 2, 1024, 35728, 1726800.0},
    {6, 3, 1024, 33231, 1587063.0},
    {6, 4, 1024, 31196, 1476826.0},
    {6, 5, 1024, 29486, 1386532.0},
    {6, 6, 1024, 28035, 1311455.0},
    {6, 7, 1024, 26780, 1246866.0},
    {6, 8, 1024, 25673, 1190979.0},
    {6, 9, 1024, 24696, 1142026.0},
    {6, 10, 1024, 23819, 1098665.0},
    {6, 11, 1024, 23037, 1060241.0},
    {6, 12, 1024, 22322, 1025496.0},
    {6, 13, 1024, 21667, 993499.0},
    {6, 14, 1024, 21076, 965058.0},
    {6, 15, 1024, 20514, 937668.0},
    {6, 16, 1024, 20004, 913136.0},
    {6, 17, 1024, 19534, 890796.0},
    {6, 18, 1024, 19101, 870395.0},
    {6, 19, 1024, 18678, 850234.0},
    {6, 20, 1024, 18294, 832180.0},
    {6, 21, 1024, 17926, 814536.0},
    {6, 22, 1024, 17589, 798725.0},
    {6, 23, 1024, 17266, 783680.0},
    {6, 24, 1024, 16955, 768921.0},
    {7, 0, 4096, 0, 1099470997746.0},
    {8, 0, 4096, 0, 1099470997746.0},
};

TEST(DveRecords, WarpTablesAgainstTheReferenceAtTheirSizes)
{
    std::vector<WarpTableFigures> built;
    // The builder reports each table through the callback, which accumulates the sum and the sum
    // of squares of its values.
    dve::BuildWarpTables([&built](uint32_t table, uint32_t index, const void* data, uint32_t bytes) {
        WarpTableFigures f{table, index, bytes, 0, 0};
        // Tables 0 to 3 and 7 and up hold 16-bit values, and tables 2, 7 and 8 are read as signed.
        // So table 0's 131072 bytes are 65536 values, while table 4's 128 bytes are 128 single
        // bytes.
        const bool wide = table <= 3 || table >= 7;
        const bool signedValues = table == 2 || table >= 7;
        for (uint32_t i = 0; i < bytes / (wide ? 2 : 1); ++i) {
            int64_t v;
            if (wide && signedValues) v = static_cast<const int16_t*>(data)[i];
            else if (wide) v = static_cast<const uint16_t*>(data)[i];
            else v = static_cast<const uint8_t*>(data)[i];
            f.sum += v;
            f.squares += double(v) * double(v);
        }
        built.push_back(f);
    });
    ASSERT_EQ(built.size(), std::size(kWarpTables));
    // Sorting by table and then by index lines the results up with the reference list whatever
    // order the builder reports them in.
    std::sort(built.begin(), built.end(), [](const auto& a, const auto& b) {
        return a.table != b.table ? a.table < b.table : a.index < b.index;
    });
    for (size_t i = 0; i < built.size(); ++i) {
        const WarpTableFigures& want = kWarpTables[i];
        SCOPED_TRACE(testing::Message() << "table " << want.table << " index " << want.index);
        EXPECT_EQ(built[i].table, want.table);
        EXPECT_EQ(built[i].index, want.index);
        EXPECT_EQ(built[i].bytes, want.bytes);
        // A last-digit difference of the maths library may move a value by one.
        EXPECT_LE(std::llabs(built[i].sum - want.sum), std::max<int64_t>(2, want.bytes / 1000));
        // The sum of squares may differ by one part in ten million, and by at least 4.
        EXPECT_NEAR(built[i].squares, want.squares, std::max(4.0, want.squares * 1e-7));
    }
}

}  // namespace
