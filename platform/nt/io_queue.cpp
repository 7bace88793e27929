// I/O manager: kernel device queues and the start-I/O discipline built on
// the device's own queue (one packet at a time in StartIo, cancelable
// packets taken out under the cancel spin lock).
#include "io_internal.h"
#include "ke_internal.h"

using ki::AcquireSpinRaiseToDpc;
using ki::ReleaseSpinLower;

// Leaves the queue idle, with Busy FALSE and an empty list, so the first insert after this is
// started at once rather than queued.
void KeInitializeDeviceQueue(PKDEVICE_QUEUE queue)
{
    queue->Type = 0x14;
    queue->Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&queue->DeviceListHead);
    KeInitializeSpinLock(&queue->Lock);
    queue->Busy = FALSE;
}

// Returns FALSE when the queue was idle. The entry is then left off the list, Busy becomes TRUE,
// and the caller must start that entry itself. TRUE means the entry was appended to wait its turn.
// Inserted records the same answer for KeRemoveEntryDeviceQueue.
BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry)
{
    const KIRQL irql = AcquireSpinRaiseToDpc(&queue->Lock);
    BOOLEAN inserted = queue->Busy;
    if (inserted) InsertTailList(&queue->DeviceListHead, &entry->DeviceListEntry);
    else queue->Busy = TRUE;
    entry->Inserted = inserted;
    ReleaseSpinLower(&queue->Lock, irql);
    return inserted;
}

BOOLEAN KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry, ULONG sortKey)
{
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    entry->SortKey = sortKey;
    BOOLEAN inserted = queue->Busy;
    if (inserted) {
        // After every entry with a key not above this one: equal keys stay FIFO.
        PLIST_ENTRY e = queue->DeviceListHead.Flink;
        while (e != &queue->DeviceListHead &&
               CONTAINING_RECORD(e, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey <= sortKey)
            e = e->Flink;
        // InsertTailList on e links the entry just before e. With keys 1, 3, 3, 5, a new 3 goes
        // between the second 3 and the 5. With no larger key, e is the list head and the entry
        // goes last.
        InsertTailList(e, &entry->DeviceListEntry);
    } else {
        queue->Busy = TRUE;
    }
    entry->Inserted = inserted;
    KeReleaseSpinLock(&queue->Lock, irql);
    return inserted;
}

// An empty list means the device has no more work: Busy drops to FALSE and null is returned, so
// the next insert starts at once. Otherwise Busy stays TRUE for the entry handed out.
PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE queue)
{
    const KIRQL irql = AcquireSpinRaiseToDpc(&queue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&queue->DeviceListHead)) {
        queue->Busy = FALSE;
    } else {
        entry = CONTAINING_RECORD(RemoveHeadList(&queue->DeviceListHead), KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    ReleaseSpinLower(&queue->Lock, irql);
    return entry;
}

PKDEVICE_QUEUE_ENTRY KeRemoveByKeyDeviceQueue(PKDEVICE_QUEUE queue, ULONG sortKey)
{
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    // As in KeRemoveDeviceQueue, an empty list clears Busy and yields null.
    if (IsListEmpty(&queue->DeviceListHead)) {
        queue->Busy = FALSE;
    } else {
        // The first entry at or above the key; past the end, wrap to the first.
        PLIST_ENTRY e = queue->DeviceListHead.Flink;
        while (e != &queue->DeviceListHead &&
               CONTAINING_RECORD(e, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey < sortKey)
            e = e->Flink;
        // With keys 2, 5, 9, a key of 6 takes 9. A key of 10 runs off the end and wraps to take 2.
        if (e == &queue->DeviceListHead) e = queue->DeviceListHead.Flink;
        RemoveEntryList(e);
        entry = CONTAINING_RECORD(e, KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    return entry;
}

// Takes out an entry still waiting in the list and reports whether it was there. An entry already
// handed out, or started at once, has Inserted FALSE and is left alone. Busy is not changed, even
// if the list becomes empty.
BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE queue, PKDEVICE_QUEUE_ENTRY entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    BOOLEAN was = entry->Inserted;
    if (was) {
        RemoveEntryList(&entry->DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    return was;
}

void IoStartPacket(PDEVICE_OBJECT device, PIRP irp, PULONG key, PDRIVER_CANCEL cancelFunction)
{
    KIRQL oldIrql, cancelIrql;
    // IRQL stays at DISPATCH_LEVEL for the whole call, so DriverStartIo below runs at that level.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    IoAcquireCancelSpinLock(&cancelIrql);
    // The routine is set under the cancel spin lock and before the insert, so it is in place
    // before the packet can be seen in the queue.
    if (cancelFunction) IoSetCancelRoutine(irp, cancelFunction);
    PKDEVICE_QUEUE_ENTRY entry = &irp->Tail.Overlay.DeviceQueueEntry;
    BOOLEAN queued = key ? KeInsertByKeyDeviceQueue(&device->DeviceQueue, entry, *key)
                         : KeInsertDeviceQueue(&device->DeviceQueue, entry);
    // On an idle queue the packet becomes CurrentIrp and goes straight to DriverStartIo after the
    // cancel lock is released. The queue stays Busy until StartNext finds it empty.
    if (!queued) {
        device->CurrentIrp = irp;
        IoReleaseCancelSpinLock(cancelIrql);
        device->DriverObject->DriverStartIo(device, irp);
    } else if (cancelFunction && irp->Cancel) {
        // Cancelled while it was being queued: the routine takes it out
        // again (with the lock held, which it releases).
        irp->CancelIrql = cancelIrql;
        // The routine is cleared before it is called so it runs once for this packet. It gets the
        // saved IRQL through CancelIrql.
        IoSetCancelRoutine(irp, nullptr);
        cancelFunction(device, irp);
    } else {
        IoReleaseCancelSpinLock(cancelIrql);
    }
    KeLowerIrql(oldIrql);
}

// Clears CurrentIrp, takes the next entry (by key when one is given) and hands its IRP to
// DriverStartIo. When cancelable is set, the removal happens under the cancel spin lock, which is
// released before StartIo runs. An empty queue leaves CurrentIrp null and the queue idle.
static void StartNext(PDEVICE_OBJECT device, BOOLEAN cancelable, const ULONG* key)
{
    KIRQL cancelIrql = 0;
    if (cancelable) IoAcquireCancelSpinLock(&cancelIrql);
    device->CurrentIrp = nullptr;
    PKDEVICE_QUEUE_ENTRY entry =
        key ? KeRemoveByKeyDeviceQueue(&device->DeviceQueue, *key) : KeRemoveDeviceQueue(&device->DeviceQueue);
    if (!entry) {
        if (cancelable) IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    // The queue entry is embedded in the IRP, so the IRP is recovered from the entry's address.
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
    device->CurrentIrp = irp;
    if (cancelable) IoReleaseCancelSpinLock(cancelIrql);
    device->DriverObject->DriverStartIo(device, irp);
}

void IoStartNextPacket(PDEVICE_OBJECT device, BOOLEAN cancelable) { StartNext(device, cancelable, nullptr); }
void IoStartNextPacketByKey(PDEVICE_OBJECT device, BOOLEAN cancelable, ULONG key)
{
    // The key is passed by address so StartNext can tell a keyed call (non-null) from an unkeyed
    // one.
    StartNext(device, cancelable, &key);
}
