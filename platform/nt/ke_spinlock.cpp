// IRQL (per host thread) and spin locks. A KSPIN_LOCK word holds its
// owner's KTHREAD while held. Relies on the clock for contended spins: a
// spinner waiting on a thread that stalls in virtual time must not keep
// time from moving.
#include <thread>

#include "ke_internal.h"
#include "nt_ex.h"

namespace ki {

// Each host thread keeps its own level; the raise and lower calls below only check it against the
// rules and record it.
thread_local KIRQL CurrentIrql = PASSIVE_LEVEL;
thread_local bool OnInterruptContext = false;
std::atomic<int> InterruptsDeferred{0};

namespace {

// A held lock word is the holder's KTHREAD address, so zero means free and any other value names
// the owner.
inline ULONG_PTR Owner() { return reinterpret_cast<ULONG_PTR>(Current()); }

// Waiting goes through three stages: 2000 pause-spins; then, on the interrupt context, endless
// tries with ContextSpinStep between them; otherwise a spin registered with the clock that yields
// the host thread between tries.
[[gnu::noinline]] void SpinContended(PKSPIN_LOCK lock, ULONG_PTR me)
{
    for (int i = 0; i < 2000; i++) {
        __builtin_ia32_pause();
        ULONG_PTR expected = 0;
        // The plain load comes first so that a held lock is only read and no exchange is
        // attempted.
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
    }
    if (OnInterruptContext) {
        for (;;) {
            ULONG_PTR expected = 0;
            if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            ContextSpinStep();
        }
    }
    KTHREAD* self = reinterpret_cast<KTHREAD*>(me);
    // Counts this thread as blocked on the lock, so time can move while the holder stalls; the
    // result says whether it was counted, and SpinBlockEnd undoes it once the lock is won.
    bool counted = SpinBlockBegin(lock);
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
        // A release counted this thread again but another took the lock.
        if (counted && !self->Blocker.spinning.load(std::memory_order_relaxed)) counted = SpinBlockBegin(lock);
        std::this_thread::yield();
    }
    SpinBlockEnd();
}

}  // namespace

bool TryAcquireSpinRaw(PKSPIN_LOCK lock)
{
    ULONG_PTR expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, Owner(), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void AcquireSpinContended(PKSPIN_LOCK lock, ULONG_PTR me, ULONG_PTR holder)
{
    // A lock this thread already holds would never come free, so that case bug-checks instead of
    // spinning.
    if (holder == me) KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), me, 0, 0);
    SpinContended(lock, me);
}

void SpinNotOwned(PKSPIN_LOCK lock, ULONG_PTR holder, ULONG_PTR me)
{
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), holder, me, 0);
}

void SpinIrqlTooHigh(PKSPIN_LOCK lock, KIRQL current)
{
    KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, current, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(lock), 0);
}

void IrqlNotLower(KIRQL current, KIRQL requested)
{
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, current, requested, 0, 0);
}

}  // namespace ki

using namespace ki;

// An equal level is allowed; only a lower one bug-checks, and the old level is handed back before
// the change.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    KIRQL current = CurrentIrql;
    if (newIrql < current) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, current, newIrql, 0, 0);
    *oldIrql = current;
    CurrentIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    KIRQL current = CurrentIrql;
    if (newIrql > current) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, current, newIrql, 0, 0);
    CurrentIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) { return AcquireSpinRaiseToDpc(lock); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = AcquireSpinRaiseToDpc(lock); }

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) { ReleaseSpinLower(lock, oldIrql); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    KIRQL current = CurrentIrql;
    // The lock is taken without raising the level, so the caller must already be at DISPATCH_LEVEL
    // or higher.
    if (current < DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, current, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(lock), 0);
    AcquireSpinRaw(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { ReleaseSpinRaw(lock); }

// Queued locks are plain spin locks here: the handle only records the lock and the level to
// restore, and the release reads both back from it.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->Lock = lock;
    handle->OldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) { KeReleaseSpinLock(handle->Lock, handle->OldIrql); }

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->Lock = lock;
    // The level is recorded, but the release from DPC level never restores it.
    handle->OldIrql = CurrentIrql;
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) { ReleaseSpinRaw(handle->Lock); }
