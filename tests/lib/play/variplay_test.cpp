// Vari-speed play against the board driver over a simulated board, on the
// virtual clock: the speed word, the ring's limits, the node ring's appends
// in both directions (where a node and its data go, what a failed load
// leaves), and clips cued in mode 5 whose fields carry their number, played
// at 1.0, 0.5, -1.0 and 2.0 with the board's output watched field by field
// (and at normal speed each shown field's parity against its output field's),
// both on the clip stream's own cue and through the transport's cue, play
// and stop; a codec error ending the play with its packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/effects/zar_dve_position_nodes.h"
#include "lib/play/zar_file.h"
#include "lib/play/zar_transfer.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_variplay.h"
#include "platform/nt/clock.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/board_request_spy.h"
#include "tests/lib/play/memory_clip_file.h"
#include "tests/support/field_watch.h"

namespace {

using namespace boardmachine;
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("variplay-test")), true);

constexpr uint32_t kRingOffsetWord = 184;

TEST(VariPlayRules, SpeedWordsRingLimitsAndBatchLimit)
{
    struct Speed {
        double speed;
        uint32_t word;
    } speeds[] = {
        {1.0, 0x80000},  {2.0, 0x100000}, {-0.5, 0x80000000u | 0x40000}, {0.0, 0},
        {-2.0, 0x80000000u | 0x100000}, {1.0 / 524288 / 2, 1},  // half a unit rounds up
    };
    for (const Speed& s : speeds) EXPECT_EQ(VariSpeedWord(s.speed), s.word) << s.speed;

    struct Limit {
        double speed;
        uint32_t sectors, nodes;
    } limits[] = {{0.0, 3968, 15}, {1.0, 6348, 24}, {2.0, 6348, 24}, {-2.0, 6348, 24}, {-0.5, 5158, 19}};
    for (const Limit& l : limits) {
        const ZAR_VARI_LIMITS got = VariLimits(l.speed);
        EXPECT_EQ(got.sectors, l.sectors) << l.speed;
        EXPECT_EQ(got.nodes, l.nodes) << l.speed;
    }
    EXPECT_EQ(VariBatchLimit(1), 1u);
    EXPECT_EQ(VariBatchLimit(8), 10u);
    EXPECT_EQ(VariBatchLimit(32), 42u);
    EXPECT_EQ(VariBatchLimit(40), 53u);
}

// A memory clip whose load of one field fails.
class FailingClipFile : public MemoryClipFile {
public:
    FailingClipFile(std::vector<uint16_t> sectors, CBoardConnection* connection, uint32_t failing)
        : MemoryClipFile(std::move(sectors), connection), m_failing(failing)
    {
    }
    int32_t FillFieldToBoard(uint32_t field, uint32_t block, uint32_t unit = 0) override
    {
        return field == m_failing ? ZAR_E_DRIVER : MemoryClipFile::FillFieldToBoard(field, block, unit);
    }

private:
    uint32_t m_failing;
};

class VariPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        // A whole view of the section: the DVE key reads the section's
        // gain table, which lies past the board records.
        ZAR_BOARD_SHARED& shared = *ZarSharedBoard(view_.data(), 0);
        shared.Standard = 525;
        shared.SystemPrefsBatch = 8;
        connection_->m_pShared = &shared;
        stream_ = new CClipStream(connection_.get());
    }
    void TearDown() override
    {
        stream_->Release();
        connection_.reset();
    }

    CClipItem* Place(CZarFile* file, uint32_t position)
    {
        auto* item = new CClipItem(connection_.get());
        ZAR_CLIP_ITEM_PARAMS p{};
        EXPECT_EQ(item->OpenFile(file, p, GENERIC_READ), 0);
        EXPECT_EQ(stream_->InsertClip(item, position), 0);
        item->Release();
        return item;
    }

    static ZAR_VARI_FIELD Field(uint32_t position, uint32_t sectors)
    {
        ZAR_VARI_FIELD f;
        f.position = position;
        f.sectors = sectors;
        return f;
    }

    std::vector<ZAR_EXCEPTION_PACKET> Packets()
    {
        std::vector<ZAR_EXCEPTION_PACKET> out;
        ZAR_EXCEPTION_PACKET p;
        while (packets && app->ExGetExceptionPacket(&p) == ZAR_OK) out.push_back(p);
        return out;
    }

    // A vari-play cue of fields [0, fields) shown from 'start'.
    static ZAR_CUE_STREAMS VariCue(uint32_t fields, uint32_t start)
    {
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(fields);
        cue.Start = start;
        cue.Mode = ZAR_CUE_MODE_VARI;
        return cue;
    }

    // The board's play codec started on the vari-play ring, as the library's
    // play command starts it.
    void StartBoardVariPlay(uint32_t start, uint32_t end)
    {
        ZAR_JPEG_COMMAND command{};
        command.Command = ZAR_JPEG_CMD_PLAY_VARI;
        command.Channel = 0;
        command.Start = start;
        command.LoopStart = 0;
        command.End = end;
        DWORD bytes = 0;
        ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command,
                                      &command, sizeof command, &bytes, nullptr));
    }

    std::vector<uint32_t> view_ = std::vector<uint32_t>(ZAR_SHARED_VIEW_SIZE / 4);
    std::unique_ptr<CBoardConnection> connection_;
    CClipStream* stream_ = nullptr;
};

}  // namespace

TEST_F(VariPlay, AppendsPlaceNodesAroundTheRingAndTheirDataInBoardMemory)
{
    // Fields of 10 sectors, field 3 of 300.
    std::vector<uint16_t> sectors(20, 10);
    sectors[3] = 300;
    Place(new MemoryClipFile(sectors, connection_.get()), 0);
    CVariPlay play(connection_.get(), stream_, 0);
    ASSERT_TRUE(play.Valid());
    ZAR_VARIPLAY_CONTROL& c = play.Block().Control;
    EXPECT_EQ(c.Head, ZAR_VARIPLAY_EMPTY);
    EXPECT_EQ(c.Tail, ZAR_VARIPLAY_EMPTY);
    EXPECT_EQ(c.Current, ZAR_VARIPLAY_EMPTY);
    EXPECT_EQ(c.PositionLocked, 1u) << "no audio follows";
    ASSERT_EQ(play.Init(), 1);
    EXPECT_EQ(play.Init(), 0) << "once";

    // The first node: index 0, at the channel's ring offset.
    play.Context().QueryStatus();
    const uint32_t ringOffset = play.Context().StatusWord(kRingOffsetWord) % kVariRingSectors;
    ASSERT_EQ(play.AppendForward(Field(5, 10)), 1);
    EXPECT_EQ(c.Head, 0u);
    EXPECT_EQ(c.Tail, 0u);
    EXPECT_EQ(play.Block().Entry[0].Address, ringOffset);
    EXPECT_EQ(play.Block().Entry[0].Field, 5u);
    EXPECT_EQ(play.Block().Entry[0].Size, 10u);
    // The next forward node follows the head's data.
    ASSERT_EQ(play.AppendForward(Field(6, 10)), 1);
    EXPECT_EQ(c.Head, 1u);
    EXPECT_EQ(play.Block().Entry[1].Address, (ringOffset + 10) % kVariRingSectors);

    // A backward append of a 300-sector field with the tail's data at sector
    // 100 lands at 7,736 in the node before it (0 wraps to 8191).
    play.Block().Entry[0].Address = 100;
    play.Block().Entry[1].Address = 110;
    ASSERT_EQ(play.AppendBackward(Field(3, 300)), 1);
    EXPECT_EQ(c.Tail, 8191u);
    EXPECT_EQ(play.Block().Entry[8191].Address, 7736u);
    EXPECT_EQ(play.Block().Entry[8191].Field, 3u);

    // The node after 8191 is 0: a head at 8191 wraps.
    c.Tail = 8100;
    c.Head = 8191;
    for (uint32_t i = 8100; i <= 8191; ++i) play.Block().Entry[i] = {0, 7, 10 * (i - 8100), 10};
    ASSERT_EQ(play.AppendForward(Field(8, 10)), 1);
    EXPECT_EQ(c.Head, 0u);
    EXPECT_EQ(play.Block().Entry[0].Address, 920u);

    // Counting around the ring.
    c.Head = 5;
    c.Current = 8190;
    EXPECT_EQ(play.NodesAhead(), 8u);
    c.Tail = 8188;
    EXPECT_EQ(play.NodesBehind(), 3u);
    c.Current = ZAR_VARIPLAY_EMPTY;
    EXPECT_EQ(play.NodesAhead(), 0u);
    EXPECT_EQ(play.Close(), 1);
    EXPECT_FALSE(play.Initialised());
}

TEST_F(VariPlay, AnAppendWhoseFieldDoesNotLoadFailsAndLeavesTheRingAsItWas)
{
    Place(new FailingClipFile(std::vector<uint16_t>(20, 10), connection_.get(), 7), 0);
    CVariPlay play(connection_.get(), stream_, 0);
    ASSERT_TRUE(play.Valid());
    ZAR_VARIPLAY_CONTROL& c = play.Block().Control;
    EXPECT_EQ(play.AppendForward(Field(7, 10)), 0) << "into the empty ring";
    EXPECT_EQ(c.Head, ZAR_VARIPLAY_EMPTY);
    EXPECT_EQ(c.Tail, ZAR_VARIPLAY_EMPTY);
    ASSERT_EQ(play.AppendForward(Field(6, 10)), 1);
    const ZAR_VARIPLAY_ENTRY before = play.Block().Entry[1], beforeLast = play.Block().Entry[8191];
    EXPECT_EQ(play.AppendForward(Field(7, 10)), 0);
    EXPECT_EQ(play.AppendBackward(Field(7, 10)), 0);
    EXPECT_EQ(c.Head, 0u);
    EXPECT_EQ(c.Tail, 0u);
    EXPECT_EQ(std::memcmp(&play.Block().Entry[1], &before, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&play.Block().Entry[8191], &beforeLast, sizeof beforeLast), 0);
    // The next field loads again.
    EXPECT_EQ(play.AppendForward(Field(8, 10)), 1);
    EXPECT_EQ(c.Head, 1u);
}

TEST_F(VariPlay, ASpeedIsTakenOnlyWhileAVariPlayCueRuns)
{
    ZAR_VARIPLAY_SPEED r{0, 0.5, 0, 2, 3};
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_NO_VARIPLAY);
    CVariPlay play(connection_.get(), stream_, 1);
    RegisterVariPlay(0, 1, &play);
    r.Index = 1;
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
    EXPECT_EQ(play.Block().Control.Speed, 0x40000u);
    EXPECT_EQ(play.Block().Control.DisplayMode, 2u);
    r.Speed = -1.0;
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
    EXPECT_EQ(play.Block().Control.Speed, 0x80080000u);
    ZAR_VARIPLAY_SPEED got{1, 0.0, 77, 0, 0};
    EXPECT_EQ(PlyGetVariPlaySpeed(*connection_, &got), ZAR_OK);
    EXPECT_EQ(got.Speed, -1.0);
    EXPECT_EQ(got.Time, 0u);
    EXPECT_EQ(got.DisplayMode, 2u);
    r.Speed = 2.5;
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_BAD_ARGUMENT);
    r = {0, 1.0, 0, 0, 0};
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_NO_VARIPLAY) << "index 0 has none";
    UnregisterVariPlay(0, 1, &play);
    r.Index = 1;
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_NO_VARIPLAY);
}

TEST_F(VariPlay, ResetEffectsFillsTheSixPositionImagesAndTheSpeedSetsTheLevelBFilter)
{
    struct Case {
        bool half;
        double levels[3];
    } cases[] = {{true, {-0.5, 0.0, 0.5}}, {false, {0.0, 0.0, 1.0}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.half);
        CVariPlay play(connection_.get(), stream_, 0);
        play.ResetEffects(k.half);
        const ZAR_VARIPLAY_CONTROL& c = play.Block().Control;
        EXPECT_EQ(c.DveReset, 1u);
        for (uint32_t level = 0; level < 3; ++level)
            for (uint32_t parity = 0; parity < 2; ++parity) {
                uint32_t words[kDvePositionWords] = {};
                ASSERT_EQ(LookupVariSpeedWords(false, parity, k.levels[level], words), 1);
                EXPECT_EQ(std::memcmp(c.DveImage[level * 2 + parity], words, sizeof words), 0)
                    << "level " << level << " parity " << parity;
            }
        // The vertical filter goes to byte 1 of word 9 of the two level-B
        // images, and comes back, only after a reset with the half flag.
        RegisterVariPlay(0, 0, &play);
        const uint32_t imageB0 = c.DveImage[2][9], imageA0 = c.DveImage[0][9];
        ZAR_VARIPLAY_SPEED r{0, 1.0, 0, 1, 5};
        ASSERT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
        ZAR_VARIPLAY_SPEED got{0, 0.0, 0, 0, 0};
        ASSERT_EQ(PlyGetVariPlaySpeed(*connection_, &got), ZAR_OK);
        UnregisterVariPlay(0, 0, &play);
        if (k.half) {
            EXPECT_EQ(c.DveImage[2][9], (imageB0 & ~0xFF00u) | 0x500u);
            EXPECT_EQ((c.DveImage[3][9] >> 8) & 0xFF, 5u);
            EXPECT_EQ(got.VerticalFilter, 5u);
        } else {
            EXPECT_EQ(c.DveImage[2][9], imageB0);
            EXPECT_EQ(got.VerticalFilter, 0u);
        }
        EXPECT_EQ(c.DveImage[0][9], imageA0) << "level A keeps its filter";
    }
}

TEST_F(VariPlay, ACueInModeFiveShowsTheFieldsAtEverySpeedAndEndsWithItsPackets)
{
    EXPECT_TRUE(packets) << "no exception queue: the packets go unchecked";
    constexpr uint32_t kFields = 256, kStart = 128;
    Place(new MemoryClipFile(NumberedFields(kFields), connection_.get()), 0);
    Packets();
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue = VariCue(kFields, kStart);
    cue.StopEvent = uint32_t(reinterpret_cast<uintptr_t>(stop));
    ASSERT_EQ(stream_->Cue(connection_.get(), cue, 0), 0);
    HANDLE done = CClipStream::TransferDoneEvent(0, 0);
    ASSERT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "the vari-play thread runs";

    ASSERT_NO_FATAL_FAILURE(StartBoardVariPlay(kStart, kFields));
    // The number the board's output shows at every field.
    auto watch = WatchOutputNumbers(*hardware.boards[0], FieldNumber);

    // Each speed for 40 fields; the output is judged over its last 30: the
    // number shown moves on by the speed a field (half speed: every field
    // shown twice).
    struct Step {
        double speed;
        double perField;
    } steps[] = {{1.0, 1.0}, {0.5, 0.5}, {-1.0, -1.0}, {2.0, 2.0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.speed);
        ZAR_VARIPLAY_SPEED r{0, s.speed, 0, 0, 0};
        ASSERT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
        Sleep(10 * 1001 / 60);
        watch->TakeSamples();
        Sleep(30 * 1001 / 60);
        const std::vector<int> shown = watch->TakeSamples();
        ASSERT_GE(shown.size(), 25u);
        const double moved = double(shown.back() - shown.front());
        EXPECT_NEAR(moved / double(shown.size() - 1), s.perField, 0.15) << testing::PrintToString(shown);
        int largestStep = 0;
        for (size_t i = 1; i < shown.size(); ++i) largestStep = std::max(largestStep, std::abs(shown[i] - shown[i - 1]));
        EXPECT_LE(largestStep, s.speed == 2.0 ? 3 : 2) << testing::PrintToString(shown);
    }

    // The disks held back: the ring runs dry, the starved packet comes once.
    {
        ZAR_VARIPLAY_SPEED r{0, 2.0, 0, 0, 0};
        ASSERT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
        Packets();
        ASSERT_TRUE(CZarFile::WaitFieldSyncMutex(0));
        Sleep(30 * 1001 / 60);
        CZarFile::ReleaseFieldSyncMutex(0);
        Sleep(10 * 1001 / 60);
        int starved = 0;
        for (const ZAR_EXCEPTION_PACKET& p : Packets()) {
            if (p.Kind != 1) continue;
            ++starved;
            EXPECT_EQ(p.One, 1u);
            EXPECT_EQ(p.Stream, 0u);
            EXPECT_EQ(p.Item, 0u);
        }
        EXPECT_EQ(starved, 1);
    }

    // The stop: the thread ends, its last packet {0, position, 1, 0, board 0, 0}.
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0);
    const std::vector<ZAR_EXCEPTION_PACKET> end = Packets();
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back().Kind, 0u);
    EXPECT_EQ(end.back().One, 1u);
    EXPECT_EQ(end.back().Stream, 0u);
    EXPECT_EQ(end.back().Words[0], 0u);
    EXPECT_LT(end.back().Field, kFields);
    ZAR_VARIPLAY_SPEED r{0, 1.0, 0, 0, 0};
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_NO_VARIPLAY) << "the object went with its thread";
    // The field-sync mutex is free again.
    ASSERT_TRUE(CZarFile::WaitFieldSyncMutex(0));
    CZarFile::ReleaseFieldSyncMutex(0);
    watch->Stop();
    CloseHandle(stop);
}

// Each field the programme output shows is a clip field of the parity of
// the field it is shown in: at normal speed, forwards and backwards, and
// again after a change from another speed (at those, fields repeat or skip,
// so their parity cannot always match, and only the stepping is judged).
TEST_F(VariPlay, AtNormalSpeedEveryShownFieldHasTheParityOfItsOutputField)
{
    constexpr uint32_t kFields = 256, kStart = 128;
    Place(new MemoryClipFile(NumberedFields(kFields), connection_.get()), 0);
    Packets();
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue = VariCue(kFields, kStart);
    cue.StopEvent = uint32_t(reinterpret_cast<uintptr_t>(stop));
    ASSERT_EQ(stream_->Cue(connection_.get(), cue, 0), 0);
    ASSERT_NO_FATAL_FAILURE(StartBoardVariPlay(kStart, kFields));
    // The clip field shown in each output field, and that field's parity.
    struct Shown {
        int number;
        uint32_t parity;
    };
    auto watch = FieldWatch<Shown>::Start(*hardware.boards[0], [](sim::Board& b, uint64_t) {
        const uint32_t parity = uint32_t(b.Clock().Parity());
        return Shown{FieldNumber(b.VideoOut().Field(0, int(parity))), parity};
    });

    const double speeds[] = {1.0, -1.0, 2.0, -1.0, 0.5, 1.0};  // from 128: to 168, 128, 208, 168, 188, 228
    for (double speed : speeds) {
        SCOPED_TRACE(speed);
        ZAR_VARIPLAY_SPEED r{0, speed, 0, 0, 0};
        ASSERT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
        Sleep(10 * 1001 / 60);
        watch->TakeSamples();
        Sleep(30 * 1001 / 60);
        const std::vector<Shown> shown = watch->TakeSamples();
        ASSERT_GE(shown.size(), 25u);
        std::vector<int> numbers;
        int wrong = 0;
        for (const Shown& f : shown) {
            numbers.push_back(f.number);
            if (uint32_t(f.number & 1) != f.parity) ++wrong;
        }
        const double moved = double(numbers.back() - numbers.front());
        EXPECT_NEAR(moved / double(numbers.size() - 1), speed, 0.15) << testing::PrintToString(numbers);
        if (speed == 1.0 || speed == -1.0) {
            EXPECT_EQ(wrong, 0) << "of " << shown.size() << ": " << testing::PrintToString(numbers);
        }
    }
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(CClipStream::TransferDoneEvent(0, 0), 3000), WAIT_OBJECT_0);
    watch->Stop();
    Packets();
    CloseHandle(stop);
}

// The same play as an application makes it: the clip stream cued in mode 5
// by the transport's cue, started by its play, the speed changed live, and
// ended by its stop. The cue's wait ends with the ring filled; the play
// start sets the board going at the start position; the stop ends the
// vari-play thread with its last packet and takes the vari-play object away.
TEST_F(VariPlay, ACueInModeFiveThroughTheTransportPlaysAtEachSpeedSetAndEndsOnThePlayStop)
{
    constexpr uint32_t kFields = 200, kStart = 100;
    Place(new MemoryClipFile(NumberedFields(kFields), connection_.get()), 0);
    Packets();
    ZAR_CUE_STREAMS cue = VariCue(kFields, kStart);
    cue.ClipStream[0] = stream_->Handle();
    ASSERT_EQ(PlyCueStreams(*connection_, &cue, 0), ZAR_OK);
    HANDLE done = CClipStream::TransferDoneEvent(0, 0);
    ASSERT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "the vari-play thread runs";
    // The number the board's output shows at every field.
    auto watch = WatchOutputNumbers(*hardware.boards[0], FieldNumber);
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(PlyPlayStreams(*connection_, &play), ZAR_OK);

    struct Step {
        double speed;
    } steps[] = {{1.0}, {-1.0}, {2.0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.speed);
        ZAR_VARIPLAY_SPEED r{0, s.speed, 0, 0, 0};
        ASSERT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_OK);
        ZAR_VARIPLAY_SPEED got{0, 0.0, 0, 0, 0};
        ASSERT_EQ(PlyGetVariPlaySpeed(*connection_, &got), ZAR_OK);
        EXPECT_EQ(got.Speed, s.speed);
        Sleep(8 * 1001 / 60);
        watch->TakeSamples();
        Sleep(20 * 1001 / 60);
        const std::vector<int> shown = watch->TakeSamples();
        ASSERT_GE(shown.size(), 15u);
        EXPECT_GE(shown.front(), 0) << "a clip field is shown";
        const double moved = double(shown.back() - shown.front());
        EXPECT_NEAR(moved / double(shown.size() - 1), s.speed, 0.2) << testing::PrintToString(shown);
    }

    play.Mode = ZAR_PLAY_MODE_STOP;
    ASSERT_EQ(PlyPlayStreams(*connection_, &play), ZAR_OK);
    ASSERT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0);
    watch->Stop();
    std::vector<ZAR_EXCEPTION_PACKET> end;
    for (const ZAR_EXCEPTION_PACKET& p : Packets())
        if (p.One == 1 && p.Stream == 0) end.push_back(p);
    if (packets) {
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(end.back().Kind, 0u) << "the vari-play thread's last packet";
        EXPECT_LT(end.back().Field, kFields);
    }
    ZAR_VARIPLAY_SPEED r{0, 1.0, 0, 0, 0};
    EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), ZAR_E_NO_VARIPLAY) << "the object went with its thread";
}

// A codec that loses a field puts video channel 0 in error: the vari-play
// thread ends at once with packet 15 before its last packet, or 16 when the
// board reports that the error came while the master clock's discontinuity
// countdown ran (a state the simulated board does not reach: its reply says
// so through a filter).
TEST_F(VariPlay, ACodecErrorEndsTheVariPlayWithPacket15Or16)
{
    if (!packets) GTEST_SKIP() << "no exception queue: the packets cannot be seen";
    constexpr uint32_t kFields = 200, kStart = 100;
    constexpr size_t kErrorWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, ErrorFlag);
    constexpr size_t kCountdownWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, ErrorInCountdown);
    for (const bool inCountdown : {false, true}) {
        SCOPED_TRACE(inCountdown ? "in the countdown" : "outside the countdown");
        if (inCountdown) {
            requestspy::Attach(u"\\Device\\Zar0");
            requestspy::patchReply = [](ULONG code, uint8_t* out, ULONG bytes) {
                uint32_t error = 0;
                if (code != IOCTL_ZAR_JPEG_PLAYLIST_QUERY || bytes < kCountdownWord + 4) return;
                std::memcpy(&error, out + kErrorWord, 4);
                if (error != 0) std::memcpy(out + kCountdownWord, &error, 4);
            };
        }
        auto* stream = new CClipStream(connection_.get());
        auto* item = new CClipItem(connection_.get());
        ZAR_CLIP_ITEM_PARAMS p{};
        ASSERT_EQ(item->OpenFile(new MemoryClipFile(NumberedFields(kFields), connection_.get()), p, GENERIC_READ), 0);
        ASSERT_EQ(stream->InsertClip(item, 0), 0);
        item->Release();
        Packets();
        ZAR_CUE_STREAMS cue = VariCue(kFields, kStart);
        cue.ClipStream[0] = stream->Handle();
        ASSERT_EQ(PlyCueStreams(*connection_, &cue, 0), ZAR_OK);
        HANDLE done = CClipStream::TransferDoneEvent(0, 0);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(PlyPlayStreams(*connection_, &play), ZAR_OK);
        Sleep(10 * 1001 / 60);
        ASSERT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "playing";

        hardware.boards[0]->Jpeg().Codec(0).MissFields(1);
        ASSERT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0) << "the error ends the vari-play thread";
        std::vector<ZAR_EXCEPTION_PACKET> end;
        for (const ZAR_EXCEPTION_PACKET& packet : Packets())
            if (packet.One == 1 && packet.Stream == 0 && packet.Kind != 1) end.push_back(packet);
        ASSERT_GE(end.size(), 2u);
        const ZAR_EXCEPTION_PACKET& error = end[end.size() - 2];
        EXPECT_EQ(error.Kind, inCountdown ? 16u : 15u);
        EXPECT_EQ(error.Item, 0u) << "board 0";
        EXPECT_EQ(end.back().Kind, 0u) << "the thread's last packet";
        EXPECT_EQ(error.Field, end.back().Field) << "both at the position where the play ended";

        play.Mode = ZAR_PLAY_MODE_STOP;
        PlyPlayStreams(*connection_, &play);  // the play is over already; the transport forgets its cue
        stream->Release();
        if (inCountdown) requestspy::Detach();
    }
}

// Showing one entry of the ring shows it whatever the channel was doing:
// stopped, holding, in a vari-speed play, and in error after its codec
// lost a field (the display resets the codec first). Judged by the number
// the board's output shows in both of its fields.
TEST_F(VariPlay, ADisplayedEntryIsShownWhateverStateTheChannelWasIn)
{
    constexpr uint32_t kFirst = 20, kNodes = 10, kShown = 6;  // node 6 holds field 26
    Place(new MemoryClipFile(NumberedFields(64), connection_.get()), 0);
    enum class Before { Stopped, Holding, VariPlaying, InError };
    struct Case {
        const char* what;
        Before state;
    } cases[] = {
        {"stopped", Before::Stopped},
        {"holding", Before::Holding},
        {"in a vari-speed play", Before::VariPlaying},
        {"in error", Before::InError},
    };
    auto command = [&](uint32_t op) {
        ZAR_JPEG_COMMAND c{};
        c.Command = op;
        c.Channel = 0;
        DWORD bytes = 0;
        return SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &c, sizeof c, &c, sizeof c, &bytes,
                                 nullptr);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CVariPlay play(connection_.get(), stream_, 0);
        ASSERT_TRUE(play.Valid());
        ASSERT_EQ(play.Init(), 1);
        for (uint32_t n = 0; n < kNodes; ++n)
            ASSERT_EQ(play.AppendForward(Field(kFirst + n, stream_->GetFieldSize(kFirst + n))), 1);
        // The first entry on the output first, held.
        ASSERT_TRUE(command(ZAR_JPEG_CMD_INIT));
        ASSERT_EQ(play.Display(0), 1);
        Sleep(4 * 1001 / 60);
        ASSERT_EQ(FieldNumber(hardware.boards[0]->VideoOut().Field(0, 0)), int(kFirst)) << "the first entry shows";

        uint32_t state = 0;
        switch (k.state) {
        case Before::Stopped: ASSERT_TRUE(command(ZAR_JPEG_CMD_INIT)); break;
        case Before::Holding: ASSERT_TRUE(command(ZAR_JPEG_CMD_HOLD)); break;
        case Before::VariPlaying: ASSERT_NO_FATAL_FAILURE(StartBoardVariPlay(kFirst, kFirst + kNodes)); break;
        case Before::InError:
            ASSERT_NO_FATAL_FAILURE(StartBoardVariPlay(kFirst, kFirst + kNodes));
            Sleep(4 * 1001 / 60);
            hardware.boards[0]->Jpeg().Codec(0).MissFields(1);
            for (int field = 0; field < 30; ++field) {
                Sleep(1001 / 60);
                if (play.Context().QueryStatus() && play.Context().StateWord(&state) && int32_t(state) < 0) break;
            }
            ASSERT_LT(int32_t(state), 0) << "the lost field put the channel in error";
            break;
        }
        Sleep(2 * 1001 / 60);

        ASSERT_EQ(play.Display(kShown), 1);
        Sleep(6 * 1001 / 60);
        sim::Board& board = *hardware.boards[0];
        EXPECT_EQ(FieldNumber(board.VideoOut().Field(0, 0)), int(kFirst + kShown));
        EXPECT_EQ(FieldNumber(board.VideoOut().Field(0, 1)), int(kFirst + kShown));
        ASSERT_TRUE(play.Context().QueryStatus() && play.Context().StateWord(&state));
        EXPECT_GE(int32_t(state), 0) << "out of error";
        EXPECT_EQ(play.Close(), 1);
        ASSERT_TRUE(command(ZAR_JPEG_CMD_INIT));
    }
}

// A display on a channel in error resets that channel's codec
// only; the other channel of the board, holding a frame, keeps its state.
TEST_F(VariPlay, ADisplayOnAChannelInErrorLeavesTheOtherChannelAlone)
{
    constexpr uint32_t kFirst = 20, kNodes = 10;
    Place(new MemoryClipFile(NumberedFields(64), connection_.get()), 0);
    auto command = [&](uint32_t op, uint32_t channel) {
        ZAR_JPEG_COMMAND c{};
        c.Command = op;
        c.Channel = channel;
        DWORD bytes = 0;
        return SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &c, sizeof c, &c, sizeof c, &bytes,
                                 nullptr);
    };
    CVariPlay play(connection_.get(), stream_, 0);
    ASSERT_TRUE(play.Valid());
    ASSERT_EQ(play.Init(), 1);
    for (uint32_t n = 0; n < kNodes; ++n)
        ASSERT_EQ(play.AppendForward(Field(kFirst + n, stream_->GetFieldSize(kFirst + n))), 1);
    ASSERT_TRUE(command(ZAR_JPEG_CMD_INIT, 0));
    ASSERT_TRUE(command(ZAR_JPEG_CMD_INIT, 1));
    ASSERT_TRUE(command(ZAR_JPEG_CMD_HOLD, 1));
    ZAR_CHANNEL_CONTEXT other(connection_.get(), 1);
    uint32_t state = 0;
    ASSERT_TRUE(other.QueryStatus() && other.StateWord(&state));
    ASSERT_NE(state, 1u) << "channel 1 is not idle";

    ASSERT_NO_FATAL_FAILURE(StartBoardVariPlay(kFirst, kFirst + kNodes));
    Sleep(4 * 1001 / 60);
    hardware.boards[0]->Jpeg().Codec(0).MissFields(1);
    for (int field = 0; field < 30; ++field) {
        Sleep(1001 / 60);
        if (play.Context().QueryStatus() && play.Context().StateWord(&state) && int32_t(state) < 0) break;
    }
    ASSERT_LT(int32_t(state), 0) << "channel 0 in error";
    ASSERT_TRUE(other.QueryStatus() && other.StateWord(&state));
    const uint32_t before = state;
    ASSERT_NE(before, 1u) << "channel 1 is not idle before the display";

    ASSERT_EQ(play.Display(6), 1);
    Sleep(6 * 1001 / 60);
    ASSERT_TRUE(other.QueryStatus() && other.StateWord(&state));
    EXPECT_EQ(state, before) << "the display on channel 0 must not stop channel 1";
    EXPECT_EQ(play.Close(), 1);
}

// What the library does after the driver took a display, by the state the
// channel reports then: a stopped or playing channel is held so that it
// shows the entry, and so is one still in error (a codec that failed again
// after the display's reset: the hold resets it first); a holding channel
// already shows it; an idle, recording or pending channel is left alone.
// A display the driver refuses (a channel not set up for vari-play, a node
// past the ring) is reported as such and sends nothing after it. The
// states are put into the status the library reads, as the board would
// report them.
TEST_F(VariPlay, ADisplayHoldsTheChannelByItsStateAndReportsARefusedDisplay)
{
    constexpr size_t kStateWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, StateWord);
    Place(new MemoryClipFile(NumberedFields(32), connection_.get()), 0);
    struct Case {
        const char* what;
        int32_t reported;  // the state word the status reports after the display
        bool holds;
    } cases[] = {
        {"stopped", ZAR_VIDEO_STOPPED, true},  {"idle", ZAR_VIDEO_IDLE, false},
        {"holding", ZAR_VIDEO_HOLD, false},    {"playing", ZAR_VIDEO_PLAY, true},
        {"recording", ZAR_VIDEO_RECORD, false}, {"pending idle", 255, false},
        {"in error (all ones)", -1, true},     {"in error (another negative)", -2, true},
    };
    static int32_t reported = 0;
    static bool patching = false;
    ASSERT_NO_FATAL_FAILURE(requestspy::Attach(u"\\Device\\Zar0"));
    requestspy::patchReply = [](ULONG code, uint8_t* out, ULONG bytes) {
        if (patching && code == IOCTL_ZAR_JPEG_PLAYLIST_QUERY && bytes >= kStateWord + 4)
            std::memcpy(out + kStateWord, &reported, 4);
    };
    auto holdsSent = [] {
        int holds = 0;
        std::lock_guard<std::mutex> g(requestspy::logLock);
        for (const requestspy::Request& r : requestspy::log)
            if (r.code == IOCTL_ZAR_JPEG_COMMAND && r.Word(0) == ZAR_JPEG_CMD_HOLD && r.Word(4) == 0) ++holds;
        return holds;
    };
    auto displays = [] {
        int sent = 0;
        std::lock_guard<std::mutex> g(requestspy::logLock);
        for (const requestspy::Request& r : requestspy::log) sent += r.code == IOCTL_ZAR_VARIPLAY_DISPLAY_NODE;
        return sent;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CVariPlay play(connection_.get(), stream_, 0);
        ASSERT_TRUE(play.Valid());
        ASSERT_EQ(play.Init(), 1);
        for (uint32_t n = 0; n < 4; ++n) ASSERT_EQ(play.AppendForward(Field(n, stream_->GetFieldSize(n))), 1);
        requestspy::Clear();
        reported = k.reported;
        patching = true;
        EXPECT_EQ(play.Display(2), 1);
        patching = false;
        EXPECT_EQ(displays(), 1);
        EXPECT_EQ(holdsSent(), k.holds ? 1 : 0);
        EXPECT_EQ(play.Block().Control.Current, 2u) << "the driver made the node current";
        EXPECT_EQ(play.Close(), 1);
    }
    patching = false;

    // Refused by the driver: nothing is held and the caller hears of it.
    for (const bool initialised : {false, true}) {
        SCOPED_TRACE(initialised ? "a node past the ring" : "a channel not set up for vari-play");
        CVariPlay play(connection_.get(), stream_, 0);
        ASSERT_TRUE(play.Valid());
        if (initialised) {
            ASSERT_EQ(play.Init(), 1);
            ASSERT_EQ(play.AppendForward(Field(0, stream_->GetFieldSize(0))), 1);
        }
        requestspy::Clear();
        EXPECT_EQ(play.Display(initialised ? ZAR_VARIPLAY_ENTRIES : 0), 0);
        EXPECT_EQ(displays(), 1);
        EXPECT_EQ(holdsSent(), 0);
        if (initialised) {
            EXPECT_EQ(play.Close(), 1);
        }
    }
    requestspy::Detach();
}
