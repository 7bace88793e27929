// Waits on the real clock against every source of a signal: a signal
// belongs to the machine time its cause happened at, whoever raised it, so
// a waiter whose time-out came earlier times out and takes nothing, and
// one still waiting takes it, however late the host ran either side.
//
// The sources: a thread that sets the event itself, a DPC a thread queued,
// an interrupt a thread raised by its register write (its routine queues
// the DPC that sets the event), an interrupt the clock raised (a device's
// event), and a timer. Each meets a wait-any and a wait-all (the second
// object set by the machine before the time-out), one or two waiters, and
// the host held before the waits, at the time-out, between the time-out
// and the signal, at the signal, after both, or not held but busy.
//
// As in the single-object table (real_clock_wait_test.cpp), a gate holds
// the interrupt context at each run's start until its waiters wait, and a
// thread's cause is read between two clock readings: a run is made again
// only where those straddle a time-out, so a slow host makes this slower,
// never red.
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
using real_clock::StateOf;
using real_clock::WaitersOn;
using real_clock::NameOf;
using real_clock::Start;

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kReadGapNs = 100000;
constexpr ULONG kVector = 0x3B;

enum class Source { Thread, DpcAThreadQueued, InterruptAThreadRaised, InterruptTheClockRaised, Timer };
constexpr Source kSources[] = {Source::Thread, Source::DpcAThreadQueued, Source::InterruptAThreadRaised,
                               Source::InterruptTheClockRaised, Source::Timer};
const char* NameOf(Source s)
{
    static const char* names[] = {"a thread", "a DPC a thread queued", "an interrupt a thread raised",
                                  "an interrupt the clock raised", "a timer"};
    return names[int(s)];
}
bool ByThread(Source s)
{
    return s == Source::Thread || s == Source::DpcAThreadQueued || s == Source::InterruptAThreadRaised;
}




struct Case {
    Source source;
    bool all;  // wait-all (else wait-any)
    Hold hold;
    nt::LateHost policy;
    bool timeOutFirst;  // the first waiter's time-out comes before the signal
    bool second;        // a second waiter, its time-out after the signal
};

enum class Order { TimeOutFirst, SignalFirst, Open };
Order OrderOf(uint64_t deadline, uint64_t causeFrom, uint64_t causeTo)
{
    if (deadline < causeFrom) return Order::TimeOutFirst;
    if (causeTo != kNever && deadline - kReadGapNs >= causeTo) return Order::SignalFirst;
    return Order::Open;
}

// Machine times of a run in tenths of a ms from its gate (see the
// single-object table for why these): the signal's cause, the time-outs,
// the machine's own signal of the wait-all's second object (before the
// first time-out and before the cause), and a hold.
struct Timeline {
    uint64_t signal, first, second, early, holdAt;
};
Timeline TimelineOf(const Case& c)
{
    const bool before = c.hold == Hold::BeforeTheWait;
    const bool threadFirst = ByThread(c.source) && !c.timeOutFirst;
    const uint64_t signal = before || threadFirst ? 12 : 40;
    const uint64_t first = threadFirst ? 24 : c.timeOutFirst ? signal - 4 : signal + 4;
    const uint64_t second = c.timeOutFirst && ByThread(c.source) ? signal + 200 : std::max(first, signal) + 20;
    const uint64_t early = std::min(first, signal) - 6;
    const uint64_t holdAt = c.hold == Hold::AtTheTimeOut                    ? first
                            : c.hold == Hold::BetweenTheTimeOutAndTheSignal ? (first + signal) / 2
                            : c.hold == Hold::AtTheSignal                   ? signal
                            : c.hold == Hold::AfterTheTimeOutAndTheSignal   ? std::max(first, signal) + 2
                                                                            : kNever;
    return {signal, first, second, early, holdAt};
}

constexpr uint64_t kHoldNs = 3 * kNsPerMs;

// The board of the interrupt sources: a latched line whose routine lets it
// down and queues the DPC that signals.
struct Board {
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    PKEVENT event = nullptr;
    std::atomic<bool> signalled{false};
};

BOOLEAN BoardIsr(PKINTERRUPT, PVOID context)
{
    auto* b = static_cast<Board*>(context);
    KiSetInterruptLine(kVector, false);
    KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
    return TRUE;
}

void BoardDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* b = static_cast<Board*>(context);
    KeSetEvent(b->event, 0, FALSE);
    b->signalled = true;
}

enum class Ran { Asserted, Open };

Ran RunOnce(const Case& c, int run)
{
    nt::ClockStart(nt::ClockMode::Real, c.policy);
    KEVENT e1, e2, finished;
    KeInitializeEvent(&e1, SynchronizationEvent, FALSE);
    KeInitializeEvent(&e2, SynchronizationEvent, FALSE);
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    Board board;
    board.event = &e1;
    KeInitializeDpc(&board.dpc, BoardDpc, &board);
    const bool interrupt = c.source == Source::InterruptAThreadRaised || c.source == Source::InterruptTheClockRaised;
    if (interrupt) {
        EXPECT_EQ(IoConnectInterrupt(&board.interrupt, BoardIsr, &board, nullptr, kVector, 5, 5, Latched, FALSE, 1,
                                     FALSE),
                  STATUS_SUCCESS);
    }
    PVOID signalled = c.source == Source::Timer ? PVOID(&timer) : PVOID(&e1);
    PVOID objects[2] = {signalled, &e2};
    const Timeline tl = TimelineOf(c);

    std::atomic<int> go{0}, ready{0};
    auto await = [&go](int n) {
        while (go.load() < n) std::this_thread::yield();
    };
    std::atomic<uint64_t> causeNs{kNever}, causeFrom{kNever}, causeTo{kNever};
    PKTHREAD signaller = nullptr;
    const int signallerGo = 3;
    if (ByThread(c.source)) {
        signaller = Start([&] {
            ready++;
            await(signallerGo);
            while (nt::ClockNow() < causeNs.load()) std::this_thread::yield();
            causeFrom = nt::ClockNow();
            if (c.source == Source::Thread) {
                KeSetEvent(&e1, 0, FALSE);
                board.signalled = true;
            } else if (c.source == Source::DpcAThreadQueued) {
                KeInsertQueueDpc(&board.dpc, nullptr, nullptr);
            } else {
                KiSetInterruptLine(kVector, true);  // the register write that raises the line
            }
            causeTo = nt::ClockNow();
        });
    }
    std::atomic<NTSTATUS> results[2] = {STATUS_PENDING, STATUS_PENDING};
    std::atomic<int64_t> until[2] = {0, 0};
    auto waiter = [&](int i) {
        return [&, i] {
            ready++;
            await(i + 1);
            LARGE_INTEGER timeout{.QuadPart = until[i].load()};
            results[i] = KeWaitForMultipleObjects(2, objects, c.all ? WaitAll : WaitAny, Executive, KernelMode, FALSE,
                                                  &timeout, nullptr);
            KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
        };
    };
    PKTHREAD a = Start(waiter(0));
    PKTHREAD b = c.second ? Start(waiter(1)) : nullptr;
    while (ready.load() < 1 + (c.second ? 1 : 0) + (signaller ? 1 : 0)) std::this_thread::yield();

    Gate gate;
    LARGE_INTEGER systemBase;
    const uint64_t base = real_clock::ScheduleGateNow(gate, &systemBase);
    auto at = [&](uint64_t tenths) { return base + tenths * 100000; };
    auto systemAt = [&](uint64_t tenths) { return systemBase.QuadPart + LONGLONG(tenths) * 1000; };
    causeNs = at(tl.signal);
    until[0] = systemAt(tl.first);
    until[1] = systemAt(tl.second);

    if (c.all) nt::ClockSchedule(at(tl.early), [&] { KeSetEvent(&e2, 0, FALSE); });
    if (c.source == Source::Timer) {
        KeSetTimer(&timer, LARGE_INTEGER{.QuadPart = systemAt(tl.signal)}, nullptr);
        nt::ClockSchedule(at(tl.signal), [&board] { board.signalled = true; });  // after the timer's own
    } else if (c.source == Source::InterruptTheClockRaised) {
        nt::ClockSchedule(at(tl.signal), [] { KiSetInterruptLine(kVector, true); });
    }
    if (tl.holdAt != kNever) nt::ClockSchedule(at(tl.holdAt) - kReadGapNs, [] { nt::ClockHoldHost(kHoldNs); });

    for (int i = 0; i < (c.second ? 2 : 1); i++) {
        go = i + 1;
        while (WaitersOn(&e2) < i + 1 && results[i].load() == STATUS_PENDING) std::this_thread::yield();
    }
    go = signallerGo;

    const bool before = c.hold == Hold::BeforeTheWait;
    if (signaller && (before || !c.timeOutFirst)) {
        while (causeTo.load() == kNever) std::this_thread::yield();
    } else if (before) {
        while (nt::ClockNow() < at(std::max(tl.first, tl.signal) + 1)) std::this_thread::yield();
    }
    while (!gate.entered.load()) std::this_thread::yield();
    gate.open = true;

    while (results[0].load() == STATUS_PENDING || (c.second && results[1].load() == STATUS_PENDING) ||
           !board.signalled.load() || (signaller && causeTo.load() == kNever))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (signaller) Join(signaller);
    const NTSTATUS ra = results[0].load(), rb = results[1].load();

    const uint64_t from = signaller ? causeFrom.load() : at(tl.signal);
    const uint64_t to = signaller ? causeTo.load() : at(tl.signal);
    const Order orderA = OrderOf(at(tl.first), from, to);
    const Order orderB = OrderOf(at(tl.second), from, to);
    const bool open = orderA == Order::Open || (c.second && orderB == Order::Open);
    if (!open) {
        SCOPED_TRACE(::testing::Message()
                     << "run " << run << ", " << NameOf(c.source) << (c.all ? ", wait-all" : ", wait-any") << ", "
                     << NameOf(c.hold) << ", " << (c.policy == nt::LateHost::Wait ? "wait" : "strict")
                     << ", time-out " << (c.timeOutFirst ? "before" : "after") << " the cause"
                     << (c.second ? ", a second waiter" : ""));
        SCOPED_TRACE(::testing::Message() << "the cause between " << (from - base) / 1e6 << " and "
                                          << (to - base) / 1e6 << " ms, the time-outs at "
                                          << (at(tl.first) - base) / 1e6 << " and " << (at(tl.second) - base) / 1e6
                                          << " ms");
        if (!signaller || c.policy == nt::LateHost::Wait) {
            EXPECT_EQ(orderA, c.timeOutFirst ? Order::TimeOutFirst : Order::SignalFirst) << "the case as meant";
        }
        const NTSTATUS wantA = orderA == Order::TimeOutFirst ? STATUS_TIMEOUT : STATUS_WAIT_0;
        EXPECT_EQ(ra, wantA) << (wantA == STATUS_TIMEOUT ? "the first waiter's time-out came first"
                                                         : "the first waiter was waiting at the cause");
        if (c.second) {
            const NTSTATUS wantB = ra == STATUS_WAIT_0 || orderB == Order::TimeOutFirst ? STATUS_TIMEOUT : STATUS_WAIT_0;
            EXPECT_EQ(rb, wantB) << "the second waiter";
        }
        const bool taken = ra == STATUS_WAIT_0 || (c.second && rb == STATUS_WAIT_0);
        EXPECT_EQ(StateOf(signalled) > 0, !taken) << "what is left of the signal";
        if (c.all) {
            EXPECT_EQ(StateOf(&e2) > 0, !taken) << "what is left of the machine's earlier signal";
        }
    }

    KeSetEvent(&finished, 0, FALSE);
    Join(a);
    if (b) Join(b);
    KeCancelTimer(&timer);
    if (interrupt) IoDisconnectInterrupt(board.interrupt);
    nt::ClockStop();
    return open ? Ran::Open : Ran::Asserted;
}

class RealClockWaitSources : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

TEST_F(RealClockWaitSources, EverySignalBelongsToTheTimeOfItsCause)
{
    for (Hold hold : {Hold::BeforeTheWait, Hold::AtTheTimeOut, Hold::BetweenTheTimeOutAndTheSignal,
                      Hold::AtTheSignal, Hold::AfterTheTimeOutAndTheSignal, Hold::NotHeldOnABusyHost}) {
        BusyHost busy(hold == Hold::NotHeldOnABusyHost);
        for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
            for (Source source : kSources)
                for (bool all : {false, true})
                    for (bool timeOutFirst : {true, false})
                        for (bool second : {false, true}) {
                            const Case c{source, all, hold, policy, timeOutFirst, second};
                            int tries = 0;
                            while (RunOnce(c, tries) == Ran::Open) ASSERT_LT(++tries, 20) << "never settled";
                        }
    }
}

}  // namespace
