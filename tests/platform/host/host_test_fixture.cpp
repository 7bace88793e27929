// The machine-host tests' shared set-up: the test's driver (device
// "\\.\HostTest") and what the tests do with the requests it holds, the
// machine and host a test program serves its clients from, and the ways a
// test speaks the host's protocol itself.
#include "tests/platform/host/host_test_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/host/host_server.h"
#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"

namespace hostfixture {

// The byte pattern wraps through uint8_t: i = 5 gives 35, and i = 4096 gives 4096*7 + 1, which
// truncates to 1, so each 4 KiB block is shifted by one from the last.
uint8_t OutputByte(size_t i) { return uint8_t(i * 7 + i / 4096); }

// ---- The driver ----

std::mutex pendingLock;
// PEND requests, held until CompletePending or their cancellation; guarded by pendingLock like the
// other lists.
std::vector<PIRP> pending;
std::vector<PIRP> held;  // out-direct requests the test writes into
std::vector<PIRP> dmaQueue;  // transfers the engine has not started
// HOLD_RING requests, each with the MDLs that keep its ring's pages locked until cancelled.
std::vector<HeldRing> rings;

void UnlockRing(HeldRing& ring)
{
    // Every piece was locked by MmProbeAndLockPages, so each is unlocked before its MDL is freed;
    // the list is then cleared so a second call does nothing.
    for (PMDL mdl : ring.pieces) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    ring.pieces.clear();
}

void CancelRing(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock is released at once, so the list lock and completion below never run
    // while it is held.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // If the request is no longer listed, the ring stays with no pieces and only the completion
    // happens.
    HeldRing ring{irp, {}};
    {
        std::lock_guard<std::mutex> g(pendingLock);
        for (auto it = rings.begin(); it != rings.end(); ++it)
            if (it->irp == irp) {
                ring = *it;
                rings.erase(it);
                break;
            }
    }
    UnlockRing(ring);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}
// Counted so tests can see how many cleanup and cancel calls the driver received.
std::atomic<int> cleanups{0}, cancels{0};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> g(pendingLock);
        // One cancel routine serves PEND, HOLD_OUT_DIRECT and DMA requests, so the request is
        // removed from whichever list holds it.
        std::erase(pending, irp);
        std::erase(held, irp);
        std::erase(dmaQueue, irp);
    }
    cancels++;
    Complete(irp, STATUS_CANCELLED, 0);
}

// Also serves IRP_MJ_CLOSE; both simply succeed.
NTSTATUS Open(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp)
{
    cleanups++;
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HT_ECHO_BUFFERED: {
        // Input and output share SystemBuffer, so the 64 bytes are copied first and then written
        // back reversed.
        if (in != 64 || out != 64) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        UCHAR copy[64];
        std::memcpy(copy, system, 64);
        for (int i = 0; i < 64; i++) system[i] = copy[63 - i];
        return Complete(irp, STATUS_SUCCESS, 64);
    }
    case IOCTL_HT_ECHO_IN_DIRECT: {
        auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // The caller's output buffer, described by the MDL, must hold exactly the input bytes; any
        // difference or length mismatch fails with no output.
        bool same = in == out && std::memcmp(data, system, in) == 0;
        return Complete(irp, same ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, same ? out : 0);
    }
    case IOCTL_HT_ECHO_OUT_DIRECT: {
        auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // Reversed input, bounded by both lengths; Information still reports the full output
        // length even when the input is shorter.
        for (ULONG i = 0; i < out && i < in; i++) data[i] = system[in - 1 - i];
        return Complete(irp, STATUS_SUCCESS, out);
    }
    case IOCTL_HT_ECHO_NEITHER: {
        auto* from = static_cast<const UCHAR*>(s->Parameters.DeviceIoControl.Type3InputBuffer);
        auto* to = static_cast<UCHAR*>(irp->UserBuffer);
        // Both buffers are caller addresses, so probing and copying run under SehTry and a bad
        // address becomes the returned status.
        NTSTATUS status = SehTry([&] {
            ProbeForRead(from, in, 1);
            ProbeForWrite(to, out, 1);
            for (ULONG i = 0; i < in && i < out; i++) to[i] = from[in - 1 - i];
        });
        return Complete(irp, status, NT_SUCCESS(status) ? out : 0);
    }
    case IOCTL_HT_PATTERN_OUT_DIRECT: {
        auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        for (ULONG i = 0; i < out; i++) data[i] = OutputByte(i);
        return Complete(irp, STATUS_SUCCESS, out);
    }
    case IOCTL_HT_PEND: {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPending);
        std::lock_guard<std::mutex> g(pendingLock);
        pending.push_back(irp);
        return STATUS_PENDING;
    }
    case IOCTL_HT_POKE: {
        auto* from = static_cast<const ULONG_PTR*>(s->Parameters.DeviceIoControl.Type3InputBuffer);
        volatile ULONG onStack = 0;
        NTSTATUS status = SehTry([&] {
            ProbeForRead(from, sizeof *from, 1);
            // HT_POKE_OWN_STACK selects the local word; any other value is taken as the address to
            // write.
            auto* word = *from == HT_POKE_OWN_STACK ? const_cast<ULONG*>(&onStack) : reinterpret_cast<ULONG*>(*from);
            ProbeForWrite(word, sizeof *word, 1);
            *word = 0x600D;
        });
        return Complete(irp, status, 0);
    }
    case IOCTL_HT_HOLD_OUT_DIRECT: {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPending);
        std::lock_guard<std::mutex> g(pendingLock);
        held.push_back(irp);
        return STATUS_PENDING;
    }
    case IOCTL_HT_HOLD_RING: {
        // The input record holds two ULONGs: the ring's address and its length in bytes.
        if (in < 2 * sizeof(ULONG)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto* record = reinterpret_cast<ULONG*>(system);
        auto* ring = reinterpret_cast<UCHAR*>(ULONG_PTR(record[0]));
        const ULONG length = record[1];
        // The ring is split into 16 MiB pieces: a 40 MiB ring gives pieces of 16, 16 and 8 MiB.
        constexpr ULONG kPiece = 16u << 20;  // within what one MDL describes
        HeldRing held{irp, {}};
        for (ULONG done = 0; done < length; done += kPiece) {
            PMDL mdl = IoAllocateMdl(ring + done, std::min(kPiece, length - done), FALSE, FALSE, nullptr);
            // Locked for write access in the requestor's mode; a failed allocation is reported as
            // insufficient resources.
            NTSTATUS status = mdl ? SehTry([&] { MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess); })
                                  : STATUS_INSUFFICIENT_RESOURCES;
            if (!NT_SUCCESS(status)) {
                if (mdl) IoFreeMdl(mdl);
                // Pieces already locked are released before the failure is completed.
                UnlockRing(held);
                return Complete(irp, status, 0);
            }
            held.pieces.push_back(mdl);
        }
        // A zero length produces no pieces and is refused.
        if (held.pieces.empty()) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        // Marked pending and given its cancel routine before it becomes visible in the list.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelRing);
        std::lock_guard<std::mutex> g(pendingLock);
        rings.push_back(held);
        return STATUS_PENDING;
    }
    case IOCTL_HT_DMA: {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPending);
        std::lock_guard<std::mutex> g(pendingLock);
        dmaQueue.push_back(irp);
        return STATUS_PENDING;
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// The machine's shutdown unloads the driver, so its objects go with the
// machine.
void Unload(PDRIVER_OBJECT driver)
{
    // Only the link is named here; the loop below deletes devices until the driver has none.
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\HostTest");
    IoDeleteSymbolicLink(&link);
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HostTest");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\HostTest");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // Buffered I/O makes requests arrive with their data in SystemBuffer.
    device->Flags |= DO_BUFFERED_IO;
    // The device accepts opens only once this flag is cleared.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) return status;
    // Close shares Open's handler, since both just complete with success.
    driver->MajorFunction[IRP_MJ_CREATE] = Open;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = Open;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

size_t PendingCount()
{
    std::lock_guard<std::mutex> g(pendingLock);
    return pending.size();
}

// Completes every held request with 'value' as its output.
void CompletePending(ULONG value)
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> g(pendingLock);
        // The list is taken under the lock and emptied, so completing happens outside it and
        // cannot deadlock with CancelPending, which takes the same lock.
        irps.swap(pending);
    }
    for (PIRP irp : irps) {
        // IoSetCancelRoutine returns null when the cancel routine was already claimed; that
        // request is left to CancelPending.
        if (!IoSetCancelRoutine(irp, nullptr)) continue;  // being cancelled
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof value);
        Complete(irp, STATUS_SUCCESS, sizeof value);
    }
}

size_t HeldCount()
{
    std::lock_guard<std::mutex> g(pendingLock);
    return held.size();
}

// A DPC writes 'value' into the first word of the held request's locked
// buffer, as a board's interrupt path fills a capture or record ring.
KDPC ringDpc;
std::atomic<bool> ringWritten{false};

void WriteRing(PKDPC, PVOID context, PVOID irp, PVOID)
{
    auto* mdl = static_cast<PIRP>(irp)->MdlAddress;
    auto* data = static_cast<ULONG*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    // Release order makes the value visible before ringWritten reports it.
    __atomic_store_n(data, ULONG(reinterpret_cast<ULONG_PTR>(context)), __ATOMIC_RELEASE);
    ringWritten = true;
}

void WriteHeldByDpc(ULONG value)
{
    PIRP irp;
    {
        std::lock_guard<std::mutex> g(pendingLock);
        // Takes the oldest held request; held must not be empty.
        irp = held.front();
    }
    ringWritten = false;
    // The value travels in the DPC's context pointer, and the request is passed as its first
    // argument.
    KeInitializeDpc(&ringDpc, WriteRing, reinterpret_cast<PVOID>(ULONG_PTR(value)));
    KeInsertQueueDpc(&ringDpc, irp, nullptr);
}

void CompleteHeld()
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> g(pendingLock);
        irps.swap(held);
    }
    // Held requests complete with 4096 bytes of output unless their cancellation has already
    // begun.
    for (PIRP irp : irps)
        if (IoSetCancelRoutine(irp, nullptr)) Complete(irp, STATUS_SUCCESS, 4096);
}

// ---- The machine host ----

std::string folder;

void HostEnvironment::SetUp()
{
    w32host::StayEmbedded();
    // Each test process gets its own folder, named by its pid, cleared of any leftovers before
    // boot.
    folder = (std::filesystem::temp_directory_path() / ("host-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    nt::MachineOptions options;
    options.folder = folder;
    options.clock = nt::ClockMode::Real;  // clients wait in real time
    // Only the test's own driver is created, below.
    options.loadDrivers = false;
    ASSERT_EQ(nt::Machine::Boot(options), STATUS_SUCCESS);
    PDRIVER_OBJECT driver;
    ASSERT_EQ(IoCreateDriver(u"HostTest", DriverEntry, &driver), STATUS_SUCCESS);
    std::string why;
    ASSERT_TRUE(host::StartServer(nt::Machine::Folder(), &why)) << why;
    // The folder the machine actually uses replaces the requested one, since clients and sockets
    // are found there.
    folder = nt::Machine::Folder();
}

void HostEnvironment::TearDown()
{
    host::StopServer();
    if (nt::Machine::Running()) nt::Machine::Shutdown();
    // Removes the machine's folder with everything the host left in it.
    std::filesystem::remove_all(folder);
}

// The child is told the machine's folder so it can find the host.
hosttest::Child Client(std::vector<std::string> args) { return hosttest::Child(HOST_CLIENT_PATH, args, folder); }

// ---- The protocol spoken by the test itself ----

int RawConnection()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The socket path is the machine folder plus host.sock; snprintf truncates a folder too long
    // for sun_path.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/host.sock", folder.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ReceiveLimit(int fd, long seconds)
{
    // Limits each blocking receive on fd, so a host that never answers fails the call instead of
    // hanging it.
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::vector<uint8_t> Hello(uint32_t token, const std::u16string& image)
{
    hostproto::Writer w;
    // Version, 1, the token (0 for a new client), 0, then the image name.
    w.U32(hostproto::kVersion).U32(1).U32(token).U32(0).Text(image);
    return w.Body();
}

Heard Hear(int fd, NTSTATUS* status)
{
    pollfd q{fd, POLLIN, 0};
    // A zero timeout: only what has already arrived counts.
    if (::poll(&q, 1, 0) != 1) return Heard::Nothing;
    hostproto::Header h{};
    // The header is peeked, not consumed, so a long reply stays whole for a later reader.
    if (::recv(fd, &h, sizeof h, MSG_PEEK | MSG_DONTWAIT) != ssize_t(sizeof h)) return Heard::Nothing;
    // Bodies over 4096 bytes are left unread and reported as a long reply.
    if (h.length > 4096) return Heard::Long;
    uint16_t call;
    // A short answer is read whole; its first 32-bit word is the status, and a failed receive or a
    // body under 4 bytes reads as STATUS_UNSUCCESSFUL.
    std::vector<uint8_t> body;
    *status = hostproto::Receive(fd, &call, &body) && body.size() >= 4 ? NTSTATUS(Reader(body.data(), body.size()).U32())
                                                                        : STATUS_UNSUCCESSFUL;
    return Heard::Short;
}

}  // namespace hostfixture
