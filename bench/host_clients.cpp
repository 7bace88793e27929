// What grows with the number of client processes of a machine host. This
// program boots a machine with the small echo driver, serves it as a host
// and starts itself again as clients, in two series:
//   - busy: N clients, all connected first and then started together, each
//     make the 104-byte buffered round trip;
//     calls a second over all of them, and what the host process spent a
//     call: CPU time (its own threads: accept, watch, one a connection,
//     the machine's) and context switches, against the one-client figure;
//   - idle: N - 1 clients connected with a device open and doing nothing,
//     one client making the round trip: its time a call and the host's CPU
//     and switches a call, against the same client alone (the baseline).
// Only measures: the host's dispatch is not changed here.
//
//   host_clients [calls]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_echo.h"
#include "bench/bench_host.h"
#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"

extern char** environ;

namespace {

long long MonotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host process's CPU time (all its threads) and context switches.
struct HostUsage {
    double cpuUs = 0;
    long switches = 0;
};
HostUsage Usage()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            u.ru_nvcsw + u.ru_nivcsw};
}

int HostThreads()
{
    int threads = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
        std::fclose(f);
    }
    return threads;
}

// A busy client: its device open, "ready" said, and once a byte comes on
// its standard input (all start together) 'calls' round trips; prints when
// they began and ended.
int Busy(long calls)
{
    HANDLE h = CreateFileA("\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!w32host::IsClient() || h == INVALID_HANDLE_VALUE) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1) return 1;
    unsigned char in[kBenchRecord] = {}, out[kBenchRecord];
    DWORD returned = 0;
    const long long begin = MonotonicNanoseconds();
    for (long i = 0; i < calls; ++i) {
        in[0] = static_cast<unsigned char>(i);
        if (!DeviceIoControl(h, IOCTL_BENCH_ECHO, in, kBenchRecord, out, kBenchRecord, &returned, nullptr) ||
            std::memcmp(in, out, kBenchRecord) != 0)
            return 1;
    }
    std::printf("%lld %lld\n", begin, MonotonicNanoseconds());
    CloseHandle(h);
    return 0;
}

// An idle client: the device open, "ready" said, then nothing until its
// standard input closes.
int Idle()
{
    HANDLE h = CreateFileA("\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!w32host::IsClient() || h == INVALID_HANDLE_VALUE) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    CloseHandle(h);
    return 0;
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    int in = -1;  // its standard input, held open by an idle client's parent
};

// This program as a client of the host of 'folder' with 'args'.
bool Spawn(const std::string& folder, const std::vector<std::string>& mode, bool holdInput, Child* child)
{
    std::vector<std::string> args;
    const char* emulator = std::getenv("ZAR_EMULATOR");
    if (emulator && *emulator) args.push_back(emulator);
    char self[512];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(n > 0 ? std::string(self, size_t(n)) : std::string("/proc/self/exe"));
    args.insert(args.end(), mode.begin(), mode.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"ZAR_MACHINE=" + folder};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZAR_MACHINE=", 12) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (holdInput && ::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (holdInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    const bool spawned = ::posix_spawnp(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (holdInput) ::close(in[0]);
    if (!spawned) {
        ::close(out[0]);
        if (holdInput) ::close(in[1]);
        return false;
    }
    child->out = ::fdopen(out[0], "r");
    child->in = in[1];
    return true;
}

std::string Line(Child& c)
{
    char line[128] = {};
    if (c.out && std::fgets(line, sizeof line, c.out)) return line;
    return {};
}

void End(Child& c)
{
    if (c.in >= 0) ::close(c.in);
    if (c.out) std::fclose(c.out);
    int status = 0;
    // 127: its program never ran (an i386 program started without the
    // emulator where the host needs it).
    if (c.pid > 0 && ::waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 127)
        std::fprintf(stderr, "a client (pid %d) could not start: its process ended with 127; ZAR_EMULATOR %s\n",
                     int(c.pid), std::getenv("ZAR_EMULATOR") ? std::getenv("ZAR_EMULATOR") : "unset");
}

struct Figures {
    double callsPerSecond = 0;  // over all busy clients
    double nsPerCall = 0;       // of one busy client (the idle series)
    double hostCpuUsPerCall = 0;
    double switchesPerCall = 0;
    int hostThreads = 0;
};

// 'busy' clients making 'calls' each while 'idle' others stay connected.
bool Run(const std::string& folder, int busy, int idle, long calls, Figures* f)
{
    std::vector<Child> idlers(idle), workers(busy);
    bool ok = true;
    for (Child& c : idlers) ok = ok && Spawn(folder, {"--idle"}, true, &c) && Line(c) == "ready\n";
    for (Child& c : workers)
        ok = ok && Spawn(folder, {"--busy", std::to_string(calls)}, true, &c) && Line(c) == "ready\n";
    f->hostThreads = HostThreads();
    // Every client is connected: the host's usage from the go to the last answer.
    const HostUsage before = Usage();
    for (Child& c : workers) ok = ok && ::write(c.in, "g", 1) == 1;
    long long first = 0, last = 0;
    for (Child& c : workers) {
        long long begin = 0, end = 0;
        if (!ok || std::sscanf(Line(c).c_str(), "%lld %lld", &begin, &end) != 2) ok = false;
        first = first && first < begin ? first : begin;
        last = std::max(last, end);
    }
    const HostUsage after = Usage();
    for (Child& c : workers) End(c);
    for (Child& c : idlers) End(c);
    if (!ok || last <= first) return false;
    const double total = double(calls) * busy;
    f->callsPerSecond = total * 1e9 / double(last - first);
    f->nsPerCall = double(last - first) / double(calls);
    f->hostCpuUsPerCall = (after.cpuUs - before.cpuUs) / total;
    f->switchesPerCall = double(after.switches - before.switches) / total;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The clients it starts run this program again, busy or idle.
    unsigned long count = 0;
    if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) {
        if (argc < 3) {
            std::fprintf(stderr, "usage: %s --busy <calls> (no count given)\n", argv[0]);
            return 2;
        }
        if (!RangeArgument(argc, argv, 2, "calls", 1, 100000000, 0, &count) ||
            !NoFurtherArguments(argc, argv, 2, "--busy <calls>"))
            return 2;
        return Busy(long(count));
    }
    if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) return NoFurtherArguments(argc, argv, 1, "--idle") ? Idle() : 2;
    if (!RangeArgument(argc, argv, 1, "calls a client", 1, 100000000, 4000, &count) ||
        !NoFurtherArguments(argc, argv, 1, "[calls a client]"))
        return 2;
    const long calls = long(count);
    w32host::StayEmbedded();
    PrintHowRun("host_clients");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-clients-" + std::to_string(getpid()))).string();
    std::string why;
    if (!BootEchoMachine(folder, true, &why)) {
        std::fprintf(stderr, "no machine host: %s\n", why.c_str());
        return 1;
    }
    const int kCounts[] = {1, 2, 4, 8, 16, 32};
    Figures busy[6], idle[6];
    bool measured = true;
    for (int i = 0; i < 6 && measured; ++i)
        measured = Run(folder, kCounts[i], 0, std::max(500L, calls / kCounts[i]), &busy[i]) &&
                   Run(folder, 1, kCounts[i] - 1, calls, &idle[i]);
    ShutdownEchoMachine();
    std::filesystem::remove_all(folder);
    if (!measured) {
        std::fprintf(stderr, "a client did not measure\n");
        return 1;
    }
    std::printf("%u-byte buffered round trips, N clients all calling (baseline: 1 client):\n", kBenchRecord);
    std::printf("  %3s %14s %8s %16s %8s %16s %8s %14s\n", "N", "calls/s", "ratio", "host CPU us/call", "ratio",
                "switches/call", "ratio", "host threads");
    for (int i = 0; i < 6; ++i)
        std::printf("  %3d %14.0f %7.2fx %16.1f %7.2fx %16.2f %7.2fx %14d\n", kCounts[i], busy[i].callsPerSecond,
                    busy[i].callsPerSecond / busy[0].callsPerSecond, busy[i].hostCpuUsPerCall,
                    busy[i].hostCpuUsPerCall / busy[0].hostCpuUsPerCall, busy[i].switchesPerCall,
                    busy[i].switchesPerCall / busy[0].switchesPerCall, busy[i].hostThreads);
    std::printf("One client calling, N - 1 connected and idle (baseline: N = 1):\n");
    std::printf("  %3s %14s %8s %16s %8s %16s %8s %14s\n", "N", "ns/call", "ratio", "host CPU us/call", "ratio",
                "switches/call", "ratio", "host threads");
    for (int i = 0; i < 6; ++i)
        std::printf("  %3d %14.0f %7.2fx %16.1f %7.2fx %16.2f %7.2fx %14d\n", kCounts[i], idle[i].nsPerCall,
                    idle[i].nsPerCall / idle[0].nsPerCall, idle[i].hostCpuUsPerCall,
                    idle[i].hostCpuUsPerCall / idle[0].hostCpuUsPerCall, idle[i].switchesPerCall,
                    idle[i].switchesPerCall / idle[0].switchesPerCall, idle[i].hostThreads);
    return 0;
}
