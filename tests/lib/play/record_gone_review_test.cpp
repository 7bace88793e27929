// The record channel's holder gone (its process ends) while its own record
// or render command waits in the driver for a render's hand-over, with a
// third user beside it: a play cued on the recording codec meanwhile, or an
// ordinary take that comes next. Nothing may go on recording or rendering
// for the holder gone, the third user's own work is whole, and the next
// ordinary take and capture are whole.
//
// The recorder's fixture is shared with its own program (record_fixture.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

namespace {

// What B's process sends as its last command, after its own render without
// a target, before it ends.
enum class GoneCommand { Capture, Take, RenderIntoClip, RenderWithoutTarget };
// The third user, once B is gone and while B's command may still be inside.
enum class Third { Nobody, CuesAPlayOnTheRecordingCodec, TakesNext };

const char* Name(GoneCommand g)
{
    static const char* const names[] = {"B's capture", "B's take", "B's render into a clip",
                                        "B's render without a target"};
    return names[int(g)];
}
const char* Name(Third t)
{
    static const char* const names[] = {"no third user", "a third user cues a play on codec 0",
                                        "a third user's ordinary take comes next"};
    return names[int(t)];
}

class RecordGoneReview : public ChannelOwners {
protected:
    // False when B's command returned before B went (the row shows nothing).
    bool RunCase(GoneCommand g, Third third, uint64_t after, bool closesHandle = false)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint32_t rendering = Take(Holder::RenderWithoutTarget);
        WaitFields(clock.FieldCount(), 4);
        EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, rendering, other_).Done, 1u);
        ZAR_JPEG_COMMAND command = RecordCommand();
        switch (g) {
        case GoneCommand::Capture:
            EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_CLAIM, ZAR_RECORD_HOLDER_CAPTURE, 0, other_).Done, 1u);
            break;
        case GoneCommand::Take: EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_START_TAKE, 0, 0, other_).Done, 1u); break;
        case GoneCommand::RenderIntoClip:
        case GoneCommand::RenderWithoutTarget: {
            const Holder h = g == GoneCommand::RenderIntoClip ? Holder::Render : Holder::RenderWithoutTarget;
            EXPECT_EQ(Ask(b, ZAR_RECORD_OWNER_CLAIM, OwnerKind(h), 0, other_).Done, 1u);
            command = RenderCommand(g == GoneCommand::RenderIntoClip);
            break;
        }
        }
        const uint64_t sent = clock.FieldCount();
        std::atomic<uint64_t> returned{0};
        bool stillInside = false;
        Outcome thirdTake;
        bool thirdTook = false;
        int32_t cued = ZAR_OK;
        {
            Beside send([&] {
                InProcess in(other_);
                DWORD bytes = 0;
                SendDeviceRequest(b->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command, &command,
                                  sizeof command, &bytes, nullptr);
                returned = clock.FieldCount();
                return 0;
            });
            WaitFields(sent, after);
            stillInside = returned.load() == 0;
            if (closesHandle) {
                InProcess in(other_);
                EXPECT_TRUE(CloseHandle(std::exchange(b->m_hBoard, INVALID_HANDLE_VALUE)));
            } else {
                EndsB();
            }
            switch (third) {
            case Third::Nobody: break;
            case Third::CuesAPlayOnTheRecordingCodec: cued = OtherCues(0); break;
            case Third::TakesNext:
                thirdTake = OrdinaryTake();
                thirdTook = true;
                break;
            }
            send.Join();
            if (closesHandle) {
                InProcess in(other_);
                otherConnection_.reset();
            }
        }
        if (!stillInside) {
            std::fprintf(stderr, "gone review: the command returned before its holder went\n");
            return false;
        }
        WaitFields(clock.FieldCount(), 4);
        const int32_t state = CodecState();
        const ZAR_RECORD_STATUS looked = StatusOf(lookerConnection_.get(), looker_);
        if (third == Third::CuesAPlayOnTheRecordingCodec) {
            EXPECT_EQ(cued, ZAR_OK) << "the third user's cue on codec 0";
            EXPECT_TRUE(state == ZAR_VIDEO_PLAY || state == ZAR_VIDEO_HOLD)
                << "the play cued after B went lost codec 0 to B's command: state " << state;
            EndOtherPlay();
            WaitFields(clock.FieldCount(), 4);
        }
        if (thirdTook) {
            SCOPED_TRACE("the third user's take, which came while B's command was inside");
            CheckTake(thirdTake, false);
        }
        EXPECT_TRUE(state != ZAR_VIDEO_RECORD && state != ZAR_VIDEO_RENDER && state != ZAR_VIDEO_RENDER_HANDOVER)
            << "codec 0 works for a holder gone: state " << state;
        EXPECT_EQ(looked.VideoRecording, 0u) << "a looker is told the board records for a holder gone";
        const ZAR_RECORD_OWNER_REQUEST owner = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        // A play cued on codec 0 keeps the channel until the next user takes it.
        const uint32_t heldAfter = third == Third::CuesAPlayOnTheRecordingCodec ? uint32_t(ZAR_RECORD_HOLDER_PLAY)
                                                                                 : uint32_t(ZAR_RECORD_HOLDER_NOBODY);
        EXPECT_EQ(owner.Holder, heldAfter) << "who holds the channel after";
        EXPECT_EQ(owner.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << owner.Word;
        std::fprintf(stderr, "gone review: the next ordinary take\n");  // shows where a row stops moving
        ExpectOrdinaryUsesWhole("the holder gone inside its command");
        return true;
    }
    void RunRows(GoneCommand g, Third third, bool closesHandle = false)
    {
        int shown = 0;
        for (uint64_t after : {1u, 3u}) {
            SCOPED_TRACE(std::string(Name(g)) + (closesHandle ? ", it closes its handle " : ", its process ends ") +
                         std::to_string(after) + " fields into its command; " + Name(third));
            shown += RunCase(g, third, after, closesHandle) ? 1 : 0;
            if (HasFatalFailure()) return;
        }
        if (shown == 0) GTEST_SKIP() << Name(g) << " returned before its holder went in every row";
    }
};

// B's thread that sends its capture's record command is terminated while
// the command waits out the render's hand-over; B's process lives on and
// holds the channel. The command is the driver's to finish: B still holds
// the channel and its capture records, its process's end then gives it back,
// and the next ordinary take and capture are whole.
struct Sent {
    CBoardConnection* b;
    ZAR_JPEG_COMMAND command;
};
DWORD WINAPI SendCommand(LPVOID p)
{
    auto* s = static_cast<Sent*>(p);
    DWORD bytes = 0;
    SendDeviceRequest(s->b->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &s->command, sizeof s->command, &s->command,
                      sizeof s->command, &bytes, nullptr);
    return 0;
}

TEST_F(RecordGoneReview, ASendersThreadTerminatedInsideTheCommandLeavesItsProcessHolding)
{
    sim::FieldClock& clock = built_.boards[0]->Clock();
    for (uint64_t after : {1u, 3u}) {
        SCOPED_TRACE("B's sending thread terminated " + std::to_string(after) + " fields into its capture's command");
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint32_t rendering = Take(Holder::RenderWithoutTarget);
        WaitFields(clock.FieldCount(), 4);
        ASSERT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, rendering, other_).Done, 1u);
        const uint32_t word = Ask(b, ZAR_RECORD_OWNER_CLAIM, ZAR_RECORD_HOLDER_CAPTURE, 0, other_).Word;
        Sent sent{b, RecordCommand()};
        const uint64_t at = clock.FieldCount();
        HANDLE t = nullptr;
        {
            InProcess in(other_);
            t = CreateThread(nullptr, 0, SendCommand, &sent, 0, nullptr);
            ASSERT_NE(t, nullptr);
        }
        WaitFields(at, after);
        {
            InProcess in(other_);
            const bool inside = WaitForSingleObject(t, 0) == WAIT_TIMEOUT;
            EXPECT_TRUE(TerminateThread(t, 5));
            EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0) << "the terminated sender never ended";
            CloseHandle(t);
            if (!inside) std::fprintf(stderr, "gone review: the command returned before its thread was terminated\n");
        }
        WaitFields(clock.FieldCount(), 4);
        const ZAR_RECORD_OWNER_REQUEST held = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(held.Holder, uint32_t(ZAR_RECORD_HOLDER_CAPTURE)) << "B's process holds its capture still";
        EXPECT_EQ(held.Word, word) << std::hex << "B's word";
        EXPECT_EQ(CodecState(), ZAR_VIDEO_RECORD) << "B's capture records";
        EXPECT_EQ(StatusOf(lookerConnection_.get(), looker_).VideoRecording, 1u) << "the looker is told B records";
        EndsB();
        WaitFields(clock.FieldCount(), 4);
        const ZAR_RECORD_OWNER_REQUEST after_ = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(after_.Holder, uint32_t(ZAR_RECORD_HOLDER_NOBODY)) << "who holds the channel after B's end";
        const int32_t state = CodecState();
        EXPECT_TRUE(state != ZAR_VIDEO_RECORD && state != ZAR_VIDEO_RENDER_HANDOVER) << "state " << state;
        ExpectOrdinaryUsesWhole("B's sender terminated, then B's end");
        if (HasFatalFailure()) return;
    }
}

// A render command of the holder gone: it waits out the render before it as
// a record does, and nothing may render for it after.
TEST_F(RecordGoneReview, AGoneHoldersRenderLeavesNothingRendering)
{
    RunRows(GoneCommand::RenderWithoutTarget, Third::Nobody);
    RunRows(GoneCommand::RenderIntoClip, Third::Nobody);
}

// A take that comes next, from a third user, while the gone holder's
// capture or take is still inside: it waits for the set-up before it and
// records whole.
TEST_F(RecordGoneReview, ATakeThatComesNextWhileTheGoneHoldersCommandIsInsideIsWhole)
{
    RunRows(GoneCommand::Capture, Third::TakesNext);
    RunRows(GoneCommand::Take, Third::TakesNext);
}

// A play cued on the recording codec after the holder went, while its
// command still waits: the gone holder's command must not take codec 0
// from the play.
TEST_F(RecordGoneReview, APlayCuedAfterTheHolderWentKeepsItsCodec)
{
    RunRows(GoneCommand::Capture, Third::CuesAPlayOnTheRecordingCodec);
    RunRows(GoneCommand::Capture, Third::CuesAPlayOnTheRecordingCodec, true);
    RunRows(GoneCommand::Take, Third::CuesAPlayOnTheRecordingCodec);
}

// The rows of the holder-gone table in the order that stops a later take:
// captures gone in both ways, then a take gone.
TEST_F(RecordGoneReview, AGoneCaptureThenAGoneTakeLeaveTheNextTakeWhole)
{
    RunRows(GoneCommand::Capture, Third::Nobody);
    RunRows(GoneCommand::Take, Third::Nobody);
}

// The same with the captures' holder closing its handle in place of its
// process ending.
TEST_F(RecordGoneReview, AGoneCaptureByItsHandleThenAGoneTakeLeaveTheNextTakeWhole)
{
    RunRows(GoneCommand::Capture, Third::Nobody, true);
    RunRows(GoneCommand::Take, Third::Nobody, false);
}

}  // namespace
