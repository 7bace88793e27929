// The machine-host tests' shared set-up: the test's driver and the
// requests it holds, the machine and host a program's clients are served
// from (HostEnvironment, registered by each program that serves from it),
// and clients that speak the host's protocol themselves.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_protocol.h"
#include "platform/nt/kernel.h"
#include "platform/nt/nt_internal.h"
#include "tests/platform/host/child_process.h"
#include "tests/platform/host/host_test_driver.h"

namespace hostfixture {

using hostproto::Reader;
using hostproto::Writer;

// ---- The driver (device "\\.\HostTest"; its control codes in host_test_driver.h) ----

// Guards the lists of requests the driver holds.
extern std::mutex pendingLock;
extern std::vector<PIRP> pending;   // PEND requests, until completed or cancelled
extern std::vector<PIRP> held;      // out-direct requests the test writes into
extern std::vector<PIRP> dmaQueue;  // transfers the engine has not started
struct HeldRing {
    PIRP irp;
    std::vector<PMDL> pieces;
};
extern std::vector<HeldRing> rings;
extern std::atomic<int> cleanups, cancels;

// The byte at 'i' of every output a PATTERN_OUT_DIRECT request writes.
uint8_t OutputByte(size_t i);

void UnlockRing(HeldRing& ring);
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
void CancelPending(PDEVICE_OBJECT, PIRP irp);
NTSTATUS Open(PDEVICE_OBJECT, PIRP irp);
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING);
size_t PendingCount();
// Completes every held PEND request with 'value' as its output.
void CompletePending(ULONG value);
size_t HeldCount();
// A DPC writes 'value' into the first word of the held request's locked
// buffer, as a board's interrupt path fills a capture or record ring.
extern std::atomic<bool> ringWritten;
void WriteHeldByDpc(ULONG value);
void CompleteHeld();

// ---- The machine host ----

// The machine's folder, where the host's socket lies.
extern std::string folder;

// Boots a machine on the real clock (clients wait in real time) with the
// test's driver, and serves it; stopped and removed at the end.
class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// A client of the host test's own program (HOST_CLIENT_PATH).
hosttest::Child Client(std::vector<std::string> args);

// ---- The protocol spoken by the test itself ----

// A connection to the host's socket in 'folder', or -1.
int RawConnection();
// How long a receive may wait for the host's answer.
void ReceiveLimit(int fd, long seconds);
std::vector<uint8_t> Hello(uint32_t token, const std::u16string& image = u"fuzz");

struct RawClient {
    int fd = -1;
    int arenaFd = -1;
    uint32_t token = 0, arena = 0, arenaSize = 0;
    NTSTATUS helloStatus = STATUS_UNSUCCESSFUL;

    explicit RawClient(const std::u16string& image = u"fuzz")
    {
        fd = RawConnection();
        if (fd < 0) return;
        ReceiveLimit(fd, 60);
        uint16_t call;
        std::vector<uint8_t> body;
        if (!hostproto::Send(fd, hostproto::kHello, Hello(0, image)) || !hostproto::Receive(fd, &call, &body, &arenaFd))
            return;
        Reader r(body.data(), body.size());
        helloStatus = NTSTATUS(r.U32());
        token = r.U32();
        r.U32(), r.U32();
        arena = r.U32();
        arenaSize = r.U32();
    }
    ~RawClient() { Close(); }
    void Close()
    {
        if (fd >= 0) ::close(fd);
        if (arenaFd >= 0) ::close(arenaFd);
        fd = arenaFd = -1;
    }
    bool Send(uint16_t call, const Writer& w) { return hostproto::Send(fd, call, w.Body()); }
    // The reply's status; the rest stays in *body.
    NTSTATUS Answer(std::vector<uint8_t>* body, Reader* rest = nullptr, int* receivedFd = nullptr)
    {
        uint16_t call;
        if (!hostproto::Receive(fd, &call, body, receivedFd)) return STATUS_UNSUCCESSFUL;
        Reader r(body->data(), body->size());
        NTSTATUS status = NTSTATUS(r.U32());
        if (rest) *rest = r;
        return status;
    }
    uint32_t Open(const std::u16string& name, ACCESS_MASK access, ULONG options)
    {
        Writer w;
        w.U32(access).U32(0x40 /* case-insensitive */).U32(0).U32(1).Text(name);
        w.U32(0).I64(0).U32(0).U32(7).U32(FILE_OPEN).U32(options);
        std::vector<uint8_t> body;
        Reader r(nullptr, 0);
        if (!Send(hostproto::kCreateFile, w) || Answer(&body, &r) != STATUS_SUCCESS) return 0;
        return r.U32();
    }
    // An asynchronous transfer into the arena at 'offset'; the reply is left unread.
    bool SendTransfer(uint32_t file, uint32_t offset, uint32_t length)
    {
        Writer w;
        w.U32(file).U32(IOCTL_HT_DMA).U32(0).Bytes(nullptr, 0).U32(0).U32(0);
        w.U32(1).U32(length).Bytes(nullptr, 0).U32(arena + offset).U32(1);
        return Send(hostproto::kDeviceIoControl, w);
    }
    // The token of a request the host answered as pending (0 if not).
    uint32_t PendingToken(NTSTATUS* status = nullptr)
    {
        std::vector<uint8_t> body;
        Reader r(nullptr, 0);
        NTSTATUS s = Answer(&body, &r);
        if (status) *status = s;
        return s == STATUS_PENDING ? r.U32() : 0;
    }
    NTSTATUS Await(uint32_t token)
    {
        Writer w;
        w.U32(token);
        std::vector<uint8_t> body;
        return Send(hostproto::kAwaitRequest, w) ? Answer(&body) : STATUS_UNSUCCESSFUL;
    }
    // An asynchronous request the driver holds, its output 'length' bytes
    // of the host's: the status it got.
    NTSTATUS Pend(uint32_t device, uint32_t length)
    {
        Writer w;
        w.U32(device).U32(IOCTL_HT_PEND).U32(0).Bytes(nullptr, 0).U32(0).U32(0);
        w.U32(1).U32(length).Bytes(nullptr, 0).U32(0).U32(1);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (Send(hostproto::kDeviceIoControl, w)) PendingToken(&status);
        return status;
    }
    NTSTATUS Notify(uint32_t directory, uint32_t length)
    {
        Writer w;
        w.U32(directory).U32(length).U32(0x3).U32(0).U32(0).U32(1);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (Send(hostproto::kNotifyChangeDirectory, w)) PendingToken(&status);
        return status;
    }
};

// A client of many threads, each with its own connection, for calls sent
// at once whose answers are heard as they come.
struct ThreadedClient {
    RawClient client;
    uint32_t device = 0;
    std::vector<int> fds;
    // 'options': the device's open options (FILE_SYNCHRONOUS_IO_NONALERT:
    // its requests in turn, each waiting for the one before).
    explicit ThreadedClient(int threads, ULONG options = 0)
    {
        if (client.helloStatus != STATUS_SUCCESS) return;
        device = client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, options);
        for (int i = 0; i < threads; i++) {
            int fd = RawConnection();
            ReceiveLimit(fd, 60);
            uint16_t call;
            std::vector<uint8_t> body;
            int arenaFd = -1;
            if (fd < 0 || !hostproto::Send(fd, hostproto::kHello, Hello(client.token)) ||
                !hostproto::Receive(fd, &call, &body, &arenaFd)) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (arenaFd >= 0) ::close(arenaFd);
            fds.push_back(fd);
        }
    }
    ~ThreadedClient() { End(); }
    bool Ready(int threads) const { return device != 0 && int(fds.size()) == threads; }
    void End()
    {
        for (int fd : fds) ::close(fd);
        fds.clear();
        client.Close();
    }
    // A synchronous device control on connection 'i' whose output of
    // 'length' bytes is the host's copy.
    bool Control(size_t i, ULONG code, uint32_t length)
    {
        Writer w;
        w.U32(device).U32(code).U32(0).Bytes(nullptr, 0).U32(0).U32(0);
        w.U32(1).U32(length).Bytes(nullptr, 0).U32(0).U32(hostproto::kSynchronous);
        return hostproto::Send(fds[i], hostproto::kDeviceIoControl, w.Body());
    }
};

// What came on a connection so far: nothing, a short answer (its status
// taken), or the start of a long reply (left unread).
enum class Heard { Nothing, Short, Long };
Heard Hear(int fd, NTSTATUS* status);

}  // namespace hostfixture
