// One machine, many processes: this test program boots a machine with a
// small driver, serves it as a machine host, and starts client programs
// (host_client) that attach to it. Named objects, handles, device requests
// and the end of a client process are checked across the processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/host/host_server.h"
#include "platform/nt/kernel.h"
#include "platform/nt/machine.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_syscall.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"
#include "tests/platform/host/child_process.h"
#include "tests/platform/host/host_test_driver.h"
#include "tests/platform/host/host_test_fixture.h"

namespace {

// The driver, the machine host and the protocol clients are the host
// tests' shared set-up.
using namespace hostfixture;

// The transfer engine: takes each queued transfer once it cannot be
// cancelled any more, fills its whole locked buffer 'passes' times (a
// board's DMA, which runs to its end whoever waits for it) and completes it.
// While held it takes nothing: a test that needs a transfer still pending
// when the host answers holds it, or a fast engine would finish it first.
struct DmaEngine {
    std::atomic<bool> stop{false};
    std::atomic<bool> holding{false};
    std::atomic<int> started{0}, finished{0};
    int passes = 4;
    std::thread thread;
    explicit DmaEngine(int passesEach, bool hold = false)
        : holding(hold), passes(passesEach), thread([this] { Run(); })
    {
    }
    ~DmaEngine()
    {
        stop = true;
        thread.join();
    }
    void Run()
    {
        while (!stop || !Idle()) {
            PIRP irp = nullptr;
            if (!holding || stop) {
                std::lock_guard<std::mutex> g(pendingLock);
                if (!dmaQueue.empty()) {
                    irp = dmaQueue.front();
                    dmaQueue.erase(dmaQueue.begin());
                }
            }
            if (!irp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (!IoSetCancelRoutine(irp, nullptr)) continue;  // being cancelled
            started++;
            auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            ULONG length = MmGetMdlByteCount(irp->MdlAddress);
            for (int pass = 0; pass < passes; pass++) std::memset(data, 0x40 + pass, length);
            Complete(irp, STATUS_SUCCESS, length);
            finished++;
        }
    }
    bool Idle()
    {
        std::lock_guard<std::mutex> g(pendingLock);
        return dmaQueue.empty();
    }
};

// A driver image built into the host for the service manager to load: its
// device is there while it is loaded.
std::atomic<int> serviceDriverLoads{0};

void ServiceDriverUnload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\HostSvc");
    IoDeleteSymbolicLink(&link);
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS ServiceDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HostSvc");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\HostSvc");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = Open;
    driver->MajorFunction[IRP_MJ_CLOSE] = Open;
    driver->DriverUnload = ServiceDriverUnload;
    serviceDriverLoads++;
    return STATUS_SUCCESS;
}
NT_REGISTER_DRIVER_IMAGE("HostSvc.sys", ServiceDriverEntry);

const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

TEST(MachineHost, SocketIsTheOwnersOnly)
{
    struct stat st;
    ASSERT_EQ(::stat((folder + "/host.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MachineHost, NamedEventSetInOneClientReleasesAWaitInAnother)
{
    // The test's own process makes the event, so the waiter finds it made.
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, "HostTestGo");
    ASSERT_NE(made, nullptr);
    hosttest::Child waiter = Client({"wait", "HostTestGo", "60000"});
    ASSERT_TRUE(waiter.Started());
    ASSERT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_TIMEOUT);
    hosttest::Child setter = Client({"set", "HostTestGo"});
    EXPECT_EQ(setter.Line(), "set");
    EXPECT_EQ(waiter.Line(), "signalled");
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(setter.Wait(), 0);
    // And the drivers' side sees the same object: the test's handle is signalled.
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);
    CloseHandle(made);
}

TEST(MachineHost, WaitInAClientTimesOut)
{
    hosttest::Child waiter = Client({"wait", "HostTestNever", "300"});
    EXPECT_EQ(waiter.Line(), "timeout");
    EXPECT_EQ(waiter.Wait(), 1);
}

TEST(MachineHost, HandleValuesOfOneClientAreInvalidInAnother)
{
    hosttest::Child holder = Client({"hold", "HostTestStop"});
    std::string value = holder.Line();
    ASSERT_FALSE(value.empty());
    hosttest::Child poker = Client({"poke", value});
    EXPECT_EQ(poker.Line(), "error " + std::to_string(ERROR_INVALID_HANDLE));
    EXPECT_EQ(poker.Wait(), 0);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "HostTestStop");
    SetEvent(stop);
    EXPECT_EQ(holder.Line(), "untouched");
    EXPECT_EQ(holder.Wait(), 0);
    CloseHandle(stop);
}

void NothingDpc(PKDPC, PVOID, PVOID, PVOID) {}

ULONGLONG UnchargedDpcs()
{
    SYSTEM_INTERRUPT_RUN_TIME records[16];
    ULONG needed = 0;
    EXPECT_EQ(NtQuerySystemInformation(SystemInterruptRunTimeInformation, records, sizeof records, &needed),
              STATUS_SUCCESS);
    for (ULONG i = 0; i < needed / sizeof records[0]; ++i)
        if (records[i].Vector == 0) return records[i].Dpcs;
    return 0;
}

TEST(MachineHost, AClientReadsTheKernelsInterruptAccounts)
{
    // DPCs a thread queues are charged to no vector (vector 0).
    static KDPC dpc;
    KeInitializeDpc(&dpc, NothingDpc, nullptr);
    for (int i = 0; i < 5; ++i) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
    }
    const ULONGLONG before = UnchargedDpcs();
    ASSERT_GE(before, 5u);
    hosttest::Child client = Client({"runtimes"});
    const std::string line = client.Line();
    ASSERT_EQ(line.rfind("dpcs ", 0), 0u) << line;
    const ULONGLONG seen = std::strtoull(line.c_str() + 5, nullptr, 10);
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, UnchargedDpcs());
    EXPECT_EQ(client.Wait(), 0);
}

TEST(MachineHost, SemaphoreCountsAcrossTheProcessAndTheHost)
{
    HANDLE s = CreateSemaphoreA(nullptr, 2, 1000, "HostTestCount");
    hosttest::Child counter = Client({"count", "HostTestCount", "3"});
    EXPECT_EQ(counter.Line(), "count 5");
    EXPECT_EQ(counter.Wait(), 0);
    CloseHandle(s);
}

TEST(MachineHost, ASectionIsSharedByTwoClientsAndADriver)
{
    hosttest::Child writer = Client({"put", "HostTestShared", "0", "from the first", "HostTestSectionDone", "200"});
    ASSERT_EQ(writer.Line(), "put");
    hosttest::Child reader = Client({"get", "HostTestShared", "0"});
    EXPECT_EQ(reader.Line(), "from the first");
    EXPECT_EQ(reader.Wait(), 0);
    // A driver's view of the same section, in kernel mode.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\BaseNamedObjects\\HostTestShared");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section;
    ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa), STATUS_SUCCESS);
    PVOID base = nullptr;
    SIZE_T size = 0;
    ASSERT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, nullptr, &size, ViewShare, 0,
                                 PAGE_READWRITE),
              STATUS_SUCCESS);
    EXPECT_STREQ(static_cast<char*>(base), "from the first");
    std::strcpy(static_cast<char*>(base) + 200, "from the driver");
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, "HostTestSectionDone");
    SetEvent(done);
    EXPECT_EQ(writer.Line(), "from the driver");
    EXPECT_EQ(writer.Wait(), 0);
    ZwUnmapViewOfSection(NtCurrentProcess(), base);
    ZwClose(section);
    CloseHandle(done);
}

TEST(MachineHost, RegistryAndFilesOfAClientAreTheMachines)
{
    hosttest::Child reg = Client({"reg", "Colour", "blue"});
    EXPECT_EQ(reg.Line(), "reg blue");
    EXPECT_EQ(reg.Wait(), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\HostTest", 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[32] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "Colour", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    EXPECT_STREQ(value, "blue");
    RegCloseKey(key);

    hosttest::Child file = Client({"file", "C:\\hosttest.txt", "seven b"});
    EXPECT_EQ(file.Line(), "file 7");
    EXPECT_EQ(file.Wait(), 0);
    EXPECT_EQ(std::filesystem::file_size(folder + "/drives/C/hosttest.txt"), 7u);
}

TEST(MachineHost, EveryBufferMethodCarriesTheCallersData)
{
    hosttest::Child echo = Client({"echo"});
    EXPECT_EQ(echo.Line(), "echo ok");
    EXPECT_EQ(echo.Wait(), 0);
}

TEST(MachineHost, TwoClientsWaitOnTheDeviceTogether)
{
    hosttest::Child a = Client({"pend"});
    hosttest::Child b = Client({"pend"});
    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 2; }));
    CompletePending(42);
    EXPECT_EQ(a.Line(), "done 42");
    EXPECT_EQ(b.Line(), "done 42");
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
}

TEST(MachineHost, AnOverlappedRequestOfAClientCompletesIntoItsBuffers)
{
    hosttest::Child client = Client({"overlapped"});
    EXPECT_EQ(client.Line(), "pending");
    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
    CompletePending(7);
    EXPECT_EQ(client.Line(), "done 7");
    EXPECT_EQ(client.Wait(), 0);
}

// Clients that each hold every connection the host allows them, three at
// once: the thread that would await each one's overlapped request is
// refused at its hello, and the request fails with the host's status
// instead of waiting for ever (the driver told to let it go); once each
// lets go of them, its next request is awaited as ever. A bystander is
// served meanwhile, and a new client after.
TEST(MachineHost, AnOverlappedRequestOfAClientAtItsConnectionLimitFailsWithTheHostsStatus)
{
    constexpr int kClients = 3;
    std::vector<std::unique_ptr<hosttest::Child>> clients;
    for (int i = 0; i < kClients; i++)
        clients.push_back(std::make_unique<hosttest::Child>(Client({"overlapped-at-limit"})));
    for (auto& client : clients) EXPECT_EQ(client->Line(), "failed " + std::to_string(ERROR_NO_SYSTEM_RESOURCES));
    hosttest::Child bystander = Client({"echo"});
    EXPECT_EQ(bystander.Line(), "echo ok");
    EXPECT_EQ(bystander.Wait(), 0);
    for (auto& client : clients) EXPECT_EQ(client->Line(), "pending");
    // The refused requests were let go: only the new ones are the driver's.
    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == kClients; }));
    CompletePending(7);
    for (auto& client : clients) {
        EXPECT_EQ(client->Line(), "done 7");
        EXPECT_EQ(client->Wait(), 0);
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0 && host::ConnectionCount() == 0; }));
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
    EXPECT_EQ(next.Wait(), 0);
}

// Three threads of a client on one overlapped handle: an overlapped
// request, a synchronous one and a third thread's overlapped one, which it
// cancels. Only the cancelled one ends; the driver completes the other two
// into their callers, and a new client is served after.
TEST(MachineHost, OneThreadsCancelEndsOnlyItsOwnRequestAmongThreeOnOneFile)
{
    hosttest::Child client = Client({"three-on-one-file", "HostTestCancelNow"});
    EXPECT_EQ(client.Line(), "pending");
    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 3; }));
    hosttest::Child teller = Client({"set", "HostTestCancelNow"});
    EXPECT_EQ(teller.Line(), "set");
    EXPECT_EQ(teller.Wait(), 0);
    EXPECT_EQ(client.Line(), "cancelled " + std::to_string(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(PendingCount(), 2u);
    CompletePending(7);
    std::vector<std::string> ended{client.Line(), client.Line()};
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"overlapped done 7", "synchronous done 7"}));
    EXPECT_EQ(client.Wait(), 0);
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
    EXPECT_EQ(next.Wait(), 0);
}

TEST(MachineHost, ADpcsWriteIntoALockedBufferIsSeenAtOnceInSharedMemoryAndAtCompletionElsewhere)
{
    const struct {
        const char* buffer;
        const char* whilePending;
    } cases[] = {
        {"shared", "seen 1234 before completion"},  // VirtualAlloc: the host's and the client's pages
        {"own", "unseen"},                          // a copy, carried back at completion
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        hosttest::Child client = Client({"ring", c.buffer});
        ASSERT_EQ(client.Line(), "pending");
        ASSERT_TRUE(hosttest::Eventually([] { return HeldCount() == 1; }));
        WriteHeldByDpc(1234);
        ASSERT_TRUE(hosttest::Eventually([] { return ringWritten.load(); }));
        EXPECT_EQ(client.Line(), c.whilePending);
        CompleteHeld();
        EXPECT_EQ(client.Line(), "done 1234");
        EXPECT_EQ(client.Wait(), 0);
    }
}

TEST(MachineHost, APointerInARequestReachesOnlyTheClientsSharedMemory)
{
    // A word of the host's own: a client naming it must not get it written.
    static volatile ULONG hostWord = 0x1234;
    const std::string hostAddress = std::to_string(reinterpret_cast<ULONG_PTR>(&hostWord));
    const struct {
        std::string target, expected;
    } cases[] = {
        {"shared", "poked 0x600d"},
        {hostAddress, "refused " + std::to_string(ERROR_NOACCESS)},
    };
    for (const auto& c : cases) {
        hosttest::Child client = Client({"poke-at", c.target});
        EXPECT_EQ(client.Line(), c.expected);
        EXPECT_EQ(client.Wait(), 0);
    }
    EXPECT_EQ(hostWord, 0x1234u);
}

TEST(MachineHost, AClientsThreadsApcsAndCompletionRoutinesRunInTheClient)
{
    hosttest::Child client = Client({"threads"});
    EXPECT_EQ(client.Line(), "threads apc 5 on its thread, exit 77, completion 7");
    EXPECT_EQ(client.Wait(), 0);
}

TEST(MachineHost, AKilledClientsPendingRequestIsCancelledAndItsCleanupRuns)
{
    int cleanupsBefore = cleanups, cancelsBefore = cancels;
    hosttest::Child victim = Client({"pend"});
    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
    ASSERT_EQ(host::ClientProcessCount(), 1);
    victim.Kill();
    EXPECT_TRUE(hosttest::Eventually([&] { return cancels == cancelsBefore + 1; }));
    EXPECT_TRUE(hosttest::Eventually([&] { return cleanups == cleanupsBefore + 1; }));
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    EXPECT_EQ(PendingCount(), 0u);
    // The host goes on serving the others.
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

}  // namespace

// ---- Hostile and broken messages ----

#include <fcntl.h>
#include <memory>
#include <random>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/host/host_protocol.h"

namespace {

TEST(MachineHost, RandomAndTruncatedMessagesNeverHarmTheHost)
{
    std::mt19937 random(1234);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    for (int round = 0; round < 400; round++) {
        int fd = RawConnection();
        ASSERT_GE(fd, 0) << "round " << round;
        int kind = round % 5;
        if (kind == 0) {  // noise
            auto b = bytes(random() % 64);
            (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        } else if (kind == 1) {  // a first message that is not a hello, or a broken hello
            auto body = bytes(random() % 96);
            hostproto::Send(fd, uint16_t(random() % (hostproto::kCallLimit + 2)), body);
        } else if (kind == 2) {  // a header promising more than it sends, or more than allowed
            hostproto::Header h{uint32_t(random() % 2 ? random() : 100), uint16_t(random()), 0};
            (void)!::send(fd, &h, sizeof h, MSG_NOSIGNAL);
        } else {  // attached, then calls with random or cut-down bodies
            // The hello is always answered, however loaded the host is;
            // a random call may wait for long, and the fuzzer hangs up
            // instead of waiting it out.
            ReceiveLimit(fd, 60);
            ASSERT_TRUE(hostproto::Send(fd, hostproto::kHello, Hello(0)));
            uint16_t call;
            std::vector<uint8_t> reply;
            ASSERT_TRUE(hostproto::Receive(fd, &call, &reply)) << "round " << round;
            ReceiveLimit(fd, 2);
            for (int i = 0; i < 4; i++) {
                uint16_t c = uint16_t(1 + random() % (hostproto::kCallLimit + 1));
                auto body = bytes(kind == 3 ? random() % 40 : 4 * (random() % 8));
                if (!hostproto::Send(fd, c, body) || !hostproto::Receive(fd, &call, &reply)) break;
            }
        }
        ::close(fd);
    }
    // A process token that was never given joins nothing.
    int fd = RawConnection();
    ReceiveLimit(fd, 60);
    ASSERT_TRUE(hostproto::Send(fd, hostproto::kHello, Hello(0xDEADBEEF)));
    uint16_t call;
    std::vector<uint8_t> reply;
    EXPECT_FALSE(hostproto::Receive(fd, &call, &reply));
    ::close(fd);
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    // Still serving.
    hosttest::Child client = Client({"echo"});
    EXPECT_EQ(client.Line(), "echo ok");
    EXPECT_EQ(client.Wait(), 0);
}

TEST(MachineHost, BrokenDirectoryRequestsAreRefused)
{
    auto notify = [](uint32_t file, uint32_t length, uint32_t arena) {
        hostproto::Writer w;
        w.U32(file).U32(length).U32(0x3).U32(0).U32(arena).U32(1);
        return w.Body();
    };
    auto query = [](uint32_t file, uint32_t length, uint32_t arena) {
        hostproto::Writer w;
        w.U32(file).U32(length).U32(FileNamesInformation).U32(0).U32(0).Text(u"").U32(1).U32(arena).U32(0);
        return w.Body();
    };
    const struct {
        const char* what;
        uint16_t call;
        std::vector<uint8_t> body;
        bool answered;  // else the connection ends
        NTSTATUS status;
    } cases[] = {
        {"notify cut short", hostproto::kNotifyChangeDirectory, {4, 0, 0, 0}, false, 0},
        {"notify too long", hostproto::kNotifyChangeDirectory, notify(4, hostproto::kMaxBody + 1, 0), false, 0},
        {"notify outside the arena", hostproto::kNotifyChangeDirectory, notify(4, 64, 0x1000), true,
         STATUS_ACCESS_VIOLATION},
        {"notify on no handle", hostproto::kNotifyChangeDirectory, notify(0x1234, 64, 0), true, STATUS_INVALID_HANDLE},
        {"query cut short", hostproto::kQueryDirectoryFile, {4, 0, 0, 0, 1, 0}, false, 0},
        {"query too long", hostproto::kQueryDirectoryFile, query(4, hostproto::kMaxBody + 1, 0), false, 0},
        {"query outside the arena", hostproto::kQueryDirectoryFile, query(4, 64, 0x1000), true, STATUS_ACCESS_VIOLATION},
        {"query on no handle", hostproto::kQueryDirectoryFile, query(0x1234, 64, 0), true, STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = RawConnection();
        ASSERT_GE(fd, 0);
        ReceiveLimit(fd, 60);
        uint16_t call;
        std::vector<uint8_t> reply;
        ASSERT_TRUE(hostproto::Send(fd, hostproto::kHello, Hello(0)));
        ASSERT_TRUE(hostproto::Receive(fd, &call, &reply));
        ASSERT_TRUE(hostproto::Send(fd, c.call, c.body));
        bool answered = hostproto::Receive(fd, &call, &reply);
        EXPECT_EQ(answered, c.answered);
        if (answered && c.answered) {
            hostproto::Reader r(reply.data(), reply.size());
            EXPECT_EQ(NTSTATUS(r.U32()), c.status);
        }
        ::close(fd);
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
}

TEST(MachineHost, AClientStartsAndStopsAKernelServiceThroughTheServiceManager)
{
    int loads = serviceDriverLoads;
    hosttest::Child client = Client({"service-driver"});
    for (const char* line : {"created", "twice 1073", "unknown 1060", "state 1", "started", "again 1056", "state 4",
                             "device opened", "stop 0 state 1", "stop again 1062", "device missing", "deleted 0",
                             "reopened 1060", "closed 6"})
        EXPECT_EQ(client.Line(), line);
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(serviceDriverLoads, loads + 1);  // loaded in the host's kernel, once
}

TEST(MachineHost, AProgramsServiceRunsAsAClientAndStopsThroughItsHandler)
{
    hosttest::Child client = Client({"service-program", HOST_CLIENT_PATH});
    for (const char* line : {"state 4 accepts 1", "again 1056", "stop 0 state 1", "stop again 1062", "deleted 0"})
        EXPECT_EQ(client.Line(), line);
    EXPECT_EQ(client.Wait(), 0);
    // The same through the wide calls, with the names they cannot carry.
    hosttest::Child wide = Client({"service-program-wide", HOST_CLIENT_PATH});
    for (const char* line : {"database 123", "bad manager 6", "unheld name 123", "unheld open 123", "unknown 1060",
                             "state 4 accepts 1 arguments 3", "stop 0 state 1", "deleted 0"})
        EXPECT_EQ(wide.Line(), line);
    EXPECT_EQ(wide.Wait(), 0);
    // A program not started by the service manager has no dispatcher to join.
    hosttest::Child plain = Client({"not-a-service"});
    EXPECT_EQ(plain.Line(), "dispatcher 1063");
    EXPECT_EQ(plain.Wait(), 0);
}

TEST(MachineHost, TheReaderRefusesWhatItCannotHold)
{
    const struct {
        std::vector<uint8_t> body;
        bool ok;
    } cases[] = {
        {{}, false},
        {{1, 0, 0}, false},                  // a u32 cut short
        {{5, 0, 0, 0, 'a', 'b'}, false},     // a string longer than the rest
        {{0xFF, 0xFF, 0xFF, 0xFF}, false},   // a length that wraps
        {{1, 0, 0, 0, 'a', 0}, true},        // one UTF-16 unit
    };
    for (const auto& c : cases) {
        hostproto::Reader r(c.body.data(), c.body.size());
        r.Text();
        EXPECT_EQ(r.Finished(), c.ok);
    }
}

// Gives every field of a record its own value, so that a field the writer
// and the reader took in different orders would come back changed.
struct DistinctValues {
    uint32_t next = 1;
    std::vector<std::vector<uint8_t>> bytes;  // what the byte strings point at
    void Set(hostproto::U32& v) { v = next++ * 0x01010101u; }
    void Set(hostproto::I64& v) { v = -int64_t(next++) << 33; }
    void Set(hostproto::Text& v)
    {
        uint32_t n = next++;
        v = std::u16string(n % 5 + 1, char16_t(u'a' + n % 26));
    }
    void Set(hostproto::ByteSpan& v)
    {
        uint32_t n = next++;
        bytes.emplace_back(n % 7 + 1, uint8_t(n));
        v = hostproto::ByteSpan(bytes.back().data(), bytes.back().size());
    }
    void Set(hostproto::Attributes& v)
    {
        Set(v.attributes);
        Set(v.root);
        Set(v.hasName);
        Set(v.name);
    }
    void Set(hostproto::StatusBlock& v)
    {
        Set(v.written);
        Set(v.status);
        Set(v.information);
    }
    void Set(hostproto::Apc& v)
    {
        Set(v.routine);
        Set(v.context);
        Set(v.arg1);
        Set(v.arg2);
    }
    template <typename T>
    void Set(std::vector<T>& list)
    {
        list.resize(next++ % 3 + 1);
        for (auto& e : list) Set(e);
    }
};

// A record comes back from its own body field for field; the body cut
// short by a byte, or with a byte more, is refused.
template <typename Record>
void ExpectRoundTrip(const char* call)
{
    SCOPED_TRACE(call);
    DistinctValues values;
    Record sent;
    sent.Walk([&](const char*, auto& field) { values.Set(field); });
    hostproto::Writer w;
    hostproto::Encode(w, sent);
    std::vector<uint8_t> body = w.Body();
    Record received;
    ASSERT_TRUE(hostproto::Decode(body, received));
    EXPECT_EQ(hostproto::Describe(received), hostproto::Describe(sent));
    hostproto::Writer again;
    hostproto::Encode(again, received);
    EXPECT_EQ(again.Body(), body);
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    Record ignored;
    EXPECT_FALSE(hostproto::Decode(longer, ignored));
    if (!body.empty()) {
        body.pop_back();
        Record cut;
        EXPECT_FALSE(hostproto::Decode(body, cut));
    }
}

TEST(MachineHost, EveryCallsRecordsComeBackFromTheirBodies)
{
#define HOST_CALL(name, request, reply)                                  \
    ExpectRoundTrip<hostproto::name##Call::Request>(#name " request"); \
    ExpectRoundTrip<hostproto::name##Call::Reply>(#name " reply");
#include "platform/nt/nt_syscall.inc"
#undef HOST_CALL
}

}  // namespace

// ---- A client that speaks the protocol itself, as a hostile program would ----

namespace {

TEST(MachineHost, APointerToTheHostsStackHeapOrImageOrToAnotherClientIsRefused)
{
    static volatile ULONG imageWord = 0x1234;
    auto* heapWord = new volatile ULONG(0x5678);
    RawClient other;
    ASSERT_EQ(other.helloStatus, STATUS_SUCCESS);
    ASSERT_NE(other.arena, 0u);
    auto number = [](const volatile void* p) { return std::to_string(reinterpret_cast<ULONG_PTR>(p)); };
    const std::string refused = "refused " + std::to_string(ERROR_NOACCESS);
    const struct {
        const char* what;
        std::string target, expected;
    } cases[] = {
        {"its own shared memory", "shared", "poked 0x600d"},
        {"the serving thread's stack", std::to_string(HT_POKE_OWN_STACK), refused},
        {"the host's image", number(&imageWord), refused},
        {"the host's heap", number(heapWord), refused},
        {"another client's shared memory", std::to_string(other.arena + 64), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hosttest::Child client = Client({"poke-at", c.target});
        EXPECT_EQ(client.Line(), c.expected);
        EXPECT_EQ(client.Wait(), 0);
    }
    EXPECT_EQ(imageWord, 0x1234u);
    EXPECT_EQ(*heapWord, 0x5678u);
    delete heapWord;
}

TEST(MachineHost, SharedMemoryCannotBeShrunkAndAReadOnlyViewCannotBeWritten)
{
    DmaEngine engine(8, true);
    RawClient client;
    ASSERT_EQ(client.helloStatus, STATUS_SUCCESS);
    ASSERT_GE(client.arenaFd, 0);
    // The arena's memory file, truncated while a transfer fills it.
    uint32_t device = client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(device, 0u);
    ASSERT_TRUE(client.SendTransfer(device, 0, 4u << 20));
    uint32_t token = client.PendingToken();
    ASSERT_NE(token, 0u);
    EXPECT_NE(::ftruncate(client.arenaFd, 0), 0);
    EXPECT_NE(::ftruncate(client.arenaFd, off_t(client.arenaSize) * 2), 0);
    EXPECT_EQ(::fcntl(client.arenaFd, F_ADD_SEALS, 0), -1);  // sealed for good
    engine.holding = false;
    EXPECT_EQ(client.Await(token), STATUS_SUCCESS);

    // A section mapped for reading only comes as a file opened for reading
    // only, which no route writes: not a writable mapping of it, nor the
    // file opened anew for writing through /proc/self/fd (the client runs as
    // root), nor a write through that. A view of a section others write
    // follows what they write.
    auto makeSection = [&](ULONG protection) {
        Writer create;
        create.U32(SECTION_ALL_ACCESS).U32(0).U32(0).U32(0).Text(u"").U32(1).I64(0x10000).U32(protection).U32(SEC_COMMIT);
        std::vector<uint8_t> body;
        Reader r(nullptr, 0);
        EXPECT_TRUE(client.Send(hostproto::kCreateSection, create));
        EXPECT_EQ(client.Answer(&body, &r), STATUS_SUCCESS);
        return r.U32();
    };
    auto mapFile = [&](uint32_t section, ULONG protect) {
        Writer map;
        map.U32(section).U32(protect).I64(0).U32(0);
        std::vector<uint8_t> body;
        int fd = -1;
        EXPECT_TRUE(client.Send(hostproto::kMapSection, map));
        EXPECT_EQ(client.Answer(&body, nullptr, &fd), STATUS_SUCCESS);
        return fd;
    };
    auto writableBy = [](int fd) {
        void* writable = ::mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (writable != MAP_FAILED) ::munmap(writable, 0x10000);
        return writable != MAP_FAILED || ::pwrite(fd, "x", 1, 0) == 1;
    };
    auto reopenedWritable = [&](int fd) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int again = ::open(path, O_RDWR | O_CLOEXEC);
        if (again < 0) return false;
        bool writable = writableBy(again);
        ::close(again);
        return writable;
    };
    const uint32_t shared = makeSection(PAGE_READWRITE);
    const int writerFd = mapFile(shared, PAGE_READWRITE);
    ASSERT_GE(writerFd, 0);
    EXPECT_NE(::ftruncate(writerFd, 0), 0);
    EXPECT_TRUE(writableBy(writerFd));
    auto* writer = static_cast<char*>(::mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, writerFd, 0));
    ASSERT_NE(writer, MAP_FAILED);
    std::strcpy(writer + 100, "before");
    const int readerFd = mapFile(shared, PAGE_READONLY);
    ASSERT_GE(readerFd, 0);
    EXPECT_EQ(::fcntl(readerFd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::ftruncate(readerFd, 0), 0);
    EXPECT_FALSE(writableBy(readerFd));
    EXPECT_FALSE(reopenedWritable(readerFd));
    auto* reader = static_cast<const char*>(::mmap(nullptr, 0x10000, PROT_READ, MAP_SHARED, readerFd, 0));
    ASSERT_NE(reader, MAP_FAILED);
    EXPECT_STREQ(reader + 100, "before");
    std::strcpy(writer + 100, "after!");
    EXPECT_TRUE(hosttest::Eventually([&] { return std::strcmp(reader + 100, "after!") == 0; }));
    EXPECT_STREQ(writer + 100, "after!") << "the reader's attempts changed nothing";
    ::munmap(const_cast<char*>(reader), 0x10000);
    ::munmap(writer, 0x10000);
    ::close(readerFd);
    ::close(writerFd);
    // A section made for reading only is sealed against writes when made.
    const int readOnlyFd = mapFile(makeSection(PAGE_READONLY), PAGE_READONLY);
    ASSERT_GE(readOnlyFd, 0);
    EXPECT_FALSE(writableBy(readOnlyFd));
    EXPECT_FALSE(reopenedWritable(readOnlyFd));
    ::close(readOnlyFd);
    client.Close();
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

// The clients' shared memory this process maps now (it is the host).
int ArenaMappings()
{
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    int count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, maps))
        if (std::strstr(line, "client-arena")) count++;
    std::fclose(maps);
    return count;
}

TEST(MachineHost, AClientGoneAtAnyPointOfAPendingTransferNeverHarmsTheHost)
{
    DmaEngine engine(16);
    enum Point { kBeforeItsWait, kDuring, kAfter };
    for (int round = 0; round < 100; round++) {
        for (Point point : {kBeforeItsWait, kDuring, kAfter}) {
            SCOPED_TRACE("round " + std::to_string(round) + " point " + std::to_string(point));
            RawClient client;
            ASSERT_EQ(client.helloStatus, STATUS_SUCCESS);
            uint32_t device = client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
            ASSERT_NE(device, 0u);
            int started = engine.started;
            ASSERT_TRUE(client.SendTransfer(device, 4096, 4u << 20));
            if (point != kBeforeItsWait) {
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                uint32_t token = client.PendingToken(&status);
                ASSERT_EQ(status, STATUS_PENDING);
                // A transfer the engine finished before the host answered
                // comes back with its results and no token: nothing is left
                // pending for this round.
                if (!token) {
                    client.Close();
                    continue;
                }
                if (point == kDuring) {
                    ASSERT_TRUE(hosttest::Eventually([&] { return engine.started > started; }));
                } else {
                    EXPECT_EQ(client.Await(token), STATUS_SUCCESS);
                }
            }
            client.Close();  // as the system closes a killed process's socket
        }
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    // Let go of once the transfers ended, with no new client to prompt it.
    EXPECT_TRUE(hosttest::Eventually([] { return ArenaMappings() == 0; }));
    EXPECT_EQ(host::ConnectionCount(), 0);
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

TEST(MachineHost, AWin32ClientKilledAtEachPointOfItsTransferLeavesTheHostServing)
{
    DmaEngine engine(16);
    enum Point { kAtOnce, kPending, kDuring, kAfter };
    for (int round = 0; round < 5; round++) {
        for (Point point : {kAtOnce, kPending, kDuring, kAfter}) {
            SCOPED_TRACE("round " + std::to_string(round) + " point " + std::to_string(point));
            int started = engine.started;
            engine.holding = true;
            hosttest::Child client = Client({"transfer"});
            if (point != kAtOnce) {
                ASSERT_EQ(client.Line(), "pending");
            }
            if (point == kDuring || point == kAfter) engine.holding = false;
            if (point == kDuring) {
                ASSERT_TRUE(hosttest::Eventually([&] { return engine.started > started; }));
            }
            if (point == kAfter) {
                EXPECT_EQ(client.Line(), "done 0x4f");  // the engine's last pass
            }
            client.Kill();
            client.Wait();
        }
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    EXPECT_TRUE(hosttest::Eventually([] { return ArenaMappings() == 0; }));
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

TEST(MachineHost, AHostStoppedWithATransferPendingStopsWholeAndServesAgain)
{
    DmaEngine engine(400, true);  // long enough to be running when the host stops
    RawClient client;
    ASSERT_EQ(client.helloStatus, STATUS_SUCCESS);
    uint32_t device = client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(device, 0u);
    ASSERT_TRUE(client.SendTransfer(device, 0, 4u << 20));
    ASSERT_NE(client.PendingToken(), 0u);
    engine.holding = false;
    ASSERT_TRUE(hosttest::Eventually([&] { return engine.started == 1; }));
    host::StopServer();
    EXPECT_EQ(host::ClientProcessCount(), 0);
    std::string why;
    ASSERT_TRUE(host::StartServer(folder, &why)) << why;
    client.Close();
    EXPECT_TRUE(hosttest::Eventually([&] { return engine.finished == 1; }));
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

TEST(MachineHost, PastEachLimitTheCallFailsWithItsErrorAndTheOthersAreServed)
{
    {
        SCOPED_TRACE("processes of one program");
        std::vector<std::unique_ptr<RawClient>> same;
        for (int i = 0; i < 48; i++) {
            same.push_back(std::make_unique<RawClient>(u"greedy"));
            ASSERT_EQ(same.back()->helloStatus, STATUS_SUCCESS) << i;
        }
        RawClient oneMore(u"greedy");
        EXPECT_EQ(oneMore.helloStatus, NTSTATUS(0xC0000044));  // STATUS_QUOTA_EXCEEDED
        RawClient another(u"another");
        EXPECT_EQ(another.helloStatus, STATUS_SUCCESS);
        same.clear();
        EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() <= 1; }));
    }
    {
        SCOPED_TRACE("threads");
        hosttest::Child many = Client({"many-threads", "1000"});
        EXPECT_EQ(many.Line(), "threads 64 error " + std::to_string(ERROR_TOO_MANY_TCBS));
        EXPECT_EQ(many.Wait(), 0);
    }
    {
        SCOPED_TRACE("pending requests");
        RawClient waiter;
        uint32_t device = waiter.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(device, 0u);
        int pending = 0, refused = 0;
        for (int i = 0; i < 1000; i++) {
            NTSTATUS s = waiter.Pend(device, sizeof(ULONG));
            if (s == STATUS_PENDING) pending++;
            if (s == STATUS_INSUFFICIENT_RESOURCES) refused++;
        }
        EXPECT_EQ(pending, 64);
        EXPECT_EQ(refused, 1000 - 64);
        // What a request holds is what its caller asked for, within a budget.
        RawClient greedy;
        uint32_t other = greedy.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(other, 0u);
        const NTSTATUS expected[] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING, STATUS_PENDING, STATUS_NO_MEMORY};
        for (NTSTATUS e : expected) EXPECT_EQ(greedy.Pend(other, 15u << 20), e);
        hosttest::Child meanwhile = Client({"echo"});
        EXPECT_EQ(meanwhile.Line(), "echo ok");
    }
    {
        SCOPED_TRACE("processes");
        EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
        std::vector<std::unique_ptr<RawClient>> clients;
        int attached = 0, refused = 0;
        for (int i = 0; i < 200; i++) {
            // Eight programs: none of them reaches its own limit first.
            clients.push_back(std::make_unique<RawClient>(u"program" + std::u16string(1, char16_t(u'0' + i % 8))));
            if (clients.back()->helloStatus == STATUS_SUCCESS) attached++;
            if (clients.back()->helloStatus == STATUS_INSUFFICIENT_RESOURCES) refused++;
        }
        EXPECT_EQ(attached, 64);
        EXPECT_EQ(refused, 200 - 64);
        // One leaves: once the host has seen it go, one more may come. The
        // host hears a departure on its own thread, so the next client is
        // started only after that, never in the race before it.
        clients.erase(clients.begin());
        EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() < 64; }));
        hosttest::Child next = Client({"echo"});
        EXPECT_EQ(next.Line(), "echo ok");
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
}

// A DPC writes 'value' into the first and the last word of a held ring.
KDPC ringEndsDpc[8];
std::atomic<int> ringEndsWritten{0};

void WriteRingEnds(PKDPC, PVOID context, PVOID argument, PVOID)
{
    auto* ring = static_cast<HeldRing*>(argument);
    ULONG value = ULONG(reinterpret_cast<ULONG_PTR>(context));
    PMDL first = ring->pieces.front(), last = ring->pieces.back();
    auto* head = static_cast<ULONG*>(MmGetSystemAddressForMdlSafe(first, NormalPagePriority));
    auto* tail = static_cast<ULONG*>(MmGetSystemAddressForMdlSafe(last, NormalPagePriority));
    __atomic_store_n(&tail[MmGetMdlByteCount(last) / sizeof(ULONG) - 1], value, __ATOMIC_RELEASE);
    __atomic_store_n(head, value, __ATOMIC_RELEASE);
    ringEndsWritten++;
}

TEST(MachineHost, EightClientsSeeADpcWriteIntoTheirOwn48MegabyteRingsWhileTheRequestsArePending)
{
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<hosttest::Child>> clients;
    for (int i = 0; i < kClients; i++)
        clients.push_back(std::make_unique<hosttest::Child>(
            HOST_CLIENT_PATH, std::vector<std::string>{"ring", "shared", "47267840"}, folder));
    for (auto& c : clients) ASSERT_EQ(c->Line(), "pending");
    std::vector<HeldRing> held;
    ASSERT_TRUE(hosttest::Eventually([&] {
        std::lock_guard<std::mutex> g(pendingLock);
        held = rings;
        return held.size() == size_t(kClients);
    }));
    ringEndsWritten = 0;
    for (int i = 0; i < kClients; i++) {
        KeInitializeDpc(&ringEndsDpc[i], WriteRingEnds, reinterpret_cast<PVOID>(ULONG_PTR(4321)));
        KeInsertQueueDpc(&ringEndsDpc[i], &held[i], nullptr);
    }
    ASSERT_TRUE(hosttest::Eventually([] { return ringEndsWritten == kClients; }));
    for (auto& c : clients) EXPECT_EQ(c->Line(), "seen 4321 at both ends before completion");
    std::vector<HeldRing> ending;
    {
        std::lock_guard<std::mutex> g(pendingLock);
        ending.swap(rings);
    }
    for (HeldRing& ring : ending) {
        if (!IoSetCancelRoutine(ring.irp, nullptr)) continue;
        UnlockRing(ring);
        Complete(ring.irp, STATUS_SUCCESS, 0);
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->Line(), "done 4321");
        EXPECT_EQ(c->Wait(), 0);
    }
}

// The held rings at the moment (one of each client that holds one).
std::vector<HeldRing> HeldRings()
{
    std::lock_guard<std::mutex> g(pendingLock);
    return rings;
}

void WriteRingEndsByDpc(HeldRing& ring, ULONG value)
{
    int before = ringEndsWritten;
    KeInitializeDpc(&ringEndsDpc[0], WriteRingEnds, reinterpret_cast<PVOID>(ULONG_PTR(value)));
    KeInsertQueueDpc(&ringEndsDpc[0], &ring, nullptr);
    ASSERT_TRUE(hosttest::Eventually([&] { return ringEndsWritten > before; }));
}

void CompleteRings()
{
    std::vector<HeldRing> ending;
    {
        std::lock_guard<std::mutex> g(pendingLock);
        ending.swap(rings);
    }
    for (HeldRing& ring : ending) {
        if (!IoSetCancelRoutine(ring.irp, nullptr)) continue;
        UnlockRing(ring);
        Complete(ring.irp, STATUS_SUCCESS, 0);
    }
}

TEST(MachineHost, ADpcWritingABufferARecordNamesReachesTheClientWhereverTheBufferLies)
{
    for (const char* where : {"stack", "heap", "static", "virtualalloc"}) {
        SCOPED_TRACE(where);
        hosttest::Child client = Client({"record-ring", where, "3"});
        ASSERT_EQ(client.Line(), "pending");
        std::vector<HeldRing> held;
        ASSERT_TRUE(hosttest::Eventually([&] { return (held = HeldRings()).size() == 1; }));
        for (ULONG k = 1; k <= 3; k++) {
            WriteRingEndsByDpc(held[0], k);
            EXPECT_EQ(client.Line(), "seen " + std::to_string(k) + " pending");
        }
        CompleteRings();
        EXPECT_EQ(client.Line(), "done 3");
        EXPECT_EQ(client.Wait(), 0);
    }
}

TEST(MachineHost, AClientKilledAtEachPointOfARequestWhoseRecordNamesItsStackLeavesTheHostServing)
{
    enum Point { kPending, kAfterAWrite, kAfterCompletion };
    for (Point point : {kPending, kAfterAWrite, kAfterCompletion}) {
        SCOPED_TRACE("point " + std::to_string(point));
        hosttest::Child client = Client({"record-ring", "stack", "1"});
        ASSERT_EQ(client.Line(), "pending");
        std::vector<HeldRing> held;
        ASSERT_TRUE(hosttest::Eventually([&] { return (held = HeldRings()).size() == 1; }));
        if (point != kPending) {
            WriteRingEndsByDpc(held[0], 1);
            EXPECT_EQ(client.Line(), "seen 1 pending");
        }
        if (point == kAfterCompletion) CompleteRings();
        client.Kill();
        client.Wait();
        EXPECT_TRUE(hosttest::Eventually([] { return HeldRings().empty(); }));
    }
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    hosttest::Child next = Client({"record-ring", "heap", "1"});
    ASSERT_EQ(next.Line(), "pending");
    std::vector<HeldRing> held;
    ASSERT_TRUE(hosttest::Eventually([&] { return (held = HeldRings()).size() == 1; }));
    WriteRingEndsByDpc(held[0], 1);
    EXPECT_EQ(next.Line(), "seen 1 pending");
    CompleteRings();
    EXPECT_EQ(next.Line(), "done 1");
}

// ---- Hostile clients: none locks another out, holds another up, or makes
// the host hold what it did not send ----

// What this process, the host, holds in memory now (the system's reading).
size_t ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

// Whether the host closed its end of 'fd' (looked at without waiting).
bool ClosedByHost(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The answer to a hello sent now on a connection opened earlier.
NTSTATUS HelloOn(int fd)
{
    ReceiveLimit(fd, 60);
    uint16_t call;
    std::vector<uint8_t> reply;
    int arenaFd = -1;
    if (!hostproto::Send(fd, hostproto::kHello, Hello(0)) || !hostproto::Receive(fd, &call, &reply, &arenaFd))
        return STATUS_UNSUCCESSFUL;
    if (arenaFd >= 0) ::close(arenaFd);
    Reader r(reply.data(), reply.size());
    return NTSTATUS(r.U32());
}

TEST(MachineHost, ConnectionsThatNeverSayHelloLockOutOnlyTheirOwnProcessAndOnlyForTheirPatience)
{
    using Clock = std::chrono::steady_clock;
    const auto patience = std::chrono::seconds(6);
    host::SetHelloPatience(patience);
    struct Restore {
        ~Restore() { host::SetHelloPatience(std::chrono::seconds(30)); }
    } restore;
    // This process opens 700 connections: silent, a hello's header alone,
    // or a hello cut short. Each is charged to this process from its first
    // byte: 160 may wait for their hello, 16 more are told no at it, the
    // rest are closed at once.
    constexpr int kOpened = 700, kLimit = 160, kTold = 16;
    const std::vector<uint8_t> hello = Hello(0);
    const hostproto::Header header{uint32_t(hello.size()), hostproto::kHello, 0};
    std::vector<int> fds;
    std::vector<Clock::time_point> opened;
    for (int i = 0; i < kOpened; i++) {
        // Read before the connection is made: the host may take it and
        // start its patience before this thread runs again.
        const Clock::time_point before = Clock::now();
        int fd = RawConnection();
        ASSERT_GE(fd, 0) << i;
        opened.push_back(before);
        if (i % 3 != 0) (void)!::send(fd, &header, sizeof header, MSG_NOSIGNAL);
        if (i % 3 == 2) (void)!::send(fd, hello.data(), hello.size() / 2, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // The host takes connections in their order: once the last is closed,
    // every one past the limits is. (Connections of this process that
    // earlier work left the host still letting go of count as well.)
    ASSERT_TRUE(hosttest::Eventually([&] { return ClosedByHost(fds.back()); }));
    std::vector<bool> closed(kOpened);
    for (int i = 0; i < kOpened; i++) closed[i] = ClosedByHost(fds[i]);
    EXPECT_GE(std::count(closed.begin(), closed.end(), true), kOpened - kLimit - kTold);
    for (int i = kLimit + kTold; i < kOpened; i++) EXPECT_TRUE(closed[i]) << "connection " << i;
    // Another process is served meanwhile.
    {
        hosttest::Child bystander = Client({"echo"});
        EXPECT_EQ(bystander.Line(), "echo ok");
        EXPECT_EQ(bystander.Wait(), 0);
    }
    // Within their patience, this process's own connections still count
    // as its own: one of its first 160 attaches, one past them is told no.
    // A connection found closed counts against the host only if that was
    // seen within its patience: a host so slow that the patience passed
    // before the hello went checks nothing here.
    const int first = 3;
    int past = -1;
    for (int i = kLimit; i < kLimit + kTold && past < 0; i++)
        if (i % 3 == 0 && !closed[i]) past = i;  // a silent one
    auto helloWithinPatience = [&](int i, NTSTATUS expected) {
        const NTSTATUS answer = HelloOn(fds[i]);
        if (answer == STATUS_UNSUCCESSFUL && Clock::now() >= opened[i] + patience) return;
        EXPECT_EQ(answer, expected) << "connection " << i;
    };
    helloWithinPatience(first, STATUS_SUCCESS);
    if (past >= 0) helloWithinPatience(past, STATUS_INSUFFICIENT_RESOURCES);
    // The others are closed once their patience is up, never before.
    std::vector<bool> seen = closed;
    seen[first] = true;
    if (past >= 0) seen[past] = true;
    EXPECT_TRUE(hosttest::Eventually([&] {
        bool all = true;
        for (int i = 0; i < kOpened; i++) {
            if (seen[i]) continue;
            if (!ClosedByHost(fds[i])) {
                all = false;
                continue;
            }
            seen[i] = true;
            EXPECT_GE(Clock::now(), opened[i] + patience) << "connection " << i << " closed before its patience";
        }
        return all;
    }));
    for (int fd : fds) ::close(fd);
    // The charge goes with the connections: this process attaches again.
    EXPECT_TRUE(hosttest::Eventually([] { return host::ConnectionCount() == 0; }));
    RawClient again;
    EXPECT_EQ(again.helloStatus, STATUS_SUCCESS);
}

TEST(MachineHost, ABodyPromisedButNotSentHoldsNoMemoryInTheHost)
{
    // What each connection promises and sends: the host holds no more than
    // a hello's room before a hello, and no more than came after one.
    const struct {
        const char* what;
        bool attached;
        uint32_t promised, sent;
        int count;
        bool closedAtOnce;
    } cases[] = {
        {"attached, a 16 MB body, 4 KB of it", true, hostproto::kMaxBody, 4096, 16, false},
        {"before its hello, a 16 MB body", false, hostproto::kMaxBody, 0, 150, true},
        {"before its hello, a body longer than any hello", false, hostproto::kMaxHelloBody + 1, 64, 150, true},
        {"before its hello, a hello's length, 8 bytes of it", false, hostproto::kMaxHelloBody, 8, 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<RawClient>> attached;
        std::vector<int> fds;
        const size_t before = ResidentBytes();
        const std::vector<uint8_t> bytes(c.sent, 0x5A);
        for (int i = 0; i < c.count; i++) {
            int fd;
            if (c.attached) {
                attached.push_back(std::make_unique<RawClient>());
                ASSERT_EQ(attached.back()->helloStatus, STATUS_SUCCESS);
                fd = attached.back()->fd;
            } else {
                fd = RawConnection();
                ASSERT_GE(fd, 0);
                fds.push_back(fd);
            }
            hostproto::Header h{c.promised, hostproto::kCreateFile, 0};
            if (!c.attached) h.call = hostproto::kHello;
            ASSERT_EQ(::send(fd, &h, sizeof h, MSG_NOSIGNAL), ssize_t(sizeof h));
            // (A connection the host closed on the header refuses the rest.)
            if (c.sent) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        if (c.closedAtOnce) {
            EXPECT_TRUE(hosttest::Eventually([&] {
                return std::all_of(fds.begin(), fds.end(), [](int fd) { return ClosedByHost(fd); });
            }));
        }
        // Every connection has been taken in (a client attached after them
        // all is served), so what they made the host hold is held now.
        hosttest::Child bystander = Client({"echo"});
        EXPECT_EQ(bystander.Line(), "echo ok");
        EXPECT_EQ(bystander.Wait(), 0);
        const size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
        EXPECT_LT(grown, size_t(48u << 20)) << "promised " << c.promised << " bytes on " << c.count << " connections";
        for (int fd : fds) ::close(fd);
        attached.clear();
        EXPECT_TRUE(hosttest::Eventually([] { return host::ConnectionCount() == 0; }));
    }
}

TEST(MachineHost, AnArenaPieceIsGivenOnlyWhenTheBudgetHoldsItWholeUpToTheTopOfThe32Bits)
{
    constexpr uint64_t kMB = 1u << 20;
    // A client has its first piece; it may have 256 MB in all, each later
    // piece whole megabytes and 16 MB at least.
    auto expected = [](uint64_t wanted, uint64_t have) -> uint64_t {
        if (wanted == 0) return 0;
        uint64_t size = std::max<uint64_t>(16 * kMB, (wanted + kMB - 1) / kMB * kMB);
        return size <= 256 * kMB - have ? size : 0;
    };
    const uint32_t wanted[] = {0,          1,          16u << 20,  (16u << 20) + 1, 248u << 20, (248u << 20) + 1,
                               256u << 20, 0x7FFFFFFF, 0x80000000, 0xFFF00000,      0xFFF00001, 0xFFFFF000,
                               0xFFFFFFFF};
    for (uint32_t w : wanted) {
        SCOPED_TRACE("wanted " + std::to_string(w));
        RawClient client;
        ASSERT_EQ(client.helloStatus, STATUS_SUCCESS);
        ASSERT_GT(client.arenaSize, 0u);
        Writer request;
        request.U32(w);
        ASSERT_TRUE(client.Send(hostproto::kGrowArena, request));
        std::vector<uint8_t> body;
        Reader r(nullptr, 0);
        int pieceFd = -1;
        NTSTATUS status = client.Answer(&body, &r, &pieceFd);
        r.U32();
        const uint32_t size = r.U32();
        const uint64_t model = expected(w, client.arenaSize);
        struct stat st {};
        if (model) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(size, model);
            ASSERT_GE(pieceFd, 0);
            ASSERT_EQ(::fstat(pieceFd, &st), 0);
            EXPECT_EQ(uint64_t(st.st_size), model) << "the piece's memory file";
        } else {
            EXPECT_EQ(status, STATUS_NO_MEMORY);
            EXPECT_LT(pieceFd, 0);
        }
        if (pieceFd >= 0) ::close(pieceFd);
    }
    hosttest::Child bystander = Client({"echo"});
    EXPECT_EQ(bystander.Line(), "echo ok");
}

// A client's memory thread played by the test: it answers the host's reads,
// probes and writes of its pages, until the one exchange it answers with a
// reply that stalls; then it waits for the host to let go of it.
struct StallingMemory {
    enum Exchange { kLockRead, kLockProbe, kSyncRead, kSyncWrite };
    enum Shape { kHeaderAlone, kHalfABody, kNothing };
    Exchange at;
    Shape shape;
    RawClient client;
    int fd = -1;
    uint32_t ring = 0;  // the client address its request names
    std::atomic<bool> stalled{false}, dropped{false};
    std::thread thread;

    StallingMemory(Exchange e, Shape s, uint32_t address) : at(e), shape(s), ring(address)
    {
        fd = RawConnection();
        ReceiveLimit(fd, 60);
        uint16_t call;
        std::vector<uint8_t> body;
        int arenaFd = -1;
        if (!hostproto::Send(fd, hostproto::kHello, Hello(client.token)) ||
            !hostproto::Receive(fd, &call, &body, &arenaFd))
            return;
        if (arenaFd >= 0) ::close(arenaFd);
        hostproto::Send(fd, hostproto::kServeMemory, {});
        ReceiveLimit(fd, 0);  // the host's requests come when they come
        thread = std::thread([this] { Serve(); });
    }
    ~StallingMemory()
    {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    void Serve()
    {
        int reads = 0;
        uint16_t op;
        std::vector<uint8_t> body;
        while (hostproto::Receive(fd, &op, &body)) {
            const bool stall = (at == kLockRead && op == 1 && reads == 0) || (at == kSyncRead && op == 1 && reads == 1) ||
                               (at == kLockProbe && op == 3) || (at == kSyncWrite && op == 2);
            reads += op == 1;
            uint32_t length = 0;
            if (op == 1 && body.size() == 8) std::memcpy(&length, body.data() + 4, 4);
            std::vector<uint8_t> reply(4 + length, 0);
            if (!stall) {
                if (!hostproto::Send(fd, op, reply)) break;
                continue;
            }
            hostproto::Header h{uint32_t(reply.size()), op, 0};
            if (shape != kNothing) (void)!::send(fd, &h, sizeof h, MSG_NOSIGNAL);
            if (shape == kHalfABody) (void)!::send(fd, reply.data(), reply.size() / 2, MSG_NOSIGNAL);
            stalled = true;
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            break;
        }
        dropped = true;
    }
    // Its request for the driver to hold its ring of 8 KB at 'ring'; the reply is left unread.
    bool SendHold(uint32_t device)
    {
        const uint32_t record[2] = {ring, 8192};
        Writer w;
        w.U32(device).U32(IOCTL_HT_HOLD_RING).U32(1).Bytes(record, sizeof record).U32(0).U32(0);
        w.U32(0).U32(0).Bytes(nullptr, 0).U32(0).U32(1);
        return client.Send(hostproto::kDeviceIoControl, w);
    }
};

bool HeldAt(const HeldRing& ring, uint32_t address)
{
    return uintptr_t(MmGetMdlVirtualAddress(ring.pieces.front())) == address;
}

TEST(MachineHost, AMemoryThreadWhoseReplyStallsHoldsUpOnlyItsOwnClient)
{
    using M = StallingMemory;
    // The stalled clients are kept while the bystanders are looked at, however
    // slowly this host runs them, and let go of soon after.
    host::SetMemoryReplyPatience(std::chrono::hours(1));
    struct Restore {
        ~Restore() { host::SetMemoryReplyPatience(std::chrono::seconds(30)); }
    } restore;
    const struct {
        M::Exchange at;
        M::Shape shape;
    } cases[] = {
        {M::kLockRead, M::kHeaderAlone}, {M::kLockProbe, M::kHeaderAlone}, {M::kSyncRead, M::kHeaderAlone},
        {M::kSyncWrite, M::kHeaderAlone}, {M::kSyncRead, M::kHalfABody},  {M::kSyncRead, M::kNothing},
    };
    std::vector<std::unique_ptr<M>> hostile;
    for (size_t i = 0; i < std::size(cases); i++) {
        hostile.push_back(std::make_unique<M>(cases[i].at, cases[i].shape, uint32_t(0x40000000 + i * 0x100000)));
        M& m = *hostile.back();
        ASSERT_EQ(m.client.helloStatus, STATUS_SUCCESS);
        ASSERT_TRUE(m.thread.joinable());
        uint32_t device = m.client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(device, 0u);
        ASSERT_TRUE(m.SendHold(device));
    }
    // A sync writes into the client only what a driver wrote into its copy.
    for (auto& m : hostile) {
        if (m->at != M::kSyncWrite) continue;
        std::vector<HeldRing> held;
        ASSERT_TRUE(hosttest::Eventually([&] {
            held = HeldRings();
            return std::any_of(held.begin(), held.end(), [&](const HeldRing& r) { return HeldAt(r, m->ring); });
        }));
        for (HeldRing& r : held)
            if (HeldAt(r, m->ring)) WriteRingEndsByDpc(r, 7);
    }
    ASSERT_TRUE(hosttest::Eventually([&] {
        return std::all_of(hostile.begin(), hostile.end(), [](const auto& m) { return m->stalled.load(); });
    })) << "an exchange never came: one client's stall held up another's sync";
    // While every one of them stalls: another client's locked ring follows
    // a driver's write, and another's read-only view follows a writer.
    hosttest::Child ringClient = Client({"record-ring", "heap", "1"});
    ASSERT_EQ(ringClient.Line(), "pending");
    auto isHostile = [&](const HeldRing& r) {
        return std::any_of(hostile.begin(), hostile.end(), [&](const auto& m) { return HeldAt(r, m->ring); });
    };
    std::vector<HeldRing> held;
    ASSERT_TRUE(hosttest::Eventually([&] {
        held = HeldRings();
        return std::any_of(held.begin(), held.end(), [&](const HeldRing& r) { return !isHostile(r); });
    }));
    for (HeldRing& r : held)
        if (!isHostile(r)) WriteRingEndsByDpc(r, 1);
    EXPECT_EQ(ringClient.Line(), "seen 1 pending");
    {
        RawClient reader;
        Writer create;
        create.U32(SECTION_ALL_ACCESS).U32(0).U32(0).U32(0).Text(u"").U32(1).I64(0x1000).U32(PAGE_READWRITE).U32(SEC_COMMIT);
        std::vector<uint8_t> body;
        Reader r(nullptr, 0);
        ASSERT_TRUE(reader.Send(hostproto::kCreateSection, create));
        ASSERT_EQ(reader.Answer(&body, &r), STATUS_SUCCESS);
        const uint32_t section = r.U32();
        auto map = [&](ULONG protect) {
            Writer w;
            w.U32(section).U32(protect).I64(0).U32(0);
            int fd = -1;
            EXPECT_TRUE(reader.Send(hostproto::kMapSection, w));
            EXPECT_EQ(reader.Answer(&body, nullptr, &fd), STATUS_SUCCESS);
            return fd;
        };
        const int writerFd = map(PAGE_READWRITE), viewFd = map(PAGE_READONLY);
        ASSERT_GE(writerFd, 0);
        ASSERT_GE(viewFd, 0);
        void* mapped = ::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, viewFd, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* view = static_cast<const volatile ULONG*>(mapped);
        const ULONG word = 0x5EE5;
        ASSERT_EQ(::pwrite(writerFd, &word, sizeof word, 64), ssize_t(sizeof word));
        EXPECT_TRUE(hosttest::Eventually([&] { return view[16] == word; }));
        ::munmap(const_cast<ULONG*>(view), 0x1000);
        ::close(writerFd);
        ::close(viewFd);
    }
    for (const auto& m : hostile) EXPECT_FALSE(m->dropped) << "a stalled client was dropped within its patience";
    host::SetMemoryReplyPatience(std::chrono::seconds(1));
    // Each stalled client is dropped in the end: its memory channel closes,
    // a lock that was waiting for it fails, and its own connection ends, so
    // that it learns it was dropped instead of waiting for ever.
    for (size_t i = 0; i < hostile.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        M& m = *hostile[i];
        EXPECT_TRUE(hosttest::Eventually([&] { return m.dropped.load(); }));
        std::vector<uint8_t> body;
        NTSTATUS status = m.client.Answer(&body);
        if (m.at == M::kLockRead || m.at == M::kLockProbe) {
            EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        } else if (status != STATUS_UNSUCCESSFUL) {  // its answer, unless the end came first
            EXPECT_EQ(status, STATUS_PENDING) << std::hex << status;
        }
        EXPECT_TRUE(hosttest::Eventually([&] {
            pollfd p{m.client.fd, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
        })) << "the dropped client's own connection stays open";
    }
    hostile.clear();
    CompleteRings();
    EXPECT_EQ(ringClient.Line(), "done 1");
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    hosttest::Child next = Client({"echo"});
    EXPECT_EQ(next.Line(), "echo ok");
}

TEST(MachineHost, LargeReadOnlyViewsOfSomeClientsDoNotSlowAnotherClientsSmallView)
{
    using Clock = std::chrono::steady_clock;
    struct Viewer {
        RawClient client;
        int writerFd = -1, viewFd = -1;
        size_t size = 0;
        // A section others may write, of 'bytes', mapped by this client
        // for writing and for reading only.
        bool Make(size_t bytes)
        {
            size = bytes;
            Writer create;
            create.U32(SECTION_ALL_ACCESS).U32(0).U32(0).U32(0).Text(u"").U32(1).I64(int64_t(bytes));
            create.U32(PAGE_READWRITE).U32(SEC_COMMIT);
            std::vector<uint8_t> body;
            Reader r(nullptr, 0);
            if (!client.Send(hostproto::kCreateSection, create) || client.Answer(&body, &r) != STATUS_SUCCESS)
                return false;
            const uint32_t section = r.U32();
            for (ULONG protect : {ULONG(PAGE_READWRITE), ULONG(PAGE_READONLY)}) {
                Writer w;
                w.U32(section).U32(protect).I64(0).U32(0);
                int fd = -1;
                if (!client.Send(hostproto::kMapSection, w) || client.Answer(&body, nullptr, &fd) != STATUS_SUCCESS)
                    return false;
                (protect == PAGE_READONLY ? viewFd : writerFd) = fd;
            }
            return writerFd >= 0 && viewFd >= 0;
        }
        ~Viewer()
        {
            if (writerFd >= 0) ::close(writerFd);
            if (viewFd >= 0) ::close(viewFd);
        }
    };
    // Four clients' 60 MB views, each within a client's budget and all four
    // within the host's.
    constexpr size_t kLarge = 60u << 20;
    std::vector<std::unique_ptr<Viewer>> large;
    for (int i = 0; i < 4; i++) {
        large.push_back(std::make_unique<Viewer>());
        ASSERT_TRUE(large.back()->Make(kLarge)) << i;
    }
    Viewer small;
    ASSERT_TRUE(small.Make(0x1000));
    void* writable = ::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, small.writerFd, 0);
    void* readable = ::mmap(nullptr, 0x1000, PROT_READ, MAP_SHARED, small.viewFd, 0);
    ASSERT_NE(writable, MAP_FAILED);
    ASSERT_NE(readable, MAP_FAILED);
    auto* writer = static_cast<volatile ULONG*>(writable);
    auto* view = static_cast<const volatile ULONG*>(readable);
    // How long a view takes to show a write: the small one, and the large
    // ones (at either end of theirs, in turn), measured alike on this
    // machine now. Before each write the view is seen to hold the old word.
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto showsWithin = [](auto shows) {
        const auto start = Clock::now();
        while (!shows() && Clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return shows() ? Clock::now() - start : Clock::duration::max();
    };
    std::vector<Clock::duration> smallShown, largeShown;
    for (ULONG k = 1; k <= 15; k++) {
        writer[8] = k;
        smallShown.push_back(showsWithin([&] { return view[8] == k; }));
    }
    for (ULONG k = 1; k <= 6; k++) {
        Viewer& v = *large[k % large.size()];
        const off_t at = k % 2 ? off_t(kLarge - 4) : off_t(0);
        const ULONG word = 0xB16B00 + k;
        ASSERT_EQ(::pwrite(v.writerFd, &word, sizeof word, at), ssize_t(sizeof word));
        largeShown.push_back(showsWithin([&] {
            ULONG seen = 0;
            return ::pread(v.viewFd, &seen, sizeof seen, at) == ssize_t(sizeof seen) && seen == word;
        }));
    }
    ASSERT_LT(*std::max_element(smallShown.begin(), smallShown.end()), Clock::duration::max()) << "a write the small view never showed";
    ASSERT_LT(*std::max_element(largeShown.begin(), largeShown.end()), Clock::duration::max())
        << "a write a large view never showed";
    std::sort(smallShown.begin(), smallShown.end());
    std::sort(largeShown.begin(), largeShown.end());
    const auto smallMedian = smallShown[smallShown.size() / 2], largeMedian = largeShown[largeShown.size() / 2];
    std::printf("a write shows in the small view after %.1f ms (median of %zu, longest %.1f ms), in the large "
                "views after %.1f ms (median of %zu)\n",
                ms(smallMedian), smallShown.size(), ms(smallShown.back()), ms(largeMedian), largeShown.size());
    // However fast this host copies, the large views are never in the round
    // that brings the small one up to date: it does not wait for them.
    EXPECT_TRUE(host::MirrorsInQuickRound(small.client.token)) << "the small view is not in the 10 ms round";
    for (size_t i = 0; i < large.size(); i++)
        EXPECT_FALSE(host::MirrorsInQuickRound(large[i]->client.token)) << "large view " << i << " is in the 10 ms round";
    ::munmap(writable, 0x1000);
    ::munmap(readable, 0x1000);
}

// A whole hello message (header and body) for a connection of its own.
std::vector<uint8_t> HelloMessage(const std::u16string& image = u"fuzz")
{
    const std::vector<uint8_t> body = Hello(0, image);
    const hostproto::Header h{uint32_t(body.size()), hostproto::kHello, 0};
    std::vector<uint8_t> m(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h + 1));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The status a hello already sent on 'fd' is answered with (UNSUCCESSFUL: closed).
NTSTATUS HelloAnswer(int fd)
{
    ReceiveLimit(fd, 20);
    uint16_t call;
    std::vector<uint8_t> reply;
    int arenaFd = -1;
    if (!hostproto::Receive(fd, &call, &reply, &arenaFd) || reply.size() < 4) return STATUS_UNSUCCESSFUL;
    if (arenaFd >= 0) ::close(arenaFd);
    Reader r(reply.data(), reply.size());
    return NTSTATUS(r.U32());
}

TEST(MachineHost, HellosAtTheirEdgesAreHeardWholeOrRefused)
{
    const std::u16string longest(260, u'x'), tooLong(261, u'x');
    const struct {
        const char* what;
        std::vector<uint8_t> message;
        bool byteByByte;
        NTSTATUS expected;
    } cases[] = {
        {"a hello of 540 bytes (the longest name)", HelloMessage(longest), false, STATUS_SUCCESS},
        {"a hello sent a byte at a time", HelloMessage(), true, STATUS_SUCCESS},
        {"a hello of 540 bytes sent a byte at a time", HelloMessage(longest), true, STATUS_SUCCESS},
        {"a hello of 542 bytes", HelloMessage(tooLong), false, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = RawConnection();
        ASSERT_GE(fd, 0);
        if (c.byteByByte) {
            for (uint8_t b : c.message) {
                ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else {
            (void)!::send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL);
        }
        EXPECT_EQ(HelloAnswer(fd), c.expected) << std::hex;
        ::close(fd);
    }
}

TEST(MachineHost, AHelloThatCameInTimeIsTakenWhenTheHostWasStoppedPastItsPatience)
{
    // The host (this process) is stopped and continued, as a debugger or a
    // loaded machine does; the client's hello came well within its patience,
    // while the host was stopped.
    host::SetHelloPatience(std::chrono::milliseconds(1000));
    struct Restore {
        ~Restore() { host::SetHelloPatience(std::chrono::seconds(30)); }
    } restore;
    const std::vector<uint8_t> message = HelloMessage();
    // How long the host stays stopped: within the patience (the control) and past it.
    for (long stoppedMs : {500L, 2500L, 2500L}) {
        SCOPED_TRACE("host stopped " + std::to_string(stoppedMs) + " ms");
        int fd = RawConnection();
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted, its patience running
        const pid_t host = ::getpid();
        pid_t stopper = ::fork();
        ASSERT_GE(stopper, 0);
        if (stopper == 0) {
            ::kill(host, SIGSTOP);
            timespec t{0, 100 * 1000 * 1000};
            ::nanosleep(&t, nullptr);
            // 0.2 s after its accept: in time.
            (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            timespec stopped{stoppedMs / 1000, (stoppedMs % 1000) * 1000 * 1000};
            ::nanosleep(&stopped, nullptr);
            ::kill(host, SIGCONT);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(stopper, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_EQ(HelloAnswer(fd), STATUS_SUCCESS) << "a hello that came 0.2 s after its accept, heard after the host was continued";
        ::close(fd);
    }
}

TEST(MachineHost, ProcessesEachWithinTheirOwnLimitOfSilentConnectionsDoNotLockOutANewClient)
{
    // Four processes, each with 160 connections that never say hello: each
    // is within its own limit; a fifth process must still be served.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/host.sock", folder.c_str());
    constexpr int kProcesses = 4, kEach = 160;
    std::vector<pid_t> children;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    for (int p = 0; p < kProcesses; p++) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < kEach; i++) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
            }
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            for (;;) ::pause();
        }
        children.push_back(child);
    }
    for (int p = 0; p < kProcesses; p++) {
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        RawClient bystander;
        EXPECT_EQ(bystander.helloStatus, STATUS_SUCCESS) << "a process with no connection of its own is refused";
    }
    hosttest::Child echo = Client({"echo"});
    EXPECT_EQ(echo.Line(), "echo ok");
    for (pid_t c : children) ::kill(c, SIGKILL);
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// The host's large sends to a client (its pages, in 1 MB pieces) wait in
// slices of the socket's send time-out, each counted by the client's
// patience: a client that is stopped is not charged for the slices it
// takes nothing in, one that runs and takes nothing is given up after its
// patience, and one that takes a little in each slice is waited for.
TEST(MachineHost, ALargeSendCountsOnlyTheSlicesItsPeerCouldHaveTakenItIn)
{
    class Scripted : public hostproto::Patience {
    public:
        Scripted(bool stopped, int patienceMs) : stopped_(stopped), patienceMs_(patienceMs) {}
        void Heard() override { silentMs_ = 0; }
        bool StillPatient(int silentMs) override
        {
            slices++;
            if (!stopped_) silentMs_ += silentMs;
            return silentMs_ < patienceMs_;
        }
        std::atomic<int> slices{0};

    private:
        bool stopped_;
        int patienceMs_;
        int silentMs_ = 0;
    };
    enum class Reader { AfterTenSlices, Never, SomeEachSlice };
    const struct {
        const char* what;
        bool stopped;
        Reader reader;
        bool sent;
    } cases[] = {
        {"a stopped client that takes it all in once continued", true, Reader::AfterTenSlices, true},
        {"a running client that takes nothing in", false, Reader::Never, false},
        {"a running client that takes a little in each slice", false, Reader::SomeEachSlice, true},
    };
    constexpr int kPatienceMs = 3 * hostproto::kSendSliceMs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        timeval slice{0, hostproto::kSendSliceMs * 1000};
        ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice), 0);
        std::vector<uint8_t> body(4u << 20);
        for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 7 + i / 4096);
        Scripted patience(c.stopped, kPatienceMs);
        std::vector<uint8_t> got;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            if (c.reader == Reader::Never) {
                while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return;
            }
            if (c.reader == Reader::AfterTenSlices)
                while (patience.slices.load() < 10 && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            uint8_t chunk[16384];
            int seen = patience.slices.load();
            for (;;) {
                if (c.reader == Reader::SomeEachSlice) {
                    // After each slice it took nothing in: never a
                    // patience's silence.
                    while (patience.slices.load() < seen + 1 && !done.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    seen = patience.slices.load();
                }
                ssize_t n = ::recv(pair[1], chunk, sizeof chunk, 0);
                if (n <= 0) return;
                got.insert(got.end(), chunk, chunk + n);
                if (c.reader == Reader::SomeEachSlice) {
                    // The rest of this slice's share (256 KB).
                    for (int more = 0; more < 15; more++) {
                        n = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT);
                        if (n <= 0) break;
                        got.insert(got.end(), chunk, chunk + n);
                    }
                }
            }
        });
        bool sent;
        {
            hostproto::CountedPatience counted(&patience);
            sent = hostproto::Send(pair[0], 7, body);
        }
        done = true;
        ::shutdown(pair[0], SHUT_RDWR);
        reader.join();
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_EQ(sent, c.sent);
        if (c.sent) {
            ASSERT_EQ(got.size(), sizeof(hostproto::Header) + body.size());
            EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + sizeof(hostproto::Header)))
                << "the bytes as sent";
        }
    }
}

TEST(MachineHost, ARecorderStoppedAndContinuedKeepsItsTake)
{
    // A recording client is stopped (a debugger, a loaded machine) while its
    // ring is locked, then continued; the driver writes its ring after.
    for (int stoppedS : {3, 15}) {
        SCOPED_TRACE("client stopped " + std::to_string(stoppedS) + " s");
        hosttest::Child client = Client({"record-ring", "heap", "1"});
        ASSERT_EQ(client.Line(), "pending");
        std::vector<HeldRing> held;
        ASSERT_TRUE(hosttest::Eventually([&] { return (held = HeldRings()).size() == 1; }));
        client.Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(stoppedS));
        client.Signal(SIGCONT);
        WriteRingEndsByDpc(held[0], 1);
        EXPECT_EQ(client.Line(), "seen 1 pending");
        CompleteRings();
        EXPECT_EQ(client.Line(), "done 1");
        client.Kill();
        client.Wait();
        EXPECT_TRUE(hosttest::Eventually([] { return HeldRings().empty(); }));
    }
}

TEST(MachineHost, PendingRequestsSentAtOnceStayWithinTheirClientsBudget)
{
    // One client's threads each leave an asynchronous request pending, all
    // sent before any is answered: no more stay pending than its budget of
    // bytes (64 MB) or of requests (64) holds; the rest are refused.
    const struct {
        const char* what;
        int threads;
        uint32_t length;
        int mostPending;
        NTSTATUS refusal;
    } cases[] = {
        {"12 requests of 15 MB", 12, 15u << 20, 4, STATUS_NO_MEMORY},
        {"72 requests of 4 KB", 72, 4096, 64, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client;
        ASSERT_EQ(client.helloStatus, STATUS_SUCCESS);
        const uint32_t device = client.Open(u"\\??\\HostTest", GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(device, 0u);
        std::vector<int> fds;
        for (int i = 0; i < c.threads; i++) {
            int fd = RawConnection();
            ASSERT_GE(fd, 0);
            ReceiveLimit(fd, 60);
            uint16_t call;
            std::vector<uint8_t> body;
            int arenaFd = -1;
            ASSERT_TRUE(hostproto::Send(fd, hostproto::kHello, Hello(client.token)));
            ASSERT_TRUE(hostproto::Receive(fd, &call, &body, &arenaFd));
            if (arenaFd >= 0) ::close(arenaFd);
            fds.push_back(fd);
        }
        Writer w;
        w.U32(device).U32(IOCTL_HT_PEND).U32(0).Bytes(nullptr, 0).U32(0).U32(0);
        w.U32(1).U32(c.length).Bytes(nullptr, 0).U32(0).U32(1);
        for (int fd : fds) ASSERT_TRUE(hostproto::Send(fd, hostproto::kDeviceIoControl, w.Body()));
        int pending = 0, refused = 0;
        for (int fd : fds) {
            uint16_t call;
            std::vector<uint8_t> body;
            ASSERT_TRUE(hostproto::Receive(fd, &call, &body));
            Reader r(body.data(), body.size());
            NTSTATUS s = NTSTATUS(r.U32());
            pending += s == STATUS_PENDING;
            refused += s == c.refusal;
        }
        EXPECT_EQ(pending, c.mostPending) << "requests left pending of " << c.threads;
        EXPECT_EQ(pending + refused, c.threads) << "requests neither pending nor refused";
        for (int fd : fds) ::close(fd);
        client.Close();
        EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    }
}

// How many of 'threads' synchronous calls, each with an output of 'length'
// bytes held past its end, a client gets held at once: what fits its room
// of 64 MB. A request a driver keeps holds the host's copy and the system
// buffer the I/O manager made beside it ('buffered': as large as the
// output); a reply left unread holds its few other fields beside the
// output. Calls of 64 KB or less are never counted.
int HeldAtMost(uint32_t length, bool buffered, bool unread, int threads)
{
    constexpr uint64_t kRoom = 64u << 20, kSmall = 64u << 10, kReplyFields = 6 * 4;
    const uint64_t held = uint64_t(length) * (buffered ? 2 : 1) + (unread ? kReplyFields : 0);
    if (uint64_t(length) * (buffered ? 2 : 1) <= kSmall) return threads;
    return int(std::min<uint64_t>(uint64_t(threads), kRoom / held));
}

TEST(MachineHost, ClientsSynchronousCallsHoldNoMoreThanTheirRoomAndEveryoneElseIsServed)
{
    // A client's threads each make a synchronous call with a large output
    // that the host holds past the call: the driver keeps the request (its
    // output the host's copy, and for a buffered control the I/O manager's
    // system buffer beside it), or the client never reads the reply. Sent
    // all at once, no more are held than the client's room (64 MB) takes
    // and the rest are refused with STATUS_QUOTA_EXCEEDED; the client's small
    // calls still go. Meanwhile another client's 8 MB calls and a new
    // client are served. Once the client ended, its room is free again: the
    // next new client's calls are all held, as many as fit.
    constexpr uint32_t kOrdinary = 8u << 20;
    constexpr NTSTATUS kQuotaExceeded = NTSTATUS(0xC0000044);
    enum Held { ByTheDriver, BufferedByTheDriver, UnreadReplies, Both };
    const struct {
        const char* what;
        Held held;
        uint32_t length;
        int threads;
    } cases[] = {{"outputs the driver keeps, 16 MB", ByTheDriver, 16u << 20, 6},
                 {"buffered outputs the driver keeps, 16 MB", BufferedByTheDriver, 16u << 20, 6},
                 {"buffered outputs the driver keeps, 40 KB", BufferedByTheDriver, 40u << 10, 6},
                 {"replies never read, 15 MB", UnreadReplies, 15u << 20, 6},
                 {"both, 9 MB", Both, 9u << 20, 9},
                 {"both, 4 KB", Both, 4096, 9}};
    auto code = [](Held held, size_t i) {
        if (held == BufferedByTheDriver) return IOCTL_HT_PEND;
        bool kept = held == ByTheDriver || (held == Both && i % 2 == 0);
        return kept ? IOCTL_HT_HOLD_OUT_DIRECT : IOCTL_HT_ECHO_OUT_DIRECT;
    };
    auto kept = [] { return PendingCount() + HeldCount(); };
    // Sends one call on each of the client's first 'n' threads and hears
    // them until each was refused or is held: [held, refused].
    auto hold = [&](ThreadedClient& greedy, Held held, uint32_t length, int n) {
        const size_t keptBefore = kept();
        for (int i = 0; i < n; i++) EXPECT_TRUE(greedy.Control(size_t(i), code(held, size_t(i)), length));
        std::vector<Heard> heard(size_t(n), Heard::Nothing);
        int refused = 0, unread = 0, other = 0;
        auto counted = [&] {
            for (size_t i = 0; i < heard.size(); i++) {
                if (heard[i] != Heard::Nothing) continue;
                NTSTATUS s = STATUS_SUCCESS;
                heard[i] = Hear(greedy.fds[i], &s);
                if (heard[i] == Heard::Long) unread++;
                if (heard[i] == Heard::Short) (s == kQuotaExceeded ? refused : other)++;
            }
            return int(kept() - keptBefore) + unread + refused + other == n;
        };
        EXPECT_TRUE(hosttest::Eventually(counted));
        EXPECT_EQ(other, 0) << "answered neither held nor refused";
        return std::pair<int, int>(int(kept() - keptBefore) + unread, refused);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(host::SynchronousCallBytes(), 0u);
        const int most = HeldAtMost(c.length, c.held == BufferedByTheDriver,
                                    c.held == UnreadReplies || c.held == Both, c.threads);
        ThreadedClient greedy(c.threads + 1);
        ASSERT_TRUE(greedy.Ready(c.threads + 1));
        auto [held, refused] = hold(greedy, c.held, c.length, c.threads);
        EXPECT_EQ(held, most);
        EXPECT_EQ(refused, c.threads - most);
        EXPECT_LE(host::SynchronousCallBytes(), size_t(64u << 20));
        // Its small call goes.
        ASSERT_TRUE(greedy.Control(size_t(c.threads), IOCTL_HT_ECHO_OUT_DIRECT, 4096));
        std::vector<uint8_t> body;
        uint16_t call;
        ASSERT_TRUE(hostproto::Receive(greedy.fds[size_t(c.threads)], &call, &body));
        EXPECT_EQ(NTSTATUS(Reader(body.data(), body.size()).U32()), STATUS_SUCCESS);
        // Others are served in full: a client's two 8 MB calls at once, a
        // new client's.
        ThreadedClient bystander(2);
        ASSERT_TRUE(bystander.Ready(2));
        for (size_t i = 0; i < 2; i++) ASSERT_TRUE(bystander.Control(i, IOCTL_HT_ECHO_OUT_DIRECT, kOrdinary));
        for (size_t i = 0; i < 2; i++) {
            ASSERT_TRUE(hostproto::Receive(bystander.fds[i], &call, &body));
            Reader r(body.data(), body.size());
            EXPECT_EQ(NTSTATUS(r.U32()), STATUS_SUCCESS);
            r.U32();                                        // token
            r.U32(), r.U32();                               // status block: written, status
            EXPECT_EQ(r.U32(), kOrdinary);                  // its information
            EXPECT_EQ(r.U32(), kOrdinary) << "output bytes";
        }
        hosttest::Child meanwhile = Client({"echo"});
        EXPECT_EQ(meanwhile.Line(), "echo ok");
        EXPECT_EQ(meanwhile.Wait(), 0);
        // Its end gives its room back: the driver's requests are cancelled,
        // the replies let go.
        greedy.End();
        bystander.End();
        EXPECT_TRUE(hosttest::Eventually([&] {
            return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0 && kept() == 0;
        }));
        ThreadedClient next(most);
        ASSERT_TRUE(next.Ready(most));
        auto [nextHeld, nextRefused] = hold(next, c.held, c.length, most);
        EXPECT_EQ(nextHeld, most);
        EXPECT_EQ(nextRefused, 0);
        next.End();
        EXPECT_TRUE(hosttest::Eventually([&] {
            return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0 && kept() == 0;
        }));
    }
}

TEST(MachineHost, TheTotalOfAllClientsRoomsRefusesOnlyClientsPastTheFloor)
{
    // Clients that leave 15 MB replies unread, each as many as its own room
    // takes, fill the room of all clients (256 MB): a next client's 15 MB
    // call is refused for it, but its 4 MB call (within the floor every
    // client has) and a new client are served. Once they ended, a client's
    // calls are held as many as its own room takes.
    constexpr uint32_t kLarge = 15u << 20, kFloor = 4u << 20;
    constexpr NTSTATUS kQuotaExceeded = NTSTATUS(0xC0000044);
    // Sends 'n' calls at once on the client's threads and hears them:
    // [replies left unread, refused].
    auto sendAll = [](ThreadedClient& client, uint32_t length, int n) {
        for (int i = 0; i < n; i++) EXPECT_TRUE(client.Control(size_t(i), IOCTL_HT_ECHO_OUT_DIRECT, length));
        std::vector<Heard> heard(size_t(n), Heard::Nothing);
        int unread = 0, refused = 0, other = 0;
        EXPECT_TRUE(hosttest::Eventually([&] {
            for (size_t i = 0; i < heard.size(); i++) {
                if (heard[i] != Heard::Nothing) continue;
                NTSTATUS s = STATUS_SUCCESS;
                heard[i] = Hear(client.fds[i], &s);
                if (heard[i] == Heard::Long) unread++;
                if (heard[i] == Heard::Short) (s == kQuotaExceeded ? refused : other)++;
            }
            return unread + refused + other == n;
        }));
        EXPECT_EQ(other, 0);
        return std::pair<int, int>(unread, refused);
    };
    ASSERT_EQ(host::SynchronousCallBytes(), 0u);
    std::vector<std::unique_ptr<ThreadedClient>> greedy;
    for (int k = 0; k < 5; k++) {
        greedy.push_back(std::make_unique<ThreadedClient>(5));
        ASSERT_TRUE(greedy.back()->Ready(5));
        // Four each fit a client's room; the fifth client gets what is left of all.
        auto [unread, refused] = sendAll(*greedy.back(), kLarge, 5);
        EXPECT_EQ(unread, k < 4 ? 4 : 1) << "client " << k;
        EXPECT_EQ(refused, 5 - unread) << "client " << k;
    }
    EXPECT_LE(host::SynchronousCallBytes(), size_t(256u << 20));
    ThreadedClient late(2);
    ASSERT_TRUE(late.Ready(2));
    auto [lateLarge, lateRefused] = sendAll(late, kLarge, 1);
    EXPECT_EQ(lateLarge, 0);
    EXPECT_EQ(lateRefused, 1) << "a large call past the room of all";
    ASSERT_TRUE(late.Control(1, IOCTL_HT_ECHO_OUT_DIRECT, kFloor));
    std::vector<uint8_t> body;
    uint16_t call;
    ASSERT_TRUE(hostproto::Receive(late.fds[1], &call, &body));
    EXPECT_EQ(NTSTATUS(Reader(body.data(), body.size()).U32()), STATUS_SUCCESS) << "a call within the floor";
    EXPECT_EQ(body.size(), 6 * 4 + size_t(kFloor));
    hosttest::Child meanwhile = Client({"echo"});
    EXPECT_EQ(meanwhile.Line(), "echo ok");
    EXPECT_EQ(meanwhile.Wait(), 0);
    greedy.clear();
    late.End();
    EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0; }));
    ThreadedClient next(5);
    ASSERT_TRUE(next.Ready(5));
    auto [nextUnread, nextRefused] = sendAll(next, kLarge, 5);
    EXPECT_EQ(nextUnread, 4);
    EXPECT_EQ(nextRefused, 1);
}

TEST(MachineHost, CallsWaitingTheirTurnOnASynchronousHandleHoldTheirRoomAsKeptAndHoldUpNoOtherClient)
{
    // Clients each with eight threads on one synchronous handle: the first
    // thread's 8 MB out-direct request is kept by the driver, the others
    // wait their turn behind it, each with its 8 MB copy, for as long as
    // the first is kept. Four such clients fill the room of all (256 MB).
    // A bystander's 8 MB call is then refused at once (rather than left
    // waiting for room that comes back only when the driver lets go), its
    // 4 MB call (within the floor) is served; once the driver let their
    // requests go, every call of theirs is served, and a new client's 8 MB
    // call is served.
    constexpr uint32_t kLarge = 8u << 20, kFloor = 4u << 20;
    constexpr NTSTATUS kQuotaExceeded = NTSTATUS(0xC0000044);
    constexpr int kClients = 4, kThreads = 8;
    // (What earlier clients held is let go as the host notices their end.)
    ASSERT_TRUE(hosttest::Eventually([] { return host::SynchronousCallBytes() == 0; }, 60000));
    std::vector<std::unique_ptr<ThreadedClient>> queued;
    for (int k = 0; k < kClients; k++) {
        queued.push_back(std::make_unique<ThreadedClient>(kThreads, FILE_SYNCHRONOUS_IO_NONALERT));
        ASSERT_TRUE(queued.back()->Ready(kThreads)) << "client " << k;
        for (size_t i = 0; i < kThreads; i++)
            ASSERT_TRUE(queued.back()->Control(i, IOCTL_HT_HOLD_OUT_DIRECT, kLarge));
    }
    // Bounded on the wall clock: on the real clock the machine always moves.
    EXPECT_TRUE(hosttest::Eventually(
        [] { return HeldCount() == kClients && host::SynchronousCallBytes() == size_t(kClients) * kThreads * kLarge; },
        60000))
        << "held " << HeldCount() << ", room " << host::SynchronousCallBytes();
    // Each answer waited for on the wall clock (60 s): one that never came
    // is a call left waiting.
    auto answer = [](ThreadedClient& client, size_t i, size_t* length) -> NTSTATUS {
        uint16_t call;
        std::vector<uint8_t> body;
        if (!hostproto::Receive(client.fds[i], &call, &body)) return STATUS_UNSUCCESSFUL;
        *length = body.size();
        return NTSTATUS(Reader(body.data(), body.size()).U32());
    };
    ThreadedClient bystander(2);
    ASSERT_TRUE(bystander.Ready(2));
    size_t length = 0;
    ASSERT_TRUE(bystander.Control(0, IOCTL_HT_ECHO_OUT_DIRECT, kLarge));
    EXPECT_EQ(answer(bystander, 0, &length), kQuotaExceeded) << "a call past the room of all";
    ASSERT_TRUE(bystander.Control(1, IOCTL_HT_ECHO_OUT_DIRECT, kFloor));
    EXPECT_EQ(answer(bystander, 1, &length), STATUS_SUCCESS) << "a call within the floor";
    EXPECT_EQ(length, 6 * 4 + size_t(kFloor));
    bystander.End();
    // The driver lets each client's requests go in turn: every call ends
    // served, and the room comes back whole.
    for (int turn = 0; turn < kThreads; turn++) {
        EXPECT_TRUE(hosttest::Eventually([] { return HeldCount() == kClients; }, 60000)) << "turn " << turn;
        CompleteHeld();
    }
    for (auto& client : queued)
        for (size_t i = 0; i < kThreads; i++) EXPECT_EQ(answer(*client, i, &length), STATUS_SUCCESS);
    queued.clear();
    EXPECT_TRUE(hosttest::Eventually(
        [] { return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0 && HeldCount() == 0; }, 60000))
        << "clients " << host::ClientProcessCount() << ", room " << host::SynchronousCallBytes() << ", held "
        << HeldCount();
    ThreadedClient next(1);
    ASSERT_TRUE(next.Ready(1));
    ASSERT_TRUE(next.Control(0, IOCTL_HT_ECHO_OUT_DIRECT, kLarge));
    EXPECT_EQ(answer(next, 0, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6 * 4 + size_t(kLarge));
}

// A client that ends while its driver keeps the request of one thread on a
// synchronous handle and its other threads wait their turn behind it: every
// request is let go (the driver's cancelled, the waiting ones never made),
// its room comes back, and a new client's call is served. A thread that
// was waiting its turn as the client ended must not reach the driver once
// the first request was cancelled: nothing would cancel its request after.
TEST(MachineHost, AClientEndingWithCallsQueuedOnASynchronousHandleLetsThemAllGo)
{
    constexpr uint32_t kLarge = 8u << 20;
    for (int threads : {1, 2, 8}) {  // one: no call waits its turn (holds)
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ASSERT_TRUE(hosttest::Eventually([] { return host::SynchronousCallBytes() == 0; }, 60000));
        auto client = std::make_unique<ThreadedClient>(threads, FILE_SYNCHRONOUS_IO_NONALERT);
        ASSERT_TRUE(client->Ready(threads));
        for (size_t i = 0; i < size_t(threads); i++) ASSERT_TRUE(client->Control(i, IOCTL_HT_HOLD_OUT_DIRECT, kLarge));
        EXPECT_TRUE(hosttest::Eventually(
            [&] { return HeldCount() == 1 && host::SynchronousCallBytes() == size_t(threads) * kLarge; }, 60000));
        client.reset();
        EXPECT_TRUE(hosttest::Eventually(
            [] { return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0 && HeldCount() == 0; },
            60000))
            << "clients " << host::ClientProcessCount() << ", room " << host::SynchronousCallBytes() << ", held "
            << HeldCount();
        hosttest::Child next = Client({"echo"});
        EXPECT_EQ(next.Line(), "echo ok");
        EXPECT_EQ(next.Wait(), 0);
    }
}

}  // namespace
