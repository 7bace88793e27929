// The spline families of key-frame DVE moves: what the first record fixes
// as animated, the warp factory, the border colour's three curves, the
// clamps of the board's standard, the roundings, and the records left
// alone on odd fields.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/effects/zar_dve_spline_families.h"

namespace {

using namespace dvekf;

// Key-frame records, zero apart from what a case sets.
struct Records {
    // Each of the n records is kRecordSize bytes and starts zeroed, so a case only writes the
    // words it tests; every other field of every record reads as 0.
    explicit Records(size_t n) : bytes(n * kRecordSize, 0) {}
    // Record k begins k * kRecordSize bytes into the one buffer, so records are contiguous, as the
    // families read them.
    uint8_t* operator[](size_t k) { return bytes.data() + k * kRecordSize; }
    // The value's 4 bytes are copied in host byte order at a byte offset, so the offset needs no
    // alignment; negative values go in as their two's-complement bits.
    void Put(size_t k, uint32_t offset, uint32_t v) { std::memcpy((*this)[k] + offset, &v, 4); }
    void PutD(size_t k, uint32_t offset, double v) { std::memcpy((*this)[k] + offset, &v, 8); }
    uint32_t Get(size_t k, uint32_t offset) { return Read<uint32_t>((*this)[k] + offset); }
    template <class T>
    static T Read(const uint8_t* p)
    {
        // Copying into a local instead of casting the pointer keeps unaligned reads defined.
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    std::vector<uint8_t> bytes;
};

// Feeds two records at 0 and 1 and prepares 'fields' samples.
template <class Family>
void Feed(Family& family, Records& r, uint32_t fields, uint32_t kind = CSplineCurve::kSpline)
{
    // Record 0 is the knot at time 0 and record 1 the knot at time 1. A failed ASSERT here returns
    // from Feed only, not from the calling test.
    family.AddKey(r[0], 0.0);
    family.AddKey(r[1], 1.0);
    ASSERT_EQ(family.Prepare(fields, 0, kind), 1);
}

TEST(DveSplineFamilies, OnlyTheFirstRecordsFlagAndMaskBitsAnimate)
{
    // The perspective flag is needed, and of the mask only bits below 0x8000 count. 0x4000
    // animates, while 0x8000 alone and the flag missing (even with 0x7FFF) do not.
    const struct {
        uint32_t flags, mask;
        bool animated;
    } cases[] = {{kFlagPerspective, 0x8000, false}, {kFlagPerspective, 0x4000, true}, {0, 0x7FFF, false}};
    for (const auto& c : cases) {
        Records r(1);
        r.Put(0, kFlags, c.flags);
        r.Put(0, kPerspectiveMask, c.mask);
        // Only the record handed to the constructor decides Animated().
        EXPECT_EQ(CPerspectiveSplines(r[0]).Animated(), c.animated) << c.flags << " " << c.mask;
    }
}

TEST(DveSplineFamilies, TheWarpFactoryTestsTheFlagValueEight)
{
    struct Case {
        uint32_t flags, type;
        const char* family;
    } cases[] = {
        {kFlagWarp, 1, "page"},     {kFlagWarp, 2, "page"},   {kFlagWarp, 3, "sphere"},
        {kFlagWarp, 4, "splash"},   {kFlagWarp, 5, "random"}, {kFlagWarp, 6, "horizontal sine"},
        {kFlagWarp, 7, "vertical sine"},
        {kFlagWarp, 0, "disabled"}, {kFlagWarp, 8, "disabled"},
        {0x100, 3, "disabled"},  // bit index 8 is the pixel-effect flag
        {0, 3, "disabled"},
    };
    for (const Case& c : cases) {
        Records r(1);
        r.Put(0, kFlags, c.flags);
        r.Put(0, kWarp, c.type);
        // The type is passed apart from the record. The family chosen depends on that type and on
        // whether kFlagWarp is set.
        CWarpSplines warp(c.type, r[0]);
        const CWarpSplinesBase* f = &warp.Family();
        // The family's dynamic type is mapped to a name, with "?" if no cast matches.
        const char* made = dynamic_cast<const CPageSplines*>(f)        ? "page"
                           : dynamic_cast<const CSphereSplines*>(f)    ? "sphere"
                           : dynamic_cast<const CSplashSplines*>(f)    ? "splash"
                           : dynamic_cast<const CRandomSplines*>(f)    ? "random"
                           : dynamic_cast<const CHorzSineSplines*>(f)  ? "horizontal sine"
                           : dynamic_cast<const CVerSineSplines*>(f)   ? "vertical sine"
                           : dynamic_cast<const CDisabledSplines*>(f)  ? "disabled"
                                                                       : "?";
        EXPECT_STREQ(made, c.family) << c.flags << " type " << c.type;
        // Type() returns the requested type, even for a disabled family made from type 0, 8 or a
        // missing flag.
        EXPECT_EQ(f->Type(), c.type);
    }
}

TEST(DveSplineFamilies, ADisabledWarpReloadsItsOwnTypeOnlyAndNeverWritesBack)
{
    Records r(2);
    r.Put(0, kFlags, 0);
    r.Put(1, kFlags, kFlagWarp);
    r.Put(1, kWarp, 0);
    r.Put(1, kWarp + 4, 77);
    CWarpSplines warp(0, r[0]);
    Feed(warp, r, 4);
    // changed starts true, so the false that follows shows Evaluate cleared it.
    bool changed = true;
    warp.Evaluate(r[0], 0, changed);
    EXPECT_FALSE(changed);
    // Field 2 uses record 1, which has the warp flag and this warp's own type 0. The state is
    // reloaded from that record, so the word at +4 becomes 77.
    const uint8_t* state = warp.Evaluate(r[1], 2, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Records::Read<uint32_t>(state + 4), 77u);
    // With type 5 in the record the disabled warp ignores it, and changed stays false.
    r.Put(1, kWarp, 5);  // another type: not this warp's
    warp.Evaluate(r[1], 2, changed);
    EXPECT_FALSE(changed);
}

TEST(DveSplineFamilies, TheBorderColourInterpolatesEachByteAndDropsTheTop)
{
    Records r(2);
    // Bytes 0 to 2 run 0x30→0x10, 0x20→0xF0 and 0x10→0x30 on separate curves. The top bytes 0xFF
    // and 0x7F are not interpolated.
    const uint32_t from = 0xFF102030, to = 0x7F30F010;
    for (size_t k = 0; k < 2; ++k) {
        r.Put(k, kFlags, kFlagBorder);
        r.Put(k, kBorderMask, 8);
        r.Put(k, kBorder + 12, k ? to : from);
    }
    CBdrSplines border(r[0]);
    Feed(border, r, 4);
    bool changed = false;
    for (uint32_t f = 0; f < 4; ++f) {
        // f / 2 makes fields 0 and 1 read record 0, and fields 2 and 3 read record 1.
        const uint8_t* state = border.Evaluate(r[f / 2], f, changed);
        EXPECT_TRUE(changed);
        uint32_t expected = 0;
        for (uint32_t b = 0; b < 3; ++b) {
            CSplineCurve curve;
            curve.AddKnot(0, (from >> 8 * b) & 255);
            curve.AddKnot(1, (to >> 8 * b) & 255);
            ASSERT_EQ(curve.Sample(4, 0, CSplineCurve::kSpline), 1);
            // The reference samples a lone curve per byte over the same 4 fields and rounds it the
            // same way.
            expected |= uint32_t(DveSplineRound(curve[f]) & 255) << 8 * b;
        }
        EXPECT_EQ(Records::Read<uint32_t>(state + 12), expected) << f;
    }
    // Evaluating field 2 rewrote record 1's colour word from the state, leaving the top byte 0.
    EXPECT_EQ(r.Get(1, kBorder + 12) >> 24, 0u);  // the field-2 value, rebuilt
}

TEST(DveSplineFamilies, CropAndTrailClampsFollowTheStandard)
{
    struct Case {
        bool pal;
        uint32_t word;
        uint32_t first, last, limit;
    } cases[] = {
        {false, 1, 800, 700, 720}, {false, 2, 600, 0, 485}, {true, 2, 600, 0, 575}, {true, 4, 900, 0, 575},
    };
    for (const Case& c : cases) {
        Records r(2);
        for (size_t k = 0; k < 2; ++k) {
            r.Put(k, kFlags, kFlagCropping);
            // Crop word w is keyed by mask bit w - 1 and stored at byte 4 * w.
            r.Put(k, kCroppingMask, 1u << (c.word - 1));
            r.Put(k, kCropping + 4 * c.word, k ? c.last : c.first);
        }
        CCropSplines crop(r[0], c.pal ? 575 : 485);
        Feed(crop, r, 6);
        bool changed = false;
        const uint8_t* state = crop.Evaluate(r[0], 0, changed);
        // Field 0 gives the first record's value clamped. For example, NTSC word 1 goes from 800
        // to 720, and word 2 from 600 to 485, or to 575 on PAL.
        EXPECT_EQ(Records::Read<uint32_t>(state + 4 * c.word), c.limit) << c.word << " " << c.pal;
    }
    // The trail/shadow vertical offset: 0 … field lines - 3.
    Records r(2);
    for (size_t k = 0; k < 2; ++k) {
        r.Put(k, kFlags, kFlagTrailShadow);
        r.Put(k, kTrailShadowMask, 4);
        r.Put(k, kTrailShadow + 20, k ? 0 : 400);
    }
    // With 243 field lines the offset at +20 is capped at 243 - 3, so the 400 at field 0 reads
    // 240.
    CTSSplines trail(r[0], 243);
    Feed(trail, r, 4);
    bool changed = false;
    EXPECT_EQ(Records::Read<uint32_t>(trail.Evaluate(r[0], 0, changed) + 20), 240u);
}

TEST(DveSplineFamilies, HalvesRoundTowardsZeroOnSignedWords)
{
    const struct {
        double x;
        int32_t plain, signedValue;
    } cases[] = {{-100.5, -100, -100}, {100.5, 100, 100}, {100.6, 101, 101}, {-100.6, -100, -101}, {0.5, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DveSplineRoundSigned(c.x), c.signedValue) << c.x;
        // The plain rounding is checked only on positive inputs.
        if (c.x > 0) {
            EXPECT_EQ(DveSplineRound(c.x), c.plain) << c.x;
        }
    }
    // The trail/shadow's horizontal offset takes the signed rounding.
    Records r(4);
    for (size_t k = 0; k < 2; ++k) {
        r.Put(k, kFlags, kFlagTrailShadow);
        r.Put(k, kTrailShadowMask, 2);
        r.Put(k, kTrailShadow + 16, uint32_t(k ? -700 : 300));
    }
    CTSSplines trail(r[0], 243);
    Feed(trail, r, 8, CSplineCurve::kLinear);
    CSplineCurve curve;
    curve.AddKnot(0, 300);
    curve.AddKnot(1, -700);
    ASSERT_EQ(curve.Sample(8, 0, CSplineCurve::kLinear), 1);
    bool changed = false;
    // With linear steps over 8 fields, each sampled value from 300 to -700 must match the signed
    // rounding of the same sample.
    for (uint32_t f = 0; f < 8; ++f)
        EXPECT_EQ(int32_t(Records::Read<uint32_t>(trail.Evaluate(r[f / 2], f, changed) + 16)),
                  DveSplineRoundSigned(curve[f]))
            << f;
}

TEST(DveSplineFamilies, OddFieldsNeverWriteTheRecords)
{
    Records r(2);
    for (size_t k = 0; k < 2; ++k) {
        r.Put(k, kFlags, kFlagKey | kFlagTrailShadowLevel);
        r.Put(k, kKeyMask, 1);
        r.Put(k, kKey + 12, k ? 200 : 0);
        // A level mask of 0 keys the level without animating it.
        r.Put(k, kTrailShadowLevelMask, 0);
        r.Put(k, kTrailShadow + 4, 9);
    }
    CKeySplines key(r[0]);
    Feed(key, r, 4);
    CTSSplines trail(r[0], 243);
    Feed(trail, r, 4);
    // The snapshot proves that odd-field calls below leave every record byte untouched.
    const std::vector<uint8_t> before = r.bytes;
    bool changed = false;
    // On field 1 the key's state moves off 0 towards 200, but only in the state.
    const uint8_t* state = key.Evaluate(r[0], 1, changed);
    EXPECT_TRUE(changed);
    EXPECT_GT(Records::Read<uint32_t>(state + 12), 0u);  // field 1's value, in the state only
    trail.Evaluate(r[0], 1, changed);
    EXPECT_FALSE(changed);  // keyed, not animated: nothing on odd fields
    EXPECT_EQ(r.bytes, before);
    // On an even field the trail family writes all nine words, its
    // state's words 2-8 included, though the record keys only words 0-1.
    r.Put(1, kTrailShadow + 28, 55);
    // Even field 2 writes the state back. The 55 at +28 is overwritten with 0, while the keyed 9
    // at +4 survives.
    trail.Evaluate(r[1], 2, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(r.Get(1, kTrailShadow + 28), 0u);
    EXPECT_EQ(r.Get(1, kTrailShadow + 4), 9u);
}

}  // namespace
