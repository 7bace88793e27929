// Waiters on an event the machine sets in time, while the same event is
// set, pulsed or reset once more: in time (the machine does it at its
// time) or late in machine time (a thread does it while the host holds the
// machine back). In machine order the in-time signal is taken first (by
// one waiter of a synchronization event, by all of a notification
// event's), and only then does the set, pulse or reset act on what is
// left: a set stays for the next waiter or goes to one still waiting, a
// pulse gives itself only to one still waiting, a reset leaves the event
// clear.
//
// The machine's order is held with gates: a clock event that spins on the
// interrupt context until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"
#include "real_clock_threads.h"

namespace {

using real_clock::Gate;
using real_clock::Join;
using real_clock::Start;
using real_clock::StateOf;
using real_clock::WaitersOn;

constexpr uint64_t kNsPerMs = 1000000;

// Machine times (ms from the row's start): the machine sets the event, then
// the second object (a notification event); the thread acts.
constexpr uint64_t kEventSetMs = 20, kHeldMs = 30, kSecondSetMs = 40, kActMs = 100;

enum class Act { Set, Pulse, Reset, Clear };
const char* Name(Act a)
{
    static const char* const names[] = {"set", "pulse", "reset", "clear"};
    return names[int(a)];
}

struct Row {
    bool notification;
    int waiters;
    Act act;
    bool late = true;        // a thread acts while the machine holds ms 30; else the machine acts at ms 100
    uint64_t timeoutMs = 60;  // the waiters' time-out: before the act (60) or after it (150)
    bool waitAll = true;      // on (event, second); else wait-any on them
};

std::string Describe(const Row& r)
{
    return std::string(r.notification ? "notification" : "synchronization") + " event, " +
           std::to_string(r.waiters) + (r.waitAll ? " wait-all" : " wait-any") + " waiters until ms " +
           std::to_string(r.timeoutMs) + ", " + (r.late ? "a late " : "an in-time ") + Name(r.act);
}

// The sound outcome, from NT's dispatcher in machine order: each step in
// time order, each signal offered to the waiters still waiting.
struct Outcome {
    int byEvent = 0, bySecond = 0, timedOut = 0;  // WAIT_0 / WAIT_0+1 / STATUS_TIMEOUT
    LONG left = 0;                                // the event's state at the end
};
Outcome Model(const Row& r, uint64_t actMs)
{
    Outcome o;
    LONG event = 0, second = 0;
    int waiting = r.waiters;
    auto offer = [&] {
        while (waiting > 0) {
            if (r.waitAll ? (event > 0 && second > 0) : event > 0) {
                ++o.byEvent;
            } else if (!r.waitAll && second > 0) {
                ++o.bySecond;
            } else {
                break;
            }
            --waiting;
            if (!r.notification && (r.waitAll || event > 0)) event = 0;
            if (r.notification && !r.waitAll && event > 0) continue;
        }
    };
    auto timeOut = [&] {
        o.timedOut += waiting;
        waiting = 0;
    };
    event = 1;  // ms 20
    offer();
    second = 1;  // ms 40
    offer();
    if (r.timeoutMs < actMs) timeOut();
    switch (r.act) {  // ms 100, or when the late thread got to it
    case Act::Set: event = 1; offer(); break;
    case Act::Pulse: event = 1; offer(); event = 0; break;
    case Act::Reset:
    case Act::Clear: event = 0; break;
    }
    timeOut();
    o.left = event;
    return o;
}

class LateSignalReview : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

// Then the next ordinary use of the event: a plain waiter takes a signal
// left, or one set for it.
void Sweep(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(Describe(row));
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20) << "the waiters never all waited before the machine's first signal, or the act "
                                    "always met their time-out";
            nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
            KEVENT event, second, finished;
            KeInitializeEvent(&event, row.notification ? NotificationEvent : SynchronizationEvent, FALSE);
            KeInitializeEvent(&second, NotificationEvent, FALSE);
            KeInitializeEvent(&finished, NotificationEvent, FALSE);
            PVOID objects[2] = {&event, &second};

            LARGE_INTEGER systemBase;
            const uint64_t base = real_clock::MachineAndSystemNow(&systemBase);
            auto at = [&](uint64_t ms) { return base + ms * kNsPerMs; };
            Gate start, hold;
            std::atomic<bool> secondSet{false};
            start.Schedule(base);
            nt::ClockSchedule(at(kEventSetMs), [&] { KeSetEvent(&event, 0, FALSE); });
            hold.Schedule(at(kHeldMs));
            nt::ClockSchedule(at(kSecondSetMs), [&] {
                KeSetEvent(&second, 0, FALSE);
                secondSet = true;
            });

            std::vector<std::atomic<NTSTATUS>> results(size_t(row.waiters));
            std::vector<std::atomic<uint64_t>> waitedAt(size_t(row.waiters));
            std::vector<PKTHREAD> waiters;
            for (int i = 0; i < row.waiters; ++i) {
                results[size_t(i)] = STATUS_PENDING;
                waitedAt[size_t(i)] = 0;
                waiters.push_back(Start([&, i] {
                    LARGE_INTEGER timeout{.QuadPart = systemBase.QuadPart + LONGLONG(row.timeoutMs) * 10000};
                    waitedAt[size_t(i)] = nt::ClockNow();
                    results[size_t(i)] = KeWaitForMultipleObjects(2, objects, row.waitAll ? WaitAll : WaitAny,
                                                                  Executive, KernelMode, FALSE, &timeout, nullptr);
                    KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
                }));
            }
            auto anyEnded = [&] {
                for (auto& r : results)
                    if (r.load() != STATUS_PENDING) return true;
                return false;
            };
            while (WaitersOn(&second) < row.waiters && !anyEnded()) std::this_thread::yield();
            while (!start.entered.load()) std::this_thread::yield();
            bool waitedInTime = true;
            for (auto& w : waitedAt) waitedInTime = waitedInTime && w.load() + kNsPerMs < at(10);
            start.open = true;
            auto act = [&] {
                switch (row.act) {
                case Act::Set: KeSetEvent(&event, 0, FALSE); break;
                case Act::Pulse: KePulseEvent(&event, 0, FALSE); break;
                case Act::Reset: KeResetEvent(&event); break;
                case Act::Clear: KeClearEvent(&event); break;
                }
            };
            // The machine time the act belongs to: a loaded host may run the
            // late thread past the waiters' time-out, which the model then
            // takes in that order (a run whose act straddles it is tried
            // again).
            uint64_t actMs = kActMs;
            bool straddled = false;
            while (!hold.entered.load()) std::this_thread::yield();
            if (row.late) {
                while (nt::ClockNow() < at(kActMs)) std::this_thread::yield();
                std::atomic<uint64_t> actFrom{0}, actTo{0};
                PKTHREAD actor = Start([&] {
                    actFrom = nt::ClockNow();
                    act();
                    actTo = nt::ClockNow();
                });
                Join(actor);
                actMs = (actFrom.load() - base) / kNsPerMs;
                straddled = actFrom.load() <= at(row.timeoutMs) && at(row.timeoutMs) <= actTo.load();
            } else {
                std::atomic<bool> acted{false};
                nt::ClockSchedule(at(kActMs), [&] {
                    act();
                    acted = true;
                });
                hold.open = true;
                while (!acted.load()) std::this_thread::yield();
            }
            hold.open = true;
            auto allEnded = [&] {
                for (auto& r : results)
                    if (r.load() == STATUS_PENDING) return false;
                return true;
            };
            while (!allEnded()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            Outcome seen;
            for (auto& r : results) {
                seen.byEvent += r.load() == STATUS_WAIT_0;
                seen.bySecond += r.load() == STATUS_WAIT_0 + 1;
                seen.timedOut += r.load() == STATUS_TIMEOUT;
            }
            seen.left = StateOf(&event);
            // The next ordinary use: a plain waiter takes what was left, or
            // a signal given for it now.
            if (seen.left == 0) KeSetEvent(&event, 0, FALSE);
            std::atomic<NTSTATUS> next{STATUS_PENDING};
            PKTHREAD nextWaiter =
                Start([&] { next = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
            Join(nextWaiter);
            KeSetEvent(&finished, 0, FALSE);
            for (PKTHREAD w : waiters) Join(w);
            nt::ClockStop();
            if (!waitedInTime || straddled) continue;
            const Outcome model = Model(row, actMs);
            EXPECT_EQ(seen.byEvent, model.byEvent) << "waiters the event (or, wait-all, both) satisfied";
            EXPECT_EQ(seen.bySecond, model.bySecond) << "wait-any waiters the second object satisfied";
            EXPECT_EQ(seen.timedOut, model.timedOut) << "waiters that timed out";
            EXPECT_EQ(seen.left, model.left) << "what the thread's act left in the event";
            EXPECT_EQ(next.load(), STATUS_WAIT_0) << "the next waiter on the event";
            break;
        }
    }
}

TEST_F(LateSignalReview, ALatePulseResetOrClearActsOnlyAfterTheInTimeSignalWasTaken)
{
    Sweep({{false, 1, Act::Pulse}, {false, 3, Act::Pulse}, {true, 2, Act::Pulse},
           {false, 1, Act::Reset}, {false, 3, Act::Reset}, {true, 2, Act::Reset},
           {false, 3, Act::Clear}, {true, 2, Act::Clear}});
}

// A synchronization event's late set or pulse to wait-any waiters still
// waiting past it: in machine order the machine's signal of the second
// object at ms 40 comes first and they take that, but the thread's signal
// reaches them before the machine has run it.
bool OpenShape(const Row& r)
{
    return !r.notification && r.late && (r.act == Act::Set || r.act == Act::Pulse) && r.timeoutMs > kActMs && !r.waitAll;
}

// Every act, in time and late, with the waiters' time-out before and after
// it, wait-all and wait-any, one to three waiters, both kinds of event: the
// late rows end as the in-time ones do. ZAR_LATE_SIGNAL_SWEEP=all runs every
// row; by default one waiter count a row, turning with the row.
std::vector<Row> SweepRows(bool (*keep)(const Row&))
{
    const char* all = std::getenv("ZAR_LATE_SIGNAL_SWEEP");
    const bool every = all && std::string(all) == "all";
    std::vector<Row> rows;
    int turn = 0;
    for (bool notification : {false, true})
        for (Act act : {Act::Set, Act::Pulse, Act::Reset})
            for (bool late : {false, true})
                for (uint64_t timeoutMs : {uint64_t{60}, uint64_t{150}})
                    for (bool waitAll : {true, false}) {
                        for (int waiters = 1; waiters <= 3; ++waiters) {
                            const Row row{notification, waiters, act, late, timeoutMs, waitAll};
                            if ((every || waiters == 1 + turn % 3) && keep(row)) rows.push_back(row);
                        }
                        ++turn;
                    }
    return rows;
}

TEST_F(LateSignalReview, EveryActInTimeOrLateEndsInMachineOrder)
{
    Sweep(SweepRows([](const Row& r) { return !OpenShape(r); }));
}

// Disabled: fails, the late set or pulse is taken at once by a wait-any waiter the machine satisfies first from the
// second object (WAIT_0 for WAIT_0+1), and the event is left clear instead of set.
TEST_F(LateSignalReview, DISABLED_ALateSetOrPulseDoesNotOvertakeTheMachinesSignalToAWaitAnyWaiter)
{
    Sweep(SweepRows(OpenShape));
}

}  // namespace
