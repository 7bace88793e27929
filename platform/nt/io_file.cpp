// I/O manager: file objects. An open parses a device name (the rest of the
// path becomes the file name), makes one file object and sends it the
// create request; a failed create discards the object without a close. The
// last handle's close sends cleanup, the last reference's goes with close.
// Also the share-access helpers of file-system drivers.
#include "io_internal.h"
#include "ob_internal.h"

namespace {

// A request the I/O manager sends on its own behalf to a file's device.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, ULONG flags)
{
    // Builds a kernel-mode packet that carries only the major function and the file object in the
    // next stack location, then blocks in IopSendAndWait until it ends. A packet that cannot be
    // allocated returns STATUS_INSUFFICIENT_RESOURCES without reaching any driver.
    PDEVICE_OBJECT target = IopTopOfStack(file->DeviceObject);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    irp->Flags = flags;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    // IopSendAndWait reads this block's Status when the driver returned pending. That read happens
    // before this function returns, so a local block lasts long enough.
    IO_STATUS_BLOCK iosb{};
    return IopSendAndWait(target, irp, &iosb);
}

// A cleanup that fails is the last handle's close's failure, so a writer
// hears that its file system could not keep what was written. Only a
// driver's own cleanup routine says so: a driver without one answers every
// cleanup with the default refusal, which is no failure of the file.
NTSTATUS IopCloseFile(PEPROCESS process, PVOID body, ULONG handleCount)
{
    (void)process;
    (void)handleCount;
    // The process and its handle count are ignored: whether cleanup is due depends only on the
    // object's total handle count.
    auto* file = static_cast<PFILE_OBJECT>(body);
    // Cleanup belongs to the last handle anywhere, not per process.
    if (ObGetHandleCount(body) != 0 || !(file->Flags & FO_IOP_OPENED)) return STATUS_SUCCESS;
    // Only the caller that sets the bit first sends cleanup. Two last-handle closes racing here
    // therefore send a single cleanup, and every later call returns success at once.
    if (__atomic_fetch_or(&file->Flags, ULONG(FO_IOP_CLEANUP_SENT), __ATOMIC_SEQ_CST) & FO_IOP_CLEANUP_SENT)
        return STATUS_SUCCESS;
    // The dispatch entry is compared with IopInvalidDeviceRequest to tell a driver's own cleanup
    // from the default one.
    PDRIVER_OBJECT driver = IopTopOfStack(file->DeviceObject)->DriverObject;
    const bool ownCleanup = driver != nullptr && driver->MajorFunction[IRP_MJ_CLEANUP] != IopInvalidDeviceRequest;
    const NTSTATUS status = SendFileRequest(file, IRP_MJ_CLEANUP, IRP_SYNCHRONOUS_API);
    // The file is marked cleaned up whatever the status, so it is not treated as awaiting cleanup
    // after a failed one.
    __atomic_fetch_or(&file->Flags, ULONG(FO_CLEANUP_COMPLETE), __ATOMIC_SEQ_CST);
    // For example, a driver without its own cleanup gets the default refusal, yet the close
    // reports success; a driver whose cleanup fails passes its status to the closer.
    return ownCleanup ? status : STATUS_SUCCESS;
}

void IopDeleteFile(PVOID body)
{
    auto* file = static_cast<PFILE_OBJECT>(body);
    PDRIVER_OBJECT unloading = nullptr;
    // A file object whose create failed arrives here without FO_IOP_OPENED. It gets no close, only
    // the release of its name and references.
    if (file->Flags & FO_IOP_OPENED) {
        // The status of the close is not used: the object is deleted whatever the driver answers.
        SendFileRequest(file, IRP_MJ_CLOSE, IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API);
        PDEVICE_OBJECT device = file->DeviceObject;
        // The device's count of open files drops here, matching the increment made before the
        // create was sent. Its last file going while an unload waits lets the driver's unload
        // check run.
        if (InterlockedDecrement(&device->ReferenceCount) == 0 &&
            (IopDeviceExtension(device)->ExtensionFlags & DOE_UNLOAD_PENDING))
            unloading = device->DriverObject;
    }
    // The name buffer was allocated with new[] by IopParseDevice. It is emptied so nothing reads
    // it after it is freed.
    delete[] file->FileName.Buffer;
    file->FileName = {};
    // These release the references IopParseDevice took on the related file and the device.
    if (file->RelatedFileObject) ObfDereferenceObject(file->RelatedFileObject);
    if (file->DeviceObject) ObfDereferenceObject(file->DeviceObject);
    // The unload check runs last, once this file holds no reference to the device.
    if (unloading) IopCheckUnloadDriver(unloading);
}

// A name relative to an open file: the file's device parses it with the
// file as the related one.
NTSTATUS IopParseFile(PVOID body, const std::u16string& remaining, ULONG attributes, ACCESS_MASK access,
                      KPROCESSOR_MODE mode, PVOID parseContext, PVOID* opened, std::u16string* reparsed)
{
    auto* op = static_cast<IopOpenPacket*>(parseContext);
    if (!op || op->Magic != IOP_OPEN_MAGIC) return STATUS_OBJECT_TYPE_MISMATCH;
    auto* file = static_cast<PFILE_OBJECT>(body);
    op->RelatedFileObject = file;
    // One leading backslash is dropped so the device parses the name relative to this file: "\a\b"
    // becomes "a\b".
    std::u16string rest = !remaining.empty() && remaining[0] == u'\\' ? remaining.substr(1) : remaining;
    return IopParseDevice(file->DeviceObject, rest, attributes, access, mode, parseContext, opened, reparsed);
}

}  // namespace

// Its fields are the delete, close and parse procedures, then the read, write, execute and
// all-access mapping of the generic rights.
OBJECT_TYPE IopFileType = {
    "File", IopDeleteFile, IopCloseFile, IopParseFile, false, FILE_GENERIC_READ, FILE_GENERIC_WRITE,
    FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS,
};
POBJECT_TYPE IoFileObjectType = &IopFileType;

NTSTATUS IopParseDevice(PVOID body, const std::u16string& remaining, ULONG attributes, ACCESS_MASK access,
                        KPROCESSOR_MODE mode, PVOID parseContext, PVOID* opened, std::u16string* reparsed)
{
    auto* op = static_cast<IopOpenPacket*>(parseContext);
    if (!op || op->Magic != IOP_OPEN_MAGIC) return STATUS_OBJECT_TYPE_MISMATCH;
    // The flag is set before any refusal below, so a caller can tell that the lookup reached a
    // device.
    op->ParseCalled = true;
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    // A device going away, or whose driver is, takes no new files.
    if ((IopDeviceExtension(device)->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) ||
        (device->Flags & DO_DEVICE_INITIALIZING))
        return STATUS_NO_SUCH_DEVICE;
    // An exclusive device admits one open file at a time. An open relative to an already open file
    // is exempt.
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0 && !op->RelatedFileObject)
        return STATUS_ACCESS_DENIED;

    // The requested access is only mapped through the file type's generic rights; no security
    // check happens here.
    ACCESS_MASK granted = ObpMapAccess(&IopFileType, access);
    PVOID fileBody;
    NTSTATUS s = ObCreateObject(&IopFileType, nullptr, mode, sizeof(FILE_OBJECT), &fileBody);
    if (!NT_SUCCESS(s)) return s;
    auto* file = static_cast<PFILE_OBJECT>(fileBody);
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    ObfReferenceObject(device);
    file->DeviceObject = device;
    // Length counts bytes, two per character, and the buffer carries a terminating zero that
    // Length leaves out. For "ab", Length is 4 and MaximumLength is 6.
    file->FileName.Length = USHORT(remaining.size() * 2);
    file->FileName.MaximumLength = USHORT(file->FileName.Length + 2);
    file->FileName.Buffer = new WCHAR[remaining.size() + 1];
    std::memcpy(file->FileName.Buffer, remaining.data(), file->FileName.Length);
    file->FileName.Buffer[remaining.size()] = 0;
    if (op->Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) file->Flags |= FO_SYNCHRONOUS_IO;
    // These flags record the granted access and the requested sharing; IoCheckShareAccess in the
    // file system later rewrites them.
    file->ReadAccess = (granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (granted & DELETE) != 0;
    file->SharedRead = (op->ShareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (op->ShareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (op->ShareAccess & FILE_SHARE_DELETE) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    // A kernel handle asked for from kernel mode belongs to the system process, the same choice
    // IopCreateFile makes for the handle table.
    file->OwnerProcess = (attributes & OBJ_KERNEL_HANDLE) && mode == KernelMode ? PsInitialSystemProcess
                                                                                : PsGetCurrentProcess();
    file->GrantedAccess = granted;
    if (op->RelatedFileObject) {
        ObfReferenceObject(op->RelatedFileObject);
        file->RelatedFileObject = op->RelatedFileObject;
    }

    PDEVICE_OBJECT target = IopTopOfStack(device);
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) {
        // Without FO_IOP_OPENED this dereference sends no close. IopDeleteFile only frees the name
        // and drops the device reference.
        ObfDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = mode;
    irp->Flags = IRP_CREATE_OPERATION;
    irp->Overlay.AllocationSize = op->AllocationSize;
    // The security context lives on this stack, which is valid because IopSendAndWait waits for
    // the create to end before returning.
    IO_SECURITY_CONTEXT security{nullptr, nullptr, granted, op->Options};
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CREATE;
    stack->Parameters.Create.SecurityContext = &security;
    // Disposition goes in the top byte and options in the low 24 bits: disposition 1 with options
    // 0x60 gives 0x01000060.
    stack->Parameters.Create.Options = (op->Disposition << 24) | (op->Options & 0x00FFFFFF);
    stack->Parameters.Create.FileAttributes = op->FileAttributes;
    stack->Parameters.Create.ShareAccess = op->ShareAccess;
    stack->FileObject = file;
    // The file is counted on the device before the create is sent. The count is undone below on
    // failure, otherwise in IopDeleteFile after the close.
    InterlockedIncrement(&device->ReferenceCount);
    IO_STATUS_BLOCK iosb{};
    s = IopSendAndWait(target, irp, &iosb);
    // Information is handed back even when the create fails or reparses.
    op->Information = iosb.Information;
    if (s == STATUS_REPARSE) {
        // A file system that redirects the open leaves the new name in the
        // file object.
        *reparsed = std::u16string(file->FileName.Buffer, file->FileName.Length / 2);
    }
    // A reparse counts as no open: this object is discarded, and the caller is left the new name
    // to look up again.
    if (!NT_SUCCESS(s) || s == STATUS_REPARSE) {
        InterlockedDecrement(&device->ReferenceCount);
        ObfDereferenceObject(file);  // never opened: no cleanup, no close
        return s;
    }
    file->Flags |= FO_IOP_OPENED;
    // The open was the file object's first request, and it ended: a wait on
    // a handle that has made no request yet finds it signalled.
    file->FinalStatus = s;
    KeSetEvent(&file->Event, 0, FALSE);
    // The create's own status, which may be a success other than STATUS_SUCCESS, reaches
    // IopCreateFile through the packet.
    op->FinalStatus = s;
    *opened = file;
    return s;
}

NTSTATUS IopCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                       PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                       ULONG disposition, ULONG options, KPROCESSOR_MODE mode)
{
    // Dispositions above FILE_OVERWRITE_IF are refused before any lookup.
    if (!attributes || !handle || disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
    IopOpenPacket op{};
    op.Magic = IOP_OPEN_MAGIC;
    op.DesiredAccess = access;
    op.Disposition = disposition;
    op.Options = options;
    op.FileAttributes = USHORT(fileAttributes);
    op.ShareAccess = USHORT(shareAccess);
    if (allocationSize) op.AllocationSize = *allocationSize;
    ULONG attrs = attributes->Attributes;
    // User mode cannot ask for a kernel handle. The change goes into a copy, so the caller's
    // attributes stay untouched.
    if (mode == UserMode) attrs &= ~ULONG(OBJ_KERNEL_HANDLE);
    OBJECT_ATTRIBUTES oa = *attributes;
    oa.Attributes = attrs;
    PVOID object;
    // The open packet is the parse context: the parse procedures refuse a lookup whose context
    // lacks IOP_OPEN_MAGIC.
    NTSTATUS s = ObpLookupByAttributes(&oa, mode, access, &op, &object);
    if (!NT_SUCCESS(s)) return s;
    // A lookup that ends at an object that is not a file object is refused, and the reference the
    // lookup returned is dropped.
    if (ObpHeader(object)->Type != &IopFileType) {
        ObfDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* file = static_cast<PFILE_OBJECT>(object);
    PEPROCESS process = (attrs & OBJ_KERNEL_HANDLE) ? PsInitialSystemProcess : PsGetCurrentProcess();
    s = ObCreateHandle(process, object, file->GrantedAccess, attrs, handle);
    if (!NT_SUCCESS(s)) {
        // The object was opened, so dropping its only reference here sends the driver its close.
        ObfDereferenceObject(object);
        return s;
    }
    file->Flags |= FO_HANDLE_CREATED;
    if (iosb) {
        iosb->Status = op.FinalStatus;
        iosb->Information = op.Information;
    }
    return op.FinalStatus;
}

// ---- Share access ----

NTSTATUS IoCheckShareAccess(ACCESS_MASK desired, ULONG shareAccess, PFILE_OBJECT file, SHARE_ACCESS* share,
                            BOOLEAN update)
{
    // The file's access bits are recorded even when the check below refuses the open.
    file->ReadAccess = (desired & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
    file->WriteAccess = (desired & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (desired & DELETE) != 0;
    // An open asking for none of read, write or delete never conflicts and is not counted.
    if (!file->ReadAccess && !file->WriteAccess && !file->DeleteAccess) return STATUS_SUCCESS;
    bool sharedRead = shareAccess & FILE_SHARE_READ, sharedWrite = shareAccess & FILE_SHARE_WRITE,
         sharedDelete = shareAccess & FILE_SHARE_DELETE;
    file->SharedRead = sharedRead;
    file->SharedWrite = sharedWrite;
    file->SharedDelete = sharedDelete;
    // For example, one existing reader that shares only reading has OpenCount 1, SharedRead 1 and
    // SharedWrite 0. A new writer fails because SharedWrite 0 is less than 1.
    if ((file->ReadAccess && share->SharedRead < share->OpenCount) ||
        (file->WriteAccess && share->SharedWrite < share->OpenCount) ||
        (file->DeleteAccess && share->SharedDelete < share->OpenCount) || (share->Readers && !sharedRead) ||
        (share->Writers && !sharedWrite) || (share->Deleters && !sharedDelete))
        return STATUS_SHARING_VIOLATION;
    if (update) {
        share->OpenCount++;
        share->Readers += file->ReadAccess;
        share->Writers += file->WriteAccess;
        share->Deleters += file->DeleteAccess;
        share->SharedRead += sharedRead;
        share->SharedWrite += sharedWrite;
        share->SharedDelete += sharedDelete;
    }
    return STATUS_SUCCESS;
}

void IoSetShareAccess(ACCESS_MASK desired, ULONG shareAccess, PFILE_OBJECT file, SHARE_ACCESS* share)
{
    file->ReadAccess = (desired & (FILE_EXECUTE | FILE_READ_DATA)) != 0;
    file->WriteAccess = (desired & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (desired & DELETE) != 0;
    *share = SHARE_ACCESS{};
    if (!file->ReadAccess && !file->WriteAccess && !file->DeleteAccess) return;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    share->OpenCount = 1;
    share->Readers = file->ReadAccess;
    share->Writers = file->WriteAccess;
    share->Deleters = file->DeleteAccess;
    share->SharedRead = file->SharedRead;
    share->SharedWrite = file->SharedWrite;
    share->SharedDelete = file->SharedDelete;
}

void IoRemoveShareAccess(PFILE_OBJECT file, SHARE_ACCESS* share)
{
    // This mirrors the early return in IoCheckShareAccess, so an open never counted is never
    // subtracted.
    if (!file->ReadAccess && !file->WriteAccess && !file->DeleteAccess) return;
    share->OpenCount--;
    share->Readers -= file->ReadAccess;
    share->Writers -= file->WriteAccess;
    share->Deleters -= file->DeleteAccess;
    share->SharedRead -= file->SharedRead;
    share->SharedWrite -= file->SharedWrite;
    share->SharedDelete -= file->SharedDelete;
}
