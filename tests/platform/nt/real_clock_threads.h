// What the real-clock wait tests share: kernel threads that run a test's
// function, the ways a test holds the host back, host threads that keep
// every processor the test may run on busy, and the gate at a run's start.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"

namespace real_clock {

// When the host is held back (its interrupt context kept off the processor):
// before, at and after each step of a run (its wait, its time-out, the
// signal), or not held but busy.
enum class Hold {
    BeforeTheWait,
    AtTheTimeOut,
    BetweenTheTimeOutAndTheSignal,
    NotHeldOnABusyHost,
    AtTheSignal,
    AfterTheTimeOutAndTheSignal,
};
inline const char* NameOf(Hold h)
{
    static const char* names[] = {"host held before the wait",
                                  "host held at the time-out",
                                  "host held between the time-out and the signal",
                                  "host not held, busy",
                                  "host held at the signal",
                                  "host held after the time-out and the signal"};
    return names[int(h)];
}

class BusyHost {
public:
    explicit BusyHost(bool on)
    {
        if (!on) return;
        cpu_set_t set;
        int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        for (int i = 0; i < std::clamp(n, 1, 4); i++)
            loops_.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~BusyHost()
    {
        stop_ = true;
        for (auto& t : loops_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// A system thread running body, referenced for Join.
inline PKTHREAD Start(std::function<void()> body)
{
    auto routine = [](PVOID context) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(context));
        (*f)();
    };
    HANDLE handle;
    auto f = new std::function<void()>(std::move(body));
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, f), STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    return static_cast<PKTHREAD>(thread);
}

inline void Join(PKTHREAD thread)
{
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

// The machine's time and the system time of one moment (within 0.1 ms):
// read apart, a host that takes the test's thread off the processor between
// them puts absolute time-outs made from the system time later than the
// machine's events made from the machine's time.
inline uint64_t MachineAndSystemNow(LARGE_INTEGER* system)
{
    for (;;) {
        const uint64_t before = nt::ClockNow();
        KeQuerySystemTime(system);
        if (nt::ClockNow() - before < 100'000) return before;
    }
}

// How many waits are linked on a dispatcher object now (read without the
// dispatcher's lock, so the walk stops at a few).
inline int WaitersOn(PVOID object)
{
    PLIST_ENTRY head = &static_cast<DISPATCHER_HEADER*>(object)->WaitListHead;
    int n = 0;
    for (PLIST_ENTRY e = __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE); e != head && n < 8;
         e = __atomic_load_n(&e->Flink, __ATOMIC_ACQUIRE))
        ++n;
    return n;
}

inline LONG StateOf(PVOID object)
{
    return __atomic_load_n(&static_cast<DISPATCHER_HEADER*>(object)->SignalState, __ATOMIC_ACQUIRE);
}

// A clock event that holds the interrupt context (the machine's time at
// 'at') until the test opens it: the machine's order, held still.
struct Gate {
    std::atomic<bool> entered{false}, open{false};
    void Schedule(uint64_t at)
    {
        nt::ClockSchedule(at, [this] {
            entered = true;
            while (!open.load()) std::this_thread::yield();
        });
    }
};

// Schedules 'gate' at the machine's time now, a run's start, and returns
// that time; 'system' gets the system time of the same moment, up to 0.1 ms
// before it (so an absolute time-out made from it falls up to that much
// before the same offset from the start). A waiting clock runs at most the
// slack past the gate, but only once it is scheduled: a host that kept the
// caller away longer than the slack between reading the start and
// scheduling the gate would let the clock run past the run's first times
// before anything held it. So an event already past that holds the
// interrupt context first stands a waiting clock where it is; the start is
// read there, the gate scheduled at it, and only then is the clock let go.
inline uint64_t ScheduleGateNow(Gate& gate, LARGE_INTEGER* system)
{
    // Owned by its event too: the context may look at it after this returns.
    auto stillOpen = std::make_shared<std::atomic<bool>>(false);
    while (nt::ClockNow() <= nt::kHostSlackNs) std::this_thread::yield();  // so 0 is past the slack
    nt::ClockSchedule(0, [stillOpen] {
        while (!stillOpen->load()) std::this_thread::yield();
    });
    uint64_t start = 0;
    for (;;) {
        const uint64_t before = nt::ClockNow();
        KeQuerySystemTime(system);
        start = nt::ClockNow();
        if (start - before < 100'000) break;
    }
    gate.Schedule(start);
    if (nt::ClockGetLateHost() == nt::LateHost::Wait) {
        EXPECT_EQ(nt::ClockNow(), start) << "a waiting clock stands at an event already past that is still held";
    }
    *stillOpen = true;
    return start;
}

}  // namespace real_clock
