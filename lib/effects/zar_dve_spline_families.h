// The spline families of a key-frame DVE move: for each DVE parameter
// group one object that collects, from every key-frame record keying the
// group, a knot a parameter, samples one CSplineCurve a parameter over all
// fields of the move, and hands the key-frame builder the group's
// parameter block field by field, writing the interpolated values back
// into the records on even fields. Which parameters are animated is fixed
// by the first record; the warp family is chosen by that record's warp type.
//
// Each family is a table of its parameters (which flag and mask bit key
// it, where it stands in the group's block, its clamp and rounding), run
// by one engine, so the eight groups and six warp kinds differ only in
// their tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zar_spline_curve.h"

// The 384-byte key-frame record (ZAR_DVE_KEY_FRAME): the group flags, the
// groups' mask words, then the blocks of the ZarDveSet... records.
namespace dvekf {
enum : uint32_t {
    kRecordSize = 384,
    kFlags = 0,
    kPerspectiveMask = 4,
    kWarpMask = 8,
    kTrailShadowMask = 12,      // words 2-8
    kTrailShadowLevelMask = 16, // words 0-1
    kKeyMask = 20,
    kBorderMask = 24,
    kPixelMask = 28,
    kCroppingMask = 32,
    kFreezeMask = 36,
    kPerspective = 40,  // 128 bytes
    kWarp = 168,        // 72
    kTrailShadow = 240, // 36
    kKey = 276,         // 28
    kBorder = 304,      // 36
    kPixel = 340,       // 12
    kCropping = 352,    // 20
    kFreeze = 372,      // 12
};
// The group flags.
enum : uint32_t {
    kFlagPerspective = 4,
    kFlagWarp = 8,
    kFlagTrailShadow = 16,
    kFlagTrailShadowLevel = 32,
    kFlagKey = 64,
    kFlagBorder = 128,
    kFlagPixel = 0x100,
    kFlagCropping = 0x200,
    kFlagFreeze = 0x400,
};
}  // namespace dvekf

// The two roundings of sampled values: trunc(x + 0.49999999999), and the
// same away from zero for a signed value (halves go towards zero).
int32_t DveSplineRound(double x);
int32_t DveSplineRoundSigned(double x);

// How a sampled value goes into the group's block.
enum class DveSplineStore : uint8_t {
    kDouble,      // unrounded double
    kRound,       // trunc(x + 0.49999999999) as a word
    kRoundSigned, // halves towards zero as a signed word
    kColourByte,  // one byte of an RGB word, rounded; byte 3 cleared
};

struct DveSplineParam {
    uint32_t flag;        // the group flag that keys it
    uint32_t maskOffset;  // the record offset of its mask word
    uint32_t bit;
    uint32_t offset;      // byte offset within the group's block
    DveSplineStore store;
    uint32_t clamp;       // CSplineCurve::Clamp
    double minimum, maximum;
    uint32_t byte = 0;    // kColourByte: which byte of the word
};

// The words a family loads from a record that keys it (even fields only).
struct DveSplineLoad {
    uint32_t flag;
    uint32_t offset, bytes;  // within the group's block
};

// The engine every family runs: curves, the animated set, the state block.
class CDveSplineSet {
public:
    CDveSplineSet(const uint8_t* firstRecord, uint32_t blockOffset, uint32_t blockBytes, std::vector<DveSplineLoad> loads,
                  std::vector<DveSplineParam> params);
    CDveSplineSet(const CDveSplineSet&) = delete;
    CDveSplineSet& operator=(const CDveSplineSet&) = delete;

    // 'load' false: the record does not key this family at all (a warp of
    // another type).
    void AddKey(const uint8_t* record, double time);
    // 1, or 0 when a curve could not be sampled.
    int Prepare(uint32_t count, double tension, uint32_t kind);
    // The state block for the field; 'changed' when it was loaded or
    // animated. 'mayLoad' false keeps the record's block out.
    const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed, bool mayLoad = true);

    bool Animated() const { return m_animated; }
    uint8_t* State() { return m_state.data(); }
    // Written back on every even field it loaded on, not only when animated.
    void WriteBackWhenLoaded() { m_writeBackLoaded = true; }
    // Never written back (the disabled warp).
    void NeverWriteBack() { m_neverWriteBack = true; }

private:
    struct Curve {
        DveSplineParam param;
        bool animated;
        std::unique_ptr<CSplineCurve> curve;
    };
    double Current(const uint8_t* block, const DveSplineParam& p) const;
    void Store(const DveSplineParam& p, double value);

    uint32_t m_blockOffset, m_blockBytes;
    std::vector<DveSplineLoad> m_loads;
    std::vector<Curve> m_curves;
    std::vector<uint8_t> m_state;
    bool m_animated = false;
    bool m_writeBackLoaded = false;
    bool m_neverWriteBack = false;
};

// The non-warp groups: AddKey, Prepare and Evaluate as the engine runs them.
class CDveGroupSplines {
public:
    void AddKey(const uint8_t* record, double time) { m_set.AddKey(record, time); }
    int Prepare(uint32_t count, double tension, uint32_t kind) { return m_set.Prepare(count, tension, kind); }
    const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed) { return m_set.Evaluate(record, field, changed); }
    bool Animated() const { return m_set.Animated(); }

protected:
    CDveGroupSplines(const uint8_t* first, uint32_t blockOffset, uint32_t blockBytes, std::vector<DveSplineLoad> loads,
                     std::vector<DveSplineParam> params)
        : m_set(first, blockOffset, blockBytes, std::move(loads), std::move(params))
    {
    }
    CDveSplineSet m_set;
};

class CPerspectiveSplines : public CDveGroupSplines {
public:
    explicit CPerspectiveSplines(const uint8_t* first);
};
// 'fieldLines': the active lines of a field (243 or 288).
class CTSSplines : public CDveGroupSplines {
public:
    CTSSplines(const uint8_t* first, uint32_t fieldLines);
};
class CKeySplines : public CDveGroupSplines {
public:
    explicit CKeySplines(const uint8_t* first);
};
class CBdrSplines : public CDveGroupSplines {
public:
    explicit CBdrSplines(const uint8_t* first);
};
class CPixelSplines : public CDveGroupSplines {
public:
    explicit CPixelSplines(const uint8_t* first);
};
// 'lastLine': the last active line of a frame (485 or 575).
class CCropSplines : public CDveGroupSplines {
public:
    CCropSplines(const uint8_t* first, uint32_t lastLine);
};
class CFreezeSplines : public CDveGroupSplines {
public:
    explicit CFreezeSplines(const uint8_t* first);
};

// The warp families, one a warp kind; each keeps the type it was made for
// and an 18-word state (the type and 17 words).
class CWarpSplinesBase {
public:
    explicit CWarpSplinesBase(uint32_t type) : m_type(type) {}
    virtual ~CWarpSplinesBase() = default;
    virtual int Prepare(uint32_t count, double tension, uint32_t kind) = 0;
    virtual void AddKey(const uint8_t* record, double time) = 0;
    virtual const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed) = 0;
    uint32_t Type() const { return m_type; }
    // The record holds a warp of this family's type.
    bool Keys(const uint8_t* record) const;

protected:
    uint32_t m_type;
};

// A warp kind driven by its parameter table.
class CTableWarpSplines : public CWarpSplinesBase {
public:
    int Prepare(uint32_t count, double tension, uint32_t kind) override { return m_set.Prepare(count, tension, kind); }
    void AddKey(const uint8_t* record, double time) override { m_set.AddKey(record, time); }
    const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed) override
    {
        return m_set.Evaluate(record, field, changed, Keys(record));
    }

protected:
    CTableWarpSplines(uint32_t type, const uint8_t* first, std::vector<DveSplineParam> params);
    CDveSplineSet m_set;
};

class CPageSplines : public CTableWarpSplines {
public:
    CPageSplines(uint32_t type, const uint8_t* first);
};
class CSphereSplines : public CTableWarpSplines {
public:
    CSphereSplines(uint32_t type, const uint8_t* first);
};
class CSplashSplines : public CTableWarpSplines {
public:
    CSplashSplines(uint32_t type, const uint8_t* first);
};
class CRandomSplines : public CTableWarpSplines {
public:
    CRandomSplines(uint32_t type, const uint8_t* first);
};
class CHorzSineSplines : public CTableWarpSplines {
public:
    CHorzSineSplines(uint32_t type, const uint8_t* first);
};
class CVerSineSplines : public CTableWarpSplines {
public:
    CVerSineSplines(uint32_t type, const uint8_t* first);
};

// No warp animated: a record of the same type still reloads the warp on
// its field, and nothing is written back.
class CDisabledSplines : public CWarpSplinesBase {
public:
    CDisabledSplines(uint32_t type, const uint8_t* first);
    int Prepare(uint32_t, double, uint32_t) override { return 1; }
    void AddKey(const uint8_t*, double) override {}
    const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed) override
    {
        return m_set.Evaluate(record, field, changed, Keys(record));
    }

private:
    CDveSplineSet m_set;
};

// The warp factory and forwarder: the family of the first record's warp
// type when it keys a warp of type 1 … 7, else CDisabledSplines. A key
// reaches the family only from a record keying a warp of its type.
class CWarpSplines {
public:
    CWarpSplines(uint32_t type, const uint8_t* first);
    void AddKey(const uint8_t* record, double time)
    {
        if (m_family->Keys(record)) m_family->AddKey(record, time);
    }
    int Prepare(uint32_t count, double tension, uint32_t kind) { return m_family->Prepare(count, tension, kind); }
    const uint8_t* Evaluate(uint8_t* record, uint32_t field, bool& changed)
    {
        return m_family->Evaluate(record, field, changed);
    }
    const CWarpSplinesBase& Family() const { return *m_family; }

private:
    std::unique_ptr<CWarpSplinesBase> m_family;
};
