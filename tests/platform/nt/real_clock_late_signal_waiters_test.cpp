// Several wait-all waiters on the same object, which the machine signals
// once in time and a thread once more past their time-outs: in machine
// order the in-time signal goes to as many waiters as it satisfies (one,
// for a synchronization event or a semaphore's single count; all, for a
// notification event), and the late one stays in the object for whoever
// waits next. No waiter may take the late signal: it came after its
// time-out.
//
// The machine's order is held with gates: a clock event that spins on the
// interrupt context until the test lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"
#include "real_clock_threads.h"

namespace {

using real_clock::Join;
using real_clock::Gate;
using real_clock::StateOf;
using real_clock::WaitersOn;
using real_clock::Start;

constexpr uint64_t kNsPerMs = 1000000;




class RealClockLateSignalWaiters : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

enum class Kind { SynchronizationEvent, NotificationEvent, Semaphore };
struct Row {
    const char* what;
    Kind kind;
    int waiters;
    int satisfied;  // waiters the in-time signal satisfies
    LONG left;      // the first object's state once all is done
};

// Waiters wait all on (first, second) until ms 60. The machine signals the
// first at ms 20 and sets the second (a notification event) at ms 40; a
// thread signals the first once more at ms 100, while the machine still
// holds ms 40. Then a plain waiter with no time-out takes what is left.
void ShareOutInTimeSignal(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20) << "the waiters never all waited before the machine's first signal";
            nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
            KEVENT event, second, finished;
            KSEMAPHORE semaphore;
            KeInitializeEvent(&event, row.kind == Kind::NotificationEvent ? NotificationEvent : SynchronizationEvent,
                              FALSE);
            KeInitializeSemaphore(&semaphore, 0, 4);
            KeInitializeEvent(&second, NotificationEvent, FALSE);
            KeInitializeEvent(&finished, NotificationEvent, FALSE);
            PVOID first = row.kind == Kind::Semaphore ? PVOID(&semaphore) : PVOID(&event);
            auto signalFirst = [&] {
                if (row.kind == Kind::Semaphore) KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
                else KeSetEvent(&event, 0, FALSE);
            };
            PVOID objects[2] = {first, &second};

            LARGE_INTEGER systemBase;
            KeQuerySystemTime(&systemBase);
            const uint64_t base = nt::ClockNow();
            auto at = [&](uint64_t ms) { return base + ms * kNsPerMs; };
            Gate start, hold;
            start.Schedule(base);
            nt::ClockSchedule(at(20), signalFirst);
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
            PKTHREAD late = Start(signalFirst);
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
            const LONG left = StateOf(first);
            // The next ordinary use: a waiter with no time-out takes the
            // late signal at once.
            std::atomic<NTSTATUS> next{STATUS_PENDING};
            LARGE_INTEGER now{.QuadPart = 0};
            PKTHREAD nextWaiter = Start([&] {
                next = KeWaitForSingleObject(first, Executive, KernelMode, FALSE, left > 0 ? nullptr : &now);
            });
            Join(nextWaiter);
            KeSetEvent(&finished, 0, FALSE);
            for (PKTHREAD w : waiters) Join(w);
            nt::ClockStop();
            if (!waitedInTime) continue;
            EXPECT_EQ(satisfied, row.satisfied) << "waiters the wait-all satisfied";
            EXPECT_EQ(timedOut, row.waiters - row.satisfied) << "waiters that timed out";
            EXPECT_EQ(left, row.left) << "the late signal left in the first object";
            EXPECT_EQ(next.load(), STATUS_WAIT_0) << "the next waiter on the first object (0x" << std::hex
                                                  << next.load() << ")";
            break;
        }
    }
}

// One signal, many takers: the in-time one satisfies one wait-all, and
// the late one stays for the next waiter.
TEST_F(RealClockLateSignalWaiters, OneInTimeSignalOfASynchronizationEventSatisfiesOneWaitAllAndTheLateOneStays)
{
    ShareOutInTimeSignal({
        {"synchronization event, two waiters", Kind::SynchronizationEvent, 2, 1, 1},
        {"synchronization event, three waiters", Kind::SynchronizationEvent, 3, 1, 1},
    });
}

// A semaphore's count does not tell its in-time units from a late one: the
// late unit is counted apart for each waiter it came late for, and stays.
TEST_F(RealClockLateSignalWaiters, OneInTimeUnitOfASemaphoreSatisfiesOneWaitAllAndTheLateOneStays)
{
    ShareOutInTimeSignal({
        {"semaphore, two waiters", Kind::Semaphore, 2, 1, 1},
        {"semaphore, three waiters", Kind::Semaphore, 3, 1, 1},
    });
}

TEST_F(RealClockLateSignalWaiters, ANotificationEventInTimeSatisfiesEveryWaitAllAndStaysSet)
{
    ShareOutInTimeSignal({
        {"notification event, two waiters", Kind::NotificationEvent, 2, 2, 1},
        {"notification event, three waiters", Kind::NotificationEvent, 3, 3, 1},
    });
}

}  // namespace
