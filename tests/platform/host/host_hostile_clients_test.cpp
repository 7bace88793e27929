// Hostile clients beside an ordinary one: one machine host of the board and
// its media drive serves, row by row, an attack beside a bystander that
// records a take through the library. Each row's verdict: the bystander's
// take whole (every field it asked for kept and decoded whole by
// libjpeg-turbo when read back) within a bound of machine time, and, once
// the attacker ended, the host holding what it held before: no client, no
// connection, nothing in its room, as many threads, and as much memory
// within a small margin. The attacks do not interact: each ends before the
// next begins. After them all, a new client's take is whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_protocol.h"
#include "platform/host/host_server.h"
#include "platform/nt/kernel.h"
#include "platform/nt/nt_internal.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"
#include "tests/drivers/mediafs/mediafs_machine.h"
#include "tests/platform/host/child_process.h"
#include "tests/platform/host/host_test_driver.h"
#include "tests/platform/host/host_test_fixture.h"

namespace {

// The test's device beside the board (its PEND requests held, its
// PATTERN_OUT_DIRECT outputs large) and the protocol's clients are the host
// tests' shared set-up.
using namespace hostfixture;

// ---- What the host holds ----

// This process's threads: the host's, its machine's and the test's.
int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) count++;
    return count;
}

// The memory this process, the host, holds in use: what its allocations
// hold now (not what the allocator keeps for reuse, its free lists and its
// threads' arenas, which stay as large as the most threads ever made them)
// and its memory files (the clients' copies).
size_t HeldBytes()
{
    const struct mallinfo2 heap = ::mallinfo2();
    size_t shared = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[128];
        unsigned long kb = 0;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "RssShmem: %lu", &kb) == 1) shared = size_t(kb) * 1024;
        std::fclose(f);
    }
    return heap.uordblks + heap.hblkhd + shared;
}

struct HostHolds {
    int clients, connections, threads;
    size_t room, held;
};
HostHolds Holds()
{
    return {host::ClientProcessCount(), host::ConnectionCount(), ThreadCount(), host::SynchronousCallBytes(),
            HeldBytes()};
}

// ---- A client that speaks the protocol itself ----

// A hello on 'fd' (a new process when 'token' is 0): its status, and the
// process's token.
NTSTATUS SayHello(int fd, uint32_t token, const std::u16string& image, uint32_t* joined = nullptr)
{
    ReceiveLimit(fd, 60);
    Writer w;
    w.U32(hostproto::kVersion).U32(1).U32(token).U32(0).Text(image);
    uint16_t call;
    std::vector<uint8_t> body;
    int arenaFd = -1;
    if (!hostproto::Send(fd, hostproto::kHello, w.Body()) || !hostproto::Receive(fd, &call, &body, &arenaFd))
        return STATUS_UNSUCCESSFUL;
    if (arenaFd >= 0) ::close(arenaFd);
    Reader r(body.data(), body.size());
    const NTSTATUS status = NTSTATUS(r.U32());
    if (joined) *joined = r.U32();
    return status;
}

// Whether an answer, or the start of one, came on 'fd' (looked at without
// taking it).
bool Answered(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A process of its own made by fork: it runs 'body' and ends with what it
// returns. Only the protocol's calls run in it, on sockets it opens itself,
// so that it is a peer of its own to the host.
struct Forked {
    pid_t pid = -1;
    int ready[2] = {-1, -1};
    template <typename Body>
    explicit Forked(Body body)
    {
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::_exit(body(ready[1]));
        }
        ::close(ready[1]);
        ready[1] = -1;
    }
    ~Forked()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (ready[0] >= 0) ::close(ready[0]);
    }
    // What it said once in place or refused (STATUS_UNSUCCESSFUL when it
    // ended without a word).
    NTSTATUS Said()
    {
        uint32_t status = uint32_t(STATUS_UNSUCCESSFUL);
        if (::read(ready[0], &status, sizeof status) != ssize_t(sizeof status)) status = uint32_t(STATUS_UNSUCCESSFUL);
        return NTSTATUS(status);
    }
    // Its exit status, waited for as long as the machine moves.
    int Wait()
    {
        int raw = 0, status = -1;
        EXPECT_TRUE(hosttest::Eventually([&] {
            if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }));
        if (status >= 0) pid = -1;
        return status;
    }
};

// ---- The machine: the board, its media drive and the test's device ----

const char kWatched[] = "\\??\\P:\\KIV\\Media\\Watched";
constexpr int kTakeFrames = 4;
constexpr double kTakeBoundSeconds = 20;  // of machine time: a take of 4 frames read back takes about 1
constexpr size_t kHeldMargin = 16u << 20;

class HostileClients : public MediaFsMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }
    void Configure(nt::MachineOptions& options) override
    {
        MediaFsMachine::Configure(options);
        options.clock = nt::ClockMode::Real;  // clients record and wait in real time
    }
    void SetUp() override
    {
        w32host::StayEmbedded();
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Watched", nullptr)) << GetLastError();
        PDRIVER_OBJECT driver;
        ASSERT_EQ(IoCreateDriver(u"HostTest", DriverEntry, &driver), STATUS_SUCCESS);
        std::string why;
        HandClaimToHost();
        ASSERT_TRUE(host::StartServer(Folder(), &why)) << why;
        folder = Folder();  // where RawConnection finds the host
    }
    void TearDown() override
    {
        host::StopServer();
        MediaFsMachine::TearDown();
    }

    hosttest::Child Client(const char* program, std::vector<std::string> args)
    {
        return hosttest::Child(program, args, Folder());
    }

    // A bystander's take of kTakeFrames frames into the clip '<name>0': whole
    // when every field asked for was kept and reads back whole, within the
    // bound of machine time.
    void ExpectTakeWhole(const std::string& name)
    {
        SCOPED_TRACE("the take " + name);
        hosttest::Child take = Client(TAKE_CLIENT_PATH, {"1", std::to_string(kTakeFrames), name});
        ASSERT_TRUE(take.Started());
        std::string line;
        do line = take.Line();
        while (!line.empty() && line.rfind("took ", 0) != 0);
        unsigned asked = 0, kept = 0, whole = 0;
        double seconds = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "took 1 clips: asked %u kept %u whole %u; %lf s", &asked, &kept, &whole,
                              &seconds),
                  4)
            << take.LastSeen();
        EXPECT_EQ(asked, 2u * kTakeFrames);
        EXPECT_EQ(kept, asked) << "fields the recording kept";
        EXPECT_EQ(whole, asked) << "fields read back whole";
        EXPECT_LT(seconds, kTakeBoundSeconds) << "the take's round trip, in machine time";
        std::printf("%s: %u of %u fields whole, %.1f s of machine time\n", name.c_str(), whole, asked, seconds);
        EXPECT_EQ(take.Wait(), 0);
    }

    // Waits while the host lets go of what the attacker made it hold, as
    // long as what it holds moves: back to 'before' (its memory within the
    // margin), else a failure saying what it still holds.
    void ExpectHoldsAsBefore(const HostHolds& before)
    {
        auto asBefore = [&] {
            const HostHolds now = Holds();
            return now.clients == 0 && now.connections == before.connections && now.room == 0 &&
                   now.threads <= before.threads && now.held <= before.held + kHeldMargin;
        };
        const bool back = hosttest::WaitWhileMoving(
            asBefore,
            [] {
                const HostHolds now = Holds();
                return hosttest::Progress{(long long)now.clients * 1000000 + now.connections * 1000 + now.threads,
                                          (long long)(now.room + now.held / 4096)};
            },
            hosttest::StillBound(), hosttest::RealClock(), nullptr, std::chrono::milliseconds(20));
        const HostHolds now = Holds();
        EXPECT_TRUE(back) << "clients " << now.clients << ", connections " << now.connections << " of "
                          << before.connections << ", room " << now.room << ", threads " << now.threads << " of "
                          << before.threads << ", memory " << (now.held >> 20) << " MB of "
                          << (before.held >> 20) << " MB";
    }
};

// Each attack: its attacker set in place, the bystander's take beside it,
// then the attacker's end.
enum class Attack {
    EndedClientsWatches,     // three clients each end with three synchronous watches on one folder handle
    OutputsHeldByADriver,    // 11 synchronous watches of 8 MB buffers the drive keeps (the room takes 8)
    UnreadReplies,           // one peer's five clients, 15 MB replies unread up to the room of all
    PeersUnderTheirConnections,  // three peers, each a client with 159 connections (160 allowed)
    ProcessesOfOneProgram,   // 47 processes of one program attached (48 allowed)
    ClientAtItsConnectionLimit,  // its thread that awaits an overlapped request refused at its hello
    StoppedMidReply,         // a client stopped while the host writes its 15 MB reply
};

TEST_F(HostileClients, EveryAttackLeavesABystandersTakeWholeAndTheHostAsItWas)
{
    // A first take brings in what every take needs (the library's and the
    // drive's first use): what the host holds after it is the mark.
    ExpectTakeWhole("first");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
    const HostHolds before = Holds();

    const struct {
        const char* what;
        Attack attack;
    } rows[] = {
        {"the watches of ended clients", Attack::EndedClientsWatches},
        {"synchronous outputs a driver holds", Attack::OutputsHeldByADriver},
        {"replies never read", Attack::UnreadReplies},
        {"peers each just under its connections", Attack::PeersUnderTheirConnections},
        {"processes of one program just under their limit", Attack::ProcessesOfOneProgram},
        {"a client at its connection limit", Attack::ClientAtItsConnectionLimit},
        {"a client stopped while the host writes its reply", Attack::StoppedMidReply},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string take = "take" + std::to_string(row++) + "_";
        switch (r.attack) {
        case Attack::EndedClientsWatches: {
            for (int i = 0; i < 3; i++) {
                hosttest::Child watcher = Client(WATCH_END_CLIENT_PATH, {"exit", kWatched, "3"});
                EXPECT_EQ(watcher.Line(), "watching");
                EXPECT_EQ(watcher.Wait(), 0);
            }
            ExpectTakeWhole(take);
            break;
        }
        case Attack::OutputsHeldByADriver: {
            constexpr int kThreads = 11, kKept = 8;
            constexpr size_t kBuffer = 8u << 20;
            hosttest::Child greedy =
                Client(HOST_CLIENT_PATH, {"hold-watches", kWatched, std::to_string(kThreads), std::to_string(kBuffer)});
            for (int i = 0; i < kThreads - kKept; i++) EXPECT_EQ(greedy.Line(), "changed 0xc0000044");
            EXPECT_TRUE(hosttest::Eventually([] { return host::SynchronousCallBytes() == kKept * kBuffer; }));
            ExpectTakeWhole(take);
            EXPECT_EQ(host::SynchronousCallBytes(), kKept * kBuffer) << "the watches kept beside the take";
            greedy.Kill();
            greedy.Wait();
            break;
        }
        case Attack::UnreadReplies: {
            constexpr uint32_t kLarge = 15u << 20;
            std::vector<std::unique_ptr<ThreadedClient>> greedy;
            int unread = 0;
            for (int k = 0; k < 5; k++) {
                greedy.push_back(std::make_unique<ThreadedClient>(5));
                ASSERT_TRUE(greedy.back()->Ready(5)) << "client " << k;
                for (size_t i = 0; i < 5; i++) EXPECT_TRUE(greedy.back()->Control(i, IOCTL_HT_PATTERN_OUT_DIRECT, kLarge));
            }
            // Every call answered: a reply left unread, or a refusal.
            EXPECT_TRUE(hosttest::Eventually([&] {
                for (auto& client : greedy)
                    for (int fd : client->fds)
                        if (!Answered(fd)) return false;
                return true;
            }));
            unread = int(host::SynchronousCallBytes() / kLarge);
            EXPECT_GE(unread, 16) << "the replies the room of all holds";
            EXPECT_LE(host::SynchronousCallBytes(), size_t(256u << 20));
            ExpectTakeWhole(take);
            greedy.clear();
            break;
        }
        case Attack::PeersUnderTheirConnections: {
            constexpr int kEach = 159;
            std::vector<std::unique_ptr<Forked>> peers;
            for (int p = 0; p < 3; p++) {
                peers.push_back(std::make_unique<Forked>([](int ready) -> int {
                    int first = RawConnection();
                    uint32_t token = 0;
                    NTSTATUS status = first < 0 ? STATUS_UNSUCCESSFUL : SayHello(first, 0, u"peer", &token);
                    for (int i = 1; i < kEach && status == STATUS_SUCCESS; i++) {
                        int fd = RawConnection();
                        status = fd < 0 ? STATUS_UNSUCCESSFUL : SayHello(fd, token, u"peer");
                    }
                    (void)!::write(ready, &status, sizeof status);
                    for (;;) ::pause();
                }));
            }
            for (auto& peer : peers) EXPECT_EQ(peer->Said(), STATUS_SUCCESS) << "a peer refused within its limit";
            EXPECT_EQ(host::ConnectionCount(), before.connections + 3 * kEach);
            ExpectTakeWhole(take);
            peers.clear();
            break;
        }
        case Attack::ProcessesOfOneProgram: {
            constexpr int kProcesses = 47;
            std::vector<std::unique_ptr<Forked>> peers;
            for (int p = 0; p < kProcesses; p++) {
                peers.push_back(std::make_unique<Forked>([](int ready) -> int {
                    int fd = RawConnection();
                    NTSTATUS status = fd < 0 ? STATUS_UNSUCCESSFUL : SayHello(fd, 0, u"again.exe");
                    (void)!::write(ready, &status, sizeof status);
                    for (;;) ::pause();
                }));
            }
            for (auto& peer : peers)
                EXPECT_EQ(peer->Said(), STATUS_SUCCESS) << "a process refused within its program's limit";
            EXPECT_EQ(host::ClientProcessCount(), kProcesses);
            ExpectTakeWhole(take);
            peers.clear();
            break;
        }
        case Attack::ClientAtItsConnectionLimit: {
            hosttest::Child limited = Client(HOST_CLIENT_PATH, {"overlapped-at-limit"});
            EXPECT_EQ(limited.Line(), "failed " + std::to_string(ERROR_NO_SYSTEM_RESOURCES));
            ExpectTakeWhole(take);
            EXPECT_EQ(limited.Line(), "pending");
            EXPECT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
            CompletePending(7);
            EXPECT_EQ(limited.Line(), "done 7");
            EXPECT_EQ(limited.Wait(), 0);
            break;
        }
        case Attack::StoppedMidReply: {
            constexpr uint32_t kLarge = 15u << 20;
            // Its reply read in part, then the whole of it checked once it
            // runs again: 0 when it came whole.
            Forked reader([](int ready) {
                ThreadedClient client(1);
                if (!client.Ready(1) || !client.Control(0, IOCTL_HT_PATTERN_OUT_DIRECT, kLarge)) return 1;
                const int fd = client.fds[0];
                hostproto::Header h{};
                if (::recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h)) return 2;
                if (h.length != 6 * 4 + kLarge) return 3;
                std::vector<uint8_t> body(h.length);
                size_t got = 0;
                bool told = false;
                while (got < body.size()) {
                    ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
                    if (n <= 0) return 4;
                    got += size_t(n);
                    if (!told && got >= (1u << 20)) {
                        const NTSTATUS reading = STATUS_SUCCESS;
                        (void)!::write(ready, &reading, sizeof reading);
                        told = true;
                        ::raise(SIGSTOP);  // as a debugger or job control stops it, mid-read
                    }
                }
                Reader r(body.data(), body.size());
                if (NTSTATUS(r.U32()) != STATUS_SUCCESS) return 5;
                for (size_t i = 0; i < kLarge; i++)
                    if (body[6 * 4 + i] != OutputByte(i)) return 6;
                return 0;
            });
            EXPECT_EQ(reader.Said(), STATUS_SUCCESS);
            ExpectTakeWhole(take);
            ::kill(reader.pid, SIGCONT);
            EXPECT_EQ(reader.Wait(), 0) << "its reply whole once it runs again";
            break;
        }
        }
        if (HasFatalFailure()) return;
        ExpectHoldsAsBefore(before);
    }
    // The next ordinary use: a new client's take.
    ExpectTakeWhole("next");
}

}  // namespace
