// What a client's synchronous calls make the host hold, by calls beside
// device controls and reads: a registry query whose large answer the
// client leaves unread holds the host's copy of it as any other reply, and
// counts within the client's room (64 MB); past it that client's call is
// refused with STATUS_QUOTA_EXCEEDED, a bystander is served, and once the
// client ended its room is free and a new client's query comes back whole.
//
// And a synchronous handle's queue: threads of a client queued behind a
// request the driver holds; one of them, or the holder, ended by
// TerminateThread while the client lives on. The ended thread leaves the
// queue (a queued one's request never reaches the driver; the holder's is
// cancelled), the others are served in turn, and a new client after.
//
// The machine, the host and the test's driver are the host tests' shared
// set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_server.h"
#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_fixture.h"

namespace {

using namespace hostfixture;

const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

constexpr NTSTATUS kQuotaExceededStatus = NTSTATUS(0xC0000044);
constexpr uint32_t kValueBytes = 15u << 20;
constexpr size_t kClientRoom = 64u << 20;
// KEY_VALUE_PARTIAL_INFORMATION: title index, type, data length, the data.
constexpr uint32_t kPartialInformation = 2, kPartialHeader = 12;

// Opens the review's key on connection 'fd' of a client: its handle or 0.
uint32_t OpenReviewKey(int fd)
{
    Writer w;
    w.U32(KEY_READ).U32(0x40 /* case-insensitive */).U32(0).U32(1).Text(u"\\Registry\\Machine\\Software\\CallRoomReview");
    if (!hostproto::Send(fd, hostproto::kOpenKey, w.Body())) return 0;
    uint16_t call;
    std::vector<uint8_t> body;
    if (!hostproto::Receive(fd, &call, &body)) return 0;
    Reader r(body.data(), body.size());
    if (NTSTATUS(r.U32()) != STATUS_SUCCESS) return 0;
    return r.U32();
}

bool SendQuery(int fd, uint32_t key)
{
    Writer w;
    w.U32(key).Text(u"Large").U32(kPartialInformation).U32(kValueBytes + kPartialHeader);
    return hostproto::Send(fd, hostproto::kQueryValueKey, w.Body());
}

TEST(CallRoomReview, UnreadRegistryAnswersCountWithinTheClientsRoom)
{
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\CallRoomReview", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        std::vector<uint8_t> data(kValueBytes);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
        ASSERT_EQ(RegSetValueExA(key, "Large", 0, REG_BINARY, data.data(), DWORD(data.size())), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    ASSERT_EQ(host::SynchronousCallBytes(), 0u);
    constexpr int kThreads = 6;
    // What fits the room: four answers of 15 MB and their few fields.
    constexpr int kMost = int(kClientRoom / (kValueBytes + 64));
    ThreadedClient greedy(kThreads + 1);
    ASSERT_TRUE(greedy.Ready(kThreads + 1));
    const uint32_t key = OpenReviewKey(greedy.fds[size_t(kThreads)]);
    ASSERT_NE(key, 0u);
    for (int i = 0; i < kThreads; i++) ASSERT_TRUE(SendQuery(greedy.fds[size_t(i)], key));
    std::vector<Heard> heard(size_t(kThreads), Heard::Nothing);
    int unread = 0, refused = 0, other = 0;
    EXPECT_TRUE(hosttest::Eventually([&] {
        for (size_t i = 0; i < heard.size(); i++) {
            if (heard[i] != Heard::Nothing) continue;
            NTSTATUS s = STATUS_SUCCESS;
            heard[i] = Hear(greedy.fds[i], &s);
            if (heard[i] == Heard::Long) unread++;
            if (heard[i] == Heard::Short) (s == kQuotaExceededStatus ? refused : other)++;
        }
        return unread + refused + other == kThreads;
    }));
    const size_t held = host::SynchronousCallBytes();
    EXPECT_EQ(other, 0) << "answered neither held nor refused";
    EXPECT_EQ(unread, kMost) << "answers of 15 MB held unread";
    EXPECT_EQ(refused, kThreads - kMost) << "refused with STATUS_QUOTA_EXCEEDED";
    EXPECT_LE(held, kClientRoom) << "bytes the host holds for the client's unread answers";
    std::printf("unread %d, refused %d, other %d, held %zu bytes\n", unread, refused, other, held);
    // A bystander is served meanwhile.
    hosttest::Child meanwhile = Client({"echo"});
    EXPECT_EQ(meanwhile.Line(), "echo ok");
    EXPECT_EQ(meanwhile.Wait(), 0);
    // Its end gives its room back; a new client's query comes back whole.
    greedy.End();
    EXPECT_TRUE(hosttest::Eventually(
        [] { return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0; }));
    ThreadedClient next(1);
    ASSERT_TRUE(next.Ready(1));
    const uint32_t nextKey = OpenReviewKey(next.fds[0]);
    ASSERT_NE(nextKey, 0u);
    ASSERT_TRUE(SendQuery(next.fds[0], nextKey));
    uint16_t call;
    std::vector<uint8_t> body;
    ASSERT_TRUE(hostproto::Receive(next.fds[0], &call, &body));
    Reader r(body.data(), body.size());
    EXPECT_EQ(NTSTATUS(r.U32()), STATUS_SUCCESS);
    EXPECT_EQ(r.U32(), kValueBytes + kPartialHeader) << "the length the answer needs";
    EXPECT_GE(body.size(), size_t(kValueBytes));
    next.End();
    EXPECT_TRUE(hosttest::Eventually(
        [] { return host::ClientProcessCount() == 0 && host::SynchronousCallBytes() == 0; }));
    HKEY root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS) {
        RegDeleteKeyA(root, "CallRoomReview");
        RegCloseKey(root);
    }
}

// The file object of the request the driver holds, or null.
PFILE_OBJECT HeldRequestsFile()
{
    std::lock_guard<std::mutex> g(pendingLock);
    return pending.empty() ? nullptr : pending.front()->Tail.Overlay.OriginalFileObject;
}

ULONG QueuedOn(PFILE_OBJECT file) { return __atomic_load_n(&file->Waiter, __ATOMIC_SEQ_CST); }

struct QueueRow {
    int threads;
    int ended;  // 0 the holder, 1 the first queued
};

void EndOneOfTheQueue(const std::vector<QueueRow>& rows)
{
    for (const QueueRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.threads) + " threads, ended: " + (row.ended == 0 ? "the holder" : "a queued one"));
        const int cancelsBefore = cancels.load();
        hosttest::Child client(SYNC_QUEUE_CLIENT_PATH, {"queue", std::to_string(row.threads), std::to_string(row.ended)},
                               folder);
        ASSERT_EQ(client.Line(), "first");
        ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
        PFILE_OBJECT file = HeldRequestsFile();
        ASSERT_NE(file, nullptr);
        ObfReferenceObject(file);
        hosttest::Child go = Client({"set", "ReviewQueueGo"});
        EXPECT_EQ(go.Line(), "set");
        EXPECT_EQ(go.Wait(), 0);
        ASSERT_EQ(client.Line(), "queued");
        const ULONG queued = ULONG(row.threads - 1);
        EXPECT_TRUE(hosttest::Eventually([&] { return QueuedOn(file) == queued; })) << "threads queued for the handle";
        hosttest::Child end = Client({"set", "ReviewQueueEnd"});
        EXPECT_EQ(end.Line(), "set");
        EXPECT_EQ(end.Wait(), 0);
        // Bounded on the wall clock: on the real clock the machine always
        // moves, and a thread that never ends would keep this waiting.
        const std::string terminated = client.Line(20000);
        EXPECT_EQ(terminated, "terminated") << "the ended thread's end";
        if (terminated != "terminated") {
            // What the thread left held is let go, and the case ends here.
            for (int i = 0; i < 50 && PendingCount(); i++) {
                CompletePending(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            client.Kill();
            client.Wait();
            ObfDereferenceObject(file);
            return;
        }
        if (row.ended == 0) {
            // The holder's request is cancelled; the next queued one takes the handle.
            EXPECT_TRUE(hosttest::Eventually([&] { return cancels.load() == cancelsBefore + 1; }))
                << "the ended holder's request cancelled";
        } else {
            EXPECT_TRUE(hosttest::Eventually([&] { return QueuedOn(file) == queued - 1; }))
                << "the ended thread left the queue";
        }
        // The others are served in turn.
        for (int k = 0; k < row.threads - 1; k++) {
            ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; })) << "request " << k;
            CompletePending(ULONG(100 + k));
            EXPECT_EQ(client.Line(), "done " + std::to_string(100 + k));
        }
        EXPECT_EQ(client.Line(), "all ended");
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_EQ(PendingCount(), 0u) << "the ended thread's request reached the driver";
        EXPECT_EQ(QueuedOn(file), 0u);
        ObfDereferenceObject(file);
        EXPECT_TRUE(hosttest::Eventually([] { return host::ClientProcessCount() == 0; }));
        hosttest::Child next = Client({"echo"});
        EXPECT_EQ(next.Line(), "echo ok");
        EXPECT_EQ(next.Wait(), 0);
        if (::testing::Test::HasFailure()) {
            for (int i = 0; i < 5 && PendingCount(); i++) CompletePending(0);
            return;
        }
    }
}

TEST(SyncQueueReview, AQueuedThreadEndedLeavesTheQueueAndTheOthersAreServed) { EndOneOfTheQueue({{2, 1}, {3, 1}}); }

// The thread whose synchronous request the driver holds, ended by
// TerminateThread: its request is cancelled and it ends, alone on the
// handle or with others queued behind it, who are then served in turn.
TEST(SyncQueueReview, TheHoldingThreadEndedHasItsRequestCancelledAndTheNextQueuedIsServed)
{
    EndOneOfTheQueue({{1, 0}, {2, 0}, {3, 0}});
}

}  // namespace
