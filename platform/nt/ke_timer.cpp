// Kernel timers: each queued timer is one event on the machine clock that
// runs with DispatcherLock held, so a cancel and an expiry never race.
#include <map>
#include <mutex>

#include "ke_internal.h"
#include "nt_ex.h"

using namespace ki;

namespace {

// The queued timers and their clock events, by address. A timer initialised
// again while set stays queued, as on the system: its header says it is not
// set, but its due time still comes and queues the DPC it was set with.
// This table, not the timer's memory, says which expiry is still wanted.
// Changed with DispatcherLock held and then queuedLock; the pool reads it
// with queuedLock alone when a block is freed.
std::mutex queuedLock;
std::map<PKTIMER, nt::ClockEventId> queuedTimers;

void QueueLocked(PKTIMER timer, nt::ClockEventId id)
{
    std::lock_guard<std::mutex> g(queuedLock);
    queuedTimers[timer] = id;
}

// The clock event of a queued timer taken off the table, or 0.
nt::ClockEventId UnqueueLocked(PKTIMER timer)
{
    std::lock_guard<std::mutex> g(queuedLock);
    auto it = queuedTimers.find(timer);
    if (it == queuedTimers.end()) return 0;
    nt::ClockEventId id = it->second;
    queuedTimers.erase(it);
    return id;
}

bool QueuedAsLocked(PKTIMER timer, nt::ClockEventId id)
{
    std::lock_guard<std::mutex> g(queuedLock);
    auto it = queuedTimers.find(timer);
    return it != queuedTimers.end() && it->second == id;
}

void CheckIrql(PKTIMER timer)
{
    if (CurrentIrql > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(timer), CurrentIrql, 0, 0);
}

void Expire(void* arg, nt::ClockEventId id)
{
    auto timer = static_cast<PKTIMER>(arg);
    if (!QueuedAsLocked(timer, id)) return;
    timer->Header.SignalState = 1;
    WaitTestLocked(&timer->Header);
    if (timer->Period > 0) {
        uint64_t next = timer->DueTime.QuadPart * 100 + static_cast<uint64_t>(timer->Period) * 1000000;
        uint64_t now = nt::ClockNow();
        if (next < now) next = now;
        timer->DueTime.QuadPart = next / 100;
        timer->TimerId = ScheduleLocked(next, Expire, timer);
        QueueLocked(timer, timer->TimerId);
    } else {
        timer->Header.Inserted = 0;
        UnqueueLocked(timer);
    }
    if (timer->Dpc) {
        LARGE_INTEGER systemTime;
        KeQuerySystemTime(&systemTime);
        InsertQueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(systemTime.LowPart),
                             reinterpret_cast<PVOID>(systemTime.HighPart));
    }
}

}  // namespace

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    // A timer still queued keeps its due time and DPC: only the header
    // starts afresh. A driver cancels a set timer before it initialises it
    // again or frees its memory.
    Guard lock(DispatcherLock);
    bool queued;
    {
        std::lock_guard<std::mutex> g(queuedLock);
        queued = queuedTimers.count(timer) != 0;
    }
    timer->Header.Type = type == SynchronizationTimer ? DispatcherSynchronizationTimer : DispatcherNotificationTimer;
    timer->Header.Absolute = 0;
    // The size drivers see is the system's timer (ten longs): the clock
    // event id behind it is this layer's own.
    timer->Header.Size = offsetof(KTIMER, TimerId) / sizeof(LONG);
    timer->Header.Inserted = 0;
    timer->Header.SignalState = 0;
    InitializeListHead(&timer->Header.WaitListHead);
    timer->DueTime.QuadPart = 0;
    timer->Period = 0;
    if (queued) return;
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    timer->Dpc = nullptr;
    timer->TimerId = 0;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc)
{
    CheckIrql(timer);
    if (periodMs < 0) KeBugCheckEx(INVALID_SOFTWARE_INTERRUPT, reinterpret_cast<ULONG_PTR>(timer), periodMs, 0, 0);
    uint64_t when = DeadlineFromTimeout(dueTime.QuadPart);
    Guard lock(DispatcherLock);
    BOOLEAN wasInserted = timer->Header.Inserted;
    // Also replaces the due time of a timer initialised again while set.
    if (nt::ClockEventId queued = UnqueueLocked(timer)) CancelLocked(queued);
    timer->Header.SignalState = 0;
    timer->Header.Absolute = dueTime.QuadPart > 0;
    timer->Dpc = dpc;
    timer->Period = periodMs;
    timer->DueTime.QuadPart = when / 100;
    timer->Header.Inserted = 1;
    timer->TimerId = ScheduleLocked(when, Expire, timer);
    QueueLocked(timer, timer->TimerId);
    return wasInserted;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer)
{
    CheckIrql(timer);
    Guard lock(DispatcherLock);
    // The answer is the header's; a due time left from before the timer was
    // initialised again goes too, so that nothing is left to touch it.
    BOOLEAN wasInserted = timer->Header.Inserted;
    if (nt::ClockEventId queued = UnqueueLocked(timer)) CancelLocked(queued);
    timer->Header.Inserted = 0;
    return wasInserted;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) { return __atomic_load_n(&timer->Header.SignalState, __ATOMIC_SEQ_CST) > 0; }

void ki::CheckNoTimerQueuedIn(const void* start, SIZE_T bytes)
{
    auto first = static_cast<const char*>(start);
    PKTIMER found = nullptr;
    {
        std::lock_guard<std::mutex> g(queuedLock);
        auto it = queuedTimers.lower_bound(reinterpret_cast<PKTIMER>(const_cast<char*>(first)));
        if (it != queuedTimers.end() && reinterpret_cast<const char*>(it->first) < first + bytes) found = it->first;
    }
    // The block stays allocated when a test's handler turns the stop into
    // an exception, so the timer's expiry still finds live memory.
    if (found)
        KeBugCheckEx(TIMER_OR_DPC_INVALID, 0, reinterpret_cast<ULONG_PTR>(found), reinterpret_cast<ULONG_PTR>(first),
                     reinterpret_cast<ULONG_PTR>(first + bytes));
}

void ki::ForgetQueuedTimersLocked()
{
    std::lock_guard<std::mutex> g(queuedLock);
    queuedTimers.clear();
}
