// The call area's hand-over between a client thread and the host thread that
// serves it: both sides here, each with its own mapping of one memory file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/host/call_area.h"

namespace {

using hostproto::CallArea;

bool Always(void*) { return true; }

// The peer's end of a socket pair is still open.
bool PeerThere(void* fd)
{
    pollfd hangUp{*static_cast<int*>(fd), POLLRDHUP, 0};
    return ::poll(&hangUp, 1, 0) == 0 || !(hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

struct Pair {
    int file = CallArea::MakeFile();
    std::unique_ptr<CallArea> client = CallArea::Map(file, CallArea::kClient);
    std::unique_ptr<CallArea> host = CallArea::Map(file, CallArea::kHost);
    ~Pair() { ::close(file); }
};

std::vector<uint8_t> Message(size_t length, int seed)
{
    std::vector<uint8_t> m(length);
    for (size_t i = 0; i < length; i++) m[i] = uint8_t(seed * 31 + i);
    return m;
}

TEST(CallArea, RequestsAndRepliesAlternateInOrderAtEverySize)
{
    Pair p;
    ASSERT_TRUE(p.client && p.host);
    const size_t sizes[] = {0, 1, 104, 4096, CallArea::Room()};
    constexpr int kRounds = 400;
    // The host answers each request with its bytes reversed and its call + 1.
    std::thread host([&] {
        uint16_t call;
        std::vector<uint8_t> body;
        for (int i = 0; i < kRounds; i++) {
            ASSERT_EQ(p.host->Await(&call, &body, 1000, Always, nullptr), CallArea::kRequest);
            std::reverse(body.begin(), body.end());
            ASSERT_TRUE(p.host->Post(CallArea::kReply, uint16_t(call + 1), body.data(), body.size()));
        }
    });
    for (int i = 0; i < kRounds; i++) {
        std::vector<uint8_t> request = Message(sizes[i % 5], i), reply;
        ASSERT_TRUE(p.client->Post(CallArea::kRequest, uint16_t(i), request.data(), request.size()));
        uint16_t answered = 0;
        ASSERT_EQ(p.client->Await(&answered, &reply, 1000, Always, nullptr), CallArea::kReply);
        std::reverse(request.begin(), request.end());
        EXPECT_EQ(answered, uint16_t(i + 1));
        ASSERT_EQ(reply, request) << "round " << i;
    }
    host.join();
}

TEST(CallArea, AMessageLongerThanTheAreaIsRefusedAndGoesByTheSocket)
{
    Pair p;
    std::vector<uint8_t> small = Message(16, 1), large = Message(CallArea::Room() + 1, 2);
    ASSERT_TRUE(p.client->Post(CallArea::kRequest, 7, small.data(), small.size()));
    uint16_t call;
    std::vector<uint8_t> body;
    ASSERT_EQ(p.host->Await(&call, &body, 1000, Always, nullptr), CallArea::kRequest);
    ASSERT_TRUE(p.host->Post(CallArea::kReply, 7, body.data(), body.size()));
    ASSERT_EQ(p.client->Await(&call, &body, 1000, Always, nullptr), CallArea::kReply);
    // Too long: refused, the area keeps the last message and turn.
    EXPECT_FALSE(p.client->Post(CallArea::kRequest, 8, large.data(), large.size()));
    EXPECT_FALSE(p.host->Post(CallArea::kReply, 8, large.data(), large.size()));
    // The sender then says the message comes on the socket.
    ASSERT_TRUE(p.client->Post(CallArea::kRequestOnSocket));
    EXPECT_EQ(p.host->Await(&call, &body, 1000, Always, nullptr), CallArea::kRequestOnSocket);
    ASSERT_TRUE(p.host->Post(CallArea::kReplyOnSocket));
    EXPECT_EQ(p.client->Await(&call, &body, 1000, Always, nullptr), CallArea::kReplyOnSocket);
}

TEST(CallArea, AWaitEndsWhenThePeerHangsUpOrClosesTheArea)
{
    // The host waits for a request from a client that dies: its socket's
    // hang-up ends the wait at the next look.
    {
        Pair p;
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        std::thread dies([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ::close(sockets[1]);
        });
        uint16_t call;
        std::vector<uint8_t> body;
        EXPECT_EQ(p.host->Await(&call, &body, 20, PeerThere, &sockets[0]), CallArea::kClosed);
        dies.join();
        ::close(sockets[0]);
        // Closed for both sides: nothing more is posted.
        EXPECT_TRUE(p.client->Closed());
        EXPECT_FALSE(p.client->Post(CallArea::kRequest));
    }
    // A client waiting for its reply is woken by the host's close at once
    // (the look at its peer never says no here).
    {
        Pair p;
        ASSERT_TRUE(p.client->Post(CallArea::kRequest));
        std::thread host([&] {
            uint16_t call;
            std::vector<uint8_t> body;
            ASSERT_EQ(p.host->Await(&call, &body, 1000, Always, nullptr), CallArea::kRequest);
            p.host->Close();
        });
        uint16_t call;
        std::vector<uint8_t> body;
        EXPECT_EQ(p.client->Await(&call, &body, 60000, Always, nullptr), CallArea::kClosed);
        host.join();
    }
}

TEST(CallArea, TheHostTakesOnlyASealedFileAndNoLengthBeyondTheArea)
{
    // Files a client could shrink under the host's mapping, or too small.
    auto unsealed = [] {
        int fd = ::memfd_create("t", MFD_CLOEXEC);
        (void)!::ftruncate(fd, CallArea::kFileSize);
        return fd;
    };
    auto small = [] {
        int fd = ::memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        (void)!::ftruncate(fd, 4096);
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        return fd;
    };
    auto pipeEnd = [] {
        int fds[2];
        (void)!::pipe(fds);
        ::close(fds[1]);
        return fds[0];
    };
    for (auto make : {+unsealed, +small, +pipeEnd}) {
        int fd = make();
        EXPECT_EQ(CallArea::Map(fd, CallArea::kHost), nullptr);
        ::close(fd);
    }
    // A request whose length says more than the area holds ends the connection.
    Pair p;
    auto* raw =
        static_cast<uint32_t*>(::mmap(nullptr, CallArea::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, p.file, 0));
    ASSERT_NE(raw, MAP_FAILED);
    ASSERT_TRUE(p.client->Post(CallArea::kRequest, 1, nullptr, 0));
    raw[4] = uint32_t(CallArea::Room() + 1);  // the length word
    uint16_t call;
    std::vector<uint8_t> body;
    EXPECT_EQ(p.host->Await(&call, &body, 1000, Always, nullptr), CallArea::kClosed);
    EXPECT_TRUE(body.empty());
    ::munmap(raw, CallArea::kFileSize);
}

}  // namespace
