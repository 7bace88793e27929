// The key-frame DVE builder on a simulated board: the header's checks, the
// field count and the knot and sample spacings, the records rewritten with
// their frames' values, the strobe freeze, the end mode, and the nodes of
// a list whose first record keys nothing, and golden warp and cropping
// nodes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_dve_key_frame_builder.h"
#include "lib/effects/zar_dve_settings.h"
#include "lib/effects/zar_dve_spline_families.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;
using namespace dvekf;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("dve-key-frame-builder", {"ZARKD", "ZARFSKD"})), true);

// A key-frame list: N default records (the default perspective, level 255)
// and its header.
struct KeyFrames {
    explicit KeyFrames(uint32_t n) : records(n * kRecordSize, 0)
    {
        for (uint32_t k = 0; k < n; ++k) {
            for (uint32_t d : {6u, 7u, 8u, 11u}) PutD(k, kPerspective + 8 * d, 1.0);
            Put(k, kTrailShadow, 255);
        }
        PutHeader(dvekflist::kCount, n);
        PutHeader(dvekflist::kRecords, uint32_t(uintptr_t(records.data())));
        PutHeader(dvekflist::kInterpolation, 1);
    }
    uint8_t* operator[](size_t k) { return records.data() + k * kRecordSize; }
    void Put(size_t k, uint32_t offset, uint32_t v) { std::memcpy((*this)[k] + offset, &v, 4); }
    void PutD(size_t k, uint32_t offset, double v) { std::memcpy((*this)[k] + offset, &v, 8); }
    double GetD(size_t k, uint32_t offset)
    {
        double v;
        std::memcpy(&v, (*this)[k] + offset, 8);
        return v;
    }
    void PutHeader(uint32_t offset, uint32_t v) { std::memcpy(header + offset, &v, 4); }
    void PutTension(double t) { std::memcpy(header + dvekflist::kTension, &t, 8); }
    // Every record keys the group with the mask.
    void Key(uint32_t flag, uint32_t maskOffset, uint32_t mask)
    {
        for (size_t k = 0; k < records.size() / kRecordSize; ++k) {
            Put(k, kFlags, Get(k, kFlags) | flag);
            Put(k, maskOffset, mask);
        }
    }
    uint32_t Get(size_t k, uint32_t offset)
    {
        uint32_t v;
        std::memcpy(&v, (*this)[k] + offset, 4);
        return v;
    }

    std::vector<uint8_t> records;
    alignas(8) uint8_t header[dvekflist::kHeaderSize] = {};
};

class DveKeyFrameBuilder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        connection_ = CBoardConnection::FromHandle(board_);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override { ZarDcClose(board_); }
    int32_t Build(KeyFrames& list)
    {
        move_ = CDveMoveNodes{};
        dvemove::CaptureScope capture;
        return BuildDveKeyFrameMove(move_, *connection_, list.header);
    }
    static std::vector<uint32_t> Positions(CNodeArrayBase& nodes)
    {
        std::vector<uint32_t> at;
        for (uint32_t i = 0; i < nodes.GetCount(); ++i) at.push_back(nodes.GetAt(i)->Frame());
        return at;
    }

    ZAR_BOARD board_ = nullptr;
    CBoardConnection* connection_ = nullptr;
    CDveMoveNodes move_;
};

TEST_F(DveKeyFrameBuilder, HeaderChecks)
{
    struct Case {
        const char* what;
        void (*change)(KeyFrames&);
        int32_t result;
    } cases[] = {
        {"interpolation 2", [](KeyFrames& l) { l.PutHeader(dvekflist::kInterpolation, 2); }, ZAR_E_BAD_ARGUMENT},
        {"spline, tension 1.5", [](KeyFrames& l) { l.PutTension(1.5); }, ZAR_E_BAD_ARGUMENT},
        {"linear, tension 1.5",
         [](KeyFrames& l) {
             l.PutTension(1.5);
             l.PutHeader(dvekflist::kInterpolation, 0);
         },
         ZAR_OK},
        {"end mode 10", [](KeyFrames& l) { l.PutHeader(dvekflist::kEndMode, 10); }, ZAR_E_BAD_ARGUMENT},
        {"one record", [](KeyFrames& l) { l.PutHeader(dvekflist::kCount, 1); }, ZAR_E_BAD_ARGUMENT},
        {"no record", [](KeyFrames& l) { l.PutHeader(dvekflist::kCount, 0); }, ZAR_E_BAD_ARGUMENT},
        {"records not there", [](KeyFrames& l) { l.PutHeader(dvekflist::kRecords, 0); }, ZAR_E_BAD_ARGUMENT},
        {"more records than given", [](KeyFrames& l) { l.PutHeader(dvekflist::kCount, 0x40000000); },
         ZAR_E_BAD_ARGUMENT},
        {"strobe with interval 0",
         [](KeyFrames& l) {
             l.Key(kFlagFreeze, kFreezeMask, 0);
             l.Put(0, kFreeze, 3);
         },
         ZAR_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        KeyFrames list(3);
        c.change(list);
        EXPECT_EQ(Build(list), c.result) << c.what;
    }
    dvemove::CaptureScope capture;
    EXPECT_EQ(BuildDveKeyFrameMove(move_, *connection_, nullptr), ZAR_E_BAD_ARGUMENT);
}

TEST_F(DveKeyFrameBuilder, KnotsAtFramesSamplesAtFieldsAndTheRecordsRewritten)
{
    KeyFrames list(2);
    list.Key(kFlagPerspective, kPerspectiveMask, 1u << 3);  // rx
    list.PutD(1, kPerspective + 24, 90);
    const char name[] = "turn";
    list.PutHeader(dvekflist::kName, uint32_t(uintptr_t(name)));
    ASSERT_EQ(Build(list), ZAR_OK);
    EXPECT_EQ(move_.fields, 4u);
    EXPECT_TRUE(move_.named);
    EXPECT_EQ(move_.name, "turn");
    CSplineCurve curve;
    curve.AddKnot(0, 0);
    curve.AddKnot(1, 90);
    ASSERT_EQ(curve.Sample(4, 0, CSplineCurve::kSpline), 1);
    // Field 2 (frame 1's even field) samples 2/3, not the key.
    EXPECT_DOUBLE_EQ(list.GetD(1, kPerspective + 24), curve[2]);
    EXPECT_LT(curve[2], 89);
    EXPECT_NEAR(curve[3], 90, 1e-3);
    EXPECT_EQ(Positions(move_.px), (std::vector<uint32_t>{0, 1, 2, 3}));
    // The list closes on field 3: field 2's words in the other parity.
    CDvePxNode closing;
    closing.ConvertParity(false, *move_.px.GetAt(2));
    EXPECT_EQ(std::memcmp(closing.Words(), move_.px.GetAt(3)->Words(), 52), 0);
    EXPECT_TRUE(move_.us.IsEmpty());
    EXPECT_TRUE(move_.ds.IsEmpty());
}

TEST_F(DveKeyFrameBuilder, AStrobeFreezeIsOffEveryTwiceItsIntervalAndOnTheLastField)
{
    KeyFrames list(20);
    list.Key(kFlagFreeze, kFreezeMask, 1);  // the interval animated: the group changes every field
    for (uint32_t k = 0; k < 20; ++k) {
        list.Put(k, kFreeze, 3);
        list.Put(k, kFreeze + 8, 5);
    }
    ASSERT_EQ(Build(list), ZAR_OK);
    ASSERT_EQ(move_.us.GetCount(), 40u);
    for (uint32_t f = 0; f < 40; ++f) {
        uint32_t freeze[3];
        std::memcpy(freeze, move_.us.GetAt(f)->Payload() + 96, sizeof freeze);
        const bool off = f % 10 == 0 || f == 39;
        EXPECT_EQ(freeze[0], off ? 0u : 2u) << f;
        if (!off) {
            EXPECT_EQ(freeze[1], 0u) << f;
        }
    }
}

TEST_F(DveKeyFrameBuilder, EndModeTwentyTurnsTheTrailOffAtTheLastField)
{
    KeyFrames list(3);
    list.PutHeader(dvekflist::kEndMode, kDveEndTrailOff);
    ASSERT_EQ(Build(list), ZAR_OK);
    ASSERT_EQ(Positions(move_.ds), (std::vector<uint32_t>{5}));
    ZAR_DVE_TRAIL_SHADOW off{};
    {
        dvemove::CaptureScope capture;
        ASSERT_EQ(dve::SetTrailShadow(*connection_, &off), ZAR_OK);
    }
    uint8_t payload[24];
    move_.ds.GetAt(0)->WritePayload(payload);
    EXPECT_EQ(std::memcmp(payload, connection_->m_pShared->DveTrailShadowRecord, 24), 0);
}

TEST_F(DveKeyFrameBuilder, AFirstRecordKeyingNothingLeavesOnlyTheSeededPosition)
{
    KeyFrames list(4);
    // Later records animate every parameter of every group, and move it.
    for (uint32_t k = 1; k < 4; ++k) {
        for (uint32_t mask = kPerspectiveMask; mask <= kFreezeMask; mask += 4) list.Put(k, mask, 0xFFFF);
        list.PutD(k, kPerspective, 0.25 * k);
        list.Put(k, kKey + 12, 40 * k);
    }
    ASSERT_EQ(Build(list), ZAR_OK);
    EXPECT_EQ(Positions(move_.px), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(move_.us.IsEmpty());
    EXPECT_TRUE(move_.wp.IsEmpty());
    EXPECT_TRUE(move_.ds.IsEmpty());
}

// A warp block by its fields' byte offsets.
struct WarpBlock {
    explicit WarpBlock(uint32_t type) { block.Words[0] = type; }
    WarpBlock& D(uint32_t at, double v)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(block.Words) + at, &v, 8);
        return *this;
    }
    WarpBlock& I(uint32_t at, uint32_t v)
    {
        block.Words[at / 4] = v;
        return *this;
    }
    ZAR_DVE_WARP block{};
};

// Linear sampling of three keys (frames 0, 1, 2) over six fields: the knots
// stand at 0, 1e-6, 0.5, 1 - 1e-6 and 1, and each segment starts at its
// base value on its first sample and adds its slope over the sample count
// on each further one.
double Linear3(double v0, double v1, double v2, uint32_t field)
{
    if (field < 2) return v0;
    if (field == 2) return v0 + (v1 - v0) / (0.5 - 0.000001) * 1 / 6;
    return v1 + (v2 - v1) / ((1.0 - 0.000001) - 0.5) * (field - 3) / 6;
}

struct KeyedWarpCase {
    const char* name;
    void (*keys)(KeyFrames&);             // three records keying warp and cropping
    WarpBlock (*warp)(uint32_t field);    // the field's block, worked out by hand and clamped
    std::array<uint16_t, 8> (*crop)(uint32_t field);  // the cropping record (525 lines)
};

const KeyedWarpCase kKeyedWarp[] = {
    {"sphere size and strength, window edges",
     [](KeyFrames& l) {
         l.Key(kFlagWarp, kWarpMask, 1 | 8);
         l.Key(kFlagCropping, kCroppingMask, 1 | 4);
         const double size[3] = {0.5, 2, 4};
         const uint32_t strength[3] = {10, 40, 100}, left[3] = {0, 30, 90}, right[3] = {719, 700, 650};
         for (uint32_t k = 0; k < 3; ++k) {
             l.Put(k, kWarp, 3);
             l.PutD(k, kWarp + 4, size[k]);
             l.PutD(k, kWarp + 12, 0.5);
             l.PutD(k, kWarp + 20, 0.25);
             l.Put(k, kWarp + 44, strength[k]);
             l.PutD(k, kWarp + 48, 2);
             const uint32_t window[5] = {3, left[k], 10, right[k], 400};
             std::memcpy(l[k] + kCropping, window, sizeof window);
         }
     },
     [](uint32_t f) {
         const uint32_t strength[6] = {10, 10, 20, 40, 60, 80};
         return WarpBlock(3).D(4, Linear3(0.5, 2, 4, f)).D(12, 0.5).D(20, 0.25).I(44, strength[f]).D(48, 2);
     },
     [](uint32_t f) {
         // Left 0, 30, 90 and right 719, 700, 650 sampled and rounded; the
         // right edge at most 717.
         const uint16_t left[6] = {0, 0, 10, 30, 50, 70}, right[6] = {717, 717, 713, 700, 683, 667};
         return std::array<uint16_t, 8>{left[f], left[f], right[f], right[f], 11, 11, 402, 402};
     }},
    {"page position and an angle the setter folds back",
     [](KeyFrames& l) {
         l.Key(kFlagWarp, kWarpMask, 2 | 4);
         l.Key(kFlagCropping, kCroppingMask, 0);
         const double position[3] = {-0.5, 0.5, 1.5}, angle[3] = {30, 60, 120};
         for (uint32_t k = 0; k < 3; ++k) {
             l.Put(k, kWarp, 2);
             l.PutD(k, kWarp + 4, 0.25);
             l.PutD(k, kWarp + 12, position[k]);
             l.PutD(k, kWarp + 20, angle[k]);
             l.Put(k, kWarp + 28, 2);
             l.Put(k, kWarp + 40, 50);
             l.PutD(k, kWarp + 48, 4);
         }
     },
     [](uint32_t f) {
         return WarpBlock(2).D(4, 0.25).D(12, Linear3(-0.5, 0.5, 1.5, f)).D(20, Linear3(30, 60, 120, f)).I(28, 2)
             .I(40, 50).D(48, 4);
     },
     // The safe default window split top and bottom about h = 243.
     [](uint32_t) { return std::array<uint16_t, 8>{10, 10, 710, 710, 244, 244, 484, 485}; }},
    {"random warp with its pattern sampled past 15",
     [](KeyFrames& l) {
         l.Key(kFlagWarp, kWarpMask, 0x800 | 0x2000);
         l.Key(kFlagCropping, kCroppingMask, 0);
         const double amount[3] = {0, 0.3, 0.9};
         const uint32_t pattern[3] = {0, 10, 30};
         for (uint32_t k = 0; k < 3; ++k) {
             l.Put(k, kWarp, 5);
             l.PutD(k, kWarp + 4, amount[k]);
             l.PutD(k, kWarp + 12, 0.2);
             l.Put(k, kWarp + 20, pattern[k]);
             l.Put(k, kCropping, 1);
         }
     },
     [](uint32_t f) {
         // Sampled 0, 0, 3, 10, 17, 23: the linear kind does not clamp, the warp does.
         const uint32_t pattern[6] = {0, 0, 3, 10, 15, 15};
         return WarpBlock(5).D(4, Linear3(0, 0.3, 0.9, f)).D(12, 0.2).I(20, pattern[f]);
     },
     [](uint32_t) { return std::array<uint16_t, 8>{0, 0, 717, 717, 1, 1, 485, 485}; }},
};

// The warp and cropping nodes of linear key-frame moves of three frames:
// each field's warp block from the sampled keys, the clamp of its type and
// the words the records carry unanimated; the register record of a block
// comes from the warp setter, whose own tests check it.
TEST_F(DveKeyFrameBuilder, GoldenWarpAndCroppingNodesOfKeyedWarps)
{
    for (const KeyedWarpCase& c : kKeyedWarp) {
        SCOPED_TRACE(c.name);
        KeyFrames list(3);
        list.PutHeader(dvekflist::kInterpolation, 0);
        c.keys(list);
        ASSERT_EQ(Build(list), ZAR_OK);
        ASSERT_EQ(Positions(move_.wp), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
        for (uint32_t f = 0; f < 6; ++f) {
            ZAR_DVE_WARP block = c.warp(f).block;
            uint8_t expected[63];
            {
                dvemove::CaptureScope capture;
                ASSERT_EQ(dve::SetWarp(*connection_, &block), ZAR_OK) << "field " << f;
                std::memcpy(expected, connection_->m_pShared->DveWarpRecord, sizeof expected);
            }
            const std::array<uint16_t, 8> crop = c.crop(f);
            uint8_t got[CDveWpNode::kPayload];
            move_.wp.GetAt(f)->WritePayload(got);
            EXPECT_EQ(std::memcmp(got, expected, 63), 0) << "warp record of field " << f;
            EXPECT_EQ(std::memcmp(got + 63, crop.data(), 16), 0) << "cropping record of field " << f;
        }
    }
}

}  // namespace
