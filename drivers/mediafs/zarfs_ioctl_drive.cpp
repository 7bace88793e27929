// Control codes of the control device that concern the driver as a whole
// and the media drive: preferences and disk-access preferences, body-table
// flush suspension, the volume lock, a media file's entry, and the space
// of the volume a handle lies on with the frames that still fit.

#include "zarfs_driver.h"

namespace {

// The helpers read the request's lengths from its stack location; input and output share the one
// system buffer, so each handler copies its input out before it writes any output.
ULONG InLength(PIO_STACK_LOCATION s) { return s->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutLength(PIO_STACK_LOCATION s) { return s->Parameters.DeviceIoControl.OutputBufferLength; }
PUCHAR SystemBuffer(PIRP irp) { return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer); }

// How many fields of 'video' (+ 'alpha') data blocks the volume still
// takes over all its drives, by trial allocations that are all given back.
// Counted in 64 bits: the callers' block counts are any u32, and a large
// volume holds more fields than a u32 counts.
ULONGLONG FieldsThatFit(ZARFS_HW_VOLUME* volume, ULONG video, ULONG alpha, NTSTATUS* status)
{
    ZARFS_ALLOC_OBJECT* alloc = &volume->Alloc;
    // A volume that counts no drives is taken as one, so the table size and the result are never
    // multiplied by zero.
    ULONGLONG drives = volume->DriveCount == 0 ? 1 : volume->DriveCount;
    // Two blocks from the top stand for the body tables' room.
    ULONG test = 0;
    *status = ZarFsVolAllocAllocateUpperSpace(alloc, 2, &test);
    if (!NT_SUCCESS(*status)) return 0;
    ULONG first1, length1, first2, length2;
    ZarFsVolAllocGetTwoLargestSegmentsInfo(alloc, &first1, &length1, &first2, &length2);
    ULONGLONG larger = length2 >= length1 ? length2 : length1;
    // 'video' must not be 0; the only caller returns before calling when it is. Without alpha, the
    // largest segment alone bounds the count.
    ULONGLONG estimate = larger / video;
    // With alpha, the estimate is the better of two cases: both streams in the larger segment, or
    // video in the lower-addressed segment and alpha in the other. Example: 1000 blocks at 100 and
    // 600 at 5000, video 10, alpha 5: joint 1000/15 = 66, split min(1000/10, 600/5) = 100,
    // estimate 100.
    if (alpha != 0) {
        ULONGLONG joint = larger / (ULONGLONG(video) + alpha);
        ULONGLONG lowerLength = first1 <= first2 ? length1 : length2;
        ULONGLONG otherLength = first1 <= first2 ? length2 : length1;
        ULONGLONG split = otherLength == 0 ? 0 : (lowerLength / video < otherLength / alpha ? lowerLength / video
                                                                                             : otherLength / alpha);
        estimate = joint > split ? joint : split;
    }
    ULONGLONG fits = 0;
    // Counts down from the estimate and stops at the first n the allocator grants, so the result
    // is the largest n not above the estimate that fits; an estimate of 0 gives 0 without a trial.
    for (ULONGLONG n = estimate; n > 0 && fits == 0; --n) {
        // Runs are u32 blocks: a trial beyond them cannot be had.
        ULONGLONG videoBlocks = ULONGLONG(video) * n, alphaBlocks = ULONGLONG(alpha) * n;
        // drives*n fields at 128 table entries to a block, rounded up: 4 drives and n = 100 give
        // 400 fields and (400+127)/128 = 4 blocks.
        ULONGLONG tableBlocks = (drives * n + 127) / 128;
        // A count beyond 32 bits skips to a smaller n rather than ending the search.
        if (videoBlocks > 0xFFFFFFFFu || alphaBlocks > 0xFFFFFFFFu || tableBlocks > 0xFFFFFFFFu) continue;
        ZARFS_DUAL_ALLOCATION v{}, a{};
        if (!NT_SUCCESS(ZarFsVolAllocAllocateDualSpace(alloc, ULONG(videoBlocks), ULONG(tableBlocks), &v))) continue;
        // Alpha is tried while the video space is still held, so n counts only when both fit
        // together.
        bool ok = alpha == 0 ||
                  NT_SUCCESS(ZarFsVolAllocAllocateDualSpace(alloc, ULONG(alphaBlocks), ULONG(tableBlocks), &a));
        // Each trial's space is given back, alpha before video, so the allocator ends as it began.
        if (alpha != 0 && ok) {
            ZarFsVolAllocReleaseSpace(alloc, a.LowerFirstBlock, a.LowerLength);
            ZarFsVolAllocReleaseSpace(alloc, a.UpperFirstBlock, a.UpperLength);
        }
        ZarFsVolAllocReleaseSpace(alloc, v.LowerFirstBlock, v.LowerLength);
        ZarFsVolAllocReleaseSpace(alloc, v.UpperFirstBlock, v.UpperLength);
        if (ok) fits = n;
    }
    ZarFsVolAllocReleaseSpace(alloc, test, 2);
    // n is the fields each drive takes; the volume takes that many on every drive. Example: n =
    // 100 on 4 drives gives 400 fields, which the caller halves to 200 frames.
    return fits * drives;
}

}  // namespace

// The handle is referenced in the requestor's mode. Only a file object of the card's disk device
// whose request type is neither unknown nor the volume passes. On success the caller holds the
// reference and must drop it.
NTSTATUS ZarFsIoctlResolveHandle(ZARFS_CARD_INSTANCE* card, PIRP irp, ULONG handle, PFILE_OBJECT* file,
                                 ZARFS_REQUEST_TYPE* type, ZARFS_FCB** fcb)
{
    *file = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(handle)), 0, IoFileObjectType,
                                                irp->RequestorMode, reinterpret_cast<PVOID*>(file), nullptr);
    if (!NT_SUCCESS(status)) {
        *file = nullptr;
        return status;
    }
    ZARFS_VCB* vcb;
    ZARFS_CCB* ccb;
    *type = (*file)->DeviceObject == card->DiskDevice ? ZarFsGetRequestType(*file, &vcb, fcb, &ccb)
                                                      : ZarFsRequestUnknown;
    if (*type == ZarFsRequestUnknown || *type == ZarFsRequestVolume) {
        ObDereferenceObject(*file);
        *file = nullptr;  // the caller may hold on to it: never a reference it no longer has
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsIoctlGetPreferences(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    if (OutLength(stack) < sizeof(ZAR_FILE_SYSTEM_PREFS)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(SystemBuffer(irp), &card->Prefs, sizeof card->Prefs);
    ioctl->Information = sizeof card->Prefs;
    return STATUS_SUCCESS;
}

// The drive letter is upcased and must be A to Z; MinFrameDigits is cut to ZARFS_MAX_FRAME_DIGITS
// before anyone sees it.
NTSTATUS ZarFsIoctlSetPreferences(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    if (InLength(stack) < sizeof(ZAR_FILE_SYSTEM_PREFS)) return STATUS_BUFFER_TOO_SMALL;
    ZAR_FILE_SYSTEM_PREFS prefs;
    RtlCopyMemory(&prefs, SystemBuffer(irp), sizeof prefs);
    WCHAR letter = RtlUpcaseUnicodeChar(WCHAR(prefs.DriveLetter));
    if (letter < u'A' || letter > u'Z') return STATUS_INVALID_PARAMETER;
    if (prefs.MinFrameDigits > ZARFS_MAX_FRAME_DIGITS) prefs.MinFrameDigits = ZARFS_MAX_FRAME_DIGITS;
    // The service hears of the change first; if it refuses, nothing changes.
    NTSTATUS status = ZarFsSReqUpdatePrefs(&card->Service, &prefs);
    if (!NT_SUCCESS(status)) return status;
    status = ZarFsGlobChangeDriveLetter(card, letter);
    if (!NT_SUCCESS(status)) return status;
    // The stored preferences carry the card's letter after the change, not the byte the request
    // sent.
    prefs.DriveLetter = UCHAR(card->DriveLetter);
    card->Prefs = prefs;
    ZarFsGlobSetPreferences(card);
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsIoctlGetScsiPrefs(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    if (OutLength(stack) < sizeof(ZAR_SCSI_PREFS)) return STATUS_BUFFER_TOO_SMALL;
    ZAR_SCSI_PREFS out{card->ScsiPrefs.RetryCount, card->ScsiPrefs.VerifyWrite};
    RtlCopyMemory(SystemBuffer(irp), &out, sizeof out);
    ioctl->Information = sizeof out;
    return STATUS_SUCCESS;
}

// The values are taken as sent, with no range check; the card and its hardware context get the
// same copy.
NTSTATUS ZarFsIoctlSetScsiPrefs(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    if (InLength(stack) < sizeof(ZAR_SCSI_PREFS)) return STATUS_BUFFER_TOO_SMALL;
    ZAR_SCSI_PREFS in;
    RtlCopyMemory(&in, SystemBuffer(irp), sizeof in);
    card->ScsiPrefs = {in.RetryCount, in.VerifyWrite};
    card->Hw.ScsiPrefs = card->ScsiPrefs;
    ZarFsGlobSetScsiPrefs(card);
    return STATUS_SUCCESS;
}

// The handle's own context is marked before the card-wide suspension is asked for; resume undoes
// the two in reverse order. A handle without a context fails and suspends nothing.
NTSTATUS ZarFsIoctlBodyTableFlushSuspend(ZARFS_CARD_INSTANCE* card, PFILE_OBJECT file)
{
    ZARFS_HANDLE_CONTEXT* context = ZarFsHCGetContext(file->FsContext2);
    if (context == nullptr) return STATUS_UNSUCCESSFUL;
    ZarFsHCBodyTableFlushSuspend(context);
    ZarFsBTRequestFlushSuspend(&card->BodyTables);
    return STATUS_SUCCESS;
}

NTSTATUS ZarFsIoctlBodyTableFlushResume(ZARFS_CARD_INSTANCE* card, PFILE_OBJECT file)
{
    ZARFS_HANDLE_CONTEXT* context = ZarFsHCGetContext(file->FsContext2);
    if (context == nullptr) return STATUS_UNSUCCESSFUL;
    ZarFsBTRequestFlushResume(&card->BodyTables, 1);
    ZarFsHCBodyTableFlushResume(context);
    return STATUS_SUCCESS;
}

// The input is one ULONG: nonzero also drops the volume cache, but only once the lock was taken.
// The card resource is taken before the VCB resource, and unreferenced body-table objects are
// flushed before the volume is locked.
NTSTATUS ZarFsIoctlLockFileSystem(ZARFS_CARD_INSTANCE* card, PIRP irp, PIO_STACK_LOCATION stack)
{
    if (InLength(stack) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    ULONG flush;
    RtlCopyMemory(&flush, SystemBuffer(irp), sizeof flush);
    return ZarFsUnderResource(&card->Resource, true, [&] {
        ZarFsBTFlushUnrefObjects(&card->BodyTables);
        NTSTATUS status = ZarFsUnderResource(&card->Vcb.Resource, true, [&] {
            return ZarFsVCBLockVolume(&card->Vcb, stack->FileObject);
        });
        if (NT_SUCCESS(status) && flush != 0) ZarFsHwFlushVolumeCache(&card->Hw);
        return status;
    });
}

NTSTATUS ZarFsIoctlUnlockFileSystem(ZARFS_CARD_INSTANCE* card, PFILE_OBJECT file)
{
    // Only the handle holding the lock unlocks, and only it can take the
    // lock: its rescan reads the side file, whose mutex comes before the
    // card resource.
    bool locker = false;
    // A first, shared look keeps handles that hold no lock from taking the side-file mutex at all;
    // they succeed with nothing done.
    ZarFsUnderResource(&card->Vcb.Resource, false, [&] {
        locker = (card->Vcb.Flags & ZARFS_VCB_LOCKED) && card->Vcb.Locker == file;
        return STATUS_SUCCESS;
    });
    if (!locker) return STATUS_SUCCESS;
    ZarFsSideFileTurn turn(&card->Hw);
    return ZarFsUnderResource(&card->Resource, true, [&] {
        return ZarFsUnderResource(&card->Vcb.Resource, true, [&] {
            NTSTATUS status = STATUS_SUCCESS;
            // The lock is checked again under the exclusive resources, since it may have changed
            // after the first look. A flushed cache is rebuilt before unlocking; the volume is
            // unlocked even when the rebuild fails, and that failure is returned.
            if ((card->Vcb.Flags & ZARFS_VCB_LOCKED) && card->Vcb.Locker == file) {
                if (card->Hw.Flushed) status = ZarFsHwRebuildVolumeCache(&card->Hw);
                ZarFsVCBUnlockVolume(&card->Vcb);
            }
            return status;
        });
    });
}

NTSTATUS ZarFsIoctlGetFileEntry(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    if (InLength(stack) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    if (OutLength(stack) < sizeof(ZAR_FILE_INFO)) return STATUS_BUFFER_TOO_SMALL;
    ULONG handle;
    // The handle is read out before the entry is written over the same buffer.
    RtlCopyMemory(&handle, SystemBuffer(irp), sizeof handle);
    PFILE_OBJECT file;
    ZARFS_REQUEST_TYPE type;
    ZARFS_FCB* fcb;
    NTSTATUS status = ZarFsIoctlResolveHandle(card, irp, handle, &file, &type, &fcb);
    if (!NT_SUCCESS(status)) return status;
    status = ZarFsUnderResource(&card->Resource, false, [&]() -> NTSTATUS {
        // Only a file handle whose FCB has an entry qualifies; a deleted file gives
        // STATUS_DELETE_PENDING rather than a read.
        if (type != ZarFsRequestFile || fcb->FileEntry == nullptr) return STATUS_UNSUCCESSFUL;
        // Shared with the rewrites and moves of the entry (see ZARFS_VCB).
        return ZarFsUnderResource(&card->Vcb.Resource, false, [&] {
            return (fcb->Flags & ZARFS_FCB_DELETED)
                       ? STATUS_DELETE_PENDING
                       : ZarFsHwReadFileEntry(&card->Hw, fcb->Volume, fcb->FileBlock,
                                              reinterpret_cast<ZAR_FILE_INFO*>(SystemBuffer(irp)));
        });
    });
    // The reference from resolving is dropped on every path after it succeeded.
    ObDereferenceObject(file);
    if (NT_SUCCESS(status)) ioctl->Information = sizeof(ZAR_FILE_INFO);
    return status;
}

NTSTATUS ZarFsIoctlGetVolumeSpaceInfo(ZARFS_IOCTL_REQUEST* ioctl)
{
    ZARFS_CARD_INSTANCE* card = ioctl->Card;
    PIRP irp = ioctl->Irp;
    PIO_STACK_LOCATION stack = ioctl->Stack;
    // The request's record comes in and goes back in the same buffer; its handle and per-field
    // block counts are input, the rest is filled here.
    if (InLength(stack) < sizeof(ZAR_VOLUME_SPACE_INFO) || OutLength(stack) < sizeof(ZAR_VOLUME_SPACE_INFO))
        return STATUS_BUFFER_TOO_SMALL;
    ZAR_VOLUME_SPACE_INFO space;
    RtlCopyMemory(&space, SystemBuffer(irp), sizeof space);
    PFILE_OBJECT file;
    ZARFS_REQUEST_TYPE type;
    ZARFS_FCB* fcb;
    NTSTATUS status = ZarFsIoctlResolveHandle(card, irp, space.Handle, &file, &type, &fcb);
    if (!NT_SUCCESS(status)) return status;
    status = ZarFsUnderResource(&card->Resource, false, [&]() -> NTSTATUS {
        ZARFS_HW_VOLUME* volume = fcb->Volume;
        if (volume == nullptr || !(volume->SetupFlags & ZARFS_VOL_SETUP_ALLOC)) return STATUS_UNSUCCESSFUL;
        ULONGLONG total, free;
        ZarFsHwGetVolumeSpaceInfo(volume, &total, &free);
        space.Frames = 0;
        // 64-bit block counts go out as low and high ULONG halves.
        space.FreeBlocks[0] = ULONG(free);
        space.FreeBlocks[1] = ULONG(free >> 32);
        space.TotalBlocks[0] = ULONG(total);
        space.TotalBlocks[1] = ULONG(total >> 32);
        space.AllocatorBlocks = ULONG(ZarFsVolAllocGetTotalBlocks(&volume->Alloc) - 1);
        // With no video blocks per field no estimate is made and Frames stays 0.
        if (space.VideoBlocksPerField == 0) return STATUS_SUCCESS;
        NTSTATUS estimate = STATUS_SUCCESS;
        // Two fields a frame, clamped to the u32 maximum; a failed estimate fails the request and
        // nothing is copied back.
        ULONGLONG frames = FieldsThatFit(volume, space.VideoBlocksPerField, space.AlphaBlocksPerField, &estimate) / 2;
        space.Frames = frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(frames);  // two fields a frame
        return estimate;
    });
    ObDereferenceObject(file);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(SystemBuffer(irp), &space, sizeof space);
    ioctl->Information = sizeof space;
    return STATUS_SUCCESS;
}
