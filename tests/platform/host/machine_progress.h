// Watching a machine that runs on the real clock. A host that falls behind
// slows the machine's time; it does not fail it. So whoever waits on such a
// machine (a client's next line, a host's boot, a process's end) waits as
// long as the machine still moves, and gives up only on one that has stood
// still for a while, saying what it last saw.
//
// The machine moves when its time moves (its host publishes it in the
// machine folder's machine.time; a stopped host, or one whose clock hung,
// publishes no change however busy its threads are) or when its processes
// give output (a machine that boots says so before its clock runs). The rule itself
// (StillWatch, WaitWhileMoving) takes its readings and its clock from the
// caller, so that it can be judged with made-up ones.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace hosttest {

// One reading of how far the machine got: its time (machine nanoseconds,
// summed over the machines watched) and the bytes of output its processes
// gave. Any change is progress.
struct Progress {
    long long machineTime = 0;
    long long output = 0;
    bool operator==(const Progress&) const = default;
};

inline std::string Describe(const Progress& p)
{
    return "machine time " + std::to_string(p.machineTime) + " ns, " + std::to_string(p.output) +
           " bytes of output";
}

// How long a machine may stand still before its watcher gives up:
// ZAR_STILL_SECONDS when set (a test of the watching itself makes it short),
// else 60 s, several times what a loaded emulated host was seen to leave a
// live machine without a tick.
inline std::chrono::milliseconds StillBound()
{
    if (const char* s = std::getenv("ZAR_STILL_SECONDS"); s && std::atoi(s) > 0)
        return std::chrono::seconds(std::atoi(s));
    return std::chrono::seconds(60);
}

// The rule: fed readings with the time each was taken, it says whether the
// machine still counts as moving (a reading changed within the bound).
class StillWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    StillWatch(std::chrono::milliseconds bound, TimePoint now) : bound_(bound), since_(now) {}
    bool Moving(const Progress& reading, TimePoint now)
    {
        if (!seen_ || !(reading == last_)) {
            seen_ = true;
            last_ = reading;
            since_ = now;
        }
        return now - since_ < bound_;
    }
    std::chrono::milliseconds StillFor(TimePoint now) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - since_);
    }
    const Progress& Last() const { return last_; }

private:
    std::chrono::milliseconds bound_;
    TimePoint since_;
    Progress last_;
    bool seen_ = false;
};

// The real clock a watcher waits on (a test of the rule gives a made-up one).
struct RealClock {
    std::chrono::steady_clock::time_point Now() const { return std::chrono::steady_clock::now(); }
    void Pause(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }
};

// Looks at 'done' until it holds, as long as 'read' (the machine's
// progress) keeps changing within 'bound'. False when the machine stood
// still that long first; *still then says for how long and what it last read.
template <typename Done, typename Read, typename Clock>
bool WaitWhileMoving(Done done, Read read, std::chrono::milliseconds bound, const Clock& clock, std::string* still,
                     std::chrono::milliseconds step = std::chrono::milliseconds(50))
{
    StillWatch watch(bound, clock.Now());
    for (;;) {
        if (done()) return true;
        const auto now = clock.Now();
        if (!watch.Moving(read(), now)) {
            if (done()) return true;
            if (still)
                *still = "the machine stood still for " + std::to_string(watch.StillFor(now).count() / 1000) +
                         " s (last read: " + Describe(watch.Last()) + ")";
            return false;
        }
        clock.Pause(step);
    }
}

// The machine time the host of 'folder' last published (0 when none
// did, or it is not a number): what a watcher reads of the machine's clock.
inline long long PublishedMachineTime(const std::string& folder)
{
    FILE* f = std::fopen((folder + "/machine.time").c_str(), "r");
    if (!f) return 0;
    char text[64] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    char* end = nullptr;
    const long long t = std::strtoll(text, &end, 10);
    return end != text && t > 0 ? t : 0;
}

}  // namespace hosttest
