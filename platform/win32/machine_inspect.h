// A look at the machine's own accounts, for measuring tools (the
// benchmarks): what the kernel keeps of the time its interrupt context
// spends, per interrupt vector. It works the same in an embedded machine and
// in a client of a machine host, and shows nothing of any driver's records:
// a driver's cost is read from the kernel, not from the driver.
#pragma once

#include <cstdint>
#include <vector>

namespace machineinspect {

// One interrupt vector's account since the machine booted. Vector 0 holds
// the DPCs that no interrupt caused (timers, threads). Times are the host's
// nanoseconds: wall time, and the CPU time of the threads that ran the
// routines (what a busy host's preemption does not inflate).
struct InterruptRunTime {
    uint32_t vector = 0;
    uint64_t interrupts = 0;  // deliveries to the vector's service routines
    uint64_t interruptNs = 0;
    uint64_t dpcs = 0;  // DPCs the vector's routines queued (and those these queued)
    uint64_t dpcNs = 0;
    uint64_t interruptCpuNs = 0;
    uint64_t dpcCpuNs = 0;
    uint64_t boardEventCpuNs = 0;  // the board's events run in the routines' stalls, not in the two above
};

// Every vector that has run, in vector order; false (GetLastError set) when
// the machine could not be asked.
bool ReadInterruptRunTimes(std::vector<InterruptRunTime>* runTimes);

// What ran between two readings, vector by vector.
std::vector<InterruptRunTime> RunTimesBetween(const std::vector<InterruptRunTime>& before,
                                              const std::vector<InterruptRunTime>& after);

// One control code's account since the machine booted: the dispatch routine
// of the driver a caller's DeviceIoControl (or FsControlFile) reached, in the
// same units. The interrupt context's routines that ran on the caller's
// thread meanwhile stay in their vector's account.
inline constexpr uint32_t kDeviceControl = 0x0e, kFileSystemControl = 0x0d;  // request kinds
struct ControlDispatchRunTime {
    uint32_t code = 0;
    uint32_t major = 0;  // kDeviceControl or kFileSystemControl
    uint64_t calls = 0;
    uint64_t ns = 0;
    uint64_t cpuNs = 0;
    uint64_t boardEventCpuNs = 0;
};

// Every control code dispatched so far; false (GetLastError set) when the
// machine could not be asked.
bool ReadControlDispatchRunTimes(std::vector<ControlDispatchRunTime>* runTimes);

// What was dispatched between two readings, code by code.
std::vector<ControlDispatchRunTime> RunTimesBetween(const std::vector<ControlDispatchRunTime>& before,
                                                    const std::vector<ControlDispatchRunTime>& after);

}  // namespace machineinspect
