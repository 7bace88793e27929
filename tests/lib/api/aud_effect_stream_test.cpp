// The audio level, pan and equaliser effect streams and the level and pan
// items on a machine with one simulated board: made through the exports,
// cued as the transport cues them (through the effect stream's interface),
// their worker feeding the track's board channel until it is stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/effects/zar_effect_channels.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/effects/zar_aud_effect_stream.h"
#include "outside/fpga_images.h"
#include "tests/lib/api/library_machine.h"
#include "sim/pci_layouts.h"

namespace {

// Evaluated during static initialisation, before main and so before any test runs.
const bool registered = librarymachine::Register({"zardll-audfx", {"ZARIOKD", "ZARKD", "ZARFSKD"}, -1, true});

// The handle value the create exports leave when they refuse a record, as the tests below check.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Opens board 0 for each test. At teardown it dereferences every handle passed through Keep and
// then closes the board.
class AudioEffectStreams : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpenEx(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        // Handles are released before the board they were made on is closed.
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // A level ramp or table item; its handle, or kNone with the result in *result.
    uint32_t LevelItem(uint32_t length, std::vector<uint32_t> values, uint32_t mode, uint32_t gain = 0,
                       int32_t* result = nullptr)
    {
        // The values vector lives only until LevelItem returns, so the pointer narrowed to 32 bits
        // through uintptr_t is valid for the create call alone.
        ZAR_AUD_LEVEL_ITEM record{0, length, uint32_t(uintptr_t(values.data())), mode, gain};
        uint32_t handle = 0;
        const int32_t r = ZarAudCreateLevelItem(board_, &handle, &record);
        if (result) *result = r;
        // On refusal it returns the handle as the create left it, which the tests expect to be
        // kNone.
        return r == ZAR_OK ? Keep(handle) : handle;
    }
    // Reads node array 0 of an item, pairing each node's frame with its value through a cast to
    // CAudValueNode.
    static std::vector<std::pair<uint32_t, uint32_t>> Nodes(uint32_t item)
    {
        CHandleRef<CEffectItem> ref(item);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        CNodeArrayBase* array = ref->Array(0);
        for (uint32_t i = 0; i < array->GetCount(); ++i)
            out.emplace_back(array->GetAt(i)->Frame(), static_cast<CAudValueNode*>(array->GetAt(i))->Value());
        return out;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

}  // namespace

// Each of the three exports must give its own kind and stream id, eight channels, an empty list
// and every track idle.
TEST_F(AudioEffectStreams, EachCreateExportMakesAStreamOfItsKindOnEightIdleTracks)
{
    struct Case {
        decltype(&ZarAudCreateLevelStream) create;
        ZarEffectKind kind;
        uint32_t streamId;
    } cases[] = {
        {ZarAudCreateLevelStream, ZarEffectKind::kAudioLevel, 10},
        {ZarAudCreatePanStream, ZarEffectKind::kAudioPan, 11},
        {ZarAudCreateEqStream, ZarEffectKind::kAudioEq, 12},
    };
    for (const Case& c : cases) {
        uint32_t handle = 0;
        ASSERT_EQ(c.create(board_, &handle), ZAR_OK);
        CHandleRef<CAudEffectStream> stream(Keep(handle));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Kind(), c.kind);
        EXPECT_EQ(stream->GetStreamId(0), c.streamId);
        EXPECT_EQ(stream->GetChannelCount(), 8u);
        EXPECT_TRUE(stream->IsEmpty());
        for (uint32_t track = 0; track < 8; ++track) {
            EXPECT_FALSE(stream->IsChannelBusy(track));
            // A set worker event means no worker holds the track.
            EXPECT_EQ(WaitForSingleObject(stream->WorkerEvent(track), 0), WAIT_OBJECT_0);
        }
    }
    uint32_t handle = 0;
    // A zeroed equaliser record has length 0, so it is refused and the handle is set to all ones.
    uint8_t eq[176] = {};
    EXPECT_EQ(ZarAudCreateEqItem(board_, &handle, eq), ZAR_E_BAD_ARGUMENT) << "length 0";
    EXPECT_EQ(handle, 0xFFFFFFFFu);
}

TEST_F(AudioEffectStreams, LevelAndPanItemsBuildTheirNodesFromARampOrATable)
{
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    // A ramp of 0 to 255 over 256 fields steps by one a field, so node f has value f.
    for (uint32_t f = 0; f < 256; ++f) expected.emplace_back(f, f);
    EXPECT_EQ(Nodes(LevelItem(256, {0, 255}, ZAR_AUD_EFFECT_RAMP)), expected) << "a node every field";
    // A flat ramp of 100 to 100 over 50 fields gives only its two end nodes, at fields 0 and 49.
    EXPECT_EQ(Nodes(LevelItem(50, {100, 100}, ZAR_AUD_EFFECT_RAMP)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 100}, {49, 100}}));
    // A one-field ramp keeps only its start node, at 10, and the end value 200 is dropped.
    EXPECT_EQ(Nodes(LevelItem(1, {10, 200}, ZAR_AUD_EFFECT_RAMP)), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}}));
    // In table mode 1, 0x107 gives 7, 0x2FF gives 255, and 7 stays 7.
    EXPECT_EQ(Nodes(LevelItem(3, {0x107, 0x2FF, 7}, 1)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 7}, {1, 255}, {2, 7}}))
        << "a table: the low byte of each word";
    // With gain 1, a ramp of 192 to 255 over 20 fields ends on 255 at field 19.
    const auto gain = Nodes(LevelItem(20, {192, 255}, ZAR_AUD_EFFECT_RAMP, 1));
    EXPECT_EQ(gain.front(), (std::pair<uint32_t, uint32_t>{0, 192}));
    EXPECT_EQ(gain.back(), (std::pair<uint32_t, uint32_t>{19, 255})) << "a gain ramp reaches the top level";

    // A pan ramp of 0 to 4 over 5 fields gives one node a field.
    ZAR_AUD_PAN_ITEM pan{0, 5, 0, ZAR_AUD_EFFECT_RAMP};
    uint32_t values[2] = {0, 4};
    pan.Values = uint32_t(uintptr_t(values));
    uint32_t handle = 0;
    ASSERT_EQ(ZarAudCreatePanItem(board_, &handle, &pan), ZAR_OK);
    EXPECT_EQ(Nodes(Keep(handle)).size(), 5u);

    // Refused records: -1 in the answer and the reason.
    int32_t result = 0;
    // Length 0 is refused.
    EXPECT_EQ(LevelItem(0, {1, 2}, ZAR_AUD_EFFECT_RAMP, 0, &result), kNone);
    EXPECT_EQ(result, ZAR_E_BAD_ARGUMENT);
    // A null values pointer is refused, and the handle is set to kNone.
    ZAR_AUD_LEVEL_ITEM noValues{0, 10, 0, ZAR_AUD_EFFECT_RAMP, 0};
    EXPECT_EQ(ZarAudCreateLevelItem(board_, &handle, &noValues), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(handle, kNone);
    EXPECT_EQ(ZarAudCreatePanItem(board_, &handle, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(handle, kNone);
}

// As the transport cues a track's level stream: the worker takes the track,
// its first pass is on the board when the cue returns, the list is locked
// while it plays, and the stop ends it with the track idle again.
TEST_F(AudioEffectStreams, ACueFeedsTheTracksChannelUntilTheStopAndThenFreesIt)
{
    uint32_t streamHandle = 0;
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &streamHandle), ZAR_OK);
    Keep(streamHandle);
    const uint32_t item = LevelItem(256, {0, 255}, ZAR_AUD_EFFECT_RAMP);  // a node every field
    ZAR_STREAM_ITEM entry{streamHandle, item, 0};
    ASSERT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);

    CHandleRef<CEffectStream> stream(streamHandle);
    auto* audio = dynamic_cast<CAudEffectStream*>(stream.Get());
    ASSERT_NE(audio, nullptr);
    CBoardConnection* connection = stream->Connection();
    constexpr uint32_t kTrack = 3;
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 0;
    cue.Out = 256;
    cue.Start = 0;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    // The stop event's handle is passed as a 32-bit value; setting it ends the worker.
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    // The last argument picks the track, here 3.
    ASSERT_EQ(stream->Cue(connection, cue, &state, 0, kTrack), ZAR_OK);

    EXPECT_TRUE(stream->IsChannelBusy(kTrack));
    EXPECT_EQ(audio->ChannelIndex(), int32_t(kTrack));
    // The worker event stays unset while the worker runs.
    EXPECT_EQ(WaitForSingleObject(stream->WorkerEvent(kTrack), 0), WAIT_TIMEOUT);
    // The channel has 256 entries with 8 kept in reserve, so 248 nodes are queued.
    EXPECT_EQ(CAudValueNode(0, 0, &AudLevelNodeClass()).GetQueuedCount(connection, kTrack), 256u - 8u) << "the free entries less the reserve";
    const uint8_t* first = AudLevelNodeClass().Entry(connection->m_board, kTrack, 0);
    const uint8_t* tenth = AudLevelNodeClass().Entry(connection->m_board, kTrack, 10);
    EXPECT_EQ(first[0], 9u);
    // A ramp of 0 to 255 over 256 fields is at 10 on field 10.
    EXPECT_EQ(tenth[8], 10u) << "the ramp's value at field 10";
    EXPECT_EQ(tenth[4], 10u);
    // While the track plays, removing an item from the list is refused.
    EXPECT_FALSE(stream->RemoveItem(CHandleRef<CEffectItem>(item).Get())) << "refused while the track plays";
    uint32_t other = 0;
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &other), ZAR_OK);
    // Busy tracks are kept per stream: another level stream's track 4 reads as idle.
    EXPECT_FALSE(CHandleRef<CAudEffectStream>(Keep(other))->IsChannelBusy(kTrack + 1));

    SetEvent(stop);
    // The worker must let go of the track within 5 seconds of the stop.
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(kTrack), 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(stream->IsChannelBusy(kTrack));
    EXPECT_EQ(audio->ChannelIndex(), -1);

    // The track cued again, and ended by the track's own stop this time.
    ResetEvent(stop);
    ASSERT_EQ(stream->Cue(connection, cue, &state, 0, kTrack), ZAR_OK);
    EXPECT_TRUE(stream->IsChannelBusy(kTrack));
    // Stopping the track through the level channels ends the worker as the stop event does.
    AudLevelEffectChannels().Stop(connection->m_board, kTrack);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(kTrack), 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(stream->IsChannelBusy(kTrack));
    // With the track idle again, removing the item succeeds.
    EXPECT_EQ(ZarAudLevelStreamRemoveItem(board_, &entry), ZAR_OK);
    CloseHandle(stop);
}

TEST_F(AudioEffectStreams, AOnePassCueWritesFramesFromTheStartAndHoldsTheLastNode)
{
    uint32_t streamHandle = 0;
    ASSERT_EQ(ZarAudCreatePanStream(board_, &streamHandle), ZAR_OK);
    Keep(streamHandle);
    ZAR_AUD_PAN_ITEM pan{0, 40, 0, ZAR_AUD_EFFECT_RAMP};
    uint32_t values[2] = {10, 50};
    pan.Values = uint32_t(uintptr_t(values));
    uint32_t item = 0;
    ASSERT_EQ(ZarAudCreatePanItem(board_, &item, &pan), ZAR_OK);
    Keep(item);
    // The item is placed at stream position 100, so it covers 100 to 139.
    ZAR_STREAM_ITEM entry{streamHandle, item, 100};
    ASSERT_EQ(ZarAudPanStreamInsertItem(board_, &entry), ZAR_OK);

    CHandleRef<CAudEffectStream> stream(streamHandle);
    CBoardConnection* connection = stream->Connection();
    ZAR_CUE_STREAMS cue{};
    cue.In = 100;
    cue.Out = 140;
    cue.Start = 120;
    // The cue is first-frame mode with no stop event, so it writes one pass and leaves no worker.
    cue.Mode = ZAR_CUE_MODE_FIRST_FRAME;
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(connection, cue, &state, 0, 0), ZAR_OK);
    // No worker holds the track after a first-frame cue.
    EXPECT_FALSE(stream->IsChannelBusy(0));
    auto field = [&](uint32_t i) {
        ZAR_NODE_RECORD head;
        std::memcpy(&head, AudPanNodeClass().Entry(connection->m_board, 0, i), sizeof head);
        return head;
    };
    EXPECT_EQ(field(0).Field, 0u) << "the node in force at the start, from the start";
    EXPECT_EQ(field(1).Field, 1u);
    EXPECT_EQ(field(19).Field, 19u);
    // From start 120 to out 140 is 20 fields, written as entries 0 to 19; only the last one, 19,
    // holds.
    EXPECT_EQ(field(19).Flags & ZAR_NODE_HOLD, ZAR_NODE_HOLD) << "the last node of the out point holds";
    EXPECT_EQ(field(18).Flags & ZAR_NODE_HOLD, 0u);
}

TEST_F(AudioEffectStreams, ALoopingCueNeverHoldsTheLastNodeAndWrapsToTheInPointOnTheNextPass)
{
    uint32_t streamHandle = 0;
    ASSERT_EQ(ZarAudCreateLevelStream(board_, &streamHandle), ZAR_OK);
    Keep(streamHandle);
    // Table values 5 to 8 at position 20 put nodes at fields 20 to 23.
    const uint32_t item = LevelItem(4, {5, 6, 7, 8}, 1);
    ZAR_STREAM_ITEM entry{streamHandle, item, 20};
    ASSERT_EQ(ZarAudLevelStreamInsertItem(board_, &entry), ZAR_OK);

    CHandleRef<CAudEffectStream> stream(streamHandle);
    CBoardConnection* connection = stream->Connection();
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 21;
    cue.Out = 24;
    cue.Start = 22;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.Flags = ZAR_CUE_FLAG_LOOP;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    // The looping cue goes to track 6.
    ASSERT_EQ(stream->Cue(connection, cue, &state, 0, 6), ZAR_OK);
    auto at = [&](uint32_t i) {
        const uint8_t* slot = AudLevelNodeClass().Entry(connection->m_board, 6, i);
        ZAR_NODE_RECORD head;
        std::memcpy(&head, slot, sizeof head);
        return std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>(head.Field, slot[8], head.Pass, head.Flags);
    };
    // From the start (field 22) to the out point's node (23), then from the in point (21) on.
    EXPECT_EQ(at(0), std::make_tuple(22u, 7u, 0u, 0u));
    EXPECT_EQ(at(1), std::make_tuple(23u, 8u, 0u, 0u));
    // After the out point's node the pass count goes up to 1 and writing starts again at in point
    // 21, value 6. Each pass is three nodes, so pass 2 begins at entry 5.
    EXPECT_EQ(at(2), std::make_tuple(21u, 6u, 1u, 0u));
    EXPECT_EQ(at(4), std::make_tuple(23u, 8u, 1u, 0u));
    EXPECT_EQ(at(5), std::make_tuple(21u, 6u, 2u, 0u));
    // No entry among the 248 queued holds, however many passes it took.
    for (uint32_t i = 0; i < 248; ++i) ASSERT_EQ(std::get<3>(at(i)) & ZAR_NODE_HOLD, 0u) << i;
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(6), 5000), WAIT_OBJECT_0);
    CloseHandle(stop);
}
