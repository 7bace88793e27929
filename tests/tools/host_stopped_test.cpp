// A machine host, as ./zar machine start runs it, stopped (SIGSTOP) in the
// middle of a client's recording and continued a few seconds later. Its
// time waits for it: the three seconds are time the machine waited, not
// fields its board passed; the recording goes on where it stopped and keeps
// its whole range, every field whole, and the next recording too (no drive
// given up).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/tools/host_takes.h"

namespace {

TEST(HostStopped, ARecordingGoesOnWholeAfterTheHostIsStoppedAndContinued)
{
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-stopped-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        hosttest::Child host(ZAR_FRONT_PATH, {"host", "--folder", folder}, folder, true);
        ASSERT_TRUE(host.Started());
        std::string said;
        ASSERT_FALSE(hosttest::LineStarting(host, "Machine host serving", &said).empty())
            << "the host did not come up:\n" << said;

        // 150 frames: five seconds of machine time, far longer than the
        // client takes to say it started.
        hosttest::Child client(TAKE_CLIENT_PATH, {"2", "150", "stopped"}, folder, true);
        ASSERT_TRUE(client.Started());
        ASSERT_EQ(client.Line(600000), "clip 0 recording");
        host.Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        host.Signal(SIGCONT);
        // Both takes whole: the host's stop is time its machine waited, and
        // the client's threads, stopped with it in effect (nothing answers
        // them), are waited for once it goes on.
        for (int clip = 0; clip < 2; ++clip) {
            SCOPED_TRACE("clip " + std::to_string(clip));
            if (clip == 1) {
                EXPECT_EQ(client.Line(600000), "clip 1 recording");
            }
            const hosttest::Take take = hosttest::ReadTake(client);
            std::printf("%s; %s\n", take.took.c_str(), take.read.c_str());
            hosttest::ExpectWhole(take);
        }
        EXPECT_EQ(client.Line(600000).rfind("took 2 clips", 0), 0u);
        EXPECT_EQ(client.Wait(600000), 0);

        host.Signal(SIGTERM);
        const std::string line = hosttest::LineStarting(host, "Machine host served", &said);
        std::printf("%s\n", line.c_str());
        const hosttest::Served served = hosttest::ParseServed(line);
        ASSERT_TRUE(served.parsed) << line;
        // The three seconds stopped are time the machine waited, not time
        // its board passed fields in (it may run at most a few ms on alone).
        EXPECT_GE(served.waited, 2.9);
        EXPECT_NEAR(served.itself + served.clients, served.waited, 0.11);
        EXPECT_EQ(host.Wait(120000), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
