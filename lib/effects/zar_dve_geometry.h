// The DVE geometry engine: a perspective record becomes the transform the
// board's DVE applies to the picture (a rotation-and-position transform, a
// view transform, their composition in raster coordinates) and, per field,
// the 12 fixed-point coefficients the perspective register record carries.
// One engine serves every board of the process; it keeps every matrix in
// place, so nothing is allocated per call.
#pragma once

#include <cstdint>

#include "include/zardll.h"

class CBoardConnection;

// The engine's matrix, also the record ZarDveGetTransformMatrices fills:
// rows, columns, then 16 x 16 doubles row-major (a row is 16 doubles
// whatever the columns).
#pragma pack(push, 4)
struct ZAR_DVE_MATRIX {
    uint32_t Rows;
    uint32_t Columns;
    double Elements[16][16];
};
#pragma pack(pop)
static_assert(sizeof(ZAR_DVE_MATRIX) == 2056);

namespace dvematrix {
inline constexpr uint32_t kMaxSize = 16;
// Each ends the process ("Invalid Matrix Operaton") for a size above 16:
// a larger matrix is a fault of the caller, never of its data.
void Identity(ZAR_DVE_MATRIX& m, uint32_t size);
void Copy(ZAR_DVE_MATRIX& to, const ZAR_DVE_MATRIX& from);
void Multiply(ZAR_DVE_MATRIX& to, const ZAR_DVE_MATRIX& a, const ZAR_DVE_MATRIX& b);
}  // namespace dvematrix

// What the engine needs of a board: its lines and picture shape.
struct DveVideoShape {
    uint32_t frameLines = 486;  // active lines of a frame: 486 or 576
    bool pal = false;           // 625 lines
    bool wide = false;          // a 16:9 picture
    bool tiling = false;        // the perspective record's second flag (bytes 124)
    uint32_t mosaic = 0;        // the pixel effect's third word, 0 … 31
};

enum : uint32_t { kDveCoefficients = 12, kDveRemainders = 32 };

class CDveGeometry {
public:
    CDveGeometry();
    CDveGeometry(const CDveGeometry&) = delete;
    CDveGeometry& operator=(const CDveGeometry&) = delete;

    // Fills the mosaic remainder table; returns 8.
    int SetDefaults();

    // The three transforms from a 128-byte perspective record.
    void ComputeTransform(const DveVideoShape& shape, const ZAR_DVE_PERSPECTIVE& record);
    // The board's shape from its shared record.
    void ComputeTransform(const CBoardConnection& connection, const ZAR_DVE_PERSPECTIVE& record);
    // The 12 coefficients of field 0 or 1 from the composed transform.
    void ComputeFieldCoefficients(const DveVideoShape& shape, uint32_t field);

    const ZAR_DVE_MATRIX& Composed() const { return m_matrices[kComposed]; }
    const ZAR_DVE_MATRIX& RotationAndPosition() const { return m_matrices[kRotationAndPosition]; }
    const ZAR_DVE_MATRIX& View() const { return m_matrices[kView]; }
    const int32_t* Coefficients() const { return m_coefficients; }
    const uint32_t* Remainders() const { return m_remainders; }

private:
    enum : uint32_t { kWorkA = 0, kWorkB = 1, kComposed = 15, kRotationAndPosition = 16, kView = 17, kMatrices = 18 };

    ZAR_DVE_MATRIX m_matrices[kMatrices];
    uint32_t m_remainders[kDveRemainders] = {};
    double m_aspect = 0.75;
    double m_lines = 486;
    double m_cofactors[9] = {};
    int32_t m_coefficients[kDveCoefficients] = {};
};

// The process's engine (in the application object's place).
CDveGeometry& DveGeometry();

// A DVE shape of a board's shared record.
DveVideoShape DveShapeOf(const ZAR_BOARD_SHARED& shared);
