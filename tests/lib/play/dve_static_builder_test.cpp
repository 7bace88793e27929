// The static-parameter DVE builder and its preset moves on a simulated
// board: the record's checks, the progress of the fields, the page
// positions, what chosen moves set and store, the freeze, border and pixel
// motions, reverse play, and golden node dumps worked out apart from the
// library (data/dve_static_moves_reference.py, and in-test tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/api/zar_export_frame.h"
#include "lib/effects/zar_dve_move_item.h"
#include "lib/effects/zar_dve_settings.h"
#include "lib/effects/zar_dve_static_builder.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;
using namespace dvestatic;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("dve-static-builder", {"ZARKD", "ZARFSKD"})), true);

// A static parameter record with its required blocks: no border, a plain
// key, the full picture.
struct StaticRecord {
    StaticRecord(uint32_t effect, uint32_t frames)
    {
        Put(kFrames, frames);
        Put(kEffect, effect);
        Put(kBorderMotion, Address(border));
        Put(kKey, Address(key));
        Put(kCropping, Address(cropping));
    }
    template <class T>
    static uint32_t Address(T& block) { return uint32_t(uintptr_t(&block)); }
    void Put(uint32_t offset, uint32_t v) { std::memcpy(bytes + offset, &v, 4); }
    void PutD(uint32_t offset, double v) { std::memcpy(bytes + offset, &v, 8); }

    alignas(8) uint8_t bytes[kRecordSize] = {};
    uint32_t border[14] = {};
    uint32_t key[7] = {};
    uint32_t cropping[5] = {};
    uint32_t pixel[6] = {};
    uint32_t freeze[3] = {};
};

class DveStaticBuilder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        connection_ = CBoardConnection::FromHandle(board_);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override { ZarDcClose(board_); }
    int32_t Build(StaticRecord& record)
    {
        move_ = CDveMoveNodes{};
        dvemove::CaptureScope capture;
        return BuildDveStaticMove(move_, *connection_, record.bytes);
    }
    static std::vector<uint32_t> Positions(CNodeArrayBase& nodes)
    {
        std::vector<uint32_t> at;
        for (uint32_t i = 0; i < nodes.GetCount(); ++i) at.push_back(nodes.GetAt(i)->Frame());
        return at;
    }
    static std::vector<uint32_t> Range(uint32_t from, uint32_t to)
    {
        std::vector<uint32_t> v;
        for (uint32_t i = from; i < to; ++i) v.push_back(i);
        return v;
    }
    // One field of a move on its own, from the warp its family prepares.
    void RunField(DveStaticParams params, DveStaticWork& work, double t)
    {
        dvemove::CaptureScope capture;
        CDveMoveNodes scratch;
        ASSERT_EQ(DveRunStaticMove(scratch, *connection_, params, work, 0, t), ZAR_OK);
    }
    void Prepare(DveStaticParams& params, DveStaticWork& work)
    {
        dvemove::CaptureScope capture;
        DveDefaultPerspective(work.perspective);
        work.trail.Words[0] = 255;
        ASSERT_EQ(DvePrepareStaticWarp(*connection_, params, work, nullptr), ZAR_OK);
    }
    static double D(const void* p, uint32_t offset)
    {
        double v;
        std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 8);
        return v;
    }

    ZAR_BOARD board_ = nullptr;
    CBoardConnection* connection_ = nullptr;
    CDveMoveNodes move_;
};

TEST_F(DveStaticBuilder, RecordChecks)
{
    struct Case {
        const char* what;
        void (*change)(StaticRecord&);
    } cases[] = {
        {"end mode 10", [](StaticRecord& r) { r.Put(kEndMode, 10); }},
        {"no frames", [](StaticRecord& r) { r.Put(kFrames, 0); }},
        {"twice the frames past 32 bits", [](StaticRecord& r) { r.Put(kFrames, 0x80000000u); }},
        {"more fields than an item's position list holds", [](StaticRecord& r) { r.Put(kFrames, 0x7FFFFFFFu); }},
        {"no border block", [](StaticRecord& r) { r.Put(kBorderMotion, 0); }},
        {"border motion mode 3", [](StaticRecord& r) { r.border[11] = 3; }},
        {"no key", [](StaticRecord& r) { r.Put(kKey, 0); }},
        {"strength 128", [](StaticRecord& r) { r.Put(kStrength, 128); }},
        {"page spin rate 1.5",
         [](StaticRecord& r) {
             r.Put(kEffect, 50);
             r.PutD(kSpinRate, 1.5);
         }},
        {"pixel end 240",
         [](StaticRecord& r) {
             r.pixel[1] = 240;
             r.Put(kPixelMotion, StaticRecord::Address(r.pixel));
         }},
        {"strobe interval 0",
         [](StaticRecord& r) {
             r.freeze[0] = 3;
             r.Put(kFreeze, StaticRecord::Address(r.freeze));
         }},
        {"move 47 without its perspectives", [](StaticRecord& r) { r.Put(kEffect, 47); }},
    };
    for (const Case& c : cases) {
        StaticRecord record(0, 4);
        c.change(record);
        EXPECT_EQ(Build(record), ZAR_E_BAD_ARGUMENT) << c.what;
    }
    StaticRecord good(0, 1);
    EXPECT_EQ(Build(good), ZAR_OK);
    EXPECT_EQ(move_.fields, 2u);
}

TEST_F(DveStaticBuilder, ProgressOfTheFields)
{
    // A 1-frame move: the guard value instead of 1/0.
    EXPECT_EQ(DveStaticProgress(0, DveStaticStep(2), 0, 0, false), 0);
    EXPECT_EQ(DveStaticProgress(1, DveStaticStep(2), 0, 0, false), 1);
    for (uint32_t n : {4u, 10u, 51u * 2}) {
        EXPECT_EQ(DveStaticProgress(n - 2, DveStaticStep(n), 0, 0, false), 1) << n;
        EXPECT_EQ(DveStaticProgress(n - 1, DveStaticStep(n), 0, 0, false), 1) << n;
        EXPECT_EQ(DveStaticProgress(n - 1, DveStaticStep(n), 3, 0, true), 0) << n;
    }
    const struct {
        uint32_t curve;
        double t, shaped;
    } curves[] = {{1, 0.5, 0.5}, {3, 0.5, 0.25}, {4, 0.25, 0.5}, {9, 0.25, 0.25}, {2, 0, 0}, {2, 1, 1}};
    for (const auto& c : curves)
        EXPECT_NEAR(DveStaticProgress(uint32_t(c.t * 8), 1.0 / 8, c.curve, 2.0, false), c.shaped, 1e-9) << c.curve;
}

// Progress curve 2 is 1 - |sin(a)/a| (1 - t), squared, with a = pi k t^3.
// At k = 0 the ratio is 0/0; its limit 1 makes the curve t squared, which
// is also what a k just above 0 gives. A move built so has real position
// nodes on every field, the same as with k = 1e-9.
TEST_F(DveStaticBuilder, CurveTwoWithKZeroIsTheFormulasLimit)
{
    const double step = DveStaticStep(20);
    for (uint32_t f = 0; f < 20; ++f) {
        const double t = std::min(f * step, 1.0);
        // 1 - (1 - t) is t to within a rounding.
        EXPECT_NEAR(DveStaticProgress(f, step, 2, 0.0, false), t * t, 1e-15) << f;
        EXPECT_NEAR(DveStaticProgress(f, step, 2, 1e-9, false), t * t, 1e-15) << f;
        EXPECT_NEAR(DveStaticProgress(f, step, 2, 0.0, true), 1 - t * t, 1e-15) << f;
    }

    std::vector<std::vector<uint32_t>> words[2];
    const double ks[2] = {0.0, 1e-9};
    for (int i = 0; i < 2; ++i) {
        StaticRecord record(0, 10);
        record.Put(kCurve, 2);
        record.PutD(kCurveK, ks[i]);
        ASSERT_EQ(Build(record), ZAR_OK) << ks[i];
        for (uint32_t n = 0; n < move_.px.GetCount(); ++n) {
            const uint32_t* w = move_.px.GetAt(n)->Words();
            words[i].emplace_back(w, w + kDvePositionWords);
        }
    }
    ASSERT_EQ(words[0].size(), 20u) << "a position node every field";
    EXPECT_EQ(words[0], words[1]);
    for (size_t f = 1; f < words[0].size(); ++f)
        EXPECT_NE(words[0][f], std::vector<uint32_t>(kDvePositionWords, 0u)) << "field " << f;
}

TEST_F(DveStaticBuilder, PagePositions)
{
    const double c = 0.3;
    const struct {
        uint32_t split;
        double angle, p0, p1;
    } cases[] = {
        {1, 90, 0.5, -c}, {0, 45, 1.5, -(1.66 * c + 0.5)}, {5, 0, 1.0, -1.66 * c}, {3, 60, 0.5, -((0.66 * (30 * 0.022222222222222223) + 1) * c + 0.5 * 30 * 0.022222222222222223)},
        {2, 270, 1.0, -(c)}, {6, 360, 0.5, -(1.33 * c)},
    };
    for (const auto& k : cases) {
        const DvePagePositions at = DvePagePositionsFor(c, k.angle, k.split);
        EXPECT_DOUBLE_EQ(at.p0, k.p0) << k.split << " " << k.angle;
        EXPECT_DOUBLE_EQ(at.p1, k.p1) << k.split << " " << k.angle;
    }
    DveStaticParams spin;
    spin.startAngle = 10;
    spin.spinRate = 0.5;
    spin.spinMode = 1;
    EXPECT_DOUBLE_EQ(DveSpinAngle(spin, 1), 40);
    spin.spinMode = 2;
    EXPECT_DOUBLE_EQ(DveSpinAngle(spin, 0.5), 25);
    spin.spinMode = 0;
    EXPECT_DOUBLE_EQ(DveSpinAngle(spin, 0.5), 10);
}

TEST_F(DveStaticBuilder, APageTurnWithoutSpinStoresOnlyWarpNodesInItsLoop)
{
    StaticRecord record(49, 5);
    record.PutD(kCurlSize, 0.2);
    record.PutD(kStartAngle, 30);
    ASSERT_EQ(Build(record), ZAR_OK);
    EXPECT_EQ(Positions(move_.wp), Range(0, 10));
    EXPECT_EQ(Positions(move_.px), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Positions(move_.us), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Positions(move_.ds), (std::vector<uint32_t>{0}));
    // The first field travels from P0, and with reverse the last one does.
    DveStaticParams params = DveStaticParams::From(record.bytes);
    DveStaticWork work;
    Prepare(params, work);
    EXPECT_LT(work.d, 0);
    RunField(params, work, 0);
    EXPECT_DOUBLE_EQ(D(work.warp.Words, 12), work.p0);
}

TEST_F(DveStaticBuilder, ChosenMovesValues)
{
    DveStaticParams params;
    params.strength = 100;
    params.rotation = 0.5;  // F = 2, u = 2 t
    // 44: z = 2 t up to t = 1, then scale 0.
    {
        params.effect = 44;
        DveStaticWork work;
        Prepare(params, work);
        RunField(params, work, 0.999);
        EXPECT_DOUBLE_EQ(D(work.perspective, 16), 1.998);
        EXPECT_DOUBLE_EQ(D(work.perspective, 48), 1.0);
        RunField(params, work, 1);
        EXPECT_EQ(D(work.perspective, 16), 0);
        EXPECT_EQ(D(work.perspective, 48), 0);
        EXPECT_EQ(D(work.perspective, 56), 0);
    }
    // Sine strength sin-u: 0 while floor(u) is odd.
    for (uint32_t e : {31u, 32u, 33u, 34u, 37u, 38u, 39u, 40u, 41u, 42u, 43u}) {
        params.effect = e;
        DveStaticWork work;
        Prepare(params, work);
        for (double t : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            RunField(params, work, t);
            const double u = t * 2.0;
            const double s = std::sin(kPi * u);
            const uint32_t expected = t >= 0.5 ? 0 : uint32_t(std::trunc(100 * (s * s)));
            EXPECT_EQ(work.warp.Words[9], expected) << e << " t " << t;
        }
    }
    // 63-66: the sphere's centre still for the first third, then to ±1.
    const struct {
        uint32_t effect, at;
        double end;
    } spheres[] = {{63, 28, -1}, {64, 28, 1}, {65, 36, -1}, {66, 36, 1}};
    for (const auto& s : spheres) {
        params.effect = s.effect;
        DveStaticWork work;
        Prepare(params, work);
        for (double t : {0.0, 0.2, 1.0 / 3}) {
            RunField(params, work, t);
            EXPECT_EQ(D(work.warp.Words, s.at), 0) << s.effect << " t " << t;
        }
        RunField(params, work, 1);
        EXPECT_DOUBLE_EQ(D(work.warp.Words, s.at), s.end) << s.effect;
    }
    // 69: the trail level holds 255 for a third, then fades to 0.
    params.effect = 69;
    DveStaticWork work;
    Prepare(params, work);
    for (double t : {0.0, 0.25, 1.0 / 3}) {
        RunField(params, work, t);
        EXPECT_EQ(work.trail.Words[0], 255u) << t;
    }
    RunField(params, work, 0.6);
    EXPECT_LT(work.trail.Words[0], 255u);
    RunField(params, work, 1);
    EXPECT_EQ(work.trail.Words[0], 0u);
}

TEST_F(DveStaticBuilder, NumbersPastTheMovesStoreOnlyStartAndMotionNodes)
{
    StaticRecord record(88, 3);
    record.freeze[0] = 2;
    record.Put(kFreeze, StaticRecord::Address(record.freeze));
    record.Put(kEndMode, 20);
    ASSERT_EQ(Build(record), ZAR_OK);
    EXPECT_EQ(Positions(move_.us), (std::vector<uint32_t>{0, 1, 3, 5}));  // the freeze on odd fields
    EXPECT_EQ(Positions(move_.px), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Positions(move_.wp), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Positions(move_.ds), (std::vector<uint32_t>{0, 5}));  // and the trail off at the end
}

TEST_F(DveStaticBuilder, ReverseEndsOnTheStartValues)
{
    StaticRecord forward(4, 4), backward(4, 4);
    backward.Put(kReverse, 1);
    ASSERT_EQ(Build(forward), ZAR_OK);
    CNodeArray<CDvePxNode> ahead = move_.px;
    ASSERT_EQ(Build(backward), ZAR_OK);
    ASSERT_EQ(move_.px.GetCount(), 8u);
    // Backwards, field 6 (t = 0 again) is field 0 forwards, and the other way round.
    EXPECT_EQ(std::memcmp(move_.px.GetAt(6)->Words(), ahead.GetAt(0)->Words(), 52), 0);
    EXPECT_EQ(std::memcmp(move_.px.GetAt(0)->Words(), ahead.GetAt(6)->Words(), 52), 0);
}

TEST_F(DveStaticBuilder, TheMosaicSizeChangesOnEvenFieldsOnly)
{
    StaticRecord record(48, 6);
    record.pixel[0] = 0;
    record.pixel[1] = 100;   // the first word moves every field
    record.pixel[4] = 0;
    record.pixel[5] = 31;    // the mosaic size
    record.Put(kPixelMotion, StaticRecord::Address(record.pixel));
    ASSERT_EQ(Build(record), ZAR_OK);
    ASSERT_EQ(Positions(move_.us), Range(0, 12));
    uint32_t lastMosaic = 0;
    for (uint32_t f = 0; f < 12; ++f) {
        uint32_t pixel[3];
        std::memcpy(pixel, move_.us.GetAt(f)->Payload() + 84, sizeof pixel);
        if (f % 2) {
            EXPECT_EQ(pixel[2], lastMosaic) << f;
        }
        lastMosaic = pixel[2];
    }
    EXPECT_EQ(lastMosaic, 31u);
}

struct PxGolden {
    uint32_t field;
    uint32_t words[13];
};
struct DsGolden {
    uint32_t field;
    uint32_t words[6];
};
struct GoldenCase {
    const char* name;
    uint32_t effect, curve, frames;
    bool reverse;
    std::vector<PxGolden> px;
    std::vector<DsGolden> ds;
};

// Printed by data/dve_static_moves_reference.py (a 525-line board).
const GoldenCase kGolden[] = {
    {"slide right, linear", 0, 0, 3, false,
     {{0, {524288, 0, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {1, {524288, 4294598656, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {2, {524288, 4294230016, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {3, {524288, 4293861376, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {4, {524288, 4293492736, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {5, {524288, 4293492736, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}},
     {{0, {0, 0, 255, 8392832, 18, 68}}}},
    {"slide up right, cosine", 5, 1, 3, false,
     {{0, {524288, 0, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {1, {524288, 4294751352, 4294825630, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {2, {524288, 4294230016, 4294475776, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {3, {524288, 4293708680, 4294121826, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {4, {524288, 4293492736, 4293978112, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {5, {524288, 4293492736, 4293976064, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}},
     {{0, {0, 0, 255, 8392832, 18, 68}}}},
    {"slide up left, t squared", 7, 3, 2, false,
     {{0, {524288, 0, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {1, {524288, 368640, 4294722560, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {2, {524288, 1474560, 4293978112, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {3, {524288, 1474560, 4293976064, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}},
     {{0, {0, 0, 255, 8392832, 18, 68}}}},
    {"slide right, reversed", 0, 0, 2, true,
     {{0, {524288, 4293492736, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {1, {524288, 4294230016, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {2, {524288, 0, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {3, {524288, 0, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}},
     {{0, {0, 0, 255, 8392832, 18, 68}}}},
    {"trail fade, square root", 69, 4, 3, false,
     {{0, {524288, 0, 6144, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}, {1, {524288, 0, 4096, 0, 4293492736, 4096, 0, 2048, 0, 67600, 0, 0, 2048}}},
     {{0, {0, 0, 255, 8392832, 18, 68}}, {1, {0, 0, 217, 8392832, 18, 68}}, {2, {0, 0, 103, 8392832, 18, 68}}, {3, {0, 0, 24, 8392832, 18, 68}}, {4, {0, 0, 0, 8392832, 18, 68}}, {5, {0, 0, 0, 8392832, 18, 68}}}},
};

TEST_F(DveStaticBuilder, GoldenNodesOfChosenMovesAndCurves)
{
    for (const GoldenCase& g : kGolden) {
        SCOPED_TRACE(g.name);
        StaticRecord record(g.effect, g.frames);
        record.Put(kCurve, g.curve);
        record.Put(kReverse, g.reverse);
        ASSERT_EQ(Build(record), ZAR_OK);
        ASSERT_EQ(move_.px.GetCount(), g.px.size());
        for (uint32_t i = 0; i < g.px.size(); ++i) {
            const CDvePxNode& node = *move_.px.GetAt(i);
            EXPECT_EQ(node.Frame(), g.px[i].field);
            EXPECT_EQ(node.Parity(), g.px[i].field & 1);
            for (uint32_t w = 0; w < 13; ++w) EXPECT_EQ(node.Words()[w], g.px[i].words[w]) << "field " << i << " word " << w;
        }
        ASSERT_EQ(move_.ds.GetCount(), g.ds.size());
        for (uint32_t i = 0; i < g.ds.size(); ++i) {
            uint8_t payload[24];
            move_.ds.GetAt(i)->WritePayload(payload);
            EXPECT_EQ(move_.ds.GetAt(i)->Frame(), g.ds[i].field);
            EXPECT_EQ(std::memcmp(payload, g.ds[i].words, 24), 0) << "field " << i;
        }
        // Key, border, pixel, freeze, warp and cropping only start these moves.
        EXPECT_EQ(Positions(move_.us), (std::vector<uint32_t>{0}));
        EXPECT_EQ(Positions(move_.wp), (std::vector<uint32_t>{0}));
    }
}

// The key/border/pixel/freeze nodes of a move whose border grows and whose
// pixel effect moves: each field's node holds the register records the
// setters make of the border size and pixel words worked out here (linear
// progress over 8 fields, steps of a sixth; the mosaic size on even fields).
TEST_F(DveStaticBuilder, GoldenKeyBorderPixelFreezeNodesOfAGrowingBorderAndAMovingPixelEffect)
{
    // A number past the moves: the picture stays where it is, so the border
    // records depend on the border's values only.
    StaticRecord record(88, 4);
    record.border[0] = 1;      // enabled
    record.border[3] = 0x80;   // colour
    record.border[5] = 200;    // level
    record.border[9] = 60;     // end width
    record.border[10] = 30;    // end height
    record.border[11] = 1;     // grows from the start
    const double whole = 1.0;  // over the whole move
    std::memcpy(&record.border[12], &whole, 8);
    record.pixel[1] = 60;
    record.pixel[3] = 6;
    record.pixel[5] = 30;
    record.Put(kPixelMotion, StaticRecord::Address(record.pixel));
    record.key[6] = 255;
    ASSERT_EQ(Build(record), ZAR_OK);

    const struct {
        uint32_t width, height, pixel[3];
    } golden[8] = {
        {0, 0, {0, 0, 0}},       {10, 5, {10, 1, 0}},     {20, 10, {20, 2, 10}},   {30, 15, {30, 3, 10}},
        {40, 20, {40, 4, 20}},   {50, 25, {50, 5, 20}},   {60, 30, {60, 6, 30}},   {60, 30, {60, 6, 30}},
    };
    ASSERT_EQ(Positions(move_.us), Range(0, 8));
    ZAR_DVE_KEY key{};
    std::memcpy(key.Words, record.key, sizeof key);
    for (uint32_t f = 0; f < 8; ++f) {
        // The records the setters make of this field's values.
        dvemove::CaptureScope capture;
        const ZAR_DVE_BORDER border{{1, 0, 0, 0x80, golden[f].width, golden[f].height, 0, 200, 0}};
        const ZAR_DVE_PIXEL_EFFECT pixel{{golden[f].pixel[0], golden[f].pixel[1], golden[f].pixel[2]}};
        ZAR_DVE_FREEZE freeze{{0, 0, 4}};
        ASSERT_EQ(dve::SetKey(*connection_, &key), ZAR_OK);
        ASSERT_EQ(dve::SetBorder(*connection_, &border), ZAR_OK);
        ASSERT_EQ(dve::SetPixelEffect(*connection_, &pixel), ZAR_OK);
        ASSERT_EQ(dve::SetFreeze(*connection_, &freeze), ZAR_OK);
        uint32_t words[27];
        std::memcpy(words, connection_->m_pShared->DveKeyRecord, sizeof words);
        CDveUsNode want;
        want.Load(f, words);
        uint8_t expected[CDveUsNode::kPayload], got[CDveUsNode::kPayload];
        want.WritePayload(expected);
        move_.us.GetAt(f)->WritePayload(got);
        EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0) << "field " << f;
    }
}

// A warp block by its fields' byte offsets, as a move leaves it after the
// clamp of its type.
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

// A phase outside 0 … 1 less its floor.
double Wrapped(double x) { return x >= 0 && x <= 1 ? x : x - std::floor(x); }

constexpr double kOver45 = 0.022222222222222223;

struct WarpGoldenCase {
    const char* name;
    uint32_t effect, frames, curve;
    bool reverse;
    void (*setup)(StaticRecord&);
    std::vector<double> t;            // the shaped progress of each field
    WarpBlock (*warp)(double t);      // the warp block of the field, worked out by hand
    uint16_t crop[8];                 // the cropping record of the move (525 lines)
};

// Each warp family over a short move: the warp block of every field from the
// move's formula, its clamp and what it keeps from the block prepared before
// the fields; and the cropping record from the window and the page split.
// The register record of a block comes from the warp setter, whose own
// tests check it.
const WarpGoldenCase kWarpGolden[] = {
    {"page, split 3 at 60 degrees, own window", 54, 2, 0, false,
     [](StaticRecord& r) {
         r.Put(kStrength, 64);
         r.PutD(kCurlSize, 0.2);
         r.PutD(kStartAngle, 60);
         r.cropping[0] = 3;
         r.cropping[1] = 20, r.cropping[2] = 10, r.cropping[3] = 700, r.cropping[4] = 400;
     },
     {0, 0.5, 1, 1},
     [](double t) {
         const double u = (90 - 60) * kOver45, p0 = 0.5, p1 = -((0.66 * u + 1) * 0.2 + 0.5 * u);
         return WarpBlock(1).I(28, 3).D(4, 0.2).D(12, p0 + t * (p1 - p0)).D(20, 60).I(40, 64).D(48, 3.0);
     },
     // Split 3 halves the window both ways about h = 243.
     {20, 19, 360, 360, 244, 244, 402, 477}},
    {"page, split 0 spinning back past 0 degrees", 49, 2, 0, false,
     [](StaticRecord& r) {
         r.Put(kStrength, 40);
         r.PutD(kCurlSize, 0.3);
         r.PutD(kStartAngle, 20);
         r.PutD(kSpinRate, -0.5);
         r.Put(kSpinMode, 1);
     },
     {0, 0.5, 1, 1},
     [](double t) {
         // Ends at -10, that is 350 degrees: P0 1 + (10/45)/2 against the
         // start's 1 + (20/45)/2, P1 -(1.4033 c + 0.111) against -(1.4767 c + 0.222).
         const double u = 20 * kOver45, p0 = 1 + u / 2, p1 = -((0.33 * u + 1.33) * 0.3 + 0.5 * u);
         return WarpBlock(1).D(4, 0.3).D(12, p0 + t * (p1 - p0)).D(20, 20 - 30 * t).I(40, 40).D(48, 3.0);
     },
     // The safe default window: the picture is warped.
     {10, 10, 710, 710, 3, 3, 484, 484}},
    {"sphere centre sliding right, full picture", 64, 3, 0, false,
     [](StaticRecord& r) {
         r.Put(kStrength, 100);
         r.cropping[0] = 1;
     },
     {0, 0.25, 0.5, 0.75, 1, 1},
     [](double t) {
         const double m = std::max(0.0, 1.5 * t - 0.5);
         return WarpBlock(3).D(4, std::min(5.0, 0.1 + 4.9 * (1 - std::pow(t, 0.37)))).D(12, 1).D(20, 1).D(28, m * m)
             .I(44, 100).D(48, 2.0);
     },
     // Right edge 717 at most; a warped picture's bottom 2 lines above the last.
     {0, 0, 717, 717, 1, 1, 485, 485}},
    {"splash, square-root progress, clamped size and rings", 71, 2, 4, false,
     [](StaticRecord& r) {
         r.Put(kStrength, 90);
         r.PutD(kAmplitude, 1.6);
         r.PutD(kWave, 12);
         r.cropping[0] = 2;
     },
     {0, std::sqrt(0.5), 1, 1},
     [](double t) {
         // The wave 12 was held to 10 when the splash was prepared and stays so.
         return WarpBlock(4).D(4, std::min(1.0, std::sqrt(t) * 1.6)).D(12, 10).D(20, Wrapped(-3 * t)).D(28, 1.0)
             .D(36, 1.0).D(44, 1.0).I(68, uint32_t(std::trunc(t * 90)));
     },
     {10, 10, 710, 710, 3, 3, 484, 484}},
    {"random pattern past 15, reversed, own window", 77, 2, 0, true,
     [](StaticRecord& r) {
         r.Put(kPattern, 20);
         r.cropping[0] = 3;
         r.cropping[1] = 30, r.cropping[2] = 20, r.cropping[3] = 719, r.cropping[4] = 485;
     },
     {1, 0.5, 0, 0},
     [](double t) { return WarpBlock(5).D(4, 0.5 * std::pow(t, 0.4)).D(12, 0.5 * std::pow(t, 0.4)).I(20, 15); },
     {30, 30, 717, 717, 21, 21, 485, 485}},
    {"vertical sine growing as t^0.4", 86, 2, 0, false,
     [](StaticRecord& r) {
         r.Put(kStrength, 50);
         r.PutD(kWave, 0.4);
         r.PutD(kAmplitude, 3);
     },
     {0, 0.5, 1, 1},
     [](double t) {
         const double p = std::pow(t, 0.4);
         return WarpBlock(7).D(4, 0.1 * p * 3).D(20, 0.4).I(36, uint32_t(std::trunc(p * 50)));
     },
     {10, 10, 710, 710, 3, 3, 484, 484}},
    {"tilt with a vertical sine step wrapping its phase", 21, 3, 0, false,
     [](StaticRecord& r) { r.Put(kStrength, 100); },
     {0, 0.25, 0.5, 0.75, 1, 1},
     [](double t) {
         const double s = std::sin(kPi * t);
         return WarpBlock(7).D(20, 0.2).D(28, Wrapped(-0.5 - t)).I(36, uint32_t(std::trunc(100 * (s * s))));
     },
     {10, 10, 710, 710, 3, 3, 484, 484}},
};

TEST_F(DveStaticBuilder, GoldenWarpAndCroppingNodesOfEachWarpFamily)
{
    for (const WarpGoldenCase& g : kWarpGolden) {
        SCOPED_TRACE(g.name);
        StaticRecord record(g.effect, g.frames);
        record.Put(kCurve, g.curve);
        record.Put(kReverse, g.reverse);
        g.setup(record);
        ASSERT_EQ(Build(record), ZAR_OK);
        // Field 0's start node is overwritten by the move's own field 0.
        ASSERT_EQ(Positions(move_.wp), Range(0, uint32_t(g.t.size())));
        for (uint32_t f = 0; f < g.t.size(); ++f) {
            ZAR_DVE_WARP block = g.warp(g.t[f]).block;
            uint8_t expected[CDveWpNode::kPayload];
            {
                dvemove::CaptureScope capture;
                ASSERT_EQ(dve::SetWarp(*connection_, &block), ZAR_OK) << "field " << f;
                std::memcpy(expected, connection_->m_pShared->DveWarpRecord, 63);
            }
            std::memcpy(expected + 63, g.crop, 16);
            uint8_t got[CDveWpNode::kPayload];
            move_.wp.GetAt(f)->WritePayload(got);
            EXPECT_EQ(std::memcmp(got, expected, 63), 0) << "warp record of field " << f;
            EXPECT_EQ(std::memcmp(got + 63, expected + 63, 16), 0) << "cropping record of field " << f;
        }
    }
}

TEST_F(DveStaticBuilder, TheCreateBodyGivesMinusOneForAHandleWhenNoItemIsMadeAndTheItemsHandleOtherwise)
{
    const ExportCall call{"ZarDveCreateEffectItem", *app, connection_, false, ExportHandle::kBoard, 0, nullptr};
    StaticRecord bad(0, 0);
    uint32_t handle = 7;
    EXPECT_EQ(DoZarDveCreateEffectItem(call, &handle, bad.bytes), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
    // A move that builds becomes an item with a handle of its own.
    StaticRecord good(0, 2);
    handle = 7;
    EXPECT_EQ(DoZarDveCreateEffectItem(call, &handle, good.bytes), ZAR_OK);
    EXPECT_NE(handle, 0xFFFFFFFFu);
    EXPECT_NE(handle, 7u);
    if (handle != 0xFFFFFFFFu) {
        EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_OK);
    }
    EXPECT_FALSE(dve::Capturing());
}

}  // namespace
