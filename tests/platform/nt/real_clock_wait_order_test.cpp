// Waits on the real clock with the host held: what a waiter gets is decided
// by machine time alone. A signal the machine gave before a wait's time-out
// ends that wait with success even when the host runs it after a later
// signal from a thread; an APC queued after a wait's time-out does not end
// that wait with STATUS_USER_APC.
//
// A run counts only when it set the case up (the waiter linked before
// anything was due, the thread's signal given while the earlier event had
// not yet run); otherwise it is made again with more room, so a slow host
// makes this slower, never red.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/nt/nt_internal.h"
#include "platform/nt/nt_zw.h"
#include "real_clock_threads.h"

namespace {

using real_clock::Join;
using real_clock::Start;

constexpr uint64_t kNsPerMs = 1000000;


bool Linked(PVOID object)
{
    PLIST_ENTRY head = &static_cast<DISPATCHER_HEADER*>(object)->WaitListHead;
    return __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE) != head;
}

// Absolute system time of machine time 'ns' (read back to back; the
// system time is 100 ns units).
struct Base {
    uint64_t machine;
    LONGLONG system;
};
Base ReadBase()
{
    for (;;) {
        const uint64_t before = nt::ClockNow();
        LARGE_INTEGER s;
        KeQuerySystemTime(&s);
        const uint64_t after = nt::ClockNow();
        if (after - before < 100000) return {after, s.QuadPart};
    }
}

class RealClockWaitOrder : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

// The machine signals X at E (an event of its own, or a timer due at E);
// the waiter's time-out is at D, after E; a thread gives a later signal at
// S, after D, while the held host has not yet run E. In machine time the
// waiter was waiting at E: it gets E's signal.
enum class Shape { SameNotificationEvent, SameSynchronizationEvent, AnyOfContextEventAndThreadEvent, AnyOfTimerAndThreadEvent };
const char* NameOf(Shape s)
{
    static const char* n[] = {"one notification event", "one synchronization event",
                              "wait-any: X set by the machine at E, Y by the thread",
                              "wait-any: a timer due at E, Y set by the thread"};
    return n[int(s)];
}

TEST_F(RealClockWaitOrder, AMachineSignalBeforeTheTimeOutWinsOverALaterThreadSignal)
{
    for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
        for (Shape shape : {Shape::SameNotificationEvent, Shape::SameSynchronizationEvent,
                            Shape::AnyOfContextEventAndThreadEvent, Shape::AnyOfTimerAndThreadEvent})
            for (uint64_t leadMs = 5;; leadMs *= 2) {
                nt::ClockStart(nt::ClockMode::Real, policy);
                KEVENT x, y;
                KeInitializeEvent(&x, shape == Shape::SameSynchronizationEvent ? SynchronizationEvent : NotificationEvent,
                                  FALSE);
                KeInitializeEvent(&y, SynchronizationEvent, FALSE);
                KTIMER timer;
                KeInitializeTimerEx(&timer, NotificationTimer);
                const bool any = shape == Shape::AnyOfContextEventAndThreadEvent || shape == Shape::AnyOfTimerAndThreadEvent;
                PVOID first = shape == Shape::AnyOfTimerAndThreadEvent ? PVOID(&timer) : PVOID(&x);
                PVOID threadSignals = any ? PVOID(&y) : PVOID(&x);
                PVOID objects[2] = {first, &y};

                const Base base = ReadBase();
                // E, D (0.5 ms after E: inside the slack a held host lets
                // the machine's time run past a pending event), S after D.
                const uint64_t e = base.machine + leadMs * kNsPerMs;
                const uint64_t d = e + kNsPerMs / 2;
                std::atomic<bool> ran{false};
                std::atomic<NTSTATUS> result{STATUS_PENDING};
                const LONGLONG until = base.system + LONGLONG(d - base.machine) / 100;
                std::atomic<bool> go{false};
                PKTHREAD waiter = Start([&] {
                    while (!go.load()) std::this_thread::yield();
                    LARGE_INTEGER timeout{.QuadPart = until};
                    result = any ? KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                                            nullptr)
                                 : KeWaitForSingleObject(&x, Executive, KernelMode, FALSE, &timeout);
                });
                nt::ClockHoldHost((leadMs + 40) * kNsPerMs);
                if (shape == Shape::AnyOfTimerAndThreadEvent) {
                    KeSetTimer(&timer, LARGE_INTEGER{.QuadPart = base.system + LONGLONG(e - base.machine) / 100}, nullptr);
                    nt::ClockSchedule(e, [&ran] { ran = true; });  // after the timer's own
                } else {
                    nt::ClockSchedule(e, [&] {
                        KeSetEvent(&x, 0, FALSE);
                        ran = true;
                    });
                }
                go = true;
                while (!Linked(first) && result.load() == STATUS_PENDING) std::this_thread::yield();
                const bool linkedInTime = nt::ClockNow() + kNsPerMs / 4 < e && result.load() == STATUS_PENDING;
                while (nt::ClockNow() <= d + kNsPerMs / 4) KeStallExecutionProcessor(20);
                const uint64_t s = nt::ClockNow();
                const bool eNotRun = !ran.load();
                KeSetEvent(static_cast<PKEVENT>(threadSignals), 0, FALSE);
                const bool eStillNotRun = !ran.load();
                Join(waiter);
                while (!ran.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
                const bool setUp = linkedInTime && eNotRun && eStillNotRun && s > d;
                if (setUp) {
                    SCOPED_TRACE(::testing::Message()
                                 << NameOf(shape) << (policy == nt::LateHost::Wait ? ", wait" : ", strict") << ": E at "
                                 << (e - base.machine) / 1e6 << " ms, time-out at " << (d - base.machine) / 1e6
                                 << " ms, thread's signal at " << (s - base.machine) / 1e6 << " ms");
                    EXPECT_EQ(result.load(), STATUS_WAIT_0) << "the machine's signal at E came before the time-out";
                    // The thread's later signal found nobody waiting in
                    // machine time: it stays. (A notification event or
                    // timer is set either way.)
                    EXPECT_EQ(static_cast<PKEVENT>(threadSignals)->Header.SignalState, 1)
                        << "the thread's signal is kept for the next waiter";
                }
                KeCancelTimer(&timer);
                nt::ClockStop();
                if (setUp) break;
                ASSERT_LT(leadMs, 5000u) << "never set up";
            }
}

// A user-mode alertable wait whose time-out came before an APC was queued
// (the host held, so the clock has not yet ended it) times out; the APC
// waits for the next alertable wait.
TEST_F(RealClockWaitOrder, AnApcQueuedAfterTheTimeOutDoesNotEndTheWait)
{
    static std::atomic<int> apcs{0};
    auto apc = [](PVOID, PVOID, PVOID) { apcs++; };
    for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
        for (uint64_t leadMs = 5;; leadMs *= 2) {
            apcs = 0;
            nt::ClockStart(nt::ClockMode::Real, policy);
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            const Base base = ReadBase();
            const uint64_t d = base.machine + leadMs * kNsPerMs;
            const LONGLONG until = base.system + LONGLONG(d - base.machine) / 100;
            std::atomic<bool> go{false};
            std::atomic<NTSTATUS> result{STATUS_PENDING};
            std::atomic<int> apcsDuringWait{-1};
            std::atomic<bool> queued{false};
            std::atomic<NTSTATUS> next{STATUS_PENDING};
            PKTHREAD waiter = Start([&] {
                while (!go.load()) std::this_thread::yield();
                LARGE_INTEGER timeout{.QuadPart = until};
                result = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, &timeout);
                apcsDuringWait = apcs.load();
                while (!queued.load()) std::this_thread::yield();
                LARGE_INTEGER now{.QuadPart = 0};
                next = KeWaitForSingleObject(&never, UserRequest, UserMode, TRUE, &now);
            });
            nt::ClockHoldHost((leadMs + 40) * kNsPerMs);
            go = true;
            while (!Linked(&never) && result.load() == STATUS_PENDING) std::this_thread::yield();
            const bool linkedInTime = nt::ClockNow() + kNsPerMs / 4 < d && result.load() == STATUS_PENDING;
            while (nt::ClockNow() <= d + kNsPerMs) KeStallExecutionProcessor(20);
            const uint64_t s = nt::ClockNow();
            KeQueueUserApc(waiter, apc, nullptr, nullptr, nullptr);
            queued = true;
            Join(waiter);
            if (linkedInTime) {
                SCOPED_TRACE(::testing::Message() << (policy == nt::LateHost::Wait ? "wait" : "strict") << ": time-out at "
                                                  << (d - base.machine) / 1e6 << " ms, APC queued at "
                                                  << (s - base.machine) / 1e6 << " ms");
                EXPECT_EQ(result.load(), STATUS_TIMEOUT) << "the time-out came before the APC was queued";
                EXPECT_EQ(apcsDuringWait.load(), 0) << "the APC belongs to the next alertable wait";
                EXPECT_EQ(next.load(), STATUS_USER_APC) << "the next alertable wait runs the APC";
                EXPECT_EQ(apcs.load(), 1);
            }
            nt::ClockStop();
            if (linkedInTime) break;
            ASSERT_LT(leadMs, 5000u) << "never set up";
        }
}

// A thread's signal after the first waiter's time-out (host held, so the
// clock has not yet ended it): the timed-out waiter takes nothing and the
// signal goes to the waiters still waiting. A semaphore released by 2 with
// three waiters; wait-all on a set notification event and a synchronization
// event, beside a wait-any on the synchronization event alone.
TEST_F(RealClockWaitOrder, ASkippedTimedOutWaiterLeavesTheSignalWhole)
{
    for (nt::LateHost policy : {nt::LateHost::Wait, nt::LateHost::Strict})
        for (bool semaphoreCase : {true, false})
            for (uint64_t leadMs = 5;; leadMs *= 2) {
                nt::ClockStart(nt::ClockMode::Real, policy);
                KSEMAPHORE sem;
                KeInitializeSemaphore(&sem, 0, 5);
                KEVENT on, sync;
                KeInitializeEvent(&on, NotificationEvent, TRUE);
                KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
                const Base base = ReadBase();
                const uint64_t d0 = base.machine + leadMs * kNsPerMs;
                const LONGLONG until0 = base.system + LONGLONG(d0 - base.machine) / 100;
                const LONGLONG untilLong = until0 + 2000 * 10000LL;  // 2 s later
                std::atomic<int> go{0};
                std::atomic<NTSTATUS> r[3] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
                PKTHREAD w[3];
                const int n = semaphoreCase ? 3 : 2;
                for (int i = 0; i < n; i++)
                    w[i] = Start([&, i] {
                        while (go.load() <= i) std::this_thread::yield();
                        LARGE_INTEGER timeout{.QuadPart = i == 0 ? until0 : untilLong};
                        if (semaphoreCase) {
                            r[i] = KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &timeout);
                        } else if (i == 0) {
                            PVOID both[2] = {&on, &sync};
                            r[i] = KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                                            nullptr);
                        } else {
                            r[i] = KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &timeout);
                        }
                    });
                nt::ClockHoldHost((leadMs + 40) * kNsPerMs);
                PVOID object = semaphoreCase ? PVOID(&sem) : PVOID(&sync);
                auto count = [object] {
                    PLIST_ENTRY head = &static_cast<DISPATCHER_HEADER*>(object)->WaitListHead;
                    int k = 0;
                    for (PLIST_ENTRY e = __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE); e != head && k < 5;
                         e = __atomic_load_n(&e->Flink, __ATOMIC_ACQUIRE))
                        ++k;
                    return k;
                };
                for (int i = 0; i < n; i++) {
                    go = i + 1;
                    while (count() < i + 1 && r[i].load() == STATUS_PENDING) std::this_thread::yield();
                }
                const bool linkedInTime = nt::ClockNow() + kNsPerMs / 4 < d0 && r[0].load() == STATUS_PENDING;
                while (nt::ClockNow() <= d0 + kNsPerMs) KeStallExecutionProcessor(20);
                if (semaphoreCase)
                    KeReleaseSemaphore(&sem, 0, 2, FALSE);
                else
                    KeSetEvent(&sync, 0, FALSE);
                for (int i = 0; i < n; i++) Join(w[i]);
                if (linkedInTime) {
                    EXPECT_EQ(r[0].load(), STATUS_TIMEOUT);
                    for (int i = 1; i < n; i++) EXPECT_EQ(r[i].load(), STATUS_SUCCESS) << "waiter " << i;
                    EXPECT_EQ(static_cast<DISPATCHER_HEADER*>(object)->SignalState, 0);
                    if (!semaphoreCase) {
                        EXPECT_EQ(on.Header.SignalState, 1) << "wait-all took nothing";
                    }
                }
                nt::ClockStop();
                if (linkedInTime) break;
                ASSERT_LT(leadMs, 5000u) << "never set up";
            }
}

}  // namespace
