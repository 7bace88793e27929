// A machine host on a host made busy by two spinning loops a processor,
// four clients recording at once, each on its own board.
// The host's scheduler keeps their record threads off the processor now
// and then; the machine's time waits for a client thread it woke, so no
// take loses a field to that: each keeps its whole range, every field
// whole, its stop 0. What the clients and the host cost the machine shows
// in the host's account of the time it waited, not in the takes.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/host_takes.h"

namespace {

// The processors this process may run on: a run held to some of the host's
// (taskset, a container's share) loads those, not every processor online.
unsigned ProcessorsToRunOn()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Two busy loops a processor for as long as it lives.
class BusyHost {
public:
    BusyHost()
    {
        const unsigned n = 2 * ProcessorsToRunOn();
        for (unsigned i = 0; i < n; ++i)
            loops_.emplace_back([this] {
                volatile uint32_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
            });
    }
    ~BusyHost()
    {
        stop_ = true;
        for (std::thread& t : loops_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

constexpr int kBoards = 4;
// A take of 20 frames: forty record-thread waits, each one the busy host
// may be late to run.
constexpr const char* kFrames = "20";

TEST(HostLoaded, ClientsRecordingAtOnceOnABusyHostKeepEveryTakeWhole)
{
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-loaded-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        hosttest::Child host(ZAR_FRONT_PATH, {"host", "--folder", folder, "--boards", std::to_string(kBoards)}, folder,
                             true);
        ASSERT_TRUE(host.Started());
        std::string said;
        ASSERT_FALSE(hosttest::LineStarting(host, "Machine host serving", &said).empty())
            << "the host did not come up:\n" << said;
        {
            BusyHost busy;
            for (int clients : {kBoards}) {
                SCOPED_TRACE(std::to_string(clients) + " clients at once");
                std::vector<std::unique_ptr<hosttest::Child>> takers;
                for (int board = 0; board < clients; ++board) {
                    const std::string name = "loaded" + std::to_string(clients) + "x";
                    takers.push_back(std::make_unique<hosttest::Child>(
                        TAKE_CLIENT_PATH, std::vector<std::string>{"1", kFrames, name, std::to_string(board)}, folder,
                        true));
                    ASSERT_TRUE(takers.back()->Started());
                }
                for (int board = 0; board < clients; ++board) {
                    SCOPED_TRACE("board " + std::to_string(board));
                    hosttest::Child& client = *takers[size_t(board)];
                    ASSERT_EQ(client.Line(), "clip 0 recording");
                    const hosttest::Take take = hosttest::ReadTake(client);
                    std::printf("board %d: %s; %s\n", board, take.took.c_str(), take.read.c_str());
                    hosttest::ExpectWhole(take);
                    EXPECT_EQ(client.Line().rfind("took 1 clips", 0), 0u);
                    EXPECT_EQ(client.Wait(), 0);
                }
            }
        }
        host.Signal(SIGTERM);
        const std::string line = hosttest::LineStarting(host, "Machine host served", &said);
        std::printf("%s\n", line.c_str());
        const hosttest::Served served = hosttest::ParseServed(line);
        ASSERT_TRUE(served.parsed) << line;
        EXPECT_NEAR(served.itself + served.clients, served.waited, 0.11);
        EXPECT_EQ(host.Wait(), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
