// A machine host, as ./zar machine start runs it, stopped (SIGSTOP) in the
// middle of a client's recording and continued a few seconds later. Its
// time waits for it: the three seconds are time the machine waited, not
// fields its board passed; the recording goes on where it stopped and keeps
// its whole range, every field whole, and the next recording too (no drive
// given up). Then the host slowed tenfold (stopped and continued in short
// spells) is waited for, however slowly it goes, and once stopped for good
// it is given up when it stood still for the bound, saying what was last seen.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/tools/host_takes.h"

namespace {

// The host slowed tenfold: stopped nine tenths of the time, in spells far
// shorter than the bound a watcher gives a still machine.
class Slowed {
public:
    explicit Slowed(pid_t pid)
        : thread_([this, pid] {
              while (!stop_ && pid > 0) {
                  ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(std::chrono::milliseconds(180));
                  ::kill(pid, SIGCONT);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~Slowed()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
        ASSERT_EQ(client.Line(), "clip 0 recording");
        host.Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        host.Signal(SIGCONT);
        // Both takes whole: the host's stop is time its machine waited, and
        // the client's threads, stopped with it in effect (nothing answers
        // them), are waited for once it goes on.
        for (int clip = 0; clip < 2; ++clip) {
            SCOPED_TRACE("clip " + std::to_string(clip));
            if (clip == 1) {
                EXPECT_EQ(client.Line(), "clip 1 recording");
            }
            const hosttest::Take take = hosttest::ReadTake(client);
            std::printf("%s; %s\n", take.took.c_str(), take.read.c_str());
            hosttest::ExpectWhole(take);
        }
        EXPECT_EQ(client.Line().rfind("took 2 clips", 0), 0u);
        EXPECT_EQ(client.Wait(), 0);

        // Slowed tenfold, the host is waited for: a take of its own, whole.
        {
            const Slowed slowed(host.Pid());
            hosttest::Child slow(TAKE_CLIENT_PATH, {"1", "3", "slowed"}, folder, true);
            ASSERT_EQ(slow.Line(), "clip 0 recording");
            const hosttest::Take take = hosttest::ReadTake(slow);
            std::printf("slowed tenfold: %s; %s\n", take.took.c_str(), take.read.c_str());
            hosttest::ExpectWhole(take);
            EXPECT_EQ(slow.Line().rfind("took 1 clips", 0), 0u);
            EXPECT_EQ(slow.Wait(), 0);
        }
        // Stopped for good, it is given up once it stood still for the
        // bound (short here), naming what was waited for and what it last said.
        host.Signal(SIGSTOP);
        {
            ::setenv("ZAR_STILL_SECONDS", "5", 1);
            hosttest::Child frozen(TAKE_CLIENT_PATH, {"1", "10", "frozen"}, folder, true);
            ::testing::TestPartResultArray failures;
            std::string line;
            {
                const ::testing::ScopedFakeTestPartResultReporter caught(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                line = frozen.Line();
            }
            ::unsetenv("ZAR_STILL_SECONDS");
            EXPECT_EQ(line, "");
            ASSERT_EQ(failures.size(), 1);
            const std::string told = failures.GetTestPartResult(0).message();
            std::printf("stopped for good: %s\n", told.c_str());
            EXPECT_NE(told.find(std::string(TAKE_CLIENT_PATH) + " gave no line: the machine stood still for "),
                      std::string::npos)
                << told;
            EXPECT_NE(told.find("its last line: ''"), std::string::npos) << told;
            frozen.Kill();
        }
        // The stop signal at once after the continue: it lands while the
        // host's threads are still coming back from the stop, when the one
        // waiting for it may not yet be, and must still stop it in order.
        host.Signal(SIGCONT);
        host.Signal(SIGTERM);
        const std::string line = hosttest::LineStarting(host, "Machine host served", &said);
        std::printf("%s\n", line.c_str());
        const hosttest::Served served = hosttest::ParseServed(line);
        ASSERT_TRUE(served.parsed) << "the host said:\n" << said << "and ended with status " << host.Wait();
        // The three seconds stopped are time the machine waited, not time
        // its board passed fields in (it may run at most a few ms on alone).
        EXPECT_GE(served.waited, 2.9);
        EXPECT_NEAR(served.itself + served.clients, served.waited, 0.11);
        EXPECT_EQ(host.Wait(), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
