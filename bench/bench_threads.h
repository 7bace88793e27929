// The CPU time of a process's threads, as the benchmarks that measure the
// library's own threads read it: the thread ids of the process now, and
// each thread's CPU time from the kernel's per-thread clock.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

inline std::set<int> ProcessThreads()
{
    std::set<int> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') tids.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
    return tids;
}

// A thread's CPU time in ns from its kernel clock (the clock id the C
// library makes for a thread id); from its tick counts where that is
// refused; -1 once the thread is gone.
inline int64_t ThreadCpuNs(int tid)
{
    const clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6);  // per-thread, scheduler time
    timespec t{};
    if (clock_gettime(clock, &t) == 0) return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long user = 0, system = 0;
    if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return -1;
    return int64_t((user + system) * (1000000000ull / uint64_t(sysconf(_SC_CLK_TCK))));
}
