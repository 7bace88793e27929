// The cue and play transport: the bytes each play-list module is started
// with, and cues, plays and stops on a simulated board on the virtual
// clock. Effect streams and the board's audio server are test doubles that
// behave as the transport expects of them: an effect stream's worker ends
// when its group's stop event is set, the audio side takes, primes and
// starts as told.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_cue_program.h"
#include "lib/play/zar_effect_stream.h"
#include "lib/play/zar_stream_groups.h"
#include "lib/play/zar_transfer.h"
#include "lib/play/zar_transport.h"
#include "lib/play/zar_transport_audio.h"
#include "platform/nt/clock.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/memory_clip_file.h"

namespace {

using namespace boardmachine;
// Tests the cue and play transport, first as a pure program builder and then on the simulated
// board. CueModules and BuildCueProgram turn a ZAR_CUE_STREAMS request into module enables and
// per-module command bytes, which are compared byte for byte. The board tests cue groups keyed by
// their stop event's word and start them with a start event or a play mode. They then stop them
// and check the done event, the transfer's end reason and the group registry in CStreamGroups.
// FakeEffectStream and FakeAudio record what the transport asked of them, and their events let a
// test control when a worker ends.
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("transport-test")), true);

// Handles travel inside the request records as 32-bit words; this gives the same word the
// transport uses as a group's key.
uint32_t Word(HANDLE h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }
// A zero timeout only polls; the manual-reset events that Event() creates by default are not reset
// by it.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

template <class T>
std::vector<uint8_t> Bytes(const T& record)
{
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// ---- The module program ----

ZAR_CUE_STREAMS Request(int32_t in, int32_t out, uint32_t start, uint32_t flags = 0, uint32_t mode = 1)
{
    // Zero-initialised, so every stream slot that a test does not fill reads as 0 and names no
    // stream.
    ZAR_CUE_STREAMS r{};
    r.In = in;
    r.Out = out;
    r.Start = start;
    r.Mode = mode;
    r.Flags = flags;
    return r;
}

// Without the loop flag the end word is out plus two (400 gives 402); with it the end is out
// itself. The loop word is the low bit of the flags.
TEST(CueProgram, EveryModuleIsStartedOnTheCuesRangeAndTheEndFollowsTheLoopFlag)
{
    struct Case {
        uint32_t flags, end;
    } cases[] = {{0, 402}, {ZAR_CUE_FLAG_LOOP, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ZAR_CUE_STREAMS r = Request(100, 400, 150, c.flags | ZAR_CUE_FLAG_HOLD_FRAME);
        r.ClipStream[0] = 11;
        r.AudioStream[0] = 12;
        r.MixerStream[0] = 13;
        r.WipeStream = 14;
        r.ProcAmpStream[0] = 15;
        r.PreviewBusStream = 16;
        r.GraphicsStream[1] = 17;
        r.DveStream = 18;
        r.AudioLevelStream[2] = 19;
        const ZAR_CUE_MODULES modules = CueModules(r, true);
        const ZAR_CUE_PROGRAM p = BuildCueProgram(r, modules, 0);
        const uint32_t loop = c.flags & 1;

        // Each triple is module, operation and mask, in the order the program must list the
        // enables.
        const std::vector<std::vector<uint32_t>> enables = {{10, 0, 0}, {6, 0, 1}, {4, 0, 3}, {8, 0, 2},
                                                            {7, 0, 1},  {3, 0, 1}, {5, 0, 15}};
        ASSERT_EQ(p.enables.size(), enables.size());
        for (size_t i = 0; i < enables.size(); ++i) {
            EXPECT_EQ(p.enables[i].Module, enables[i][0]) << i;
            EXPECT_EQ(p.enables[i].Operation, enables[i][1]) << i;
            EXPECT_EQ(p.enables[i].Mask, enables[i][2]) << i;
        }

        // Start 150 and loop start 100 come from the request's Start and In; the same module bytes
        // are expected for several modules below.
        const ZAR_PLAY_COMMAND module{32, 0, 0, 150, 100, c.end, loop, 0};
        const ZAR_AUDIO_PLAY_COMMAND audio{32, 0, 0, 150, 100, c.end, loop, 0, 3, 0};
        ZAR_JPEG_COMMAND jpeg{};
        jpeg.Command = 32;
        jpeg.Channel = 0;
        jpeg.Start = 150;
        jpeg.LoopStart = 100;
        jpeg.End = c.end;
        jpeg.Loop = loop;
        // The JPEG command embeds the audio command; its flags here differ from the case without
        // audio in the next test, where they are 0.
        std::memcpy(jpeg.AudioCommand, &audio, sizeof audio);
        jpeg.Flags = 0x80;
        jpeg.HoldShowsFrame = 1;
        jpeg.PullDown = 1;
        // The audio effects have no command of their own while the audio plays.
        const std::vector<ZAR_MODULE_COMMAND> expected = {
            {IOCTL_ZAR_MIX_PLAY_COMMAND, Bytes(module)},
            {ZAR_MODULE_COMMAND::kAudioServerStart, Bytes(audio)},
            {IOCTL_ZAR_PROC_AMP_PLAY_COMMAND, Bytes(ZAR_INDEXED_PLAY_COMMAND{32, 0, 0, 0, 150, 100, c.end, loop, 0})},
            {IOCTL_ZAR_GFX_PLAY_COMMAND, Bytes(ZAR_INDEXED_PLAY_COMMAND{32, 1, 0, 0, 150, 100, c.end, loop, 0})},
            {IOCTL_ZAR_DVE_PLAY_COMMAND, Bytes(module)},
            {IOCTL_ZAR_BUS_PLAY_COMMAND, Bytes(module)},
            {IOCTL_ZAR_JPEG_COMMAND, Bytes(jpeg)},
        };
        // Checks order as well as content: commands are compared index by index.
        ASSERT_EQ(p.commands.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(p.commands[i].code, expected[i].code) << i;
            EXPECT_EQ(p.commands[i].bytes, expected[i].bytes) << i;
        }
    }
}

// One clip in slot 0 gives units 0, one in slot 1 gives units 1 and unit word 1, both give units
// 2, and none gives the no-clip word 1 and no JPEG command.
TEST(CueProgram, TheClipStreamsGivenDecideTheUnitsAndTheNoClipWord)
{
    struct Case {
        uint32_t clip0, clip1;
        bool jpeg;
        uint32_t units, noClip, unit;
    } cases[] = {
        {21, 0, true, 0, 0, 0},
        {0, 22, true, 1, 0, 1},
        {21, 22, true, 2, 0, 0},
        {0, 0, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clip0 << " " << c.clip1);
        ZAR_CUE_STREAMS r = Request(0, 50, 0, ZAR_CUE_FLAG_SHOW_HOLD);
        r.ClipStream[0] = c.clip0;
        r.ClipStream[1] = c.clip1;
        r.MixerStream[1] = 13;
        r.GraphicsStream[0] = 17;
        r.AudioPanStream[7] = 19;
        const ZAR_CUE_PROGRAM p = BuildCueProgram(r, CueModules(r, false), 0);
        // Without audio the audio effects start on their own, as a lone module.
        ASSERT_EQ(p.enables.size(), 4u);
        EXPECT_EQ(p.enables[0].Module, uint32_t(ZAR_PLY_MODULE_AUDIO_PLAY));
        EXPECT_EQ(p.enables[0].Mask, 0u);
        EXPECT_EQ(p.enables[1].Module, uint32_t(ZAR_PLY_MODULE_AUDIO_FX));
        EXPECT_EQ(p.enables[1].Mask, 1u);
        EXPECT_EQ(p.enables[2].Mask, 4u);  // mixer 1
        ASSERT_EQ(p.commands.size(), c.jpeg ? 4u : 3u);
        // The end is 52 for an out of 50, since this cue does not loop.
        EXPECT_EQ(p.commands[0].bytes, Bytes(ZAR_PLAY_COMMAND{32, c.noClip, c.unit, 0, 0, 52, 0, 0}));
        EXPECT_EQ(p.commands[1].bytes, Bytes(ZAR_INDEXED_PLAY_COMMAND{32, 0, c.noClip, c.unit, 0, 0, 52, 0, 0}));
        EXPECT_EQ(p.commands[2].code, IOCTL_ZAR_AUDFX_PLAY_COMMAND);
        // The audio-effects command carries a no-clip word of 1 whatever clips are given.
        EXPECT_EQ(p.commands[2].bytes, Bytes(ZAR_PLAY_COMMAND{32, 1, 0, 0, 0, 52, 0, 0}));
        if (c.jpeg) {
            EXPECT_EQ(p.commands[3].code, IOCTL_ZAR_JPEG_COMMAND);
            ZAR_JPEG_COMMAND sent;
            std::memcpy(&sent, p.commands[3].bytes.data(), sizeof sent);
            EXPECT_EQ(sent.Channel, c.units);
            EXPECT_EQ(sent.Flags, 0u);  // no audio rides with the clips
            EXPECT_EQ(sent.HoldShowsFrame, 1u);
            EXPECT_EQ(sent.PullDown, 0u);
        }
    }
}

TEST(CueProgram, AnAudioOnlyCueStartsOnlyTheAudioAsItsOwnMaster)
{
    ZAR_CUE_STREAMS r = Request(10, 90, 20, ZAR_CUE_FLAG_LOOP, ZAR_CUE_MODE_AUDIO);
    r.ClipStream[0] = 11;
    r.AudioStream[3] = 12;
    r.MixerStream[0] = 13;
    r.AudioLevelStream[3] = 14;
    const ZAR_CUE_PROGRAM p = BuildCueProgram(r, CueModules(r, true), 0);
    EXPECT_TRUE(p.enables.empty());
    ASSERT_EQ(p.commands.size(), 1u);
    EXPECT_EQ(p.commands[0].code, ZAR_MODULE_COMMAND::kAudioServerStart);
    // In looping audio-only mode the end is 90, the out itself, with start 20 and loop start 10.
    EXPECT_EQ(p.commands[0].bytes, Bytes(ZAR_AUDIO_PLAY_COMMAND{32, 1, 0, 20, 10, 90, 1, 1, 0, 0}));
    // Audio not primed for the cue: nothing at all.
    EXPECT_TRUE(BuildCueProgram(r, CueModules(r, false), 0).commands.empty());
}

// ---- Test doubles ----

// An effect stream whose worker ends when its group's stop event is set,
// or, when told to hang, only once the test lets it go.
class FakeEffectStream : public CEffectStream {
public:
    FakeEffectStream(CBoardConnection* c, ZarEffectKind kind) : CEffectStream(c), m_kind(kind)
    {
        // Manual-reset and created signalled, so a stream that was never cued reads as finished;
        // m_letGo starts unsignalled.
        m_done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        m_letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~FakeEffectStream() override
    {
        // Releases any worker that is hanging, then joins every worker so none touches the object
        // after it is gone.
        SetEvent(m_letGo);
        for (HANDLE t : m_threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        CloseHandle(m_done);
        CloseHandle(m_letGo);
    }
    ZarEffectKind Kind() const override { return m_kind; }
    int32_t ShowFrame(CBoardConnection*, const ZAR_EFFECT_FRAME& frame, uint32_t channel) override
    {
        shown.push_back({frame.field, channel});
        return ZAR_OK;
    }
    int32_t Cue(CBoardConnection*, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE*, uint32_t, uint32_t channel) override
    {
        cues.push_back(channel);
        ResetEvent(m_done);
        // A stop word of 0 or all ones names no event, so the worker follows the default stop
        // event instead.
        m_stop = request.StopEvent && request.StopEvent != 0xFFFFFFFF
                     ? reinterpret_cast<HANDLE>(uintptr_t(request.StopEvent))
                     : PlayDefaultStopEvent();
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<FakeEffectStream*>(p);
                HANDLE both[2] = {self->m_letGo, self->m_stop};
                // With hang set the worker waits on m_letGo alone, so setting the group's stop
                // event cannot end it.
                WaitForMultipleObjects(self->hang ? 1 : 2, both, FALSE, INFINITE);
                // Signals m_done, which WorkerEvent exposes; the transport sees the stream as
                // finished only once this event is set.
                SetEvent(self->m_done);
                return 0;
            },
            this, 0, nullptr);
        m_threads.push_back(t);
        return ZAR_OK;
    }
    HANDLE WorkerEvent(uint32_t) const override { return m_done; }
    void LetGo() { SetEvent(m_letGo); }

    bool hang = false;
    std::vector<uint32_t> cues;
    std::vector<std::pair<uint32_t, uint32_t>> shown;

private:
    ZarEffectKind m_kind;
    HANDLE m_done;
    HANDLE m_letGo;
    HANDLE m_stop = nullptr;
    std::vector<HANDLE> m_threads;
};

class FakeAudioStream : public CPlayStream {
public:
    using CPlayStream::CPlayStream;
};

// The board's audio as a test double: grants or refuses the group, and
// keeps the play command it was started with.
class FakeAudio : public CTransportAudio {
public:
    FakeAudio() { m_idle = CreateEventA(nullptr, TRUE, TRUE, nullptr); }
    ~FakeAudio() override { CloseHandle(m_idle); }
    CAudioStream* AudioStream(CPlayStream* s) override
    {
        // Only handed on, never looked into, by the transport.
        return dynamic_cast<FakeAudioStream*>(s) ? reinterpret_cast<CAudioStream*>(s) : nullptr;
    }
    bool Present(uint32_t) override { return true; }
    uint32_t State(uint32_t) override
    {
        // Delays the first State read after priming, once, so a test can make the transport's
        // worker late; later reads return at once.
        if (state == 2 && slowOnceMs) {
            const DWORD ms = slowOnceMs;
            slowOnceMs = 0;
            Sleep(ms);
        }
        return state;
    }
    uint32_t GroupKey(uint32_t) override { return key; }
    void SetGroupKey(uint32_t, uint32_t k) override { key = k; }
    bool Take(uint32_t, CAudioStream* const[4], DWORD) override { return grant; }
    void Release(uint32_t) override {}
    int32_t Cue(uint32_t, CAudioStream* const streams[8], const ZAR_CUE_STREAMS&) override
    {
        tracks = 0;
        // Builds a bit mask of the slots holding a stream; a track only in slot 5 gives 1 << 5,
        // which is 32.
        for (uint32_t t = 0; t < 8; ++t)
            if (streams[t]) tracks |= 1u << t;
        // Clears the idle event while a cue is outstanding; Stop sets it again.
        ResetEvent(m_idle);
        state = 1;
        return ZAR_OK;
    }
    int32_t Prime(uint32_t) override
    {
        state = 2;
        return ZAR_OK;
    }
    int32_t Start(uint32_t, const ZAR_AUDIO_PLAY_COMMAND& command) override
    {
        started.push_back(command);
        state = 3;
        return ZAR_OK;
    }
    int32_t Stop(uint32_t, bool) override
    {
        ++stops;
        state = 0;
        SetEvent(m_idle);
        return ZAR_OK;
    }
    int32_t SetSpeed(uint32_t, double, uint32_t) override { return ZAR_OK; }
    void GetPosition(uint32_t, uint8_t time[14]) override { std::memset(time, 0, 14); }
    uint32_t IsTrackBusy(uint32_t, uint32_t, uint32_t) override { return 0; }
    HANDLE IdleEvent(uint32_t) override { return m_idle; }

    // Atomic because the transport's worker threads read state and slowOnceMs while the test
    // thread reads and sets them.
    std::atomic<uint32_t> state{0};
    std::atomic<DWORD> slowOnceMs{0};
    uint32_t key = 0;
    bool grant = true;
    uint32_t tracks = 0;
    uint32_t stops = 0;
    std::vector<ZAR_AUDIO_PLAY_COMMAND> started;

private:
    HANDLE m_idle;
};

// ---- On the board ----

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = std::make_unique<CBoardConnection>(0);
        ASSERT_NE(connection_->m_hBoard, INVALID_HANDLE_VALUE);
        // Gives the connection the shared board settings the transport reads; without m_pShared
        // set the connection has none.
        shared_.Standard = 525;
        shared_.SystemPrefsBatch = 8;
        shared_.FrameRate = 29.97;
        connection_->m_pShared = &shared_;
        clip_ = new CClipStream(connection_.get());
    }
    void TearDown() override
    {
        // Stops the default group and every group keyed by a test event before the audio is
        // detached and the clip stream and connection are released; the events are closed last, so
        // no group is still waiting on one.
        PlyStopStreams(*connection_);
        for (HANDLE e : events_) PlyStopStreamsEx(*connection_, e);
        SetTransportAudio(nullptr);
        clip_->Release();
        connection_.reset();
        for (HANDLE e : events_) CloseHandle(e);
    }

    HANDLE Event(bool manual = true)
    {
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        events_.push_back(e);
        return e;
    }
    MemoryClipFile* PlaceNumbered(uint32_t fields)
    {
        auto* file = new MemoryClipFile(NumberedFields(fields), connection_.get());
        auto* item = new CClipItem(connection_.get());
        ZAR_CLIP_ITEM_PARAMS p{};
        EXPECT_EQ(item->OpenFile(file, p, GENERIC_READ), 0);
        EXPECT_EQ(clip_->InsertClip(item, 0), 0);
        item->Release();
        return file;
    }
    ZAR_CUE_STREAMS CueOf(uint32_t out, HANDLE start, HANDLE stop, HANDLE done)
    {
        // In and start are 0; a null handle becomes word 0, which names no event.
        ZAR_CUE_STREAMS r = Request(0, int32_t(out), 0);
        r.StartEvent = Word(start);
        r.StopEvent = Word(stop);
        r.DoneEvent = Word(done);
        return r;
    }
    ZAR_PLAY_STATUS Status(uint32_t kind, uint32_t index)
    {
        // Only kind and index are filled in; PlyGetPlayStatus fills in the rest.
        ZAR_PLAY_STATUS s{kind, index, 0, 0, 0, 0};
        EXPECT_EQ(PlyGetPlayStatus(*connection_, &s), 0);
        return s;
    }

    ZAR_BOARD_SHARED shared_{};
    FakeAudio audio_;  // in place of the board's audio in the tests that put it there
    std::unique_ptr<CBoardConnection> connection_;
    CClipStream* clip_ = nullptr;
    std::vector<HANDLE> events_;
};

}  // namespace

TEST_F(Transport, BadRangesModesAndHandlesAreRefusedBeforeAnythingIsCued)
{
    FakeEffectStream* mixer = new FakeEffectStream(connection_.get(), ZarEffectKind::kMixer);
    struct Case {
        const char* what;
        void (*change)(ZAR_CUE_STREAMS&, uint32_t clip, uint32_t mixer);
        int32_t result;
    } cases[] = {
        {"in above out", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t) { r.In = 60; }, ZAR_E_BAD_ARGUMENT},
        {"negative in", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t) { r.In = -2; }, ZAR_E_BAD_ARGUMENT},
        {"start at out", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t) { r.Start = 50; }, ZAR_E_BAD_ARGUMENT},
        {"mode 3", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t) { r.Mode = 3; }, ZAR_E_BAD_ARGUMENT},
        {"vari-play DVE set-up with a DVE stream",
         [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t m) {
             r.Mode = ZAR_CUE_MODE_VARI;
             r.Flags = 0x10;
             r.DveStream = m;
         },
         ZAR_E_BAD_ARGUMENT},
        {"unknown handle", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t) { r.ClipStream[0] = 0x7777; }, ZAR_E_BAD_HANDLE},
        {"clip stream as a mixer", [](ZAR_CUE_STREAMS& r, uint32_t c, uint32_t) { r.MixerStream[0] = c; },
         ZAR_E_BAD_HANDLE},
        {"mixer as a wipe", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t m) { r.WipeStream = m; }, ZAR_E_BAD_HANDLE},
        {"mixer as a clip stream", [](ZAR_CUE_STREAMS& r, uint32_t, uint32_t m) { r.ClipStream[1] = m; },
         ZAR_E_BAD_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZAR_CUE_STREAMS r = Request(0, 50, 0);
        c.change(r, clip_->Handle(), mixer->Handle());
        EXPECT_EQ(PlyCueStreams(*connection_, &r), c.result);
    }
    // A stop event that is already set is refused as a bad argument, and the mixer must not have
    // been cued by the attempt.
    HANDLE stop = Event();
    SetEvent(stop);
    ZAR_CUE_STREAMS r = CueOf(50, nullptr, stop, nullptr);
    r.MixerStream[0] = mixer->Handle();
    EXPECT_EQ(PlyCueStreams(*connection_, &r), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(mixer->cues.empty());
    mixer->Release();
}

TEST_F(Transport, AClipStreamCuedOnAStartEventPlaysItsFieldsOnTheBoardAndEnds)
{
    constexpr uint32_t kFields = 40;
    PlaceNumbered(kFields);
    HANDLE start = Event(), stop = Event(), done = Event();
    ZAR_CUE_STREAMS r = CueOf(kFields, start, stop, done);
    r.ClipStream[0] = clip_->Handle();
    r.MixerStream[1] = 0xFFFFFFFF;  // all ones names no stream
    r.M2RouteStream = 0xFFFFFFFF;
    ASSERT_EQ(PlyCueStreams(*connection_, &r), 0);
    // Cueing registers one group under the stop event's word.
    EXPECT_EQ(CStreamGroups::Instance().Events(Word(stop)).size(), 1u);

    // Cued, not started: the unit holds still and nothing has played.
    Sleep(100);
    EXPECT_FALSE(Signalled(PlayStartedEvent()));
    EXPECT_EQ(Status(1, 0).Playing, 0u);

    auto watch = std::make_shared<OutputWatch>();
    watch->Start();
    SetEvent(start);
    Sleep(200);
    EXPECT_TRUE(Signalled(PlayStartedEvent()));
    const ZAR_PLAY_STATUS playing = Status(1, 0);
    EXPECT_EQ(playing.Playing, 1u);
    EXPECT_GT(playing.Position, 0u);
    // The position lies after the start and within the clip's 40 fields plus the two extra fields
    // that a non-looping end adds.
    EXPECT_LT(playing.Position, kFields + 2);

    ASSERT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    Sleep(70);  // the last field's decode shows a field or two after the play ended
    watch->stop.store(true);
    const ZAR_TRANSFER_END end = LastTransferEnd(0, 0);
    EXPECT_EQ(end.reason, ZAR_END_RANGE_DONE);
    EXPECT_EQ(end.posted, kFields);
    // The board showed the clip's fields, each frame after the one before.
    std::vector<int> shown;
    for (int n : watch->Order())
        if (n >= 0 && n < int(kFields)) shown.push_back(n);
    EXPECT_EQ(shown.size(), kFields);
    // Dividing by two turns field numbers into frame numbers; fields 4 and 5 are both frame 2, so
    // the check allows a frame's two fields in either order.
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i] / 2, shown[i - 1] / 2) << i;
    // The group is gone; its stop event was never needed.
    EXPECT_TRUE(CStreamGroups::Instance().Events(Word(stop)).empty());
    EXPECT_FALSE(Signalled(stop));
    EXPECT_EQ(Status(1, 0).Playing, 0u);
}

TEST_F(Transport, TheDefaultGroupStartsOnPlayModeOneAndStopsOnModeZero)
{
    PlaceNumbered(300);
    HANDLE done = Event();
    // Without a stop event the cue goes into the default group, keyed by 0.
    ZAR_CUE_STREAMS r = CueOf(300, nullptr, nullptr, done);
    r.ClipStream[0] = clip_->Handle();
    ASSERT_EQ(PlyCueStreams(*connection_, &r), 0);
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(PlyPlayStreams(*connection_, &play), 0);
    EXPECT_EQ(Status(1, 0).Playing, 1u);
    EXPECT_FALSE(Signalled(done));
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(PlyPlayStreams(*connection_, &play), 0);
    // The stop returns once the group's streams have ended.
    EXPECT_TRUE(Signalled(CClipStream::TransferDoneEvent(0, 0)));
    EXPECT_EQ(LastTransferEnd(0, 0).reason, ZAR_END_STOPPED);
    EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(CStreamGroups::Instance().Events(0).empty());
}

// The mixer is in both cues, on channel 1 each time; cueing it in group B must first stop all of
// group A, including A's clip.
TEST_F(Transport, CueingAStreamStillPlayingInAnotherGroupStopsThatGroupFirst)
{
    PlaceNumbered(300);
    auto* mixer = new FakeEffectStream(connection_.get(), ZarEffectKind::kMixer);
    HANDLE stopA = Event(), doneA = Event(), startA = Event();
    ZAR_CUE_STREAMS a = CueOf(300, startA, stopA, doneA);
    a.ClipStream[0] = clip_->Handle();
    a.MixerStream[1] = mixer->Handle();
    ASSERT_EQ(PlyCueStreams(*connection_, &a), 0);
    SetEvent(startA);
    Sleep(100);
    ASSERT_EQ(Status(1, 0).Playing, 1u);

    // The mixer alone moves to a new group; the whole old group stops.
    HANDLE stopB = Event(), doneB = Event();
    ZAR_CUE_STREAMS b = CueOf(300, Event(), stopB, doneB);
    b.MixerStream[1] = mixer->Handle();
    ASSERT_EQ(PlyCueStreams(*connection_, &b), 0);
    EXPECT_TRUE(Signalled(stopA));
    EXPECT_EQ(WaitForSingleObject(doneA, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(LastTransferEnd(0, 0).reason, ZAR_END_STOPPED);
    EXPECT_TRUE(CStreamGroups::Instance().Events(Word(stopA)).empty());
    EXPECT_EQ(mixer->cues, (std::vector<uint32_t>{1, 1}));
    uint32_t key = 0;
    // The mixer's worker is now registered under B's stop word.
    ASSERT_TRUE(CStreamGroups::Instance().StillPlaying(mixer->WorkerEvent(1), &key));
    EXPECT_EQ(key, Word(stopB));
    EXPECT_FALSE(Signalled(stopB));
    EXPECT_EQ(PlyStopStreamsEx(*connection_, stopB), 0);
    EXPECT_EQ(WaitForSingleObject(doneB, 1000), WAIT_OBJECT_0);
    mixer->Release();
}

TEST_F(Transport, AStopReportsAStreamThatDidNotEndAndKeepsItRegistered)
{
    auto* fade = new FakeEffectStream(connection_.get(), ZarEffectKind::kMasterFade);
    fade->hang = true;
    HANDLE stop = Event(), done = Event();
    ZAR_CUE_STREAMS r = CueOf(100, Event(), stop, done);
    r.MasterFadeStream = fade->Handle();
    ASSERT_EQ(PlyCueStreams(*connection_, &r), 0);
    const uint64_t before = nt::ClockNow();
    // The hung worker keeps the stop waiting for at least kStopWaitMs. ClockNow is in nanoseconds,
    // hence the factor of 1,000,000. The stop then reports a driver error, and the group stays
    // registered.
    EXPECT_EQ(PlyStopStreamsEx(*connection_, stop), ZAR_E_DRIVER);
    EXPECT_GE(nt::ClockNow() - before, uint64_t(kStopWaitMs) * 1'000'000u);
    uint32_t key = 0;
    EXPECT_TRUE(CStreamGroups::Instance().StillPlaying(fade->WorkerEvent(0), &key));
    EXPECT_FALSE(Signalled(done));
    // Once it ends, the next stop finds the group finished.
    fade->LetGo();
    EXPECT_EQ(PlyStopStreamsEx(*connection_, stop), 0);
    EXPECT_TRUE(CStreamGroups::Instance().Events(Word(stop)).empty());
    fade->Release();
}

TEST_F(Transport, TheAudioIsTakenPrimedAndStartedOrTheCueGoesOnWithoutIt)
{
    FakeAudio& audio = audio_;
    SetTransportAudio(&audio);
    auto* track = new FakeAudioStream(connection_.get());
    auto* pan = new FakeEffectStream(connection_.get(), ZarEffectKind::kAudioPan);

    // Refused: everything else is cued, and the cue says so.
    audio.grant = false;
    HANDLE start = Event(), stop = Event(), done = Event();
    ZAR_CUE_STREAMS r = CueOf(100, start, stop, done);
    r.AudioStream[5] = track->Handle();
    r.AudioPanStream[5] = pan->Handle();
    // When the audio is refused the other streams are still cued (the pan on channel 5), and the
    // audio stays untouched at state 0.
    EXPECT_EQ(PlyCueStreams(*connection_, &r), ZAR_E_AUDIO_NOT_TAKEN);
    EXPECT_EQ(pan->cues, (std::vector<uint32_t>{5}));
    EXPECT_EQ(audio.state, 0u);
    EXPECT_EQ(PlyStopStreamsEx(*connection_, stop), 0);
    EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);

    // Granted in an audio-only cue: the effects stay out, only the audio starts.
    audio.grant = true;
    ResetEvent(stop);
    r.Mode = ZAR_CUE_MODE_AUDIO;
    r.In = 10;
    r.Start = 20;
    ASSERT_EQ(PlyCueStreams(*connection_, &r), 0);
    // Only track slot 5 holds a stream, so the mask is 32; state 2 means cued and primed, and the
    // group key is the stop event's word.
    EXPECT_EQ(audio.tracks, 1u << 5);
    EXPECT_EQ(audio.state, 2u);
    EXPECT_EQ(audio.key, Word(stop));
    // The pan's cue count stays at one: an audio-only cue does not cue the effects.
    EXPECT_EQ(pan->cues.size(), 1u);
    SetEvent(start);
    Sleep(50);
    ASSERT_EQ(audio.started.size(), 1u);
    // Start 20, in 10 and end 102 (out 100 plus two, with no loop) reach the audio server only
    // after the start event.
    EXPECT_EQ(Bytes(audio.started[0]), Bytes(ZAR_AUDIO_PLAY_COMMAND{32, 1, 0, 20, 10, 102, 0, 1, 0, 0}));
    // The stop stops the audio of its group.
    EXPECT_EQ(PlyStopStreamsEx(*connection_, stop), 0);
    EXPECT_EQ(audio.state, 0u);
    EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);
    track->Release();
    pan->Release();
}

TEST_F(Transport, ACueWhoseWorkerWasNotReadyInTimeFailsAndItsGroupIsStopped)
{
    FakeAudio& audio = audio_;
    SetTransportAudio(&audio);
    auto* track = new FakeAudioStream(connection_.get());
    // Makes the worker's first State read last twice the transport's ready wait, so the cue gives
    // up waiting and fails.
    audio.slowOnceMs = 2 * kCueReadyWaitMs;  // the worker's first look at the audio
    HANDLE start = Event(), stop = Event(), done = Event();
    ZAR_CUE_STREAMS r = CueOf(100, start, stop, done);
    r.AudioStream[0] = track->Handle();
    EXPECT_EQ(PlyCueStreams(*connection_, &r), ZAR_E_DRIVER);
    // The late worker stops its group instead of playing it.
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    // The late worker sets its group's stop event and ends the group; a start event that comes
    // later starts no audio.
    EXPECT_TRUE(Signalled(stop));
    SetEvent(start);
    Sleep(50);
    EXPECT_TRUE(audio.started.empty());
    EXPECT_EQ(audio.state, 0u);
    track->Release();
}

TEST_F(Transport, PlayAndRecordStatusReadTheBoardsChannels)
{
    // Kinds 0, 13 and 16 are all refused as bad arguments.
    for (uint32_t kind : {0u, 13u, 16u}) {
        ZAR_PLAY_STATUS s{kind, 0, 0, 0, 0, 0};
        EXPECT_EQ(PlyGetPlayStatus(*connection_, &s), ZAR_E_BAD_ARGUMENT) << kind;
    }
    // A held unit: not playing, its position taken from the state's word at 24.
    ZAR_PLAY_STATUS held = Status(1, 0);
    EXPECT_EQ(held.Playing, 0u);
    EXPECT_EQ(held.Zero, 0u);

    ZAR_RECORD_STATUS idle;
    // Filling the record with a pattern first shows that the call writes each field checked below.
    std::memset(&idle, 0xA5, sizeof idle);
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &idle), 0);
    EXPECT_EQ(idle.Fields, 0u);
    EXPECT_EQ(idle.VideoRecording, 0u);
    EXPECT_EQ(idle.AudioRecording, 0u);
    EXPECT_EQ(idle.Reference, 0u);
    EXPECT_EQ(idle.DataRate, 0.0);

    // A board driven by a live source reports the live source's recording.
    struct LiveSource : CConnectionAttachment {
        bool RecordStatus(ZAR_RECORD_STATUS* s) override
        {
            *s = {};
            s->Fields = 120;
            s->VideoRecording = 1;
            s->DataRate = 2.5e6;
            return true;
        }
    };
    // With a live source attached, the record status comes from that source rather than from the
    // board.
    connection_->m_attached = new LiveSource;
    ZAR_RECORD_STATUS live{};
    ASSERT_EQ(PlyGetRecordStatus(*connection_, &live), 0);
    EXPECT_EQ(live.Fields, 120u);
    EXPECT_EQ(live.VideoRecording, 1u);
    EXPECT_EQ(live.DataRate, 2.5e6);
}

TEST_F(Transport, ScrubShowsEveryGivenStreamAtThePosition)
{
    auto* mixer = new FakeEffectStream(connection_.get(), ZarEffectKind::kMixer);
    auto* eq = new FakeEffectStream(connection_.get(), ZarEffectKind::kAudioEq);
    ZAR_SCRUB_STREAMS s{};
    s.Position = 24;
    s.MixerStream[1] = mixer->Handle();
    s.AudioEqStream[6] = eq->Handle();
    ASSERT_EQ(PlyScrubStreams(*connection_, &s), 0);
    // Each stream shows the position on the channel of the slot it is in: slot 1 for the mixer and
    // slot 6 for the equaliser.
    EXPECT_EQ(mixer->shown, (std::vector<std::pair<uint32_t, uint32_t>>{{24, 1}}));
    EXPECT_EQ(eq->shown, (std::vector<std::pair<uint32_t, uint32_t>>{{24, 6}}));
    s.AudioScrubLength = 721;
    // A scrub length of 721 is refused, while 0 is accepted.
    EXPECT_EQ(PlyScrubStreams(*connection_, &s), ZAR_E_BAD_ARGUMENT);
    s.AudioScrubLength = 0;
    // A clip stream's frame starts on an even field: its failure ends the scrub.
    PlaceNumbered(4);
    s.ClipStream[0] = clip_->Handle();
    s.Position = 1;
    // An odd position fails the clip stream, and that failure fails the whole scrub.
    EXPECT_EQ(PlyScrubStreams(*connection_, &s), ZAR_E_DRIVER);
    s.ClipStream[0] = 0;
    s.WipeStream = mixer->Handle();
    EXPECT_EQ(PlyScrubStreams(*connection_, &s), ZAR_E_BAD_HANDLE);
    // Neither failing scrub showed the mixer again; it was shown only by the first call.
    EXPECT_EQ(mixer->shown.size(), 1u);
    mixer->Release();
    eq->Release();
}

TEST_F(Transport, SpeedRequestsAreCheckedAndNeedTheirPlayer)
{
    struct Case {
        uint32_t index;
        double speed;
        uint32_t time;
        uint8_t ramp;
        int32_t result;
    } cases[] = {
        {0, 2.5, 0, 0, ZAR_E_BAD_ARGUMENT},   {2, 1.0, 0, 0, ZAR_E_BAD_ARGUMENT},
        {0, -2.0, 30001, 0, ZAR_E_BAD_ARGUMENT}, {0, 1.0, 0, 9, ZAR_E_BAD_ARGUMENT},
        {1, -2.0, 30000, 8, ZAR_E_NO_VARIPLAY},  // no vari-play cue runs
    };
    for (const Case& c : cases) {
        ZAR_VARIPLAY_SPEED r{c.index, c.speed, c.time, 0, c.ramp};
        EXPECT_EQ(PlySetVariPlaySpeed(*connection_, &r), c.result) << c.speed << " " << c.index;
        // The get call is expected to return the same result as the set for each row.
        EXPECT_EQ(PlyGetVariPlaySpeed(*connection_, &r), c.result);
    }
    EXPECT_EQ(PlySetSmoothScrubSpeed(*connection_, 100.5, 0), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(PlySetSmoothScrubSpeed(*connection_, -3.0, 30001), ZAR_E_BAD_ARGUMENT);
    // The board's audio server takes the speed; a board without one cannot.
    EXPECT_EQ(PlySetSmoothScrubSpeed(*connection_, -3.0, 100), ZAR_E_DRIVER);
    SetTransportAudio(&audio_);
    EXPECT_EQ(PlySetSmoothScrubSpeed(*connection_, -3.0, 100), ZAR_OK);
}

TEST_F(Transport, JpegDataLoadedIntoAUnitIsShownOnTheBoard)
{
    std::vector<uint8_t> field = NumberedField(37);
    // Rounds the field up to whole 512-byte blocks; 1000 bytes become 1024.
    field.resize((field.size() + 511) / 512 * 512);
    // Each bad load changes one thing: a second word of 2, a length of 100 that is not a multiple
    // of 512, a zero length, or a null address.
    ZAR_JPG_LOAD_DATA bad[] = {
        {0, 2, Word(field.data()), uint32_t(field.size())},
        {0, 0, Word(field.data()), 100},
        {0, 0, Word(field.data()), 0},
        {0, 0, 0, 512},
    };
    for (const ZAR_JPG_LOAD_DATA& b : bad) EXPECT_EQ(JpgLoadData(*connection_, &b), ZAR_E_BAD_ARGUMENT);
    auto watch = std::make_shared<OutputWatch>();
    watch->Start();
    ZAR_JPG_LOAD_DATA load{0, 0, Word(field.data()), uint32_t(field.size())};
    ASSERT_EQ(JpgLoadData(*connection_, &load), 0);
    Sleep(100);
    watch->stop.store(true);
    const std::vector<int> shown = watch->Order();
    // The field's number, 37, must show up among what the board output while the watch ran.
    EXPECT_NE(std::find(shown.begin(), shown.end(), 37), shown.end()) << testing::PrintToString(shown);
}
