// The key-frame DVE builder on a simulated board: the header's checks, the
// field count and the knot and sample spacings, the records rewritten with
// their frames' values, the strobe freeze, the end mode, and the nodes of
// a list whose first record keys nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_dve_key_frame_builder.h"
#include "lib/play/zar_dve_settings.h"
#include "lib/play/zar_dve_spline_families.h"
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

}  // namespace
