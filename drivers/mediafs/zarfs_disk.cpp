// Disk access through the board driver: binding to \Device\Zar<card>, the
// board's start-up requests, plain block reads and writes, reads that check
// an entry's checksum and writes that verify, both with retries and at most
// 20 disk-error log entries per card, and block moves through the board's
// staging memory.
//
// Every disk request completes with success at the board driver; its outcome
// is in the record that comes back. A request succeeded only when the
// record's status byte is 0 and its first block advanced over the whole
// count, so a command that never reached its status phase, or a staged
// transfer that stopped part-way, counts as failed.

#include <cstdio>

#include "zarfs_backup.h"
#include "zarfs_eventlog.h"
#include "zarfs_hw.h"

namespace {

// Tag on every pool block this code allocates and frees: pending requests, scratch buffers and
// fresh verify buffers.
constexpr ULONG kPoolTag = ZarFsTag("Ifs ");
// Negative, so it is a relative wait in 100 ns units; used as the limit for both start-up
// requests.
constexpr LONGLONG kStartUpWait = -300000000LL;  // 30 s

// A request sent to the board driver, with the event, status block and
// output it completes into. Kept apart from the caller's stack so that a
// request whose wait ran out can complete into it later.
struct ZARFS_PENDING_REQUEST {
    // Links the record into the context's Orphans list, and only after its wait timed out.
    LIST_ENTRY Link;
    // A notification event that stays signalled once the IRP completes, so SweepOrphans can test
    // it again and again with KeReadStateEvent.
    KEVENT Done;
    // The status block the board driver's completion writes into; read only after Done is
    // signalled.
    IO_STATUS_BLOCK Iosb;
    ULONG OutLength;
    // The output area runs past the end of the struct, sized by NewPending to OutLength bytes.
    UCHAR Out[1];
};

// Returns null when pool is short; the caller then fails with STATUS_INSUFFICIENT_RESOURCES before
// building any IRP.
ZARFS_PENDING_REQUEST* NewPending(ULONG outLength)
{
    auto* p = static_cast<ZARFS_PENDING_REQUEST*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ZARFS_PENDING_REQUEST) + outLength, kPoolTag));
    if (p == nullptr) return nullptr;
    // Clears only the header; the output area after it is left for the board driver to fill.
    RtlZeroMemory(p, sizeof *p);
    KeInitializeEvent(&p->Done, NotificationEvent, FALSE);
    p->OutLength = outLength;
    return p;
}

// Frees the abandoned requests that have completed since; with 'wait', gives
// each of the others up to 5 s first. One that never completes stays
// allocated, so the board driver can still complete into it.
void SweepOrphans(ZARFS_HW_CONTEXT* ctx, bool wait)
{
    // A fast mutex guards the list, because ZarFsHwDevIOCTL appends to it and every later call
    // sweeps it.
    ExAcquireFastMutex(&ctx->OrphansLock);
    PLIST_ENTRY e = ctx->Orphans.Flink;
    while (e != &ctx->Orphans) {
        auto* p = CONTAINING_RECORD(e, ZARFS_PENDING_REQUEST, Link);
        e = e->Flink;
        // With wait set, a still-pending record is given up to 5 s (a relative 100 ns value)
        // before its state is checked again below.
        if (wait && KeReadStateEvent(&p->Done) == 0) {
            LARGE_INTEGER limit;
            limit.QuadPart = -50000000LL;
            KeWaitForSingleObject(&p->Done, Executive, KernelMode, FALSE, &limit);
        }
        // Only a signalled record is freed. An unsignalled one stays on the list for a later
        // sweep.
        if (KeReadStateEvent(&p->Done) != 0) {
            RemoveEntryList(&p->Link);
            ExFreePoolWithTag(p, kPoolTag);
        }
    }
    ExReleaseFastMutex(&ctx->OrphansLock);
}

// Sends one read or write to the board with no timeout. callerValue goes into OwnsScsi;
// ZarFsHwMoveBlocks passes 1 while it holds the acquire.
NTSTATUS SendDiskRequest(ZARFS_HW_CONTEXT* ctx, ULONG operation, ULONG id, ULONG first, ULONG count, PVOID buffer,
                         ULONG callerValue)
{
    ZAR_DISK_REQUEST r{};
    r.Operation = operation;
    r.TargetId = id;
    r.FirstBlock = first;
    r.BlockCount = count;
    r.AccessMode = ZAR_DISK_ACCESS_STAGED;
    r.OwnsScsi = callerValue;
    r.UserBuffer = ULONG(reinterpret_cast<ULONG_PTR>(buffer));
    // A null buffer sends a zero length, so the data stays in the board's staging memory;
    // ZarFsHwMoveBlocks relies on this.
    r.UserBufferLength = buffer != nullptr ? count * ZARFS_BLOCK : 0;
    NTSTATUS status = ZarFsHwDevIOCTL(ctx, IOCTL_ZAR_DISK_REQUEST, &r, sizeof r, &r, sizeof r, nullptr);
    // Maps a STATUS_TIMEOUT from the board call to the driver's own timed-out status, as the
    // start-up path does.
    if (status == STATUS_TIMEOUT) return ZARFS_STATUS_TIMED_OUT;
    if (!NT_SUCCESS(status)) return status;
    if (r.ScsiStatus != 0 || r.FirstBlock != first + count) return STATUS_IO_DEVICE_ERROR;
    return STATUS_SUCCESS;
}

// One disk-error entry, while fewer than 20 were made for the card.
// 'transfer' failures name the direction; checksum and verify failures
// carry the first 40 bytes of the buffer concerned.
void LogDiskError(ZARFS_HW_CONTEXT* ctx, ULONG messageId, NTSTATUS status, const char* direction, ULONG id,
                  ULONG first, ULONG kind, ULONG failedTries, const void* dump)
{
    // The counter is raised first and lowered again when over the limit. Racing callers cannot add
    // entries beyond ZARFS_MAX_DISK_ERROR_ENTRIES, and the count stays at the limit.
    if (InterlockedIncrement(&ctx->DiskErrorEntries) > LONG(ZARFS_MAX_DISK_ERROR_ENTRIES)) {
        InterlockedDecrement(&ctx->DiskErrorEntries);
        return;
    }
    char idText[12], blockText[12], retries[12];
    std::snprintf(idText, sizeof idText, "%lu", static_cast<unsigned long>(id));
    std::snprintf(blockText, sizeof blockText, "%lu", static_cast<unsigned long>(first));
    // Reports retries rather than tries: 3 failed tries log as 2. Every caller passes a nonzero
    // count.
    std::snprintf(retries, sizeof retries, "%lu", static_cast<unsigned long>(failedTries - 1));
    const char* kindName = ZarFsEntryKindName(kind);
    // A transfer failure has a direction and no dump. The other branch attaches 40 bytes of 'dump'
    // as binary data.
    if (direction != nullptr)
        ZarFsGlobLogEvent(ctx->LogObject, messageId, status, nullptr, 0, direction, idText, blockText, kindName,
                          retries, static_cast<const char*>(nullptr));
    else
        ZarFsGlobLogEvent(ctx->LogObject, messageId, status, dump, USHORT(dump ? 40 : 0), idText, blockText,
                          kindName, retries, static_cast<const char*>(nullptr));
}

}  // namespace

// The locks are synchronization events that start signalled, so waiting takes the lock and
// KeSetEvent releases it for one waiter. There is no timeout.
void ZarFsHwLock(PKEVENT lock) { KeWaitForSingleObject(lock, Executive, KernelMode, FALSE, nullptr); }
void ZarFsHwUnlock(PKEVENT lock) { KeSetEvent(lock, 0, FALSE); }

// Takes all three scratch locks in a fixed order. Releasing them in reverse keeps this consistent
// with callers that hold only some of them.
void ZarFsHwObtainSCSIScratchLock(ZARFS_HW_CONTEXT* ctx)
{
    ZarFsHwLock(&ctx->EntryLock);
    ZarFsHwLock(&ctx->FileLock);
    ZarFsHwLock(&ctx->VerifyLock);
}

void ZarFsHwReleaseSCSIScratchLock(ZARFS_HW_CONTEXT* ctx)
{
    ZarFsHwUnlock(&ctx->VerifyLock);
    ZarFsHwUnlock(&ctx->FileLock);
    ZarFsHwUnlock(&ctx->EntryLock);
}

// Every request to the board goes through here. Orphans are swept first, and completion is routed
// into a heap record so a timed-out request never writes into a freed stack. A null timeout waits
// without limit.
NTSTATUS ZarFsHwDevIOCTL(ZARFS_HW_CONTEXT* ctx, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                         PLARGE_INTEGER timeout)
{
    SweepOrphans(ctx, false);
    InterlockedIncrement(&ctx->RequestsSent);
    ZARFS_PENDING_REQUEST* p = NewPending(outLength);
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The event and status block belong to the pending record, so completion lands in the record
    // and not in this frame.
    PIRP irp = IoBuildDeviceIoControlRequest(code, ctx->BoardDevice, in, inLength, outLength ? p->Out : nullptr,
                                             outLength, FALSE, &p->Done, &p->Iosb);
    if (irp == nullptr) {
        ExFreePoolWithTag(p, kPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The board device is addressed through the file object opened by ZarFsHwGetZARDeviceObject.
    IoGetNextIrpStackLocation(irp)->FileObject = ctx->BoardFile;
    NTSTATUS status = IoCallDriver(ctx->BoardDevice, irp);
    if (status == STATUS_PENDING) {
        // Only a pending IRP is waited on. A synchronous completion keeps the status IoCallDriver
        // returned.
        NTSTATUS wait = KeWaitForSingleObject(&p->Done, Executive, KernelMode, FALSE, timeout);
        if (wait == STATUS_TIMEOUT) {
            // Still at the board driver: it completes into the record later.
            ExAcquireFastMutex(&ctx->OrphansLock);
            InsertTailList(&ctx->Orphans, &p->Link);
            ExReleaseFastMutex(&ctx->OrphansLock);
            return STATUS_TIMEOUT;
        }
        status = p->Iosb.Status;
    }
    // Output is copied back only on success. On failure the caller's out buffer is left as it was.
    if (NT_SUCCESS(status) && outLength != 0) RtlCopyMemory(out, p->Out, outLength);
    ExFreePoolWithTag(p, kPoolTag);
    return status;
}

// Builds the device name from the card number: card 2 replaces the trailing '0' with '2'.
NTSTATUS ZarFsHwGetZARDeviceObject(ZARFS_HW_CONTEXT* ctx, ULONG card)
{
    WCHAR text[] = u"\\Device\\Zar0";
    text[11] = WCHAR(u'0' + card);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &ctx->BoardFile, &ctx->BoardDevice);
    if (!NT_SUCCESS(status)) return status;
    // IoGetDeviceObjectPointer references the file object. The extra device reference is dropped
    // together with it in ZarFsHwFreeZARDeviceObject.
    ObfReferenceObject(ctx->BoardDevice);
    ctx->Flags |= ZARFS_HW_BOARD_REFERENCED;
    return STATUS_SUCCESS;
}

void ZarFsHwFreeZARDeviceObject(ZARFS_HW_CONTEXT* ctx)
{
    // The flag makes the free a no-op when binding never succeeded or was already undone.
    if (!(ctx->Flags & ZARFS_HW_BOARD_REFERENCED)) return;
    // Gives outstanding orphaned requests up to 5 s each before the board's references are
    // dropped.
    SweepOrphans(ctx, true);
    ObfDereferenceObject(ctx->BoardDevice);
    ObfDereferenceObject(ctx->BoardFile);
    ctx->BoardDevice = nullptr;
    ctx->BoardFile = nullptr;
    ctx->Flags &= ~ZARFS_HW_BOARD_REFERENCED;
}

// Two start-up requests in order, each limited to 30 s. The second is sent only when the first
// succeeded.
NTSTATUS ZarFsHwInitializeZAR(ZARFS_HW_CONTEXT* ctx)
{
    LARGE_INTEGER limit;
    limit.QuadPart = kStartUpWait;
    UCHAR block[16] = {};
    // The same 16-byte block is both input and output of the first request.
    NTSTATUS status = ZarFsHwDevIOCTL(ctx, IOCTL_ZAR_FLEX_DOWNLOAD, block, sizeof block, block, sizeof block, &limit);
    if (status == STATUS_TIMEOUT) {
        ZarFsGlobLogEvent(ctx->LogObject, ZARFS_MSG_INIT_ERROR, ZARFS_STATUS_TIMED_OUT, nullptr, 0,
                          "Main driver FLEX init. timeout", static_cast<const char*>(nullptr));
        return ZARFS_STATUS_TIMED_OUT;
    }
    if (!NT_SUCCESS(status)) {
        ZarFsGlobLogEvent(ctx->LogObject, ZARFS_MSG_INIT_ERROR, status, nullptr, 0, "Main driver FLEX init. failure",
                          static_cast<const char*>(nullptr));
        return status;
    }
    status = ZarFsHwDevIOCTL(ctx, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &limit);
    if (status == STATUS_TIMEOUT) {
        ZarFsGlobLogEvent(ctx->LogObject, ZARFS_MSG_INIT_ERROR, ZARFS_STATUS_TIMED_OUT, nullptr, 0,
                          "Main board init. timed out", static_cast<const char*>(nullptr));
        return ZARFS_STATUS_TIMED_OUT;
    }
    // A failure of the second step is logged and its status returned. A timeout is reported as the
    // driver's timed-out status instead.
    if (!NT_SUCCESS(status))
        ZarFsGlobLogEvent(ctx->LogObject, ZARFS_MSG_INIT_ERROR, status, nullptr, 0, "Main board init. failed",
                          static_cast<const char*>(nullptr));
    return status;
}

// Sets up one card's context in order: scratch buffers, board binding, start-up requests, backup
// mutex, then the bus scan. It stops at the first failure and leaves what was done for
// ZarFsHwFree.
NTSTATUS ZarFsHwInitialize(ZARFS_HW_CONTEXT* ctx, ULONG card, WCHAR driveLetter, PVOID logObject,
                           PPAGED_LOOKASIDE_LIST segments, const ZARFS_SCSI_PREFS* prefs)
{
    // Zeroing first clears every flag, so ZarFsHwFree frees only what this call managed to set up.
    RtlZeroMemory(ctx, sizeof *ctx);
    ctx->Card = card;
    ctx->DriveLetter = driveLetter;
    ctx->LogObject = logObject;
    ctx->Segments = segments;
    // Without caller preferences, the default retry count and verify setting apply.
    ctx->ScsiPrefs = prefs ? *prefs : ZARFS_SCSI_PREFS{ZARFS_DEFAULT_RETRIES, ZARFS_DEFAULT_VERIFY};
    InitializeListHead(&ctx->Volumes);
    InitializeListHead(&ctx->Orphans);
    ExInitializeFastMutex(&ctx->OrphansLock);

    struct Scratch {
        PVOID* buffer;
        PKEVENT lock;
        ULONG bytes;
        ULONG flag;
        const char* failure;
    } scratch[] = {
        {&ctx->EntryScratch, &ctx->EntryLock, ZARFS_ENTRY_SCRATCH_BYTES, ZARFS_HW_ENTRY_SCRATCH,
         "SCSI scratch mem. alloc failed"},
        {&ctx->FileScratch, &ctx->FileLock, ZARFS_FILE_SCRATCH_BYTES, ZARFS_HW_FILE_SCRATCH,
         "SCSI file scratch mem. alloc failed"},
        {&ctx->VerifyScratch, &ctx->VerifyLock, ZARFS_VERIFY_SCRATCH_BLOCKS * ZARFS_BLOCK, ZARFS_HW_VERIFY_SCRATCH,
         "SCSI verify scratch mem. alloc failed"},
    };
    for (const Scratch& s : scratch) {
        *s.buffer = ExAllocatePoolWithTag(NonPagedPool, s.bytes, kPoolTag);
        if (*s.buffer == nullptr) {
            ZarFsGlobLogEvent(logObject, ZARFS_MSG_INIT_ERROR, STATUS_INSUFFICIENT_RESOURCES, nullptr, 0, s.failure,
                              static_cast<const char*>(nullptr));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Each scratch lock starts free. The flag is set only once its buffer exists, so a partial
        // set-up is freed exactly.
        KeInitializeEvent(s.lock, SynchronizationEvent, TRUE);
        ctx->Flags |= s.flag;
    }

    NTSTATUS status = ZarFsHwGetZARDeviceObject(ctx, card);
    if (!NT_SUCCESS(status)) {
        // Only card 0 logs a failed board connection.
        if (card == 0)
            ZarFsGlobLogEvent(logObject, ZARFS_MSG_INIT_ERROR, status, nullptr, 0, "Main driver connect failure",
                              static_cast<const char*>(nullptr));
        return status;
    }
    status = ZarFsHwInitializeZAR(ctx);
    if (!NT_SUCCESS(status)) return status;
    status = ZarFsBTBackupCreateMutex(ctx);
    if (!NT_SUCCESS(status)) {
        ZarFsGlobLogEvent(logObject, ZARFS_MSG_INIT_ERROR, status, nullptr, 0, "Side file mutex create failed",
                          static_cast<const char*>(nullptr));
        return status;
    }
    return ZarFsHwSCSIScan(ctx);
}

// Releases volumes and the backup mutex before the scratch buffers, and unbinds from the board
// last, after waiting out orphaned requests.
void ZarFsHwFree(ZARFS_HW_CONTEXT* ctx)
{
    ZarFsHwFreeVolumes(ctx);
    ZarFsBTBackupFreeMutex(ctx);
    if (ctx->Flags & ZARFS_HW_ENTRY_SCRATCH) ExFreePoolWithTag(ctx->EntryScratch, kPoolTag);
    if (ctx->Flags & ZARFS_HW_FILE_SCRATCH) ExFreePoolWithTag(ctx->FileScratch, kPoolTag);
    if (ctx->Flags & ZARFS_HW_VERIFY_SCRATCH) ExFreePoolWithTag(ctx->VerifyScratch, kPoolTag);
    ctx->Flags &= ~(ZARFS_HW_ENTRY_SCRATCH | ZARFS_HW_FILE_SCRATCH | ZARFS_HW_VERIFY_SCRATCH);
    ZarFsHwFreeZARDeviceObject(ctx);
}

NTSTATUS ZarFsHwSCSIRead(ZARFS_HW_CONTEXT* ctx, ULONG id, ULONG first, ULONG count, PVOID buffer, ULONG callerValue)
{
    return SendDiskRequest(ctx, ZAR_DISK_OP_READ, id, first, count, buffer, callerValue);
}

NTSTATUS ZarFsHwSCSIWrite(ZARFS_HW_CONTEXT* ctx, ULONG id, ULONG first, ULONG count, PVOID buffer,
                          ULONG callerValue)
{
    return SendDiskRequest(ctx, ZAR_DISK_OP_WRITE, id, first, count, buffer, callerValue);
}

// Always returns success. After all tries fail, the buffer holds the entry
// ZarFsHwMakeReplacementEntry builds for 'first'.
NTSTATUS ZarFsHwSCSIReadEx(ZARFS_HW_CONTEXT* ctx, ULONG id, ULONG first, ULONG count, PVOID buffer,
                           ULONG callerValue, ULONG kind, BOOLEAN allowBlank)
{
    ULONG bytes = count * ZARFS_BLOCK;
    // One try plus RetryCount retries: a RetryCount of 2 gives 3 tries.
    ULONG tries = ctx->ScsiPrefs.RetryCount + 1;
    ULONG failed = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL, transferStatus = STATUS_SUCCESS;
    bool transferFailed = false, checkFailed = false;
    for (ULONG t = 0; t < tries; ++t) {
        // A try that fails part-way must not leave an earlier try's bytes
        // to pass the check.
        RtlZeroMemory(buffer, bytes);
        status = ZarFsHwSCSIRead(ctx, id, first, count, buffer, callerValue);
        // A try passes only when the transfer succeeded and the checksum check of 'kind' accepts
        // the buffer; allowBlank is passed through to that check.
        if (NT_SUCCESS(status) && ZarFsHwVerifyChecksum(buffer, kind, allowBlank)) break;
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
            checkFailed = true;
        } else {
            transferFailed = true;
            transferStatus = status;
        }
        ++failed;
    }
    // With RetryCount 2, gaveUp is true only when all 3 tries failed. A later success logs a retry
    // message instead.
    bool gaveUp = failed == tries;
    if (failed != 0) {
        // When both kinds of failure occurred, only the transfer failure is logged, with the last
        // transfer status.
        if (transferFailed)
            LogDiskError(ctx, gaveUp ? ZARFS_MSG_SCSI_FAILED : ZARFS_MSG_SCSI_RETRY, transferStatus, "read", id,
                         first, kind, failed, nullptr);
        else if (checkFailed)
            LogDiskError(ctx, gaveUp ? ZARFS_MSG_CHECKSUM_FAILED : ZARFS_MSG_CHECKSUM_RETRY, status, nullptr, id,
                         first, kind, failed, buffer);
    }
    if (!gaveUp) return STATUS_SUCCESS;
    // The reader carries on with a stand-in entry that names the block.
    RtlZeroMemory(buffer, bytes);
    ZarFsHwMakeReplacementEntry(buffer, kind, first);
    return STATUS_SUCCESS;
}

// Writes, then reads back and compares. Without verification enabled, or with a null buffer, it is
// a single plain write.
NTSTATUS ZarFsHwSCSIWriteEx(ZARFS_HW_CONTEXT* ctx, ULONG id, ULONG first, ULONG count, PVOID buffer,
                            ULONG callerValue, ULONG kind)
{
    if (buffer == nullptr || !ctx->ScsiPrefs.VerifyWrite)
        return ZarFsHwSCSIWrite(ctx, id, first, count, buffer, callerValue);
    ULONG bytes = count * ZARFS_BLOCK;
    PVOID verify = nullptr;
    // Runs longer than the verify scratch get their own buffer. Shorter ones take VerifyLock for
    // the whole retry loop.
    bool fresh = count > ZARFS_VERIFY_SCRATCH_BLOCKS;
    if (fresh) {
        verify = ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag);
        // When no pool is available, the write goes out once, unverified, rather than failing.
        if (verify == nullptr) return ZarFsHwSCSIWrite(ctx, id, first, count, buffer, callerValue);
    } else {
        ZarFsHwLock(&ctx->VerifyLock);
        verify = ctx->VerifyScratch;
    }

    ULONG tries = ctx->ScsiPrefs.RetryCount + 1;
    ULONG failed = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL, writeStatus = STATUS_SUCCESS;
    bool writeFailed = false, verifyFailed = false;
    for (ULONG t = 0; t < tries; ++t) {
        status = ZarFsHwSCSIWrite(ctx, id, first, count, buffer, callerValue);
        if (!NT_SUCCESS(status)) {
            writeFailed = true;
            writeStatus = status;
            ++failed;
            continue;
        }
        RtlZeroMemory(verify, bytes);
        NTSTATUS readBack = ZarFsHwSCSIRead(ctx, id, first, count, verify, callerValue);
        // RtlCompareMemory returns the number of equal leading bytes, so only a full match of all
        // bytes passes.
        if (NT_SUCCESS(readBack) && RtlCompareMemory(verify, buffer, bytes) == bytes) {
            status = STATUS_SUCCESS;
            break;
        }
        status = STATUS_UNSUCCESSFUL;
        verifyFailed = true;
        ++failed;
    }
    // Logging mirrors the read path: a write failure outranks a verify mismatch, and a mismatch
    // dumps the bytes read back.
    bool gaveUp = failed == tries;
    if (failed != 0) {
        if (writeFailed)
            LogDiskError(ctx, gaveUp ? ZARFS_MSG_SCSI_FAILED : ZARFS_MSG_SCSI_RETRY, writeStatus, "write", id, first,
                         kind, failed, nullptr);
        else if (verifyFailed)
            LogDiskError(ctx, gaveUp ? ZARFS_MSG_VERIFY_FAILED : ZARFS_MSG_VERIFY_RETRY, status, nullptr, id, first,
                         kind, failed, verify);
    }
    // Frees or unlocks exactly what the branch above took.
    if (fresh)
        ExFreePoolWithTag(verify, kPoolTag);
    else
        ZarFsHwUnlock(&ctx->VerifyLock);
    // On give-up this is the last try's result: the write status, or STATUS_UNSUCCESSFUL after a
    // mismatch.
    return status;
}

NTSTATUS ZarFsHwAcquireSCSI(ZARFS_HW_CONTEXT* ctx)
{
    return ZarFsHwDevIOCTL(ctx, IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS ZarFsHwReleaseSCSI(ZARFS_HW_CONTEXT* ctx)
{
    return ZarFsHwDevIOCTL(ctx, IOCTL_ZAR_RELEASE_SCSI, nullptr, 0, nullptr, 0, nullptr);
}

// Copies 'count' blocks within one target in chunks. After each chunk it adds chunk times 'weight'
// to *progress and sets *percentage to progress divided by divisor.
NTSTATUS ZarFsHwMoveBlocks(ZARFS_HW_CONTEXT* ctx, ULONG id, ULONG source, ULONG count, ULONG destination,
                           ULONGLONG* progress, ULONG weight, ULONGLONG divisor, PULONG percentage)
{
    // A move to the same place succeeds even with a zero count. A zero count is refused only for a
    // real move.
    if (destination == source) return STATUS_SUCCESS;
    if (count == 0) return STATUS_UNSUCCESSFUL;
    // Upward moves copy from the end down, so an overlapping run is read
    // before it is overwritten.
    bool upward = destination > source;
    for (ULONG done = 0; done < count;) {
        // Example with a chunk limit of 4, source 100, destination 104 and count 10. The first
        // pass copies offsets 6 to 9 (blocks 106 to 109 to 110 to 113). Then offsets 2 to 5, then
        // 0 to 1.
        ULONG chunk = count - done < ZARFS_MOVE_CHUNK_BLOCKS ? count - done : ZARFS_MOVE_CHUNK_BLOCKS;
        // Downward moves go front to back, which is safe for overlap because the destination lies
        // below the source.
        ULONG offset = upward ? count - done - chunk : done;
        NTSTATUS status = ZarFsHwAcquireSCSI(ctx);
        if (!NT_SUCCESS(status)) return status;
        // No host buffer: the chunk stays in the board's staging memory
        // between the read and the write. A read that failed leaves that
        // memory undefined, so nothing is written from it.
        status = ZarFsHwSCSIRead(ctx, id, source + offset, chunk, nullptr, 1);
        // The 1 marks the bus as held by this caller, matching the acquire taken around the pair.
        if (NT_SUCCESS(status)) status = ZarFsHwSCSIWrite(ctx, id, destination + offset, chunk, nullptr, 1);
        ZarFsHwReleaseSCSI(ctx);
        if (!NT_SUCCESS(status)) return status;
        done += chunk;
        // Progress counts only chunks that were fully moved. A failure returns before adding.
        if (progress != nullptr) {
            *progress += ULONGLONG(chunk) * weight;
            if (percentage != nullptr && divisor != 0) *percentage = ULONG(*progress / divisor);
        }
    }
    return STATUS_SUCCESS;
}
