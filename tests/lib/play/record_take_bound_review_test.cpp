// Review probes: a take that waits for the record channel lent to a capture
// or a render of another process, up to and past the bound after which it
// takes a holder that never gives the channel back to be gone; and record
// threads whose wait on the board's abort event fails outside the take's
// idle wait (while a take waits for its start event, and the audio thread).
// Every row ends with the next ordinary users: a take whole (every field
// decoded by libjpeg-turbo, the input's fields in order), a capture giving
// one frame of the input, and a take whole again. Three users each time:
// B's process holding the channel, A's take, and a lookers' process that
// reads the status.
//
// The recorder's fixture is shared with its own program (record_fixture.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

namespace {

// Fields of the machine's time at 525 lines: 60 a second.
constexpr uint64_t kFieldsPerSecond = 60;

class TakeBoundReview : public ChannelOwners {
protected:
    // The next ordinary users: a take and a capture, then a take again,
    // which finds whatever the capture left. (Captures run on connections of
    // the test's process: the machine's processes share the library's
    // globals, and with them the field-sync mutex's handle of this one.)
    void ExpectNextUsersWhole(const char* after)
    {
        ExpectOrdinaryUsesWhole(after);
        SCOPED_TRACE(std::string("a take after the capture after ") + after);
        ExpectTakeWhole();
    }

    // The take's status and end packet as a process that never recorded
    // reads them once the take ended: not recording, the take's fields.
    void ExpectStatusOfEndedTake(const Outcome& take)
    {
        const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
        EXPECT_EQ(looked.VideoRecording, 0u) << "a looker is told the board still records";
        EXPECT_EQ(looked.Fields, take.kept) << "a looker's count of the ended take's fields";
        EXPECT_EQ(take.end.result, 0) << "the take's end";
        EXPECT_EQ(take.end.fieldsLost, 0u) << "the take's end counts lost fields";
    }
};

// B's capture or render holds the channel lent; A's take comes some
// fields later. The model: a holder that gives the channel back within the
// bound (at 1.9 or 2.1 s, both inside the three seconds a claim waits for
// a lent channel) is waited for, its return taken, and the take records
// its input whole after it; a holder that never gives it back is taken to
// be gone once the bound has run out, and the take, started over it,
// records the input whole all the same (not a render's source), while the
// holder's late return changes nothing.
struct HolderCase {
    Holder b;
    uint32_t takeAfter;   // fields after B's claim
    uint64_t bReturnsAt;  // fields after the take's call; 0: never
};

TEST_F(TakeBoundReview, ATakeWaitsForALentChannelAndStartsWholeOverAHolderThatNeverReturns)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    const uint64_t at19 = kFieldsPerSecond * 19 / 10, at21 = kFieldsPerSecond * 21 / 10;
    const HolderCase cases[] = {
        {Holder::Capture, 0, 0},
        {Holder::Render, 0, 0},
        {Holder::Render, 5, 0},
        {Holder::RenderWithoutTarget, 3, 0},
        {Holder::Capture, 2, at19},
        {Holder::Render, 1, at21},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(std::string(Name(c.b)) + " holds the channel; the take comes " + std::to_string(c.takeAfter) +
                     " fields later; " +
                     (c.bReturnsAt ? "B gives it back " + std::to_string(c.bReturnsAt) + " fields after the call"
                                   : std::string("B never gives it back")));
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint64_t claimed = clock.FieldCount();
        const uint32_t bWord = Take(c.b);
        WaitFields(claimed, c.takeAfter);
        const uint64_t called = clock.FieldCount();
        std::atomic<uint64_t> done{0};
        Outcome take;
        {
            Beside taking([&] {
                take = OrdinaryTake();
                done = clock.FieldCount();
                return 0;
            });
            if (c.bReturnsAt) {
                WaitFields(called, c.bReturnsAt);
                EXPECT_EQ(done.load(), 0u) << "the take did not wait for the holder";
                EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, bWord, other_).Done, 1u)
                    << "B was taken from while it still held the channel within the bound";
            }
            taking.Join();
        }
        for (const std::string& broken : take.broken) ADD_FAILURE() << "the take's field: " << broken;
        CheckTake(take, false);
        if (!c.bReturnsAt) {
            EXPECT_GE(done.load() - called, 2 * kFieldsPerSecond) << "the take did not wait out the bound";
            EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, bWord, other_).Done, 0u)
                << "the return of a holder taken to be gone changed the word";
        }
        ExpectStatusOfEndedTake(take);
        EndsB();
        WaitFields(clock.FieldCount(), 4);
        const ZAR_RECORD_OWNER_REQUEST settled = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(settled.Holder, uint32_t(ZAR_RECORD_HOLDER_NOBODY));
        EXPECT_EQ(settled.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << settled.Word;
        ExpectNextUsersWhole("the take that waited for the lent channel");
        if (HasFatalFailure()) return;
    }
}

// A record stop (here another process's: the abort event is the board's)
// that comes while A's take still waits to start on a channel B's capture
// or render holds lent: the take is over before it began, so it does not
// go on to take the channel from B at its bound. B's later return is
// taken, the take keeps no field of B's, and the next users are whole.
TEST_F(TakeBoundReview, ATakeStoppedWhileItWaitsForALentChannelLeavesTheHolderItsChannel)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (Holder h : {Holder::Capture, Holder::RenderWithoutTarget}) {
        SCOPED_TRACE(std::string(Name(h)) + " holds the channel");
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint32_t bWord = Take(h);
        const uint64_t called = clock.FieldCount();
        Outcome take;
        {
            Beside taking([&] {
                take = OrdinaryTake();
                return 0;
            });
            // Past the record call's own wait for the lent channel (three
            // seconds), inside the take's start step (two more).
            WaitFields(called, 3 * kFieldsPerSecond + 20);
            {
                InProcess in(other_);
                EXPECT_EQ(StopRecord(b), ZAR_OK) << "B's process's stop";
            }
            WaitFields(called, 5 * kFieldsPerSecond + 30);
            EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, bWord, other_).Done, 1u)
                << "a take stopped before it started took the channel from its holder";
            taking.Join();
        }
        for (const std::string& broken : take.broken) ADD_FAILURE() << "the stopped take's field: " << broken;
        EXPECT_EQ(take.kept, 0u) << "a take stopped before it started kept fields";
        EXPECT_NE(take.stop, 0) << "a take stopped before it started is told whole";
        EndsB();
        WaitFields(clock.FieldCount(), 4);
        ExpectNextUsersWhole("a take stopped while it waited for a lent channel");
        if (HasFatalFailure()) return;
    }
}

// The connection's abort event closed under a take that waits for its start
// event (a connection torn down around a take cued to start later): the
// take never recorded, and its wait failed. It ends told failed (-1), not
// told whole or short, and keeps no field; the board's next users are whole.
TEST_F(TakeBoundReview, ATakeWaitingForItsStartWhoseAbortEventIsClosedEndsFailed)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    auto* item = new CClipItem(connection_.get());
    ASSERT_EQ(item->CreateFill(kClip, kFieldSectorsRoom, 40, 1, 0), 0);
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_RECORD_REQUEST request{};
    request.target = item;
    request.out = 60;
    request.upperSize = 60;
    request.startEvent = start;
    // Gone before the thread comes to its wait: the connection holds a
    // number that names nothing. (The event closed at once would leave
    // its number to the record call's own ready event.)
    HANDLE abortEvent = std::exchange(connection_->m_hAbortEvent, reinterpret_cast<HANDLE>(uintptr_t(0x00FFFFFC)));
    ASSERT_EQ(StartVideoRecord(connection_.get(), request), 0);
    HANDLE thread = connection_->m_videoRecordThread;
    const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    if (!ended) SetEvent(start);
    EXPECT_TRUE(ended) << "the take waits for ever on a closed event";
    WaitForSingleObject(thread, 10000);
    connection_->m_hAbortEvent = abortEvent;
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_DRIVER) << "a take whose wait failed is told failed";
    EXPECT_EQ(LastRecordEnd(0).fieldsWritten, 0u);
    item->Release();
    CloseHandle(start);
    DeleteFileA("P:\\KIV\\Media\\Clips\\recorded.kiv");
    ZAR_EXCEPTION_PACKET packet{};
    while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    WaitFields(clock.FieldCount(), 4);
    ExpectNextUsersWhole("a take that lost its abort event before its start");
}

// The audio record thread waits for its filled halves and the abort event
// together: with the abort event closed under it, the wait fails at once.
// Nobody stopped the recording, so it must not end told whole.
TEST_F(TakeBoundReview, AnAudioRecordingWhoseAbortEventIsClosedEndsFailed)
{
    auto* wave = new CWaveItem(connection_.get());
    ZAR_WAVE_CREATE create{};
    create.path = "C:\\review.wav";
    create.rate = 48000;
    create.flags = ZAR_WAVE_CREATE_ALWAYS;
    ASSERT_EQ(wave->Create(create), 0);
    ZAR_AUDIO_RECORD_REQUEST request{};
    request.wave = wave;
    ASSERT_EQ(StartAudioRecord(connection_.get(), request), 0);
    wave->Release();
    Sleep(600);
    ASSERT_EQ(connection_->m_workers.size(), 1u);
    HANDLE thread = connection_->m_workers[0];
    ASSERT_TRUE(CloseHandle(connection_->m_hAbortEvent));
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "the audio thread waits for ever";
    connection_->m_hAbortEvent = CreateBoardAbortEvent(0);
    EXPECT_EQ(StopRecord(connection_.get()), ZAR_E_DRIVER) << "an audio recording whose wait failed";
    EXPECT_NE(LastAudioRecordEnd(0).result, 0) << "its end";
    DeleteFileA("C:\\review.wav");
    ZAR_EXCEPTION_PACKET packet{};
    while (app_->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    ExpectNextUsersWhole("an audio recording that lost its abort event");
}

// A thread of the test's process lent to B's process and back, again and
// again, asks the board for something in each (the library's request path
// waits on the thread's own event there). Each process keeps one such
// event for the thread: coming back, the thread uses its event of this
// process again instead of making another and leaving the first open for
// good. The handle table hands a freed number out again first, so a number
// just freed comes back to the next event made here unless the request
// took it.
TEST_F(TakeBoundReview, AThreadLentToAnotherProcessAndBackKeepsOneRequestEventInEach)
{
    NewB();
    CBoardConnection* a = connection_.get();
    CBoardConnection* b = otherConnection_.get();
    Ask(a, ZAR_RECORD_OWNER_QUERY);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE freed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(CloseHandle(freed));
        Ask(b, ZAR_RECORD_OWNER_QUERY, 0, 0, other_);
        Ask(a, ZAR_RECORD_OWNER_QUERY);
        HANDLE next = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(next, freed) << "the request back in this process made a new event: the one before stays open";
        CloseHandle(next);
    }
    EndsB();
    WaitFields(built_.boards[0]->Clock().FieldCount(), 2);
    ExpectNextUsersWhole("a thread lent to another process and back");
}

// B's capture or render held the channel and looked: not overtaken. A's
// take then starts over it (B kept it past the take's bound), and only now
// does B's next request reach the board: the render's cue of its clips on
// the recording codec, or the stop a capture sends when its record state
// did not begin. The model: B lost the channel, so its late request is
// refused and changes nothing; the take keeps every field, told whole, and
// a process that only looks reads its count; B's own use ends failed (a
// render -81, a capture -1), and the next users are whole.
enum class LateRequest { CueOnRecordingCodec, Stop };

struct LateCase {
    Holder b;
    LateRequest late;
};

TEST_F(TakeBoundReview, AHolderOvertakenByATakeCannotCueOrStopTheRecordingCodecUnderIt)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    const LateCase cases[] = {
        {Holder::Render, LateRequest::CueOnRecordingCodec},
        {Holder::RenderWithoutTarget, LateRequest::CueOnRecordingCodec},
        {Holder::Capture, LateRequest::Stop},
        {Holder::Render, LateRequest::Stop},
    };
    for (const LateCase& c : cases) {
        const char* what = c.late == LateRequest::Stop ? "a stop of the recording codec" : "a cue on the recording codec";
        SCOPED_TRACE(std::string(Name(c.b)) + " held the channel; after the take started over it B sends " + what);
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint32_t bWord = Take(c.b);
        Outcome take;
        bool lateSent = true;
        {
            Beside taking([&] {
                take = OrdinaryTake();
                return 0;
            });
            // The gate: the take holds the channel and its record command
            // is on the codec; B's request, made after B's look, comes now.
            const uint64_t called = clock.FieldCount();
            for (;;) {
                const ZAR_RECORD_OWNER_REQUEST now = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
                if (now.Holder == uint32_t(ZAR_RECORD_HOLDER_TAKE) && CodecState() == ZAR_VIDEO_RECORD) break;
                ASSERT_LT(clock.FieldCount() - called, 6 * kFieldsPerSecond) << "the take never started";
                WaitFields(clock.FieldCount(), 1);
            }
            {
                InProcess in(other_);
                DWORD bytes = 0;
                if (c.late == LateRequest::Stop) {
                    uint32_t word = 0;
                    lateSent = SendDeviceRequest(b->m_hBoard, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word, &word,
                                                 sizeof word, &bytes, nullptr) != 0;
                } else {
                    ZAR_JPEG_COMMAND hold{};
                    hold.Command = ZAR_JPEG_CMD_HOLD;
                    hold.Channel = 0;
                    lateSent = SendDeviceRequest(b->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &hold, sizeof hold, &hold,
                                                 sizeof hold, &bytes, nullptr) != 0;
                }
            }
            taking.Join();
        }
        EXPECT_FALSE(lateSent) << "the board took " << what << " from a holder that lost the channel";
        CheckTake(take, false);
        ExpectStatusOfEndedTake(take);
        EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, bWord, other_).Done, 0u)
            << "the overtaken holder's return changed the take's word";
        EndsB();
        WaitFields(clock.FieldCount(), 4);
        ExpectNextUsersWhole("a late request of a holder a take overtook");
        if (HasFatalFailure()) return;
    }
}

}  // namespace
