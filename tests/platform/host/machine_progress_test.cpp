// The rule a watcher of a real-clock machine follows, on a made-up clock and
// made-up readings: it waits as long as the machine moves, however slowly,
// and gives up only once the machine stood still for the whole bound,
// saying what it last read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/platform/host/machine_progress.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only when the watcher pauses.
struct FakeClock {
    mutable std::chrono::steady_clock::time_point now{};
    std::chrono::steady_clock::time_point Now() const { return now; }
    void Pause(milliseconds d) const { now += d; }
    long long Seconds() const
    {
        return std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() / 1000;
    }
};

// A machine's progress told as the seconds at which a reading changes: its
// time, or its output (a machine may move by one or the other).
struct Script {
    const char* name;
    std::vector<int> timeMoves, outputMoves;  // seconds from the start
    int doneAt;                              // -1: what is waited for never comes
    bool waited;                             // the sound outcome
    int gaveUpAt;                            // when it gave up (with 'waited' false)
};

const Script kScripts[] = {
    // A host a hundred times slower than needed still moves every 50 s.
    {"a slow host moving every 50 s is waited for to the end", {0, 50, 100, 150, 200, 250, 300}, {}, 320, true, 0},
    {"output alone moving counts", {}, {0, 40, 80, 120}, 150, true, 0},
    {"machine time and output taking turns count", {0, 55}, {100, 155}, 200, true, 0},
    // Still for 59 s, then on: never still for the whole bound.
    {"a stop just under the bound is waited through", {0, 59, 118}, {}, 170, true, 0},
    {"a machine still from the start is given up after the bound", {}, {}, -1, false, 60},
    {"a machine that stops is given up a bound after its last move", {0, 30, 90}, {}, -1, false, 150},
    {"what comes already needs no wait", {}, {}, 0, true, 0},
    // Still for the whole bound is enough to give up, even if it would
    // have come a moment later.
    {"still for exactly the bound is given up", {0}, {}, 61, false, 60},
};

TEST(MachineProgress, AWatcherWaitsWhileTheMachineMovesAndGivesUpOnlyOnAStillOne)
{
    for (const Script& s : kScripts) {
        SCOPED_TRACE(s.name);
        FakeClock clock;
        auto count = [&](const std::vector<int>& moves) {
            long long n = 0;
            for (int at : moves) n += at <= clock.Seconds();
            return n;
        };
        std::string still;
        const bool waited = hosttest::WaitWhileMoving(
            [&] { return s.doneAt >= 0 && clock.Seconds() >= s.doneAt; },
            [&] { return hosttest::Progress{count(s.timeMoves), 100 * count(s.outputMoves)}; }, seconds(60), clock,
            &still, milliseconds(500));
        EXPECT_EQ(waited, s.waited) << "at " << clock.Seconds() << " s: " << still;
        if (s.waited) {
            EXPECT_EQ(clock.Seconds(), s.doneAt);
            EXPECT_EQ(still, "");
        } else {
            EXPECT_EQ(clock.Seconds(), s.gaveUpAt);
            // What it last read is said: how long it stood still and the reading.
            const std::string last = hosttest::Describe(
                hosttest::Progress{static_cast<long long>(s.timeMoves.size()), 100 * static_cast<long long>(s.outputMoves.size())});
            EXPECT_EQ(still, "the machine stood still for 60 s (last read: " + last + ")");
        }
    }
}

// The machine time is read from what the host published in the machine
// folder; a folder no host published in, or one holding no number, reads 0
// (as a machine that never moved).
TEST(MachineProgress, PublishedMachineTimeIsReadFromTheMachineFolder)
{
    const struct {
        const char* text;  // nullptr: no machine.time at all
        long long time;
    } cases[] = {
        {"00000000001234567890\n", 1234567890},
        {"00000000000000000000\n", 0},
        {"42", 42},
        {"", 0},
        {"not a time\n", 0},
        {nullptr, 0},
    };
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("machine-progress-" + std::to_string(getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (c.text) std::ofstream(folder / "machine.time") << c.text;
        EXPECT_EQ(hosttest::PublishedMachineTime(folder.string()), c.time);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
