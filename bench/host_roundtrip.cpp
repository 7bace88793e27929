// The cost of a machine host: the same requests from a client process as
// from the process that boots the machine. This program boots a machine
// with a small driver, times the requests embedded, serves the machine as a
// host and starts itself again as a client, which times them across the
// socket. Each request goes into buffers of three kinds, side by side: on
// the caller's stack and on its heap (a client's cross by value, copied
// both ways with the request) and in VirtualAlloc memory (a client's arena,
// shared with the host: it crosses by reference).
//   - a 104-byte METHOD_BUFFERED DeviceIoControl round trip: client against
//     embedded (ratio); the embedded call is the median of many batches of
//     calls of each buffer kind, in the calling thread's CPU time (the
//     embedded call runs the driver on that thread);
//   - a 1 MB direct-I/O read: client against embedded, and against a memcpy
//     of 1 MB in the same process;
//   - many clients: the 104-byte round trip from 1, 4 and 16 client
//     processes at once, each connected and warmed up before any starts,
//     then all let go together and all calling until the same moment, so
//     that they overlap for nearly the whole run (the share is printed).
//     The figure is CPU time a call: the clients' processes and this host
//     process (all its threads) from the go until the last client ended,
//     over all the calls; a loaded host stretches wall time by the
//     processors it leaves, not the work a call takes. Each client's wall
//     time a call is given beside. Several rounds; median and range.
//
//   host_roundtrip [calls] [rounds] [milliseconds a many-client run]
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_echo.h"
#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"

extern char** environ;

namespace {

constexpr DWORD kBlock = 1 << 20;

// Where a request's buffers lie.
enum Where { kStack, kHeap, kArena, kPlaces };
const char* const kPlaceNames[kPlaces] = {"stack", "heap", "VirtualAlloc"};

struct Figures {
    double ioctl[kPlaces] = {}, read[kPlaces] = {};  // wall time
    double ioctlCpu[kPlaces] = {};                    // the calling thread's CPU time
};

long long MonotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPU time this process spent so far, all its threads.
long long ProcessCpuNanoseconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

// The 104-byte round trip with its record at 'in' and its answer at 'out':
// the median over batches of calls of the thread's CPU time a call (what
// the embedded call costs, the driver run on this thread), and of the wall
// time a call (what a client waits).
bool TimeIoctl(HANDLE h, long calls, unsigned char* in, unsigned char* out, double* cpuFigure, double* wallFigure)
{
    for (DWORD i = 0; i < kBenchRecord; ++i) in[i] = static_cast<unsigned char>(i);
    DWORD returned = 0;
    for (int i = 0; i < 100; ++i)
        DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr);
    if (returned != kBenchRecord || std::memcmp(in, out, kBenchRecord) != 0) {
        std::fprintf(stderr, "echo came back wrong (%u bytes)\n", returned);
        return false;
    }
    constexpr long kBatches = 40;
    const long each = std::max(10L, calls / kBatches);
    std::vector<double> cpu, wall;
    for (long b = 0; b < kBatches; ++b) {
        const uint64_t cpuStart = BenchThreadCpuNs();
        wall.push_back(NanosecondsPerCall(each, [&](long i) {
            in[0] = static_cast<unsigned char>(i);
            DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr);
        }));
        cpu.push_back(double(BenchThreadCpuNs() - cpuStart) / double(each));
    }
    *cpuFigure = Summarise(cpu).median;
    *wallFigure = Summarise(wall).median;
    return true;
}

// The 1 MB read into 'block'.
bool TimeRead(HANDLE h, long calls, unsigned char* block, double* figure)
{
    block[kBlock - 1] = 0;
    *figure = NanosecondsPerCall(calls / 100 + 10, [&](long) {
        DWORD got = 0;
        ReadFile(h, block, kBlock, &got, nullptr);
    });
    if (block[kBlock - 1] != 0x5A) {
        std::fprintf(stderr, "the read did not reach the buffer\n");
        return false;
    }
    return true;
}

// The requests, timed through the Win32 layer of this process, into buffers
// of each kind. Not inlined: its stack holds the 1 MB block.
__attribute__((noinline)) bool Measure(long calls, Figures* f)
{
    HANDLE h = CreateFileA("\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "no bench device (error %u)\n", GetLastError());
        return false;
    }
    unsigned char stackBlock[kBlock];
    std::vector<unsigned char> heapBlock(kBlock);
    auto* shared = static_cast<unsigned char*>(VirtualAlloc(nullptr, kBlock, MEM_COMMIT, PAGE_READWRITE));
    if (!shared) {
        std::fprintf(stderr, "no VirtualAlloc block (error %u)\n", GetLastError());
        return false;
    }
    unsigned char* blocks[kPlaces] = {stackBlock, heapBlock.data(), shared};
    bool ok = true;
    for (int w = 0; w < kPlaces && ok; ++w)
        ok = TimeIoctl(h, calls, blocks[w], blocks[w] + 4096, &f->ioctlCpu[w], &f->ioctl[w]) &&
             TimeRead(h, calls, blocks[w], &f->read[w]);
    VirtualFree(shared, 0, MEM_RELEASE);
    CloseHandle(h);
    return ok;
}

// One of many clients at once: connected and warmed up, it says "ready"
// and waits for the go (a line on its standard input with the moment, on
// the host's monotonic clock, at which every client stops), so that all of
// them call together until the same end; then when its calls began and
// ended, how many it made, and the CPU time they took.
int Load()
{
    HANDLE h = CreateFileA("\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!w32host::IsClient() || h == INVALID_HANDLE_VALUE) return 1;
    unsigned char in[kBenchRecord] = {}, out[kBenchRecord];
    DWORD returned = 0;
    for (int i = 0; i < 10; ++i)
        if (!DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char go[32] = {};
    for (size_t n = 0; n + 1 < sizeof go; ++n)
        if (::read(0, &go[n], 1) != 1 || go[n] == '\n') break;
    const long long stop = std::atoll(go);
    if (stop <= 0) return 1;
    const long long begin = MonotonicNanoseconds(), cpuBegin = ProcessCpuNanoseconds();
    long calls = 0;
    long long now = begin;
    for (; now < stop; now = MonotonicNanoseconds(), ++calls) {
        in[0] = static_cast<unsigned char>(calls);
        if (!DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr)) return 1;
    }
    const long long cpu = ProcessCpuNanoseconds() - cpuBegin;
    std::printf("%lld %lld %lld %ld\n", begin, now, cpu, calls);
    CloseHandle(h);
    return 0;
}

int Client(long calls)
{
    Figures f;
    if (!w32host::IsClient() || !Measure(calls, &f)) return 1;
    for (int w = 0; w < kPlaces; ++w) std::printf("%.1f %.1f ", f.ioctl[w], f.read[w]);
    std::printf("\n");
    return 0;
}

// Starts this program 'count' times as a client of the host of 'folder'
// ('mode' and 'calls' its arguments); their output lines. With 'runNs' each
// child first answers "ready" and, once all have, all are let go with the
// moment 'runNs' ahead at which they stop. *hostCpu: this process's CPU
// time from the go (or, without 'runNs', the first start) until every child
// ended.
std::vector<std::string> RunClients(const std::string& folder, const char* mode, long calls, int count,
                                    long long runNs = 0, long long* hostCpu = nullptr)
{
    std::vector<std::string> args;
    const char* emulator = std::getenv("ZAR_EMULATOR");
    if (emulator && *emulator) args.push_back(emulator);
    char self[512];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(n > 0 ? std::string(self, size_t(n)) : std::string("/proc/self/exe"));
    args.push_back(mode);
    args.push_back(std::to_string(calls));
    std::vector<char*> argvChild;
    for (auto& a : args) argvChild.push_back(a.data());
    argvChild.push_back(nullptr);
    std::vector<std::string> env{"ZAR_MACHINE=" + folder};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZAR_MACHINE=", 12) != 0) env.push_back(*e);
    std::vector<char*> envChild;
    for (auto& e : env) envChild.push_back(e.data());
    envChild.push_back(nullptr);
    std::vector<std::pair<pid_t, FILE*>> children;
    std::vector<int> gos;
    long long cpuFrom = ProcessCpuNanoseconds();
    for (int i = 0; i < count; ++i) {
        int out[2], go[2];
        if (::pipe2(out, O_CLOEXEC) != 0) break;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        pid_t child = -1;
        bool spawned = ::posix_spawnp(&child, argvChild[0], &actions, nullptr, argvChild.data(), envChild.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(go[0]);
        if (!spawned) {
            ::close(out[0]);
            ::close(go[1]);
            break;
        }
        children.emplace_back(child, ::fdopen(out[0], "r"));
        // Not together: each goes as soon as it is up.
        if (runNs == 0) (void)!::write(go[1], "g\n", 2);
        gos.push_back(go[1]);
    }
    if (runNs > 0) {
        // Every client connected and warmed up before any calls.
        for (auto& [child, f] : children) {
            char line[32] = {};
            if (!f || !std::fgets(line, sizeof line, f) || std::strncmp(line, "ready", 5) != 0) break;
        }
        cpuFrom = ProcessCpuNanoseconds();
        const std::string stop = std::to_string(MonotonicNanoseconds() + runNs) + "\n";
        for (int go : gos) (void)!::write(go, stop.data(), stop.size());
    }
    for (int go : gos) ::close(go);
    std::vector<std::string> lines;
    for (auto& [child, f] : children) {
        char line[128] = {};
        const size_t before = lines.size();
        while (f && std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "ready", 5) != 0) {
                lines.push_back(line);
                break;
            }
        if (f) std::fclose(f);
        int status = 0;
        ::waitpid(child, &status, 0);
        // 127 before a word: its program never ran (an i386 program started
        // without the emulator where the host needs it).
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && lines.size() == before)
            std::fprintf(stderr, "the client %s %s could not start (its process ended with 127; ZAR_EMULATOR %s)\n",
                         args[0].c_str(), args.size() > 1 ? args[1].c_str() : "",
                         std::getenv("ZAR_EMULATOR") ? std::getenv("ZAR_EMULATOR") : "unset");
    }
    if (hostCpu) *hostCpu = ProcessCpuNanoseconds() - cpuFrom;
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--client") == 0) return Client(std::atol(argv[2]));
    if (argc > 1 && std::strcmp(argv[1], "--load") == 0) return Load();
    w32host::StayEmbedded();
    unsigned long calls = 0, rounds = 0, runMs = 0;
    // Calls are counted in long; every round's figures are kept; a run's
    // milliseconds stay far inside the nanoseconds' 64 bits.
    if (!RangeArgument(argc, argv, 1, "calls", 100, LONG_MAX, 20000, &calls) ||
        !RangeArgument(argc, argv, 2, "rounds", 1, 100000, 3, &rounds) ||
        !RangeArgument(argc, argv, 3, "milliseconds a many-client run", 100, 3600000, 3000, &runMs) ||
        !NoFurtherArguments(argc, argv, 3, "[calls] [rounds] [milliseconds a many-client run]"))
        return 2;
    PrintHowRun("host_roundtrip");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-roundtrip-" + std::to_string(getpid()))).string();
    std::string why;
    if (!BootEchoMachine(folder, true, &why)) {
        std::fprintf(stderr, "no machine host: %s\n", why.c_str());
        return 1;
    }
    Figures embedded;
    if (!Measure(long(calls), &embedded)) return 1;
    std::vector<unsigned char> from(kBlock, 1), to(kBlock);
    const double copy = NanosecondsPerCall(long(calls) / 100 + 10, [&](long i) {
        from[0] = static_cast<unsigned char>(i);
        std::memcpy(to.data(), from.data(), kBlock);
        asm volatile("" : : "r"(to.data()) : "memory");
    });

    // The same program again, as a client of this host.
    Figures client;
    std::vector<std::string> lines = RunClients(folder, "--client", long(calls), 1);
    bool measured = lines.size() == 1 &&
                    std::sscanf(lines[0].c_str(), "%lf %lf %lf %lf %lf %lf", &client.ioctl[kStack], &client.read[kStack],
                                &client.ioctl[kHeap], &client.read[kHeap], &client.ioctl[kArena],
                                &client.read[kArena]) == 6;
    // Many at once, all let go together and stopped together; the rounds
    // go 1, 4, 16 clients and again, so a change of the host's load weighs
    // on each count alike.
    constexpr int kCounts = 3;
    const int kLoads[kCounts] = {1, 4, 16};
    std::vector<double> cpuRatio[kCounts], wallRatio[kCounts], overlap[kCounts], perSecond[kCounts],
        clientCpu[kCounts], hostCpu[kCounts], processors[kCounts], callsEach[kCounts];
    const double baseline = embedded.ioctlCpu[kStack];  // the clients' records are on their stacks
    for (unsigned long round = 0; round < rounds && measured; ++round)
        for (int i = 0; i < kCounts && measured; ++i) {
            long long first = 0, last = 0, lastBegin = 0, firstEnd = 0, hostNs = 0;
            double nsSum = 0, cpuSum = 0, allCalls = 0, fewest = 0;
            lines = RunClients(folder, "--load", 0, kLoads[i], (long long)runMs * 1000000, &hostNs);
            int counted = 0;
            for (const std::string& line : lines) {
                long long begin = 0, end = 0, cpu = 0;
                long made = 0;
                if (std::sscanf(line.c_str(), "%lld %lld %lld %ld", &begin, &end, &cpu, &made) != 4 || made <= 0)
                    continue;
                ++counted;
                first = first && first < begin ? first : begin;
                last = std::max(last, end);
                lastBegin = std::max(lastBegin, begin);
                firstEnd = firstEnd && firstEnd < end ? firstEnd : end;
                nsSum += double(end - begin) / double(made);
                cpuSum += double(cpu);
                allCalls += double(made);
                fewest = fewest > 0 ? std::min(fewest, double(made)) : double(made);
            }
            measured = counted == kLoads[i] && last > first;
            if (!measured) break;
            const double cpuCall = (cpuSum + double(hostNs)) / allCalls;
            cpuRatio[i].push_back(cpuCall / baseline);
            wallRatio[i].push_back(nsSum / counted / embedded.ioctl[kStack]);
            // The share of the run in which every client was calling.
            overlap[i].push_back(firstEnd > lastBegin ? 100.0 * double(firstEnd - lastBegin) / double(last - first)
                                                      : 0);
            perSecond[i].push_back(allCalls * 1e9 / double(last - first));
            clientCpu[i].push_back(cpuSum / allCalls);
            hostCpu[i].push_back(double(hostNs) / allCalls);
            processors[i].push_back((cpuSum + double(hostNs)) / double(last - first));
            callsEach[i].push_back(fewest);
        }
    ShutdownEchoMachine();
    std::filesystem::remove_all(folder);
    if (!measured) {
        std::fprintf(stderr, "the client did not measure\n");
        return 1;
    }
    std::printf("%u-byte METHOD_BUFFERED DeviceIoControl round trip, ns a call (embedded: the median of 40 batches):\n",
                kBenchRecord);
    std::printf("  %-13s %14s %15s %10s %8s\n", "buffers on", "embedded CPU", "embedded wall", "client", "ratio");
    for (int w = 0; w < kPlaces; ++w)
        std::printf("  %-13s %14.0f %15.0f %10.0f %7.1fx\n", kPlaceNames[w], embedded.ioctlCpu[w], embedded.ioctl[w],
                    client.ioctl[w], client.ioctl[w] / embedded.ioctl[w]);
    std::printf("1 MB direct-I/O read, us a call (baseline: memcpy of 1 MB, %.0f us):\n", copy / 1000);
    std::printf("  %-13s %10s %10s %8s %14s\n", "buffer on", "embedded", "client", "ratio", "client/memcpy");
    for (int w = 0; w < kPlaces; ++w)
        std::printf("  %-13s %10.0f %10.0f %7.1fx %13.1fx\n", kPlaceNames[w], embedded.read[w] / 1000,
                    client.read[w] / 1000, client.read[w] / embedded.read[w], client.read[w] / copy);
    std::printf("104-byte round trips from many client processes at once, let go together and stopped together after "
                "%lu ms, %lu rounds (baseline: the embedded call's CPU, %.0f ns; medians, range in brackets):\n",
                runMs, rounds, baseline);
    std::printf("  %-8s %22s %22s %18s %14s %10s %10s %11s %12s\n", "clients", "CPU a call / embedded",
                "wall a call / embedded", "all calling for", "calls/s, all", "client ns", "host ns", "processors",
                "calls, least");
    for (int i = 0; i < kCounts; ++i) {
        const Spread c = Summarise(cpuRatio[i]), w = Summarise(wallRatio[i]), o = Summarise(overlap[i]);
        std::printf("  %-8d %8.1fx (%.1f-%.1f) %8.1fx (%.1f-%.1f) %6.0f%% (%.0f-%.0f) %14.0f %10.0f %10.0f %11.1f %12.0f\n",
                    kLoads[i], c.median, c.least, c.most, w.median, w.least, w.most, o.median, o.least, o.most,
                    Summarise(perSecond[i]).median, Summarise(clientCpu[i]).median, Summarise(hostCpu[i]).median,
                    Summarise(processors[i]).median, Summarise(callsEach[i]).median);
    }
    // What the columns count.
    std::printf(
        "  (CPU a call: the clients' processes over their calls plus this host process, all its threads, from the\n"
        "   go until every client ended, over all calls; wall: each client's own time a call, which the host's\n"
        "   load stretches; processors: that CPU over the run's wall time; calls, least: the fewest one client made)\n");
    // The goal is the machine's work a call (CPU a call): what serving 16
    // clients costs beside the embedded call. Each client's own time a call
    // is given beside it; it also counts the turns a loaded host's other
    // programs take, so it grows with the load whatever the host does.
    const Spread goal = Summarise(cpuRatio[kCounts - 1]), own = Summarise(wallRatio[kCounts - 1]);
    std::printf("  16 clients together, host load %s:\n"
                "    CPU a call %.1fx the embedded call's (%.1f-%.1f over %zu rounds); goal <= 30x: %s\n"
                "    each client's own time a call %.1fx the embedded call's own time (%.1f-%.1f): not the goal's measure\n",
                HostLoad().c_str(), goal.median, goal.least, goal.most, goal.rounds,
                goal.median <= 30 ? "met" : "NOT met", own.median, own.least, own.most);
    return 0;
}
