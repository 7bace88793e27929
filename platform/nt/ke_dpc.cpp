// Deferred procedure calls: one machine-wide queue (DispatcherLock) drained
// in order by the interrupt context at DISPATCH_LEVEL after interrupts.
#include "kd_trace.h"
#include "ke_internal.h"
#include "nt_ex.h"

#include <algorithm>
#include <unordered_map>

using namespace ki;

LIST_ENTRY ki::DpcQueue{&ki::DpcQueue, &ki::DpcQueue};

namespace {

enum : UCHAR { DpcObjectType = 0x13 };

// The machine time each queued DPC was queued at (DispatcherLock): its
// routine's signals belong to that time, not to when a late host runs it.
// Never destroyed: the context may still run while the process exits.
std::unordered_map<PKDPC, uint64_t>& QueuedAt()
{
    static auto* queuedAt = new std::unordered_map<PKDPC, uint64_t>;
    return *queuedAt;
}

void SetFlushEvent(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE); }

}  // namespace

BOOLEAN ki::InsertQueueDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2)
{
    if (dpc->DpcData) return FALSE;
    dpc->DpcData = 1;
    // Charged to the interrupt (or DPC) that queued it; Number is free here,
    // with one processor.
    dpc->Number = OnInterruptContext ? RunTimeSource : 0;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    QueuedAt()[dpc] = SignalTimeLocked();
    if (dpc->Importance == HighImportance)
        InsertHeadList(&DpcQueue, &dpc->DpcListEntry);
    else
        InsertTailList(&DpcQueue, &dpc->DpcListEntry);
    KickContextLocked();
    return TRUE;
}

void ki::RunDpcLocked(Guard& lock)
{
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&DpcQueue), KDPC, DpcListEntry);
    // Copied before the routine runs: once dequeued the DPC may be queued
    // again (or freed) by anyone, including its own routine.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, arg1 = dpc->SystemArgument1, arg2 = dpc->SystemArgument2;
    USHORT source = dpc->Number;
    dpc->DpcData = 0;
    uint64_t queuedAt = 0;
    if (auto node = QueuedAt().extract(dpc)) queuedAt = node.mapped();
    lock.unlock();
    CurrentIrql = DISPATCH_LEVEL;
    if (KdTracing(KD_TRACE_DPC)) KdTraceDpc(dpc, reinterpret_cast<PVOID>(routine));
    const RunTimeStamp started = RunTimeNow();
    RunTimeSource = source;
    const uint64_t outerTime = SwapSignalTime(queuedAt);
    routine(dpc, context, arg1, arg2);
    SwapSignalTime(outerTime);
    RunTimeSource = 0;
    AccountDpc(source, started);
    if (CurrentIrql != DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, CurrentIrql, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(routine), 0);
    lock.lock();
}

uint64_t ki::EarliestQueuedDpcLocked()
{
    uint64_t earliest = NoDeadline;
    for (const auto& [dpc, at] : QueuedAt()) earliest = std::min(earliest, at);
    return earliest;
}

void ki::ClearDpcQueueLocked()
{
    while (!IsListEmpty(&DpcQueue)) CONTAINING_RECORD(RemoveHeadList(&DpcQueue), KDPC, DpcListEntry)->DpcData = 0;
    QueuedAt().clear();
}

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    dpc->Type = DpcObjectType;
    dpc->Importance = MediumImportance;
    dpc->Number = 0;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->DpcData = 0;
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = static_cast<UCHAR>(importance); }

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2)
{
    Guard lock(DispatcherLock);
    return InsertQueueDpcLocked(dpc, arg1, arg2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    Guard lock(DispatcherLock);
    if (!dpc->DpcData) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = 0;
    QueuedAt().erase(dpc);
    return TRUE;
}

void KeFlushQueuedDpcs()
{
    if (OnInterruptContext || CurrentIrql >= DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, CurrentIrql, 0, 0, 0);
    {
        Guard lock(DispatcherLock);
        if (!ClockRunningLocked()) return;  // no context: nothing will run them
    }
    // A marker queued behind everything queued so far: when it runs, they
    // have run (the context runs one DPC at a time).
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC marker;
    KeInitializeDpc(&marker, SetFlushEvent, &done);
    KeSetImportanceDpc(&marker, LowImportance);
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}
