// I/O manager: a small test driver served through the system-call seam and
// kernel-to-kernel requests. Covers the transfer methods and the copy-back
// rule, bad user buffers, cancel of a pending request, a process's end
// running cleanup and close, start-I/O order, completion routines up a
// device stack, synchronous handles, work items, the error log and the
// kernel trace.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/kd_trace.h"
#include "platform/nt/io_internal.h"
#include "platform/nt/kernel.h"
#include "platform/nt/machine.h"
#include "platform/nt/machine_internal.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_syscall.h"

namespace {

// Loads one test driver with a buffered device and a direct device, whose dispatch routines record
// what they see in the global log g and complete, pend or queue each request by its control code's
// function number. Tests open the devices through NtCreateFile or build requests in kernel mode,
// then compare the pointers, events and bytes in g with what the caller got back. SetUp resets g,
// starts a virtual clock and creates the driver and its work item before any request, and TearDown
// frees and unloads them, so nothing in g outlives a test. Ioctl makes a code of unknown device
// type and any access.
ULONG Ioctl(ULONG function, ULONG method) { return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS); }
// Function numbers that DispatchControl picks out with (code >> 2) & 0xFFF; every one is at least
// 0x800, the range CTL_CODE leaves to vendors.
enum : ULONG { kEcho = 0x800, kPend = 0x801, kQueue = 0x802, kPendThenFail = 0x803, kBurn = 0x804 };

// What the test driver saw and did.
struct DriverLog {
    std::vector<std::string> events;  // "create", "cleanup", "close", "startio:N", ...
    // Where the last kEcho's buffers were as the driver saw them; tests compare these with the
    // caller's own arrays to tell a copy from a passed-through pointer.
    PVOID systemBuffer, userBuffer, type3, mdlAddress;
    // Bytes a METHOD_IN_DIRECT echo read through the MDL, as many as the MDL's byte count; cleared
    // by every other echo.
    std::vector<UCHAR> mdlData;
    // Status every kEcho completes with, whatever the method, so a test can fail a request after
    // its output was filled.
    NTSTATUS echoStatus = STATUS_SUCCESS;
    // Status DispatchCleanup completes with; a close of the last handle reports it.
    NTSTATUS cleanupStatus = STATUS_SUCCESS;
    PIRP held = nullptr;  // the pending request of kPend
    // Set by DispatchCreate on every create, refused ones included.
    PFILE_OBJECT createdFile = nullptr;
    std::u16string createdName;
    PEPROCESS createdOwner = nullptr;
    // device is \Device\IoTest0, the one the link names; direct is \Device\IoTestDirect, and
    // DispatchRead tells the two apart by comparing with it.
    PDEVICE_OBJECT device = nullptr, direct = nullptr;
    // When true, reads on the buffered device pend and finish on a worker; the direct device
    // ignores it.
    bool pendReads = false;
    // Allocated in SetUp against the buffered device; a test that frees it early must null it so
    // TearDown does not free it twice.
    PIO_WORKITEM work = nullptr;
} g;

// Fills the status block before IoCompleteRequest because the packet is not the driver's once
// completed; returns the status so a dispatch routine can return it directly. Do not touch irp
// after the call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    g.events.push_back("create");
    g.createdFile = s->FileObject;
    // Length is in bytes, two per char16_t unit: a Length of 18 gives the nine units of \sub\name.
    g.createdName.assign(s->FileObject->FileName.Buffer, s->FileObject->FileName.Length / 2);
    g.createdOwner = s->FileObject->OwnerProcess;
    if (g.createdName == u"\\refuse") return Complete(irp, STATUS_ACCESS_DENIED);
    // FILE_OPENED goes in Information, matching the FILE_OPEN disposition Open asks for.
    return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

// A cancel routine is entered holding the cancel spin lock, so it releases it at the request's
// saved IRQL before doing anything else.
void CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g.events.push_back("cancel");
    // Only the held packet clears g.held, which tests read as proof that this routine ran.
    if (g.held == irp) g.held = nullptr;
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    g.events.push_back("cleanup");
    return Complete(irp, g.cleanupStatus);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    g.events.push_back("close");
    return Complete(irp, STATUS_SUCCESS);
}

// Spins until the calling thread has used 'us' more microseconds of CPU:
// a cost that the host's speed or load cannot shrink.
void BurnThreadCpu(uint64_t us)
{
    // Thread CPU time rather than wall time, so time spent descheduled does not count toward the
    // burn.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // The end point in nanoseconds: 2000 us gives 2,000,000 ns past the current reading.
    const uint64_t end = uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec) + us * 1000;
    for (;;) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        if (uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec) >= end) return;
    }
}

// Dispatches on the function bits alone; any function not in the switch completes with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = s->Parameters.DeviceIoControl.OutputBufferLength;
    // The access bits above the function are masked off, so codes that differ only in access, as
    // in the CPU-time test, all reach the same case: Ioctl(kEcho, METHOD_BUFFERED) shifted right
    // by 2 and masked gives 0x800.
    switch ((code >> 2) & 0xFFF) {
    case kEcho: {
        // Pointers are recorded before any is used, so a test can check them even when the echo
        // writes nothing.
        g.systemBuffer = irp->AssociatedIrp.SystemBuffer;
        g.userBuffer = irp->UserBuffer;
        g.type3 = s->Parameters.DeviceIoControl.Type3InputBuffer;
        g.mdlAddress = irp->MdlAddress;
        g.mdlData.clear();
        auto method = METHOD_FROM_CTL_CODE(code);
        // Output byte i is input byte (i mod input length) + 1.
        const UCHAR* in = method == METHOD_NEITHER ? static_cast<const UCHAR*>(g.type3)
                                                   : static_cast<const UCHAR*>(g.systemBuffer);
        // out stays null for METHOD_IN_DIRECT and for METHOD_OUT_DIRECT without an MDL, and a null
        // out skips the fill loop.
        UCHAR* out = nullptr;
        if (method == METHOD_BUFFERED) out = static_cast<UCHAR*>(g.systemBuffer);
        else if (method == METHOD_OUT_DIRECT && irp->MdlAddress)
            out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        else if (method == METHOD_NEITHER) out = static_cast<UCHAR*>(irp->UserBuffer);
        // The in-direct output buffer is only read here, through its MDL, and the request
        // completes with Information 0.
        if (method == METHOD_IN_DIRECT && irp->MdlAddress) {
            auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            g.mdlData.assign(p, p + MmGetMdlByteCount(irp->MdlAddress));
            return Complete(irp, g.echoStatus, 0);
        }
        // Input is copied first because, for METHOD_BUFFERED, in and out are one system buffer:
        // with 8 input and 12 output bytes, out[0] becomes 2 before out[8] needs input byte 0,
        // which the copy still holds as 1.
        std::vector<UCHAR> copy(in, in + inLength);
        // With input {1..8} and 12 output bytes, out[9] is copy[1] + 1 = 3.
        for (ULONG i = 0; out && i < outLength; i++) out[i] = UCHAR(copy[i % inLength] + 1);
        // Information is the full output length, the count the I/O manager copies back for a
        // buffered request.
        return Complete(irp, g.echoStatus, outLength);
    }
    case kPend:
        // Marked pending before the cancel routine is set, since once set the cancel routine may
        // complete the packet at any moment.
        IoMarkIrpPending(irp);
        g.held = irp;
        IoSetCancelRoutine(irp, CancelHeld);
        // Covers a cancel requested before the routine was set: if clearing the routine gets it
        // back, no cancel routine has claimed the packet and it is completed here; if it gets
        // null, CancelHeld owns the completion.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
            g.held = nullptr;
            Complete(irp, STATUS_CANCELLED);
        }
        // STATUS_PENDING either way, since the packet was marked pending.
        return STATUS_PENDING;
    case kPendThenFail:
        // Marking pending and then failing at once makes the I/O manager treat the failure as a
        // pending request's result, which the status-block test checks.
        IoMarkIrpPending(irp);
        Complete(irp, STATUS_INVALID_PARAMETER);
        return STATUS_PENDING;
    case kBurn: {
        // Input: the dispatch's own CPU in us, then a hardware event's, due
        // in the middle of a 100 us stall the dispatch makes.
        const ULONG* us = static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer);
        BurnThreadCpu(us[0]);
        if (us[1]) {
            const ULONG eventUs = us[1];
            // The event is scheduled to fall inside the stall that follows, so it runs while this
            // dispatch is still under way; the CPU-time test then checks it is not charged to the
            // control code.
            nt::ClockScheduleHardware(nt::ClockNow() + 50000, [eventUs] { BurnThreadCpu(eventUs); });
            KeStallExecutionProcessor(100);
        }
        return Complete(irp, STATUS_SUCCESS);
    }
    case kQueue: {
        // The sort key is the first four input bytes, or 0 when fewer were sent.
        ULONG key = inLength >= 4 ? *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) : 0;
        // Marked pending because the packet stays with the device queue until FinishCurrentPacket
        // completes it.
        IoMarkIrpPending(irp);
        // A non-zero output length chooses keyed insertion with that key; zero queues in arrival
        // order.
        IoStartPacket(device, irp, outLength ? &key : nullptr, nullptr);
        return STATUS_PENDING;
    }
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Only records the key and leaves the packet as the device's CurrentIrp; FinishCurrentPacket ends
// it. Every queued packet must carry four input bytes for this read.
void StartIo(PDEVICE_OBJECT, PIRP irp)
{
    ULONG key = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    g.events.push_back("startio:" + std::to_string(key));
}

// Ends the packet StartIo holds, as a DPC would, and starts the next.
void FinishCurrentPacket(PDEVICE_OBJECT device, bool byKey = false)
{
    KIRQL old;
    // Raised to DISPATCH_LEVEL because the start-next-packet calls are made from a DPC at that
    // level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Read before starting the next packet, because starting it makes the next packet current and
    // StartIo runs for it inside that call.
    PIRP irp = device->CurrentIrp;
    if (byKey) IoStartNextPacketByKey(device, FALSE, 0);
    else IoStartNextPacket(device, FALSE);
    // Completed after the next packet has started, so the device is never idle while the queue
    // holds work.
    Complete(irp, STATUS_SUCCESS);
    KeLowerIrql(old);
}

void CompleteFromWorker(PDEVICE_OBJECT, PVOID context)
{
    auto* irp = static_cast<PIRP>(context);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Fills the whole requested length with 'w' and completes with that length, on a system worker
    // thread rather than the caller's.
    std::memset(irp->AssociatedIrp.SystemBuffer, 'w', s->Parameters.Read.Length);
    g.events.push_back("worker");
    Complete(irp, STATUS_SUCCESS, s->Parameters.Read.Length);
}

// Reads fill the buffer with the byte offset's low byte; the buffered
// device pends them and finishes on a system worker when asked to.
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    // Every byte is the offset's low byte, so a read at 0x41 returns 0x41 in every position.
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG length = s->Parameters.Read.Length;
    // The direct device's buffer comes through its MDL; the buffered one's through the system
    // buffer.
    if (device == g.direct) {
        auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        std::memset(p, int(s->Parameters.Read.ByteOffset.LowPart & 0xFF), length);
        return Complete(irp, STATUS_SUCCESS, length);
    }
    if (g.pendReads) {
        // Marked pending before queueing, because the worker can complete the packet before this
        // routine returns.
        IoMarkIrpPending(irp);
        IoQueueWorkItem(g.work, CompleteFromWorker, DelayedWorkQueue, irp);
        return STATUS_PENDING;
    }
    std::memset(irp->AssociatedIrp.SystemBuffer, int(s->Parameters.Read.ByteOffset.LowPart & 0xFF), length);
    return Complete(irp, STATUS_SUCCESS, length);
}

void Unload(PDRIVER_OBJECT driver)
{
    g.events.push_back("unload");
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\IOTEST0");
    IoDeleteSymbolicLink(&link);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Slots left unset keep the I/O manager's default, which the cleanup test uses to stand for a
    // driver with no routine of its own.
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->DriverStartIo = StartIo;
    driver->DriverUnload = Unload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\IoTest0");
    // The buffered device gets a 64-byte extension; a failure returns before the direct device or
    // the link exist.
    NTSTATUS s = IoCreateDevice(driver, 64, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.device);
    if (!NT_SUCCESS(s)) return s;
    // The flag picks how reads reach the driver, system buffer here and an MDL below, which
    // DispatchRead relies on.
    g.device->Flags |= DO_BUFFERED_IO;
    UNICODE_STRING direct = RTL_CONSTANT_STRING(u"\\Device\\IoTestDirect");
    s = IoCreateDevice(driver, 0, &direct, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.direct);
    if (!NT_SUCCESS(s)) return s;
    g.direct->Flags |= DO_DIRECT_IO;
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\IOTEST0");
    // Only the buffered device has a link; the direct device is opened by its \Device name.
    return IoCreateSymbolicLink(&link, &name);
}

ULONG BugCheckOf(const std::function<void()>& f)
{
    // Installs a handler that throws, so a bug check unwinds to the catch below instead of
    // stopping the machine.
    auto previous = KeSetBugCheckHandler([](const KeBugCheckError& e) { throw e; });
    ULONG code = 0;
    try {
        f();
    } catch (const KeBugCheckError& e) {
        code = e.code;
    }
    KeSetBugCheckHandler(previous);
    // Returns 0 when f raised no bug check; the previous handler is back in place either way.
    return code;
}

class Io : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The object manager comes first because devices, links and the driver are named objects.
        ObInitialize();
        nt::ClockStart(nt::ClockMode::Virtual);
        // Fresh log for each test, so no held packet or event list leaks in from an earlier one.
        g = DriverLog{};
        ASSERT_EQ(IoCreateDriver(u"IoTestDrv", DriverEntry, &driver_), STATUS_SUCCESS);
        // After IoCreateDriver, since the work item is allocated against the buffered device
        // DriverEntry made.
        g.work = IoAllocateWorkItem(g.device);
    }
    void TearDown() override
    {
        // Freed before the unload, while its device still exists.
        if (g.work) IoFreeWorkItem(g.work);
        nt::IoUnloadDriver(u"IoTestDrv");
        // Objects go down before the clock stops.
        ObShutdown();
        nt::ClockStop();
    }

    // Defaults to a synchronous handle; a status other than expect is a test failure, and the
    // handle is returned either way.
    static HANDLE Open(const std::u16string& path, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT,
                       NTSTATUS expect = STATUS_SUCCESS)
    {
        // Length and MaximumLength count bytes, two per unit, and the buffer needs no terminating
        // null.
        UNICODE_STRING name = {USHORT(path.size() * 2), USHORT(path.size() * 2), const_cast<PWSTR>(path.data())};
        OBJECT_ATTRIBUTES oa;
        // Case-insensitive, so a lower-case iotest0 still finds the IOTEST0 link.
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE h = nullptr;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, options,
                               nullptr, 0),
                  expect);
        return h;
    }
    static HANDLE Event()
    {
        HANDLE h;
        // A notification event stays signalled once set, so Signalled can check it after the fact.
        EXPECT_EQ(NtCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
        return h;
    }
    static bool Signalled(HANDLE event)
    {
        // A zero time-out polls without blocking; anything but STATUS_SUCCESS, such as
        // STATUS_TIMEOUT, reads as not signalled.
        LARGE_INTEGER zero{};
        return NtWaitForSingleObject(event, FALSE, &zero) == STATUS_SUCCESS;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(Io, OpenParsesThroughTheLinkAndFailedCreateSendsNoClose)
{
    HANDLE h = Open(u"\\??\\IOTEST0\\sub\\name");
    EXPECT_EQ(g.createdName, u"\\sub\\name");
    EXPECT_EQ(g.createdOwner, PsGetCurrentProcess());
    // GENERIC_READ in Open must map to FILE_READ_DATA in what the file object was granted.
    EXPECT_EQ(g.createdFile->GrantedAccess & FILE_READ_DATA, ACCESS_MASK(FILE_READ_DATA));
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    // Closing the last handle sends cleanup, then close.
    EXPECT_EQ(g.events, (std::vector<std::string>{"create", "cleanup", "close"}));

    g.events.clear();
    Open(u"\\DosDevices\\iotest0\\refuse", 0, STATUS_ACCESS_DENIED);
    // A create the driver refused gets no cleanup and no close.
    EXPECT_EQ(g.events, (std::vector<std::string>{"create"}));
    Open(u"\\??\\NOSUCH", 0, STATUS_OBJECT_NAME_NOT_FOUND);
    // Zero shows that neither the closed handle nor the failed opens left an open counted on the
    // device.
    EXPECT_EQ(g.device->ReferenceCount, 0);
}

// The last handle's close says what its driver's cleanup said, the handle
// gone and the file closed all the same; a driver with no cleanup routine
// of its own never fails a close.
TEST_F(Io, AFailedCleanupIsTheLastHandlesClosesFailure)
{
    // Saved to restore after the loop, since the driver object is shared with the rest of the
    // test.
    const PDRIVER_DISPATCH own = driver_->MajorFunction[IRP_MJ_CLEANUP];
    // DriverEntry never sets the write slot, so it holds the default routine and, placed in the
    // cleanup slot, stands for a driver with no cleanup routine.
    const PDRIVER_DISPATCH none = driver_->MajorFunction[IRP_MJ_WRITE];  // never set: the default
    struct Case {
        const char* what;
        PDRIVER_DISPATCH cleanup;
        NTSTATUS cleanupStatus, closed;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"its cleanup succeeds", own, STATUS_SUCCESS, STATUS_SUCCESS, {"cleanup", "close"}},
        {"its cleanup fails", own, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, {"cleanup", "close"}},
        {"no cleanup routine", none, STATUS_SUCCESS, STATUS_SUCCESS, {"close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver_->MajorFunction[IRP_MJ_CLEANUP] = c.cleanup;
        g.cleanupStatus = c.cleanupStatus;
        HANDLE first = Open(u"\\??\\IOTEST0");
        HANDLE second = nullptr;
        // The duplicate shares the file object, so only the second close is the last and sends
        // cleanup.
        ASSERT_EQ(NtDuplicateObject(NtCurrentProcess(), first, NtCurrentProcess(), &second, 0, 0,
                                    DUPLICATE_SAME_ACCESS),
                  STATUS_SUCCESS);
        g.events.clear();
        EXPECT_EQ(NtClose(first), STATUS_SUCCESS) << "not the last handle: no cleanup yet";
        EXPECT_TRUE(g.events.empty());
        EXPECT_EQ(NtClose(second), c.closed);
        EXPECT_EQ(g.events, c.events);
        // A second close of the same handle failing shows the failed close removed it anyway.
        EXPECT_EQ(NtClose(second), STATUS_INVALID_HANDLE) << "the handle is gone";
    }
    driver_->MajorFunction[IRP_MJ_CLEANUP] = own;
}

TEST_F(Io, UnloadWaitsForTheLastOpenFileOfTheDriversDevices)
{
    HANDLE buffered = Open(u"\\??\\IOTEST0");
    HANDLE direct = Open(u"\\Device\\IoTestDirect");
    g.events.clear();
    // Freed and nulled first, since the item holds the device and TearDown must not free it again.
    IoFreeWorkItem(g.work);
    g.work = nullptr;
    // The request succeeds at once though files are open; the unload itself is deferred.
    ASSERT_EQ(nt::IoUnloadDriver(u"IoTestDrv"), STATUS_SUCCESS);
    EXPECT_TRUE(g.events.empty());  // the unload routine never runs under an open file
    // Once unload is requested, new opens of its devices are refused.
    Open(u"\\??\\IOTEST0", 0, STATUS_NO_SUCH_DEVICE);
    // The driver's name is already gone, so a second unload finds nothing.
    EXPECT_EQ(nt::IoUnloadDriver(u"IoTestDrv"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(NtClose(buffered), STATUS_SUCCESS);
    EXPECT_EQ(g.events, (std::vector<std::string>{"cleanup", "close"}));
    EXPECT_EQ(NtClose(direct), STATUS_SUCCESS);
    // The unload routine runs only after the last open file on either device is closed.
    EXPECT_EQ(g.events, (std::vector<std::string>{"cleanup", "close", "cleanup", "close", "unload"}));
    // Loaded again under the same names once the old one is gone.
    ASSERT_EQ(IoCreateDriver(u"IoTestDrv", DriverEntry, &driver_), STATUS_SUCCESS);
    g.work = IoAllocateWorkItem(g.device);
}

TEST_F(Io, TransferMethodsFollowNtBufferRules)
{
    HANDLE h = Open(u"\\??\\IOTEST0");
    UCHAR in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        ULONG method;
        // systemBuffer: the driver gets one; mdl: it gets an MDL; pointersPassed: it sees the
        // caller's own in and out pointers.
        bool systemBuffer, mdl, pointersPassed;
    } cases[] = {
        {METHOD_BUFFERED, true, false, false},
        {METHOD_IN_DIRECT, true, true, false},
        {METHOD_OUT_DIRECT, true, true, false},
        {METHOD_NEITHER, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        UCHAR out[12];
        // 0xEE marks every output byte, so a byte the echo never wrote stays visible.
        std::memset(out, 0xEE, sizeof(out));
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kEcho, c.method), in, sizeof(in),
                                        out, sizeof(out)),
                  STATUS_SUCCESS);
        EXPECT_EQ(g.systemBuffer != nullptr, c.systemBuffer);
        // No system buffer is the caller's own array; for METHOD_NEITHER the null buffer passes
        // this too.
        EXPECT_EQ(g.systemBuffer != in && g.systemBuffer != out, true);
        EXPECT_EQ(g.mdlAddress != nullptr, c.mdl);
        EXPECT_EQ(g.type3 == in, c.pointersPassed);
        // A buffered request also carries the caller's output pointer in UserBuffer; only the
        // direct methods do not.
        EXPECT_EQ(g.userBuffer == out, c.pointersPassed || c.method == METHOD_BUFFERED);
        if (c.method == METHOD_IN_DIRECT) {
            // The output buffer is the driver's to read through the MDL.
            EXPECT_EQ(g.mdlData, std::vector<UCHAR>(sizeof(out), 0xEE));
            continue;
        }
        EXPECT_EQ(iosb.Information, sizeof(out));
        // out[8] is in[0] + 1 = 2: the input repeats every eight bytes.
        for (size_t i = 0; i < sizeof(out); i++) EXPECT_EQ(out[i], in[i % sizeof(in)] + 1) << i;
    }
    NtClose(h);
}

// The kernel keeps a caller's control codes apart by code, each charged
// the CPU time of the driver's dispatch routine: what the routine burnt
// itself, not the simulated hardware's events that came due in its stalls.
TEST_F(Io, ControlDispatchIsChargedByCodeInCpuTime)
{
    HANDLE h = Open(u"\\??\\IOTEST0");
    struct Case {
        ULONG dispatchUs, eventUs, calls;
    };
    // Case 0 makes three calls of 2000 us own CPU with no hardware event; case 1 makes two calls
    // of 1000 us with an 8000 us event in each.
    const Case cases[] = {{2000, 0, 3}, {1000, 8000, 2}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        ULONG in[2] = {cases[i].dispatchUs, cases[i].eventUs};
        for (ULONG n = 0; n < cases[i].calls; ++n) {
            IO_STATUS_BLOCK iosb{};
            ASSERT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb,
                                            CTL_CODE(FILE_DEVICE_UNKNOWN, kBurn, METHOD_BUFFERED, FILE_ANY_ACCESS + i),
                                            in, sizeof in, nullptr, 0),
                      STATUS_SUCCESS);
        }
    }
    IO_STATUS_BLOCK iosb{};
    UCHAR echo[4] = {1, 2, 3, 4};
    // The echo has another code again, so it must get a record of its own.
    ASSERT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kEcho, METHOD_BUFFERED), echo,
                                    sizeof echo, echo, sizeof echo),
              STATUS_SUCCESS);

    std::vector<SYSTEM_CONTROL_DISPATCH_RUN_TIME> records(8);
    ULONG needed = 0;
    ASSERT_EQ(NtQuerySystemInformation(SystemControlDispatchRunTimeInformation, records.data(),
                                       ULONG(records.size() * sizeof records[0]), &needed),
              STATUS_SUCCESS);
    // Trimmed to the records actually returned.
    records.resize(needed / sizeof records[0]);
    auto find = [&](ULONG code) -> const SYSTEM_CONTROL_DISPATCH_RUN_TIME* {
        for (const auto& r : records)
            if (r.ControlCode == code) return &r;
        return nullptr;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto* r = find(CTL_CODE(FILE_DEVICE_UNKNOWN, kBurn, METHOD_BUFFERED, FILE_ANY_ACCESS + i));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->MajorFunction, ULONG(IRP_MJ_DEVICE_CONTROL));
        EXPECT_EQ(r->Calls, cases[i].calls);
        // Case 0's own time is 3 * 2000 * 1000 = 6,000,000 ns. Case 1's is 2,000,000, and the
        // bound below is 2,000,000 + 1,000,000 + 8,000,000 = 11,000,000, while charging the events
        // in full would reach 18,000,000.
        const uint64_t own = uint64_t(cases[i].calls) * cases[i].dispatchUs * 1000;
        EXPECT_GE(r->CpuNs, own);
        // Half the hardware's work would be far more than the dispatch's
        // own overhead: none of it is charged.
        EXPECT_LT(r->CpuNs, own + uint64_t(cases[i].calls) * 1000000 / 2 + uint64_t(cases[i].calls) * cases[i].eventUs * 1000 / 2);
    }
    const auto* echoed = find(Ioctl(kEcho, METHOD_BUFFERED));
    ASSERT_NE(echoed, nullptr);
    EXPECT_EQ(echoed->Calls, 1u);
    // The echo burns nothing, so under 1 ms.
    EXPECT_LT(echoed->CpuNs, 1000000u) << "the echo burns nothing";
    NtClose(h);
}

TEST_F(Io, BufferedOutputCopiedBackOnSuccessAndWarningsOnly)
{
    HANDLE h = Open(u"\\??\\IOTEST0");
    struct Case {
        NTSTATUS status;
        bool copied;
    } cases[] = {{STATUS_SUCCESS, true}, {STATUS_BUFFER_OVERFLOW, true}, {STATUS_INVALID_PARAMETER, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(NtStatusName(c.status));
        g.echoStatus = c.status;
        UCHAR in[4] = {10, 20, 30, 40}, out[4] = {};
        // Preset to STATUS_PENDING and 99, so any write by the I/O manager shows.
        IO_STATUS_BLOCK iosb{STATUS_PENDING, 99};
        EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kEcho, METHOD_BUFFERED), in, 4,
                                        out, 4),
                  c.status);
        // The echo makes out[0] from in[0]: 10 + 1 = 11.
        EXPECT_EQ(out[0], c.copied ? 11 : 0);
        // A synchronous failure reports only through the return value.
        EXPECT_EQ(iosb.Status, c.copied ? c.status : STATUS_PENDING);
    }
    NtClose(h);
}

TEST_F(Io, BadUserBuffersFailWithAccessViolation)
{
    HANDLE h = Open(u"\\??\\IOTEST0");
    // A page that faults on any access and stays reserved, so no other
    // mapping can land on its address while the test runs.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    UCHAR good[16] = {};
    IO_STATUS_BLOCK iosb{};
    // For both methods a bad page in either the input or the output position fails the call with
    // STATUS_ACCESS_VIOLATION.
    for (ULONG method : {METHOD_BUFFERED, METHOD_OUT_DIRECT}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kEcho, method), page, 16, good,
                                        16),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kEcho, method), good, 16, page,
                                        16),
                  STATUS_ACCESS_VIOLATION);
    }
    // The status block sits in the faulting page, and the call still returns the driver's success.
    EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, static_cast<PIO_STATUS_BLOCK>(page), Ioctl(kEcho, METHOD_BUFFERED), good, 4,
                                    good, 4),
              STATUS_SUCCESS);  // a bad status block is not the machine's problem
    NtClose(h);
    // Unmapped only after the handle is closed.
    munmap(page, 4096);
}

// A request that was marked pending and then failed reports through the
// status block, the event and the APC only on an asynchronous handle; a
// synchronous one hands the caller the status alone.
TEST_F(Io, FailedPendingRequestTouchesTheStatusBlockOnlyOnAnAsynchronousHandle)
{
    struct Case {
        const char* what;
        ULONG options;
        NTSTATUS returned;
        bool reported;  // status block written and event set
    } cases[] = {
        {"synchronous handle", FILE_SYNCHRONOUS_IO_NONALERT, STATUS_INVALID_PARAMETER, false},
        {"asynchronous handle", 0, STATUS_PENDING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = Open(u"\\??\\IOTEST0", c.options);
        HANDLE e = Event();
        // Preset to STATUS_ALERTED and 99 as markers a report would overwrite.
        IO_STATUS_BLOCK iosb{STATUS_ALERTED, 99};
        EXPECT_EQ(NtDeviceIoControlFile(h, e, nullptr, nullptr, &iosb, Ioctl(kPendThenFail, METHOD_BUFFERED), nullptr,
                                        0, nullptr, 0),
                  c.returned);
        EXPECT_EQ(iosb.Status, c.reported ? STATUS_INVALID_PARAMETER : STATUS_ALERTED);
        EXPECT_EQ(iosb.Information, c.reported ? 0u : 99u);
        EXPECT_EQ(Signalled(e), c.reported);
        NtClose(e);
        NtClose(h);
    }
}

// A file object is a waitable object: the I/O manager clears it when a
// request is issued on it and signals it when the request completes.
TEST_F(Io, WaitingOnAFileHandleEndsWhenARequestOnItCompletes)
{
    // Asynchronous, so the call returns with the request still pending instead of waiting it out.
    HANDLE h = Open(u"\\??\\IOTEST0", 0);  // asynchronous handle
    HANDLE other = Event();
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
    ASSERT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    LARGE_INTEGER zero{};
    // The file stays unsignalled while its request is pending.
    EXPECT_EQ(NtWaitForSingleObject(h, FALSE, &zero), STATUS_TIMEOUT);
    HANDLE both[] = {other, h};
    EXPECT_EQ(NtWaitForMultipleObjects(2, both, WaitAny, FALSE, &zero), STATUS_TIMEOUT);
    PIRP irp = g.held;
    ASSERT_NE(irp, nullptr);
    g.held = nullptr;
    // Taking the cancel routine back first; a non-null result means no cancel has claimed the
    // packet, so the test may complete it.
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    Complete(irp, STATUS_SUCCESS, 0);
    EXPECT_EQ(NtWaitForSingleObject(h, FALSE, &zero), STATUS_SUCCESS);
    // STATUS_WAIT_0 + 1 names index 1 of both, the file handle.
    EXPECT_EQ(NtWaitForMultipleObjects(2, both, WaitAny, FALSE, &zero), STATUS_WAIT_0 + 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    NtClose(other);
    NtClose(h);
}

// Set on the worker after Complete returns, so the test knows the held completion finished.
std::atomic<bool> heldCompleted{false};

void CompleteHeldFromWorker(PDEVICE_OBJECT, PVOID context)
{
    Complete(static_cast<PIRP>(context), STATUS_SUCCESS);
    heldCompleted = true;
}

// A caller that sees its request's status block written may go straight on
// to its next request on the same event, while the thread completing the
// first has yet to set that event: the late set must not end the next
// request's wait. The completion is held just after its status block is
// written until the caller has gone on.
std::atomic<bool> nextRequestIssued{false};

TEST_F(Io, AnEventReusedAsSoonAsTheStatusBlockShowsTheEndIsSetOnlyByItsOwnRequest)
{
    HANDLE h = Open(u"\\??\\IOTEST0", 0);  // asynchronous handle
    HANDLE e = Event();
    nextRequestIssued = false;
    heldCompleted = false;
    // Runs after the first request's status block is written and holds that completion there.
    IopStatusBlockWrittenHook = [] {
        // Long enough for a caller that is not held to begin its next
        // request and reset the event; a caller held by the completion
        // only makes this wait its bound.
        for (int i = 0; i < 200 && !nextRequestIssued; ++i) usleep(1000);
        // The extra 20 ms leaves room for the next request to reset the event before this
        // completion goes on.
        usleep(20000);
    };
    IO_STATUS_BLOCK first{STATUS_PENDING, 0}, second{STATUS_PENDING, 0};
    ASSERT_EQ(NtDeviceIoControlFile(h, e, nullptr, nullptr, &first, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    PIRP irp = g.held;
    ASSERT_NE(irp, nullptr);
    g.held = nullptr;
    ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
    // Completed on a worker so this thread can watch the status block change.
    IoQueueWorkItem(g.work, CompleteHeldFromWorker, DelayedWorkQueue, irp);
    while (__atomic_load_n(&first.Status, __ATOMIC_ACQUIRE) == STATUS_PENDING) std::this_thread::yield();
    // Set after the first status is seen and before the second request, releasing the hook's first
    // loop.
    nextRequestIssued = true;
    ASSERT_EQ(NtDeviceIoControlFile(h, e, nullptr, nullptr, &second, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    while (!heldCompleted) std::this_thread::yield();
    // Removed before the second request is completed, so that completion is not held.
    IopStatusBlockWrittenHook = nullptr;
    EXPECT_EQ(first.Status, STATUS_SUCCESS);
    // The first completion finished after the second request had reset the event; a set from it
    // would show here.
    EXPECT_FALSE(Signalled(e)) << "the first request's set ended the wait of the second, still pending";
    EXPECT_EQ(second.Status, STATUS_PENDING);
    PIRP held = g.held;
    ASSERT_NE(held, nullptr);
    g.held = nullptr;
    ASSERT_NE(IoSetCancelRoutine(held, nullptr), nullptr);
    // Completing the second request is what finally sets the event.
    Complete(held, STATUS_SUCCESS);
    EXPECT_TRUE(Signalled(e));
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    NtClose(e);
    NtClose(h);
}

// A wait on a file handle whose time-out comes before the request's
// completion takes nothing from it, even when the machine meets both late
// (a host held back under the strict policy, the timed-out thread woken and
// not yet run): it times out, and a second waiter on the handle sees the
// completion.
TEST_F(Io, AWaitOnAFileThatTimedOutBeforeTheCompletionTakesNothing)
{
    nt::ClockStop();
    // Restarts the clock with the strict late-host policy the test needs.
    nt::ClockStart(nt::ClockMode::Virtual, nt::LateHost::Strict);
    HANDLE h = Open(u"\\??\\IOTEST0", 0);  // asynchronous handle
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 0};
    ASSERT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    PVOID body = nullptr;
    // Referenced so the test can read the file object's wait list directly; the reference is
    // dropped at the end.
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, IoFileObjectType, KernelMode, &body, nullptr), STATUS_SUCCESS);
    auto* file = static_cast<PFILE_OBJECT>(body);
    // Counts waiters on the file's event, stopping at 3, with acquire loads because other threads
    // add themselves to the list.
    auto waiters = [file] {
        PLIST_ENTRY head = &file->Event.Header.WaitListHead;
        int n = 0;
        for (PLIST_ENTRY e = __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE); e != head && n < 3;
             e = __atomic_load_n(&e->Flink, __ATOMIC_ACQUIRE))
            ++n;
        return n;
    };
    const uint64_t base = nt::ClockNow();
    // The host is held from early on, so the completion scheduled at base + 5000000, after a's 4
    // ms time-out and before b's 300 ms one, is met late together with a's time-out.
    nt::ClockSchedule(base + 1000000, [] { nt::ClockHoldHost(50000000); });
    nt::ClockSchedule(base + 5000000, [] {
        PIRP irp = g.held;
        g.held = nullptr;
        // Completes only if the cancel routine is still there to take back.
        if (irp && IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_SUCCESS, 0);
    });
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    auto wait = [h](LONGLONG ms, std::atomic<NTSTATUS>* result) {
        // A negative time-out is relative, in 100 ns units: 4 ms is -40000.
        LARGE_INTEGER timeout{.QuadPart = -ms * 10000};
        *result = NtWaitForSingleObject(h, FALSE, &timeout);
        nt::ClockLeave();
    };
    std::thread a(wait, 4, &first);
    while (waiters() < 1) std::this_thread::yield();
    std::thread b(wait, 300, &second);
    while (waiters() < 2) std::this_thread::yield();
    nt::ClockLeave();
    a.join();
    b.join();
    EXPECT_EQ(first.load(), STATUS_TIMEOUT) << "its time-out came first";
    EXPECT_EQ(second.load(), STATUS_SUCCESS) << "the completion goes to the waiter still waiting";
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    ObDereferenceObject(body);
    NtClose(h);
}

// An IRP the I/O manager allocates says so in its allocation flags, and
// keeps them when reused.
TEST_F(Io, AllocatedIrpsAreMarkedAsAllocatedAtTheirSize)
{
    // Two stack locations, no quota charged.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->AllocationFlags, IRP_ALLOCATED_FIXED_SIZE);
    IoReuseIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(irp->AllocationFlags, IRP_ALLOCATED_FIXED_SIZE);
    IoFreeIrp(irp);
}

TEST_F(Io, PendingRequestCancelledThroughItsCancelRoutine)
{
    HANDLE h = Open(u"\\??\\IOTEST0", 0);  // asynchronous handle
    HANDLE event = Event();
    // Preset to SUCCESS and 5, so the cancel's write shows.
    IO_STATUS_BLOCK iosb{STATUS_SUCCESS, 5};
    EXPECT_EQ(NtDeviceIoControlFile(h, event, nullptr, nullptr, &iosb, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    ASSERT_NE(g.held, nullptr);
    EXPECT_FALSE(Signalled(event));
    IO_STATUS_BLOCK cancelIosb{};
    EXPECT_EQ(NtCancelIoFile(h, &cancelIosb), STATUS_SUCCESS);
    // NtCancelIoFile ran CancelHeld before returning, which cleared g.held.
    EXPECT_EQ(g.held, nullptr);
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);  // a pending failure is reported through the block
    NtClose(event);
    NtClose(h);
}

TEST_F(Io, EndingAProcessCancelsItsRequestsThenCleansUpAndCloses)
{
    PEPROCESS process = PsCreateUserProcess("app");
    PKTHREAD self = KeGetCurrentThread();
    PEPROCESS before = PsGetThreadProcess(self);
    // The open and the request are made as the new process, so they belong to it.
    PsSetThreadProcess(self, process);
    HANDLE h = Open(u"\\??\\IOTEST0", 0);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    EXPECT_EQ(g.createdOwner, process);
    // Restored before termination, which must not end the test's own thread.
    PsSetThreadProcess(self, before);
    // The extra reference keeps the process object alive for the wait below; dropped at the end.
    ObReferenceObject(process);
    PsTerminateUserProcess(process, STATUS_SUCCESS);
    // The pending request is cancelled before the file gets cleanup and close.
    EXPECT_EQ(g.events, (std::vector<std::string>{"create", "cancel", "cleanup", "close"}));
    LARGE_INTEGER zero{};
    // A terminated process is signalled.
    EXPECT_EQ(KeWaitForSingleObject(process, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ObDereferenceObject(process);
}

TEST_F(Io, StartIoServesPacketsInArrivalOrderOrByKey)
{
    HANDLE h = Open(u"\\??\\IOTEST0", 0);
    IO_STATUS_BLOCK iosb[4]{};
    auto queue = [&](int i, ULONG key, bool byKey) {
        // A one-byte output length with no output buffer is how DispatchControl is told to queue
        // by key.
        EXPECT_EQ(NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb[i], Ioctl(kQueue, METHOD_BUFFERED), &key,
                                        4, nullptr, byKey ? 1 : 0),
                  STATUS_PENDING);
    };
    queue(0, 7, false);
    queue(1, 3, false);
    queue(2, 5, false);
    // The idle device starts the first packet at once.
    EXPECT_EQ(g.events.back(), "startio:7");  // the idle device starts the first at once
    FinishCurrentPacket(g.device);
    FinishCurrentPacket(g.device);
    FinishCurrentPacket(g.device);
    EXPECT_EQ(g.device->CurrentIrp, nullptr);
    // Arrival order: 7, 3, 5.
    EXPECT_EQ(g.events, (std::vector<std::string>{"create", "startio:7", "startio:3", "startio:5"}));
    EXPECT_EQ(iosb[2].Status, STATUS_SUCCESS);

    g.events.clear();
    // Key 9 arrives on an idle device and starts at once whatever its key; 6, 2 and 6 queue in key
    // order, equal keys after the earlier one.
    queue(0, 9, true);
    queue(1, 6, true);
    queue(2, 2, true);
    queue(3, 6, true);
    // Key 0 takes the first queued entry with a key of at least 0, the lowest: 2, then 6, then 6.
    for (int i = 0; i < 4; i++) FinishCurrentPacket(g.device, true);
    EXPECT_EQ(g.events, (std::vector<std::string>{"startio:9", "startio:2", "startio:6", "startio:6"}));
    NtClose(h);
}

// ---- A three-device stack for completion routines ----

std::vector<std::string> completions;
// Global so the captureless dispatch lambda can reach it.
PDEVICE_OBJECT midDevice;
// Logs context, then @top or @mid, then +pending when the layer below returned pending; "stop"
// keeps the packet by returning STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    const char* who = static_cast<const char*>(context);
    completions.push_back(std::string(who) + (device == g.device ? "@top" : "@mid") +
                          (irp->PendingReturned ? "+pending" : ""));
    // Passing pending on up, as each completion routine must when a lower driver pended.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return std::string(who) == "stop" ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_CONTINUE_COMPLETION;
}

TEST_F(Io, CompletionRoutinesRunBottomUpWithTheirOwnDevice)
{
    // mid (over direct) and top (g.device) pass requests down with a
    // completion routine; the bottom pends, the test completes it.
    static PIRP bottomIrp;
    // Static so the captureless lambda can read it; set before each pass.
    static const char* topContext;
    bottomIrp = nullptr;
    completions.clear();
    // Captureless, so it converts to the function pointer the slot needs.
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
        if (device == g.direct) {
            IoMarkIrpPending(irp);
            bottomIrp = irp;
            return STATUS_PENDING;
        }
        // The copy gives the lower driver the same parameters as this layer.
        IoCopyCurrentIrpStackLocationToNext(irp);
        bool top = device == g.device;
        // Registered for success, error and cancel alike.
        IoSetCompletionRoutine(irp, Record, const_cast<char*>(top ? topContext : "mid"), TRUE, TRUE, TRUE);
        return IoCallDriver(top ? midDevice : g.direct, irp);
    };
    PDEVICE_OBJECT mid;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &mid), STATUS_SUCCESS);
    midDevice = mid;
    // Attaching mid returns direct; attaching the buffered device returns mid, by then the top of
    // the stack.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(mid, g.direct), g.direct);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(g.device, g.direct), mid);
    // Three locations: one each for direct, mid and the buffered device on top.
    EXPECT_EQ(g.device->StackSize, 3);

    for (const char* ctx : {"top", "stop"}) {
        SCOPED_TRACE(ctx);
        topContext = ctx;
        completions.clear();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(1, METHOD_NEITHER), g.device, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &iosb);
        EXPECT_EQ(IoCallDriver(g.device, irp), STATUS_PENDING);
        ASSERT_EQ(bottomIrp, irp);
        // Completing at the bottom runs mid's routine first, then top's.
        Complete(irp, STATUS_SUCCESS, 42);
        EXPECT_EQ(completions, (std::vector<std::string>{"mid@mid+pending", std::string(ctx) + "@top+pending"}));
        if (std::string(ctx) == "stop") {
            // The top driver kept the packet: nothing was reported yet.
            EXPECT_EQ(KeReadStateEvent(&event), 0);
            // After "stop" the packet is the test's; the sequence here is expected to end in
            // MULTIPLE_IRP_COMPLETE_REQUESTS.
            EXPECT_EQ(BugCheckOf([&] { IoFreeIrp(irp); IoCompleteRequest(irp, IO_NO_INCREMENT); }),
                      ULONG(MULTIPLE_IRP_COMPLETE_REQUESTS));
            continue;
        }
        EXPECT_NE(KeReadStateEvent(&event), 0);
        EXPECT_EQ(iosb.Information, 42u);
    }
    // Detached and deleted so Unload finds only the driver's two devices.
    IoDetachDevice(mid);
    IoDetachDevice(g.direct);
    IoDeleteDevice(mid);
}

TEST_F(Io, SynchronousHandleWaitsForPendingReadAndKeepsPosition)
{
    HANDLE h = Open(u"\\Device\\IoTest0");
    g.pendReads = true;  // finished by a system worker thread
    UCHAR buffer[10] = {};
    IO_STATUS_BLOCK iosb{};
    // A synchronous handle waits for the worker's completion before returning.
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 10, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g.events.back(), "worker");
    EXPECT_EQ(buffer[9], 'w');
    FILE_POSITION_INFORMATION pos{};
    EXPECT_EQ(NtQueryInformationFile(h, &iosb, &pos, sizeof(pos), FilePositionInformation), STATUS_SUCCESS);
    // The position moved by the 10 bytes read.
    EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 10);
    NtClose(h);

    // Direct I/O: the driver writes the caller's pages; the offset comes
    // from the file position.
    h = Open(u"\\Device\\IoTestDirect");
    // Read at 0x41, so every byte returned is 0x41.
    pos.CurrentByteOffset.QuadPart = 0x41;
    EXPECT_EQ(NtSetInformationFile(h, &iosb, &pos, sizeof(pos), FilePositionInformation), STATUS_SUCCESS);
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 4, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 0x41);
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, 4, nullptr, nullptr), STATUS_SUCCESS);
    // The first read moved the position by 4, so the second reads at 0x45.
    EXPECT_EQ(buffer[3], 0x45);
    NtClose(h);
}

TEST_F(Io, KernelCallerGetsDeviceByNameAndBuildsRequests)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\IoTest0");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    // Opened as the system process; its handle is already closed, so cleanup has run and close
    // comes with the last reference.
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, g.device);
    EXPECT_EQ(g.createdOwner, PsInitialSystemProcess);
    EXPECT_EQ(g.events, (std::vector<std::string>{"create", "cleanup"}));  // its handle is already gone
    UCHAR in[3] = {1, 2, 3}, out[6] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(Ioctl(kEcho, METHOD_BUFFERED), device, in, 3, out, 6, FALSE, &event,
                                             &iosb);
    // The echo completes in its dispatch, so the call returns STATUS_SUCCESS directly.
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    // out[5] is in[5 % 3] + 1 = 3 + 1 = 4.
    EXPECT_EQ(out[5], 4);
    EXPECT_EQ(iosb.Information, 6u);
    ObDereferenceObject(file);
    // Dropping the file reference is what sends close.
    EXPECT_EQ(g.events.back(), "close");
}

TEST_F(Io, ErrorLogEntryBecomesAnEventLogRecord)
{
    auto folder = std::filesystem::temp_directory_path() / ("io-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    nt::EventLogOpen(folder.string());
    nt::EventLogClear();
    const char16_t text[] = u"disk 3";
    // The packet, four bytes for DumpData[1] beyond the packet's own element, then the string with
    // its null: 7 units, 14 bytes.
    UCHAR size = UCHAR(sizeof(IO_ERROR_LOG_PACKET) + 4 + sizeof(text));
    // A size the allocator refuses gets null rather than a packet.
    EXPECT_EQ(IoAllocateErrorLogEntry(g.device, 241), nullptr);
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(g.device, size));
    ASSERT_NE(p, nullptr);
    p->ErrorCode = NTSTATUS(0xC0040007);
    p->UniqueErrorValue = 77;
    p->DumpDataSize = 8;
    p->DumpData[0] = 0x11223344;
    p->DumpData[1] = 0x55667788;
    p->NumberOfStrings = 1;
    // The string follows straight after the two dump words.
    p->StringOffset = USHORT(sizeof(IO_ERROR_LOG_PACKET) + 4);
    std::memcpy(reinterpret_cast<char*>(p) + p->StringOffset, text, sizeof(text));
    IoWriteErrorLogEntry(p);
    auto records = nt::EventLogRead();
    // Closed before the folder is removed.
    nt::EventLogCloseFile();
    std::filesystem::remove_all(folder);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, u"IoTestDrv");
    EXPECT_EQ(records[0].eventId, 0xC0040007u);
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].uniqueValue, 77u);
    EXPECT_EQ(records[0].strings, std::vector<std::u16string>{u"disk 3"});
    ASSERT_EQ(records[0].data.size(), 8u);
    // The record's bytes keep the packet's memory order, so on a little-endian host the first is
    // 0x44, the low byte of DumpData[0].
    EXPECT_EQ(records[0].data[0], 0x44);
}

}  // namespace

namespace {
std::vector<std::string> TraceLines;
// Collects each trace line as a test sink.
void CatchTraceLine(const char* line) { TraceLines.push_back(line); }
}  // namespace

TEST(KernelTrace, TopicsByName)
{
    struct {
        const char* text;
        ULONG topics;
    } cases[] = {
        {"", 0},
        {"irp", KD_TRACE_IRP},
        {"irp,dpc", KD_TRACE_IRP | KD_TRACE_DPC},
        {"wait int", KD_TRACE_WAIT | KD_TRACE_INT},
        {"all", KD_TRACE_ALL},
        {"irps,dp,,bogus", 0},  // only whole words count
        {"dpc,", KD_TRACE_DPC},
    };
    // Words may be split by commas or spaces; an empty word is skipped, and a partial or unknown
    // word makes the result 0.
    for (const auto& c : cases) EXPECT_EQ(KdTraceTopicsFromText(c.text), c.topics) << c.text;
}

// One line per call, its return, completion and cancel, naming the IRP, the
// major function, the status and the IRQL; nothing while the topic is off.
TEST_F(Io, TraceShowsEachCallCompletionAndCancelOnlyWhileOn)
{
    TraceLines.clear();
    KdSetTraceSink(CatchTraceLine);
    HANDLE h = Open(u"\\??\\IOTEST0", 0);
    // No topic is on, so opening traces nothing.
    EXPECT_TRUE(TraceLines.empty());  // off by default

    // Only the IRP topic, for just the request and its cancel.
    KdSetTraceTopics(KD_TRACE_IRP);
    HANDLE event = Event();
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NtDeviceIoControlFile(h, event, nullptr, nullptr, &iosb, Ioctl(kPend, METHOD_BUFFERED), nullptr, 0,
                                    nullptr, 0),
              STATUS_PENDING);
    IO_STATUS_BLOCK cancelIosb{};
    EXPECT_EQ(NtCancelIoFile(h, &cancelIosb), STATUS_SUCCESS);
    // Turned off before the closes, so their packets add no lines.
    KdSetTraceTopics(0);
    NtClose(event);
    NtClose(h);
    KdSetTraceSink(nullptr);

    std::vector<std::string> kinds;
    for (const std::string& line : TraceLines) {
        EXPECT_EQ(line.rfind("ktrace irp: ", 0), 0u) << line;
        EXPECT_NE(line.find(" irql "), std::string::npos) << line;
        // The kind is the word after the 12-character "ktrace irp: " prefix.
        kinds.push_back(line.substr(12, line.find(' ', 12) - 12));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"call", "call", "cancel", "complete"}));
    ASSERT_EQ(TraceLines.size(), 4u);
    EXPECT_NE(TraceLines[0].find(" DEVICE_CONTROL device "), std::string::npos) << TraceLines[0];
    // 0x00000103 is STATUS_PENDING, what DispatchControl returned.
    EXPECT_NE(TraceLines[1].find("returned 0x00000103"), std::string::npos) << TraceLines[1];
    EXPECT_NE(TraceLines[2].find("cancel routine called"), std::string::npos) << TraceLines[2];
    // 0xC0000120 is STATUS_CANCELLED, from CancelHeld's completion.
    EXPECT_NE(TraceLines[3].find("DEVICE_CONTROL status 0xC0000120"), std::string::npos) << TraceLines[3];
}
