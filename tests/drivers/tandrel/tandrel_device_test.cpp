// TANDRELKD's devices on a simulated board, driven from user mode as an
// application drives them: the devices the binding makes, the access and
// length rules, one writer at a time, the sample forms, jam requests,
// forwarding to the board, start and stop on exact fields, the named
// start and stop events, and a tracked device let go with its handles.

#include <gtest/gtest.h>

#include "include/tandrelkd_msg.h"
#include "platform/nt/machine.h"
#include "tests/drivers/tandrel/tandrel_machine.h"

namespace {

// Opens the driver's devices on a simulated board and checks each control answer against the
// statuses, byte counts and board state an application would see. The TandrelMachine fixture
// supplies Open, whose boolean asks for writer rather than monitor access, plus Control,
// RunFields, Board and Handle. RunFields advances the board so that timed behaviour such as
// starts, stops and notices can be seen between calls. The derived fixtures change the board
// through BeforeTandrel before the driver loads, and TandrelNoMasterClock turns off the fixture's
// own load so its test can load the driver itself.
class TandrelDevices : public TandrelMachine {};

// Each row gives a device name, its two expected mark bytes and its expected video bit; every
// device must report the same rate, 29.
TEST_F(TandrelDevices, EveryStreamOfTheBoardAndTheProxyIsADeviceOfItsClass)
{
    struct Case {
        const char* name;
        uint8_t marks[2];
        uint8_t video;
    } cases[] = {
        {"MasterClock", {6, 5}, 1},  {"LTCReader", {7, 7}, 0},    {"LTCGenerator", {6, 5}, 0},
        {"VITCReader", {7, 7}, 1},   {"VITCGenerator", {6, 5}, 1}, {"BurnIn", {6, 5}, 1},
        {"JpegStream1", {1, 1}, 1},  {"JpegStream2", {1, 1}, 1},  {"SMPTE12MReaderProxy", {7, 7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = Open(c.name, false);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        TANDREL_DEVICE_INFO info{};
        Result r = Control(h, IOCTL_TANDREL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof info);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        // The driver fills only 4 bytes even though the whole structure is offered, so the test
        // compares only Rate, Video and the two Mark bytes.
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(info.Rate, 29);
        // Only the low bit of Video is compared, so other bits the driver sets there do not fail
        // the case.
        EXPECT_EQ(info.Video & 1, c.video);
        EXPECT_EQ(info.Mark[0], c.marks[0]);
        EXPECT_EQ(info.Mark[1], c.marks[1]);
    }
}

TEST_F(TandrelDevices, AccessIsCheckedBeforeLengthsAndAMonitorCanOnlyWatch)
{
    HANDLE monitor = Open("LTCReader", false);
    ASSERT_NE(monitor, INVALID_HANDLE_VALUE);
    // Too short and read-only: the access refusal comes first.
    EXPECT_EQ(Control(monitor, IOCTL_TANDREL_SYNC_START_STOP, nullptr, 0, nullptr, 0).status, STATUS_ACCESS_DENIED);
    // Each of these codes needs a writer, so each is refused to the monitor handle.
    const ULONG codes[] = {IOCTL_TANDREL_START, IOCTL_TANDREL_STOP, IOCTL_TANDREL_ENABLE_NOTIFICATIONS,
                           IOCTL_TANDREL_SMPTE12M_INPUT_ENABLE_CAPTURE, IOCTL_TANDREL_SMPTE12M_INPUT_SET_JAM};
    for (ULONG code : codes) {
        // An 8-byte input is passed so that a refusal cannot come from a short buffer, only from
        // access.
        ULONG in[2] = {0, 4};
        EXPECT_EQ(Control(monitor, code, in, sizeof in, nullptr, 0).status, STATUS_ACCESS_DENIED) << std::hex << code;
    }
    // Watching works.
    TANDREL_SAMPLE s{};
    EXPECT_EQ(Control(monitor, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
    // A writer with short buffers is told so.
    HANDLE writer = Open("LTCReader", true);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // A writer passes the access check and reaches the length check; 8 bytes is short of the 16
    // that a successful sync request reports later in this file.
    EXPECT_EQ(Control(writer, IOCTL_TANDREL_SYNC_START_STOP, nullptr, 8, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
    // A null buffer with a nonzero length still reaches the length check, so the 51-byte output is
    // refused on size alone.
    EXPECT_EQ(Control(writer, IOCTL_TANDREL_GET_QUEUED_NOTICE, nullptr, 0, nullptr, 51).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(TandrelDevices, ASecondWriterIsBusyUntilTheFirstCloses)
{
    // Write access without read access is refused, and leaves no writer.
    HANDLE writeOnly = CreateFileA("\\\\.\\Zar0LTCGenerator", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(writeOnly, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Closes a wrongly granted handle so that it cannot hold the writer slot and make the later
    // opens busy.
    if (writeOnly != INVALID_HANDLE_VALUE) CloseHandle(writeOnly);
    HANDLE first = Open("LTCGenerator", true);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open("LTCGenerator", true);
    // Only one writer is allowed per device, and the second open fails with ERROR_BUSY.
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
    EXPECT_NE(Open("LTCGenerator", false), INVALID_HANDLE_VALUE);  // monitors are welcome
    Close(first);
    // Closing the first writer frees the slot, so a new writer open succeeds.
    EXPECT_NE(Open("LTCGenerator", true), INVALID_HANDLE_VALUE);
}

TEST_F(TandrelDevices, ASampleAnswerIsTheLargestFormThatFits)
{
    HANDLE generator = Open("LTCGenerator", false);
    HANDLE reader = Open("LTCReader", false);
    HANDLE counter = Open("JpegStream1", false);
    // Four fields are run first so that each device has counted fields before its sample is read.
    RunFields(4);
    struct Case {
        HANDLE h;
        ULONG buffer, expected;
    } cases[] = {
        {generator, 12, 12}, {generator, 24, 20}, {generator, 28, 28}, {generator, 43, 28}, {generator, 60, 44},
        {reader, 24, 20},    {reader, 51, 28},    {reader, 60, 52},    {counter, 60, 28},   {counter, 19, 12},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.buffer);
        Result r = Control(c.h, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, out.data(), c.buffer);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, c.expected) << "buffer " << c.buffer;
    }
    // Eleven bytes is below every form in the table, so the reader refuses rather than filling
    // part of a sample.
    std::vector<uint8_t> out(11);
    EXPECT_EQ(Control(reader, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, out.data(), 11).status,
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(TandrelDevices, JamRequestsTakeTheirThresholdsWithinLimits)
{
    HANDLE reader = Open("LTCReader", true);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    struct Case {
        ULONG words[2];
        ULONG length;
        NTSTATUS status;
        ULONG bytes;
    } cases[] = {
        {{2, 3}, 8, STATUS_INVALID_PARAMETER, 0},  // jam and rejam below 4
        {{1, 3}, 8, STATUS_SUCCESS, 8},            // spot jam may take fewer
        {{2, 0}, 4, STATUS_SUCCESS, 4},            // default 4
        {{0, 2}, 8, STATUS_INVALID_PARAMETER, 0},
        {{3, 4}, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        ULONG in[2] = {c.words[0], c.words[1]};
        Result r = Control(reader, IOCTL_TANDREL_SMPTE12M_INPUT_SET_JAM, in, c.length, nullptr, 0);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(r.bytes, c.bytes);
    }
    // The mode starts at 9 so that a reply that wrote nothing would show up as a failure.
    ULONG mode = 9;
    ASSERT_EQ(Control(reader, IOCTL_TANDREL_SMPTE12M_INPUT_GET_MODE, nullptr, 0, &mode, 4).status, STATUS_SUCCESS);
    // Trace: the {2, 0} request set mode 2, and the two refused requests after it left the mode
    // unchanged.
    EXPECT_EQ(mode, 2u);
}

TEST_F(TandrelDevices, CodesNoTableHoldsGoDownToTheBoardWithTheStreamIndex)
{
    HANDLE generator = Open("LTCGenerator", true);
    LONG gain = -6;
    // The gain goes down to the board, and the test expects the low four bits of time code
    // register 53 to read 10.
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_LTC_GENERATOR_CONTROL, &gain, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Board().TimeCode().Indirect(53) & 0x0F, 10);
    LONG read = 0;
    // Reading the gain back must give the value that was set, -6, not the register value.
    Result r = Control(generator, IOCTL_TANDREL_LTC_GENERATOR_GET_GAIN, nullptr, 0, &read, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(read, -6);
    // Set-configuration is in no table, and the board refuses it.
    ULONG config[2] = {25, 0};
    // Any failure status is accepted here; the test requires only that the board does not take the
    // request.
    EXPECT_NE(Control(generator, IOCTL_TANDREL_SMPTE12M_SET_CONFIGURATION, config, 8, nullptr, 0).status, STATUS_SUCCESS);
    // The proxy forwards nothing.
    HANDLE proxy = Open("SMPTE12MReaderProxy", true);
    // The proxy has no board stream, so a board code is refused as an invalid request rather than
    // passed down.
    EXPECT_EQ(Control(proxy, IOCTL_TANDREL_LTC_GENERATOR_CONTROL, &gain, 4, nullptr, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // A hint on a reader bound to the board is not its to take.
    HANDLE reader = Open("LTCReader", true);
    TANDREL_HINT hint{};
    // Any failure status passes here, while the same hint given to the proxy must succeed.
    EXPECT_NE(Control(reader, IOCTL_TANDREL_SMPTE12M_PROXY_SET_HINTED_SAMPLE, &hint, sizeof hint, nullptr, 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Control(proxy, IOCTL_TANDREL_SMPTE12M_PROXY_SET_HINTED_SAMPLE, &hint, sizeof hint, nullptr, 0).status,
              STATUS_SUCCESS);
}

TEST_F(TandrelDevices, EventKindsAreCheckedByClass)
{
    HANDLE counter = Open("JpegStream1", false);
    HANDLE generator = Open("LTCGenerator", false);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        HANDLE device;
        ULONG kind;
        NTSTATUS status;
    } cases[] = {
        {counter, 1, STATUS_INVALID_PARAMETER}, {counter, 2, STATUS_SUCCESS}, {counter, 6, STATUS_INVALID_PARAMETER},
        {generator, 1, STATUS_SUCCESS},         {generator, 6, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        TANDREL_EVENT_REQUEST request{c.kind, Handle(event), 0, 100};
        EXPECT_EQ(Control(c.device, IOCTL_TANDREL_SET_EVENT, request).status, c.status) << c.kind;
    }
    // Cancels the kind-2 registration on the counter; the second cancel finds nothing because the
    // first one removed it.
    TANDREL_EVENT_CANCEL cancel{2, Handle(event)};
    EXPECT_EQ(Control(counter, IOCTL_TANDREL_CANCEL_EVENT, cancel).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(counter, IOCTL_TANDREL_CANCEL_EVENT, cancel).status, STATUS_NOT_FOUND);
    CloseHandle(event);
}

TEST_F(TandrelDevices, StartAndStopEventsAreSignalledOnceAndTheDeviceRunsBetween)
{
    HANDLE generator = Open("LTCGenerator", true);
    ASSERT_NE(generator, INVALID_HANDLE_VALUE);
    // The driver must create both named events when the device opens; the test only opens them, by
    // name.
    HANDLE started = OpenEventA(SYNCHRONIZE, FALSE, "Zar0LTCGenerator.StartEvent");
    HANDLE stopped = OpenEventA(SYNCHRONIZE, FALSE, "Zar0LTCGenerator.StopEvent");
    ASSERT_NE(started, nullptr);
    ASSERT_NE(stopped, nullptr);
    // Counted by a poll trigger on the running state.
    HANDLE state = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    TANDREL_POLL_TRIGGER poll{Handle(state), TANDREL_CHANGE_STATE};
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_ENABLE_POLL_TRIGGER, poll).status, STATUS_SUCCESS);
    // An application's own events on start and on stop, each set once.
    HANDLE onStart = CreateEventA(nullptr, TRUE, FALSE, nullptr), onStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    TANDREL_EVENT_REQUEST startRequest{TANDREL_EVENT_ON_START, Handle(onStart), 0, 0};
    TANDREL_EVENT_REQUEST stopRequest{TANDREL_EVENT_ON_STOP, Handle(onStop), 0, 0};
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SET_EVENT, startRequest).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SET_EVENT, stopRequest).status, STATUS_SUCCESS);
    RunFields(3);
    // Fields run before START must signal neither the named start event nor the application's
    // start event.
    EXPECT_EQ(WaitForSingleObject(started, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(onStart, 0), DWORD(WAIT_TIMEOUT));
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    // Armed: a second start is busy.
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_DEVICE_BUSY);
    int startChanges = 0;
    TANDREL_OUTPUT_STATE out{};
    for (int f = 0; f < 8; ++f) {
        RunFields(1);
        startChanges += WaitForSingleObject(state, 0) == WAIT_OBJECT_0;
    }
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, &out, sizeof out).status, STATUS_SUCCESS);
    EXPECT_EQ(out.Running, 1u);
    // Exactly one running-state change is seen across the eight fields after the start.
    EXPECT_EQ(startChanges, 1);
    EXPECT_EQ(WaitForSingleObject(onStart, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(onStop, 0), DWORD(WAIT_TIMEOUT));
    // The start event is reset here so that the later check can tell whether it is set a second
    // time.
    ResetEvent(onStart);
    // Start again while running: nothing to do.
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_STOP, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    // The second start makes no change of state, so any change it made would also be counted here;
    // stopChanges must therefore still be exactly 1.
    int stopChanges = 0;
    for (int f = 0; f < 8; ++f) {
        RunFields(1);
        stopChanges += WaitForSingleObject(state, 0) == WAIT_OBJECT_0;
    }
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, nullptr, 0, &out, sizeof out).status, STATUS_SUCCESS);
    EXPECT_EQ(out.Running, 0u);
    EXPECT_EQ(stopChanges, 1);
    EXPECT_EQ(WaitForSingleObject(onStop, 0), DWORD(WAIT_OBJECT_0));
    RunFields(10);
    // Ten more idle fields must bring no further state change after the stop.
    EXPECT_EQ(WaitForSingleObject(state, 0), DWORD(WAIT_TIMEOUT));
    // A second start: the application's start event was used up by the first.
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(8);
    // A start request is used once, so the second start leaves the application's start event
    // unset.
    EXPECT_EQ(WaitForSingleObject(onStart, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(onStart);
    CloseHandle(onStop);
    CloseHandle(started);
    CloseHandle(stopped);
    CloseHandle(state);
}

TEST_F(TandrelDevices, AStartSyncedToAFrameOfTheMasterClockStartsExactlyThere)
{
    HANDLE clock = Open("MasterClock", true);
    HANDLE generator = Open("LTCGenerator", true);
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(10);
    ULONG query[2] = {};
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_MASTER_CLOCK_QUERY, nullptr, 0, query, 8).status, STATUS_SUCCESS);
    // The target frame is ten clock frames ahead, which is about twenty fields, well inside the
    // thirty fields run below.
    const ULONG frame = query[0] + 10;
    // 107892 is one hour of drop-frame time: 108000 nominal frames less the 108 frames dropped.
    TANDREL_SAMPLE from{107892, 0, 29 | TANDREL_FLAG_DROP_FRAME};  // 01:00:00;00
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_GENERATE, from).status, STATUS_SUCCESS);
    // Own frame is not for a generator's start.
    TANDREL_SYNC_REQUEST own{1, Handle(generator), TANDREL_EVENT_ON_FRAME, 5};
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_SYNC_START_STOP, own).status, STATUS_INVALID_PARAMETER);
    TANDREL_SYNC_REQUEST sync{1, Handle(clock), TANDREL_EVENT_ON_FRAME, frame};
    Result r = Control(generator, IOCTL_TANDREL_SYNC_START_STOP, &sync, sizeof sync, nullptr, 0);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 16u);
    // Notifications are delivered through a semaphore that can hold up to 16 counts.
    HANDLE notices = CreateSemaphoreA(nullptr, 0, 16, nullptr);
    ULONG semaphore = Handle(notices);
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_ENABLE_NOTIFICATIONS, &semaphore, 4, nullptr, 0).status, STATUS_SUCCESS);
    RunFields(30);
    // The generator's first running field is the field the clock counted the frame at.
    TANDREL_OUTPUT_STATE notice{};
    bool found = false;
    // The loop drains queued notices until the started notice appears or a read fails.
    while (!found && Control(generator, IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_QUEUED_NOTICE, nullptr, 0, &notice, sizeof notice)
                             .status == STATUS_SUCCESS)
        found = notice.Notice == TANDREL_OUTPUT_STARTED;
    ASSERT_TRUE(found);
    // Started means no running fields yet, the sample from PREPARE_TO_GENERATE, and an even
    // reference field at the frame boundary.
    EXPECT_EQ(notice.RunningFieldCount, 0);
    EXPECT_EQ(notice.Sample.Frame, 107892);
    EXPECT_EQ(notice.ReferenceField % 2, 0u);
    TANDREL_CLOCK_STATE now{};
    ASSERT_EQ(Control(clock, IOCTL_TANDREL_MASTER_CLOCK_QUERY, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
    // Frames the clock counted since: as many as fields since the start, halved.
    EXPECT_EQ(LONG(now.Frames - frame), LONG(now.ReferenceField - notice.ReferenceField) / 2);
    // A stop armed on a frame far ahead: busy for a second one, free again
    // once cancelled; left armed, the driver's unload takes it back.
    TANDREL_SYNC_REQUEST later{0, Handle(clock), TANDREL_EVENT_ON_FRAME, now.Frames + 100000};
    ASSERT_EQ(Control(generator, IOCTL_TANDREL_SYNC_START_STOP, later).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_SYNC_START_STOP, later).status, STATUS_DEVICE_BUSY);
    // The value 0 cancels the pending stop arm, the same selector as the first field of the stop
    // request.
    ULONG stop = 0;
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_CANCEL_PENDING, &stop, 4, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(generator, IOCTL_TANDREL_SYNC_START_STOP, later).status, STATUS_SUCCESS);
    CloseHandle(notices);
}

TEST_F(TandrelDevices, ATrackedDeviceIsLetGoWithItsHandlesSoTheDriverUnloadsAndLoadsAgain)
{
    // Whichever handle goes first, the generator's or the tracked device's,
    // once both are closed nothing of the driver is held: its unload runs
    // at once and it loads again with its devices.
    for (const bool generatorFirst : {true, false}) {
        // The loop runs both close orders; each pass must end with the driver unloaded and loaded
        // again, ready for the next pass.
        SCOPED_TRACE(generatorFirst ? "generator closed first" : "tracked device closed first");
        HANDLE reader = Open("LTCReader", false);
        HANDLE generator = Open("VITCGenerator", true);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        ASSERT_NE(generator, INVALID_HANDLE_VALUE);
        // The generator tracks the reader, so each holds a reference that closing must release.
        TANDREL_TRACK_REQUEST track{Handle(reader), 10};
        ASSERT_EQ(Control(generator, IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_TRACK, track).status, STATUS_SUCCESS);
        ASSERT_EQ(Control(generator, IOCTL_TANDREL_START, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        RunFields(4);
        Close(generatorFirst ? generator : reader);
        RunFields(4);  // a generator whose tracked device went keeps running
        Close(generatorFirst ? reader : generator);
        ASSERT_EQ(nt::IoUnloadDriver(u"TANDRELKD"), STATUS_SUCCESS);
        // Loading succeeds only if the unload really ran, which needs both handles and everything
        // they held to be released.
        ASSERT_EQ(LoadDriver(u"TANDRELKD"), STATUS_SUCCESS) << "the unload ran";
        HANDLE again = Open("VITCGenerator", true);
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        Close(again);
    }
}

class TandrelRefusedRate : public TandrelMachine {
protected:
    // The stream at index 3 gets a field rate of 50 before the driver loads; the log entry below
    // names VITCReader for it.
    void BeforeTandrel() override { ext_->TimeCode.Streams[3].FieldRate = 50; }
};

TEST_F(TandrelRefusedRate, AStreamAtARateNotCountedEndsDeviceCreationWithAnEventLogEntry)
{
    // Creation stops at the refused stream: the streams before it, such as LTCGenerator, have
    // devices, while VITCReader and the later JpegStream2 have none, and the proxy is still made.
    EXPECT_NE(Open("LTCGenerator", false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("VITCReader", false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("JpegStream2", false), INVALID_HANDLE_VALUE);
    EXPECT_NE(Open("SMPTE12MReaderProxy", false), INVALID_HANDLE_VALUE);
    bool logged = false;
    // Every matching record must carry these strings, and logged confirms that at least one was
    // written.
    for (const nt::EventLogRecord& r : nt::EventLogRead()) {
        if (r.eventId != TANDREL_MSG_STREAM_RATE_REFUSED) continue;
        logged = true;
        EXPECT_EQ(r.source, u"TANDRELKD");
        ASSERT_EQ(r.strings.size(), 2u);
        EXPECT_EQ(r.strings[0], u"VITCReader");
        EXPECT_EQ(r.strings[1], u"50");
    }
    EXPECT_TRUE(logged);
}

class TandrelNoMasterClock : public TandrelMachine {
protected:
    // The first stream is made an LTC reader, and the fixture does not load the driver itself, so
    // the test sees the load result.
    void BeforeTandrel() override { ext_->TimeCode.Streams[0].Type = TANDREL_STREAM_LTC_READER; }
    bool LoadTandrel() const override { return false; }
};

TEST_F(TandrelNoMasterClock, ABoardWhoseFirstStreamIsNoClockGivesNoDevices)
{
    // The load fails when the first stream is not a master clock, and no device is left behind to
    // open.
    EXPECT_EQ(LoadDriver(u"TANDRELKD"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Open("LTCReader", false), INVALID_HANDLE_VALUE);
}

}  // namespace
