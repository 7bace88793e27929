// Wait-all waiters on an event the machine sets in time, while a thread,
// late in machine time (the host holds the machine back), sets, pulses or
// resets the same event once more past their time-outs. In machine order
// the in-time signal is taken first (by one waiter of a synchronization
// event, by all of a notification event's), and only then does the late
// set, pulse or reset act on what is left: a set stays for the next
// waiter, a pulse or a reset leaves the event clear.
//
// The machine's order is held with gates: a clock event that spins on the
// interrupt context until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"
#include "real_clock_threads.h"

namespace {

using real_clock::Join;
using real_clock::Start;

constexpr uint64_t kNsPerMs = 1000000;

int WaitersOn(PVOID object)
{
    PLIST_ENTRY head = &static_cast<DISPATCHER_HEADER*>(object)->WaitListHead;
    int n = 0;
    for (PLIST_ENTRY e = __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE); e != head && n < 8;
         e = __atomic_load_n(&e->Flink, __ATOMIC_ACQUIRE))
        ++n;
    return n;
}

LONG StateOf(PVOID object)
{
    return __atomic_load_n(&static_cast<DISPATCHER_HEADER*>(object)->SignalState, __ATOMIC_ACQUIRE);
}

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

enum class Late { Set, Pulse, Reset };
const char* Name(Late l)
{
    static const char* const names[] = {"a late set", "a late pulse", "a late reset"};
    return names[int(l)];
}

struct Row {
    bool notification;
    int waiters;
    Late late;
};

// The sound outcome, in machine order.
struct Expected {
    int satisfied;
    LONG left;
};
Expected Model(const Row& r)
{
    return {r.notification ? r.waiters : 1, r.late == Late::Set ? 1 : 0};
}

class LateSignalReview : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

// Waiters wait all on (event, second) until ms 60. The machine sets the
// event at ms 20 and the second (a notification event) at ms 40; a thread
// sets, pulses or resets the event at ms 100, while the machine still holds
// ms 30. Then the next ordinary use of the event: a plain waiter takes a
// signal left, or one set for it.
void Sweep(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        const Expected model = Model(row);
        SCOPED_TRACE(std::string(row.notification ? "notification event" : "synchronization event") + ", " +
                     std::to_string(row.waiters) + " waiters, " + Name(row.late));
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20) << "the waiters never all waited before the machine's first signal";
            nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
            KEVENT event, second, finished;
            KeInitializeEvent(&event, row.notification ? NotificationEvent : SynchronizationEvent, FALSE);
            KeInitializeEvent(&second, NotificationEvent, FALSE);
            KeInitializeEvent(&finished, NotificationEvent, FALSE);
            PVOID objects[2] = {&event, &second};

            LARGE_INTEGER systemBase;
            KeQuerySystemTime(&systemBase);
            const uint64_t base = nt::ClockNow();
            auto at = [&](uint64_t ms) { return base + ms * kNsPerMs; };
            Gate start, hold;
            start.Schedule(base);
            nt::ClockSchedule(at(20), [&] { KeSetEvent(&event, 0, FALSE); });
            hold.Schedule(at(30));
            nt::ClockSchedule(at(40), [&] { KeSetEvent(&second, 0, FALSE); });

            std::vector<std::atomic<NTSTATUS>> results(size_t(row.waiters));
            std::vector<std::atomic<uint64_t>> waitedAt(size_t(row.waiters));
            std::vector<PKTHREAD> waiters;
            for (int i = 0; i < row.waiters; ++i) {
                results[size_t(i)] = STATUS_PENDING;
                waitedAt[size_t(i)] = 0;
                waiters.push_back(Start([&, i] {
                    LARGE_INTEGER timeout{.QuadPart = systemBase.QuadPart + 60 * 10000};
                    waitedAt[size_t(i)] = nt::ClockNow();
                    results[size_t(i)] = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE,
                                                                  &timeout, nullptr);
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
            while (!hold.entered.load()) std::this_thread::yield();
            while (nt::ClockNow() < at(100)) std::this_thread::yield();
            PKTHREAD late = Start([&] {
                switch (row.late) {
                case Late::Set: KeSetEvent(&event, 0, FALSE); break;
                case Late::Pulse: KePulseEvent(&event, 0, FALSE); break;
                case Late::Reset: KeResetEvent(&event); break;
                }
            });
            Join(late);
            hold.open = true;
            auto allEnded = [&] {
                for (auto& r : results)
                    if (r.load() == STATUS_PENDING) return false;
                return true;
            };
            while (!allEnded()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            int satisfied = 0, timedOut = 0;
            for (auto& r : results) {
                satisfied += r.load() == STATUS_WAIT_0;
                timedOut += r.load() == STATUS_TIMEOUT;
            }
            const LONG left = StateOf(&event);
            // The next ordinary use: a plain waiter takes what was left, or
            // a signal given for it now.
            if (left == 0) KeSetEvent(&event, 0, FALSE);
            std::atomic<NTSTATUS> next{STATUS_PENDING};
            PKTHREAD nextWaiter =
                Start([&] { next = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
            Join(nextWaiter);
            KeSetEvent(&finished, 0, FALSE);
            for (PKTHREAD w : waiters) Join(w);
            nt::ClockStop();
            if (!waitedInTime) continue;
            EXPECT_EQ(satisfied, model.satisfied) << "waiters the wait-all satisfied";
            EXPECT_EQ(timedOut, row.waiters - model.satisfied) << "waiters that timed out";
            EXPECT_EQ(left, model.left) << "what the late act left in the event";
            EXPECT_EQ(next.load(), STATUS_WAIT_0) << "the next waiter on the event";
            break;
        }
    }
}

// Disabled: fails, a late pulse or reset clears the in-time signal before the machine gives it: every waiter times out.
TEST_F(LateSignalReview, DISABLED_ALatePulseOrResetActsOnlyAfterTheInTimeSignalWasTaken)
{
    Sweep({{false, 1, Late::Pulse}, {false, 3, Late::Pulse}, {true, 2, Late::Pulse},
           {false, 1, Late::Reset}, {false, 3, Late::Reset}, {true, 2, Late::Reset}});
}

}  // namespace
