// Watching a machine that runs on the real clock. A host that falls behind
// slows the machine's time; it does not fail it. So whoever waits on such a
// machine (a client's next line, a host's boot, a process's end) waits as
// long as the machine still moves, and gives up only on one that has stood
// still for a while, saying what it last saw.
//
// The machine moves when the processes that make it up get processor time
// (a stopped or starved host gets none) or give output. The rule itself
// (StillWatch, WaitWhileMoving) takes its readings and its clock from the
// caller, so that it can be judged with made-up ones.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace hosttest {

// One reading of how far the machine got: processor time its processes used
// (clock ticks) and the bytes of output they gave. Any change is progress.
struct Progress {
    long long cpuTicks = 0;
    long long output = 0;
    bool operator==(const Progress&) const = default;
};

inline std::string Describe(const Progress& p)
{
    return std::to_string(p.cpuTicks) + " processor ticks, " + std::to_string(p.output) + " bytes of output";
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

// The processor time process 'pid' used, itself and its reaped children,
// in clock ticks (0 when it is gone).
inline long long ProcessCpuTicks(const std::string& statPath)
{
    FILE* f = std::fopen(statPath.c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The name in parentheses may hold spaces: the fields follow its last ')'.
    const std::string stat(text);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    long long cutime = 0, cstime = 0;
    if (std::sscanf(stat.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime, &stime, &cutime,
                    &cstime) != 4)
        return 0;
    return static_cast<long long>(utime + stime) + cutime + cstime;
}
inline long long ProcessCpuTicks(pid_t pid) { return ProcessCpuTicks("/proc/" + std::to_string(pid) + "/stat"); }

// The processor time of this process's threads other than the calling one
// (a machine this process serves itself runs on them; the waiting thread's
// own looks do not count as the machine moving).
inline long long OtherThreadsCpuTicks()
{
    long long ticks = 0;
    const std::string self = std::to_string(::gettid());
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(tasks)) {
            if (e->d_name[0] == '.' || self == e->d_name) continue;
            ticks += ProcessCpuTicks(std::string("/proc/self/task/") + e->d_name + "/stat");
        }
        ::closedir(tasks);
    }
    return ticks;
}

}  // namespace hosttest
