// Channel contexts against a stand-in board driver that answers the status
// query with a state word the test sets and keeps the JPEG commands it got.
#include <cstring>
#include <mutex>
#include <vector>

#include "include/zarkd_jpeg.h"
#include "lib/core/zar_connection.h"
#include "lib/play/zar_channel_context.h"
#include "platform/nt/kernel.h"
#include "platform/nt/machine.h"
#include "platform/nt/nt_internal.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

constexpr ULONG kBoard = 6;
// The byte offset in the status block where a status query writes stateValue; each case of the
// state-word test moves it to where that channel's group is expected to read its state word.
uint32_t stateOffset = 48;
// The state word every status query reports; tests set it directly, and Control replaces it after
// a field load when stateAfterLoad is not kUnchanged.
uint32_t stateValue = 0;
// The state word the unit reports once a field load arrived (what the
// load or another caller made of it); kUnchanged keeps stateValue.
constexpr uint32_t kUnchanged = 0x12345678;
uint32_t stateAfterLoad = kUnchanged;
// Guards the globals that Control writes and the fixture reads back, including the two logs and
// the state values.
std::mutex lock;
// Every well-sized JPEG command received, in arrival order; SetUp empties it.
std::vector<ZAR_JPEG_COMMAND> commands;
// The channel word of each status query, so a test can check which channel a context asked about.
std::vector<uint32_t> queriedChannels;

// Returns the same status it completes with, so a dispatch routine can return its result as its
// own.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Open(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// Answers only two requests, and each only when the input length is exactly the size of its
// structure; any other code or size fails with STATUS_INVALID_DEVICE_REQUEST, so the library sees
// a mis-sized request as a failure.
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    // The device uses buffered I/O, so this one buffer holds the caller's input and, on return,
    // its output.
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    std::lock_guard<std::mutex> g(lock);
    // The query's first word is the channel; the reply is the caller's own block echoed back with
    // only the state word overwritten, and Information equal to the input length returns the whole
    // block.
    if (code == IOCTL_ZAR_JPEG_PLAYLIST_QUERY && in == sizeof(ZAR_CHANNEL_STATUS)) {
        uint32_t channel;
        std::memcpy(&channel, buffer, 4);
        queriedChannels.push_back(channel);
        std::memcpy(buffer + stateOffset, &stateValue, 4);
        return Complete(irp, STATUS_SUCCESS, in);
    }
    if (code == IOCTL_ZAR_JPEG_COMMAND && in == sizeof(ZAR_JPEG_COMMAND)) {
        ZAR_JPEG_COMMAND c;
        std::memcpy(&c, buffer, sizeof c);
        commands.push_back(c);
        // 18 and 19 are the two load commands (the play test expects 18 with immediate and 19
        // without); after either, the reported state switches to stateAfterLoad, which makes the
        // unit change state during the load.
        if ((c.Command == 18 || c.Command == 19) && stateAfterLoad != kUnchanged) stateValue = stateAfterLoad;
        return Complete(irp, STATUS_SUCCESS, in);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// The link is deleted first, so the name never points at a deleted device; the loop runs until the
// driver's device list is empty.
void Unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\KIVZAR6");
    IoDeleteSymbolicLink(&link);
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

// Makes one buffered device and aliases it as KIVZAR6, the name the board connection opens; a
// failed link creation fails the whole driver.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\PlayFakeZar6");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    // Without clearing this flag, opens of the new device would not reach it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    driver->MajorFunction[IRP_MJ_CREATE] = Open;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Open;
    driver->MajorFunction[IRP_MJ_CLOSE] = Open;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = Unload;
    RtlInitUnicodeString(&link, u"\\??\\KIVZAR6");
    return IoCreateSymbolicLink(&link, &name);
}

class ChannelContexts : public ::testing::Test {
protected:
    // The driver is created once for the whole suite, and its state is reset per test by SetUp.
    static void SetUpTestSuite()
    {
        PDRIVER_OBJECT driver;
        ASSERT_EQ(IoCreateDriver(u"PlayFakeZar", DriverEntry, &driver), STATUS_SUCCESS);
    }
    // Unloaded, so the program ends with no driver object left behind it.
    static void TearDownTestSuite() { nt::IoUnloadDriver(u"PlayFakeZar"); }
    // Resets the logs and stateAfterLoad but not stateOffset or stateValue, which each test sets
    // itself; the play test calls it again before every case.
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(lock);
        commands.clear();
        queriedChannels.clear();
        stateAfterLoad = kUnchanged;
    }
    std::vector<ZAR_JPEG_COMMAND> Commands()
    {
        std::lock_guard<std::mutex> g(lock);
        return commands;
    }
};

}  // namespace

// Contexts here have no connection, so these values follow from the channel number alone. For
// example, channel 30 gives group 20, index 1, unit 1 and a 16-byte ring, channel 100 gives 32768
// work bytes, and channels 128, 305 and 999 give all zeros.
TEST_F(ChannelContexts, EachChannelNamesItsGroupIndexUnitAndBuffers)
{
    struct Case {
        uint32_t channel, group, index, unit, ring, work;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},        {1, 0, 0, 1, 0, 0},      {10, 10, 0, 0, 32, 0},   {20, 20, 0, 0, 16, 0},
        {30, 20, 1, 1, 16, 0},     {21, 21, 0, 0, 0, 0},    {31, 21, 0, 0, 0, 0},    {100, 0, 0, 0, 0, 32768},
        {123, 120, 3, 0, 0, 0},    {137, 130, 7, 0, 0, 0},  {140, 140, 0, 0, 0, 0},  {201, 201, 1, 0, 0, 0},
        {303, 303, 0, 0, 0, 0},    {400, 401, 0, 0, 0, 0},  {404, 404, 0, 0, 0, 0},  {501, 501, 0, 0, 0, 0},
        {128, 0, 0, 0, 0, 0},      {305, 0, 0, 0, 0, 0},    {999, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ZAR_CHANNEL_CONTEXT context(nullptr, c.channel);
        EXPECT_EQ(context.Group(), c.group) << c.channel;
        EXPECT_EQ(context.Index(), c.index) << c.channel;
        EXPECT_EQ(context.JpegUnit(), c.unit) << c.channel;
        EXPECT_EQ(context.RingBytes(), c.ring) << c.channel;
        EXPECT_EQ(context.RingActive(), c.ring != 0) << c.channel;
        EXPECT_EQ(context.WorkBytes(), c.work) << c.channel;
        EXPECT_EQ(context.Status().Channel, c.channel);
    }
}

TEST_F(ChannelContexts, TheStateWordIsReadWhereTheChannelsGroupReportsIt)
{
    CBoardConnection connection(kBoard);
    ASSERT_NE(connection.m_hBoard, INVALID_HANDLE_VALUE);
    struct Case {
        uint32_t channel, offset;
    } cases[] = {{0, 48}, {30, 48}, {31, 344}, {110, 424}, {125, 424}, {200, 616}, {302, 696}, {400, 788}, {500, 868}};
    for (const Case& c : cases) {
        stateOffset = c.offset;
        // A reported 32 is expected to make each context busy, and is also the value StateWord
        // must return.
        stateValue = 32;
        ZAR_CHANNEL_CONTEXT context(&connection, c.channel);
        EXPECT_TRUE(context.IsBusy()) << c.channel;
        uint32_t state = 0;
        ASSERT_TRUE(context.StateWord(&state));
        EXPECT_EQ(state, 32u) << c.channel;
        // The last query this case caused named its own channel, not a neighbour's.
        EXPECT_EQ(queriedChannels.back(), c.channel);
    }
    // The audio effect channels report in their own region when bit 0 at 980 says so.
    ZAR_CHANNEL_CONTEXT fx(nullptr, 145);
    // With no connection, no query happens; the status block is edited in memory, and the word
    // placed at 948 (17) is what StateWord returns once the flag byte at 980 is set.
    uint8_t* raw = reinterpret_cast<uint8_t*>(&fx.Status());
    raw[980] = 1;
    std::memcpy(raw + 948, "\x11\0\0\0", 4);
    uint32_t state = 0;
    ASSERT_TRUE(fx.StateWord(&state));
    EXPECT_EQ(state, 17u);
    // Channel 999 belongs to no group, so there is no place to read a state word.
    ZAR_CHANNEL_CONTEXT none(nullptr, 999);
    EXPECT_FALSE(none.StateWord(&state));
}

// A unit stopped or playing is started after the load; so is one in error,
// which the load itself takes out of its error (leaving it idle); a holding
// unit shows the load already; an idle, recording or pending one is left as
// it is. The unit is judged as it is after the load: one another caller
// started a record on meanwhile is left recording.
TEST_F(ChannelContexts, APlayLoadsTheFieldPairAndStartsAStoppedPlayingOrErringUnit)
{
    CBoardConnection connection(kBoard);
    struct Case {
        uint32_t state;
        uint32_t immediate;
        int result;
        bool started;
        // Defaults to kUnchanged, so the first eight cases keep the same state through the load.
        uint32_t afterLoad = kUnchanged;
    } cases[] = {{0, 1, 1, true},
                 {32, 0, 1, true},
                 {17, 0, 1, false},
                 {64, 1, 0, false},
                 {1, 0, 0, false},
                 {255, 0, 0, false},
                 {0xFFFFFFFFu, 0, 1, true},
                 {0xFFFFFFFEu, 1, 1, true},
                 {0xFFFFFFFFu, 0, 1, true, 1},
                 {0xFFFFFFFFu, 1, 1, true, 0},
                 {0xFFFFFFFFu, 0, 0, false, 64},
                 {0xFFFFFFFFu, 1, 1, false, 17},
                 {0, 0, 0, false, 64},
                 {0, 1, 0, false, 1},
                 {32, 0, 1, true, 0}};
    for (const Case& c : cases) {
        // Clears both logs and stateAfterLoad between cases, so a case's command count starts from
        // zero.
        SetUp();
        // Channel 30 reports its state word at offset 48.
        stateOffset = 48;
        stateValue = c.state;
        stateAfterLoad = c.afterLoad;
        ZAR_CHANNEL_CONTEXT context(&connection, 30);
        ASSERT_TRUE(context.QueryStatus());
        // The arguments land in FieldMode, FirstFieldSize, SecondFieldSize and FramePosition, as
        // checked below. For example, in case {0xFFFFFFFF, 0, 0, false, 64} the state is
        // 0xFFFFFFFF before the load but 64 after it; since the unit is judged after the load, no
        // start is sent and the result is 0.
        EXPECT_EQ(context.IssueJpegPlay(1, 40, 41, 1234, c.immediate), c.result) << c.state << " then " << c.afterLoad;
        auto sent = Commands();
        // One command when only the load went out; two when a start followed it.
        ASSERT_EQ(sent.size(), c.started ? 2u : 1u) << c.state << " then " << c.afterLoad;
        EXPECT_EQ(sent[0].Command, c.immediate ? 18u : 19u);
        EXPECT_EQ(sent[0].Channel, 1u) << "channel 30 commands JPEG unit 1";
        EXPECT_EQ(sent[0].FieldMode, 1u);
        EXPECT_EQ(sent[0].FirstFieldSize, 40u);
        EXPECT_EQ(sent[0].SecondFieldSize, 41u);
        EXPECT_EQ(sent[0].FramePosition, 1234u);
        if (c.started) {
            // The start is command 17 on the same JPEG unit as the load.
            EXPECT_EQ(sent[1].Command, 17u);
            EXPECT_EQ(sent[1].Channel, 1u);
        }
    }
    // A stop is the op and the unit, nothing else.
    SetUp();
    // Channel 0 commands JPEG unit 0, so a stop with op 0 should make a command block that is all
    // zeros.
    ZAR_CHANNEL_CONTEXT unit0(&connection, 0);
    EXPECT_TRUE(unit0.IssueJpegCommand(0));
    ZAR_JPEG_COMMAND zero{};
    auto sent = Commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::memcmp(&sent[0], &zero, sizeof zero), 0);
}
