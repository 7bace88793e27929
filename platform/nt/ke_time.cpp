// Time queries and processor stalls, all on the machine clock: system time
// counts from the boot date (fixed in virtual mode, the host's in real
// mode), ticks are 15.625 ms, the performance counter runs at 10 MHz.
#include "ke_internal.h"
#include "nt_ex.h"

using namespace ki;

namespace {
constexpr ULONG TimeIncrement = 156250;  // 100 ns units per tick
constexpr LONGLONG PerformanceFrequency = 10000000;
}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER currentTime)
{
    currentTime->QuadPart = BootSystemTime.load(std::memory_order_relaxed) +
                            static_cast<LONGLONG>(nt::ClockNow() / 100);
}

void KeQueryTickCount(PLARGE_INTEGER tickCount)
{
    tickCount->QuadPart = static_cast<LONGLONG>(nt::ClockNow() / 100 / TimeIncrement);
}

ULONG KeQueryTimeIncrement() { return TimeIncrement; }

ULONGLONG KeQueryInterruptTime() { return nt::ClockNow() / 100; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    if (frequency) frequency->QuadPart = PerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(nt::ClockNow() / 100);
    return counter;
}

// KeStallExecutionProcessor: in clock.cpp, beside the stalls it inlines.
