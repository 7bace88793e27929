// Kernel core internals shared by the Ke modules and the machine clock: the
// thread record, interrupt objects, and the dispatcher lock with the calls
// that must run under it. Other kernel modules may read a KTHREAD's fields
// documented as theirs; drivers never include this file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "clock.h"
#include "nt_internal.h"

namespace ki {

// One lock guards the dispatcher database (signal states, wait lists, user
// APC queues, the DPC queue, interrupt lines) and the clock (time, events,
// blocked threads, the count of running machine threads). A wake therefore
// makes the woken thread count as running before the clock can decide that
// every thread is blocked and move time. No driver code runs while it is
// held, and no spin lock is acquired under it.
extern std::mutex DispatcherLock;
using Guard = std::unique_lock<std::mutex>;

inline constexpr uint64_t NoDeadline = UINT64_MAX;

struct UserApc {
    PKUSER_APC_ROUTINE routine;
    PVOID context, arg1, arg2;
};

// How a host thread sleeps in the kernel (DispatcherLock).
struct Blocker {
    std::condition_variable cv;
    bool blocked = false;   // asleep; cleared only by WakeLocked
    bool timedOut = false;  // the clock passed its deadline
    bool counted = false;   // it was counted as running when it blocked
    // Uncounted while spinning on a held lock. Set only by the thread
    // itself; cleared by it or by a lock release that counts it again, so
    // the spinner may read it without the lock.
    std::atomic<bool> spinning{false};
    bool hasDeadline = false;
    std::multimap<uint64_t, KTHREAD*>::iterator deadline;
    // It serves a client's thread: a wake the machine gives it is that
    // client thread's too, and under the real clock's Wait the machine's
    // time waits for it (nt::ClockServeClient).
    bool servesClient = false;
};

}  // namespace ki

// A thread: an object of PsThreadType whose body starts with its dispatcher
// header, signalled when the thread ends. Host threads the kernel did not
// create get one at their first kernel call ("adopted").
struct KTHREAD {
    DISPATCHER_HEADER Header;
    CLIENT_ID Cid;  // the process is kept by PsGetThreadProcess/PsSetThreadProcess
    KPRIORITY Priority;
    LONG BasePriorityIncrement;
    NTSTATUS ExitStatus;
    BOOLEAN Terminated;
    BOOLEAN SystemThread;
    BOOLEAN UserThread;
    BOOLEAN Adopted;
    BOOLEAN ObjectBacked;  // the body was made by ObCreateObject
    BOOLEAN StartPending;  // created suspended, not yet resumed
    ULONG SuspendCount;
    // A running thread suspended (NtSuspendThread) stops at its next safe
    // point (ki::SafePointLocked): a user-mode wait or delay, or a call a
    // host serves for its client. Terminated (NtTerminateThread) it ends
    // there, with the exit code given. All with DispatcherLock.
    BOOLEAN HeldSuspended;     // stopped at a safe point until resumed
    BOOLEAN TerminatePending;  // its end was asked
    NTSTATUS TerminateStatus;  // the exit code it was asked to end with
    LONG KernelApcDisable;       // critical regions (recorded)
    LIST_ENTRY MutantListHead;   // mutants it owns
    PKSTART_ROUTINE StartRoutine;
    ULONG (*UserRoutine)(PVOID);
    PVOID StartContext;

    // Wait state (DispatcherLock).
    BOOLEAN Waiting;
    BOOLEAN WaitSatisfied;  // a signal or APC ended the wait; WaitStatus says how
    BOOLEAN Alertable;
    KPROCESSOR_MODE WaitMode;
    NTSTATUS WaitStatus;
    ULONG WaitCount;
    PKWAIT_BLOCK WaitBlockList;
    KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS + 1];

    // Clock registration: the clock epoch it is counted in (0: none).
    uint64_t ClockEpoch;
    ki::Blocker Blocker;
    std::deque<ki::UserApc> UserApcs;
};

// An interrupt object (IoConnectInterrupt).
struct KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK SpinLock;
    PKSPIN_LOCK ActualLock;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN ShareVector;
    int Busy;  // deliveries in progress (DispatcherLock)
};

namespace ki {

// ---- Per host thread ----

extern thread_local KTHREAD* CurrentThread;
extern thread_local KIRQL CurrentIrql;
extern thread_local bool OnInterruptContext;
KTHREAD* AdoptCurrentThread();
// Joins the host threads of ended kernel threads, waiting up to 'limit' of
// host time for the rest to end; returns how many were still running (they
// are detached).
size_t JoinKernelThreads(std::chrono::milliseconds limit);
inline KTHREAD* Current()
{
    KTHREAD* t = CurrentThread;
    return t ? t : AdoptCurrentThread();
}

// ---- Clock (DispatcherLock held unless said) ----

// Sleeps until WakeLocked or the deadline (machine ns); registers the
// thread with the clock first when it is not yet counted.
void BlockLocked(Guard& lock, KTHREAD* thread, uint64_t deadline);
void WakeLocked(KTHREAD* thread);
void KickContextLocked();
bool ClockRunningLocked();
// The machine time the earliest interrupt not yet served (due, or waiting
// for a lock a thread holds) was raised, or NoDeadline: the real clock's
// time waits for it as for an event not yet run, and no later event runs
// before its routine.
void ClockInterruptsHeldLocked(uint64_t since);
// A thread about to start (PsCreate...Thread) counts as running from now.
void RegisterNewThreadLocked(KTHREAD* thread);
void LeaveLocked(KTHREAD* thread);
// Virtual time: a thread that holds an interrupt lock runs at the
// interrupt's level, where on a processor nothing takes it away before it
// lets go; a thread the clock does not count yet counts as running while
// it holds one, so no field or DMA crossing passes with its interrupt kept
// out by a holder the host is not running. True when it was counted here
// (UncountInterruptLockHolder undoes it at the release).
bool CountInterruptLockHolder();
void UncountInterruptLockHolder();
// An event that runs on the interrupt context with DispatcherLock held.
using LockedEventRoutine = void (*)(void* arg, nt::ClockEventId id);
nt::ClockEventId ScheduleLocked(uint64_t when, LockedEventRoutine routine, void* arg);
bool CancelLocked(nt::ClockEventId id);
// The stalls (KeStallExecutionProcessor) are the clock's own: clock.cpp.
// Spinning on a held lock (no lock held): a thread stops counting as
// running while 'lock' stays held; the interrupt context may move time
// itself. Every spin lock release counts all such spinners again before
// the releaser goes on, so time cannot move between a release and the
// spinner taking the lock; a spinner that then loses the lock calls
// SpinBlockBegin again. False: the thread is not counted by the clock.
bool SpinBlockBegin(PKSPIN_LOCK lock);
void SpinBlockEnd();
// Threads uncounted in SpinBlockBegin; non-zero: a release calls
// RecountSpinners (no lock held).
extern std::atomic<int> SpinnersUncounted;
void RecountSpinners();
void ContextSpinStep();
// System time at boot (100 ns since 1601).
extern std::atomic<int64_t> BootSystemTime;
// Machine ns of a wait's deadline: relative (negative), absolute (positive).
uint64_t DeadlineFromTimeout(LONGLONG timeout);

// Stops the machine (TIMER_OR_DPC_INVALID) when memory about to be freed
// holds a timer still queued. No lock held.
void CheckNoTimerQueuedIn(const void* start, SIZE_T bytes);
// The clock stopped with its events: no timer is queued any more.
void ForgetQueuedTimersLocked();

// ---- Hooks the interrupt context calls (DispatcherLock held) ----

// Interrupt lines that the context would deliver now; kept by every change
// of a line, read inline by every stall.
extern int DeliverableLines;
inline bool InterruptDeliverableLocked() { return DeliverableLines != 0; }
void DeliverInterruptLocked(Guard& lock);
// The machine-wide DPC queue (DispatcherLock).
extern LIST_ENTRY DpcQueue;
inline bool DpcQueuedLocked() { return !IsListEmpty(&DpcQueue); }
void RunDpcLocked(Guard& lock);
void ClearDpcQueueLocked();

// ---- Run-time accounting of the interrupt context (ke_runtime.cpp) ----

// The vector whose service routines, or whose DPCs, the interrupt context
// is running (0: neither). A DPC queued meanwhile is charged to it.
extern thread_local USHORT RunTimeSource;
// Host nanoseconds, the unit of the accounting.
// A routine's run: host wall time and the running thread's CPU time, both
// in nanoseconds. Wall time counts whatever preempted the thread; CPU time
// is what the routine itself cost.
struct RunTimeStamp {
    uint64_t wallNs;
    uint64_t cpuNs;
    uint64_t eventCpuNs;  // StallEventCpuNs then
    uint64_t routineCpuNs = 0;       // a dispatch's stamps only: the interrupt context's routines
    uint64_t routineEventCpuNs = 0;  // run on this thread so far, and the board's events in them
};
// The CPU time this thread has spent running the board's events that came
// due in a stall of a routine. On a real machine the board does that work
// in its own silicon while the processor spins, so it is not the routine's.
extern thread_local uint64_t StallEventCpuNs;
// The CPU time this thread has spent in the board model's own work inside a
// register access (hw::Host::ModelWorkBegin/End), outside the stalls' events
// (an event's whole run is already the board's). Kept apart from the routine
// that made the access, as StallEventCpuNs is.
extern thread_local uint64_t AccessModelCpuNs;
// The CPU time the calling thread has used.
uint64_t ThreadCpuNs();
// A routine's start (its CPU time read last); the Account calls take its end.
RunTimeStamp RunTimeNow();
void AccountInterrupt(ULONG vector, const RunTimeStamp& started);
void AccountDpc(USHORT source, const RunTimeStamp& started);
// A driver's dispatch of a caller's control code; what the interrupt
// context ran on the same thread meanwhile stays in its own account.
RunTimeStamp DispatchRunTimeNow();
void AccountControlDispatch(ULONG code, UCHAR major, const RunTimeStamp& started);
// A new machine starts from zero.
void ResetRunTimes();

// ---- Dispatcher (DispatcherLock held) ----

// Gives a signalled object to its waiters. A waiter whose time-out came
// before the signal in machine time (SignalTimeLocked) is ended as timed
// out and takes nothing, whichever host thread got there first.
// 'signaledBefore': the object was signalled already, so a late signal
// does not make it late for a wait-all that had it in time. 'units': how
// many the signal added (a semaphore's release count).
void WaitTestLocked(DISPATCHER_HEADER* object, bool signaledBefore = false, LONG units = 1);
// Runs 'report' and sets 'event' as one step under the dispatcher lock: a
// request's caller that reads the status 'report' writes, then starts its
// next request on the same event (whose reset takes the lock too), is
// never woken by this request's set.
void SetEventAfter(PRKEVENT event, void (*report)(void*), void* context);
// The machine time a signal given now belongs to: while a due event runs
// (on the interrupt context, or on a thread that runs it in the context's
// place), the event's own time, however late the host runs it; while a
// DPC runs, the time it was queued at; while an interrupt's routines run,
// the time of what raised the line (a thread's register write, an event);
// on the interrupt context otherwise, 0; on any other thread, the clock's
// time.
uint64_t SignalTimeLocked();
// Machine time is settled before this: every event, DPC and interrupt of
// an earlier time has run (NoDeadline: nothing is pending). A signal given
// later may end a wait as timed out only when its time-out came before
// this; otherwise an earlier machine signal may still be due to it.
uint64_t MachineSettledBeforeLocked();
// The earliest machine time a queued DPC was queued at, or NoDeadline.
uint64_t EarliestQueuedDpcLocked();
// The earliest cause time of an interrupt raised and not yet served (due,
// put off for a held lock, or running its routines), or NoDeadline.
uint64_t EarliestInterruptCauseLocked();
// What the calling thread runs from now on belongs to machine time 'at' (a
// DPC runs at the time it was queued): SignalTimeLocked answers 'at' until
// the value returned is given back. No lock needed.
uint64_t SwapSignalTime(uint64_t at);
void UnwaitLocked(KTHREAD* thread, NTSTATUS status);
BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2);
// Releases every mutant the thread owns as abandoned.
void AbandonMutantsLocked(KTHREAD* thread);

// ---- Spin locks without IRQL changes ----

bool TryAcquireSpinRaw(PKSPIN_LOCK lock);
// Count of interrupt lines waiting for a lock their routine needs; a lock
// release with it non-zero lets the interrupt context retry them.
extern std::atomic<int> InterruptsDeferred;
void UndeferInterrupts();
// The out-of-line parts of the two below: a lock found held, a release by
// a thread that does not own it (a bug check).
void AcquireSpinContended(PKSPIN_LOCK lock, ULONG_PTR me, ULONG_PTR holder);
[[noreturn]] void SpinNotOwned(PKSPIN_LOCK lock, ULONG_PTR holder, ULONG_PTR me);
// Inline: every spin lock and every synchronised routine takes and lets go
// of one, a free one in one exchange.
inline void AcquireSpinRaw(PKSPIN_LOCK lock)
{
    const auto me = reinterpret_cast<ULONG_PTR>(Current());
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    AcquireSpinContended(lock, me, expected);
}
inline void ReleaseSpinRaw(PKSPIN_LOCK lock)
{
    const auto me = reinterpret_cast<ULONG_PTR>(Current());
    const ULONG_PTR held = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (held != me) SpinNotOwned(lock, held, me);
    // Paired with the mark-then-recheck of the interrupt context and of
    // spinners: either they see the lock free or this release sees the mark
    // (and counts the spinners as running before this thread can block).
    __atomic_store_n(lock, 0, __ATOMIC_SEQ_CST);
    if (SpinnersUncounted.load(std::memory_order_seq_cst) != 0) RecountSpinners();
    if (InterruptsDeferred.load(std::memory_order_seq_cst) != 0) UndeferInterrupts();
}
// KeAcquireSpinLock and KeReleaseSpinLock, inline for the kernel's own hot
// users (the device queues a programmed board access passes); their bug
// checks out of line.
[[noreturn]] void SpinIrqlTooHigh(PKSPIN_LOCK lock, KIRQL current);
[[noreturn]] void IrqlNotLower(KIRQL current, KIRQL requested);
inline KIRQL AcquireSpinRaiseToDpc(PKSPIN_LOCK lock)
{
    const KIRQL current = CurrentIrql;
    if (current > DISPATCH_LEVEL) SpinIrqlTooHigh(lock, current);
    CurrentIrql = DISPATCH_LEVEL;
    AcquireSpinRaw(lock);
    return current;
}
inline void ReleaseSpinLower(PKSPIN_LOCK lock, KIRQL oldIrql)
{
    ReleaseSpinRaw(lock);
    if (oldIrql > CurrentIrql) IrqlNotLower(CurrentIrql, oldIrql);
    CurrentIrql = oldIrql;
}

// The calling thread's safe point (DispatcherLock held, released while it
// is stopped): it stays there while it is suspended, and answers whether
// its termination was asked.
bool SafePointLocked(Guard& lock, KTHREAD* thread);

// Unwinds a system thread to its top (PsTerminateSystemThread).
struct ThreadTermination {
    NTSTATUS status;
};

}  // namespace ki
