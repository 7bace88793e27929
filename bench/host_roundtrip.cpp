// The cost of a machine host: the same requests from a client process as
// from the process that boots the machine. This program boots a machine
// with a small driver, times the requests embedded, serves the machine as a
// host and starts itself again as a client, which times them across the
// socket. Each request goes into buffers of three kinds, side by side: on
// the caller's stack and on its heap (a client's cross by value, copied
// both ways with the request) and in VirtualAlloc memory (a client's arena,
// shared with the host: it crosses by reference).
//   - a 104-byte METHOD_BUFFERED DeviceIoControl round trip: client against
//     embedded (ratio);
//   - a 1 MB direct-I/O read: client against embedded, and against a memcpy
//     of 1 MB in the same process;
//   - many clients: the 104-byte round trip from 1, 4 and 16 client
//     processes at once, each connected and warmed up before any starts,
//     then all started together: calls a second over all of them, each
//     client's own time a call against the embedded call, and the clients'
//     and the host's CPU time a call with the processors they kept busy
//     (the many-client time is that CPU shared with the rest of the machine).
//
//   host_roundtrip [calls]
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
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"

extern char** environ;

namespace {

constexpr DWORD kBlock = 1 << 20;

// Where a request's buffers lie.
enum Where { kStack, kHeap, kArena, kPlaces };
const char* const kPlaceNames[kPlaces] = {"stack", "heap", "VirtualAlloc"};

struct Figures {
    double ioctl[kPlaces] = {}, read[kPlaces] = {};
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

// The 104-byte round trip with its record at 'in' and its answer at 'out'.
bool TimeIoctl(HANDLE h, long calls, unsigned char* in, unsigned char* out, double* figure)
{
    for (DWORD i = 0; i < kBenchRecord; ++i) in[i] = static_cast<unsigned char>(i);
    DWORD returned = 0;
    for (int i = 0; i < 100; ++i)
        DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr);
    if (returned != kBenchRecord || std::memcmp(in, out, kBenchRecord) != 0) {
        std::fprintf(stderr, "echo came back wrong (%u bytes)\n", returned);
        return false;
    }
    *figure = NanosecondsPerCall(calls, [&](long i) {
        in[0] = static_cast<unsigned char>(i);
        DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr);
    });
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
        ok = TimeIoctl(h, calls, blocks[w], blocks[w] + 4096, &f->ioctl[w]) && TimeRead(h, calls, blocks[w], &f->read[w]);
    VirtualFree(shared, 0, MEM_RELEASE);
    CloseHandle(h);
    return ok;
}

// One of many clients at once: connected and warmed up, it says "ready"
// and waits for the go (a byte on its standard input), so that all of them
// call together; then when its calls began and ended, and the CPU time they took.
int Load(long calls)
{
    HANDLE h = CreateFileA("\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!w32host::IsClient() || h == INVALID_HANDLE_VALUE) return 1;
    unsigned char in[kBenchRecord] = {}, out[kBenchRecord];
    DWORD returned = 0;
    for (int i = 0; i < 10; ++i)
        if (!DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(0, &go, 1) != 1) return 1;
    const long long begin = MonotonicNanoseconds(), cpuBegin = ProcessCpuNanoseconds();
    for (long i = 0; i < calls; ++i) {
        in[0] = static_cast<unsigned char>(i);
        if (!DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr)) return 1;
    }
    const long long cpu = ProcessCpuNanoseconds() - cpuBegin;
    std::printf("%lld %lld %lld\n", begin, MonotonicNanoseconds(), cpu);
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
// ('mode' and 'calls' its arguments); their output lines. With 'together'
// each child first answers "ready" and is then let go with the others.
// *hostCpu: this process's CPU time from the go (or, not together, the
// first start) until every child ended.
std::vector<std::string> RunClients(const std::string& folder, const char* mode, long calls, int count,
                                    bool together = false, long long* hostCpu = nullptr)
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
        if (!together) (void)!::write(go[1], "g", 1);
        gos.push_back(go[1]);
    }
    if (together) {
        // Every client connected and warmed up before any calls.
        for (auto& [child, f] : children) {
            char line[32] = {};
            if (!f || !std::fgets(line, sizeof line, f) || std::strncmp(line, "ready", 5) != 0) break;
        }
        cpuFrom = ProcessCpuNanoseconds();
        for (int go : gos) (void)!::write(go, "g", 1);
    }
    for (int go : gos) ::close(go);
    std::vector<std::string> lines;
    for (auto& [child, f] : children) {
        char line[128] = {};
        while (f && std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "ready", 5) != 0) {
                lines.push_back(line);
                break;
            }
        if (f) std::fclose(f);
        ::waitpid(child, nullptr, 0);
    }
    if (hostCpu) *hostCpu = ProcessCpuNanoseconds() - cpuFrom;
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--client") == 0) return Client(std::atol(argv[2]));
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0) return Load(std::atol(argv[2]));
    w32host::StayEmbedded();
    PrintHowRun("host_roundtrip");
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-roundtrip-" + std::to_string(getpid()))).string();
    std::string why;
    if (!BootEchoMachine(folder, true, &why)) {
        std::fprintf(stderr, "no machine host: %s\n", why.c_str());
        return 1;
    }
    Figures embedded;
    if (!Measure(calls, &embedded)) return 1;
    std::vector<unsigned char> from(kBlock, 1), to(kBlock);
    const double copy = NanosecondsPerCall(calls / 100 + 10, [&](long i) {
        from[0] = static_cast<unsigned char>(i);
        std::memcpy(to.data(), from.data(), kBlock);
        asm volatile("" : : "r"(to.data()) : "memory");
    });

    // The same program again, as a client of this host.
    Figures client;
    std::vector<std::string> lines = RunClients(folder, "--client", calls, 1);
    bool measured = lines.size() == 1 &&
                    std::sscanf(lines[0].c_str(), "%lf %lf %lf %lf %lf %lf", &client.ioctl[kStack], &client.read[kStack],
                                &client.ioctl[kHeap], &client.read[kHeap], &client.ioctl[kArena],
                                &client.read[kArena]) == 6;
    // Many at once: started together, and (as this program used to) each
    // as soon as it is up, which lets the first finish before the last begins.
    const int kLoads[] = {1, 4, 16};
    double perSecond[6] = {}, perCall[6] = {}, overlap[6] = {}, clientCpu[6] = {}, hostCpu[6] = {};
    for (int run = 0; run < 6 && measured; ++run) {
        const int i = run % 3;
        const bool together = run < 3;
        const long each = std::max(1000L, calls / kLoads[i]);
        long long first = 0, last = 0, lastBegin = 0, firstEnd = 0;
        double nsSum = 0, cpuSum = 0;
        long long hostNs = 0;
        lines = RunClients(folder, "--load", each, kLoads[i], together, &hostNs);
        int counted = 0;
        for (const std::string& line : lines) {
            long long begin = 0, end = 0, cpu = 0;
            if (std::sscanf(line.c_str(), "%lld %lld %lld", &begin, &end, &cpu) != 3) continue;
            ++counted;
            first = first && first < begin ? first : begin;
            last = std::max(last, end);
            lastBegin = std::max(lastBegin, begin);
            firstEnd = firstEnd && firstEnd < end ? firstEnd : end;
            nsSum += double(end - begin) / double(each);
            cpuSum += double(cpu);
        }
        measured = counted == kLoads[i] && last > first;
        if (!measured) break;
        perSecond[run] = double(each) * kLoads[i] * 1e9 / double(last - first);
        perCall[run] = nsSum / counted;
        const double allCalls = double(each) * kLoads[i];
        clientCpu[run] = cpuSum / allCalls;
        hostCpu[run] = double(hostNs) / allCalls;
        // The share of the run in which every client was calling.
        overlap[run] = firstEnd > lastBegin ? double(firstEnd - lastBegin) / double(last - first) : 0;
    }
    ShutdownEchoMachine();
    std::filesystem::remove_all(folder);
    if (!measured) {
        std::fprintf(stderr, "the client did not measure\n");
        return 1;
    }
    std::printf("%u-byte METHOD_BUFFERED DeviceIoControl round trip, ns a call:\n", kBenchRecord);
    std::printf("  %-13s %10s %10s %8s\n", "buffers on", "embedded", "client", "ratio");
    for (int w = 0; w < kPlaces; ++w)
        std::printf("  %-13s %10.0f %10.0f %7.1fx\n", kPlaceNames[w], embedded.ioctl[w], client.ioctl[w],
                    client.ioctl[w] / embedded.ioctl[w]);
    std::printf("1 MB direct-I/O read, us a call (baseline: memcpy of 1 MB, %.0f us):\n", copy / 1000);
    std::printf("  %-13s %10s %10s %8s %14s\n", "buffer on", "embedded", "client", "ratio", "client/memcpy");
    for (int w = 0; w < kPlaces; ++w)
        std::printf("  %-13s %10.0f %10.0f %7.1fx %13.1fx\n", kPlaceNames[w], embedded.read[w] / 1000,
                    client.read[w] / 1000, client.read[w] / embedded.read[w], client.read[w] / copy);
    std::printf("104-byte round trips from many client processes at once, started together (baseline: the embedded "
                "call, %.0f ns):\n",
                embedded.ioctl[kStack]);
    std::printf("  %-22s %14s %18s %8s %16s %22s %12s %11s\n", "clients", "calls/s, all", "ns a call, each", "ratio",
                "all calling for", "CPU ns a call: client", "host", "processors");
    for (int run = 0; run < 6; ++run)
        std::printf("  %-3d %-18s %14.0f %18.0f %7.1fx %15.0f%% %22.0f %12.0f %11.1f\n", kLoads[run % 3],
                    run < 3 ? "together" : "each when up", perSecond[run], perCall[run],
                    perCall[run] / embedded.ioctl[kStack], overlap[run] * 100, clientCpu[run], hostCpu[run],
                    (clientCpu[run] + hostCpu[run]) * perSecond[run] / 1e9);
    // What the columns after the ratio count.
    std::printf(
        "  (CPU a call: the clients' processes over their calls, and this host process, all its threads,\n"
        "   from the go until every client ended; processors: that CPU over the calls' wall time)\n");
    return 0;
}
