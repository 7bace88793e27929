// The static-parameter DVE builder.

#include "zar_dve_static_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "lib/core/zar_connection.h"
#include "zar_dve_key_frame_builder.h"
#include "zar_dve_settings.h"

using namespace dvestatic;

namespace {

// Reads a 32-bit word at any byte offset through memcpy, so the offset needs no alignment.
uint32_t GetU(const void* p, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}
double GetD(const void* p, uint32_t offset)
{
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

// Moves values closer to zero than 1e-10 out to ±1e-10 and keeps their sign, so a later 1/d never
// divides by zero. For example, 1/Guarded(0) is 1e10.
double Guarded(double d)
{
    if (d >= 0 && d < 1e-10) return 1e-10;
    if (d < 0 && d > -1e-10) return -1e-10;
    return d;
}

// A block the record addresses, readable at its size; null when not.
const uint8_t* Block(const uint8_t* record, uint32_t offset, uint32_t bytes)
{
    // The 32-bit word at the offset is taken as the block's address. A zero word, or an address
    // not readable for 'bytes' bytes, gives null, and the callers turn that into
    // ZAR_E_BAD_ARGUMENT.
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(GetU(record, offset)));
    return p && !IsBadReadPtr(p, bytes) ? p : nullptr;
}

// Copies sizeof(Record) bytes, so the size the caller checked with Block must cover the record
// type.
template <class Record>
Record Copy(const uint8_t* p)
{
    Record r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

// The border motion block: the non-size fields of the border, the start
// and end sizes, the motion mode and the fraction of the move it takes.
struct BorderMotion {
    uint32_t fields[7];  // enable, ramp pattern, invert, colour, softness, level, aspect lock
    int32_t startWidth, startHeight, endWidth, endHeight;
    // 0 keeps the start size; 1 reaches the end size after 'fraction' of the progress; 2 holds the
    // start size until the last 'fraction' of it. Values above 2 are refused before anything is
    // set.
    uint32_t mode;
    double fraction;

    // Width and height are stored as unsigned words, so a negative size passes through as its bit
    // pattern.
    ZAR_DVE_BORDER Border(int32_t width, int32_t height) const
    {
        // The setter's order: enable, ramp, invert, colour, width, height, softness, level, aspect lock.
        return {{fields[0], fields[1], fields[2], fields[3], uint32_t(width), uint32_t(height), fields[4], fields[5],
                 fields[6]}};
    }
};

enum : uint32_t { kPixelWords = 3 };

}  // namespace

// Two fields per frame reach full progress two fields before the end. For example, 25 frames give
// n = 50 and a step of 1/48, so fields 48 and 49 are both clamped to t = 1. A 1-frame move gives n
// = 2 and a step of 1/Guarded(0) = 1e10, so field 0 has t = 0 and field 1 is clamped to 1.
double DveStaticStep(uint32_t fields) { return 1 / Guarded(double(fields) - 2); }

double DveStaticProgress(uint32_t field, double step, uint32_t curve, double k, bool reverse)
{
    // A field number past the full-progress field still gives 1, never more.
    double t = std::min(field * step, 1.0);
    switch (curve) {
    case 1:
        // A half-cosine ease: t = 0.25 gives (1 - cos(π/4))/2 ≈ 0.146, and t = 0.5 stays 0.5.
        t = (1 - std::cos(kPi * t)) / 2;
        break;
    case 2:
        if (t != 0) {
            // sin(a)/a tends to 1 as a does to 0: k = 0 is t squared, as a
            // k just above 0 gives, not 0/0.
            const double a = kPi * k * t * t * t;
            const double ratio = a != 0 ? std::fabs(std::sin(a) / a) : 1.0;
            // At t = 1 this gives v = 1 whatever the ratio is, so the curve always ends at 1. A
            // larger k lowers the ratio before that point and so pulls v toward t.
            const double v = 1 - ratio * (1 - t);
            t = v * v;
        }
        break;
    case 3:
        t = t * t;
        break;
    case 4:
        // Rises fast early on; t = 0.25 gives 0.5.
        t = std::sqrt(t);
        break;
    default:
        break;
    }
    // Reversal is applied after shaping, so a reversed cosine runs from 1 down to 0.
    return reverse ? 1 - t : t;
}

int32_t BuildDveStaticMove(CDveMoveNodes& move, CBoardConnection& c, const void* recordAddress)
{
    // The constness is cast away because DvePrepareStaticWarp may write the spin fields back into
    // the record for effect 75, after its own write check.
    auto* record = static_cast<uint8_t*>(const_cast<void*>(recordAddress));
    if (!record || IsBadReadPtr(record, kRecordSize)) return ZAR_E_BAD_ARGUMENT;
    // The memcpy below copies sizeof(BorderMotion) bytes, which the 56 checked here must cover.
    const uint8_t* borderBlock = Block(record, kBorderMotion, 56);
    if (!borderBlock) return ZAR_E_BAD_ARGUMENT;
    BorderMotion border;
    std::memcpy(&border, borderBlock, sizeof border);
    if (border.mode > 2) return ZAR_E_BAD_ARGUMENT;
    const uint8_t* keyBlock = Block(record, kKey, 28);
    if (!keyBlock) return ZAR_E_BAD_ARGUMENT;
    const int32_t strength = int32_t(GetU(record, kStrength));
    if (strength < 0 || strength > 127) return ZAR_E_BAD_ARGUMENT;
    const uint32_t endMode = GetU(record, kEndMode);
    if (endMode != 0 && endMode != kDveEndTrailOff) return ZAR_E_BAD_ARGUMENT;
    // No fields, or more than 32 bits count, leave nothing to build.
    const uint32_t frames = GetU(record, kFrames);
    // For example, frames = 25 gives n = 50 fields, each with its own progress value.
    if (frames < 1 || frames > UINT32_MAX / 2) return ZAR_E_BAD_ARGUMENT;
    const uint32_t n = 2 * frames;
    // Every field holds a position node: a move longer than the item's
    // position list can hold is refused before anything is built.
    try {
        move.px.Reserve(n);
    } catch (const std::exception&) {
        return ZAR_E_BAD_ARGUMENT;
    }
    move.fields = n;
    // A nonzero word here is the name's address. A name that cannot be read fails the whole build.
    if (const uint32_t name = GetU(record, kName)) {
        if (!dvemove::ReadName(name, move.name)) return ZAR_E_BAD_ARGUMENT;
        move.named = true;
    }
    DveStaticParams params = DveStaticParams::From(record);
    // The video standard is only needed when the position list is closed, after the loop.
    const bool pal = dvemove::IsPal(c);

    // Step 2: the progress step, the working records.
    const double step = DveStaticStep(n);
    // Parity 0 makes the setters below the start state that step 9 stores as field 0.
    dve::SetFieldParity(0);
    DveStaticWork work;
    // Effect 47 interpolates between two perspectives the caller supplies, and it starts from the
    // first of them.
    if (params.effect == 47) {
        const uint8_t* from = Block(record, kStartPerspective, 128);
        const uint8_t* to = Block(record, kEndPerspective, 128);
        if (!from || !to) return ZAR_E_BAD_ARGUMENT;
        std::memcpy(work.startPerspective, from, 128);
        std::memcpy(work.endPerspective, to, 128);
        std::memcpy(work.perspective, from, 128);
    } else {
        DveDefaultPerspective(work.perspective);
    }
    {
        const auto p = Copy<ZAR_DVE_PERSPECTIVE>(work.perspective);
        if (int32_t r = dve::SetPerspective(c, &p)) return r;
    }
    // Level word 0 starts at 255 and is the default trail until the caller's block, if any,
    // replaces it.
    work.trail = {};
    work.trail.Words[0] = 255;
    if (int32_t r = dve::SetTrailShadow(c, &work.trail)) return r;

    // Step 4: the move's warp.
    if (int32_t r = DvePrepareStaticWarp(c, params, work, record)) return r;

    // Step 5: the caller's trail/shadow; the fading moves start at density 0.
    if (GetU(record, kTrailShadow)) {
        const uint8_t* trail = Block(record, kTrailShadow, 36);
        if (!trail) return ZAR_E_BAD_ARGUMENT;
        work.trail = Copy<ZAR_DVE_TRAIL_SHADOW>(trail);
        if (int32_t r = dve::SetTrailShadow(c, &work.trail)) return r;
    }
    const uint32_t e = params.effect;
    // These are the moves whose terms include the trail fade. Word 3 is cleared on top of whatever
    // trail was set just before.
    if (e == 69 || e == 70 || e == 71 || e == 76) {
        work.trail.Words[3] = 0;
        if (int32_t r = dve::SetTrailShadow(c, &work.trail)) return r;
    }

    // Step 6: the pixel effect and its motion.
    uint32_t pixelStart[kPixelWords] = {}, pixelEnd[kPixelWords] = {};
    bool pixelMotion = false;
    if (GetU(record, kPixelMotion)) {
        const uint8_t* pixel = Block(record, kPixelMotion, 24);
        if (!pixel) return ZAR_E_BAD_ARGUMENT;
        // The block holds three start/end word pairs at an 8-byte stride, and each word of a pair
        // is limited by its own entry here.
        static constexpr uint32_t kLimits[kPixelWords] = {239, 6, 31};
        for (uint32_t i = 0; i < kPixelWords; ++i) {
            pixelStart[i] = GetU(pixel, 8 * i);
            pixelEnd[i] = GetU(pixel, 8 * i + 4);
            if (pixelStart[i] > kLimits[i] || pixelEnd[i] > kLimits[i]) return ZAR_E_BAD_ARGUMENT;
            // Motion only counts when some pair differs; equal pairs are set once, here, and never
            // again.
            pixelMotion = pixelMotion || pixelStart[i] != pixelEnd[i];
        }
    }
    ZAR_DVE_PIXEL_EFFECT pixel{{pixelStart[0], pixelStart[1], pixelStart[2]}};
    if (int32_t r = dve::SetPixelEffect(c, &pixel)) return r;

    // Step 7: the freeze.
    ZAR_DVE_FREEZE freeze{{0, 0, 4}};
    if (int32_t r = dve::SetFreeze(c, &freeze)) return r;
    uint32_t freezeFlag = 0;
    uint64_t strobe = 0;
    if (GetU(record, kFreeze)) {
        const uint8_t* block = Block(record, kFreeze, 12);
        if (!block) return ZAR_E_BAD_ARGUMENT;
        // Mode 1 freezes fields 2 and 3, mode 2 freezes odd fields, and mode 3 strobes. An
        // interval of 5, for example, gives a strobe period of 10 fields.
        const uint32_t mode = GetU(block, 0), interval = GetU(block, 8);
        if (mode > 3) return ZAR_E_BAD_ARGUMENT;
        if (mode == 3) {
            if (interval < 1 || interval > 127) return ZAR_E_BAD_ARGUMENT;
            strobe = 2 * uint64_t(interval);
        }
        if (mode == 1 || mode == 2) freezeFlag = mode;
    }

    // Step 8: the border (once, unless it moves), the key, the cropping.
    const bool borderMotion =
        border.mode != 0 && (border.startWidth != border.endWidth || border.startHeight != border.endHeight);
    if (!borderMotion) {
        const ZAR_DVE_BORDER b = border.Border(border.startWidth, border.startHeight);
        if (int32_t r = dve::SetBorder(c, &b)) return r;
    }
    {
        const auto key = Copy<ZAR_DVE_KEY>(keyBlock);
        if (int32_t r = dve::SetKey(c, &key)) return r;
        // Unlike the optional blocks, cropping has no zero-word check, so a record without it is
        // refused.
        const uint8_t* cropping = Block(record, kCropping, 20);
        if (!cropping) return ZAR_E_BAD_ARGUMENT;
        const auto crop = Copy<ZAR_DVE_CROPPING>(cropping);
        if (int32_t r = dve::SetCropping(c, &crop)) return r;
    }

    // Step 9: the start nodes, and the position of field 1.
    dvemove::StoreUs(move, c, 0);
    dvemove::StorePx(move, c, 0);
    dvemove::StoreWp(move, c, 0);
    dvemove::StoreDs(move, c, 0);
    dve::SetFieldParity(1);
    {
        const auto p = Copy<ZAR_DVE_PERSPECTIVE>(work.perspective);
        if (int32_t r = dve::SetPerspective(c, &p)) return r;
    }
    dvemove::StorePx(move, c, 1);

    // Step 10: field by field.
    const uint32_t curve = GetU(record, kCurve);
    const double k = GetD(record, kCurveK);
    const bool reverse = GetU(record, kReverse) != 0;
    // For example, a fraction of 0.5 gives sizeStep 2. A fraction of 0 gives 1e10, so mode 1 jumps
    // straight to the end size.
    const double sizeStep = 1 / Guarded(border.fraction);
    for (uint32_t f = 0; f < n; ++f) {
        dve::SetFieldParity(f);
        const double t = DveStaticProgress(f, step, curve, k, reverse);
        const bool strobeRuns = strobe != 0;
        // The strobe takes part on every field, while modes 1 and 2 only touch their own fields.
        if ((freezeFlag == 1 && (f == 2 || f == 3)) || (freezeFlag == 2 && f % 2 == 1) || strobeRuns) {
            if (strobeRuns) {
                // For example, a period of 10 with n = 50 releases the freeze on fields 0, 10, 20,
                // 30, 40 and 49; every other field holds it with word 1 cleared.
                if (f == n - 1 || f % strobe == 0) {
                    freeze.Words[0] = 0;
                } else {
                    freeze.Words[0] = 2;
                    freeze.Words[1] = 0;
                }
            } else {
                freeze.Words[0] = freezeFlag;
            }
            if (int32_t r = dve::SetFreeze(c, &freeze)) return r;
            dvemove::StoreUs(move, c, f);
        }
        if (borderMotion) {
            // Tracing fraction 0.5: in mode 1, t = 0.25 gives p = 0.5 and any t ≥ 0.5 gives 1. In
            // mode 2, p stays 0 up to t = 0.5, and t = 0.75 gives 0.5.
            const double p = border.mode == 1 ? std::min(1.0, t * sizeStep) : 1 - std::min(1.0, (1 - t) * sizeStep);
            // Adding 0.4999 and truncating rounds non-negative sizes to the nearest whole number,
            // with an exact .5 rounding down.
            const auto width = int32_t(border.startWidth + p * (border.endWidth - border.startWidth) + 0.4999);
            const auto height = int32_t(border.startHeight + p * (border.endHeight - border.startHeight) + 0.4999);
            const ZAR_DVE_BORDER b = border.Border(width, height);
            if (int32_t r = dve::SetBorder(c, &b)) return r;
            dvemove::StoreUs(move, c, f);
        }
        if (pixelMotion) {
            // The mosaic size changes on even fields only.
            for (uint32_t i = 0; i < kPixelWords; ++i)
                if (i < 2 || f % 2 == 0)
                    pixel.Words[i] =
                        uint32_t(int32_t(pixelStart[i] + t * (double(pixelEnd[i]) - pixelStart[i]) + 0.49999));
            if (int32_t r = dve::SetPixelEffect(c, &pixel)) return r;
            dvemove::StorePx(move, c, f);
            dvemove::StoreUs(move, c, f);
        }
        // The preset move runs last, so its setters see the freeze, border and pixel state set for
        // this field.
        if (int32_t r = DveRunStaticMove(move, c, params, work, f, t)) return r;
    }

    // Steps 11 and 12: close the position list; the trail off at the end.
    dve::SetFieldParity(n);
    dvemove::ClosePositionList(move, pal);
    // The trail-off node goes on the last field, n - 1, after the list is closed, and it zeroes
    // both the level and word 3.
    if (endMode == kDveEndTrailOff) {
        dve::SetFieldParity(n - 1);
        work.trail.Words[0] = 0;
        work.trail.Words[3] = 0;
        if (int32_t r = dve::SetTrailShadow(c, &work.trail)) return r;
        dvemove::StoreDs(move, c, n - 1);
    }
    return ZAR_OK;
}
