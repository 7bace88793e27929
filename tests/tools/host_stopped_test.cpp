// A machine host, as ./zar machine start runs it, stopped (SIGSTOP) in the
// middle of a client's recording and continued a few seconds later. Its
// time waits for it: the recording goes on where it stopped, with no burst
// of passed fields and no drive given up, and the clip keeps every field
// asked, each whole; so does the next recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
        EXPECT_EQ(client.Line(600000), "clip 0: asked 300 kept 300 stop 0");
        EXPECT_EQ(client.Line(600000), "clip 0 read back: 300 stored, 300 whole");
        EXPECT_EQ(client.Line(600000), "clip 1 recording");
        EXPECT_EQ(client.Line(600000), "clip 1: asked 300 kept 300 stop 0");
        EXPECT_EQ(client.Line(600000), "clip 1 read back: 300 stored, 300 whole");
        EXPECT_EQ(client.Line(600000).rfind("took 2 clips: asked 600 kept 600", 0), 0u);
        EXPECT_EQ(client.Wait(600000), 0);

        host.Signal(SIGTERM);
        std::printf("%s\n", until("Machine host served", &said).c_str());
        EXPECT_EQ(host.Wait(120000), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
