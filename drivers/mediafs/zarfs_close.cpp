// Cleanup and close: the last handle of a file ends its share access,
// its change notifications, a deletion it asked for and the space it left
// unsettled; the close of its last file object releases the FCB. On the
// control device a handle gives back its flush suspensions and its volume
// lock.

#include "zarfs_driver.h"

#include <optional>

namespace {

ZARFS_DEVICE_EXTENSION* Extension(PDEVICE_OBJECT device)
{
    return static_cast<ZARFS_DEVICE_EXTENSION*>(device->DeviceExtension);
}

struct Handle {
    ZARFS_VCB* vcb;
    ZARFS_FCB* fcb;
    ZARFS_CCB* ccb;
    ZARFS_REQUEST_TYPE type;
};

Handle HandleOf(PIO_STACK_LOCATION stack)
{
    Handle h{};
    h.type = ZarFsGetRequestType(stack->FileObject, &h.vcb, &h.fcb, &h.ccb);
    return h;
}

}  // namespace

NTSTATUS ZarFsCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    // A handle that goes away gives back the flush suspensions it made.
    ZARFS_DEVICE_EXTENSION* ext = Extension(device);
    if (ext->Kind == ZARFS_DEVICE_DISK) return ZarFsCommonCleanup(device, irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (ext->Kind == ZARFS_DEVICE_CONTROL && file != nullptr) {
        if (ZARFS_HANDLE_CONTEXT* context = ZarFsHCGetContext(file->FsContext2))
            ZarFsHCBodyTableFlushSync(context, &ext->Card->BodyTables);
        // The service's handle going means the service went.
        ZarFsSReqHandleGone(&ext->Card->Service, file);
    }
    return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ZarFsClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (Extension(device)->Kind == ZARFS_DEVICE_DISK) return ZarFsCommonClose(device, irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (Extension(device)->Kind == ZARFS_DEVICE_CONTROL && file != nullptr) {
        // The lock belongs to the handle that took it.
        ZarFsIoctlUnlockFileSystem(Extension(device)->Card, file);
        ZarFsHCFreeContext(ZarFsHCGetContext(file->FsContext2));
        file->FsContext2 = nullptr;
    }
    return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ZarFsCommonCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Handle h = HandleOf(stack);
    if (h.type == ZarFsRequestUnknown) return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
    // The service contexts this cleanup ends the use of: the handle's own,
    // into which it wrote, and, with the file's last handle, the one its
    // reads share.
    ULONG writerContext = 0, readerContext = 0, typeValue = 0, frame = 0;
    bool written = false;
    // The last handle of a file holding unsettled space recovers it from
    // the board's side file, under the side-file mutex; that mutex comes
    // before the drive's resource (a library thread holding it asks for
    // clip entries), so it is taken first, and the cleanup starts again
    // when it finds it needs the mutex it does not hold.
    std::optional<ZarFsSideFileTurn> turn;
    bool again = false;
    auto recovers = [&](const ZARFS_FCB* fcb) {
        if (fcb->HandleCount > 1 || (fcb->Flags & ZARFS_FCB_DELETED)) return false;
        for (const ZARFS_DUAL_ALLOCATION& r : fcb->Reserved)
            if (r.LowerLength != 0 || r.UpperLength != 0) return true;
        return false;
    };
    NTSTATUS status;
    NTSTATUS refused = STATUS_SUCCESS;
    do {
        again = false;
        status = ZarFsUnderResource(&ZarFsDeviceVcb(device)->Resource, true, [&]() -> NTSTATUS {
        if (h.type == ZarFsRequestVolume) {
            IoRemoveShareAccess(stack->FileObject, &h.vcb->Share);
            return STATUS_SUCCESS;
        }
        ZARFS_FCB* fcb = h.fcb;
        if (!turn && recovers(fcb)) {
            again = true;
            return STATUS_SUCCESS;
        }
        // Its change notifications end with the handle, and one asked later
        // (a thread that queued for the handle's lock) ends at once.
        FsRtlNotifyCleanup(h.vcb->NotifySync, &h.vcb->NotifyList, h.ccb);
        __atomic_fetch_or(&stack->FileObject->Flags, ULONG(FO_CLEANUP_COMPLETE), __ATOMIC_SEQ_CST);
        IoRemoveShareAccess(stack->FileObject, &fcb->Share);
        ZarFsFileReleaseBodyTableWriter(h.vcb, h.ccb);
        // A handle opened delete-on-close marks its file as the delete
        // disposition would; the file goes with its last handle, below.
        // The create refused it where the node may not be deleted; a folder
        // that has been given files since is not deleted, and the cleanup
        // says so rather than succeed with the folder kept.
        if (h.ccb->Flags & ZARFS_CCB_DELETE_ON_CLOSE) {
            if (ZarFsFCBCanSetDisposition(h.vcb, fcb))
                fcb->Flags |= ZARFS_FCB_DELETE_PENDING;
            else
                refused = fcb->Kind == ZarFsNodeFolder && fcb->Presentation == 0 ? STATUS_DIRECTORY_NOT_EMPTY
                                                                                  : STATUS_CANNOT_DELETE;
        }
        if (fcb->HandleCount != 0) --fcb->HandleCount;
        if (ZarFsIsFrameFile(fcb)) {
            const ZARFS_FILE_TYPE* type = ZarFsGlobFileType(fcb->TypeIndex);
            typeValue = type != nullptr ? type->Value : 0;
            frame = fcb->FrameIndex;
            writerContext = h.ccb->ServiceContext;
            written = (h.ccb->Flags & ZARFS_CCB_WRITTEN) != 0;
            h.ccb->Flags &= ~ZARFS_CCB_WRITTEN;
            if (fcb->HandleCount == 0) readerContext = fcb->ServiceContext;
        }
        if (fcb->HandleCount == 0 && (fcb->Flags & ZARFS_FCB_DELETE_PENDING) && !(fcb->Flags & ZARFS_FCB_DELETED)) {
            NTSTATUS deleted = ZarFsFCBDeleteEntry(h.vcb, fcb);
            if (!NT_SUCCESS(deleted)) return deleted;
            // A frame file's deletion removed nothing: it is still listed.
            if (!ZarFsIsFrameFile(fcb)) ZarFsNotifyChange(h.vcb, fcb, ZarFsNotifyNameFilter(fcb), FILE_ACTION_REMOVED);
            fcb->Flags |= ZARFS_FCB_DELETED;
            // Removing the entry gave back every block it named.
            RtlZeroMemory(fcb->Reserved, sizeof fcb->Reserved);
        }
        // Space reserved and never settled goes back with the file's last
        // handle, whichever handle that is: a reader left open after the
        // writer must not keep it reserved for good.
        if (fcb->HandleCount == 0) {
            // A clip written only in part ends with it; a new write starts afresh.
            ZarFsKIVFreeWriteObject(fcb);
            // The entry could not be rewritten: the space stays claimed, as
            // the disk says, and the caller hears of it.
            return ZarFsFileReleaseReservations(h.vcb, fcb, turn ? &*turn : nullptr);
        }
        return STATUS_SUCCESS;
        });
        if (again) turn.emplace(&h.vcb->Card->Hw);
    } while (again);
    if (NT_SUCCESS(status) && !NT_SUCCESS(refused)) status = refused;
    // The service imports what this handle wrote now, at the writer's own
    // cleanup, whatever other handles hold the file (each stays open at the
    // service until its close): a picture it could not import is lost, and
    // the cleanup fails so the writer's close says so. The file's last
    // handle then ends the use of the context reads share; nothing was
    // written into that one, so a reader's close has nothing to lose.
    ZARFS_SERVICE_CHANNEL* channel = &ZarFsDeviceVcb(device)->Card->Service;
    if (writerContext != 0) {
        const NTSTATUS imported = ZarFsSReqClean(channel, writerContext, typeValue, frame);
        if (written && NT_SUCCESS(status) && !NT_SUCCESS(imported)) status = imported;
    }
    if (readerContext != 0) ZarFsSReqClean(channel, readerContext, typeValue, frame);
    return ZarFsCompleteRequest(irp, status, 0);
}

NTSTATUS ZarFsCommonClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Handle h = HandleOf(stack);
    if (h.type == ZarFsRequestUnknown) return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
    ULONG serviceContext = 0, writerContext = 0;
    ZarFsUnderResource(&ZarFsDeviceVcb(device)->Resource, true, [&]() -> NTSTATUS {
        if (h.type == ZarFsRequestVolume) {
            if (h.vcb->VolumeOpens != 0) --h.vcb->VolumeOpens;
        } else {
            writerContext = h.ccb->ServiceContext;
            ZARFS_FCB* fcb = h.fcb;
            if (fcb->OpenCount != 0) --fcb->OpenCount;
            if (h.vcb->OpenFiles != 0) --h.vcb->OpenFiles;
            if (!(h.ccb->Access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) && h.vcb->ReadOnlyFiles != 0)
                --h.vcb->ReadOnlyFiles;
            if (fcb->OpenCount == 0) {
                serviceContext = fcb->ServiceContext;
                ZarFsFileReleaseBodyTable(h.vcb, fcb);
                ZarFsFCBRemove(fcb);
            }
        }
        ZarFsCCBFree(h.ccb);
        stack->FileObject->FsContext = nullptr;
        stack->FileObject->FsContext2 = nullptr;
        return STATUS_SUCCESS;
    });
    // A frame file the service opened is closed there too, outside the
    // drive's resource, as every exchange with the service is: the
    // handle's own context with the handle, the shared one with the file.
    ZARFS_SERVICE_CHANNEL* channel = &ZarFsDeviceVcb(device)->Card->Service;
    if (writerContext != 0) ZarFsSReqClose(channel, writerContext);
    if (serviceContext != 0) ZarFsSReqClose(channel, serviceContext);
    return ZarFsCompleteRequest(irp, STATUS_SUCCESS, 0);
}
