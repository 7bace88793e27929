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

// The whole number argv[index] gives, 'fallback' when it is not given; false
// after a usage line when it is not a number from 'least' to 'most', so a
// typo or "--help" never runs a benchmark of nothing.
inline bool RangeArgument(int argc, char** argv, int index, const char* what, unsigned long least,
                          unsigned long most, unsigned long fallback, unsigned long* count)
{
    *count = fallback;
    if (argc <= index) return true;
    char* end = nullptr;
    const char* text = argv[index];
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || value < least || value > most) {
        std::printf("usage: %s", argv[0]);
        for (int i = 1; i < index; ++i) std::printf(" %s", argv[i]);
        if (most == ULONG_MAX)
            std::printf(" [%s: a whole number from %lu] ('%s' is not)\n", what, least, text);
        else
            std::printf(" [%s: a whole number from %lu to %lu] ('%s' is not)\n", what, least, most, text);
        return false;
    }
    *count = value;
    return true;
}

inline bool CountArgument(int argc, char** argv, int index, const char* what, unsigned long least,
                          unsigned long fallback, unsigned long* count)
{
    return RangeArgument(argc, argv, index, what, least, ULONG_MAX, fallback, count);
}

// False after a usage line when more than 'takes' arguments were given:
// 'usage' names those it takes ("" for none).
inline bool NoFurtherArguments(int argc, char** argv, int takes, const char* usage)
{
    if (argc <= takes + 1) return true;
    std::printf("usage: %s%s%s ('%s' is more than it takes)\n", argv[0], *usage ? " " : "", usage, argv[takes + 1]);
    return false;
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
