// The vari-speed, scroll and crawl DVE moves.

#include "zar_dve_shift_moves.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "zar_clip_item.h"
#include "zar_dve_position_nodes.h"
#include "zar_dve_settings.h"

namespace {

uint32_t Word(const void* p, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

// The neutral DVE every shifting move starts from, with the trail level
// 'level' and the caller's key.
int32_t SetNeutral(CBoardConnection& c, uint32_t level, const ZAR_DVE_KEY& key, ZAR_DVE_TRAIL_SHADOW& trail)
{
    ZAR_DVE_WARP warp{};
    if (int32_t r = dve::SetWarp(c, &warp)) return r;
    trail = {};
    trail.Words[0] = level;
    if (int32_t r = dve::SetTrailShadow(c, &trail)) return r;
    if (int32_t r = dve::SetKey(c, &key)) return r;
    const ZAR_DVE_CROPPING cropping{{1, 0, 0, 0, 0}};
    if (int32_t r = dve::SetCropping(c, &cropping)) return r;
    const ZAR_DVE_BORDER border{};
    if (int32_t r = dve::SetBorder(c, &border)) return r;
    const ZAR_DVE_PIXEL_EFFECT pixel{};
    if (int32_t r = dve::SetPixelEffect(c, &pixel)) return r;
    ZAR_DVE_FREEZE freeze{{0, 0, 4}};
    return dve::SetFreeze(c, &freeze);
}

// A position node of the shift tables at 'field', set-or-inserted; false
// when the tables were never built.
bool StoreShift(CDveMoveNodes& move, bool pal, uint32_t field, double level, bool horizontal)
{
    const DvePositionNode* node =
        horizontal ? LookupVariSpeedShiftNode(pal, field, level) : LookupVariSpeedNode(pal, field, level);
    if (!node) return false;
    CDvePxNode px;
    px.Load(field, node->words);
    move.px.SetOrInsert(px);
    return true;
}

double Fraction(double x) { return x - std::floor(x); }

}  // namespace

double DveVariSpeedLevel(bool pal, uint32_t outputParity, uint32_t sourceParity, uint32_t mode)
{
    if ((sourceParity & 1) == (outputParity & 1)) return 0;
    const bool whole = mode & 1;
    const bool even = (sourceParity & 1) == 0;
    if (!pal) return whole ? (even ? 1.0 : 0.0) : (even ? 0.5 : -0.5);
    return whole ? (even ? 0.0 : 1.0) : (even ? -0.5 : 0.5);
}

int32_t BuildDveVariSpeedMove(CDveMoveNodes& move, CBoardConnection& c, uint32_t clipHandle, const void* keyBlock,
                              uint8_t filter, uint32_t mode)
{
    CHandleRef<CClipItem> clip(clipHandle);
    if (!clip) return ZAR_E_BAD_HANDLE;
    if (!keyBlock || IsBadReadPtr(keyBlock, sizeof(ZAR_DVE_KEY))) return ZAR_E_BAD_ARGUMENT;
    ZAR_DVE_KEY key;
    std::memcpy(&key, keyBlock, sizeof key);
    const bool pal = dvemove::IsPal(c);

    dve::SetFieldParity(0);
    ZAR_DVE_TRAIL_SHADOW trail;
    if (int32_t r = SetNeutral(c, 255, key, trail)) return r;
    dvemove::StoreUs(move, c, 0);
    dvemove::StoreWp(move, c, 0);
    dvemove::StoreDs(move, c, 0);
    if (!StoreShift(move, pal, 0, 0, false)) return ZAR_E_DRIVER;

    const uint32_t length = clip->Length();
    for (uint32_t j = 0; j < length; ++j) {
        const double level = DveVariSpeedLevel(pal, j & 1, clip->GetFieldParity(j), mode);
        DvePositionNode* node = LookupVariSpeedNode(pal, j, level);
        if (!node) return ZAR_E_DRIVER;
        // The filters of the shifted picture, in the table's own entry.
        const uint32_t vertical = (mode & 1) == 0 && level == 0 ? filter : 8;
        node->words[9] = (node->words[9] & 0xFF000000u) | 16u | vertical << 8 | 1u << 16;
        CDvePxNode px;
        px.Load(j, node->words);
        move.px.SetOrInsert(px);
    }
    move.named = true;
    move.name = "VariSpeed";
    move.fields = length;
    if (clip->IsCallbackClip()) clip->AddFlags(dveshift::kClipFlagVariSpeedCallback);
    return ZAR_OK;
}

int32_t BuildDveShiftMove(CDveMoveNodes& move, CBoardConnection& c, const void* recordAddress, uint32_t length,
                          uint32_t motionEnd, double speed)
{
    using namespace dveshift;
    const auto* record = static_cast<const uint8_t*>(recordAddress);
    if (!record || IsBadReadPtr(record, kRecordSize)) return ZAR_E_BAD_ARGUMENT;
    const auto* keyBlock = reinterpret_cast<const void*>(uintptr_t(Word(record, kKey)));
    if (!keyBlock || IsBadReadPtr(keyBlock, sizeof(ZAR_DVE_KEY))) return ZAR_E_BAD_ARGUMENT;
    const uint32_t level = Word(record, kLevel);
    if (level > 255) return ZAR_E_BAD_ARGUMENT;
    if (Word(record, kEnabled) == 0) return kNotEnabled;
    ZAR_DVE_KEY key;
    std::memcpy(&key, keyBlock, sizeof key);
    const bool pal = dvemove::IsPal(c);
    const uint32_t motion = Word(record, kMotion);
    const bool crawl = motion == 3 || motion == 4;

    dve::SetFieldParity(0);
    ZAR_DVE_TRAIL_SHADOW trail;
    if (int32_t r = SetNeutral(c, level, key, trail)) return r;
    dvemove::StoreUs(move, c, 0);
    dvemove::StoreWp(move, c, 0);
    dvemove::StoreDs(move, c, 0);
    if (!StoreShift(move, pal, 0, 0, crawl) || !StoreShift(move, pal, 1, 0, crawl)) return ZAR_E_DRIVER;

    // Fade in over F fields (F = 0: at once). A fade longer than the item
    // is cut at the item's last field: nodes past it would never play, and
    // a length near 2^32 would take the build hours and all memory.
    const uint32_t fadeIn = Word(record, kFadeIn);
    const uint32_t lastFadeField = std::min(fadeIn, length == 0 ? 0 : length - 1);
    for (uint32_t f = 0; f <= lastFadeField; ++f) {
        trail.Words[0] = f == fadeIn ? level : uint32_t(uint64_t(level) * f / fadeIn);
        if (int32_t r = dve::SetTrailShadow(c, &trail)) return r;
        dvemove::StoreDs(move, c, f);
    }

    // The fractional part of the travel, field by field.
    const uint32_t first = Word(record, kFirstField);
    if (motion >= 1 && motion <= 4)
        for (uint32_t field = first; field < motionEnd; ++field) {
            const uint32_t k = motion == 3 ? motionEnd - field : field - first;
            const double part = Fraction(k * speed);
            const double shift = motion == 2 ? part : -part;
            if (!StoreShift(move, pal, field, shift, crawl)) return ZAR_E_DRIVER;
        }
    dvemove::ClosePositionList(move, pal);

    // Fade out over G fields from the motion's end and the delay; an item
    // ending before the fade is done keeps what it reaches.
    const uint32_t delay = Word(record, kDelay), fadeOut = Word(record, kFadeOut);
    const uint64_t from = uint64_t(motionEnd) + delay;
    for (uint32_t i = 0; i < fadeOut && from + i < length; ++i) {
        const uint32_t e = fadeOut - 1 - i;
        trail.Words[0] = uint32_t(uint64_t(level) * e / fadeOut);
        if (int32_t r = dve::SetTrailShadow(c, &trail)) return r;
        dvemove::StoreDs(move, c, uint32_t(from + i));
    }

    if (const uint32_t name = Word(record, kName)) {
        if (!dvemove::ReadName(name, move.name)) return ZAR_E_BAD_ARGUMENT;
        move.named = true;
    }
    move.fields = length;
    return ZAR_OK;
}
