// The DVE settings through the library's exports on a simulated board:
// the reset's records, each group's checks and storage, the automatic 2-D
// filter, the warp's stored-only types and reduced page angle, the
// capability masks, and the DVE lock that an exported setter waits for
// while a build captures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_shared.h"
#include "lib/effects/zar_dve_geometry.h"
#include "lib/effects/zar_dve_position_nodes.h"
#include "lib/effects/zar_dve_records.h"
#include "lib/effects/zar_dve_settings.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

// The comma expression runs the registration during static initialisation, so the board
// environment exists before any test of this file starts; the bool only gives the call a place to
// run.
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("dve-settings-exports", {"ZARKD", "ZARFSKD"})), true);

// Each test gets board 0 freshly opened, with the effect-unit write log recording from the end of
// SetUp.
class DveSettingsExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        Log().EnableLog(true);
        // Clearing after the open drops the writes the open itself made, so LastWrite sees only
        // what the test body caused.
        Log().ClearLog();
    }
    void TearDown() override
    {
        // Logging is switched off before the close, so the close's own writes never enter the log
        // a later test could read.
        Log().EnableLog(false);
        ZarDcClose(board_);
    }
    // The write log of the first simulated board, the one SetUp opens as index 0.
    static sim::EffectUnits& Log() { return hardware.boards[0]->Effects(); }
    static ZAR_BOARD_SHARED& Shared() { return *ZarSharedBoard(ZarSharedView(), 0); }
    // The last value written to a register, or -1.
    static int32_t LastWrite(uint32_t address)
    {
        // The log is scanned front to back, so a later write to the same address replaces an
        // earlier one; -1 means the address was never written since the last clear.
        int32_t value = -1;
        for (const sim::FxWrite& w : Log().Log())
            if (w.address == address) value = w.value;
        return value;
    }
    template <class Record>
    static std::vector<uint32_t> Words(const Record& r)
    {
        // Turns a record's Words array into a vector of 4-byte words, so a whole record compares
        // in one EXPECT, e.g. seven elements for a key.
        return std::vector<uint32_t>(r.Words, r.Words + sizeof r.Words / 4);
    }

    ZAR_BOARD board_ = nullptr;
};

TEST_F(DveSettingsExports, TheResetLeavesItsRecordsAndSendsThem)
{
    // Each settings test starts from a reset, which fills every DVE record with its defaults and
    // sends them to the board; the tests then compare against those defaults.
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    ZAR_DVE_KEY key{};
    ASSERT_EQ(ZarDveGetKey(board_, &key), ZAR_OK);
    EXPECT_EQ(Words(key), (std::vector<uint32_t>{0, 0, 0, 64, 8, 0xC00000, 0}));
    ZAR_DVE_BORDER border{};
    ASSERT_EQ(ZarDveGetBorder(board_, &border), ZAR_OK);
    EXPECT_EQ(Words(border), (std::vector<uint32_t>{0, 1, 0, 0xC0C000, 42, 20, 4, 127, 1}));
    ZAR_DVE_TRAIL_SHADOW trail{};
    ASSERT_EQ(ZarDveGetTrailShadow(board_, &trail), ZAR_OK);
    EXPECT_EQ(Words(trail), (std::vector<uint32_t>{255, 0, 0, 0, 45, 15, 0, 31, 0}));
    ZAR_DVE_CROPPING cropping{};
    ASSERT_EQ(ZarDveGetCropping(board_, &cropping), ZAR_OK);
    EXPECT_EQ(Words(cropping), (std::vector<uint32_t>{0, 10, 2, 710, 482}));
    ZAR_DVE_FREEZE freeze{};
    ASSERT_EQ(ZarDveGetFreeze(board_, &freeze), ZAR_OK);
    EXPECT_EQ(freeze.Words[2], 4u);

    // The key record, byte for byte, in the shared record and at the board.
    uint32_t gains[ZAR_KEY_GAIN_ENTRIES];
    zarapi::BuildKeyGainTable(gains);
    uint8_t expected[kDveKeyRecordSize];
    // The expected key record is built from the same gain table and the same seven words the
    // getter returned.
    BuildDveKeyRecord(DveKey{0, 0, 0, 64, 8, 0xC00000, 0}, gains, expected);
    EXPECT_EQ(std::memcmp(Shared().DveKeyRecord, expected, sizeof expected), 0);
    EXPECT_EQ(LastWrite(0x546C), expected[0]);
    EXPECT_EQ(LastWrite(0xC020), 2);
    // The gain register carries entry 8 of the gain table.
    EXPECT_EQ(LastWrite(0xC024), gains[8]);
    EXPECT_EQ(LastWrite(0xC028), 64);
    // The border went out last with enable 0: the no-border edges.
    uint32_t left = 0, right = 0;
    // The border record is a byte array, so its 32-bit edges are copied out with memcpy rather
    // than read through a cast pointer.
    std::memcpy(&left, Shared().DveBorderRecord + 4, 4);
    std::memcpy(&right, Shared().DveBorderRecord + 8, 4);
    EXPECT_EQ(left, 76u);
    EXPECT_EQ(right, 804u);
    // The trail/shadow record of level 255, offset 45, decay 31.
    uint8_t trailRecord[kDveTrailShadowRecordSize];
    // Built from the same nine words the trail/shadow getter returned after the reset.
    BuildDveTrailShadowRecord(DveTrailShadow{255, 0, 0, 0, 45, 15, 0, 31, 0}, DveStandardFor(false), trailRecord);
    EXPECT_EQ(std::memcmp(Shared().DveTrailShadowRecord, trailRecord, sizeof trailRecord), 0);
    // The DVE registers were written at all.
    size_t dveWrites = 0;
    // The comparison yields a bool that adds 1 for each write inside the DVE register range,
    // 0xC000 to 0xDC04 inclusive.
    for (const sim::FxWrite& w : Log().Log()) dveWrites += w.address >= 0xC000 && w.address <= 0xDC04;
    // Only a lower bound is checked, so the test does not depend on the exact number of registers
    // a reset touches.
    EXPECT_GT(dveWrites, 20u);
}

TEST_F(DveSettingsExports, TheAutomaticFilterIsReadBackAfterModeZero)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    // A mode-1 filter is stored as given and read back unchanged.
    ZAR_DVE_2D_FILTER manual{{1, 3, 2}};
    ASSERT_EQ(ZarDveSet2DFilter(board_, &manual), ZAR_OK);
    ZAR_DVE_2D_FILTER got{};
    ASSERT_EQ(ZarDveGet2DFilter(board_, &got), ZAR_OK);
    EXPECT_EQ(Words(got), (std::vector<uint32_t>{1, 3, 2}));
    // Half size: sh = sv = 0.5.
    double d[16] = {};
    d[6] = d[7] = 0.5;
    d[8] = d[11] = 1;
    // The perspective is filled as sixteen doubles and copied in whole, with elements 6 and 7 as
    // the half-size scales.
    ZAR_DVE_PERSPECTIVE half;
    std::memcpy(&half, d, sizeof half);
    ASSERT_EQ(ZarDveSetPerspective(board_, &half), ZAR_OK);
    // Mode 0 ignores the 99s it is given: the getter returns the values the setter worked out from
    // the current perspective, here 8 and 0.
    ZAR_DVE_2D_FILTER automatic{{0, 99, 99}};
    ASSERT_EQ(ZarDveSet2DFilter(board_, &automatic), ZAR_OK);
    ASSERT_EQ(ZarDveGet2DFilter(board_, &got), ZAR_OK);
    EXPECT_EQ(Words(got), (std::vector<uint32_t>{0, 8, 0}));
    const uint8_t* r = dve::PerspectiveRecord(0);
    EXPECT_EQ(r[40], 8);
    EXPECT_EQ(r[42], 1);
    EXPECT_EQ(r[80], 8);
    // A width of 17 is refused even in mode 1, while 3 was accepted.
    ZAR_DVE_2D_FILTER tooWide{{1, 17, 0}};
    EXPECT_EQ(ZarDveSet2DFilter(board_, &tooWide), ZAR_E_BAD_ARGUMENT);
}

TEST_F(DveSettingsExports, ChecksRefuseAndChangeNothing)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    ZAR_DVE_KEY badKey{{3, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(ZarDveSetKey(board_, &badKey), ZAR_E_BAD_ARGUMENT);
    ZAR_DVE_BORDER badBorder{{1, 8, 0, 0, 10, 10, 0, 0, 0}};
    EXPECT_EQ(ZarDveSetBorder(board_, &badBorder), ZAR_E_BAD_ARGUMENT);
    ZAR_DVE_BORDER lockedTall{{1, 0, 0, 0, 10, 500, 0, 0, 1}};  // height unchecked under aspect lock
    EXPECT_EQ(ZarDveSetBorder(board_, &lockedTall), ZAR_OK);
    ZAR_DVE_TRAIL_SHADOW badTrail{{255, 0, 0, 0, 721, 0, 0, 0, 0}};
    EXPECT_EQ(ZarDveSetTrailShadow(board_, &badTrail), ZAR_E_BAD_ARGUMENT);
    ZAR_DVE_FREEZE badFreeze{{0, 2, 0}};
    EXPECT_EQ(ZarDveSetFreeze(board_, &badFreeze), ZAR_E_BAD_ARGUMENT);
    // The key still holds the reset's 64 in word 3, so the refused key setter stored nothing.
    ZAR_DVE_KEY key{};
    ASSERT_EQ(ZarDveGetKey(board_, &key), ZAR_OK);
    EXPECT_EQ(key.Words[3], 64u);

    // Cropping: mode 1 takes any values, mode 3 its own checked rectangle.
    ZAR_DVE_CROPPING anything{{1, 5000, 6000, 7000, 8000}};
    // Mode 1 accepts any rectangle, yet the record holds 0 and 717, not the values passed in.
    EXPECT_EQ(ZarDveSetCropping(board_, &anything), ZAR_OK);
    // The cropping record is read as 16-bit words.
    uint16_t words[8];
    std::memcpy(words, Shared().DveCroppingRecord, sizeof words);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[2], 717);
    ZAR_DVE_CROPPING outside{{3, 10, 10, 720, 100}};
    EXPECT_EQ(ZarDveSetCropping(board_, &outside), ZAR_E_BAD_ARGUMENT);
    // Mode 4 is refused whatever its rectangle.
    ZAR_DVE_CROPPING bad{{4, 0, 0, 0, 0}};
    EXPECT_EQ(ZarDveSetCropping(board_, &bad), ZAR_E_BAD_ARGUMENT);
}

TEST_F(DveSettingsExports, WarpTypesStoredOnlyAndThePageAngleReduced)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    // A snapshot of the warp record, to show that type 9 is stored for the getter only and never
    // reaches the record.
    uint8_t before[63];
    std::memcpy(before, Shared().DveWarpRecord, sizeof before);
    ZAR_DVE_WARP nine{};
    nine.Words[0] = 9;
    nine.Words[5] = 1234;
    ASSERT_EQ(ZarDveSetWarp(board_, &nine), ZAR_OK);
    ZAR_DVE_WARP got{};
    ASSERT_EQ(ZarDveGetWarp(board_, &got), ZAR_OK);
    EXPECT_EQ(got.Words[0], 9u);
    EXPECT_EQ(got.Words[5], 1234u);
    EXPECT_EQ(std::memcmp(Shared().DveWarpRecord, before, sizeof before), 0);

    // A page curl, split mode 1, at 270 degrees: stored and returned as 90.
    ZAR_DVE_WARP page{};
    // The fields of mixed 4- and 8-byte size sit at fixed byte offsets with no padding, so each
    // one is written with memcpy; the double at offset 4 is not 8-byte aligned.
    uint8_t* p = reinterpret_cast<uint8_t*>(&page);
    const uint32_t type = 1, split = 1;
    const double curl = 0.2, position = 0.3, angle = 270, speed = 3;
    std::memcpy(p, &type, 4);
    std::memcpy(p + 4, &curl, 8);
    std::memcpy(p + 12, &position, 8);
    std::memcpy(p + 20, &angle, 8);
    std::memcpy(p + 28, &split, 4);
    std::memcpy(p + 48, &speed, 8);
    ASSERT_EQ(ZarDveSetWarp(board_, &page), ZAR_OK);
    // The setter writes the reduced angle back into the caller's structure: 270 becomes 90 in
    // page, then again in the getter's copy.
    double reduced = 0;
    std::memcpy(&reduced, p + 20, 8);
    EXPECT_DOUBLE_EQ(reduced, 90.0);
    ASSERT_EQ(ZarDveGetWarp(board_, &got), ZAR_OK);
    std::memcpy(&reduced, reinterpret_cast<uint8_t*>(&got) + 20, 8);
    EXPECT_DOUBLE_EQ(reduced, 90.0);
    EXPECT_EQ(Shared().DveWarpRecord[0], 1);
    EXPECT_EQ(Shared().DveWarpRecord[1], 1);
    EXPECT_EQ(Shared().DveWarpRecord[2] >> 5, 1);
    EXPECT_EQ(Shared().DveWarpRecord[59], 5);  // (3 - 1) x 2.5 + 0.5
    // A curl size outside 0.01 … 0.5 is refused.
    const double big = 0.6;
    std::memcpy(p + 4, &big, 8);
    EXPECT_EQ(ZarDveSetWarp(board_, &page), ZAR_E_BAD_ARGUMENT);
}

TEST_F(DveSettingsExports, CapabilityMasks)
{
    // Each pair is an argument and its expected mask; 200 gives the same mask as 44.
    const uint32_t cases[][2] = {{69, 3}, {70, 0x303}, {44, 0x83}, {47, 0xC3}, {50, 0x9F}, {85, 0x387}, {200, 0x83}};
    for (const auto& c : cases) {
        uint32_t mask = 0;
        ASSERT_EQ(ZarDveGetCapabilities(board_, c[0], &mask), ZAR_OK);
        EXPECT_EQ(mask, c[1]) << c[0];
    }
}

TEST_F(DveSettingsExports, ASetterWaitsForACaptureAndThenReachesTheBoard)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    // Cleared after the reset, so the key register reads -1 until the thread's setter writes it.
    Log().ClearLog();
    // The lock is taken before the capture is set, as a build would hold them, so the setter
    // cannot slip in between.
    dve::Lock();
    dve::SetCapture(true);
    struct Call {
        ZAR_BOARD board;
        // -100 differs from any expected status, so a changed value shows that the thread ran to
        // the end.
        int32_t result = -100;
    } call{board_};
    // The captureless lambda converts to the plain function pointer CreateThread takes; call lives
    // on this stack and outlives the thread because of the join below.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Call*>(p);
            ZAR_DVE_KEY key{{1, 2, 3, 99, 10, 0, 1}};
            c->result = ZarDveSetKey(c->board, &key);
            return 0;
        },
        &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Whether the setter reached the lock yet or not, it may not run
    // while the capture holds it.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    // No key write reached the board while the capture held the lock.
    EXPECT_EQ(LastWrite(0xC028), -1);
    // The capture ends before the unlock, so the setter, once it gets the lock, sends its key to
    // the board rather than into a capture.
    dve::SetCapture(false);
    dve::Unlock();
    // Joins the thread before its result and its write are checked.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(call.result, ZAR_OK);
    EXPECT_EQ(LastWrite(0xC028), 99);  // sent, not swallowed by the capture
}

TEST_F(DveSettingsExports, TransformMatricesAndTheBorderPreview)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    static ZAR_DVE_MATRIX m[3];
    ASSERT_EQ(ZarDveGetTransformMatrices(board_, &m[0], &m[1], &m[2]), ZAR_OK);
    for (const auto& matrix : m) {
        EXPECT_EQ(matrix.Rows, 4u);
        EXPECT_EQ(matrix.Columns, 4u);
    }
    EXPECT_DOUBLE_EQ(m[0].Elements[0][0], 1.0);  // rotation and position of the default record
    EXPECT_DOUBLE_EQ(m[1].Elements[2][3], -2.0);  // the view: the eye 2 away
    // A null matrix pointer makes the whole call fail, even with the other two given.
    EXPECT_EQ(ZarDveGetTransformMatrices(board_, &m[0], nullptr, &m[2]), ZAR_E_BAD_ARGUMENT);

    ZAR_DVE_BORDER border{{1, 0, 0, 0x00FFFFFF, 10, 10, 0, 0, 0}};
    uint32_t colours[64] = {};
    // The preview fills 64 colours; the first and last both carry the border's colour word.
    ASSERT_EQ(ZarDveGetBorderPreview(board_, &border, colours), ZAR_OK);
    EXPECT_EQ(colours[0], 0x00FFFFFFu);
    EXPECT_EQ(colours[63], 0x00FFFFFFu);
    EXPECT_EQ(ZarDveInitPerspectiveLut(board_), 1);
}

TEST_F(DveSettingsExports, VariSpeedPositionNodesOfTheBoardsStandard)
{
    // Built at the board's first open, for its standard only.
    DvePositionNode* zero = LookupVariSpeedNode(false, 0, 0);
    ASSERT_NE(zero, nullptr);
    // Only the standard the board opened with has nodes; the other returns null.
    EXPECT_EQ(LookupVariSpeedNode(true, 0, 0), nullptr);
    // Levels of 1.5 and -2 give the level-0 node, and 0.004, under one step of 1/128, does too.
    EXPECT_EQ(LookupVariSpeedNode(false, 0, 1.5), zero);
    EXPECT_EQ(LookupVariSpeedNode(false, 0, -2), zero);
    EXPECT_EQ(LookupVariSpeedNode(false, 0, 0.004), zero);
    // Each parity has 257 nodes, one per 1/128 of level from -1 to 1: -1 at index 0, 0 at 128, 1
    // at 256.
    EXPECT_EQ(zero - LookupVariSpeedNode(false, 0, -1), 128);
    EXPECT_EQ(LookupVariSpeedNode(false, 0, 1) - LookupVariSpeedNode(false, 0, -1), 256);
    DvePositionNode* odd = LookupVariSpeedNode(false, 7, 0);
    // Position 7 is odd, so it falls in the parity-1 block, 257 nodes on from parity 0's.
    EXPECT_EQ(odd - zero, 257);
    EXPECT_EQ(odd->position, 7u);
    EXPECT_EQ(odd->parity, 1u);
    // A shifted picture starts on another input line; the level-0 node is
    // the default placement.
    EXPECT_NE(LookupVariSpeedNode(false, 0, -1)->words[2], zero->words[2]);
    EXPECT_EQ(zero->words[0], 524288u);
    uint32_t words[kDvePositionWords];
    // The words lookup returns 0 for an out-of-range level, and 1 after copying the node's words
    // for 0.5.
    EXPECT_EQ(LookupVariSpeedWords(false, 0, 1.5, words), 0);
    ASSERT_EQ(LookupVariSpeedWords(false, 0, 0.5, words), 1);
    EXPECT_EQ(std::memcmp(words, LookupVariSpeedNode(false, 0, 0.5)->words, sizeof words), 0);
    // In the shift table 0.5 gives the same node as 0, unlike the main table, yet -1 still sits
    // 128 nodes below 0.
    EXPECT_EQ(LookupVariSpeedShiftNode(false, 0, 0.5), LookupVariSpeedShiftNode(false, 0, 0));
    EXPECT_EQ(LookupVariSpeedShiftNode(false, 0, 0) - LookupVariSpeedShiftNode(false, 0, -1), 128);
}

}  // namespace
