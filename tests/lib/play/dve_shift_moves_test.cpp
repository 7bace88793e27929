// The vari-speed, scroll and crawl DVE moves on a simulated board: the
// vari-speed shift of each parity case and its table entry, a clip at
// normal speed, the handle and record checks, the scroll and crawl
// levels, and the trail/shadow fades in and out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_dve_position_nodes.h"
#include "lib/effects/zar_dve_shift_moves.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;
using namespace dveshift;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("dve-shift-moves", {"ZARKD", "ZARFSKD"})), true);

class DveShiftMoves : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        connection_ = CBoardConnection::FromHandle(board_);
        ASSERT_NE(connection_, nullptr);
        Put(kEnabled, 1);
        Put(kLevel, 200);
        Put(kKey, uint32_t(uintptr_t(key_)));
    }
    void TearDown() override { ZarDcClose(board_); }
    void Put(uint32_t offset, uint32_t v) { std::memcpy(record_ + offset, &v, 4); }
    int32_t Shift(uint32_t length, uint32_t end, double speed)
    {
        move_ = CDveMoveNodes{};
        dvemove::CaptureScope capture;
        return BuildDveShiftMove(move_, *connection_, record_, length, end, speed);
    }
    // The trail level of each trail/shadow node, by field.
    std::vector<std::pair<uint32_t, uint32_t>> Levels()
    {
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        for (uint32_t i = 0; i < move_.ds.GetCount(); ++i) {
            uint8_t payload[24];
            move_.ds.GetAt(i)->WritePayload(payload);
            levels.push_back({move_.ds.GetAt(i)->Frame(), payload[8]});
        }
        return levels;
    }
    // The index in the offset table of the node at 'i'.
    int32_t OffsetEntry(uint32_t i)
    {
        const CDvePxNode& node = *move_.px.GetAt(i);
        for (int32_t e = 0; e < 2 * 257; ++e) {
            const DvePositionNode* t = LookupVariSpeedNode(false, e / 257, (e % 257 - 128) / 128.0);
            if (std::memcmp(t->words, node.Words(), 36) == 0 && (e / 257) == int32_t(node.Parity())) return e;
        }
        return -1;
    }

    ZAR_BOARD board_ = nullptr;
    CBoardConnection* connection_ = nullptr;
    CDveMoveNodes move_;
    alignas(8) uint8_t record_[kRecordSize] = {};
    uint32_t key_[7] = {};
};

TEST_F(DveShiftMoves, VariSpeedLevels)
{
    const struct {
        bool pal;
        uint32_t output, source, mode;
        double level;
    } cases[] = {
        {false, 1, 1, 0, 0},  {true, 0, 0, 1, 0},     {false, 1, 0, 0, 0.5}, {false, 0, 1, 0, -0.5},
        {false, 1, 0, 1, 1},  {false, 0, 1, 1, 0},    {true, 1, 0, 0, -0.5}, {true, 0, 1, 0, 0.5},
        {true, 1, 0, 1, 0},   {true, 0, 1, 3, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DveVariSpeedLevel(c.pal, c.output, c.source, c.mode), c.level)
            << c.pal << " " << c.output << " " << c.source << " " << c.mode;
    // Output field 1 showing a parity-0 field at 525 lines: entry 257 + 128 + 64.
    EXPECT_EQ(LookupVariSpeedNode(false, 1, 0.5) - LookupVariSpeedNode(false, 0, -1), 257 + 128 + 64);
}

TEST_F(DveShiftMoves, AClipAtNormalSpeedKeepsEveryFieldInPlaceWithTheCallersFilter)
{
    ZAR_VIRTUAL_ITEM black{ZAR_VIRTUAL_BLACK, 5, 0, 0};
    ASSERT_EQ(ZarPlyCreateVirtualItem(board_, &black), ZAR_OK);
    {
        dvemove::CaptureScope capture;
        ASSERT_EQ(BuildDveVariSpeedMove(move_, *connection_, black.Item, key_, 5, 0), ZAR_OK);
    }
    EXPECT_EQ(move_.name, "VariSpeed");
    EXPECT_EQ(move_.fields, 10u);
    ASSERT_EQ(move_.px.GetCount(), 10u);
    for (uint32_t j = 0; j < 10; ++j) {
        const CDvePxNode& node = *move_.px.GetAt(j);
        EXPECT_EQ(node.Frame(), j);
        EXPECT_EQ(OffsetEntry(j), int32_t((j & 1) * 257 + 128)) << j;
        EXPECT_EQ(node.Words()[9] & 0xFFFFFF, 16u | 5u << 8 | 1u << 16) << j;
    }
    EXPECT_EQ(move_.us.GetCount(), 1u);
    EXPECT_EQ(move_.wp.GetCount(), 1u);
    EXPECT_EQ(move_.ds.GetCount(), 1u);

    ZAR_VIRTUAL_ITEM silence{ZAR_VIRTUAL_SILENCE, 5, 0, 0};
    ASSERT_EQ(ZarPlyCreateVirtualItem(board_, &silence), ZAR_OK);
    dvemove::CaptureScope capture;
    CDveMoveNodes other;
    EXPECT_EQ(BuildDveVariSpeedMove(other, *connection_, silence.Item, key_, 5, 0), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(BuildDveVariSpeedMove(other, *connection_, black.Item, nullptr, 5, 0), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarDereferenceObject(black.Item), ZAR_OK);
    EXPECT_EQ(ZarDereferenceObject(silence.Item), ZAR_OK);
}

TEST_F(DveShiftMoves, RecordChecks)
{
    EXPECT_EQ(Shift(10, 5, 0.5), ZAR_OK);
    Put(kLevel, 256);
    EXPECT_EQ(Shift(10, 5, 0.5), ZAR_E_BAD_ARGUMENT);
    Put(kLevel, 10);
    Put(kKey, 0);
    EXPECT_EQ(Shift(10, 5, 0.5), ZAR_E_BAD_ARGUMENT);
    Put(kKey, uint32_t(uintptr_t(key_)));
    Put(kEnabled, 0);
    EXPECT_EQ(Shift(10, 5, 0.5), kNotEnabled);
    dvemove::CaptureScope capture;
    EXPECT_EQ(BuildDveShiftMove(move_, *connection_, nullptr, 10, 5, 0.5), ZAR_E_BAD_ARGUMENT);
}

TEST_F(DveShiftMoves, ScrollLevelsAreTheFractionOfTheTravel)
{
    Put(kMotion, 2);
    Put(kFirstField, 4);
    ASSERT_EQ(Shift(20, 9, 0.25), ZAR_OK);
    // Fields 4 … 8 at 0, 0.25, 0.5, 0.75, 0 of a frame line: entries 128 + 128 x level.
    const int32_t expected[] = {128, 160, 192, 224, 128};
    for (uint32_t k = 0; k < 5; ++k) {
        ASSERT_EQ(move_.px.GetAt(2 + k)->Frame(), 4 + k);
        EXPECT_EQ(OffsetEntry(2 + k), expected[k] + int32_t(((4 + k) & 1) * 257)) << k;
    }
    // Crawls go the other way, from the second table.
    Put(kMotion, 4);
    ASSERT_EQ(Shift(20, 9, 0.25), ZAR_OK);
    EXPECT_EQ(std::memcmp(move_.px.GetAt(3)->Words(), LookupVariSpeedShiftNode(false, 5, -0.25)->words, 52), 0);
    Put(kMotion, 3);
    ASSERT_EQ(Shift(20, 9, 0.25), ZAR_OK);  // k counts down from E - S = 5
    EXPECT_EQ(std::memcmp(move_.px.GetAt(2)->Words(), LookupVariSpeedShiftNode(false, 4, -0.25)->words, 52), 0);
}

TEST_F(DveShiftMoves, FadesInAndOut)
{
    Put(kFadeIn, 4);
    Put(kDelay, 2);
    Put(kFadeOut, 3);
    ASSERT_EQ(Shift(15, 10, 0), ZAR_OK);
    const std::vector<std::pair<uint32_t, uint32_t>> levels{{0, 0}, {1, 50}, {2, 100}, {3, 150}, {4, 200},
                                                            {12, 133}, {13, 66}, {14, 0}};
    EXPECT_EQ(Levels(), levels);
    // No fade-in: one node at field 0 with the level; a fade-out at or past the end adds nothing.
    Put(kFadeIn, 0);
    ASSERT_EQ(Shift(12, 10, 0), ZAR_OK);
    EXPECT_EQ(Levels(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 200}}));
}

// A fade-in longer than the item: its nodes stop at the item's last field,
// with the levels the full fade has there, and a fade-in near 2^32 builds
// at once instead of looping through four thousand million fields.
TEST_F(DveShiftMoves, AFadeInLongerThanTheItemStopsAtItsLastField)
{
    const struct {
        uint32_t fadeIn, length;
        std::vector<std::pair<uint32_t, uint32_t>> levels;  // trunc(200 f / F) up to the last field
    } cases[] = {
        {8, 4, {{0, 0}, {1, 25}, {2, 50}, {3, 75}}},
        {4, 5, {{0, 0}, {1, 50}, {2, 100}, {3, 150}, {4, 200}}},
        {0xFFFFFFFFu, 3, {{0, 0}, {1, 0}, {2, 0}}},
        {0xFFFFFFFEu, 1, {{0, 0}}},
    };
    for (const auto& c : cases) {
        Put(kFadeIn, c.fadeIn);
        ASSERT_EQ(Shift(c.length, c.length, 0), ZAR_OK) << c.fadeIn;
        EXPECT_EQ(Levels(), c.levels) << c.fadeIn;
    }
    // A seeded sweep of fade-in and item lengths against the fade's levels
    // cut at the item's last field.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 24; ++round) {
        const uint32_t length = 1 + random() % 40;
        const uint32_t fadeIn = round % 4 == 0 ? 0xFFFFFFFFu - random() % 4 : random() % 60;
        Put(kFadeIn, fadeIn);
        ASSERT_EQ(Shift(length, length, 0), ZAR_OK) << fadeIn << " " << length;
        std::vector<std::pair<uint32_t, uint32_t>> model;
        for (uint32_t f = 0; f <= std::min(fadeIn, length - 1); ++f)
            model.push_back({f, f == fadeIn ? 200u : uint32_t(uint64_t(200) * f / fadeIn)});
        ASSERT_EQ(Levels(), model) << "fade-in " << fadeIn << " length " << length;
    }
    // The next ordinary build: a short fade-in inside its item.
    Put(kFadeIn, 2);
    ASSERT_EQ(Shift(6, 6, 0), ZAR_OK);
    EXPECT_EQ(Levels(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 100}, {2, 200}}));
}

}  // namespace
