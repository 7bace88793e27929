// The ZarDve... setting exports, run in the library's frame: the frame has
// found the board and tested the record at its size; the settings take the
// DVE lock themselves.

#include "lib/api/zar_export_frame.h"
#include "zar_dve_geometry.h"
#include "zar_dve_settings.h"

namespace {

// Casts the untyped record pointer to its record type; nothing is checked here.
template <class Record>
Record* As(void* record)
{
    return static_cast<Record*>(record);
}

// Defines one group's set and get bodies. Each passes the board's connection and the typed record
// to dve::Set<group> or dve::Get<group>; token pasting forms names such as DoZarDveSetFreeze.
#define ZAR_DVE_PAIR(group, Record)                                                                          \
    int32_t DoZarDveSet##group(const ExportCall& call, void* record)                                         \
    {                                                                                                        \
        return dve::Set##group(*call.connection, As<Record>(record));                                        \
    }                                                                                                        \
    int32_t DoZarDveGet##group(const ExportCall& call, void* record)                                         \
    {                                                                                                        \
        return dve::Get##group(*call.connection, As<Record>(record));                                        \
    }

// Nine groups, each with one setter and one getter.
ZAR_DVE_PAIR(Freeze, ZAR_DVE_FREEZE)
ZAR_DVE_PAIR(Perspective, ZAR_DVE_PERSPECTIVE)
ZAR_DVE_PAIR(2DFilter, ZAR_DVE_2D_FILTER)
ZAR_DVE_PAIR(Key, ZAR_DVE_KEY)
ZAR_DVE_PAIR(Border, ZAR_DVE_BORDER)
ZAR_DVE_PAIR(PixelEffect, ZAR_DVE_PIXEL_EFFECT)
ZAR_DVE_PAIR(Cropping, ZAR_DVE_CROPPING)
ZAR_DVE_PAIR(TrailShadow, ZAR_DVE_TRAIL_SHADOW)
ZAR_DVE_PAIR(Warp, ZAR_DVE_WARP)

// The geometry engine's three transforms: rotation and position, view,
// composed, each as rows, columns and the rows x columns elements.
int32_t DoZarDveGetTransformMatrices(const ExportCall&, void* first, void* second, void* third)
{
    // All three destinations are checked at the matrix size before any is written, so one bad
    // pointer leaves the others untouched.
    void* records[3] = {first, second, third};
    for (void* r : records)
        if (!r || IsBadWritePtr(r, sizeof(ZAR_DVE_MATRIX))) return ZAR_E_BAD_ARGUMENT;
    // The lock is held while all three matrices are copied, so they come from the engine together.
    dve::LockGuard guard;
    const ZAR_DVE_MATRIX* from[3] = {&DveGeometry().RotationAndPosition(), &DveGeometry().View(), &DveGeometry().Composed()};
    // Copied in order: rotation and position, then view, then composed.
    for (int i = 0; i < 3; ++i) dvematrix::Copy(*static_cast<ZAR_DVE_MATRIX*>(records[i]), *from[i]);
    return ZAR_OK;
}

int32_t DoZarDveInitPerspectiveLut(const ExportCall& call) { return dve::InitPerspectiveLut(*call.connection); }

int32_t DoZarDveGetBorderPreview(const ExportCall& call, void* border, void* colours)
{
    // The colour buffer is 256 bytes, which holds 64 uint32_t colours.
    if (!colours || IsBadWritePtr(colours, 256)) return ZAR_E_BAD_ARGUMENT;
    return dve::GetBorderPreview(*call.connection, As<ZAR_DVE_BORDER>(border), static_cast<uint32_t*>(colours));
}

// Writes the capabilities word for the effect and gives ZAR_OK for every effect value.
int32_t DoZarDveGetCapabilities(const ExportCall&, uint32_t effect, void* result)
{
    *static_cast<uint32_t*>(result) = dve::Capabilities(effect);
    return ZAR_OK;
}

int32_t DoZarDveScrubKeyFrame(const ExportCall& call, void* frame, uint32_t capture)
{
    return dve::ScrubKeyFrame(*call.connection, As<ZAR_DVE_KEY_FRAME>(frame), capture);
}

}  // namespace

// Must be defined before the include, so that the groups header expands its DVE entries with
// ZAR_DEFINE_EXPORT.
#define ZAR_EXPAND_DVE ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)
