// Waits against NT's rules on the real clock: a wait whose time-out came
// before the signal in machine time returns STATUS_TIMEOUT and takes
// nothing, and the signal goes to a waiter still waiting, whatever the host
// did meanwhile: held before the waits began, at the time-out, between the
// time-out and the signal, or not held but kept busy by other work.
//
// The outcome of each run is decided by the machine's clock alone, never by
// the host's speed: the time-outs are absolute machine times, the
// interrupt context signals at its event's own time however late it runs,
// and nothing of a case can be settled before its waiters are waiting (the
// context is held at the run's start until they are, and a waiting clock
// stands still until that start is set, however long the host keeps the
// test's thread away meanwhile). A thread that
// signals reads the machine's clock just before and just after it does;
// every run asserts the outcome of that order, and a run is made again only
// where the two readings straddle a time-out (a slow host makes the test
// slower, never red).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"
#include "real_clock_threads.h"

namespace {

using real_clock::BusyHost;
using real_clock::Gate;
using real_clock::Hold;
using real_clock::Join;
using real_clock::WaitersOn;
using real_clock::NameOf;
using real_clock::Start;

constexpr LONGLONG kMs = 10000;  // 100 ns units
constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNever = UINT64_MAX;
// The most the machine time and the system time a run starts from may be
// apart (the two are read one after the other).
constexpr uint64_t kReadGapNs = 100000;

// The kinds of object a wait meets a signal on. The interrupt context
// signals the first five at the signal's time (an event of the board, a
// timer's expiry); a thread that runs on its own signals the others as the
// machine's clock reaches that time: the mutant's owner lets it go, the
// thread ends, the process is ended.
enum class Kind {
    NotificationEvent,
    SynchronizationEvent,
    Semaphore,
    NotificationTimer,
    SynchronizationTimer,
    Mutant,
    Thread,
    Process
};
constexpr Kind kKinds[] = {Kind::NotificationEvent,
                           Kind::SynchronizationEvent,
                           Kind::Semaphore,
                           Kind::NotificationTimer,
                           Kind::SynchronizationTimer,
                           Kind::Mutant,
                           Kind::Thread,
                           Kind::Process};

const char* NameOf(Kind k)
{
    static const char* names[] = {"notification event",
                                  "synchronization event",
                                  "semaphore",
                                  "notification timer",
                                  "synchronization timer",
                                  "mutant",
                                  "thread",
                                  "process"};
    return names[int(k)];
}

bool ByContext(Kind k) { return k <= Kind::SynchronizationTimer; }
// A satisfied wait takes the signal from the next waiter.
bool Consumed(Kind k)
{
    return k == Kind::SynchronizationEvent || k == Kind::Semaphore || k == Kind::SynchronizationTimer ||
           k == Kind::Mutant;
}


NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero{.QuadPart = 0};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}


// One case of the table.
struct Case {
    Kind kind;
    Hold hold;
    nt::LateHost policy;
    bool timeOutFirst;  // the first waiter's time-out comes before the signal (else after it)
    bool second;        // a second waiter, with a time-out after the signal
};

// What NT allows a waiter: whether its time-out came before the signal,
// after it, or the clock readings around a thread's signal leave it open.
enum class Order { TimeOutFirst, SignalFirst, Open };

// 'deadline' is where a time-out was asked for; it falls up to kReadGapNs
// earlier (see RunOnce).
Order OrderOf(uint64_t deadline, uint64_t signalFrom, uint64_t signalTo)
{
    if (deadline < signalFrom) return Order::TimeOutFirst;
    if (signalTo != kNever && deadline - kReadGapNs >= signalTo) return Order::SignalFirst;
    return Order::Open;
}

// Used by the DPC test: the time from a run's start to its signal (ms).
constexpr uint64_t kSignalMs = 5;

// The machine times of a run, in tenths of a ms from its gate.
struct Timeline {
    uint64_t signal;  // the context's event or timer; where a thread starts its signal
    uint64_t first;   // the first waiter's time-out
    uint64_t second;  // the second waiter's time-out
    uint64_t holdAt;  // an event that holds the host, or kNever
};

// Held before the wait, the gate holds the context until the meeting is
// over, and the meeting lies inside the slack a waiting clock runs past a
// pending event: the clock reaches every time of it while the context is
// still held, and the context settles it all on its return, in the clock's
// order. Otherwise the meeting comes after the gate, where a hold at the
// time-out or between it and the signal lets the clock run past both.
// A thread's signal that must come before the time-out is given inside the
// gate, and the time-out lies past the slack, so a waiting clock cannot
// reach it first.
Timeline TimelineOf(const Case& c)
{
    const bool before = c.hold == Hold::BeforeTheWait;
    const bool threadSignalFirst = !ByContext(c.kind) && !c.timeOutFirst;
    const uint64_t signal = before || threadSignalFirst ? 12 : 40;
    const uint64_t first = threadSignalFirst ? 24 : c.timeOutFirst ? signal - 4 : signal + 4;
    // A second waiter that gets the signal returns there; one that does
    // not waits to its time-out, so that is kept short where it may.
    const uint64_t second = c.timeOutFirst && !ByContext(c.kind) ? signal + 200 : std::max(first, signal) + 20;
    const uint64_t holdAt = c.hold == Hold::AtTheTimeOut                    ? first
                            : c.hold == Hold::BetweenTheTimeOutAndTheSignal ? (first + signal) / 2
                                                                            : kNever;
    return {signal, first, second, holdAt};
}

// How long a hold keeps the host away (wall time): the clock meanwhile
// runs past the rest of the meeting, waiting or not.
constexpr uint64_t kHoldNs = 3 * kNsPerMs;

enum class Ran { Asserted, Open };

// Runs one case once. Every waiter is linked, and every thread's signal
// that must come first is given, while the gate (an event of the machine's
// own, at the run's start) holds the interrupt context; nothing of the case
// can be settled before the gate opens, however slowly the host starts the
// threads. Each waiter's outcome is then NT's for the clock's order of its
// time-out and the signal; a run is made again only where a thread's two
// clock readings around its signal straddle a time-out (never with a
// waiting clock, whose time the held context keeps below the time-outs).
Ran RunOnce(const Case& c, int run)
{
    nt::ClockStart(nt::ClockMode::Real, c.policy);
    KEVENT event;
    KeInitializeEvent(&event, c.kind == Kind::SynchronizationEvent ? SynchronizationEvent : NotificationEvent, FALSE);
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    KTIMER timer;
    KeInitializeTimerEx(&timer, c.kind == Kind::SynchronizationTimer ? SynchronizationTimer : NotificationTimer);
    KMUTANT mutant;
    KeInitializeMutant(&mutant, FALSE);
    PEPROCESS process = nullptr;
    if (c.kind == Kind::Process) {
        process = PsCreateUserProcess("waitee");
        ObfReferenceObject(process);
    }
    KEVENT finished;
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    const Timeline tl = TimelineOf(c);

    // Every thread of the run is started first and let go by 'go' (each
    // at its number), so a waiter starts waiting as soon as it is let go.
    std::atomic<int> go{0};
    std::atomic<int> ready{0};
    auto await = [&go](int n) {
        while (go.load() < n) std::this_thread::yield();
    };
    std::atomic<uint64_t> signalNs{kNever};
    // A thread's signal: the machine's clock read just before and just after.
    std::atomic<uint64_t> signalFrom{kNever}, signalTo{kNever};
    PKTHREAD signaller = nullptr;
    const int signallerGo = 3;
    if (!ByContext(c.kind)) {
        signaller = Start([&] {
            if (c.kind == Kind::Mutant) {
                EXPECT_EQ(Poll(&mutant), STATUS_SUCCESS);
            }
            ready++;
            await(signallerGo);
            // Not by stalls: one that ends past where a waiting clock stands
            // while the gate holds the context would never end.
            while (nt::ClockNow() < signalNs.load()) std::this_thread::yield();
            signalFrom = nt::ClockNow();
            if (c.kind == Kind::Mutant) {
                EXPECT_EQ(KeReleaseMutant(&mutant, nullptr), STATUS_SUCCESS);
            }
            if (c.kind == Kind::Process) PsTerminateUserProcess(process, STATUS_SUCCESS);
            // A thread's end comes after its last reading.
            if (c.kind != Kind::Thread) signalTo = nt::ClockNow();
        });
    }
    PVOID object = c.kind == Kind::NotificationEvent || c.kind == Kind::SynchronizationEvent ? PVOID(&event)
                   : c.kind == Kind::Semaphore                                               ? PVOID(&semaphore)
                   : c.kind == Kind::Mutant                                                  ? PVOID(&mutant)
                   : c.kind == Kind::Thread                                                  ? PVOID(signaller)
                   : c.kind == Kind::Process                                                 ? PVOID(process)
                                                                                             : PVOID(&timer);
    std::atomic<NTSTATUS> results[2] = {STATUS_PENDING, STATUS_PENDING};
    std::atomic<int64_t> until[2] = {0, 0};  // absolute system times
    auto waiter = [&](int i) {
        return [&, i] {
            ready++;
            await(i + 1);
            LARGE_INTEGER timeout{.QuadPart = until[i].load()};
            const NTSTATUS s = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
            results[i] = s;
            // A waiter that took the mutant keeps it until the run is read.
            KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
            if (c.kind == Kind::Mutant && s == STATUS_SUCCESS) {
                EXPECT_EQ(KeReleaseMutant(&mutant, nullptr), STATUS_SUCCESS);
            }
        };
    };
    PKTHREAD a = Start(waiter(0));
    PKTHREAD b = c.second ? Start(waiter(1)) : nullptr;
    while (ready.load() < 1 + (c.second ? 1 : 0) + (signaller ? 1 : 0)) std::this_thread::yield();

    // The gate: an event at the run's start that holds the interrupt
    // context (the host keeps it off the processor) until it is let go. A
    // time given as system time (the absolute time-outs, the timers) falls
    // up to kReadGapNs before the same offset from 'base'.
    Gate gate;
    LARGE_INTEGER systemBase;
    const uint64_t base = real_clock::ScheduleGateNow(gate, &systemBase);
    auto at = [&](uint64_t tenths) { return base + tenths * 100000; };  // tenths of a ms from the base
    auto systemAt = [&](uint64_t tenths) { return systemBase.QuadPart + LONGLONG(tenths) * 1000; };
    signalNs = at(tl.signal);
    until[0] = systemAt(tl.first);
    until[1] = systemAt(tl.second);

    if (c.kind == Kind::NotificationTimer || c.kind == Kind::SynchronizationTimer) {
        KeSetTimer(&timer, LARGE_INTEGER{.QuadPart = systemAt(tl.signal)}, nullptr);
    } else if (ByContext(c.kind)) {
        nt::ClockSchedule(at(tl.signal), [&] {
            if (c.kind == Kind::Semaphore)
                KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
            else
                KeSetEvent(&event, 0, FALSE);
        });
    }
    // At the time-out: just before its earliest reading, so the hold
    // comes first.
    if (tl.holdAt != kNever) nt::ClockSchedule(at(tl.holdAt) - kReadGapNs, [] { nt::ClockHoldHost(kHoldNs); });
    // Runs after the context's signal (same time, scheduled later): the
    // run is read once the signal has been given.
    std::atomic<bool> signalled{!ByContext(c.kind)};
    nt::ClockSchedule(at(tl.signal), [&signalled] { signalled = true; });

    // Each waiter waits before the next is let go (or has already returned).
    for (int i = 0; i < (c.second ? 2 : 1); i++) {
        go = i + 1;
        while (WaitersOn(object) < i + 1 && results[i].load() == STATUS_PENDING) std::this_thread::yield();
    }
    go = signallerGo;

    // A thread signals by ending, after its last reading: its end is bound
    // by the clock read when a poll first sees it ended.
    auto threadEnded = [&] {
        return __atomic_load_n(&static_cast<DISPATCHER_HEADER*>(object)->SignalState, __ATOMIC_ACQUIRE) > 0;
    };
    auto signalGiven = [&] {
        if (c.kind == Kind::Thread && signalTo.load() == kNever && threadEnded()) signalTo = nt::ClockNow();
        return signalTo.load() != kNever;
    };
    const bool before = c.hold == Hold::BeforeTheWait;
    if (signaller && (before || !c.timeOutFirst)) {
        while (!signalGiven()) std::this_thread::yield();
    } else if (before) {
        // The context's signal and the time-out both pass while it is held.
        while (nt::ClockNow() < at(std::max(tl.first, tl.signal) + 1)) std::this_thread::yield();
    }
    while (!gate.entered.load()) std::this_thread::yield();
    gate.open = true;

    while (results[0].load() == STATUS_PENDING || (c.second && results[1].load() == STATUS_PENDING) ||
           !signalled.load() || (signaller && !signalGiven()))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (signaller) Join(signaller);
    const NTSTATUS ra = results[0].load(), rb = results[1].load();
    const LONG state = static_cast<DISPATCHER_HEADER*>(object)->SignalState;

    const uint64_t from = ByContext(c.kind) ? at(tl.signal) : signalFrom.load();
    const uint64_t to = ByContext(c.kind) ? at(tl.signal) : signalTo.load();
    const Order orderA = OrderOf(at(tl.first), from, to);
    const Order orderB = OrderOf(at(tl.second), from, to);
    const bool open = orderA == Order::Open || (c.second && orderB == Order::Open);
    if (!open) {
        SCOPED_TRACE(::testing::Message() << "run " << run << ", " << NameOf(c.kind) << ", " << NameOf(c.hold) << ", "
                                          << (c.policy == nt::LateHost::Wait ? "wait" : "strict") << ", time-out "
                                          << (c.timeOutFirst ? "before" : "after") << " the signal"
                                          << (c.second ? ", a second waiter" : ""));
        SCOPED_TRACE(::testing::Message()
                     << "the signal between " << (from - base) / 1e6 << " and " << (to - base) / 1e6
                     << " ms, the time-outs at " << (at(tl.first) - base) / 1e6 << " and "
                     << (at(tl.second) - base) / 1e6 << " ms");
        // Only a thread's signal, on a host slow to give it, may fall on
        // the other side of a time-out than the case meant; the outcome is
        // still the clock's order's.
        if (ByContext(c.kind) || c.policy == nt::LateHost::Wait) {
            EXPECT_EQ(orderA, c.timeOutFirst ? Order::TimeOutFirst : Order::SignalFirst) << "the case as meant";
        }
        const NTSTATUS wantA = orderA == Order::TimeOutFirst ? STATUS_TIMEOUT : STATUS_SUCCESS;
        EXPECT_EQ(ra, wantA) << (wantA == STATUS_TIMEOUT ? "the first waiter's time-out came first"
                                                         : "the first waiter was waiting at the signal");
        const bool firstTook = ra == STATUS_SUCCESS && Consumed(c.kind);
        if (c.second) {
            const NTSTATUS wantB = firstTook || orderB == Order::TimeOutFirst ? STATUS_TIMEOUT : STATUS_SUCCESS;
            EXPECT_EQ(rb, wantB) << "the second waiter";
        }
        const bool taken = Consumed(c.kind) && (ra == STATUS_SUCCESS || rb == STATUS_SUCCESS);
        EXPECT_EQ(state > 0, !taken) << "what is left of the signal";
    }

    KeSetEvent(&finished, 0, FALSE);
    Join(a);
    if (b) Join(b);
    if (process) ObDereferenceObject(process);
    KeCancelTimer(&timer);
    nt::ClockStop();
    return open ? Ran::Open : Ran::Asserted;
}

class RealClockWaits : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

// Every kind × every hold × both policies × the time-out before or after
// the signal × one or two waiters, each case run kRounds times, enough to
// see a race of host threads that shows in one run in twenty across the
// cases that share its shape.
TEST_F(RealClockWaits, AWaitWhoseTimeOutCameFirstTakesNothingWhateverTheHostDid)
{
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; round++)
        for (Hold hold :
             {Hold::BeforeTheWait, Hold::AtTheTimeOut, Hold::BetweenTheTimeOutAndTheSignal, Hold::NotHeldOnABusyHost}) {
            BusyHost busy(hold == Hold::NotHeldOnABusyHost);
            for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
                for (Kind kind : kKinds)
                    for (bool timeOutFirst : {true, false})
                        for (bool second : {false, true}) {
                            const Case c{kind, hold, policy, timeOutFirst, second};
                            int tries = 0;
                            while (RunOnce(c, round) == Ran::Open) ASSERT_LT(++tries, 20) << "never settled";
                        }
        }
}

// A DPC a thread queues belongs to the machine time it was queued at,
// however late the host's interrupt context runs it: a wait whose time-out
// came before that takes nothing from its signal, one whose time-out comes
// after is still waiting and takes it. The host held from before the wait
// (the context runs the DPC only when it comes back), or busy.
TEST_F(RealClockWaits, ADpcAThreadQueuedSignalsAtTheTimeItWasQueued)
{
    struct Signal {
        KEVENT event;
        KDPC dpc;
        std::atomic<bool> ran{false};
    };
    auto setEvent = [](PKDPC, PVOID context, PVOID, PVOID) {
        auto sig = static_cast<Signal*>(context);
        KeSetEvent(&sig->event, 0, FALSE);
        sig->ran = true;
    };
    for (int round = 0; round < 3; round++)
        for (bool held : {true, false}) {
            BusyHost busy(!held);
            for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
                for (bool timeOutFirst : {true, false})
                    for (uint64_t leadMs = 4;; leadMs *= 2) {
                        nt::ClockStart(nt::ClockMode::Real, policy);
                        Signal sig;
                        KeInitializeEvent(&sig.event, SynchronizationEvent, FALSE);
                        KeInitializeDpc(&sig.dpc, setEvent, &sig);
                        std::atomic<bool> go{false};
                        std::atomic<int64_t> until{0};
                        std::atomic<NTSTATUS> result{STATUS_PENDING};
                        PKTHREAD waiter = Start([&] {
                            while (!go.load()) std::this_thread::yield();
                            LARGE_INTEGER timeout{.QuadPart = until.load()};  // absolute
                            result = KeWaitForSingleObject(&sig.event, Executive, KernelMode, FALSE, &timeout);
                        });
                        LARGE_INTEGER systemBase;
                        uint64_t base = 0;
                        for (;;) {
                            const uint64_t before = nt::ClockNow();
                            KeQuerySystemTime(&systemBase);
                            base = nt::ClockNow();
                            if (base - before < kReadGapNs) break;
                        }
                        const uint64_t queueAt = base + (leadMs + kSignalMs) * kNsPerMs;
                        const uint64_t first = queueAt + (timeOutFirst ? -1 : 1) * LONGLONG(kNsPerMs);
                        // The system time was read between the two: the time-out falls
                        // in [first - kReadGapNs, first].
                        until = systemBase.QuadPart + LONGLONG(first - base) / 100;
                        if (held) nt::ClockHoldHost((leadMs + 8) * kNsPerMs);
                        go = true;
                        while (WaitersOn(&sig.event) < 1 && result.load() == STATUS_PENDING) std::this_thread::yield();
                        const bool setUp =
                            nt::ClockNow() < std::min(first - kReadGapNs, queueAt) && result.load() == STATUS_PENDING;
                        while (nt::ClockNow() < queueAt) KeStallExecutionProcessor(20);
                        const uint64_t from = nt::ClockNow();
                        KeInsertQueueDpc(&sig.dpc, nullptr, nullptr);
                        const uint64_t to = nt::ClockNow();
                        Join(waiter);
                        while (!sig.ran.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
                        if (setUp) {
                            SCOPED_TRACE(::testing::Message()
                                         << "run " << round << (held ? ", host held before the wait" : ", host busy")
                                         << (policy == nt::LateHost::Wait ? ", wait" : ", strict")
                                         << ", queued between " << (from - base) / 1e6 << " and " << (to - base) / 1e6
                                         << " ms, the time-out at " << (first - base) / 1e6 << " ms");
                            const Order order = first < from               ? Order::TimeOutFirst
                                                : first - kReadGapNs >= to ? Order::SignalFirst
                                                                           : Order::Open;
                            const NTSTATUS r = result.load();
                            if (order == Order::TimeOutFirst) {
                                EXPECT_EQ(r, STATUS_TIMEOUT) << "the time-out came before the DPC was queued";
                            } else if (order == Order::SignalFirst) {
                                EXPECT_EQ(r, STATUS_SUCCESS) << "the waiter was waiting when the DPC was queued";
                            }
                            EXPECT_EQ(KeReadStateEvent(&sig.event), r == STATUS_SUCCESS ? 0 : 1)
                                << "what is left of the signal";
                        }
                        nt::ClockStop();
                        if (setUp) break;
                    }
        }
}

}  // namespace
