// A watcher of a child gives up on one that makes no progress: neither
// output nor anything of the machine's own moves. A child that only burns
// the processor (a spin on a lock no one releases) is as stuck as one
// blocked for good; a child that did not start is named.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "tests/platform/host/child_process.h"

namespace {

struct Case {
    const char* name;
    const char* script;  // run by /bin/sh
    bool givesUp;        // the sound outcome: the wait ends within the time, failed
    const char* said;    // a part of the failure's text
};

// Line() on another thread; the child is killed if no answer came within
// 'limitS' seconds, so that the test itself ends.
struct Outcome {
    bool answered = false;
    std::string failures;
    double seconds = 0;
};

Outcome LineWithin(const char* script, int limitS)
{
    Outcome o;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    // A machine folder no host publishes a time in: only output could move.
    char folder[] = "/tmp/child-watch-XXXXXX";
    if (!::mkdtemp(folder)) ADD_FAILURE() << "no folder for the machine";
    hosttest::Child child("/bin/sh", {"-c", script}, folder);
    const pid_t pid = child.Pid();
    ::testing::TestPartResultArray failures;
    std::thread waiter([&] {
        {
            const ::testing::ScopedFakeTestPartResultReporter caught(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            child.Line();
        }
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        o.answered = cv.wait_for(g, std::chrono::seconds(limitS), [&] { return done; });
    }
    if (!o.answered && pid > 0) ::kill(pid, SIGKILL);
    waiter.join();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::rmdir(folder);
    for (int i = 0; i < failures.size(); ++i) o.failures += std::string(failures.GetTestPartResult(i).message()) + "\n";
    return o;
}

TEST(ChildWatch, AChildWithoutProgressIsGivenUpWithinTheBound)
{
    ::setenv("ZAR_STILL_SECONDS", "2", 1);
    const char* emulator = std::getenv("ZAR_EMULATOR");
    const std::string saved = emulator ? emulator : "";
    ::unsetenv("ZAR_EMULATOR");  // the shell is the host's own program
    const Case cases[] = {
        {"blocked for good, silent", "exec sleep 1000", true, "stood still"},
        {"spinning for good, silent", "while :; do :; done", true, "stood still"},
        {"waking every 10 ms for good, silent", "while :; do sleep 0.01; done", true, "stood still"},
        {"ended 127 before a word", "exit 127", true, "did not start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = LineWithin(c.script, 40);
        std::printf("%s: answered %d after %.1f s; %s\n", c.name, o.answered, o.seconds, o.failures.c_str());
        EXPECT_TRUE(o.answered) << "still waiting after 40 s with a bound of 2 s";
        EXPECT_NE(o.failures.find(c.said), std::string::npos) << o.failures;
    }
    if (emulator) ::setenv("ZAR_EMULATOR", saved.c_str(), 1);
    ::unsetenv("ZAR_STILL_SECONDS");
}

}  // namespace
