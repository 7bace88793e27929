// The geometry engine. Matrices act on column vectors (x, y, z, 1); the
// picture lies in the plane z = 0, centred on the origin, 1 wide and
// 'aspect' high. Raster coordinates are (pixel / 720, line / 720).

#include "zar_dve_geometry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/core/zar_connection.h"
#include "platform/user/user.h"

namespace {

constexpr double kDegrees = 0.01745329252;
constexpr double kGuard = 1e-10;
constexpr double kRound = 0.49999999999;

// A divisor held away from 0 (0 counts as positive).
double Guarded(double d)
{
    if (d >= 0 && d < kGuard) return kGuard;
    if (d < 0 && d > -kGuard) return -kGuard;
    return d;
}

// Half away from zero, just short of it at exact halves.
int32_t Rnd(double x)
{
    return static_cast<int32_t>(static_cast<int64_t>(x > 0 ? x + kRound : x - kRound));
}

[[noreturn]] void InvalidMatrix()
{
    MessageBoxA(nullptr, "Invalid Matrix Operaton", nullptr, MB_ICONSTOP);
    std::_Exit(3);
}

void CheckSize(uint32_t rows, uint32_t columns)
{
    if (rows > dvematrix::kMaxSize || columns > dvematrix::kMaxSize) InvalidMatrix();
}

double Double(const ZAR_DVE_PERSPECTIVE& record, uint32_t index)
{
    double d;
    std::memcpy(&d, reinterpret_cast<const uint8_t*>(&record) + 8 * index, sizeof d);
    return d;
}

// A 4 x 4 matrix from its 16 elements, row by row.
void Set4(ZAR_DVE_MATRIX& m, const double (&e)[16])
{
    dvematrix::Identity(m, 4);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 4; ++c) m.Elements[r][c] = e[4 * r + c];
}

// Rz(g) Ry(b) Rx(a) as a 3 x 3 block (row-major).
void Rotation(double a, double b, double g, double (&out)[9])
{
    const double ca = std::cos(a * kDegrees), sa = std::sin(a * kDegrees);
    const double cb = std::cos(b * kDegrees), sb = std::sin(b * kDegrees);
    const double cg = std::cos(g * kDegrees), sg = std::sin(g * kDegrees);
    const double m[9] = {cb * cg, sa * sb * cg - ca * sg, ca * sb * cg + sa * sg,
                         cb * sg, sa * sb * sg + ca * cg, ca * sb * sg - sa * cg,
                         -sb,     sa * cb,                ca * cb};
    std::memcpy(out, m, sizeof m);
}

}  // namespace

namespace dvematrix {

void Identity(ZAR_DVE_MATRIX& m, uint32_t size)
{
    CheckSize(size, size);
    m.Rows = m.Columns = size;
    for (uint32_t r = 0; r < size; ++r)
        for (uint32_t c = 0; c < size; ++c) m.Elements[r][c] = r == c ? 1.0 : 0.0;
}

void Copy(ZAR_DVE_MATRIX& to, const ZAR_DVE_MATRIX& from)
{
    if (&to == &from) return;
    CheckSize(from.Rows, from.Columns);
    to.Rows = from.Rows;
    to.Columns = from.Columns;
    for (uint32_t r = 0; r < from.Rows; ++r)
        for (uint32_t c = 0; c < from.Columns; ++c) to.Elements[r][c] = from.Elements[r][c];
}

void Multiply(ZAR_DVE_MATRIX& to, const ZAR_DVE_MATRIX& a, const ZAR_DVE_MATRIX& b)
{
    CheckSize(a.Rows, b.Columns);
    CheckSize(a.Columns, b.Rows);
    if (a.Columns != b.Rows) InvalidMatrix();
    ZAR_DVE_MATRIX result;
    result.Rows = a.Rows;
    result.Columns = b.Columns;
    for (uint32_t r = 0; r < a.Rows; ++r)
        for (uint32_t c = 0; c < b.Columns; ++c) {
            double sum = 0;
            for (uint32_t k = 0; k < a.Columns; ++k) sum += a.Elements[r][k] * b.Elements[k][c];
            result.Elements[r][c] = sum;
        }
    to.Rows = result.Rows;
    to.Columns = result.Columns;
    for (uint32_t r = 0; r < result.Rows; ++r)
        for (uint32_t c = 0; c < result.Columns; ++c) to.Elements[r][c] = result.Elements[r][c];
}

}  // namespace dvematrix

CDveGeometry::CDveGeometry()
{
    std::memset(m_matrices, 0, sizeof m_matrices);
    dvematrix::Identity(m_matrices[kComposed], 4);
    dvematrix::Identity(m_matrices[kRotationAndPosition], 4);
    dvematrix::Identity(m_matrices[kView], 4);
}

int CDveGeometry::SetDefaults()
{
    // The pixels that complete the last mosaic block of a 720-pixel line.
    for (uint32_t m = 0; m < kDveRemainders; ++m) m_remainders[m] = ((m + 1) - 720 % (m + 1)) % (m + 1);
    return 8;
}

void CDveGeometry::ComputeTransform(const CBoardConnection& connection, const ZAR_DVE_PERSPECTIVE& record)
{
    DveVideoShape shape;
    if (connection.m_pShared) shape = DveShapeOf(*connection.m_pShared);
    ComputeTransform(shape, record);
}

void CDveGeometry::ComputeTransform(const DveVideoShape& shape, const ZAR_DVE_PERSPECTIVE& record)
{
    double d[15];
    for (uint32_t i = 0; i < 15; ++i) d[i] = Double(record, i);
    m_aspect = shape.wide ? 0.5625 : 0.75;
    m_lines = shape.frameLines;
    const double p = 720 * m_aspect / m_lines;  // the pixel ratio
    const double h = m_lines / 1440;

    // B: scale, rotate about x, y, z, then place.
    double r[9];
    Rotation(d[3], d[4], d[5], r);
    const double b[16] = {r[0] * d[6], r[1] * d[7], r[2], d[0],
                          r[3] * d[6], r[4] * d[7], r[5], d[1] * m_aspect,
                          r[6] * d[6], r[7] * d[7], r[8], d[2],
                          0,           0,           0,    1};
    Set4(m_matrices[kRotationAndPosition], b);

    // C: the view from the eye point (d9, d10, D) looking along the
    // negated view angles, with perspective strength f.
    const double f = Guarded(d[8] * 0.5);
    const double eyeDistance = Guarded(d[11] / f);
    double v[9];
    Rotation(-d[12], -d[13], -d[14], v);
    const double k[9] = {1, 0, -d[9] / eyeDistance, 0, 1, -d[10] / eyeDistance, 0, 0, 1};
    double kv[9];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) kv[3 * i + j] = k[3 * i] * v[j] + k[3 * i + 1] * v[3 + j] + k[3 * i + 2] * v[6 + j];
    const double eye[3] = {d[9], d[10], eyeDistance};
    double c[16];
    for (uint32_t i = 0; i < 3; ++i) {
        c[4 * i] = kv[3 * i];
        c[4 * i + 1] = kv[3 * i + 1];
        c[4 * i + 2] = kv[3 * i + 2];
        c[4 * i + 3] = -(kv[3 * i] * eye[0] + kv[3 * i + 1] * eye[1] + kv[3 * i + 2] * eye[2]);
    }
    for (uint32_t j = 0; j < 4; ++j) c[12 + j] = -f * c[8 + j];
    Set4(m_matrices[kView], c);

    // A = M C B Q: raster coordinates in, raster coordinates out.
    const double q[16] = {1, 0, 0, -0.5, 0, p, 0, -h * p, 0, 0, 1, 0, 0, 0, 0, 1};
    const double m[16] = {1, 0, 0, 0.5, 0, 1 / p, 0, h, 0, 0, 1, 0, 0, 0, 0, 1};
    ZAR_DVE_MATRIX& work = m_matrices[kWorkA];
    ZAR_DVE_MATRIX& factor = m_matrices[kWorkB];
    Set4(factor, q);
    dvematrix::Multiply(work, m_matrices[kRotationAndPosition], factor);
    dvematrix::Multiply(work, m_matrices[kView], work);
    Set4(factor, m);
    dvematrix::Multiply(m_matrices[kComposed], factor, work);
}

void CDveGeometry::ComputeFieldCoefficients(const DveVideoShape& shape, uint32_t field)
{
    const auto& a = m_matrices[kComposed].Elements;
    // The homography of the plane z = 0 and its adjugate, which maps an
    // output point back to the input picture.
    double k[9] = {
        a[1][1] * a[3][3] - a[1][3] * a[3][1], a[0][3] * a[3][1] - a[0][1] * a[3][3], a[0][1] * a[1][3] - a[0][3] * a[1][1],
        a[1][3] * a[3][0] - a[1][0] * a[3][3], a[0][0] * a[3][3] - a[0][3] * a[3][0], a[0][3] * a[1][0] - a[0][0] * a[1][3],
        a[1][0] * a[3][1] - a[1][1] * a[3][0], a[0][1] * a[3][0] - a[0][0] * a[3][1], a[0][0] * a[1][1] - a[0][1] * a[1][0],
    };
    int32_t* c = m_coefficients;
    auto notVisible = [c] {
        c[0] = c[4] = c[8] = -1;
        c[2] = c[3] = c[6] = c[7] = c[10] = c[11] = 0;
    };

    // The depth row at the four output corners: its sign is taken from the
    // corner of largest magnitude, so that the visible picture has positive
    // depth, and it is scaled so that the largest corner is 1/2.
    const double corners[4] = {k[8], k[6] + k[8], k[6] + k[7] + k[8], k[7] + k[8]};
    double extreme = corners[0];
    for (double w : corners)
        if (std::fabs(w) > std::fabs(extreme)) extreme = w;
    if (extreme < 0)
        for (double& e : k) e = -e;
    const double largest = std::fabs(extreme);
    if (2 * largest < 1e-5) return notVisible();
    for (double& e : k) e /= 2 * largest;
    std::memcpy(m_cofactors, k, sizeof k);

    // A picture wholly off the output on one side is not drawn.
    const double w[4] = {Guarded(a[3][3]), Guarded(a[3][0] + a[3][3]), Guarded(a[3][0] + a[3][1] + a[3][3]),
                         Guarded(a[3][1] + a[3][3])};
    const double u[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    bool allBelow[2] = {true, true}, allBeyond[2] = {true, true};
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t axis = 0; axis < 2; ++axis) {
            const double x = (a[axis][0] * u[i][0] + a[axis][1] * u[i][1] + a[axis][3]) / w[i];
            allBelow[axis] = allBelow[axis] && x < -2;
            allBeyond[axis] = allBeyond[axis] && x >= 3;
        }
    if (allBelow[0] || allBelow[1] || allBeyond[0] || allBeyond[1]) return notVisible();

    const uint32_t m = shape.mosaic & 31;
    const bool lowerFirst = shape.pal ? field == 1 : field == 0;
    constexpr double kDepth = 1048576.0, kPosition = 4096.0;

    // Depth, 20 fractional bits: per frame line (c1), per pixel (c2), from
    // the end of one field line to the start of the next (c3).
    c[0] = Rnd(kDepth * k[8]);
    c[2] = Rnd(kDepth * k[6] / 720);
    c[1] = Rnd(kDepth * k[7] / 720);
    if (lowerFirst) c[0] += c[1];
    c[0] += Rnd(2 * kDepth * k[7] / 720);
    c[3] = Rnd(2 * kDepth * k[7] / 720) - 720 * c[2];

    // Horizontal input position, 12 fractional bits, one step per mosaic block.
    c[4] = Rnd(kPosition * 720 * k[2]);
    const int32_t step = Rnd(kPosition * k[0]);
    c[6] = step * int32_t(m + 1);
    c[5] = Rnd(kPosition * k[1]);
    if (lowerFirst) c[4] += c[5];
    c[4] += Rnd(2 * kPosition * k[1]);
    c[7] = Rnd(2 * kPosition * k[1]) - 720 * step - int32_t(m_remainders[m]) * step;
    c[4] -= int32_t(512 * m);

    // Vertical input position, 12 fractional bits.
    c[8] = Rnd(kPosition * 720 * k[5]);
    c[10] = m ? 0 : Rnd(kPosition * k[3]);
    c[11] = Rnd(2 * double((m >> 1) + 1) * kPosition * k[4]);
    c[9] = Rnd(kPosition * k[4]);
    if (lowerFirst) c[8] += c[9];
    c[8] += Rnd(2 * kPosition * k[4]);
    c[11] -= 720 * c[10];
    c[8] -= int32_t(4096 * (m >> 1));

    if (shape.tiling) {
        const int32_t frame = Rnd(kPosition * m_lines);
        while (c[8] < 0 && frame > 0) c[8] += frame;
    }
}

CDveGeometry& DveGeometry()
{
    static CDveGeometry engine;
    return engine;
}

DveVideoShape DveShapeOf(const ZAR_BOARD_SHARED& shared)
{
    DveVideoShape shape;
    shape.pal = shared.Standard == 625;
    shape.frameLines = shape.pal ? 576 : 486;
    shape.wide = shared.DveWidePicture != 0;
    uint32_t word;
    std::memcpy(&word, shared.DvePerspective + 124, sizeof word);
    shape.tiling = word != 0;
    std::memcpy(&word, shared.DvePixelEffect + 8, sizeof word);
    shape.mosaic = word & 31;
    return shape;
}
