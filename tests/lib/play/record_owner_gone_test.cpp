// The record channel's holder that goes (its process ends) while its own
// record command is still inside the board driver, waiting out the
// hand-over of the render before it: nothing may go on recording for a
// process gone, a play cued on the recording codec after it finds nobody
// recording, and the next ordinary take and capture are whole.
//
// The recorder's fixture is shared with its own program (record_fixture.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "tests/lib/play/record_fixture.h"
#pragma GCC diagnostic pop

namespace {

class HolderGone : public ChannelOwners {
protected:
    // B's capture or take after B's own render without a target: the
    // channel given back and claimed again (or taken for the take), then
    // the record command sent on a thread of B's, which waits in the driver
    // while the render's hand-over runs. 'after' fields into it B's process
    // ends, or B closes its board handle.
    void RunCase(bool take, bool processEnds, uint64_t after)
    {
        sim::FieldClock& clock = built_.boards[0]->Clock();
        NewB();
        CBoardConnection* b = otherConnection_.get();
        const uint32_t rendering = Take(Holder::RenderWithoutTarget);
        WaitFields(clock.FieldCount(), 4);
        ASSERT_EQ(Ask(b, ZAR_RECORD_OWNER_RELEASE, 0, rendering, other_).Done, 1u);
        if (take) ASSERT_EQ(Ask(b, ZAR_RECORD_OWNER_START_TAKE, 0, 0, other_).Done, 1u);
        else ASSERT_EQ(Ask(b, ZAR_RECORD_OWNER_CLAIM, ZAR_RECORD_HOLDER_CAPTURE, 0, other_).Done, 1u);
        const uint64_t sent = clock.FieldCount();
        std::atomic<uint64_t> returned{0};
        {
            Beside record([&] {
                // Its answer goes to nobody: the holder is gone by then,
                // and the driver may cancel the command. The request waits
                // on an event of B's own, not the library's event of the
                // thread: B may end while it waits, taking its handles
                // along, and this thread (the test's, which outlives B)
                // would then close that handle's number in the process it
                // works in after, a handle of another user's.
                InProcess in(other_);
                OVERLAPPED overlapped{};
                overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                ZAR_JPEG_COMMAND command = RecordCommand();
                DWORD bytes = 0;
                if (!DeviceIoControl(b->m_hBoard, IOCTL_ZAR_JPEG_COMMAND, &command, sizeof command, &command,
                                     sizeof command, &bytes, &overlapped) &&
                    GetLastError() == ERROR_IO_PENDING)
                    GetOverlappedResult(b->m_hBoard, &overlapped, &bytes, TRUE);
                returned = clock.FieldCount();
                // A B that lives on closes its event; one that ended took it along.
                if (!processEnds) CloseHandle(overlapped.hEvent);
                return 0;
            });
            WaitFields(sent, after);
            const bool stillInside = returned.load() == 0;
            if (processEnds) {
                EndsB();
            } else {
                InProcess in(other_);
                EXPECT_TRUE(CloseHandle(std::exchange(b->m_hBoard, INVALID_HANDLE_VALUE)));
            }
            record.Join();
            if (!processEnds) {
                InProcess in(other_);
                otherConnection_.reset();
            }
            if (!stillInside) GTEST_SKIP() << "the record command returned before its holder went";
        }
        WaitFields(clock.FieldCount(), 4);
        const ZAR_RECORD_OWNER_REQUEST owner = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(owner.Holder, uint32_t(ZAR_RECORD_HOLDER_NOBODY)) << "who holds the channel after";
        EXPECT_EQ(owner.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << owner.Word;
        const int32_t state = CodecState();
        EXPECT_TRUE(state != ZAR_VIDEO_RECORD && state != ZAR_VIDEO_RENDER_HANDOVER)
            << "codec 0 records for a holder gone: state " << state;
        EXPECT_EQ(StatusOf(lookerConnection_.get(), looker_).VideoRecording, 0u)
            << "a looker is told the board records for a holder gone";
        // A play on the recording codec finds nobody recording there.
        NewB();
        EXPECT_EQ(OtherCues(0), ZAR_OK) << "the play's cue on codec 0";
        EndOtherPlay();
        WaitFields(clock.FieldCount(), 4);
        std::fprintf(stderr, "holder gone: the next ordinary take\n");  // shows where a row stops moving
        ExpectTakeWhole();
        std::fprintf(stderr, "holder gone: the next ordinary capture\n");
        EXPECT_EQ(OtherCaptures(), ZAR_OK) << "an ordinary capture";
    }
};

// Each row ends with the next ordinary take and capture; the rows run on
// one machine, in order, as a board's users come one after another
// (HOLDER_GONE_ONLY=take runs the take's rows alone).
TEST_F(HolderGone, AHolderGoneInsideItsRecordCommandLeavesNothingRecording)
{
    const char* only = std::getenv("HOLDER_GONE_ONLY");  // "take" to run the take's rows alone
    for (bool take : {false, true})
        for (bool processEnds : {true, false})
            for (uint64_t after : {1u, 3u}) {
                if (only && take != (std::string(only) == "take")) continue;
                SCOPED_TRACE(std::string(take ? "B's take" : "B's capture") + ": " +
                             (processEnds ? "B's process ends " : "B closes its handle ") + std::to_string(after) +
                             " fields into its record command");
                RunCase(take, processEnds, after);
                if (HasFatalFailure() || IsSkipped()) return;
            }
}

// How B's process lets go of its board handle while B holds the channel.
enum class HandleGoes {
    AnotherHandleOfBCloses,  // B's second connection closes: B still holds
    ADuplicateOutlivesIt,    // B's handle duplicated, the first closed: B still holds, until the duplicate closes
    ItsOwnHandleCloses,      // B's connection closes, its process lives on
};

const char* Name(HandleGoes g)
{
    static const char* const names[] = {"another handle of B's process closes",
                                        "a duplicate of B's handle outlives it", "B's own handle closes"};
    return names[int(g)];
}

class HandleCleanUp : public ChannelOwners {
protected:
    void ExpectHeld(Holder h, uint32_t word, const char* when)
    {
        SCOPED_TRACE(when);
        const ZAR_RECORD_OWNER_REQUEST r = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(r.Holder, OwnerKind(h)) << "B lost the channel though a handle of it stays open";
        EXPECT_EQ(r.Word, word) << std::hex << "the holder's word changed";
    }
    void ExpectGivenBack(const char* when)
    {
        SCOPED_TRACE(when);
        const ZAR_RECORD_OWNER_REQUEST r = Ask(connection_.get(), ZAR_RECORD_OWNER_QUERY);
        EXPECT_EQ(r.Holder, uint32_t(ZAR_RECORD_HOLDER_NOBODY)) << "who holds the channel after";
        EXPECT_EQ(r.Word & (ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT), 0u) << std::hex << r.Word;
        const int32_t state = CodecState();
        EXPECT_TRUE(state != ZAR_VIDEO_RECORD && state != ZAR_VIDEO_RENDER_HANDOVER)
            << "codec 0 still works for a handle gone: state " << state;
        EXPECT_EQ(StatusOf(lookerConnection_.get(), looker_).VideoRecording, 0u)
            << "a looker is told the board records for a handle gone";
    }
    void CloseB()
    {
        InProcess in(other_);
        otherConnection_.reset();
    }
    void RunCase(Holder h, HandleGoes g)
    {
        SCOPED_TRACE(std::string(Name(h)) + " holds the channel, then " + Name(g));
        sim::FieldClock& clock = built_.boards[0]->Clock();
        NewB();
        const uint32_t word = Take(h);
        WaitFields(clock.FieldCount(), 4);
        ExpectHeld(h, word, "before");
        switch (g) {
        case HandleGoes::AnotherHandleOfBCloses: {
            {
                InProcess in(other_);
                CBoardConnection second(0);
                second.m_pShared = &shared_;
            }
            WaitFields(clock.FieldCount(), 4);
            ExpectHeld(h, word, "after B's second handle closed");
            CloseB();
            break;
        }
        case HandleGoes::ADuplicateOutlivesIt: {
            {
                InProcess in(other_);
                HANDLE duplicate = nullptr;
                ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), otherConnection_->m_hBoard, GetCurrentProcess(),
                                            &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
                ASSERT_TRUE(CloseHandle(otherConnection_->m_hBoard));
                otherConnection_->m_hBoard = duplicate;
            }
            WaitFields(clock.FieldCount(), 4);
            ExpectHeld(h, word, "after B's first handle closed, its duplicate open");
            CloseB();
            break;
        }
        case HandleGoes::ItsOwnHandleCloses: CloseB(); break;
        }
        WaitFields(clock.FieldCount(), 4);
        ExpectGivenBack("after B's last handle closed");
        ExpectOrdinaryUsesWhole("the holder's handles closed");
    }
};

TEST_F(HandleCleanUp, TheChannelGoesBackWithTheHoldersLastHandleAndNoSooner)
{
    for (Holder h : {Holder::Take, Holder::Capture, Holder::Render, Holder::RenderWithoutTarget})
        for (HandleGoes g :
             {HandleGoes::AnotherHandleOfBCloses, HandleGoes::ADuplicateOutlivesIt, HandleGoes::ItsOwnHandleCloses}) {
            RunCase(h, g);
            if (HasFatalFailure()) return;
        }
}

}  // namespace
