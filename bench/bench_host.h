// How a benchmark ran: natively or under the emulator. Figures taken under
// the emulator are not comparable with native ones, so every benchmark says
// which it was before its figures.
#pragma once

#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_arguments.h"

// The host's load averages (1, 5 and 15 minutes) as the kernel gives them,
// or "unknown": figures taken on a loaded machine swing between runs.
inline std::string HostLoad()
{
    char text[64] = "unknown";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3)
            std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f", one, five, fifteen);
        std::fclose(f);
    }
    return text;
}

inline const char*& HowRunName()
{
    static const char* name = "benchmark";
    return name;
}

// Says how the benchmark runs and the host's load now; the load once more
// when the program ends, so every run's figures sit between the two.
inline void PrintHowRun(const char* benchmark)
{
    const char* emulator = std::getenv("ZAR_EMULATOR");
    // A 32-bit program on a 64-bit kernel sees the kernel's machine; an
    // emulator reports the machine it emulates.
    utsname host{};
    const bool emulatedMachine = ::uname(&host) == 0 && std::strcmp(host.machine, "x86_64") != 0;
    if (emulator && *emulator)
        std::printf("%s: run under the emulator (%s); figures are not comparable with native ones\n", benchmark,
                    emulator);
    else if (emulatedMachine)
        std::printf("%s: run on a %s machine (an emulator or a 32-bit kernel)\n", benchmark, host.machine);
    else
        std::printf("%s: run natively\n", benchmark);
    std::printf("%s: host load before (1 / 5 / 15 min): %s\n", benchmark, HostLoad().c_str());
    std::fflush(stdout);
    HowRunName() = benchmark;
    std::atexit([] { std::printf("%s: host load after (1 / 5 / 15 min): %s\n", HowRunName(), HostLoad().c_str()); });
}
