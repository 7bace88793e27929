// A machine host, as ./zar machine start runs it, stopped (SIGSTOP) in the
// middle of a client's recording and continued a few seconds later. Its
// time waits for it: the three seconds are time the machine waited, not
// fields its board passed; the recording goes on where it stopped, every
// field it kept whole, and the next recording too (no drive given up).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/platform/host/child_process.h"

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
        // Its lines until one begins with 'start' (blank lines among them),
        // within ten minutes; what it said meanwhile.
        auto until = [&host](const std::string& start, std::string* said) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::string line = host.Line(1000);
                *said += line + "\n";
                if (line.rfind(start, 0) == 0) return line;
            }
            return std::string();
        };
        std::string said;
        ASSERT_FALSE(until("Machine host serving", &said).empty()) << "the host did not come up:\n" << said;

        // 150 frames: five seconds of machine time, far longer than the
        // client takes to say it started.
        hosttest::Child client(TAKE_CLIENT_PATH, {"2", "150", "stopped"}, folder, true);
        ASSERT_TRUE(client.Started());
        ASSERT_EQ(client.Line(600000), "clip 0 recording");
        host.Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        host.Signal(SIGCONT);
        // Each clip holds every field it kept whole, and a recording that
        // ended well holds what it says it kept. How many fields a client
        // keeps depends on how fast the host runs it (its record thread is
        // the software's own, late on an emulated host); that the host's
        // stop cost no run of passed fields shows in the host's own count of
        // the time its machine waited for it, below.
        for (int clip = 0; clip < 2; ++clip) {
            SCOPED_TRACE("clip " + std::to_string(clip));
            if (clip == 1) {
                EXPECT_EQ(client.Line(600000), "clip 1 recording");
            }
            const std::string took = client.Line(600000), read = client.Line(600000);
            int n = -1, asked = 0, kept = 0, stop = -1, stored = -1, whole = -2;
            ASSERT_EQ(std::sscanf(took.c_str(), "clip %d: asked %d kept %d stop %d", &n, &asked, &kept, &stop), 4)
                << took;
            ASSERT_EQ(std::sscanf(read.c_str(), "clip %d read back: %d stored, %d whole", &n, &stored, &whole), 3)
                << read;
            std::printf("%s; %s\n", took.c_str(), read.c_str());
            if (stop == 0) {
                EXPECT_EQ(stored, kept);
            }
            EXPECT_GT(stored, 0);
            EXPECT_EQ(whole, stored) << "every field the clip keeps is whole";
        }
        EXPECT_EQ(client.Line(600000).rfind("took 2 clips", 0), 0u);
        EXPECT_EQ(client.Wait(600000), 0);

        host.Signal(SIGTERM);
        const std::string served = until("Machine host served", &said);
        std::printf("%s\n", served.c_str());
        double machine = 0, waited = 0;
        ASSERT_EQ(std::sscanf(served.c_str(), "Machine host served %lf s of machine time; its time waited %lf s",
                              &machine, &waited),
                  2)
            << served;
        // The three seconds stopped are time the machine waited, not time
        // its board passed fields in (it may run at most a few ms on alone).
        EXPECT_GE(waited, 2.9);
        EXPECT_EQ(host.Wait(120000), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
