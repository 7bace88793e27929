// Run-time accounting of the interrupt context: for each interrupt vector,
// how often its service routines ran and for how long, and the DPCs they
// queued (and the DPCs those queued in turn) with their time. What a driver
// costs per interrupt is then a reading of the kernel, taken by any process
// of the machine through NtQuerySystemInformation, instead of a look into
// the driver.
//
// Times are host nanoseconds, not machine time (on the virtual clock a
// routine takes no machine time at all): the steady clock's, and the
// running thread's CPU time beside it, so that a busy host, which preempts
// the interrupt context, does not charge its time to the driver.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ke_internal.h"

namespace {

struct VectorCounters {
    ULONGLONG interrupts = 0, interruptNs = 0, interruptCpuNs = 0, dpcs = 0, dpcNs = 0, dpcCpuNs = 0,
              boardEventCpuNs = 0;
};

struct DispatchCounters {
    ULONGLONG calls = 0, ns = 0, cpuNs = 0, boardEventCpuNs = 0;
};

std::mutex g_lock;
// Key 0 holds the DPCs that no interrupt caused (timers, threads).
std::map<ULONG, VectorCounters>& Counters()
{
    static auto* counters = new std::map<ULONG, VectorCounters>;
    return *counters;
}

// Keyed by major function and control code.
std::map<std::pair<ULONG, ULONG>, DispatchCounters>& DispatchAccounts()
{
    static auto* accounts = new std::map<std::pair<ULONG, ULONG>, DispatchCounters>;
    return *accounts;
}

// The CPU time of the interrupt context's routines that ran on this thread
// (whole spans, clock reads included), and of the board's events in them: a
// dispatch that a routine interrupted leaves both to the routine's account.
thread_local uint64_t t_routineCpuNs = 0;
thread_local uint64_t t_routineEventCpuNs = 0;

void AddRoutineOnThread(const ki::RunTimeStamp& started, const ki::RunTimeStamp& ended)
{
    t_routineCpuNs += ended.cpuNs - started.cpuNs;
    t_routineEventCpuNs += ended.eventCpuNs - started.eventCpuNs;
}

}  // namespace

thread_local USHORT ki::RunTimeSource = 0;
thread_local uint64_t ki::StallEventCpuNs = 0;
thread_local uint64_t ki::AccessModelCpuNs = 0;

uint64_t ki::ThreadCpuNs()
{
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return static_cast<uint64_t>(cpu.tv_sec) * 1000000000ULL + static_cast<uint64_t>(cpu.tv_nsec);
}

namespace {

uint64_t WallNs()
{
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

// What one read of the thread's CPU clock costs: the least gap between two
// reads back to back, over a few pairs. A routine's CPU time spans one such
// read (see RunTimeNow), the measurement's and not the routine's; the least
// gap is taken so that no routine is ever charged less than it ran.
uint64_t CpuClockReadNs()
{
    static const uint64_t cost = [] {
        uint64_t least = UINT64_MAX;
        for (int i = 0; i < 32; ++i) {
            const uint64_t first = ki::ThreadCpuNs();
            least = std::min(least, ki::ThreadCpuNs() - first);
        }
        return least;
    }();
    return cost;
}

// The CPU time of a routine that ran from 'started' to 'ended', less the
// clock read it spans and the board's events that ran in its stalls.
uint64_t RoutineCpuNs(const ki::RunTimeStamp& started, const ki::RunTimeStamp& ended)
{
    const uint64_t cpu = ended.cpuNs - started.cpuNs;
    const uint64_t spanned = cpu - std::min(cpu, ended.eventCpuNs - started.eventCpuNs);
    return spanned - std::min(spanned, CpuClockReadNs());
}

// A routine's end: its CPU time read first, so that the wall clock's read
// is not charged to it.
ki::RunTimeStamp RunTimeEnd()
{
    const uint64_t cpu = ki::ThreadCpuNs();
    return {WallNs(), cpu, ki::StallEventCpuNs + ki::AccessModelCpuNs};
}

}  // namespace

// A routine's start: its CPU time read last. Each read is a system call,
// which under an emulator costs microseconds; with the CPU time read next
// to the routine at both ends, the routine's span holds the one read's
// own time, which the account takes off again (an empty DPC was charged
// about 8 us under qemu-i386 with both clocks inside).
ki::RunTimeStamp ki::RunTimeNow()
{
    const uint64_t wall = WallNs();
    const uint64_t events = StallEventCpuNs + AccessModelCpuNs;
    return {wall, ThreadCpuNs(), events};
}

void ki::AccountInterrupt(ULONG vector, const RunTimeStamp& started)
{
    const RunTimeStamp now = RunTimeEnd();
    AddRoutineOnThread(started, now);
    std::lock_guard<std::mutex> lock(g_lock);
    VectorCounters& c = Counters()[vector];
    c.interrupts++;
    c.interruptNs += now.wallNs - started.wallNs;
    c.interruptCpuNs += RoutineCpuNs(started, now);
    c.boardEventCpuNs += now.eventCpuNs - started.eventCpuNs;
}

void ki::AccountDpc(USHORT source, const RunTimeStamp& started)
{
    const RunTimeStamp now = RunTimeEnd();
    AddRoutineOnThread(started, now);
    std::lock_guard<std::mutex> lock(g_lock);
    VectorCounters& c = Counters()[source];
    c.dpcs++;
    c.dpcNs += now.wallNs - started.wallNs;
    c.dpcCpuNs += RoutineCpuNs(started, now);
    c.boardEventCpuNs += now.eventCpuNs - started.eventCpuNs;
}

ki::RunTimeStamp ki::DispatchRunTimeNow()
{
    RunTimeStamp stamp = RunTimeNow();
    stamp.routineCpuNs = t_routineCpuNs;
    stamp.routineEventCpuNs = t_routineEventCpuNs;
    return stamp;
}

void ki::AccountControlDispatch(ULONG code, UCHAR major, const RunTimeStamp& started)
{
    RunTimeStamp now = RunTimeEnd();
    const uint64_t routines = t_routineCpuNs - started.routineCpuNs;
    const uint64_t routineEvents = t_routineEventCpuNs - started.routineEventCpuNs;
    // The routines' spans come off the dispatch's whole, their stalls'
    // events with them; what is left is the dispatch's own.
    RunTimeStamp from = started;
    from.cpuNs += std::min(routines, now.cpuNs - started.cpuNs);
    from.eventCpuNs += std::min(routineEvents, now.eventCpuNs - started.eventCpuNs);
    std::lock_guard<std::mutex> lock(g_lock);
    DispatchCounters& c = DispatchAccounts()[{major, code}];
    c.calls++;
    c.ns += now.wallNs - started.wallNs;
    c.cpuNs += RoutineCpuNs(from, now);
    c.boardEventCpuNs += (now.eventCpuNs - started.eventCpuNs) - (from.eventCpuNs - started.eventCpuNs);
}

void ki::ResetRunTimes()
{
    std::lock_guard<std::mutex> lock(g_lock);
    Counters().clear();
    DispatchAccounts().clear();
}

namespace {

NTSTATUS QueryControlDispatch(PVOID info, ULONG length, PULONG returnLength)
{
    std::vector<SYSTEM_CONTROL_DISPATCH_RUN_TIME> records;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& [key, c] : DispatchAccounts())
            records.push_back({key.second, key.first, c.calls, c.ns, c.cpuNs, c.boardEventCpuNs});
    }
    ULONG needed = static_cast<ULONG>(records.size() * sizeof(SYSTEM_CONTROL_DISPATCH_RUN_TIME));
    if (returnLength) *returnLength = needed;
    if (length < needed || (needed && !info)) return STATUS_INFO_LENGTH_MISMATCH;
    if (needed) std::memcpy(info, records.data(), needed);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, PVOID info, ULONG length, PULONG returnLength)
{
    if (infoClass == SystemControlDispatchRunTimeInformation) return QueryControlDispatch(info, length, returnLength);
    if (infoClass != SystemInterruptRunTimeInformation) return STATUS_INVALID_INFO_CLASS;
    std::vector<SYSTEM_INTERRUPT_RUN_TIME> records;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& [vector, c] : Counters())
            records.push_back({vector, 0, c.interrupts, c.interruptNs, c.dpcs, c.dpcNs, c.interruptCpuNs, c.dpcCpuNs,
                               c.boardEventCpuNs});
    }
    ULONG needed = static_cast<ULONG>(records.size() * sizeof(SYSTEM_INTERRUPT_RUN_TIME));
    if (returnLength) *returnLength = needed;
    if (length < needed || (needed && !info)) return STATUS_INFO_LENGTH_MISMATCH;
    if (needed) std::memcpy(info, records.data(), needed);
    return STATUS_SUCCESS;
}
