// I/O manager: the file and device calls of the system-call seam (user
// mode, buffers probed, a bad buffer gives STATUS_ACCESS_VIOLATION) and
// their kernel-mode Zw twins. A synchronous file object serialises its
// requests and the call waits for a pending one; on an asynchronous one the
// call returns STATUS_PENDING and completion reports through the status
// block, the event and the APC.
#include <cstdlib>

#include "io_internal.h"
#include "ke_internal.h"
#include "nt_mm.h"
#include "nt_syscall.h"
#include "nt_zw.h"
#include "ob_internal.h"

namespace {

// ---- The synchronous file object's lock (Busy + Waiter + Lock event) ----

bool (*synchronousQueueHook)() = nullptr;
constexpr NTSTATUS kQuotaExceeded = NTSTATUS(0xC0000044);  // STATUS_QUOTA_EXCEEDED
constexpr NTSTATUS kProcessIsTerminating = NTSTATUS(0xC000010A);  // STATUS_PROCESS_IS_TERMINATING

// Waits in the caller's mode: a user-mode wait is one its thread's end
// breaks, so a thread of an ended client leaves the queue (with
// STATUS_THREAD_TERMINATE_PENDING) and its request never reaches the driver.
// A user-mode caller about to wait its turn is asked about first (the
// queue hook), and may be refused the wait.
NTSTATUS AcquireFileLock(PFILE_OBJECT file, KPROCESSOR_MODE mode)
{
    // The exchange both tests and takes the lock: a previous value of 0 means this caller now owns
    // it. After any wake-up the loop tries again, because another thread may take the lock first.
    while (__atomic_exchange_n(&file->Busy, 1u, __ATOMIC_SEQ_CST)) {
        bool (*hook)() = __atomic_load_n(&synchronousQueueHook, __ATOMIC_ACQUIRE);
        // A refused user-mode wait returns before Waiter is counted, so the lock's state is
        // untouched.
        if (mode == UserMode && hook && !hook()) return kQuotaExceeded;
        // Waiter is raised before Busy is read again. A ReleaseFileLock that ran in between then
        // either sees this waiter and sets the event, or has already cleared Busy, which the
        // recheck sees.
        __atomic_add_fetch(&file->Waiter, 1u, __ATOMIC_SEQ_CST);
        NTSTATUS waited = STATUS_SUCCESS;
        // If the owner released the lock after the exchange failed, the wait is skipped and the
        // loop retries the exchange.
        if (__atomic_load_n(&file->Busy, __ATOMIC_SEQ_CST))
            waited = KeWaitForSingleObject(&file->Lock, Executive, mode, FALSE, nullptr);
        __atomic_sub_fetch(&file->Waiter, 1u, __ATOMIC_SEQ_CST);
        // A wait broken before the event is set returns its status with Waiter already undone. The
        // caller does not own the lock then.
        if (waited != STATUS_SUCCESS) return waited;
    }
    return STATUS_SUCCESS;
}

void ReleaseFileLock(PFILE_OBJECT file)
{
    // Busy is cleared before Waiter is read. That order pairs with AcquireFileLock's
    // count-then-recheck so that no waiter sleeps on a free lock.
    __atomic_store_n(&file->Busy, 0u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&file->Waiter, __ATOMIC_SEQ_CST)) KeSetEvent(&file->Lock, 0, FALSE);
}

// One request in the making.
struct Call {
    KPROCESSOR_MODE mode;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PKEVENT event = nullptr;
    PIRP irp = nullptr;
    bool sync = false;       // synchronous file object
    bool forceWait = false;  // a call that is synchronous whatever the handle
    // These are used only by a forceWait call. The request reports into them, and Dispatch waits
    // on localEvent and copies localIosb out to callerIosb.
    KEVENT localEvent;
    IO_STATUS_BLOCK localIosb;
    PIO_STATUS_BLOCK callerIosb = nullptr;
    // A user-mode caller's process as the call began, referenced: the
    // request is its even when the thread waited its turn on the file while
    // the process ended (its end forgets which process the thread ran in).
    PEPROCESS process = nullptr;
    // Every other field starts empty, so Abort and the destructor can tell which steps of Begin
    // were done.
    explicit Call(KPROCESSOR_MODE m) : mode(m), localEvent{}, localIosb{} {}
    ~Call()
    {
        if (process) ObfDereferenceObject(process);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// Fills c step by step: process, file, event, the file lock, then the IRP. On failure it returns
// with what was done left in c. A set c.file tells the caller to Abort, and a null one means only
// the destructor's process release is left.
NTSTATUS Begin(Call& c, HANDLE handle, ACCESS_MASK access, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
               PIO_STATUS_BLOCK iosb, bool forceWait)
{
    // The process reference is taken before anything can fail. The destructor drops it on every
    // path.
    if (c.mode == UserMode) {
        c.process = PsGetCurrentProcess();
        ObfReferenceObject(c.process);
    }
    PVOID body;
    // This fails on a bad handle or missing access. c.file then stays null, so the caller returns
    // the status without Abort.
    NTSTATUS s = ObReferenceObjectByHandle(handle, access, IoFileObjectType, c.mode, &body, nullptr);
    if (!NT_SUCCESS(s)) return s;
    c.file = static_cast<PFILE_OBJECT>(body);
    // A forceWait call reports through its own local event, so the caller's event handle is
    // ignored and never referenced.
    if (event && !forceWait) {
        PVOID e;
        s = ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, ExEventObjectType, c.mode, &e, nullptr);
        // The file is dropped here and c.file nulled, so the caller does not Abort a call whose
        // event was never taken.
        if (!NT_SUCCESS(s)) {
            ObfDereferenceObject(c.file);
            c.file = nullptr;
            return s;
        }
        c.event = static_cast<PKEVENT>(e);
        // Under the dispatcher lock, as a completion sets a caller's event
        // with its status block: a set of the caller's last request, whose
        // status the caller already read, lands before this reset.
        KeResetEvent(c.event);
    }
    c.sync = c.file->Flags & FO_SYNCHRONOUS_IO;
    c.forceWait = forceWait;
    // The lock is held from here until Dispatch, or Abort, releases it, so only one request at a
    // time is in flight on the file.
    if (c.sync) {
        NTSTATUS locked = AcquireFileLock(c.file, c.mode);
        if (locked != STATUS_SUCCESS) {
            c.sync = false;  // not ours: the caller's Abort has nothing to release
            return locked;
        }
        ObfReferenceObject(c.file);  // ours; the request's goes at completion
    }
    // The file's event is cleared before the IRP exists. A set left by an earlier request then
    // cannot end Dispatch's wait on it.
    KeClearEvent(&c.file->Event);
    c.device = IoGetRelatedDeviceObject(c.file);
    c.irp = IoAllocateIrp(c.device->StackSize, FALSE);
    if (!c.irp) return STATUS_INSUFFICIENT_RESOURCES;  // Abort() undoes the rest
    PIRP irp = c.irp;
    IopIrpContext* ctx = IopContext(irp);
    irp->RequestorMode = c.mode;
    irp->Tail.Overlay.OriginalFileObject = c.file;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    // A user-mode call records the process captured at entry rather than whatever is current now.
    ctx->Process = c.process ? c.process : PsGetCurrentProcess();
    // Completion goes to local storage and the caller's block is written only after the wait, so
    // the request never writes to caller memory directly.
    if (forceWait) {
        KeInitializeEvent(&c.localEvent, NotificationEvent, FALSE);
        c.localIosb.Status = STATUS_PENDING;
        c.localIosb.Information = 0;
        c.callerIosb = iosb;
        irp->UserEvent = &c.localEvent;
        irp->UserIosb = &c.localIosb;
        irp->Flags |= IRP_SYNCHRONOUS_API;
    } else {
        irp->UserIosb = iosb;
        irp->UserEvent = c.event;
        ctx->EventObject = c.event;
        irp->Overlay.AsynchronousParameters.UserApcRoutine = apc;
        irp->Overlay.AsynchronousParameters.UserApcContext = apcContext;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = c.file;
    return STATUS_SUCCESS;
}

// Undoes a call that failed before its request was sent.
NTSTATUS Abort(Call& c, NTSTATUS status)
{
    // Undone in reverse order of Begin. The IRP is discarded, not sent, so the driver never sees
    // it.
    if (c.irp) IopDiscardIrp(c.irp);
    if (c.event) ObfDereferenceObject(c.event);
    if (c.sync) {
        ReleaseFileLock(c.file);
        ObfDereferenceObject(c.file);
    }
    // This is Begin's handle reference, dropped last. Abort is valid only once c.file is set.
    ObfDereferenceObject(c.file);
    return status;
}

// Null means no one is asked and every pending request is kept.
bool (*synchronousPendingHook)() = nullptr;

// A user-mode caller's request that its driver left pending and that the
// call waits out: the hook may refuse to let the driver keep it, and the
// request is then cancelled (it alone) before the wait.
void AskToKeep(Call& c)
{
    bool (*hook)() = __atomic_load_n(&synchronousPendingHook, __ATOMIC_ACQUIRE);
    // Only a user-mode caller is asked. On refusal just this IRP is cancelled, and the caller's
    // wait that follows still waits for it to end.
    if (c.mode == UserMode && hook && !hook()) IopCancelThreadIrp(KeGetCurrentThread(), c.irp);
}

// Waits for the request that a call waits out to end ('ended' set). A
// user-mode caller's thread ended meanwhile (TerminateThread, its process's
// end) breaks the wait: its request is cancelled (it alone) and waited for
// to its end, as a thread's exit cancels its requests and waits for them
// to end; then the caller learns that its thread is to end.
bool AwaitCallsRequest(Call& c, PKEVENT ended)
{
    // With the event set, the user-mode wait returns STATUS_SUCCESS and the function returns true.
    // Any other result means the thread is ending.
    if (c.mode == UserMode && KeWaitForSingleObject(ended, Executive, UserMode, FALSE, nullptr) == STATUS_SUCCESS)
        return true;
    if (c.mode == UserMode) IopCancelThreadIrp(KeGetCurrentThread(), c.irp);
    // For kernel mode this is the only wait. For user mode it waits out the just-cancelled
    // request, whose wait cannot be broken again. Kernel mode returns true; an interrupted user
    // mode returns false.
    KeWaitForSingleObject(ended, Executive, KernelMode, FALSE, nullptr);
    return c.mode != UserMode;
}

// Sends the prepared IRP and, for forceWait or synchronous calls, waits for a pending result. It
// then releases the file lock and the extra reference Begin took. An asynchronous call returns the
// driver's status, often STATUS_PENDING, and completion reports the rest.
NTSTATUS Dispatch(Call& c)
{
    // A thread of an ended process (one that waited its turn on a
    // synchronous handle while the process went) sends nothing more.
    if (c.mode == UserMode && !IopTrackIrp(c.irp)) return Abort(c, kProcessIsTerminating);
    PFILE_OBJECT file = c.file;
    // A caller's control code is charged to the driver's account by code:
    // the dispatch routine's run (read before the call, which may free the
    // request).
    const PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c.irp);
    const UCHAR major = next->MajorFunction;
    const bool control = major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_FILE_SYSTEM_CONTROL;
    const ULONG code = control ? next->Parameters.DeviceIoControl.IoControlCode : 0;
    const ki::RunTimeStamp started = control ? ki::DispatchRunTimeNow() : ki::RunTimeStamp{};
    NTSTATUS s = IofCallDriver(c.device, c.irp);  // the request owns its file reference now
    if (control) ki::AccountControlDispatch(code, major, started);
    // A driver is asked to give up a request only when this call would wait for it.
    if (s == STATUS_PENDING && (c.forceWait || c.sync)) AskToKeep(c);
    bool ending = false;
    // A forceWait call on a synchronous file takes this branch too. It waits on its local event,
    // not the file's, and still releases the lock below.
    if (c.forceWait) {
        if (s == STATUS_PENDING) {
            ending = !AwaitCallsRequest(c, &c.localEvent);
            s = c.localIosb.Status;
        }
        // A local status still STATUS_PENDING means nothing was reported, so the caller's block is
        // left as it was. A user-mode fault on the copy is swallowed and the call's status is
        // kept.
        if (c.callerIosb && c.localIosb.Status != STATUS_PENDING) {
            IO_STATUS_BLOCK r = c.localIosb;
            if (c.mode == UserMode) SehTry([&] { *c.callerIosb = r; });
            else *c.callerIosb = r;
        }
    } else if (c.sync && s == STATUS_PENDING) {
        // For a synchronous file the request's result is read from FinalStatus once the file's
        // event is set. Dispatch's own return value from the driver is replaced.
        ending = !AwaitCallsRequest(c, &file->Event);
        s = file->FinalStatus;
    }
    if (c.sync) {
        ReleaseFileLock(file);
        ObfDereferenceObject(file);
    }
    // When the caller's thread ended during the wait, STATUS_THREAD_TERMINATE_PENDING replaces the
    // request's own status.
    return ending ? STATUS_THREAD_TERMINATE_PENDING : s;
}

// Kernel-mode callers are not checked. A zero length skips its probe, so a null buffer with length
// 0 passes. A fault comes back as the SehTry status.
NTSTATUS Probe(KPROCESSOR_MODE mode, const void* read, ULONG readLength, void* write, ULONG writeLength)
{
    if (mode != UserMode) return STATUS_SUCCESS;
    struct Args {
        const void* read;
        ULONG readLength;
        void* write;
        ULONG writeLength;
    } a{read, readLength, write, writeLength};
    return SehTry([&a] {
        if (a.readLength) ProbeForRead(a.read, a.readLength, 1);
        if (a.writeLength) ProbeForWrite(a.write, a.writeLength, 1);
    });
}

ACCESS_MASK AccessForCode(ULONG code)
{
    // Bits 14 and 15 of the control code hold its required access. A value of 3 asks for
    // FILE_READ_DATA | FILE_WRITE_DATA, and 0 asks for no data right.
    ULONG a = (code >> 14) & 3;
    return ((a & FILE_READ_ACCESS) ? ACCESS_MASK(FILE_READ_DATA) : 0u) | ((a & FILE_WRITE_ACCESS) ? ACCESS_MASK(FILE_WRITE_DATA) : 0u);
}

NTSTATUS ControlFile(KPROCESSOR_MODE mode, UCHAR major, HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                     PVOID apcContext, PIO_STATUS_BLOCK iosb, ULONG code, PVOID in, ULONG inLength, PVOID out,
                     ULONG outLength)
{
    ULONG method = METHOD_FROM_CTL_CODE(code);
    // METHOD_NEITHER buffers are not probed here. For the other methods the input is probed when
    // present, and the output only for METHOD_BUFFERED.
    if (method != METHOD_NEITHER) {
        NTSTATUS p = Probe(mode, in, in ? inLength : 0, out,
                           out && method == METHOD_BUFFERED ? outLength : 0);
        if (!NT_SUCCESS(p)) return p;
    }
    Call c(mode);
    NTSTATUS s = Begin(c, handle, AccessForCode(code), event, apc, apcContext, iosb, false);
    // After Begin fails, c.file set means it got past the handle reference and must be undone.
    if (!NT_SUCCESS(s)) return c.file ? Abort(c, s) : s;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(c.irp);
    stack->MajorFunction = major;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    // A buffer that cannot be set up for the request fails the call as STATUS_ACCESS_VIOLATION
    // before the driver sees it.
    if (!IopSetupControlBuffers(c.irp, code, in, inLength, out, outLength, mode))
        return Abort(c, STATUS_ACCESS_VIOLATION);
    return Dispatch(c);
}

// The buffer of a read, write or directory query, by the device's transfer
// kind; false when the caller's buffer is not accessible.
bool SetupTransfer(Call& c, PVOID buffer, ULONG length, bool toCaller)
{
    PIRP irp = c.irp;
    // A zero-length transfer needs no buffer at all, whatever the device's flags.
    if (!length) return true;
    // For DO_BUFFERED_IO the driver sees a system buffer. A read gets it zeroed, with the caller's
    // address and length recorded in the request. A write gets the caller's data copied in now,
    // and a failed copy returns false.
    if (c.device->Flags & DO_BUFFERED_IO) {
        PVOID system = IopAllocateSystemBuffer(irp, length);
        if (!system) return false;
        if (toCaller) {
            irp->Flags |= IRP_INPUT_OPERATION;
            irp->UserBuffer = buffer;
            IopContext(irp)->OutputLength = length;
            std::memset(system, 0, length);
            return true;
        }
        return IopCopyIn(c.mode, system, buffer, length);
    }
    if (c.device->Flags & DO_DIRECT_IO)
        return IopLockBuffer(irp, buffer, length, c.mode, toCaller ? IoWriteAccess : IoReadAccess);
    // With neither flag, the driver gets the caller's own address unchanged.
    irp->UserBuffer = buffer;
    return true;
}

// These are used as the LowPart of a byte offset whose HighPart is -1.
enum : LONG { kWriteToEnd = -1, kUseFilePointer = -2 };

NTSTATUS Transfer(KPROCESSOR_MODE mode, bool read, HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                  PVOID apcContext, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                  PULONG key)
{
    // A read needs the caller's buffer to be writable, and a write needs it readable.
    NTSTATUS p = read ? Probe(mode, nullptr, 0, buffer, length) : Probe(mode, buffer, length, nullptr, 0);
    // Data that cannot be read is the caller's buffer at fault, not a
    // memory fault of the system: a write reports it as such.
    if (!NT_SUCCESS(p)) return read || p != STATUS_ACCESS_VIOLATION ? p : STATUS_INVALID_USER_BUFFER;
    LARGE_INTEGER offset{};
    ULONG k = 0;
    // The optional offset and key are copied out first. For user mode this happens under SehTry,
    // so a bad pointer fails the call before any object is referenced.
    if (mode == UserMode) {
        p = SehTry([&] {
            if (byteOffset) offset = *byteOffset;
            if (key) k = *key;
        });
        if (!NT_SUCCESS(p)) return p;
    } else {
        if (byteOffset) offset = *byteOffset;
        if (key) k = *key;
    }
    Call c(mode);
    NTSTATUS s = Begin(c, handle, read ? FILE_READ_DATA : FILE_WRITE_DATA, event, apc, apcContext, iosb, false);
    if (!NT_SUCCESS(s)) return c.file ? Abort(c, s) : s;
    // On a synchronous file, a missing offset or the kUseFilePointer sentinel means the file's
    // current position is used. An asynchronous file passes the given offset, or zero when none is
    // given, to the driver unchanged.
    if (c.sync && (!byteOffset || (offset.HighPart == -1 && offset.LowPart == ULONG(kUseFilePointer))))
        offset = c.file->CurrentByteOffset;
    // UpdatesPosition is set for each synchronous transfer except one at kWriteToEnd, and never
    // for an asynchronous one.
    IopContext(c.irp)->UpdatesPosition = c.sync && !(offset.HighPart == -1 && LONG(offset.LowPart) == kWriteToEnd);
    IopContext(c.irp)->ByteOffset = offset.QuadPart;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(c.irp);
    stack->MajorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.Key = k;
    stack->Parameters.Read.ByteOffset = offset;
    c.irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    if (!SetupTransfer(c, buffer, length, read)) return Abort(c, STATUS_ACCESS_VIOLATION);
    return Dispatch(c);
}

// Query/set information, volume queries and flushes: always waited for;
// buffered both ways.
NTSTATUS InformationCall(KPROCESSOR_MODE mode, UCHAR major, HANDLE handle, ACCESS_MASK access,
                         PIO_STATUS_BLOCK iosb, PVOID info, ULONG length, ULONG infoClass, bool toCaller)
{
    NTSTATUS p = toCaller ? Probe(mode, nullptr, 0, info, length) : Probe(mode, info, length, nullptr, 0);
    if (!NT_SUCCESS(p)) return p;
    Call c(mode);
    // forceWait makes the call wait for the result whatever the handle's mode, with no event or
    // APC.
    NTSTATUS s = Begin(c, handle, access, nullptr, nullptr, nullptr, iosb, true);
    if (!NT_SUCCESS(s)) return c.file ? Abort(c, s) : s;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(c.irp);
    stack->MajorFunction = major;
    stack->Parameters.QueryFile.Length = length;
    stack->Parameters.QueryFile.FileInformationClass = infoClass;
    // The data always goes through a system buffer, whatever the device's DO_ flags. A query gets
    // a zeroed buffer, and a set gets the caller's data copied in.
    if (length) {
        auto* system = static_cast<UCHAR*>(IopAllocateSystemBuffer(c.irp, length));
        if (!system) return Abort(c, STATUS_INSUFFICIENT_RESOURCES);
        if (toCaller) {
            std::memset(system, 0, length);
            c.irp->Flags |= IRP_INPUT_OPERATION;
            c.irp->UserBuffer = info;
            IopContext(c.irp)->OutputLength = length;
        } else if (!IopCopyIn(mode, system, info, length)) {
            return Abort(c, STATUS_ACCESS_VIOLATION);
        }
    }
    return Dispatch(c);
}

NTSTATUS WriteStatus(KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information)
{
    // A null block is not an error: there is nothing to write.
    if (!iosb) return STATUS_SUCCESS;
    IO_STATUS_BLOCK r;
    r.Status = status;
    r.Information = information;
    if (mode == UserMode) return SehTry([&] { *iosb = r; });
    *iosb = r;
    return STATUS_SUCCESS;
}

// The file position of a synchronous file object is the I/O manager's.
bool PositionCall(KPROCESSOR_MODE mode, HANDLE handle, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length, bool query,
                  NTSTATUS* result)
{
    PVOID body;
    // Returns false when the handle cannot be referenced or the file is asynchronous. The caller
    // then sends an ordinary request, which reports any handle error itself.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, mode, &body, nullptr))) return false;
    auto* file = static_cast<PFILE_OBJECT>(body);
    bool mine = file->Flags & FO_SYNCHRONOUS_IO;
    if (mine) {
        // A short buffer is refused before either side is touched.
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            *result = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            auto* pos = static_cast<FILE_POSITION_INFORMATION*>(info);
            auto op = [&] {
                if (query) pos->CurrentByteOffset = file->CurrentByteOffset;
                else file->CurrentByteOffset = pos->CurrentByteOffset;
            };
            *result = mode == UserMode ? SehTry(op) : (op(), STATUS_SUCCESS);
            if (NT_SUCCESS(*result))
                *result = WriteStatus(mode, iosb, STATUS_SUCCESS, query ? sizeof(FILE_POSITION_INFORMATION) : 0);
        }
    }
    ObfDereferenceObject(file);
    return mine;
}

NTSTATUS QueryInformation(KPROCESSOR_MODE mode, HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                          FILE_INFORMATION_CLASS infoClass)
{
    NTSTATUS r;
    // A position query on a synchronous file is answered here without a request.
    if (infoClass == FilePositionInformation && PositionCall(mode, file, iosb, info, length, true, &r)) return r;
    return InformationCall(mode, IRP_MJ_QUERY_INFORMATION, file, 0, iosb, info, length, infoClass, true);
}

NTSTATUS SetInformation(KPROCESSOR_MODE mode, HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                        FILE_INFORMATION_CLASS infoClass)
{
    NTSTATUS r;
    if (infoClass == FilePositionInformation && PositionCall(mode, file, iosb, info, length, false, &r)) return r;
    // Setting FileDispositionInformation needs DELETE on the handle, while the other classes need
    // no specific right.
    ACCESS_MASK access = infoClass == FileDispositionInformation ? ACCESS_MASK(DELETE) : 0u;
    return InformationCall(mode, IRP_MJ_SET_INFORMATION, file, access, iosb, info, length, infoClass, false);
}

// Copies a caller's OBJECT_ATTRIBUTES and name into kernel memory.
struct CapturedName {
    OBJECT_ATTRIBUTES oa;
    UNICODE_STRING name;
    std::u16string text;
};
NTSTATUS CaptureAttributes(POBJECT_ATTRIBUTES attributes, CapturedName* out)
{
    OBJECT_ATTRIBUTES oa{};
    UNICODE_STRING n{};
    bool hasName = false;
    NTSTATUS s = SehTry([&] {
        // The structures are probed with alignment 4 and the name's characters with alignment 2.
        // Every read of caller memory is inside SehTry.
        ProbeForRead(attributes, sizeof(OBJECT_ATTRIBUTES), 4);
        oa = *attributes;
        if (oa.ObjectName) {
            ProbeForRead(oa.ObjectName, sizeof(UNICODE_STRING), 4);
            n = *oa.ObjectName;
            hasName = true;
            if (n.Length) ProbeForRead(n.Buffer, n.Length, 2);
        }
    });
    if (!NT_SUCCESS(s)) return s;
    // Length is in bytes and is halved. An odd Length of 7 captures 3 characters, and the rebuilt
    // name has Length 6.
    if (hasName) out->text.assign(n.Buffer, n.Length / 2);
    out->name = {USHORT(out->text.size() * 2), USHORT(out->text.size() * 2), out->text.data()};
    out->oa = oa;
    out->oa.ObjectName = hasName ? &out->name : nullptr;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- System calls (user mode) ----

NTSTATUS NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength)
{
    (void)eaBuffer;
    (void)eaLength;
    // Null output or attribute pointers are refused at once, before anything is created.
    if (!attributes || !handle) return STATUS_ACCESS_VIOLATION;
    CapturedName captured;
    NTSTATUS s = CaptureAttributes(attributes, &captured);
    if (!NT_SUCCESS(s)) return s;
    LARGE_INTEGER allocation{};
    if (allocationSize) {
        s = SehTry([&] { allocation = *allocationSize; });
        if (!NT_SUCCESS(s)) return s;
    }
    HANDLE h = nullptr;
    IO_STATUS_BLOCK result{};
    // IopCreateFile gets only kernel copies: the captured attributes and allocation size, and
    // local handle and status block.
    s = IopCreateFile(&h, access, &captured.oa, &result, allocationSize ? &allocation : nullptr, fileAttributes,
                      shareAccess, createDisposition, createOptions, UserMode);
    if (!NT_SUCCESS(s)) return s;
    NTSTATUS w = SehTry([&] {
        *handle = h;
        if (iosb) *iosb = result;
    });
    // The file was opened but the caller could not be given the handle, so it is closed rather
    // than left open.
    if (!NT_SUCCESS(w)) {
        NtClose(h);
        return w;
    }
    return s;
}

NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                               PIO_STATUS_BLOCK iosb, ULONG ioControlCode, PVOID inputBuffer,
                               ULONG inputLength, PVOID outputBuffer, ULONG outputLength)
{
    return ControlFile(UserMode, IRP_MJ_DEVICE_CONTROL, file, event, apcRoutine, apcContext, iosb, ioControlCode,
                       inputBuffer, inputLength, outputBuffer, outputLength);
}

NTSTATUS NtFsControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                         PIO_STATUS_BLOCK iosb, ULONG fsControlCode, PVOID inputBuffer, ULONG inputLength,
                         PVOID outputBuffer, ULONG outputLength)
{
    return ControlFile(UserMode, IRP_MJ_FILE_SYSTEM_CONTROL, file, event, apcRoutine, apcContext, iosb,
                       fsControlCode, inputBuffer, inputLength, outputBuffer, outputLength);
}

NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key)
{
    return Transfer(UserMode, true, file, event, apcRoutine, apcContext, iosb, buffer, length, byteOffset, key);
}

NTSTATUS NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key)
{
    return Transfer(UserMode, false, file, event, apcRoutine, apcContext, iosb, buffer, length, byteOffset, key);
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS infoClass)
{
    return QueryInformation(UserMode, file, iosb, info, length, infoClass);
}

NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass)
{
    return SetInformation(UserMode, file, iosb, info, length, infoClass);
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                      FS_INFORMATION_CLASS infoClass)
{
    return InformationCall(UserMode, IRP_MJ_QUERY_VOLUME_INFORMATION, file, 0, iosb, info, length, infoClass, true);
}

NTSTATUS NtFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK iosb)
{
    return InformationCall(UserMode, IRP_MJ_FLUSH_BUFFERS, file, FILE_WRITE_DATA, iosb, nullptr, 0, 0, false);
}

enum : UCHAR { IRP_MN_QUERY_DIRECTORY = 0x01, SL_RESTART_SCAN = 0x01, SL_RETURN_SINGLE_ENTRY = 0x02 };

NTSTATUS NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                              PIO_STATUS_BLOCK iosb, PVOID info, ULONG length, FILE_INFORMATION_CLASS infoClass,
                              BOOLEAN returnSingleEntry, PUNICODE_STRING fileName, BOOLEAN restartScan)
{
    NTSTATUS s = Probe(UserMode, nullptr, 0, info, length);
    if (!NT_SUCCESS(s)) return s;
    // The search pattern lives as long as the request: in its auxiliary
    // buffer, freed at completion.
    UNICODE_STRING* pattern = nullptr;
    // The caller's pattern is copied in two steps under SehTry: first the header, then the
    // characters.
    if (fileName) {
        UNICODE_STRING n{};
        s = SehTry([&] {
            n = *fileName;
            if (n.Length) ProbeForRead(n.Buffer, n.Length, 2);
        });
        if (!NT_SUCCESS(s)) return s;
        // The header and characters share one allocation. The two extra bytes hold the terminating
        // zero written below.
        auto* mem = static_cast<char*>(std::malloc(sizeof(UNICODE_STRING) + n.Length + 2));
        pattern = reinterpret_cast<UNICODE_STRING*>(mem);
        pattern->Buffer = reinterpret_cast<PWSTR>(mem + sizeof(UNICODE_STRING));
        pattern->Length = n.Length;
        pattern->MaximumLength = USHORT(n.Length + 2);
        s = SehTry([&] { std::memcpy(pattern->Buffer, n.Buffer, n.Length); });
        if (!NT_SUCCESS(s)) {
            std::free(mem);
            return s;
        }
        pattern->Buffer[n.Length / 2] = 0;
    }
    Call c(UserMode);
    s = Begin(c, file, FILE_LIST_DIRECTORY, event, apcRoutine, apcContext, iosb, false);
    // Before Begin succeeds no request owns the pattern, so it is freed here.
    if (!NT_SUCCESS(s)) {
        std::free(pattern);
        return c.file ? Abort(c, s) : s;
    }
    // From here the pattern belongs to the request's auxiliary buffer.
    c.irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(pattern);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(c.irp);
    stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    stack->MinorFunction = IRP_MN_QUERY_DIRECTORY;
    // Restart and single-entry each map to one stack flag bit, and both may be set together.
    stack->Flags = UCHAR((restartScan ? unsigned(SL_RESTART_SCAN) : 0u) | (returnSingleEntry ? unsigned(SL_RETURN_SINGLE_ENTRY) : 0u));
    stack->Parameters.QueryDirectory.Length = length;
    stack->Parameters.QueryDirectory.FileName = pattern;
    stack->Parameters.QueryDirectory.FileInformationClass = infoClass;
    if (!SetupTransfer(c, info, length, true)) return Abort(c, STATUS_ACCESS_VIOLATION);
    return Dispatch(c);
}

NTSTATUS NtNotifyChangeDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                                     PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, ULONG completionFilter,
                                     BOOLEAN watchTree)
{
    enum : UCHAR { IRP_MN_NOTIFY_CHANGE_DIRECTORY = 0x02, SL_WATCH_TREE = 0x01 };
    // A zero filter is refused before any probe or object reference.
    if (completionFilter == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS s = Probe(UserMode, nullptr, 0, buffer, length);
    if (!NT_SUCCESS(s)) return s;
    Call c(UserMode);
    s = Begin(c, file, FILE_LIST_DIRECTORY, event, apcRoutine, apcContext, iosb, false);
    if (!NT_SUCCESS(s)) return c.file ? Abort(c, s) : s;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(c.irp);
    stack->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    stack->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
    stack->Flags = watchTree ? UCHAR(SL_WATCH_TREE) : UCHAR(0);
    stack->Parameters.NotifyDirectory.Length = length;
    stack->Parameters.NotifyDirectory.CompletionFilter = completionFilter;
    if (!SetupTransfer(c, buffer, length, true)) return Abort(c, STATUS_ACCESS_VIOLATION);
    return Dispatch(c);
}

NTSTATUS NtCancelIoFile(HANDLE file, PIO_STATUS_BLOCK iosb)
{
    PVOID body;
    NTSTATUS s = ObReferenceObjectByHandle(file, 0, IoFileObjectType, UserMode, &body, nullptr);
    if (!NT_SUCCESS(s)) return s;
    // This cancels only the calling thread's requests on this file. The status block reports
    // success whatever was cancelled.
    IopCancelThreadFileIrps(KeGetCurrentThread(), static_cast<PFILE_OBJECT>(body));
    ObfDereferenceObject(body);
    return WriteStatus(UserMode, iosb, STATUS_SUCCESS, 0);
}

void IoCancelThreadRequest(PIO_STATUS_BLOCK iosb) { IopCancelThreadRequest(KeGetCurrentThread(), iosb); }

// Stored with release so a reader's acquire load sees the hook fully set up. Passing null turns
// the question off.
void IoSetSynchronousPendingHook(bool (*hook)()) { __atomic_store_n(&synchronousPendingHook, hook, __ATOMIC_RELEASE); }

void IoSetSynchronousQueueHook(bool (*hook)()) { __atomic_store_n(&synchronousQueueHook, hook, __ATOMIC_RELEASE); }

static NTSTATUS DeleteFileByName(POBJECT_ATTRIBUTES attributes, KPROCESSOR_MODE mode)
{
    HANDLE h;
    IO_STATUS_BLOCK iosb{};
    OBJECT_ATTRIBUTES oa = *attributes;
    oa.Attributes |= OBJ_KERNEL_HANDLE;  // the handle is ours, not the caller's
    // The file is opened for DELETE with full sharing and FILE_OPEN, so an open by others does not
    // block the delete and a missing file fails here.
    NTSTATUS s = IopCreateFile(&h, DELETE, &oa, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, mode);
    if (!NT_SUCCESS(s)) return s;
    FILE_DISPOSITION_INFORMATION d{TRUE};
    // This runs in kernel mode because the handle is a kernel handle. It goes through the same
    // DELETE check and request path as NtSetInformationFile.
    s = SetInformation(KernelMode, h, &iosb, &d, sizeof(d), FileDispositionInformation);
    ZwClose(h);
    return s;
}

NTSTATUS NtDeleteFile(POBJECT_ATTRIBUTES attributes)
{
    if (!attributes) return STATUS_ACCESS_VIOLATION;
    CapturedName captured;
    NTSTATUS s = CaptureAttributes(attributes, &captured);
    if (!NT_SUCCESS(s)) return s;
    // Only DeleteFileByName sets OBJ_KERNEL_HANDLE, so a caller cannot supply it.
    captured.oa.Attributes &= ~ULONG(OBJ_KERNEL_HANDLE);
    return DeleteFileByName(&captured.oa, UserMode);
}

// ---- Kernel-mode twins ----

NTSTATUS ZwCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength)
{
    (void)eaBuffer;
    (void)eaLength;
    // The kernel-mode calls pass the caller's pointers through without capture or probing, and the
    // EA arguments are ignored as in NtCreateFile.
    return IopCreateFile(handle, access, attributes, iosb, allocationSize, fileAttributes, shareAccess,
                         createDisposition, createOptions, KernelMode);
}

NTSTATUS ZwOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                    ULONG shareAccess, ULONG openOptions)
{
    return IopCreateFile(handle, access, attributes, iosb, nullptr, 0, shareAccess, FILE_OPEN, openOptions,
                         KernelMode);
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key)
{
    return Transfer(KernelMode, true, file, event, apcRoutine, apcContext, iosb, buffer, length, byteOffset, key);
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key)
{
    return Transfer(KernelMode, false, file, event, apcRoutine, apcContext, iosb, buffer, length, byteOffset, key);
}

NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                               PIO_STATUS_BLOCK iosb, ULONG ioControlCode, PVOID inputBuffer,
                               ULONG inputLength, PVOID outputBuffer, ULONG outputLength)
{
    return ControlFile(KernelMode, IRP_MJ_DEVICE_CONTROL, file, event, apcRoutine, apcContext, iosb, ioControlCode,
                       inputBuffer, inputLength, outputBuffer, outputLength);
}

NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS infoClass)
{
    return QueryInformation(KernelMode, file, iosb, info, length, infoClass);
}

NTSTATUS ZwSetInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass)
{
    return SetInformation(KernelMode, file, iosb, info, length, infoClass);
}
