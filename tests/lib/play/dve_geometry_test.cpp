// The DVE geometry engine: the default record's identity placement, the
// composed homography and both fields' coefficients against figures worked
// out apart from the library (data/dve_geometry_reference.py), the divisor
// guard, a picture off the output, the mosaic remainders and the matrix
// size check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lib/effects/zar_dve_geometry.h"

namespace {

// Builds a record by copying the 15 doubles over its start, so the test relies on the record's
// first 120 bytes being those values in this order; the braces zero-initialise anything after
// them.
ZAR_DVE_PERSPECTIVE Record(const double (&d)[15])
{
    ZAR_DVE_PERSPECTIVE r{};
    std::memcpy(&r, d, sizeof d);
    return r;
}

// Only the line count and the pal flag are set here; mosaic and tiling keep the type's own initial
// values unless a test sets them afterwards.
DveVideoShape Shape(uint32_t lines, bool pal)
{
    DveVideoShape s;
    s.frameLines = lines;
    s.pal = pal;
    return s;
}

struct GeometryCase {
    const char* name;
    double record[15];
    uint32_t lines;
    bool pal;
    double homography[9];  // rows 0, 1, 3 of columns 0, 1, 3 of the composed transform
    // The twelve integer coefficients expected for field 0 of the same transform; field1 holds
    // those for field 1.
    int32_t field0[12];
    int32_t field1[12];
};

// Printed by data/dve_geometry_reference.py.
const GeometryCase kCases[] = {
    {"default", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 486, false,
     {1, 0, 0, 0, 1, 0, 0, 0, 1},
     {524288, 0, 0, 0, 0, 0, 2048, -1474560, 6144, 2048, 0, 4096},
     {524288, 0, 0, 0, 0, 0, 2048, -1474560, 4096, 2048, 0, 4096}},
    {"default", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 576, true,
     {1, 0, 0, 0, 1, 0, 0, 0, 1},
     {524288, 0, 0, 0, 0, 0, 2048, -1474560, 4096, 2048, 0, 4096},
     {524288, 0, 0, 0, 0, 0, 2048, -1474560, 6144, 2048, 0, 4096}},
    {"shrunk and moved", {0.25, -0.1, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 486, false,
     {0.5, 0, 0.5, 0, 0.5, 0.10125000000000001, 0, 0, 1},
     {524288, 0, 0, 0, -1474560, 0, 4096, -2949120, -286310, 4096, 0, 8192},
     {524288, 0, 0, 0, -1474560, 0, 4096, -2949120, -290406, 4096, 0, 8192}},
    {"turned about y", {0.0, 0.0, 0.0, 0.0, 30.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 486, false,
     {0.99102540378395632, 0, 0.0044872981080218421, 0.084375000000248626, 1, -0.042187500000124334, 0.25000000000073663, 0, 0.87499999999963163},
     {524288, 0, -184, 132480, -6677, 0, 1808, -1301760, 68140, 1790, -174, 128859},
     {524288, 0, -184, 132480, -6677, 0, 1808, -1301760, 66350, 1790, -174, 128859}},
    {"turned about x and z", {0.0, 0.0, 0.3, -20.0, 0.0, 45.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, 576, true,
     {0.70710678118474324, -0.5427731142735116, 0.28855585511703302, 0.75424723326757537, 0.72859180126046774, -0.32856033713797478, 0, 0.16032194218440676, 0.78587122312623725},
     {463491, -79, 84, -60638, -43147, 926, 1225, -880148, 636809, 1089, -1161, 838097},
     {463412, -79, 84, -60638, -42221, 926, 1225, -880148, 637898, 1089, -1161, 838097}},
    {"strong perspective, eye aside", {0.0, 0.0, 0.0, 0.0, 15.0, 0.0, 1.0, 1.0, 2.0, 0.2, -0.1, 1.5, 0.0, 0.0, 0.0}, 486, false,
     {1.1298445548542984, 0, 0.18507772257285082, 0.071822285016177517, 1, 0.13283885749191132, 0.25881904510334236, 0, 1.3705904774483288},
     {524288, 0, -167, 120240, -241545, 0, 2484, -1788480, -170371, 2720, -116, 88960},
     {524288, 0, -167, 120240, -241545, 0, 2484, -1788480, -173091, 2720, -116, 88960}},
    {"view turned", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.8, 1.0, 1.0, 0.0, 0.0, 1.0, 10.0, -5.0, 3.0}, 576, true,
     {0.81329470685382776, 0.074694383688662921, -0.1355991064290481, -0.030545152310366988, 1.0166853197493311, -0.3593360971825727, 0.034862297099176244, 0.08108784090264444, 0.93119397727963849},
     {524177, -56, -33, 23649, 197043, -199, 2410, -1735598, 530864, 1882, 39, -24315},
     {524121, -56, -33, 23649, 196844, -199, 2410, -1735598, 532746, 1882, 39, -24315}},
};

// One engine, set to defaults once, runs every case in turn, so each case's figures hold only if
// nothing from the previous record carries into the next computation.
TEST(DveGeometry, RecordsAgainstTheReferenceHomographyAndCoefficients)
{
    CDveGeometry engine;
    engine.SetDefaults();
    for (const GeometryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const DveVideoShape shape = Shape(c.lines, c.pal);
        // The coefficients are computed from the transform this call leaves behind, so for each
        // shape this call must come before ComputeFieldCoefficients.
        engine.ComputeTransform(shape, Record(c.record));
        const auto& a = engine.Composed().Elements;
        // Listed row by row so that index i lines up with homography[i].
        const double got[9] = {a[0][0], a[0][1], a[0][3], a[1][0], a[1][1], a[1][3], a[3][0], a[3][1], a[3][3]};
        // The 1e-9 tolerance allows for rounding differences against the figures printed by the
        // reference script; the index is streamed so a failure names the element.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], c.homography[i], 1e-9) << i;
        // Both fields come from the same transform. In the default record only coefficient 8
        // differs between them: 6144 for field 0 and 4096 for field 1 at 486 lines, and the other
        // way round at 576 lines.
        engine.ComputeFieldCoefficients(shape, 0);
        // Comparing as vectors makes a mismatch print all twelve values.
        EXPECT_EQ(std::vector<int32_t>(engine.Coefficients(), engine.Coefficients() + 12),
                  std::vector<int32_t>(c.field0, c.field0 + 12));
        engine.ComputeFieldCoefficients(shape, 1);
        EXPECT_EQ(std::vector<int32_t>(engine.Coefficients(), engine.Coefficients() + 12),
                  std::vector<int32_t>(c.field1, c.field1 + 12));
    }
}

TEST(DveGeometry, TheDefaultRecordPlacesThePictureUnchanged)
{
    CDveGeometry engine;
    engine.SetDefaults();
    const double d[15] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0};
    for (uint32_t lines : {486u, 576u}) {
        // Only 576 lines is marked pal, so the loop covers the 486-line standard and the 576-line
        // standard once each.
        engine.ComputeTransform(Shape(lines, lines == 576), Record(d));
        // The rotation-and-position matrix is checked in full, including row and column 2.
        const auto& rp = engine.RotationAndPosition();
        const auto& a = engine.Composed();
        ASSERT_EQ(a.Rows, 4u);
        ASSERT_EQ(a.Columns, 4u);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                EXPECT_DOUBLE_EQ(rp.Elements[r][c], r == c ? 1.0 : 0.0);
                // Row and column 2 of the composed matrix are skipped because the view written
                // into it has nonzero entries at [2][3] and [3][2].
                if (r != 2 && c != 2) {
                    EXPECT_NEAR(a.Elements[r][c], r == c ? 1.0 : 0.0, 1e-12) << r << c;
                }
            }
        // The view: f = 0.5, the eye 2 away.
        EXPECT_DOUBLE_EQ(engine.View().Elements[2][3], -2.0);
        // The eye distance is the reciprocal of f: 1 / 0.5 = 2. The guard test below gives the
        // same relation, 1 / 1e-10 = 1e10.
        EXPECT_DOUBLE_EQ(engine.View().Elements[3][2], -0.5);
    }
}

TEST(DveGeometry, NoPerspectiveStrengthDividesByTheGuardNotZero)
{
    CDveGeometry engine;
    engine.SetDefaults();
    // Record element 8 is 0 here, where the default record has 1; the 30 at element 4 matches the
    // turn about y in the reference table, so the nearly flat view still has a rotation to
    // project.
    const double d[15] = {0, 0, 0, 0, 30, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
    engine.ComputeTransform(Shape(486, false), Record(d));
    // f = 1e-10 and the eye 1e10 away: a finite, nearly flat view.
    EXPECT_DOUBLE_EQ(engine.View().Elements[3][2], -1e-10);
    EXPECT_DOUBLE_EQ(engine.View().Elements[2][3], -1e10);
    // A division by zero would show up here as an infinity or NaN somewhere in the composed
    // matrix.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(engine.Composed().Elements[r][c])) << r << c;
    engine.ComputeFieldCoefficients(Shape(486, false), 0);
    // A visible picture gives a positive first coefficient; the block for a picture off the output
    // puts -1 there instead.
    EXPECT_GT(engine.Coefficients()[0], 0);
}

TEST(DveGeometry, APictureFarOffGivesTheNotVisibleBlock)
{
    CDveGeometry engine;
    engine.SetDefaults();
    const double visible[15] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0};
    engine.ComputeTransform(Shape(486, false), Record(visible));
    engine.ComputeFieldCoefficients(Shape(486, false), 0);
    // These three coefficients come from the default placement (0, 0 and 2048 for field 0), so the
    // block for a picture off the output works out to {-1, 0, 0, 0, -1, 0, 0, 0, -1, 2048, 0, 0}.
    const int32_t c1 = engine.Coefficients()[1], c5 = engine.Coefficients()[5], c9 = engine.Coefficients()[9];
    // The picture is moved 10 along x in each direction; the positions in the reference cases are
    // only fractions of one.
    for (double x : {10.0, -10.0}) {
        double far[15] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0};
        engine.ComputeTransform(Shape(486, false), Record(far));
        engine.ComputeFieldCoefficients(Shape(486, false), 0);
        const int32_t* c = engine.Coefficients();
        const int32_t expected[12] = {-1, c1, 0, 0, -1, c5, 0, 0, -1, c9, 0, 0};
        EXPECT_EQ(std::vector<int32_t>(c, c + 12), std::vector<int32_t>(expected, expected + 12)) << x;
    }
    // Scaled to nothing: the depth row vanishes.
    const double nothing[15] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
    // Record elements 6 and 7 are both 0 here.
    engine.ComputeTransform(Shape(486, false), Record(nothing));
    // Field 1 is used, which shows the same block appears for the other field.
    engine.ComputeFieldCoefficients(Shape(486, false), 1);
    EXPECT_EQ(engine.Coefficients()[0], -1);
    EXPECT_EQ(engine.Coefficients()[8], -1);
}

TEST(DveGeometry, MosaicRemaindersAndTheirUse)
{
    CDveGeometry engine;
    // The remainder table is read only after SetDefaults has run on this engine.
    EXPECT_EQ(engine.SetDefaults(), 8);
    uint32_t expected[32] = {};
    const uint32_t nonZero[][2] = {{6, 1},   {10, 6}, {12, 8}, {13, 8}, {16, 11}, {18, 2}, {20, 15}, {21, 6},
                                   {22, 16}, {24, 5}, {25, 8}, {26, 9}, {27, 8},  {28, 5}, {30, 24}, {31, 16}};
    // Each pair is written as index and value; every index not listed stays 0.
    for (const auto& e : nonZero) expected[e[0]] = e[1];
    EXPECT_EQ(std::vector<uint32_t>(engine.Remainders(), engine.Remainders() + 32), std::vector<uint32_t>(expected, expected + 32));

    // Mosaic 6 on the default placement: one step per 7-pixel block, the
    // line's end completing the last block, no per-line vertical drift.
    const double d[15] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0};
    DveVideoShape shape = Shape(486, false);
    shape.mosaic = 6;
    engine.ComputeTransform(shape, Record(d));
    engine.ComputeFieldCoefficients(shape, 1);
    const int32_t* c = engine.Coefficients();
    EXPECT_EQ(c[6], 2048 * 7);
    // The default field-1 value is -1474560, and the mosaic takes one more step of 2048 off it:
    // -1474560 - 2048 = -1476608.
    EXPECT_EQ(c[7], -720 * 2048 - 1 * 2048);
    // Without mosaic this coefficient is 0; here it becomes -3072.
    EXPECT_EQ(c[4], -512 * 6);
    EXPECT_EQ(c[10], 0);
    // Without mosaic the default's coefficient 11 is 4096, and here it is 16384.
    EXPECT_EQ(c[11], 2 * 4 * 2048);
    // Field 1's default start of 4096 becomes 4096 - 12288 = -8192.
    EXPECT_EQ(c[8], 4096 - 4096 * 3);
}

TEST(DveGeometry, TilingLiftsTheVerticalStartAboveZero)
{
    CDveGeometry engine;
    engine.SetDefaults();
    // Element 1 is the vertical position, as the shrunk-and-moved reference case shows, and with
    // the picture at half size the vertical start comes out negative.
    const double d[15] = {0, 0.5, 0, 0, 0, 0, 0.5, 0.5, 1, 0, 0, 1, 0, 0, 0};
    DveVideoShape shape = Shape(486, false);
    engine.ComputeTransform(shape, Record(d));
    engine.ComputeFieldCoefficients(shape, 0);
    const int32_t plain = engine.Coefficients()[8];
    ASSERT_LT(plain, 0);
    shape.tiling = true;
    // Only the coefficients are recomputed, so the tiling flag is read from the shape at this step
    // without a new transform.
    engine.ComputeFieldCoefficients(shape, 0);
    const int32_t tiled = engine.Coefficients()[8];
    // The start must land in [0, 4096 × 486) = [0, 1990656) and differ from the plain start by
    // whole multiples of that span.
    EXPECT_GE(tiled, 0);
    EXPECT_LT(tiled, 4096 * 486);
    EXPECT_EQ((tiled - plain) % (4096 * 486), 0);
}

TEST(DveGeometryDeathTest, SeventeenRowsEndTheProcess)
{
    ZAR_DVE_MATRIX m{};
    // EXPECT_EXIT runs the call in a child process, and 17 rows must end that process with exit
    // code 3.
    EXPECT_EXIT(dvematrix::Identity(m, 17), ::testing::ExitedWithCode(3), "");
    // Sixteen rows is accepted, and the call sets both the row count and a diagonal of ones to its
    // last element.
    dvematrix::Identity(m, 16);
    EXPECT_EQ(m.Rows, 16u);
    EXPECT_DOUBLE_EQ(m.Elements[15][15], 1.0);
}

}  // namespace
