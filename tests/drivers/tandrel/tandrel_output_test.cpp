// The output devices: sample writes and their checks, streaming (samples
// taken as written, one a frame, the stream running dry reported once),
// freeze, and what a generator may track.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/drivers/tandrel/tandrel_machine.h"

namespace {

// Flags given to every sample written or streamed in this file; each of them carries the
// drop-frame flag.
constexpr ULONG kDrop = 29 | TANDREL_FLAG_DROP_FRAME;

// Adds a way to read the generator's queued output notices on top of the machine the tests run on.
class TandrelOutput : public TandrelMachine {
protected:
    // Asks for one queued notice at a time until the call fails, and returns the codes in the
    // order they came. Each call empties the queue, so a later call sees only notices queued
    // since.
    std::vector<ULONG> Notices(HANDLE h)
    {
        std::vector<ULONG> codes;
        TANDREL_OUTPUT_STATE n{};
        while (Control(h, IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_QUEUED_NOTICE, nullptr, 0, &n, sizeof n).status == STATUS_SUCCESS)
            codes.push_back(n.Notice);
        return codes;
    }
};

// A write needs the handle opened as writer and at least one whole sample; a read is refused
// outright.
TEST_F(TandrelOutput, WritesNeedAWriterAndWholeSamples)
{
    HANDLE monitor = Open("VITCGenerator", false);
    HANDLE writer = Open("VITCGenerator", true);
    TANDREL_SAMPLE samples[2] = {};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    // The write fails at once, so its status is read from the OVERLAPPED block rather than from a
    // completion.
    EXPECT_FALSE(WriteFile(monitor, samples, sizeof samples, &written, &ov));
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_ACCESS_DENIED);
    // 8 bytes is refused as too small for a whole sample, even on the writer's handle.
    EXPECT_FALSE(WriteFile(writer, samples, 8, &written, &ov));
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_BUFFER_TOO_SMALL);
    // Reading has no handler.
    EXPECT_FALSE(ReadFile(writer, samples, sizeof samples, &written, &ov));
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_ACCESS_DENIED);
    CloseHandle(ov.hEvent);
}

TEST_F(TandrelOutput, AStreamTakesTheWrittenSamplesAndSaysOnceWhenItRunsDry)
{
    HANDLE generator = Open("VITCGenerator", true);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1000, nullptr);
    ULONG s = Handle(semaphore);
    // The semaphore's handle goes to the driver as a 4-byte value.
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_ENABLE_NOTIFICATIONS, &s, 4, nullptr, 0).status, STATUS_SUCCESS);
    // Streaming from frame 5000 with nothing written: the stream is dry from its first field.
    TANDREL_SAMPLE from{5000, 0, kDrop};
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_STREAM, from).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    // Twelve fields with no samples: the empty stream is reported once, not once a field.
    RunFields(12);
    std::vector<ULONG> codes = Notices(generator);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TANDREL_OUTPUT_STREAM_EMPTY), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TANDREL_OUTPUT_MODE_STREAM), 1);
    EXPECT_EQ(Sample(generator).Frame, 5000);  // the last value, repeated
    // Written samples start on a frame's first field: write after a second
    // field, whatever field the machine's start-up left it on.
    for (int f = 0; f < 2 && (Sample(generator).Flags & TANDREL_FLAG_FIELD2) == 0; ++f) RunFields(1);
    ASSERT_NE(Sample(generator).Flags & TANDREL_FLAG_FIELD2, 0u) << "the generator shows no second field";

    // Four samples of consecutive frames: each goes out on the two fields
    // of its frame, first field then second, and the write completes once
    // the last one was taken.
    TANDREL_SAMPLE samples[4] = {{700, 0, kDrop}, {701, 0, kDrop}, {702, 0, kDrop}, {703, 0, kDrop}};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    // The overlapped write pends, because it completes only once its samples have been taken.
    EXPECT_FALSE(WriteFile(generator, samples, sizeof samples, &written, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    using Field = std::pair<LONG, bool>;  // frame, second field
    const std::vector<Field> expected = {{700, false}, {700, true}, {701, false}, {701, true},
                                         {702, false}, {702, true}, {703, false}, {703, true}};
    std::vector<Field> fields;
    int completedAt = -1;
    // At most 12 fields, and it stops once eight have been recorded. The first field after the
    // write must already show sample 700 for the comparison below to hold.
    for (int f = 0; f < 12 && fields.size() < expected.size(); ++f) {
        RunFields(1);
        const TANDREL_SAMPLE now = Sample(generator);
        if (now.Frame >= 700) fields.emplace_back(now.Frame, (now.Flags & TANDREL_FLAG_FIELD2) != 0);
        // Records how many fields had been seen when the event was first found set. A value of 7
        // means after 703's first field and before its second.
        if (completedAt < 0 && WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0) completedAt = int(fields.size());
    }
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(completedAt, 7) << "complete once the last sample was taken, on its frame's first field";
    EXPECT_EQ(NTSTATUS(ov.Internal), STATUS_SUCCESS);
    // InternalHigh counts every byte of the four samples.
    EXPECT_EQ(ov.InternalHigh, sizeof samples);
    // Drains the notices queued during the write, so the count below sees only those that came
    // after it.
    codes = Notices(generator);
    // Dry again once the write is used up: said once more.
    RunFields(6);
    codes = Notices(generator);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TANDREL_OUTPUT_STREAM_EMPTY), 1);
    CloseHandle(ov.hEvent);
    CloseHandle(semaphore);
}

// Freeze mode is refused on the LTC generator. The VITC generator takes 0 or 1 and refuses 2, and
// the LTC generator reports 1.
TEST_F(TandrelOutput, FreezeAndTrackingAreCheckedByDevice)
{
    HANDLE ltc = Open("LTCGenerator", true);
    HANDLE vitc = Open("VITCGenerator", true);
    HANDLE clock = Open("MasterClock", false);
    HANDLE reader = Open("LTCReader", false);
    // got starts at 9, so a get that wrote nothing could not pass as 1.
    ULONG off = 0, on = 1, bad = 2, got = 9;
    EXPECT_EQ(Control(ltc, IOCTL_TANDREL_SMPTE12M_OUTPUT_SET_FREEZE_MODE, &off, 4, nullptr, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_SET_FREEZE_MODE, &bad, 4, nullptr, 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_SET_FREEZE_MODE, &on, 4, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_FREEZE_MODE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, 1u);
    ASSERT_EQ(Control(ltc, IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_FREEZE_MODE, nullptr, 0, &got, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(got, 1u);  // the LTC generator always holds while stopped

    // Tracking the master clock is refused as a bad parameter, and a handle that is not a device
    // is refused. The LTC reader, with 10, is accepted.
    TANDREL_TRACK_REQUEST master{Handle(clock), 0};
    EXPECT_EQ(Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_TRACK, master).status, STATUS_INVALID_PARAMETER);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TANDREL_TRACK_REQUEST notADevice{Handle(event), 0};
    EXPECT_NE(Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_TRACK, notADevice).status, STATUS_SUCCESS);
    TANDREL_TRACK_REQUEST track{Handle(reader), 10};
    Result r = Control(vitc, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_TRACK, &track, sizeof track, nullptr, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 8u);
    CloseHandle(event);
}

}  // namespace
