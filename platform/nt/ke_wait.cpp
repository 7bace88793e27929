// Dispatcher objects and waits: events, semaphores, mutexes and mutants,
// KeWaitForSingleObject/Multiple and KeDelayExecutionThread. All state lives
// under DispatcherLock; a thread sleeps through the clock (BlockLocked) so a
// time-out is machine time.
#include "kd_trace.h"
#include "ke_internal.h"
#include "nt_ex.h"

#include <unordered_map>
#include <vector>

using namespace ki;

namespace {

void ConsumeLateUnitLocked(DISPATCHER_HEADER* semaphore, KTHREAD* t);

bool SignaledFor(DISPATCHER_HEADER* h, KTHREAD* t)
{
    if (h->Type == DispatcherMutant)
        return h->SignalState > 0 || reinterpret_cast<KMUTANT*>(h)->OwnerThread == t;
    return h->SignalState > 0;
}

// Takes what a satisfied wait takes from the object; true when it was an
// abandoned mutant.
bool Consume(DISPATCHER_HEADER* h, KTHREAD* t)
{
    switch (h->Type) {
    case DispatcherSynchronizationEvent:
    case DispatcherSynchronizationTimer:
        h->SignalState = 0;
        return false;
    case DispatcherSemaphore:
        h->SignalState--;
        ConsumeLateUnitLocked(h, t);
        return false;
    case DispatcherMutant: {
        auto m = reinterpret_cast<KMUTANT*>(h);
        if (--h->SignalState == 0) {
            m->OwnerThread = t;
            InsertTailList(&t->MutantListHead, &m->MutantListEntry);
            if (m->ApcDisable) t->KernelApcDisable--;
            bool abandoned = m->Abandoned;
            m->Abandoned = FALSE;
            return abandoned;
        }
        return false;
    }
    default:
        return false;
    }
}

// For each wait-all the machine has yet to settle: the wait keys of the
// objects whose signal came after its time-out in machine time (a thread's
// signal left in the object beside it). Such a signal was not there in time
// for that waiter: only a signal of the same object from before its
// time-out counts for it again. DispatcherLock; never destroyed.
std::unordered_map<KTHREAD*, uint64_t>& LateKeys()
{
    static auto* late = new std::unordered_map<KTHREAD*, uint64_t>;
    return *late;
}

// For each wait-all the machine has yet to settle: the wait keys of the
// synchronization events that held its in-time signal when a thread's late
// signal came on top. An event holds one signal, but in machine order the
// wait takes the in-time one and the late one stays: the event is set again
// once this wait takes it. DispatcherLock; never destroyed.
std::unordered_map<KTHREAD*, uint64_t>& OwedKeys()
{
    static auto* owed = new std::unordered_map<KTHREAD*, uint64_t>;
    return *owed;
}

// For each wait-all with keys owed: the machine time of the earliest late
// signal owed to it. DispatcherLock; never destroyed.
std::unordered_map<KTHREAD*, uint64_t>& OwedAt()
{
    static auto* at = new std::unordered_map<KTHREAD*, uint64_t>;
    return *at;
}

void OweLocked(KTHREAD* t, uint64_t bit, uint64_t at)
{
    OwedKeys()[t] |= bit;
    auto [it, made] = OwedAt().emplace(t, at);
    if (!made) it->second = std::min(it->second, at);
}

// Wait-all waiters the machine has yet to settle that hold an event's
// in-time signal which a thread's later reset or pulse cleared: in machine
// order the reset comes after what the machine still has to run, so the
// signal stays theirs until the machine reaches the reset's time ('until').
// One signal of a synchronization event goes to one of them; a
// notification event's to all. DispatcherLock; never destroyed.
// A pulse's own signal comes after the in-time one: once one holder of a
// synchronization event took that, the pulse gives one more to a holder
// still waiting at the pulse's time ('pulse': the entry may still take it).
struct HeldSignal {
    KTHREAD* thread;
    ULONG key;
    uint64_t until;
    bool pulse;
};
std::vector<HeldSignal>& HeldSignals()
{
    static auto* held = new std::vector<HeldSignal>;
    return *held;
}

bool HoldsSignal(KTHREAD* t, ULONG key)
{
    for (const HeldSignal& h : HeldSignals())
        if (h.thread == t && h.key == key) return true;
    return false;
}

// For each wait-all the machine has yet to settle and each semaphore it
// waits on (by wait key): how many of the semaphore's units came after its
// time-out in machine time (a thread's release beside the machine's). A
// count does not tell one unit from another, so these are counted apart:
// the wait may take only the units beyond them. DispatcherLock; never
// destroyed.
struct LateUnit {
    KTHREAD* thread;
    ULONG key;
    LONG units;
};
std::vector<LateUnit>& LateUnits()
{
    static auto* late = new std::vector<LateUnit>;
    return *late;
}

LONG LateUnitsOf(KTHREAD* t, ULONG key)
{
    for (const LateUnit& u : LateUnits())
        if (u.thread == t && u.key == key) return u.units;
    return 0;
}

// A semaphore's unit taken by 't'. A wait that had late units of it counted
// takes one of its in-time units (it may take no other); anyone else is
// later in machine order than those units' time-outs, so the unit it takes
// is a late one where any is left: one fewer is late for each other waiter.
void ConsumeLateUnitLocked(DISPATCHER_HEADER* semaphore, KTHREAD* t)
{
    std::vector<LateUnit>& late = LateUnits();
    if (late.empty()) return;
    auto on = [&](const LateUnit& u) { return u.thread->WaitBlockList[u.key].Object == semaphore; };
    for (const LateUnit& u : late)
        if (u.thread == t && on(u)) return;
    for (LateUnit& u : late)
        if (on(u) && u.units > 0) u.units--;
}

uint64_t KeyBit(ULONG key) { return uint64_t{1} << key; }

// Whether the wait-all 't' finds object 'i' of its wait signalled for it:
// beside what the object says, a semaphore holds a unit beyond those that
// came late for it.
bool SignaledInTimeFor(KTHREAD* t, ULONG i)
{
    auto* h = static_cast<DISPATCHER_HEADER*>(t->WaitBlockList[i].Object);
    if (!SignaledFor(h, t)) return false;
    return h->Type != DispatcherSemaphore || LateUnits().empty() || h->SignalState > LateUnitsOf(t, i);
}

// A wait-all 't' took 'object' with a late signal owed to it: the object
// holds that signal again. To every other waiter it was owed to, the one
// signal left is the late one: they may not count it owed a second time,
// and one whose time-out came before it may not take it either.
void RestoreOwedSignalLocked(KTHREAD* t, DISPATCHER_HEADER* object)
{
    object->SignalState = 1;
    const uint64_t lateAt = OwedAt().at(t);
    for (auto& [other, keys] : OwedKeys()) {
        if (other == t) continue;
        for (ULONG i = 0; i < other->WaitCount; i++) {
            if (other->WaitBlockList[i].Object != object || !(keys & KeyBit(i))) continue;
            keys &= ~KeyBit(i);
            const Blocker& b = other->Blocker;
            if (b.hasDeadline && b.deadline->first < lateAt) LateKeys()[other] |= KeyBit(i);
        }
    }
}

// A wait-all 't' takes the signal it held of object 'key': what the object
// says now is a later thread's doing and stays. A synchronization event's
// signal is then gone for every other holder; after its in-time one, a
// pulse's own stays for those that still wait at the pulse's time.
void TakeHeldSignalLocked(KTHREAD* t, ULONG key)
{
    auto* object = static_cast<DISPATCHER_HEADER*>(t->WaitBlockList[key].Object);
    const bool one = object->Type == DispatcherSynchronizationEvent;
    bool pulseLeft = false;
    for (const HeldSignal& h : HeldSignals())
        if (h.thread == t && h.key == key) pulseLeft = h.pulse;
    std::erase_if(HeldSignals(), [&](const HeldSignal& h) {
        if (h.thread == t && h.key == key) return true;
        if (!one || h.thread->WaitBlockList[h.key].Object != object) return false;
        const Blocker& b = h.thread->Blocker;
        return !pulseLeft || (b.hasDeadline && b.deadline->first < h.until);
    });
    if (pulseLeft)
        for (HeldSignal& h : HeldSignals())
            if (h.thread->WaitBlockList[h.key].Object == object) h.pulse = false;
}

// The machine reached a late reset's time: the signals it cleared are no
// longer anyone's.
void ReleaseHeldSignalsLocked(void*, nt::ClockEventId)
{
    const uint64_t now = SignalTimeLocked();
    std::erase_if(HeldSignals(), [now](const HeldSignal& h) { return h.until <= now; });
}

// A thread clears a signalled event (a reset, a pulse). Where the machine
// has yet to run something from before this in machine time, a wait-all
// waiting on the event had the signal in time and may still be satisfied
// from then (its other objects signalled by what the machine has yet to
// run): it keeps the signal until the machine reaches this time. A late
// set that had come on top of the in-time signal is undone with it; a
// pulse's own signal is held beside it ('pulse').
void HoldInTimeSignalLocked(DISPATCHER_HEADER* object, bool pulse)
{
    PLIST_ENTRY head = &object->WaitListHead;
    if (object->SignalState <= 0 || head->Flink == head) return;
    const uint64_t at = SignalTimeLocked();
    if (MachineSettledBeforeLocked() >= at) return;
    bool held = false;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        KTHREAD* t = b->Thread;
        const uint64_t bit = KeyBit(b->WaitKey);
        if (auto owed = OwedKeys().find(t); owed != OwedKeys().end()) owed->second &= ~bit;
        if (!t->Blocker.blocked || b->WaitType != WaitAll) continue;
        if (auto late = LateKeys().find(t); late != LateKeys().end() && (late->second & bit)) continue;
        if (HoldsSignal(t, b->WaitKey)) continue;
        HeldSignals().push_back({t, b->WaitKey, at, pulse});
        held = true;
    }
    if (held) ScheduleLocked(at, ReleaseHeldSignalsLocked, nullptr);
}

void UnlinkWaitBlocks(KTHREAD* t)
{
    if (!LateKeys().empty()) LateKeys().erase(t);
    if (!OwedKeys().empty()) {
        OwedKeys().erase(t);
        OwedAt().erase(t);
    }
    if (!LateUnits().empty())
        std::erase_if(LateUnits(), [t](const LateUnit& u) { return u.thread == t; });
    if (!HeldSignals().empty())
        std::erase_if(HeldSignals(), [t](const HeldSignal& h) { return h.thread == t; });
    for (ULONG i = 0; i < t->WaitCount; i++) RemoveEntryList(&t->WaitBlockList[i].WaitListEntry);
    t->WaitCount = 0;
    t->Waiting = FALSE;
}

[[noreturn]] void NotOwner(KMUTANT* m)
{
    KeBugCheckEx(THREAD_NOT_MUTEX_OWNER, reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()),
                 reinterpret_cast<ULONG_PTR>(m), reinterpret_cast<ULONG_PTR>(m->OwnerThread), 0);
}

void CheckSignalIrql(PVOID object)
{
    if (CurrentIrql > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(object), CurrentIrql, 0, 0);
}

// Gives a mutant back; false when the caller does not own it.
bool ReleaseMutantLocked(KMUTANT* m, KTHREAD* t, LONG* previous)
{
    if (m->OwnerThread != t || m->Header.SignalState > 0) return false;
    *previous = m->Header.SignalState;
    if (++m->Header.SignalState == 1) {
        RemoveEntryList(&m->MutantListEntry);
        m->OwnerThread = nullptr;
        if (m->ApcDisable) t->KernelApcDisable++;
        WaitTestLocked(&m->Header);
    }
    return true;
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, UCHAR sizeBytes, LONG state)
{
    h->Type = type;
    h->Absolute = 0;
    h->Size = static_cast<UCHAR>(sizeBytes / sizeof(LONG));
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// The common wait. 'delay' waits on nothing and returns STATUS_SUCCESS when
// the interval has passed.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, KPROCESSOR_MODE mode, BOOLEAN alertable,
              PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks, bool delay)
{
    bool mayBlock = !timeout || timeout->QuadPart != 0;
    KIRQL irql = CurrentIrql;
    if (OnInterruptContext && mayBlock)
        KeBugCheckEx(ATTEMPTED_SWITCH_FROM_DPC, reinterpret_cast<ULONG_PTR>(count ? objects[0] : nullptr), irql, 0,
                     0);
    if (irql > DISPATCH_LEVEL || (mayBlock && irql >= DISPATCH_LEVEL))
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(count ? objects[0] : nullptr), irql, 0,
                     0);
    KTHREAD* t = Current();
    if (count > THREAD_WAIT_OBJECTS && !blocks) KeBugCheckEx(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, 0, 0, 0);
    if (count > MAXIMUM_WAIT_OBJECTS) KeBugCheckEx(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, 0, 0, 0);
    if (!blocks) blocks = t->WaitBlock;
    bool userAlertable = alertable && mode == UserMode;

    Guard lock(DispatcherLock);
    // The wait begins now, with the lock held: the time its time-out counts
    // from and the objects' states it finds are of one moment. Read before
    // the lock, a signal given meanwhile would be found by a wait whose
    // time-out came before it. (A thread suspended at the safe point below
    // keeps this time-out, as a wait its suspension interrupts does.)
    const uint64_t deadline = timeout ? DeadlineFromTimeout(timeout->QuadPart) : NoDeadline;
    // A user-mode wait is a safe point: a suspended thread stops before it
    // and after it, a terminated one ends there.
    if (mode == UserMode && SafePointLocked(lock, t)) return STATUS_THREAD_TERMINATE_PENDING;
    if (userAlertable && !t->UserApcs.empty()) {
        lock.unlock();
        KeDeliverUserApcs();
        return STATUS_USER_APC;
    }
    auto header = [&](ULONG i) { return static_cast<DISPATCHER_HEADER*>(objects[i]); };
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            if (SignaledFor(header(i), t))
                return static_cast<NTSTATUS>((Consume(header(i), t) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + i);
        }
    } else if (count > 0) {
        bool all = true;
        for (ULONG i = 0; i < count && all; i++) all = SignaledFor(header(i), t);
        if (all) {
            bool abandoned = false;
            for (ULONG i = 0; i < count; i++) abandoned |= Consume(header(i), t);
            return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
        }
    }
    NTSTATUS expired = delay ? STATUS_SUCCESS : STATUS_TIMEOUT;
    if (!mayBlock) return expired;

    for (ULONG i = 0; i < count; i++) {
        KWAIT_BLOCK& b = blocks[i];
        b.Thread = t;
        b.Object = objects[i];
        b.NextWaitBlock = i + 1 < count ? &blocks[i + 1] : &blocks[0];
        b.WaitKey = static_cast<USHORT>(i);
        b.WaitType = static_cast<USHORT>(waitType);
        InsertTailList(&header(i)->WaitListHead, &b.WaitListEntry);
    }
    t->WaitBlockList = blocks;
    t->WaitCount = count;
    t->Waiting = TRUE;
    t->WaitSatisfied = FALSE;
    t->Alertable = alertable;
    t->WaitMode = mode;
    BlockLocked(lock, t, deadline);
    if (!t->WaitSatisfied) UnlinkWaitBlocks(t);
    if (mode == UserMode && SafePointLocked(lock, t)) return STATUS_THREAD_TERMINATE_PENDING;
    if (!t->WaitSatisfied) return expired;
    NTSTATUS status = t->WaitStatus;
    if (status == STATUS_USER_APC) {
        lock.unlock();
        KeDeliverUserApcs();
    }
    return status;
}

}  // namespace

// ---- Dispatcher core ----

void ki::UnwaitLocked(KTHREAD* t, NTSTATUS status)
{
    UnlinkWaitBlocks(t);
    t->WaitStatus = status;
    t->WaitSatisfied = TRUE;
    WakeLocked(t);
}

void ki::WaitTestLocked(DISPATCHER_HEADER* object, bool signaledBefore, LONG units)
{
    PLIST_ENTRY head = &object->WaitListHead;
    if (head->Flink == head) return;
    const uint64_t signalAt = SignalTimeLocked();
    uint64_t settled = 0;
    bool settledRead = false;
restart:
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        if (object->SignalState <= 0) return;
        KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        KTHREAD* t = b->Thread;
        // Woken by the clock and not yet run: its time-out ended the wait
        // (the clock wakes a thread only once what was due before its
        // time-out has run). It takes nothing; the signal goes on to the
        // waiters still waiting, so its blocks go now.
        if (!t->Blocker.blocked) {
            UnlinkWaitBlocks(t);
            goto restart;
        }
        // Its time-out came before this signal in machine time, and the
        // clock has not yet ended it (a host that runs the clock late, a
        // thread that signals before the clock gets to the time-out): it
        // ends now, as timed out, and takes nothing. Unless the machine
        // still has something to run from before its time-out (an event, a
        // DPC, an interrupt the host has not got to): that may signal it
        // first, so it stays for the context to settle in machine order,
        // and this signal stays in the object for whoever waits after.
        if (t->Blocker.hasDeadline && t->Blocker.deadline->first < signalAt) {
            if (!settledRead) {
                settled = MachineSettledBeforeLocked();
                settledRead = true;
            }
            if (t->Blocker.deadline->first >= settled) {
                // An object signalled in time already stays in time for
                // it: a late signal on top adds nothing it had to wait for.
                if (b->WaitType == WaitAll && object->Type == DispatcherSemaphore) {
                    // Counted by units: in-time ones beside it stay in time.
                    bool counted = false;
                    for (LateUnit& u : LateUnits())
                        if (u.thread == t && u.key == b->WaitKey) {
                            u.units += units;
                            counted = true;
                        }
                    if (!counted) LateUnits().push_back({t, b->WaitKey, units});
                } else if (b->WaitType == WaitAll) {
                    const uint64_t bit = KeyBit(b->WaitKey);
                    auto late = LateKeys().find(t);
                    const bool lateAlready = late != LateKeys().end() && (late->second & bit);
                    if (!signaledBefore) LateKeys()[t] |= bit;
                    else if (!lateAlready && object->Type == DispatcherSynchronizationEvent) OweLocked(t, bit, signalAt);
                }
                continue;
            }
            t->Blocker.timedOut = true;
            WakeLocked(t);
            UnlinkWaitBlocks(t);
            goto restart;
        }
        if (b->WaitType == WaitAny) {
            if (!SignaledFor(object, t)) continue;
            bool abandoned = Consume(object, t);
            UnwaitLocked(t, static_cast<NTSTATUS>((abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) +
                                                  b->WaitKey));
            goto restart;
        }
        // This object's signal is in time for it; another's that came after
        // its time-out is not.
        uint64_t late = 0;
        bool wasLate = false;
        if (auto it = LateKeys().find(t); it != LateKeys().end()) {
            wasLate = it->second & KeyBit(b->WaitKey);
            it->second &= ~KeyBit(b->WaitKey);
            late = it->second;
        }
        const bool anyHeld = !HeldSignals().empty();
        // A thread's set on top of the in-time signal of a synchronization
        // event, ahead of what the machine has yet to run: in machine order
        // this wait may take the in-time one first, and the late one then
        // stays for whoever waits at its time.
        // (A signal already there that was late for it is the one it takes.)
        if (signaledBefore && !wasLate && object->Type == DispatcherSynchronizationEvent &&
            !(anyHeld && HoldsSignal(t, b->WaitKey))) {
            if (!settledRead) {
                settled = MachineSettledBeforeLocked();
                settledRead = true;
            }
            if (settled < signalAt) OweLocked(t, KeyBit(b->WaitKey), signalAt);
        }
        bool all = true;
        for (ULONG i = 0; i < t->WaitCount && all; i++)
            all = (anyHeld && HoldsSignal(t, i)) || ((late & KeyBit(i)) == 0 && SignaledInTimeFor(t, i));
        if (!all) continue;
        uint64_t owed = 0;
        if (auto it = OwedKeys().find(t); it != OwedKeys().end()) owed = it->second;
        bool abandoned = false;
        for (ULONG i = 0; i < t->WaitCount; i++) {
            auto* taken = static_cast<DISPATCHER_HEADER*>(t->WaitBlockList[i].Object);
            if (anyHeld && HoldsSignal(t, i)) {
                TakeHeldSignalLocked(t, i);
                continue;
            }
            abandoned |= Consume(taken, t);
            if (owed & KeyBit(i)) RestoreOwedSignalLocked(t, taken);
        }
        UnwaitLocked(t, abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0);
        goto restart;
    }
}

void ki::AbandonMutantsLocked(KTHREAD* t)
{
    while (!IsListEmpty(&t->MutantListHead)) {
        KMUTANT* m = CONTAINING_RECORD(RemoveHeadList(&t->MutantListHead), KMUTANT, MutantListEntry);
        m->OwnerThread = nullptr;
        m->Abandoned = TRUE;
        m->Header.SignalState = 1;
        WaitTestLocked(&m->Header);
    }
}

void KiSignalObject(DISPATCHER_HEADER* object, LONG signalState)
{
    Guard lock(DispatcherLock);
    object->SignalState = signalState;
    if (signalState > 0) WaitTestLocked(object);
}

// ---- Events ----

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    InitHeader(&event->Header,
               type == SynchronizationEvent ? DispatcherSynchronizationEvent : DispatcherNotificationEvent,
               sizeof(KEVENT), state ? 1 : 0);
}

namespace {

LONG SetEventLocked(PRKEVENT event)
{
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    if (old == 0) {
        WaitTestLocked(&event->Header);
    } else if (!IsListEmpty(&event->Header.WaitListHead)) {
        // Set already, with waiters still linked: a later thread's signal
        // was left for waiters the machine had yet to settle. This one
        // (from before it in machine time) goes to them first, and the
        // later one stays.
        WaitTestLocked(&event->Header, true);
        event->Header.SignalState = 1;
    }
    return old;
}

}  // namespace

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    CheckSignalIrql(event);
    Guard lock(DispatcherLock);
    return SetEventLocked(event);
}

void ki::SetEventAfter(PRKEVENT event, void (*report)(void*), void* context)
{
    CheckSignalIrql(event);
    Guard lock(DispatcherLock);
    report(context);
    SetEventLocked(event);
}

LONG KeResetEvent(PRKEVENT event)
{
    CheckSignalIrql(event);
    Guard lock(DispatcherLock);
    LONG old = event->Header.SignalState;
    HoldInTimeSignalLocked(&event->Header, false);
    event->Header.SignalState = 0;
    return old;
}

// Without waiters a plain store; with waiters linked it clears as a reset
// does, so a thread's late clear leaves an in-time signal to them.
void KeClearEvent(PRKEVENT event)
{
    PLIST_ENTRY head = &event->Header.WaitListHead;
    if (__atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE) == head) {
        __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
        return;
    }
    Guard lock(DispatcherLock);
    HoldInTimeSignalLocked(&event->Header, false);
    event->Header.SignalState = 0;
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    CheckSignalIrql(event);
    Guard lock(DispatcherLock);
    LONG old = event->Header.SignalState;
    if (old == 0) {
        event->Header.SignalState = 1;
        WaitTestLocked(&event->Header);
    } else {
        HoldInTimeSignalLocked(&event->Header, true);
    }
    event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(PRKEVENT event) { return __atomic_load_n(&event->Header.SignalState, __ATOMIC_SEQ_CST); }

// ---- Semaphores ----

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    InitHeader(&semaphore->Header, DispatcherSemaphore, sizeof(KSEMAPHORE), count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    CheckSignalIrql(semaphore);
    Guard lock(DispatcherLock);
    LONG old = semaphore->Header.SignalState;
    LONG next = static_cast<LONG>(static_cast<ULONG>(old) + static_cast<ULONG>(adjustment));
    if (next > semaphore->Limit || next < old) {
        // ExRaiseStatus leaves by a non-local jump: nothing may stay locked.
        lock.unlock();
        ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    semaphore->Header.SignalState = next;
    // With a count already, waiters may still be linked that a later
    // thread's release was left beside for the machine to settle.
    if (next > 0) WaitTestLocked(&semaphore->Header, old > 0, adjustment);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    return __atomic_load_n(&semaphore->Header.SignalState, __ATOMIC_SEQ_CST);
}

// ---- Mutexes and mutants ----

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    InitHeader(&mutex->Header, DispatcherMutant, sizeof(KMUTANT), 1);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
    mutex->MutantListEntry.Flink = mutex->MutantListEntry.Blink = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    CheckSignalIrql(mutex);
    KTHREAD* t = Current();
    LONG previous = 0;
    {
        Guard lock(DispatcherLock);
        if (ReleaseMutantLocked(mutex, t, &previous)) return previous;
    }
    NotOwner(mutex);
}

LONG KeReadStateMutex(PRKMUTEX mutex) { return __atomic_load_n(&mutex->Header.SignalState, __ATOMIC_SEQ_CST); }

void KeInitializeMutant(PKMUTANT mutant, BOOLEAN initialOwner)
{
    InitHeader(&mutant->Header, DispatcherMutant, sizeof(KMUTANT), 1);
    mutant->OwnerThread = nullptr;
    mutant->Abandoned = FALSE;
    mutant->ApcDisable = 0;
    mutant->MutantListEntry.Flink = mutant->MutantListEntry.Blink = nullptr;
    if (initialOwner) {
        KTHREAD* t = Current();
        Guard lock(DispatcherLock);
        Consume(&mutant->Header, t);
    }
}

NTSTATUS KeReleaseMutant(PKMUTANT mutant, PLONG previousCount)
{
    KTHREAD* t = Current();
    Guard lock(DispatcherLock);
    LONG previous = 0;
    if (!ReleaseMutantLocked(mutant, t, &previous)) return STATUS_MUTANT_NOT_OWNED;
    if (previousCount) *previousCount = previous;
    return STATUS_SUCCESS;
}

// ---- Waits ----

// The common wait, with a trace line before and after when waits are traced.
NTSTATUS TracedWait(ULONG count, PVOID objects[], WAIT_TYPE waitType, KPROCESSOR_MODE mode, BOOLEAN alertable,
                    PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks, bool delay)
{
    if (!KdTracing(KD_TRACE_WAIT)) return Wait(count, objects, waitType, mode, alertable, timeout, blocks, delay);
    PVOID first = count != 0 ? objects[0] : nullptr;
    KdTraceWaitBegin(count, first, delay);
    NTSTATUS status = Wait(count, objects, waitType, mode, alertable, timeout, blocks, delay);
    KdTraceWaitEnd(first, status);
    return status;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout)
{
    PVOID objects[1] = {object};
    return TracedWait(1, objects, WaitAny, mode, alertable, timeout, nullptr, false);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray)
{
    if (count == 0) return STATUS_INVALID_PARAMETER;
    return TracedWait(count, objects, waitType, mode, alertable, timeout, waitBlockArray, false);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    if (!interval) return STATUS_INVALID_PARAMETER;
    return TracedWait(0, nullptr, WaitAny, mode, alertable, interval, nullptr, true);
}
