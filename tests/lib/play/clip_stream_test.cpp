// Clip streams and their transfer thread against the board driver over a
// simulated board, on the virtual clock: the empty stream's black field,
// the insertion checks, still frames, and clips fed to the board ahead of
// the field clock and played. Each played clip's fields carry their own
// number in their picture, so the board's output tells which field it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_transfer.h"
#include "platform/nt/clock.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/memory_clip_file.h"

namespace {

using namespace boardmachine;
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("clip-stream-test")), true);

class ClipStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        shared_.Standard = 525;
        shared_.SystemPrefsBatch = 8;
        connection_->m_pShared = &shared_;
        stream_ = new CClipStream(connection_.get());
    }
    void TearDown() override
    {
        stream_->Release();
        connection_.reset();
    }

    // A clip item over an in-memory clip of the given fields, on the stream at 'position'.
    CClipItem* Place(MemoryClipFile* file, uint32_t position)
    {
        auto* item = new CClipItem(connection_.get());
        ZAR_CLIP_ITEM_PARAMS p{};
        EXPECT_EQ(item->OpenFile(file, p, GENERIC_READ), 0);
        EXPECT_EQ(stream_->InsertClip(item, position), 0);
        item->Release();  // the stream holds it
        return item;
    }

    ZAR_CHANNEL_STATUS Query(uint32_t channel)
    {
        ZAR_CHANNEL_STATUS status{};
        status.Channel = channel;
        DWORD bytes = 0;
        EXPECT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_PLAYLIST_QUERY, &status, sizeof status,
                                      &status, sizeof status, &bytes, nullptr));
        return status;
    }

    bool StartPlay(uint32_t start, uint32_t end)
    {
        ZAR_JPEG_COMMAND play{};
        play.Command = ZAR_JPEG_CMD_PLAY;
        play.Channel = 0;
        play.Start = play.LoopStart = start;
        play.End = end;
        DWORD bytes = 0;
        return SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &play, sizeof play, &play, sizeof play,
                                 &bytes, nullptr) != 0;
    }

    ZAR_CUE_STREAMS Cue(uint32_t fields, uint32_t mode, uint32_t flags = 0, HANDLE stop = nullptr)
    {
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(fields);
        cue.Mode = mode;
        cue.Flags = flags;
        cue.StopEvent = uint32_t(reinterpret_cast<uintptr_t>(stop));
        return cue;
    }

    std::vector<ZAR_EXCEPTION_PACKET> Packets()
    {
        std::vector<ZAR_EXCEPTION_PACKET> out;
        ZAR_EXCEPTION_PACKET p;
        while (packets && app->ExGetExceptionPacket(&p) == ZAR_OK) out.push_back(p);
        return out;
    }

    static std::vector<std::vector<uint8_t>> Numbered(uint32_t count) { return NumberedFields(count); }

    ZAR_BOARD_SHARED shared_{};
    std::unique_ptr<CBoardConnection> connection_;
    CClipStream* stream_ = nullptr;
};

}  // namespace

TEST_F(ClipStreams, AnEmptyStreamPlaysTheBlackFieldOfItsStandard)
{
    struct Case {
        uint32_t standard, fps24;
        uint32_t sectors;
    } cases[] = {{525, 0, 9}, {625, 0, 10}, {525, 1, 684}, {625, 2, 10}};
    for (const Case& c : cases) {
        shared_.Standard = c.standard;
        shared_.Fps24Mode = c.fps24;
        EXPECT_EQ(stream_->GetFieldSize(c.fps24 * 1000 + 7), c.sectors) << c.standard << " " << c.fps24;
    }
    // In 24 fps mode an empty stream loads nothing and shows nothing.
    shared_.Fps24Mode = 1;
    EXPECT_EQ(stream_->FieldToBoard(0, 0, 0), ZAR_E_DRIVER);
    EXPECT_EQ(stream_->ShowFrame(connection_.get(), 0, 0, 0, 1), 0);
    shared_.Fps24Mode = 0;
    shared_.Standard = 525;
    EXPECT_EQ(stream_->FieldToBoard(0, 0, 100), 0);
    std::vector<uint8_t> read(4608);
    ASSERT_EQ(stream_->ReadField(3, read.data(), uint32_t(read.size())), 0);
    EXPECT_EQ(read[0], 0xFF);
    EXPECT_EQ(read[1], 0xD8);
}

TEST_F(ClipStreams, InsertionRefusesUnreadableItemsItemsOnAStreamAndOverlaps)
{
    auto* writeOnly = new MemoryClipFile(std::vector<uint16_t>(8, 10));
    CClipItem* item = Place(new MemoryClipFile(std::vector<uint16_t>(8, 10)), 10);
    CClipItem unreadable(connection_.get());
    ZAR_CLIP_ITEM_PARAMS p{};
    ASSERT_EQ(unreadable.OpenFile(writeOnly, p, GENERIC_WRITE), 0);
    EXPECT_EQ(stream_->InsertClip(&unreadable, 40), -1);

    CClipStream* other = new CClipStream(connection_.get());
    EXPECT_EQ(other->InsertClip(item, 100), ZAR_E_ITEM_ON_STREAM);
    EXPECT_EQ(stream_->InsertClip(item, 100), ZAR_E_ITEM_ON_STREAM);
    CClipItem overlapping(connection_.get());
    overlapping.OpenFile(new MemoryClipFile(std::vector<uint16_t>(8, 10)), p, GENERIC_READ);
    EXPECT_EQ(stream_->InsertClip(&overlapping, 16), -1);  // frames 8-11 against 5-8
    EXPECT_EQ(stream_->Entries().size(), 1u);
    EXPECT_EQ(other->Entries().size(), 0u);
    EXPECT_EQ(item->Stream(), stream_);
    other->Release();
    // Where the item stands, and the gaps around it.
    EXPECT_EQ(stream_->Locate(9).item, nullptr);
    EXPECT_EQ(stream_->Locate(10).item, item);
    EXPECT_EQ(stream_->Locate(13).itemField, 3u);
    EXPECT_EQ(stream_->Locate(18).item, nullptr);
}

TEST_F(ClipStreams, AStillFrameStartsOnAnEvenPosition)
{
    auto* file = new MemoryClipFile(Numbered(4), connection_.get());
    Place(file, 0);
    EXPECT_EQ(stream_->ShowFrame(connection_.get(), 1, 0, 0, 1), -1);
    EXPECT_TRUE(file->Loads().empty());
    ASSERT_EQ(stream_->ShowFrame(connection_.get(), 2, 0, 0, 1), 0);
    const std::vector<MemoryClipFile::Load> loads = file->Loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].field, 2u);
    EXPECT_EQ(loads[1].field, 3u);
    // The second field right after the first in the unit's memory.
    EXPECT_EQ(loads[1].block, (loads[0].block + file->GetFillFieldSize(2)) % kTransferRingBlocks);
    // Field mode 2 loads the second field alone.
    ASSERT_EQ(stream_->ShowFrame(connection_.get(), 0, 0, 2, 1), 0);
    ASSERT_EQ(file->Loads().size(), 3u);
    EXPECT_EQ(file->Loads()[2].field, 1u);
}

TEST_F(ClipStreams, CueModeTwoReturnsWithTheFirstFrameLoaded)
{
    auto* file = new MemoryClipFile(Numbered(10), connection_.get());
    Place(file, 0);
    ASSERT_EQ(stream_->Cue(connection_.get(), Cue(10, ZAR_CUE_MODE_FIRST_FRAME), 0), 0);
    // Done on the caller's thread: the first two fields loaded and queued, nothing more.
    const std::vector<MemoryClipFile::Load> loads = file->Loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].field, 0u);
    EXPECT_EQ(loads[1].field, 1u);
    EXPECT_EQ(Query(20).Queue[ZAR_CHANNEL_STATUS_QUEUE_WRITE], 2u);
    EXPECT_EQ(WaitForSingleObject(CClipStream::TransferDoneEvent(0, 0), 0), WAIT_OBJECT_0);
    EXPECT_EQ(LastTransferEnd(0, 0).posted, 2u);
}

TEST_F(ClipStreams, ACueOfASingleFieldStartsTheUnitAtTheCuesPosition)
{
    auto* file = new MemoryClipFile(Numbered(10), connection_.get());
    Place(file, 0);
    // The cue prepares two fields whatever the range: the start's and the
    // one after it, a first field's frame partner or a second field's
    // following field.
    const struct {
        uint32_t at, posted;
    } cases[] = {{6, 2}, {0, 2}, {3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ZAR_CUE_STREAMS cue = Cue(c.at + 1, ZAR_CUE_MODE_FIRST_FRAME);
        cue.In = int32_t(c.at);
        cue.Start = c.at;
        ASSERT_EQ(stream_->Cue(connection_.get(), cue, 0), 0);
        const ZAR_CHANNEL_STATUS status = Query(20);
        ZAR_VIDEO_CHANNEL_STATE state;
        std::memcpy(&state, status.VideoState, sizeof state);
        EXPECT_EQ(state.Display.Position, c.at);
        EXPECT_EQ(LastTransferEnd(0, 0).posted, c.posted);
    }
}

// Short ranges played from their start: every field of the range is
// posted, and never fewer than the two fields the cue prepares, so a range
// of one field shows its frame too.
TEST_F(ClipStreams, EveryShortRangePostsItsFieldsAndAtLeastTheTwoTheCuePrepares)
{
    // Longest first: the last play leaves the clip's first frame on the
    // output, as a play of a numbered clip from its start finds it.
    for (uint32_t out : {40u, 4u, 2u, 1u}) {
        SCOPED_TRACE("[0, " + std::to_string(out) + ")");
        auto* file = new MemoryClipFile(Numbered(40), connection_.get());
        CClipItem* item = Place(file, 0);
        ASSERT_EQ(stream_->Cue(connection_.get(), Cue(out, ZAR_CUE_MODE_NORMAL), 0), 0);
        ASSERT_TRUE(StartPlay(0, out));
        ASSERT_EQ(WaitForSingleObject(CClipStream::TransferDoneEvent(0, 0), 10000), WAIT_OBJECT_0);
        const ZAR_TRANSFER_END end = LastTransferEnd(0, 0);
        EXPECT_EQ(end.result, 0);
        EXPECT_EQ(end.reason, ZAR_END_RANGE_DONE);
        EXPECT_GE(end.posted, std::max(out, 2u));
        const std::vector<MemoryClipFile::Load> loads = file->Loads();
        ASSERT_GE(loads.size(), std::max<size_t>(out, 2));
        for (uint32_t k = 0; k < out; ++k) EXPECT_EQ(loads[k].field, k);
        EXPECT_TRUE(stream_->RemoveItem(item));
    }
}

TEST_F(ClipStreams, ACuedClipPlaysEveryFieldOnceInOrderWithABoundedQueue)
{
    struct Case {
        uint32_t fields, flags, limit;
    } cases[] = {{300, 0, kQueueLimit}, {120, ZAR_CUE_FLAG_SHORT_QUEUE, kShortQueueLimit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto* file = new MemoryClipFile(Numbered(c.fields), connection_.get());
        CClipItem* item = Place(file, 0);
        Packets();
        sim::JpegCodec& codec = hardware.boards[0]->Jpeg().Codec(0);
        const uint64_t errorsBefore = codec.DecodeErrors(), decodedBefore = codec.FieldsDecoded();
        auto watch = std::make_shared<OutputWatch>();
        watch->Start();
        ASSERT_EQ(stream_->Cue(connection_.get(), Cue(c.fields, ZAR_CUE_MODE_NORMAL, c.flags), 0), 0);
        ASSERT_TRUE(StartPlay(0, c.fields));
        HANDLE done = CClipStream::TransferDoneEvent(0, 0);
        uint32_t deepest = 0, busIdleChecks = 0;
        uint64_t longestBusWait = 0;
        while (WaitForSingleObject(done, 7) == WAIT_TIMEOUT) {
            const ZAR_CHANNEL_STATUS s = Query(20);
            deepest = std::max(deepest, s.Queue[ZAR_CHANNEL_STATUS_QUEUE_WRITE] - s.Queue[1]);
            // The thread gives the bus back while its queue is full: another
            // holder gets it at once, never after a 20 ms idle.
            if (busIdleChecks < 5 && s.Queue[ZAR_CHANNEL_STATUS_QUEUE_WRITE] - s.Queue[1] >= c.limit - 1) {
                ++busIdleChecks;
                const uint64_t before = nt::ClockNow();
                DWORD bytes = 0;
                ASSERT_TRUE(SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, nullptr, 0,
                                              &bytes, nullptr));
                longestBusWait = std::max(longestBusWait, nt::ClockNow() - before);
                SendDeviceRequest(connection_->m_hBoard, IOCTL_ZAR_RELEASE_SCSI, nullptr, 0, nullptr, 0, &bytes,
                                  nullptr);
            }
        }
        Sleep(70);  // the last field's decode shows a field or two after the play has ended
        watch->stop.store(true);
        const ZAR_TRANSFER_END end = LastTransferEnd(0, 0);
        EXPECT_EQ(end.result, 0);
        EXPECT_EQ(end.reason, ZAR_END_RANGE_DONE);
        EXPECT_EQ(end.posted, c.fields);
        EXPECT_LE(deepest, c.limit);
        EXPECT_GE(deepest, c.limit - 2);
        EXPECT_GT(busIdleChecks, 0u);
        EXPECT_LT(longestBusWait, 20'000'000u);
        // Every field loaded once, in order.
        const std::vector<MemoryClipFile::Load> loads = file->Loads();
        ASSERT_EQ(loads.size(), c.fields);
        for (uint32_t k = 0; k < c.fields; ++k) ASSERT_EQ(loads[k].field, k);
        EXPECT_EQ(codec.DecodeErrors(), errorsBefore) << codec.LastError();
        EXPECT_GE(codec.FieldsDecoded() - decodedBefore, c.fields);
        // The board showed every field, in order.
        {
            std::lock_guard<std::mutex> g(watch->lock);
            std::vector<int> shown;
            for (int n : watch->order)
                if (n >= 0 && n < int(c.fields)) shown.push_back(n);
            // Every field, each frame after the one before (the two fields
            // of a frame show together, so their first sighting may swap).
            EXPECT_EQ(shown.size(), c.fields) << "last shown " << (shown.empty() ? -1 : shown.back());
            for (size_t i = 1; i < shown.size(); ++i)
                EXPECT_GE(shown[i] / 2, shown[i - 1] / 2) << "at " << i << ": " << shown[i - 1] << " then " << shown[i];
        }
        if (packets) {
            const std::vector<ZAR_EXCEPTION_PACKET> got = Packets();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().Kind, 0u);
            EXPECT_EQ(got.back().Words[0], ZAR_END_RANGE_DONE);
        }
        stream_->RemoveItem(item);
    }
}

TEST_F(ClipStreams, TheStopEventEndsPlayWithinAFieldOrTwo)
{
    EXPECT_TRUE(packets) << "no exception queue: the packets go unchecked";
    auto* file = new MemoryClipFile(Numbered(300), connection_.get());
    Place(file, 0);
    Packets();
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(stream_->Cue(connection_.get(), Cue(300, ZAR_CUE_MODE_NORMAL, 0, stop), 0), 0);
    ASSERT_TRUE(StartPlay(0, 300));
    HANDLE done = CClipStream::TransferDoneEvent(0, 0);
    EXPECT_EQ(WaitForSingleObject(done, 500), WAIT_TIMEOUT);
    const uint64_t stopped = nt::ClockNow();
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(done, 2000), WAIT_OBJECT_0);
    EXPECT_LE(nt::ClockNow() - stopped, 2 * 16'700'000u + 1'000'000u);
    const ZAR_TRANSFER_END end = LastTransferEnd(0, 0);
    EXPECT_EQ(end.reason, ZAR_END_STOPPED);
    EXPECT_LT(end.posted, 300u);
    if (packets) {
        const std::vector<ZAR_EXCEPTION_PACKET> got = Packets();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().Kind, 0u);
        EXPECT_EQ(got.back().Words[0], ZAR_END_STOPPED);
        EXPECT_EQ(got.back().Field, end.position);
    }
    CloseHandle(stop);
}

// A new length given to an item that stands on the stream keeps the
// stream's rules: refused (-2, the item and the stream unchanged) when the
// item would then overlap the next one by a frame or end past the last
// field of the time line, taken when it fits, also together with a move
// to a place where it fits. The stream's query then reports the last
// entry's true end (position plus length, in 64 bits), and a place is
// found for every position by the stream. Each row ends with a plain
// insertion after the last item.
TEST_F(ClipStreams, ANewLengthThatWouldOverlapOrPassTheTopIsRefused)
{
    struct Case {
        uint32_t second;     // where the second item stands (8 fields at 10 stand first)
        uint32_t set, length, position;
        int32_t result;
        const char* what;
    } cases[] = {
        {20, ZAR_CLIP_SET_RANGE, 10, 0, ZAR_OK, "up to the next item"},
        {20, ZAR_CLIP_SET_RANGE, 12, 0, ZAR_E_BAD_ARGUMENT, "one frame into the next item"},
        {21, ZAR_CLIP_SET_RANGE, 11, 0, ZAR_OK, "an odd length before a next item on its second field (whole frames)"},
        {21, ZAR_CLIP_SET_RANGE, 13, 0, ZAR_E_BAD_ARGUMENT, "past a next item that starts on its second field"},
        {20, ZAR_CLIP_SET_RANGE | ZAR_CLIP_SET_POSITION, 40, 100, ZAR_OK, "longer, and moved where it fits"},
        {20, ZAR_CLIP_SET_RANGE | ZAR_CLIP_SET_POSITION, 40, 0, ZAR_E_BAD_ARGUMENT, "longer, and moved where it does not fit"},
        {0xFFFFFF00u, ZAR_CLIP_SET_RANGE | ZAR_CLIP_SET_POSITION, 0xFFu, 0xFFFFFF01u, ZAR_E_BAD_ARGUMENT,
         "moved to the top, its end one past the last field"},
        {0, ZAR_CLIP_SET_RANGE | ZAR_CLIP_SET_POSITION, 0xFFFFFFFEu, 1, ZAR_OK, "from field 1 to the last field"},
        {0, ZAR_CLIP_SET_RANGE | ZAR_CLIP_SET_POSITION, 0xFFFFFFFFu, 1, ZAR_E_BAD_ARGUMENT,
         "from field 1, one field too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream_->Release();
        stream_ = new CClipStream(connection_.get());
        CClipItem* first = Place(new MemoryClipFile(std::vector<uint16_t>(8, 10)), 10);
        if (c.second) Place(new MemoryClipFile(std::vector<uint16_t>(8, 10)), c.second);
        const uint32_t lengthBefore = first->Length();
        ZAR_CLIP_ITEM_PARAMS p{};
        p.Set = c.set;
        p.InFrame = 0;
        p.Length = c.length;
        p.Position = c.position;
        EXPECT_EQ(first->Modify(p), c.result);
        const bool moved = c.result == ZAR_OK && (c.set & ZAR_CLIP_SET_POSITION);
        EXPECT_EQ(first->Length(), c.result == ZAR_OK ? c.length : lengthBefore);
        EXPECT_EQ(first->Stream(), stream_) << "the item stays on its stream";
        // The entries stay in order and frame-disjoint; the query's end is the last entry's.
        const auto& entries = stream_->Entries();
        ASSERT_EQ(entries.size(), c.second ? 2u : 1u);
        for (size_t i = 0; i + 1 < entries.size(); ++i)
            EXPECT_LE(uint64_t(entries[i].position & ~1u) + (entries[i].item->Length() & ~1u),
                      uint64_t(entries[i + 1].position & ~1u))
                << "entries " << i << " and " << i + 1 << " share a frame";
        uint32_t at = 0;
        for (const auto& e : entries)
            if (e.item == first) at = e.position;
        EXPECT_EQ(at, moved ? c.position : 10u);
        ZAR_STREAM_QUERY q{};
        q.Stream = stream_->Handle();
        ASSERT_EQ(stream_->Query(&q), ZAR_OK);
        EXPECT_EQ(uint64_t(q.End), uint64_t(entries.back().position) + entries.back().item->Length());
        // The next ordinary use: an item of four frames right after the last one.
        if (uint64_t(q.End) + 8 <= 0xFFFFFFFFu) {
            auto* plain = new CClipItem(connection_.get());
            ZAR_CLIP_ITEM_PARAMS open{};
            ASSERT_EQ(plain->OpenFile(new MemoryClipFile(std::vector<uint16_t>(8, 10)), open, GENERIC_READ), 0);
            EXPECT_EQ(stream_->InsertClip(plain, (q.End + 1) & ~1u), ZAR_OK);
            plain->Release();
        }
    }
}
