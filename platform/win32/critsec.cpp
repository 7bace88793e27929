// Critical sections: recursive process-local locks. The fast path is one
// interlocked operation; a contended Enter waits on a kernel event made on
// first contention, so a blocked thread is a waiting thread to the machine
// clock (virtual time moves on while it waits).
//
// LockCount is -1 when free and counts the owner plus waiters less one.
// The event only wakes a waiter: ownership is taken by swapping the owner
// word from nobody to the waiter, and a waiter that loses the swap waits
// again. A stray signal therefore costs one extra look, never a second
// owner, which lets a waiter give up its place safely: a thread ended
// while it waits (its process ended) takes itself out of the count and
// passes on any signal it may have taken, so the others are still woken.
//
// A machine's simulated processes share one address space, so a section in
// a library's globals is entered from several handle tables: a handle made
// in one process names nothing (or another object) in the next. The event
// is therefore one named object, and each process that waits or wakes opens
// its own handle to it, kept in the section's record (where DebugInfo
// points). In a served client every section stays in its one process.
#include "w32_internal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

HANDLE OwnerToken() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

struct SectionRecord {
    ULONG serial;  // names the section's event, unique among the sections this program made
    std::mutex lock;  // guards handles; never held across a system call
    std::vector<std::pair<ULONG, HANDLE>> handles;  // process id -> that process's handle to the event
};

SectionRecord* RecordOf(LPCRITICAL_SECTION cs)
{
    auto* record = static_cast<SectionRecord*>(cs->DebugInfo);
    if (!record) {
        std::fprintf(stderr, "win32: critical section %p used before it was initialised or after it was deleted\n",
                     static_cast<void*>(cs));
        std::abort();
    }
    return record;
}

HANDLE KnownEvent(SectionRecord* record, ULONG process)
{
    std::lock_guard<std::mutex> hold(record->lock);
    for (const auto& [owner, handle] : record->handles)
        if (owner == process) return handle;
    return nullptr;
}

// A new handle of the calling process to the section's event.
HANDLE OpenSectionEvent(LPCRITICAL_SECTION cs, SectionRecord* record)
{
    // The program's own process id keeps two served clients' sections apart.
    const std::string text = "CriticalSection." + std::to_string(getpid()) + "." + std::to_string(record->serial);
    w32::NtName name;
    name.Set(u"\\BaseNamedObjects\\" + std::u16string(text.begin(), text.end()), OBJ_OPENIF);
    HANDLE made = nullptr;
    NTSTATUS status = NtCreateEvent(&made, EVENT_ALL_ACCESS, &name.oa, SynchronizationEvent, FALSE);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "win32: critical section %p: no event for a contended wait (%s)\n",
                     static_cast<void*>(cs), NtStatusName(status));
        std::abort();
    }
    return made;
}

HANDLE LockEvent(LPCRITICAL_SECTION cs)
{
    SectionRecord* record = RecordOf(cs);
    const ULONG process = w32::CurrentProcessId();
    if (HANDLE known = KnownEvent(record, process)) return known;
    HANDLE made = OpenSectionEvent(cs, record);
    {
        std::lock_guard<std::mutex> hold(record->lock);
        for (const auto& [owner, handle] : record->handles)
            if (owner == process) {
                NtClose(made);  // another thread of this process opened it first
                return handle;
            }
        record->handles.emplace_back(process, made);
    }
    HANDLE expected = nullptr;  // the first process's handle, for a debugger's eyes
    __atomic_compare_exchange_n(&cs->LockSemaphore, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return made;
}

ULONG NextSerial()
{
    static ULONG serial = 0;
    return __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Never NULL in an initialised section: programs and debuggers take a
    // NULL one for a section never initialised or already deleted.
    auto* record = new SectionRecord;
    record->serial = NextSerial();
    lpCriticalSection->DebugInfo = record;
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = nullptr;
    lpCriticalSection->SpinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    InitializeCriticalSection(lpCriticalSection);
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

namespace {

bool TakeOwnership(LPCRITICAL_SECTION cs, HANDLE me)
{
    HANDLE nobody = nullptr;
    return __atomic_compare_exchange_n(&cs->OwningThread, &nobody, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Wakes one waiter if anyone still counts on the section.
void WakeAWaiterIfAny(LPCRITICAL_SECTION cs, LONG lockCountAfter)
{
    if (lockCountAfter >= 0) NtSetEvent(LockEvent(cs), nullptr);
}

// The contended Enter: counted in LockCount already, it waits until it
// wins the owner word. A thread ended meanwhile leaves by an exception
// through the wait; it leaves the count and wakes another in its place,
// since the signal it may have consumed was the only one.
void WaitForOwnership(LPCRITICAL_SECTION cs, HANDLE me)
{
    HANDLE event = nullptr;
    // A wake can still be lost: a waiter ended with its process may have
    // taken the only one after its process's handles went, so it cannot
    // pass it on. Each waiter therefore looks at the owner word again now
    // and then, in machine time, as well as when woken.
    LARGE_INTEGER lookAgain;
    lookAgain.QuadPart = -100 * 10000LL;  // 100 ms
    try {
        // Opening the event is itself a call a served thread can end in,
        // and the thread is counted already: it is inside the guard too.
        event = LockEvent(cs);
        while (!TakeOwnership(cs, me)) {
            NTSTATUS status = NtWaitForSingleObject(event, FALSE, &lookAgain);
            if (status != STATUS_WAIT_0 && status != STATUS_TIMEOUT) {
                std::fprintf(stderr, "win32: critical section %p: wait failed (%s)\n", static_cast<void*>(cs),
                             NtStatusName(status));
                std::abort();
            }
        }
    } catch (...) {
        // Its own handle may be gone with its process: then the others
        // find the owner word free at their next look.
        if (__atomic_sub_fetch(&cs->LockCount, 1, __ATOMIC_RELEASE) >= 0 && event) NtSetEvent(event, nullptr);
        throw;
    }
}

}  // namespace

void EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    HANDLE me = OwnerToken();
    if (__atomic_add_fetch(&cs->LockCount, 1, __ATOMIC_ACQUIRE) != 0 && cs->OwningThread == me) {
        cs->RecursionCount++;
        return;
    }
    // Counted first and uncontended, the owner word is still taken by the
    // swap: a waiter counted just after may look at it before we write it.
    if (!TakeOwnership(cs, me)) WaitForOwnership(cs, me);
    cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    HANDLE me = OwnerToken();
    LONG expected = -1;
    if (__atomic_compare_exchange_n(&cs->LockCount, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        if (TakeOwnership(cs, me)) {
            cs->RecursionCount = 1;
            return TRUE;
        }
        // A waiter counted just after us took the owner word first; its
        // Leave wakes whoever else waits.
        __atomic_sub_fetch(&cs->LockCount, 1, __ATOMIC_RELEASE);
        return FALSE;
    }
    if (cs->OwningThread == me) {
        __atomic_add_fetch(&cs->LockCount, 1, __ATOMIC_RELAXED);
        cs->RecursionCount++;
        return TRUE;
    }
    return FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    if (cs->OwningThread != OwnerToken()) {
        // A real system corrupts the lock silently here; stop instead.
        std::fprintf(stderr, "win32: critical section %p left by a thread that does not own it\n",
                     static_cast<void*>(cs));
        std::abort();
    }
    if (--cs->RecursionCount > 0) {
        __atomic_sub_fetch(&cs->LockCount, 1, __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELEASE);
    WakeAWaiterIfAny(cs, __atomic_sub_fetch(&cs->LockCount, 1, __ATOMIC_RELEASE));
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    if (auto* record = static_cast<SectionRecord*>(cs->DebugInfo)) {
        // Only this process's handle can be closed here; another process's
        // handle to the event goes with that process.
        if (HANDLE own = KnownEvent(record, w32::CurrentProcessId())) NtClose(own);
        delete record;
    }
    cs->LockSemaphore = nullptr;
    cs->DebugInfo = nullptr;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
}
