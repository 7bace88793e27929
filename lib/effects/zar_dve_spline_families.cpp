// The spline families of key-frame DVE moves.

#include "zar_dve_spline_families.h"

#include <cmath>
#include <cstring>

using namespace dvekf;

namespace {

// Adding just under one half and truncating rounds fractions above .5 up but an exact half down:
// 2.6 gives 3.0999… and so 3, while 2.5 gives 2.99999999999 and so 2.
constexpr double kRound = 0.49999999999;
// The warp block: the type word at offset 0 and 17 words after it, the same 72 bytes that lie
// between kWarp and kTrailShadow in the record.
constexpr uint32_t kWarpBytes = 72;

// memcpy reads a word at any byte offset without needing alignment, in the machine's byte order.
uint32_t Word(const uint8_t* p, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
void PutWord(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, sizeof v); }
double Double(const uint8_t* p, uint32_t offset)
{
    double v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

constexpr auto kNone = CSplineCurve::kClampNone;
constexpr auto kRange = CSplineCurve::kClampRange;

// A word of a group, clamped and rounded.
DveSplineParam W(uint32_t flag, uint32_t maskOffset, uint32_t bit, uint32_t word, double lo, double hi,
                 DveSplineStore store = DveSplineStore::kRound)
{
    // 'word' is a word index that becomes a byte offset (word 3 is byte 12), and the curve is
    // always clamped to lo … hi.
    return {flag, maskOffset, bit, 4 * word, store, kRange, lo, hi};
}

// A warp parameter at a byte offset of the warp block: a double, or an
// integer rounded as a word.
DveSplineParam WarpD(uint32_t bit, uint32_t offset, double lo, double hi)
{
    // Warp offsets are byte offsets. The doubles start at 4, just after the type word, so they are
    // not 8-byte aligned; memcpy in Double and Store copes with that.
    return {kFlagWarp, kWarpMask, bit, offset, DveSplineStore::kDouble, kRange, lo, hi};
}
// Unclamped: the minimum and maximum are ignored.
DveSplineParam WarpFree(uint32_t bit, uint32_t offset)
{
    return {kFlagWarp, kWarpMask, bit, offset, DveSplineStore::kDouble, kNone, 0, 0};
}
DveSplineParam WarpI(uint32_t bit, uint32_t offset, double lo, double hi)
{
    return {kFlagWarp, kWarpMask, bit, offset, DveSplineStore::kRound, kRange, lo, hi};
}

// A record that keys a warp reloads the whole warp block, type word included.
const std::vector<DveSplineLoad> WarpLoad() { return {{kFlagWarp, 0, kWarpBytes}}; }

}  // namespace

// Truncation goes towards zero, so negative values come out wrong here: -1.7 gives -1.2 and so -1.
// Signed parameters use the next function instead.
int32_t DveSplineRound(double x) { return int32_t(int64_t(x + kRound)); }
// Halves go towards zero on both sides: 2.5 gives 2, -2.5 gives -2, -2.6 gives -3.
int32_t DveSplineRoundSigned(double x) { return int32_t(int64_t(x > 0 ? x + kRound : x - kRound)); }

// ---- The engine ----

CDveSplineSet::CDveSplineSet(const uint8_t* first, uint32_t blockOffset, uint32_t blockBytes,
                             std::vector<DveSplineLoad> loads, std::vector<DveSplineParam> params)
    : m_blockOffset(blockOffset), m_blockBytes(blockBytes), m_loads(std::move(loads)), m_state(blockBytes, 0)
{
    // Animation is fixed by the first record alone: a parameter whose group flag or mask bit is
    // clear there never gets sampled, even if later records key it.
    const uint32_t flags = Word(first, kFlags);
    for (const DveSplineParam& p : params) {
        const bool animated = (flags & p.flag) && (Word(first, p.maskOffset) & p.bit);
        auto curve = std::make_unique<CSplineCurve>();
        curve->SetClamp(p.clamp, p.minimum, p.maximum);
        m_curves.push_back({p, animated, std::move(curve)});
        m_animated = m_animated || animated;
    }
}

// Reads a keyed value in the form it is stored in. Both word forms are read as signed, so a word
// of 0xFFFFFFFF becomes -1.
double CDveSplineSet::Current(const uint8_t* block, const DveSplineParam& p) const
{
    switch (p.store) {
    case DveSplineStore::kDouble:
        return Double(block, p.offset);
    case DveSplineStore::kColourByte:
        return block[p.offset + p.byte];
    default:
        return double(int32_t(Word(block, p.offset)));
    }
}

void CDveSplineSet::AddKey(const uint8_t* record, double time)
{
    const uint32_t flags = Word(record, kFlags);
    // Each record adds a knot only to the curves whose flag and bit it sets, so a curve's knots
    // can be fewer than the key frames.
    for (Curve& c : m_curves)
        if ((flags & c.param.flag) && (Word(record, c.param.maskOffset) & c.param.bit))
            c.curve->AddKnot(time, Current(record + m_blockOffset, c.param));
}

int CDveSplineSet::Prepare(uint32_t count, double tension, uint32_t kind)
{
    // Stops at the first failure and leaves the remaining curves unsampled. Curves that are not
    // animated are never sampled.
    for (Curve& c : m_curves)
        if (c.animated && !c.curve->Sample(count, tension, kind)) return 0;
    return 1;
}

void CDveSplineSet::Store(const DveSplineParam& p, double v)
{
    uint8_t* state = m_state.data();
    switch (p.store) {
    case DveSplineStore::kDouble:
        std::memcpy(state + p.offset, &v, sizeof v);
        break;
    case DveSplineStore::kRound:
        PutWord(state, p.offset, uint32_t(DveSplineRound(v)));
        break;
    case DveSplineStore::kRoundSigned:
        PutWord(state, p.offset, uint32_t(DveSplineRoundSigned(v)));
        break;
    case DveSplineStore::kColourByte:
        // The three colour curves each write their own byte, and each clears byte 3.
        state[p.offset + p.byte] = uint8_t(DveSplineRound(v) & 255);
        state[p.offset + 3] = 0;
        break;
    }
}

const uint8_t* CDveSplineSet::Evaluate(uint8_t* record, uint32_t field, bool& changed, bool mayLoad)
{
    changed = false;
    const bool even = (field & 1) == 0;
    // Loading happens on even fields only. An odd field sees the state left by the previous even
    // field, plus its animated values.
    bool loaded = false;
    if (even && mayLoad) {
        const uint32_t flags = Word(record, kFlags);
        // Each load whose flag the record sets copies bytes to the same offset in the state.
        // CTSSplines, for example, copies words 0-1 with the level flag and the 28 bytes from
        // offset 8 with the trail flag.
        for (const DveSplineLoad& l : m_loads)
            if (flags & l.flag) {
                std::memcpy(m_state.data() + l.offset, record + m_blockOffset + l.offset, l.bytes);
                loaded = true;
            }
    }
    changed = loaded || m_animated;
    // Animated values are stored after the load, so they override a key record's own value even on
    // that record's field.
    if (m_animated)
        for (const Curve& c : m_curves)
            if (c.animated) Store(c.param, (*c.curve)[field]);
    // Odd fields never touch the records.
    const bool writeBack = m_animated || (m_writeBackLoaded && loaded);
    // The whole state block is copied into the record, including bytes this record did not key.
    if (even && writeBack && !m_neverWriteBack) std::memcpy(record + m_blockOffset, m_state.data(), m_blockBytes);
    // The pointer is into m_state, so the next Evaluate overwrites what it points to.
    return m_state.data();
}

// ---- The groups ----

CPerspectiveSplines::CPerspectiveSplines(const uint8_t* first)
    : CDveGroupSplines(first, kPerspective, 128, {{kFlagPerspective, 0, 128}}, [] {
          std::vector<DveSplineParam> params;
          // Fifteen unclamped doubles, mask bits 0-14, at bytes 0-119. Bytes 120-127 are only
          // loaded, never interpolated.
          for (uint32_t k = 0; k < 15; ++k)
              params.push_back({kFlagPerspective, kPerspectiveMask, 1u << k, 8 * k, DveSplineStore::kDouble, kNone, 0, 0});
          return params;
      }())
{
}

// Word 5 is clamped to fieldLines - 3, so 285 for 288 lines. Words 4 and 5 use signed rounding.
CTSSplines::CTSSplines(const uint8_t* first, uint32_t fieldLines)
    : CDveGroupSplines(first, kTrailShadow, 36, {{kFlagTrailShadowLevel, 0, 8}, {kFlagTrailShadow, 8, 28}},
                       {
                           W(kFlagTrailShadowLevel, kTrailShadowLevelMask, 1, 0, 0, 255),
                           W(kFlagTrailShadow, kTrailShadowMask, 1, 3, 0, 255),
                           W(kFlagTrailShadow, kTrailShadowMask, 2, 4, -720, 720, DveSplineStore::kRoundSigned),
                           W(kFlagTrailShadow, kTrailShadowMask, 4, 5, 0, fieldLines - 3.0, DveSplineStore::kRoundSigned),
                           W(kFlagTrailShadow, kTrailShadowMask, 8, 7, 0, 127),
                       })
{
    // Full level, no decay, before any record.
    PutWord(m_set.State(), 0, 255);
    // Even without animation, a loaded even field writes the block back. A record keying only the
    // level therefore receives the trail words of an earlier record.
    m_set.WriteBackWhenLoaded();
}

CKeySplines::CKeySplines(const uint8_t* first)
    : CDveGroupSplines(first, kKey, 28, {{kFlagKey, 0, 28}},
                       {W(kFlagKey, kKeyMask, 1, 3, 0, 255), W(kFlagKey, kKeyMask, 2, 4, 0, 255)})
{
}

CBdrSplines::CBdrSplines(const uint8_t* first)
    : CDveGroupSplines(first, kBorder, 36, {{kFlagBorder, 0, 36}}, [] {
          std::vector<DveSplineParam> params{W(kFlagBorder, kBorderMask, 1, 4, 0, 255),
                                             W(kFlagBorder, kBorderMask, 2, 5, 0, 120),
                                             W(kFlagBorder, kBorderMask, 4, 6, 0, 26)};
          // The colour: each of its three bytes on a curve of its own.
          for (uint32_t b = 0; b < 3; ++b) {
              // All three colour curves share mask bit 8 and word 3. Curve b reads and writes byte
              // 12 + b of the block.
              DveSplineParam p = W(kFlagBorder, kBorderMask, 8, 3, 0, 255, DveSplineStore::kColourByte);
              p.byte = b;
              params.push_back(p);
          }
          return params;
      }())
{
}

CPixelSplines::CPixelSplines(const uint8_t* first)
    : CDveGroupSplines(first, kPixel, 12, {{kFlagPixel, 0, 12}},
                       {W(kFlagPixel, kPixelMask, 1, 0, 0, 239), W(kFlagPixel, kPixelMask, 2, 1, 0, 6),
                        W(kFlagPixel, kPixelMask, 4, 2, 0, 31)})
{
}

// Words 1 and 3 are clamped to 0 … 720, and words 2 and 4 to 0 … lastLine. Word 0 is loaded but
// never animated.
CCropSplines::CCropSplines(const uint8_t* first, uint32_t lastLine)
    : CDveGroupSplines(first, kCropping, 20, {{kFlagCropping, 0, 20}},
                       {W(kFlagCropping, kCroppingMask, 1, 1, 0, 720), W(kFlagCropping, kCroppingMask, 2, 2, 0, lastLine),
                        W(kFlagCropping, kCroppingMask, 4, 3, 0, 720), W(kFlagCropping, kCroppingMask, 8, 4, 0, lastLine)})
{
}

// Only word 2 is animated, clamped to 1 … 127.
CFreezeSplines::CFreezeSplines(const uint8_t* first)
    : CDveGroupSplines(first, kFreeze, 12, {{kFlagFreeze, 0, 12}}, {W(kFlagFreeze, kFreezeMask, 1, 2, 1, 127)})
{
}

// ---- The warps ----

bool CWarpSplinesBase::Keys(const uint8_t* record) const
{
    // Both the warp flag and the block's type word at kWarp must match m_type.
    return (Word(record, kFlags) & kFlagWarp) && Word(record, kWarp) == m_type;
}

CTableWarpSplines::CTableWarpSplines(uint32_t type, const uint8_t* first, std::vector<DveSplineParam> params)
    : CWarpSplinesBase(type), m_set(first, kWarp, kWarpBytes, WarpLoad(), std::move(params))
{
    // Seeding the type means the block handed out carries the family's type even before any record
    // has loaded it.
    PutWord(m_set.State(), 0, type);
}

CPageSplines::CPageSplines(uint32_t type, const uint8_t* first)
    : CTableWarpSplines(type, first,
                        {WarpD(1, 4, 0.01, 0.5), WarpD(2, 12, -2, 2), WarpFree(4, 20), WarpI(8, 40, 0, 127)})
{
}

CSphereSplines::CSphereSplines(uint32_t type, const uint8_t* first)
    : CTableWarpSplines(type, first,
                        {WarpD(1, 4, 0.01, 100), WarpD(16, 12, -1, 1), WarpD(32, 20, -1, 1), WarpD(64, 28, -1, 1),
                         WarpD(128, 36, -1, 1), WarpI(8, 44, 0, 127)})
{
}

// Mask bit 1 drives offset 28 here, not 4: mask bits do not follow the order of the block.
CSplashSplines::CSplashSplines(uint32_t type, const uint8_t* first)
    : CTableWarpSplines(type, first,
                        {WarpD(1, 28, 0.01, 2.5), WarpD(0x100, 4, 0, 1), WarpD(0x200, 12, 0, 10), WarpD(0x400, 20, 0, 1),
                         WarpD(16, 36, -1, 1), WarpD(32, 44, -1, 1), WarpD(64, 52, -1, 1), WarpD(128, 60, -1, 1),
                         WarpI(8, 68, 0, 127)})
{
}

// The integer at offset 20 is clamped to 0 … 15.
CRandomSplines::CRandomSplines(uint32_t type, const uint8_t* first)
    : CTableWarpSplines(type, first, {WarpD(0x800, 4, 0, 1), WarpD(0x1000, 12, 0, 1), WarpI(0x2000, 20, 0, 15)})
{
}

namespace {
// The horizontal and vertical sine families share this one table.
std::vector<DveSplineParam> SineParams()
{
    return {WarpD(0x800, 4, 0, 1), WarpD(0x1000, 12, 0, 1), WarpD(0x200, 20, 0, 10), WarpD(0x400, 28, 0, 1),
            WarpI(8, 36, 0, 127)};
}
}  // namespace

CHorzSineSplines::CHorzSineSplines(uint32_t type, const uint8_t* first) : CTableWarpSplines(type, first, SineParams()) {}
CVerSineSplines::CVerSineSplines(uint32_t type, const uint8_t* first) : CTableWarpSplines(type, first, SineParams()) {}

// With no parameters the set is never animated. Matching records still load the block, which makes
// 'changed' true on their even fields.
CDisabledSplines::CDisabledSplines(uint32_t type, const uint8_t* first)
    : CWarpSplinesBase(type), m_set(first, kWarp, kWarpBytes, WarpLoad(), {})
{
    PutWord(m_set.State(), 0, type);
    m_set.NeverWriteBack();
}

CWarpSplines::CWarpSplines(uint32_t type, const uint8_t* first)
{
    // The warp group flag is the value 8 of the flags word.
    const bool keyed = (Word(first, kFlags) & kFlagWarp) != 0;
    // A first record without the warp flag falls to the disabled family whatever the type. So does
    // any type outside 1 … 7. The family keeps the 'type' argument it was given, not the record's
    // warp word.
    switch (keyed ? type : 0) {
    case 1:
    case 2:
        m_family = std::make_unique<CPageSplines>(type, first);
        break;
    case 3:
        m_family = std::make_unique<CSphereSplines>(type, first);
        break;
    case 4:
        m_family = std::make_unique<CSplashSplines>(type, first);
        break;
    case 5:
        m_family = std::make_unique<CRandomSplines>(type, first);
        break;
    case 6:
        m_family = std::make_unique<CHorzSineSplines>(type, first);
        break;
    case 7:
        m_family = std::make_unique<CVerSineSplines>(type, first);
        break;
    default:
        m_family = std::make_unique<CDisabledSplines>(type, first);
        break;
    }
}
