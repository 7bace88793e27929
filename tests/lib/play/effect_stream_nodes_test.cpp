// The node worker of the effect streams: the node classes' free entries
// and byte-exact node table entries, and on a simulated board a cue whose
// stop came first, a start before every node, and the end-of-play packet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/effects/zar_effect_channels.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/effects/zar_aud_effect_stream.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("effect-stream-nodes", {"ZARKD", "ZARFSKD"})), true);

// A node of each family whose board reports a given queue.
template <class Family>
struct QueuedNode : Family {
    uint32_t queued = 0;
    uint32_t GetQueuedCount(CBoardConnection*, uint32_t) const override { return queued; }
};

TEST(NodeClasses, FreeEntriesAreTheBoardsLessTheFamilysReserve)
{
    struct Case {
        uint32_t queued, audio, sparse, dve;
    } cases[] = {
        {0, 248, 256, 254},  {250, 0, 6, 4}, {248, 0, 8, 6}, {247, 1, 9, 7},
        {254, 0, 2, 0},      {256, 0, 0, 0}, {300, 0, 0, 0},
    };
    for (const Case& c : cases) {
        QueuedNode<CAudNode> audio;
        QueuedNode<CSparseNode> sparse;
        QueuedNode<CDveNode> dve;
        audio.queued = sparse.queued = dve.queued = c.queued;
        EXPECT_EQ(audio.GetFreeSlots(nullptr, 0), c.audio) << c.queued;
        EXPECT_EQ(sparse.GetFreeSlots(nullptr, 0), c.sparse) << c.queued;
        EXPECT_EQ(dve.GetFreeSlots(nullptr, 0), c.dve) << c.queued;
    }
}

TEST(NodeClasses, EntriesAreWrittenByteForByteIntoTheTableOfTheirBoardAndChannel)
{
    CBoardConnection connection(3);
    CAudValueNode level(7, 0xC8, &AudLevelNodeClass());
    level.WriteSlot(&connection, 5, 0x01020304, true, 0x2A, 6, 0);
    const uint8_t expected9[9] = {9, 0x2A, 0, ZAR_NODE_HOLD, 0x04, 0x03, 0x02, 0x01, 0xC8};
    EXPECT_EQ(std::memcmp(AudLevelNodeClass().Entry(3, 6, 5), expected9, 9), 0);
    EXPECT_EQ(AudLevelNodeClass().Entry(3, 6, 5) - AudLevelNodeClass().Entry(3, 6, 0), 5 * 9);
    EXPECT_NE(AudLevelNodeClass().Entry(3, 6, 0), AudPanNodeClass().Entry(3, 6, 0)) << "a table a class";
    EXPECT_EQ(AudLevelNodeClass().Entry(3, 8, 0), nullptr);
    EXPECT_EQ(AudLevelNodeClass().Entry(3, 0, 256), nullptr);

    ZAR_AUD_EQ_IMAGE image{};
    image.Type = 3;
    for (uint32_t b = 0; b < 4; ++b)
        for (uint32_t w = 0; w < 5; ++w) image.Band[b][w] = 0x100 * b + w;
    image.Mask = 0x1E0;
    CAudEqNode eq(0, image);
    eq.WriteSlot(&connection, 0, 12, false, 1, 2, 1);
    const uint8_t* entry = AudEqNodeClass().Entry(3, 2, 0);
    const uint8_t head[8] = {93, 1, 1, 0, 12, 0, 0, 0};
    EXPECT_EQ(std::memcmp(entry, head, 8), 0);
    EXPECT_EQ(entry[8], 3);
    uint32_t word;
    std::memcpy(&word, entry + 8 + 1 + (2 * 5 + 4) * 4, 4);
    EXPECT_EQ(word, 0x204u) << "band 2, word 4";
    std::memcpy(&word, entry + 8 + 81, 4);
    EXPECT_EQ(word, 0x1E0u) << "the band mask at image offset 81";

    // A bare node drives no channel: nothing is written or asked.
    CGenNode bare(1);
    bare.WriteSlot(&connection, 0, 1, true, 0, 0, 0);
    EXPECT_EQ(bare.GetChannelPosition(&connection, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_FALSE(bare.TestChannelState(&connection, 0));
}

class NodeWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        ZAR_EXCEPTION_PACKET old;
        while (app->ExGetExceptionPacket(&old) == ZAR_OK) {
        }
    }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // A level stream holding a table item of 'values' at 'position'.
    uint32_t LevelStream(std::vector<uint32_t> values, uint32_t position)
    {
        ZAR_AUD_LEVEL_ITEM record{0, uint32_t(values.size()), uint32_t(uintptr_t(values.data())), 1, 0};
        uint32_t item = 0, stream = 0;
        EXPECT_EQ(ZarAudCreateLevelItem(board_, &item, &record), ZAR_OK);
        EXPECT_EQ(ZarAudCreateLevelStream(board_, &stream), ZAR_OK);
        Keep(item);
        ZAR_STREAM_ITEM entry{Keep(stream), item, position};
        EXPECT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);
        return stream;
    }
    static ZAR_NODE_RECORD Head(uint32_t channel, uint32_t index)
    {
        ZAR_NODE_RECORD head;
        std::memcpy(&head, AudLevelNodeClass().Entry(0, channel, index), sizeof head);
        return head;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

// The stop came before the cue: the first pass is written and the cue
// returns, the channel is halted at once, and the worker ends with the
// end-of-play packet of its stream id, channel and board.
TEST_F(NodeWorker, AStopAlreadySetHaltsAfterTheFirstPassAndPostsTheEndOfPlay)
{
    ASSERT_TRUE(packets);
    CHandleRef<CAudEffectStream> stream(LevelStream({1, 2, 3, 4, 5, 6}, 0));
    HANDLE stop = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 6;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    constexpr uint32_t kTrack = 5;
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, kTrack), ZAR_OK);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(kTrack), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(Head(kTrack, 5).Field, 5u);
    EXPECT_EQ(Head(kTrack, 5).Flags & ZAR_NODE_HOLD, ZAR_NODE_HOLD);
    EXPECT_FALSE(stream->IsChannelBusy(kTrack));
    EXPECT_EQ(stream->ChannelIndex(), -1);

    ZAR_EXCEPTION_PACKET packet{};
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, ZAR_EFFECT_PLAY_ENDED);
    EXPECT_EQ(packet.One, 10u) << "the level streams' id";
    EXPECT_EQ(packet.Stream, kTrack);
    EXPECT_EQ(packet.Item, 0u) << "board 0";
    EXPECT_NE(app->ExGetExceptionPacket(&packet), ZAR_OK) << "one packet a play";
    EXPECT_EQ(RunningEffectWorkers(), 0);
    CloseHandle(stop);
}

// A looped cue: the last node goes to the board as an ordinary entry and
// the feed runs on from the in point, each lap numbered by its pass byte.
TEST_F(NodeWorker, ALoopedCueWrapsToTheInPointAndMarksNoEntryLast)
{
    CHandleRef<CAudEffectStream> stream(LevelStream({11, 12, 13}, 100));
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 100;
    cue.Out = 103;
    cue.Start = 100;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.Flags = ZAR_CUE_FLAG_LOOP;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 2), ZAR_OK);
    // The first pass fills the free entries (256 less the level family's 8).
    for (uint32_t i = 0; i < 248; ++i) {
        const ZAR_NODE_RECORD head = Head(2, i);
        ASSERT_EQ(head.Field, 100 + i % 3) << i;
        ASSERT_EQ(AudLevelNodeClass().Entry(0, 2, i)[8], 11 + i % 3) << i;
        ASSERT_EQ(head.Flags & ZAR_NODE_HOLD, 0) << i;
        ASSERT_EQ(head.Pass, uint8_t(i / 3)) << i;
    }
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(2), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(RunningEffectWorkers(), 0);
    CloseHandle(stop);
}

TEST_F(NodeWorker, AStartBeforeEveryNodeStartsAtTheInPoint)
{
    CHandleRef<CAudEffectStream> stream(LevelStream({11, 12, 13}, 100));
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 100;
    cue.Out = 103;
    cue.Start = 40;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 1), ZAR_OK);
    EXPECT_EQ(Head(1, 0).Field, 100u);
    EXPECT_EQ(AudLevelNodeClass().Entry(0, 1, 0)[8], 11u);
    EXPECT_EQ(Head(1, 2).Field, 102u);
    EXPECT_EQ(Head(1, 2).Flags & ZAR_NODE_HOLD, ZAR_NODE_HOLD);
    EXPECT_EQ(RunningEffectWorkers(), 1);
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(1), 5000), WAIT_OBJECT_0);
    CloseHandle(stop);
}

}  // namespace
