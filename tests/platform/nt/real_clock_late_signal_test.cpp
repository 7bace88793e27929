// A thread's signal that comes after a waiter's time-out, beside signals
// the machine gave in time: the late one must not undo what was already
// there, and an interrupt must carry the time of the write that raised it,
// not of an earlier pulse of its line that no routine ever served.
//
// Both cases fail as the kernel stands (the wait-all times out with all its
// objects signalled in time; the waiter takes the DPC's signal of a write
// after its time-out): run with --gtest_also_run_disabled_tests.
//
// The machine's order is held with gates: a clock event that spins on the
// interrupt context until the test lets it go, so what the machine has yet
// to run (an event before the time-out) stays pending while a thread acts
// at a real time well past the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
constexpr ULONG kVector = 0x3C;




class RealClockLateSignal : public ::testing::Test {
protected:
    void SetUp() override { ObInitialize(); }
};

// A wait-all on the first object, the second, and (with three) a third the
// machine sets early. The first object is signalled in time by the machine
// (ms 20), and once more by a thread at ms 100, past the time-out (ms 60),
// while the machine still holds an event of ms 40 that sets the second
// object. In machine order the wait-all is satisfied at ms 40 with the
// first object's in-time signal; the thread's signal comes after and stays.
// A row with no in-time signal of the first object times out (the mend's
// own case), so the fixture is shown to tell the two apart.
TEST_F(RealClockLateSignal, ALateThreadSignalDoesNotUndoAnInTimeSignalOfTheSameObject)
{
    enum class Kind { SynchronizationEvent, NotificationEvent, Semaphore };
    struct Row {
        const char* what;
        Kind kind;
        bool inTime;  // the machine signals the first object before the time-out
        int objects;  // 2 or 3
        NTSTATUS want;
        LONG leftInFirst;  // the first object's state once all is done
    } rows[] = {
        {"synchronization event, in time and late, 2 objects", Kind::SynchronizationEvent, true, 2, STATUS_WAIT_0, 1},
        {"notification event, in time and late, 2 objects", Kind::NotificationEvent, true, 2, STATUS_WAIT_0, 1},
        {"semaphore, in time and late, 2 objects", Kind::Semaphore, true, 2, STATUS_WAIT_0, 1},
        {"synchronization event, in time and late, 3 objects", Kind::SynchronizationEvent, true, 3, STATUS_WAIT_0, 1},
        {"semaphore, in time and late, 3 objects", Kind::Semaphore, true, 3, STATUS_WAIT_0, 1},
        {"synchronization event, late only (control)", Kind::SynchronizationEvent, false, 2, STATUS_TIMEOUT, 1},
        {"semaphore, late only (control)", Kind::Semaphore, false, 3, STATUS_TIMEOUT, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20) << "the waiter never waited before the machine's first signal";
            nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
            KEVENT event, second, third, finished;
            KSEMAPHORE semaphore;
            KeInitializeEvent(&event, row.kind == Kind::NotificationEvent ? NotificationEvent : SynchronizationEvent,
                              FALSE);
            KeInitializeSemaphore(&semaphore, 0, 2);
            KeInitializeEvent(&second, SynchronizationEvent, FALSE);
            KeInitializeEvent(&third, SynchronizationEvent, FALSE);
            KeInitializeEvent(&finished, NotificationEvent, FALSE);
            PVOID first = row.kind == Kind::Semaphore ? PVOID(&semaphore) : PVOID(&event);
            auto signalFirst = [&] {
                if (row.kind == Kind::Semaphore) KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
                else KeSetEvent(&event, 0, FALSE);
            };
            PVOID objects[3] = {first, &second, &third};

            uint64_t base = nt::ClockNow();
            LARGE_INTEGER systemBase;
            KeQuerySystemTime(&systemBase);
            base = nt::ClockNow();
            auto at = [&](uint64_t ms) { return base + ms * kNsPerMs; };
            Gate start, hold;
            start.Schedule(base);
            if (row.objects == 3) nt::ClockSchedule(at(10), [&] { KeSetEvent(&third, 0, FALSE); });
            if (row.inTime) nt::ClockSchedule(at(20), signalFirst);
            hold.Schedule(at(30));
            nt::ClockSchedule(at(40), [&] { KeSetEvent(&second, 0, FALSE); });

            std::atomic<NTSTATUS> result{STATUS_PENDING};
            std::atomic<uint64_t> waitedAt{0};
            PKTHREAD waiter = Start([&] {
                LARGE_INTEGER timeout{.QuadPart = systemBase.QuadPart + 60 * 10000};
                waitedAt = nt::ClockNow();
                result = KeWaitForMultipleObjects(ULONG(row.objects), objects, WaitAll, Executive, KernelMode, FALSE,
                                                  &timeout, nullptr);
                KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
            });
            while (WaitersOn(&second) < 1 && result.load() == STATUS_PENDING) std::this_thread::yield();
            while (!start.entered.load()) std::this_thread::yield();
            const bool waitedInTime = waitedAt.load() + kNsPerMs < at(10);
            start.open = true;
            while (!hold.entered.load()) std::this_thread::yield();
            // The machine's in-time signals before ms 30 have run; ms 40 is held.
            while (nt::ClockNow() < at(100)) std::this_thread::yield();
            PKTHREAD late = Start(signalFirst);
            Join(late);
            hold.open = true;
            while (result.load() == STATUS_PENDING) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const NTSTATUS got = result.load();
            const LONG left = StateOf(first);
            KeSetEvent(&finished, 0, FALSE);
            Join(waiter);
            nt::ClockStop();
            if (!waitedInTime) continue;
            EXPECT_EQ(got, row.want) << "the wait-all (0x" << std::hex << got << ")";
            EXPECT_EQ(left, row.leftInFirst) << "what is left in the first object: the late signal";
            break;
        }
    }
}

// A level line's board: the routine lets the line down and queues the DPC
// that sets the event.
struct LevelBoard {
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    PKEVENT event = nullptr;
    std::atomic<int> served{0};
};

BOOLEAN LevelIsr(PKINTERRUPT, PVOID context)
{
    auto* b = static_cast<LevelBoard*>(context);
    KiSetInterruptLine(kVector, false);
    KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
    b->served++;
    return TRUE;
}

void LevelDpc(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<LevelBoard*>(context)->event, 0, FALSE); }

BOOLEAN PulseLine(PVOID)
{
    // A write that raises the line and one that clears its cause, both
    // under the interrupt's lock: no routine ever runs for it.
    KiSetInterruptLine(kVector, true);
    KiSetInterruptLine(kVector, false);
    return TRUE;
}

// A waiter times out at ms 60; a thread raises the line at ms 100, so the
// DPC's signal comes after the time-out and the waiter must time out,
// whatever the line did before. The host's interrupt context is held from
// ms 30 until the thread's write, as a late host does. Rows: with and
// without an earlier pulse of the line (ms 10, under the interrupt's lock,
// never served), for a level and a latched line. A latched line's pulse is
// an edge and is served at once, in time, so it is not a row.
TEST_F(RealClockLateSignal, AnInterruptCarriesTheTimeOfTheWriteThatRaisedItNotOfAnEarlierPulse)
{
    struct Row {
        const char* what;
        bool pulse;
    } rows[] = {{"level line, no pulse before (control)", false}, {"level line, pulsed at ms 10 under its lock", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nt::ClockStart(nt::ClockMode::Real, nt::LateHost::Strict);
        KEVENT event, finished;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&finished, NotificationEvent, FALSE);
        LevelBoard board;
        board.event = &event;
        KeInitializeDpc(&board.dpc, LevelDpc, &board);
        ASSERT_EQ(IoConnectInterrupt(&board.interrupt, LevelIsr, &board, nullptr, kVector, 5, 5, LevelSensitive, FALSE,
                                     1, FALSE),
                  STATUS_SUCCESS);
        LARGE_INTEGER systemBase;
        KeQuerySystemTime(&systemBase);
        const uint64_t base = nt::ClockNow();
        auto at = [&](uint64_t ms) { return base + ms * kNsPerMs; };
        Gate hold;
        hold.Schedule(at(30));
        std::atomic<NTSTATUS> result{STATUS_PENDING};
        PKTHREAD waiter = Start([&] {
            LARGE_INTEGER timeout{.QuadPart = systemBase.QuadPart + 60 * 10000};
            result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
            KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
        });
        while (WaitersOn(&event) < 1 && result.load() == STATUS_PENDING) std::this_thread::yield();
        if (row.pulse) {
            while (nt::ClockNow() < at(10)) std::this_thread::yield();
            PKTHREAD pulser = Start([&] { KeSynchronizeExecution(board.interrupt, PulseLine, nullptr); });
            Join(pulser);
        }
        while (!hold.entered.load()) std::this_thread::yield();
        while (nt::ClockNow() < at(100)) std::this_thread::yield();
        PKTHREAD raiser = Start([] { KiSetInterruptLine(kVector, true); });
        Join(raiser);
        const uint64_t raisedAt = nt::ClockNow();
        hold.open = true;
        while (result.load() == STATUS_PENDING || board.served.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Let the DPC run, then read what the event keeps.
        for (int i = 0; i < 200 && StateOf(&event) == 0 && result.load() == STATUS_TIMEOUT; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const NTSTATUS got = result.load();
        const LONG left = StateOf(&event);
        KeSetEvent(&finished, 0, FALSE);
        Join(waiter);
        IoDisconnectInterrupt(board.interrupt);
        nt::ClockStop();
        ASSERT_GT(raisedAt, at(60));
        EXPECT_EQ(got, STATUS_TIMEOUT) << "the waiter took the DPC's signal of a write at ms 100 (0x" << std::hex
                                       << got << ")";
        EXPECT_EQ(left, got == STATUS_TIMEOUT ? 1 : 0) << "the signal left in the event";
    }
}

}  // namespace
