// The machine clock: event order, virtual time that moves only when every
// machine thread waits, time queries derived from it, and real mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/kernel.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_syscall.h"

namespace {

constexpr uint64_t kMs = 1000000;  // ns

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { nt::ClockStart(nt::ClockMode::Virtual); }
    void TearDown() override { nt::ClockStop(); }
};

TEST_F(VirtualClock, EventsRunInTimeOrderThenSchedulingOrderAtTheirTime)
{
    std::vector<std::pair<int, uint64_t>> ran;
    auto record = [&](int n) { return [&ran, n] { ran.push_back({n, nt::ClockNow()}); }; };
    nt::ClockSchedule(30 * kMs, record(3));
    nt::ClockSchedule(10 * kMs, record(1));
    nt::ClockSchedule(10 * kMs, [&] {
        ran.push_back({2, nt::ClockNow()});
        nt::ClockSchedule(10 * kMs, record(5));  // same time, scheduled from an event: runs after
        nt::ClockSchedule(0, record(4));         // in the past: first, and time does not go back
    });
    nt::ClockEventId cancelled = nt::ClockSchedule(20 * kMs, record(99));
    EXPECT_TRUE(nt::ClockCancel(cancelled));
    EXPECT_FALSE(nt::ClockCancel(cancelled));

    nt::ClockRunFor(50 * kMs);
    std::vector<std::pair<int, uint64_t>> expected = {
        {1, 10 * kMs}, {2, 10 * kMs}, {4, 10 * kMs}, {5, 10 * kMs}, {3, 30 * kMs}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(nt::ClockNow(), 50 * kMs);
}

TEST_F(VirtualClock, TimeStandsStillWhileAMachineThreadRuns)
{
    bool ran = false;
    nt::ClockSchedule(kMs, [&] { ran = true; });
    // The thread that started the clock counts as running: however long it
    // takes in real time, the event stays in the future.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(nt::ClockNow(), 0u);
    nt::ClockRunUntilIdle();
    EXPECT_FALSE(ran) << "idle does not move time";
    EXPECT_EQ(nt::ClockNow(), 0u);

    // A host thread that leaves the machine lets time move without it.
    nt::ClockLeave();
    for (int i = 0; i < 1000 && !ran; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran);
    nt::ClockEnter();
}

TEST_F(VirtualClock, TimeQueriesReadTheMachineClock)
{
    LARGE_INTEGER boot, later, frequency;
    KeQuerySystemTime(&boot);
    EXPECT_EQ(boot.QuadPart, 125911584000000000LL) << "virtual machines boot on 2000-01-01";
    LARGE_INTEGER counter0 = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);

    KeStallExecutionProcessor(250);
    EXPECT_EQ(nt::ClockNow(), 250000u);
    nt::ClockRunFor(1000 * kMs - 250000);

    KeQuerySystemTime(&later);
    EXPECT_EQ(later.QuadPart - boot.QuadPart, 10000000);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter0.QuadPart, 10000000);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 64) << "15.625 ms ticks";
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(KeQueryInterruptTime(), 10000000u);
    EXPECT_EQ(NtGetTickCount(), 1000u);
}

// A thread that stalls while nothing else can run moves time itself and
// runs the board's events that fall due, at their times; an event that is
// not the hardware's (it may take a driver's lock) is left to the interrupt
// context, which then carries on from there.
TEST_F(VirtualClock, AStallAloneRunsTheBoardsEventsItselfAtTheirTimes)
{
    struct Ran {
        int n;
        uint64_t at;
        bool onStaller;
    };
    std::vector<Ran> ran;
    const auto staller = std::this_thread::get_id();
    auto record = [&](int n) {
        return [&ran, n, staller] { ran.push_back({n, nt::ClockNow(), std::this_thread::get_id() == staller}); };
    };
    const uint64_t start = nt::ClockNow();
    nt::ClockScheduleHardware(start + 100'000, record(1));
    nt::ClockSchedule(start + 200'000, record(2));
    nt::ClockScheduleHardware(start + 300'000, record(3));
    nt::ClockScheduleHardware(start + 500'000, record(4));
    nt::ClockRunUntilIdle();  // the context is idle too

    KeStallExecutionProcessor(400);
    EXPECT_EQ(nt::ClockNow(), start + 400'000);
    ASSERT_EQ(ran.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ran[i].n, i + 1);
        EXPECT_EQ(ran[i].at, start + uint64_t(i + 1) * 100'000);
    }
    EXPECT_TRUE(ran[0].onStaller) << "a board event in the stall's span costs no hand-over";
    EXPECT_FALSE(ran[1].onStaller) << "any other event runs on the interrupt context";

    // Alone again: the next stall runs event 4 itself and ends on time.
    nt::ClockRunUntilIdle();
    KeStallExecutionProcessor(200);
    EXPECT_EQ(nt::ClockNow(), start + 600'000);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[3].at, start + 500'000);
    EXPECT_TRUE(ran[3].onStaller);
}

// Another thread's wait that ends inside a stall ends at its time, and the
// stall at its own: the staller does not run ahead of a thread due first.
TEST_F(VirtualClock, AStallGivesWayToAWaitThatEndsInsideIt)
{
    const uint64_t start = nt::ClockNow();
    std::atomic<uint64_t> woke{0};
    std::atomic<bool> entered{false};
    std::thread sleeper([&] {
        nt::ClockEnter();
        entered = true;
        LARGE_INTEGER delay;
        delay.QuadPart = -1000;  // 100 us
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        woke = nt::ClockNow();
        nt::ClockLeave();
    });
    while (!entered) std::this_thread::yield();
    nt::ClockRunUntilIdle();  // the sleeper is in its wait
    KeStallExecutionProcessor(400);
    EXPECT_EQ(nt::ClockNow(), start + 400'000);
    sleeper.join();
    EXPECT_EQ(woke.load(), start + 100'000);
}

TEST(RealClock, FollowsHostTime)
{
    nt::ClockStart(nt::ClockMode::Real);
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    auto unix100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    EXPECT_NEAR(static_cast<double>(systemTime.QuadPart - 116444736000000000LL), static_cast<double>(unix100ns),
                1e7);

    uint64_t eventAt = 0;
    const uint64_t eventDue = nt::ClockNow() + 10 * kMs;
    nt::ClockSchedule(eventDue, [&] { eventAt = nt::ClockNow(); });
    auto start = std::chrono::steady_clock::now();
    uint64_t clockStart = nt::ClockNow();
    nt::ClockRunFor(20 * kMs);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(20));
    EXPECT_GE(nt::ClockNow() - clockStart, 20 * kMs);
    // Against the time it was due, not a reading taken after scheduling: a
    // loaded host may take that reading late.
    EXPECT_GE(eventAt, eventDue);
    nt::ClockStop();
}

// A host that falls behind runs the machine's events late (the strict
// policy: the machine keeps to the wall clock). A wait whose time
// is up while an event due before its end has not yet run is ended by that
// event, as on the virtual clock, even when its time had passed before it
// began (a thread the host held back); one with nothing due before its end
// still times out. The first event keeps the context busy in host time
// until the wait's end has passed; a second one takes its time before the
// object is set, so a thread woken too early would see its time-out.
TEST(RealClock, AWaitEndsByAnEventDueBeforeItsTimeOutThatRunsLate)
{
    struct Case {
        const char* what;
        uint64_t setAfter;  // the event that sets the object, after the busy one
        bool passedBeforeTheWait;
        NTSTATUS wanted;
    };
    for (const Case c : {Case{"set before the end", 5 * kMs, false, STATUS_SUCCESS},
                         Case{"set before an end already past", 5 * kMs, true, STATUS_SUCCESS},
                         Case{"set after the end", 60000 * kMs, false, STATUS_TIMEOUT}}) {
        SCOPED_TRACE(c.what);
        nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        std::atomic<uint64_t> waitFrom{0};
        LARGE_INTEGER systemTime;
        KeQuerySystemTime(&systemTime);
        const uint64_t scheduled = nt::ClockNow();
        nt::ClockSchedule(scheduled, [&] {
            while (waitFrom.load() == 0 || nt::ClockNow() < waitFrom.load() + 60 * kMs) std::this_thread::yield();
        });
        nt::ClockSchedule(scheduled + 2 * kMs, [&] {
            const uint64_t from = nt::ClockNow();
            while (nt::ClockNow() < from + 30 * kMs) std::this_thread::yield();
        });
        nt::ClockSchedule(scheduled + c.setAfter, [&] { KeSetEvent(&event, 0, FALSE); });
        LARGE_INTEGER timeout;
        if (c.passedBeforeTheWait) {
            timeout.QuadPart = systemTime.QuadPart + 10 * 10000LL;  // 10 ms after 'scheduled', absolute
            while (nt::ClockNow() < scheduled + 20 * kMs) std::this_thread::yield();
        } else {
            timeout.QuadPart = -20 * 10000LL;  // 20 ms, relative
        }
        waitFrom.store(nt::ClockNow());
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), c.wanted);
        nt::ClockStop();
    }
}

// The machine's time and the wall clock, read between two readings of the
// wall clock: under either policy the machine's time and the lag it stood
// still for a late host add up to the wall time since boot.
struct TimeReading {
    uint64_t wallBefore, machine, lag, wallAfter;
};
TimeReading ReadTimes()
{
    auto wall = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
    TimeReading r{};
    r.wallBefore = wall();
    r.machine = nt::ClockNow();
    r.lag = nt::ClockHostLag();
    r.wallAfter = wall();
    return r;
}

constexpr uint64_t kStep = 5 * kMs;  // between the events of a held host

// A host held back while the board's events fall every 5 ms. Waiting for
// it, the machine runs every event in order within the slack of its time,
// its time stands while the host is away (it can run on only to the next
// event and the slack) and is behind the wall clock by the lag it counted.
// Strictly, the machine keeps to the wall clock and the events due meanwhile
// run late, as today.
TEST(RealClock, AHostHeldBackSlowsTheMachinesTimeOrRunsItsEventsLate)
{
    constexpr uint64_t kHold = 150 * kMs;
    constexpr int kEvents = 60;
    for (const nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict}) {
        const bool waits = policy == nt::LateHost::Wait;
        SCOPED_TRACE(waits ? "wait" : "strict");
        nt::ClockStart(nt::ClockMode::Real, policy);
        EXPECT_EQ(nt::ClockGetLateHost(), policy);
        struct Ran {
            uint64_t due, at;
        };
        std::vector<Ran> ran;
        std::atomic<bool> done{false};
        std::function<void(uint64_t)> step = [&](uint64_t due) {
            ran.push_back({due, nt::ClockNow()});
            if (ran.size() == kEvents) {
                done.store(true);
                return;
            }
            nt::ClockSchedule(due + kStep, [&step, due] { step(due + kStep); });
        };
        const uint64_t first = nt::ClockNow() + kStep;
        nt::ClockSchedule(first, [&step, first] { step(first); });
        const TimeReading before = ReadTimes();
        nt::ClockRunFor(10 * kStep);
        nt::ClockHoldHost(kHold);
        while (!done.load()) nt::ClockRunFor(kStep);
        const TimeReading after = ReadTimes();

        ASSERT_EQ(ran.size(), size_t(kEvents));
        uint64_t latest = 0;
        for (size_t i = 0; i < ran.size(); ++i) {
            EXPECT_EQ(ran[i].due, first + i * kStep) << "in order, none left out";
            EXPECT_GE(ran[i].at, ran[i].due);
            latest = std::max(latest, ran[i].at - ran[i].due);
        }
        const uint64_t lag = after.lag - before.lag;
        // Machine time plus lag is the wall time, within the readings' brackets.
        EXPECT_GE(after.machine + after.lag, before.machine + before.lag + (after.wallBefore - before.wallAfter));
        EXPECT_LE(after.machine + after.lag, before.machine + before.lag + (after.wallAfter - before.wallBefore));
        if (waits) {
            EXPECT_LE(latest, nt::kHostSlackNs) << "every event at its own time, within the slack";
            EXPECT_GE(lag, kHold - kStep - nt::kHostSlackNs) << "the machine stood while its host was away";
        } else {
            EXPECT_EQ(lag, 0u);
            EXPECT_GE(latest, kHold - kStep) << "the events due while the host was away ran late";
        }
        nt::ClockStop();
    }
}

// A thread that stalls while it holds a spin lock the interrupt context is
// spinning on: only the context can end the stall, so it must do so while it
// spins, or neither ever goes on.
TEST(RealClock, StallUnderALockTheContextSpinsOnEnds)
{
    nt::ClockStart(nt::ClockMode::Real);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) {
            std::fprintf(stderr, "the stalled lock holder and the spinning context never went on\n");
            std::abort();
        }
    });
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> contextTook{false};
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    nt::ClockSchedule(nt::ClockNow(), [&] {
        KeAcquireSpinLockAtDpcLevel(&lock);
        contextTook.store(true);
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the context is spinning by now
    KeStallExecutionProcessor(2000);
    KeReleaseSpinLock(&lock, old);
    done.store(true);
    watchdog.join();
    for (int i = 0; i < 100 && !contextTook.load(); ++i) nt::ClockRunFor(kMs);
    EXPECT_TRUE(contextTook.load());
    nt::ClockStop();
}

// A lock's holder that the host keeps away (descheduled, not stalling)
// while the interrupt context spins on the lock: the time it is away is the
// host's lag, and the board's events still run at their own times.
TEST(RealClock, AHolderTheHostKeepsAwayWhileTheContextSpinsIsTheHostsLag)
{
    nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Wait);
    constexpr auto kAway = std::chrono::milliseconds(200);
    constexpr int kEvents = 60;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<std::pair<uint64_t, uint64_t>> ran;  // due, ran at
    std::atomic<bool> done{false};
    std::function<void(uint64_t)> step = [&](uint64_t due) {
        ran.push_back({due, nt::ClockNow()});
        if (ran.size() == kEvents) {
            done.store(true);
            return;
        }
        nt::ClockSchedule(due + kStep, [&step, due] { step(due + kStep); });
    };
    const uint64_t first = nt::ClockNow() + kStep;
    nt::ClockSchedule(first, [&step, first] { step(first); });
    nt::ClockRunFor(4 * kStep);
    const uint64_t lagBefore = nt::ClockHostLag();
    std::thread holder([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        nt::ClockSchedule(nt::ClockNow(), [&] {
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);
        });
        std::this_thread::sleep_for(kAway);
        KeReleaseSpinLock(&lock, old);
    });
    holder.join();
    while (!done.load()) nt::ClockRunFor(kStep);
    uint64_t latest = 0;
    for (const auto& [due, at] : ran) latest = std::max(latest, at - due);
    EXPECT_LE(latest, nt::kHostSlackNs) << "every event at its own time, within the slack";
    EXPECT_GE(nt::ClockHostLag() - lagBefore, uint64_t(std::chrono::nanoseconds(kAway).count()) - kStep -
                                                  nt::kHostSlackNs)
        << "the machine stood while the holder was away";
    nt::ClockStop();
}

// A board whose field, every step, latches a status and raises a level
// line until its interrupt routine reads it; a thread holds the
// interrupt's lock while the host keeps it off the processor for many
// fields. Under Wait the machine's time waits for the routine as for an
// event not yet run: each routine finds exactly one new field, as on a
// machine whose processor at the interrupt's level nobody takes away.
struct FieldBoard {
    ULONG vector = 0x3A;
    PKINTERRUPT interrupt = nullptr;
    std::atomic<int> fields{0};  // begun
    int served = 0;              // fields the routines have read
    std::vector<int> found;      // new fields each routine found
};

BOOLEAN FieldIsr(PKINTERRUPT, PVOID context)
{
    auto* b = static_cast<FieldBoard*>(context);
    const int now = b->fields.load();
    if (now == b->served) return FALSE;
    b->found.push_back(now - b->served);
    b->served = now;
    KiSetInterruptLine(b->vector, false);
    return TRUE;
}

BOOLEAN HeldAway(PVOID context)
{
    std::this_thread::sleep_for(*static_cast<std::chrono::milliseconds*>(context));
    return TRUE;
}

TEST(RealClock, AnInterruptWhoseLockTheHostKeepsAwayIsServedBeforeTheNextField)
{
    nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Wait);
    FieldBoard board;
    ASSERT_EQ(IoConnectInterrupt(&board.interrupt, FieldIsr, &board, nullptr, board.vector, 5, 6, LevelSensitive,
                                 FALSE, 1, FALSE),
              STATUS_SUCCESS);
    constexpr int kFields = 60;
    std::atomic<bool> done{false};
    std::function<void(uint64_t)> field = [&](uint64_t due) {
        board.fields.fetch_add(1);
        KiSetInterruptLine(board.vector, true);
        if (board.fields.load() == kFields) {
            done.store(true);
            return;
        }
        nt::ClockSchedule(due + kStep, [&field, due] { field(due + kStep); });
    };
    const uint64_t first = nt::ClockNow() + kStep;
    nt::ClockSchedule(first, [&field, first] { field(first); });
    nt::ClockRunFor(4 * kStep);
    std::chrono::milliseconds away(200);  // 40 fields
    const uint64_t lagBefore = nt::ClockHostLag();
    std::thread holder([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeSynchronizeExecution(board.interrupt, HeldAway, &away);
        KeLowerIrql(old);
    });
    holder.join();
    while (!done.load()) nt::ClockRunFor(kStep);
    nt::ClockRunFor(kStep);
    IoDisconnectInterrupt(board.interrupt);
    EXPECT_EQ(board.served, kFields);
    EXPECT_EQ(board.found, std::vector<int>(board.found.size(), 1)) << "one field for each routine";
    EXPECT_GE(nt::ClockHostLag() - lagBefore,
              uint64_t(std::chrono::nanoseconds(away).count()) - kStep - nt::kHostSlackNs)
        << "the machine stood while the holder was away";
    nt::ClockStop();
}

// A machine host's thread serving a client thread, woken by the machine
// (its delay came due), and the client thread the host then keeps away for
// a while before it comes back. Under Wait the machine's time stands the
// slack past the wake until it comes back, or until the bound passes for a
// client that does not; the time it stood is the clients' share of the
// lag. Under Strict time runs on.
//
// 'away' is the least the client stays away. A loaded host may run the
// test's observer or the machine's waiter only later, so the client stays
// until the observer has read the machine's time twice after 'away' and,
// where time is to run on (Strict, or a client past its bound), until the
// waiter's machine wait has ended: bounded, so a machine that stopped
// fails the checks instead of hanging.
struct ClientWake {
    uint64_t due = 0;       // the machine time read as its delay ended
    uint64_t latest = 0;    // the latest machine time read while it was away
    uint64_t clientLag = 0; // the clients' share of the lag while it was away
    bool timeRanOn = false; // a machine wait of 10 ms ended while it was away
};

ClientWake WakeAClientAndKeepItAway(nt::LateHost policy, std::chrono::milliseconds away, bool comesBack)
{
    nt::ClockStart(nt::ClockMode::Real, policy);
    ClientWake w;
    const bool timeRunsOn = policy == nt::LateHost::Strict || !comesBack;
    std::atomic<bool> woke{false}, back{false}, awayPassed{false}, waiterDone{false};
    std::atomic<int> readAfterAway{0};
    const uint64_t lagBefore = nt::ClockClientLag();
    std::thread serving([&] {
        nt::ClockServeClient(true);
        LARGE_INTEGER interval;
        interval.QuadPart = -50000;  // 5 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        w.due = nt::ClockNow();  // the hold is at its end, no later
        woke.store(true);
        // The client thread, off the processor.
        const auto left = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(away);
        awayPassed.store(true);
        while ((readAfterAway.load() < 2 || (timeRunsOn && !waiterDone.load())) &&
               std::chrono::steady_clock::now() - left < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        back.store(true);
        if (comesBack) nt::ClockClientRan();
        nt::ClockServeClient(false);
    });
    while (!woke.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread waiter([&] {
        nt::ClockRunFor(10 * kMs);
        w.timeRanOn = !back.load();
        waiterDone.store(true);
    });
    for (;;) {
        // A reading counts only if the client was still away after it.
        const bool afterAway = awayPassed.load();
        const uint64_t now = nt::ClockNow();
        if (back.load()) break;
        w.latest = std::max(w.latest, now);
        if (afterAway) readAfterAway++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w.clientLag = nt::ClockClientLag() - lagBefore;
    serving.join();
    waiter.join();
    nt::ClockStop();
    return w;
}

TEST(RealClock, AClientThreadTheMachineWokeHoldsItsTimeUntilItRuns)
{
    constexpr auto kAway = std::chrono::milliseconds(300);
    const ClientWake w = WakeAClientAndKeepItAway(nt::LateHost::Wait, kAway, true);
    EXPECT_LE(w.latest, w.due + nt::kHostSlackNs + kMs) << "time ran on while the woken client was away";
    EXPECT_FALSE(w.timeRanOn);
    EXPECT_GE(w.clientLag, uint64_t(std::chrono::nanoseconds(kAway).count()) - nt::kHostSlackNs - 5 * kMs)
        << "the time stood for the client is its share of the lag";

    const ClientWake strict = WakeAClientAndKeepItAway(nt::LateHost::Strict, kAway, true);
    EXPECT_TRUE(strict.timeRanOn) << "under Strict time keeps to the wall clock";
    EXPECT_GT(strict.latest, strict.due + 100 * kMs);
    EXPECT_EQ(strict.clientLag, 0u);
}

TEST(RealClock, AWokenClientThatDoesNotComeBackHoldsTimeOnlyWithinTheBound)
{
    const auto bound = std::chrono::nanoseconds(nt::kClientWaitBoundNs);
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(3 * bound);
    const ClientWake w = WakeAClientAndKeepItAway(nt::LateHost::Wait, away, false);
    EXPECT_TRUE(w.timeRanOn) << "a hung client stopped the machine";
    EXPECT_GT(w.latest, w.due + nt::kHostSlackNs + 10 * kMs);
    EXPECT_GE(w.clientLag, uint64_t(bound.count()) - nt::kHostSlackNs - 5 * kMs);
    EXPECT_LE(w.clientLag, uint64_t(std::chrono::nanoseconds(away).count()) - uint64_t(bound.count()) / 2)
        << "time stood past the bound";
}

// On the host's clock a stall is a stall: the thread spends the time itself.
TEST(RealClock, AStallTakesItsTime)
{
    nt::ClockStart(nt::ClockMode::Real);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t clockStart = nt::ClockNow();
    KeStallExecutionProcessor(3000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3000));
    EXPECT_GE(nt::ClockNow() - clockStart, 3'000'000u);
    nt::ClockStop();
}

}  // namespace
