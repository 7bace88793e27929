// The key-frame DVE builder.

#include "zar_dve_key_frame_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/core/zar_connection.h"
#include "zar_dve_settings.h"
#include "zar_dve_spline_families.h"

namespace {

// The u32 is copied out at its byte offset, so a header or record field at any alignment reads
// without breaking aliasing rules.
uint32_t Word(const void* p, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}
// A double is read the same way; the tension at offset 16 of the header comes through here.
double Double(const void* p, uint32_t offset)
{
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

// Warp block fields, by byte offset.
void ClampD(ZAR_DVE_WARP& w, uint32_t offset, double lo, double hi)
{
    // The double at a byte offset into the warp words is read, held to lo … hi by std::clamp and
    // written back in place.
    auto* p = reinterpret_cast<uint8_t*>(w.Words) + offset;
    double v;
    std::memcpy(&v, p, sizeof v);
    v = std::clamp(v, lo, hi);
    std::memcpy(p, &v, sizeof v);
}
void WrapD(ZAR_DVE_WARP& w, uint32_t offset)
{
    auto* p = reinterpret_cast<uint8_t*>(w.Words) + offset;
    double v;
    std::memcpy(&v, p, sizeof v);
    // Only values outside 0 … 1 lose their floor: 1.25 becomes 0.25 and -0.25 becomes 0.75, while
    // 0 and 1 themselves stay.
    if (v < 0 || v > 1) v -= std::floor(v);
    std::memcpy(p, &v, sizeof v);
}
void ClampI(ZAR_DVE_WARP& w, uint32_t offset, int32_t hi)
{
    // The byte offset divided by 4 picks the word, so offsets must be multiples of 4; -3 becomes 0
    // and 200 with hi 127 becomes 127.
    int32_t& v = reinterpret_cast<int32_t&>(w.Words[offset / 4]);
    v = std::clamp(v, 0, hi);
}

// A copy of sizeof(Record) bytes from the family's block, so the block pointer need not be aligned
// for the record type.
template <class Record>
Record Block(const uint8_t* state)
{
    Record r;
    std::memcpy(&r, state, sizeof r);
    return r;
}

// The eight families of one build, fed and prepared in the one order.
struct Families {
    // The trail family gets half the NTSC or PAL active lines (243 or 288), the crop family one
    // less than the frame's lines (485 or 575), and the warp family also gets the word at the
    // first record's warp offset.
    Families(const uint8_t* first, bool pal)
        : warp(Word(first, dvekf::kWarp), first), perspective(first), trail(first, pal ? 288 : 243), key(first),
          border(first), pixel(first), crop(first, pal ? 575 : 485), freeze(first)
    {
    }
    CWarpSplines warp;
    CPerspectiveSplines perspective;
    CTSSplines trail;
    CKeySplines key;
    CBdrSplines border;
    CPixelSplines pixel;
    CCropSplines crop;
    CFreezeSplines freeze;

    void AddKey(const uint8_t* r, double time)
    {
        perspective.AddKey(r, time);
        warp.AddKey(r, time);
        trail.AddKey(r, time);
        key.AddKey(r, time);
        border.AddKey(r, time);
        pixel.AddKey(r, time);
        crop.AddKey(r, time);
        freeze.AddKey(r, time);
    }
    // The && stops at the first family that fails, leaving the later ones unprepared; the build
    // then gives ZAR_E_NO_MEMORY.
    bool Prepare(uint32_t n, double tension, uint32_t kind)
    {
        return perspective.Prepare(n, tension, kind) && warp.Prepare(n, tension, kind) &&
               trail.Prepare(n, tension, kind) && key.Prepare(n, tension, kind) && border.Prepare(n, tension, kind) &&
               pixel.Prepare(n, tension, kind) && crop.Prepare(n, tension, kind) && freeze.Prepare(n, tension, kind);
    }
};

}  // namespace

void DveClampWarp(ZAR_DVE_WARP& w)
{
    // Word 0 is the warp type, and each case clamps that type's own byte offsets: type 5 has an
    // integer at 20 capped at 15, while types 6 and 7 have a double there. Any other type passes
    // through unchanged.
    switch (w.Words[0]) {
    case 1:
    case 2:
        ClampD(w, 4, 0.01, 0.5);
        ClampD(w, 12, -2, 2);
        ClampI(w, 40, 127);
        ClampD(w, 48, 1, 10);
        break;
    case 3:
        ClampD(w, 4, 0.01, 5);
        ClampI(w, 44, 127);
        ClampD(w, 48, 1, 10);
        break;
    case 4:
        ClampD(w, 4, 0, 1);
        ClampD(w, 12, 0, 10);
        ClampD(w, 28, 0.01, 2.5);
        ClampI(w, 68, 127);
        // Wrapping runs after the clamps; no case clamps the same offset it wraps.
        WrapD(w, 20);
        break;
    case 5:
        ClampD(w, 4, 0, 1);
        ClampD(w, 12, 0, 1);
        ClampI(w, 20, 15);
        break;
    case 6:
    case 7:
        ClampD(w, 4, 0, 1);
        ClampD(w, 12, 0, 1);
        ClampD(w, 20, 0, 10);
        ClampI(w, 36, 127);
        WrapD(w, 28);
        break;
    default:
        break;
    }
}

int32_t BuildDveKeyFrameMove(CDveMoveNodes& move, CBoardConnection& c, const void* header)
{
    using namespace dvekflist;
    // The 60-byte header is tested for write access, although the build only reads it.
    if (!header || IsBadWritePtr(const_cast<void*>(header), kHeaderSize)) return ZAR_E_BAD_ARGUMENT;
    const uint32_t n = Word(header, kCount);
    // One record makes the knot time 0/0 and none leaves nothing to sample.
    if (n < 2) return ZAR_E_BAD_ARGUMENT;
    // Two fields per record: three records make fields 0 … 5.
    const uint32_t fields = 2 * n;
    move.fields = fields;
    // A name word of 0 leaves the move unnamed; a nonzero one must point at readable text or the
    // build fails.
    if (const uint32_t name = Word(header, kName)) {
        if (!dvemove::ReadName(name, move.name)) return ZAR_E_BAD_ARGUMENT;
        move.named = true;
    }
    auto* records = reinterpret_cast<uint8_t*>(uintptr_t(Word(header, kRecords)));
    // The 64-bit product cannot wrap before the UINT32_MAX test, so a huge count cannot pass as a
    // small byte range.
    const uint64_t bytes = uint64_t(n) * dvekf::kRecordSize;
    if (!records || bytes > UINT32_MAX || IsBadWritePtr(records, UINT_PTR(bytes))) return ZAR_E_BAD_ARGUMENT;
    const uint32_t interpolation = Word(header, kInterpolation);
    const double tension = Double(header, kTension);
    const uint32_t endMode = Word(header, kEndMode);
    if (interpolation > 1) return ZAR_E_BAD_ARGUMENT;
    // Tension is checked only for spline interpolation; the negated range test also rejects NaN.
    if (interpolation == 1 && !(tension >= 0 && tension <= 1)) return ZAR_E_BAD_ARGUMENT;
    if (endMode != 0 && endMode != kDveEndTrailOff) return ZAR_E_BAD_ARGUMENT;
    const bool pal = dvemove::IsPal(c);

    // The position list starts with the first record's perspective at field 1.
    dve::SetFieldParity(1);
    const auto start = Block<ZAR_DVE_PERSPECTIVE>(records + dvekf::kPerspective);
    if (int32_t r = dve::SetPerspective(c, &start)) return r;
    // The first record's perspective gives the list a node at field 1 even if no perspective key
    // changes; a node the loop stores at field 1 replaces it.
    dvemove::StorePx(move, c, 1);

    Families families(records, pal);
    // Key k sits at 2k/(2n-2) = k/(n-1), so the keys span 0 … 1: three records give 0, 0.5 and 1.
    // The n < 2 test keeps the divisor nonzero.
    for (uint32_t k = 0; k < n; ++k) families.AddKey(records + k * dvekf::kRecordSize, 2.0 * k / (2.0 * n - 2));
    const uint32_t kind = interpolation == 1 ? CSplineCurve::kSpline : CSplineCurve::kLinear;
    if (!families.Prepare(fields, tension, kind)) return ZAR_E_NO_MEMORY;

    for (uint32_t f = 0; f < fields; ++f) {
        dve::SetFieldParity(f);
        // Both fields of a frame evaluate into that frame's record, which is how the caller's
        // records are rewritten.
        uint8_t* r = records + (f / 2) * dvekf::kRecordSize;
        bool perspective, warp, trail, key, border, pixel, crop, freeze;
        const uint8_t* block = families.perspective.Evaluate(r, f, perspective);
        if (perspective) {
            const auto p = Block<ZAR_DVE_PERSPECTIVE>(block);
            if (int32_t e = dve::SetPerspective(c, &p)) return e;
        }
        block = families.warp.Evaluate(r, f, warp);
        if (warp) {
            auto w = Block<ZAR_DVE_WARP>(block);
            // Keys and interpolated values alike are held to the warp type's limits before the
            // setter sees them.
            DveClampWarp(w);
            if (int32_t e = dve::SetWarp(c, &w)) return e;
        }
        block = families.trail.Evaluate(r, f, trail);
        if (trail) {
            const auto t = Block<ZAR_DVE_TRAIL_SHADOW>(block);
            if (int32_t e = dve::SetTrailShadow(c, &t)) return e;
        }
        block = families.key.Evaluate(r, f, key);
        if (key) {
            const auto k = Block<ZAR_DVE_KEY>(block);
            if (int32_t e = dve::SetKey(c, &k)) return e;
        }
        block = families.border.Evaluate(r, f, border);
        if (border) {
            const auto b = Block<ZAR_DVE_BORDER>(block);
            if (int32_t e = dve::SetBorder(c, &b)) return e;
        }
        block = families.pixel.Evaluate(r, f, pixel);
        if (pixel) {
            const auto p = Block<ZAR_DVE_PIXEL_EFFECT>(block);
            if (int32_t e = dve::SetPixelEffect(c, &p)) return e;
        }
        block = families.crop.Evaluate(r, f, crop);
        if (crop) {
            const auto p = Block<ZAR_DVE_CROPPING>(block);
            if (int32_t e = dve::SetCropping(c, &p)) return e;
        }
        block = families.freeze.Evaluate(r, f, freeze);
        if (freeze) {
            auto z = Block<ZAR_DVE_FREEZE>(block);
            const bool last = f == fields - 1;
            if (z.Words[0] == 3) {
                // A strobe: off every 2 x interval fields and on the last.
                if (z.Words[2] == 0) return ZAR_E_BAD_ARGUMENT;
                // With interval 3, fields 0, 6, 12 … and the last field are set to mode 0 and
                // every other field to mode 2 with word 1 cleared. The 64-bit product keeps a
                // large interval from wrapping to 0.
                if (last || f % (2 * uint64_t(z.Words[2])) == 0) {
                    z.Words[0] = 0;
                } else {
                    z.Words[0] = 2;
                    z.Words[1] = 0;
                }
            } else if (last || f < 2) {
                z.Words[0] = 0;
            }
            if (int32_t e = dve::SetFreeze(c, &z)) return e;
        }
        // Which node arrays get a node follows which families flagged this field; key, border,
        // pixel effect and freeze share the one Us record.
        if (key || border || pixel || freeze) dvemove::StoreUs(move, c, f);
        if (perspective) dvemove::StorePx(move, c, f);
        if (warp || crop) dvemove::StoreWp(move, c, f);
        if (trail) dvemove::StoreDs(move, c, f);
    }

    dve::SetFieldParity(fields);
    dvemove::ClosePositionList(move, pal);
    // In trail-off end mode, a zeroed trail/shadow record is set and stored at the last field,
    // replacing any node the loop put there.
    if (endMode == kDveEndTrailOff) {
        const ZAR_DVE_TRAIL_SHADOW off{};
        if (int32_t e = dve::SetTrailShadow(c, &off)) return e;
        dvemove::StoreDs(move, c, fields - 1);
    }
    return ZAR_OK;
}
