// SMPTE12MOutputDevice: the LTC and VITC generators and the burn-in window.
// Each field the board asks for the code word to send; the device makes it
// by generating from a preset, tracking a reader or field counter of this
// driver with a frame offset, or streaming the samples an application
// writes, one a frame; with start and stop on exact fields and freeze.

#include "tandrel_driver.h"

namespace {

using State = TANDREL_OUTPUT_STATE_DATA;

// The notices for a mode are found at TANDREL_OUTPUT_MODE_GENERATE + Mode in ProduceField, so
// these three values must keep the same order as those notice codes.
enum : ULONG { MODE_GENERATE = 0, MODE_TRACK = 1, MODE_STREAM = 2 };

// The locks are held here, so the file reference is not dropped directly: it goes to
// HoldForRelease, and callers run ReleaseHeld after the locks are gone. Clearing Tracked stops
// ProduceField's track branch at the next field. With nothing tracked, this only clears null
// pointers.
void ReleaseTracked(PTANDREL_EXTENSION ext, State* s)
{
    if (s->TrackedFile != nullptr) HoldForRelease(ext, s->TrackedFile);
    s->TrackedFile = nullptr;
    s->Tracked = nullptr;
}

// A caller's sample to start from: frame, user bits and the flag bits it
// may give; the validity bits cleared.
void TakeStartSample(State* s, const TANDREL_SAMPLE& from)
{
    s->Current.Frame = from.Frame;
    s->Current.UserBits = from.UserBits;
    // Bits outside both masks stay as the device set them. From the caller's sample, only the bits
    // in TANDREL_FLAG_CALLER_BITS are taken.
    s->Current.Flags = (s->Current.Flags & ~(TANDREL_FLAG_CALLER_BITS | 0x1F000000)) | (from.Flags & TANDREL_FLAG_CALLER_BITS);
}

// Runs as the DPC queued by NextStreamed, and Delete also calls it directly. It moves the finished
// writes to a local list under ext->Lock, then completes them after the lock is released, so
// IoCompleteRequest never runs with the spin lock held.
void CompleteWrites(PKDPC, PVOID context, PVOID, PVOID)
{
    auto ext = static_cast<PTANDREL_EXTENSION>(context);
    State* s = TandrelState<State>(ext);
    LIST_ENTRY done;
    InitializeListHead(&done);
    // The AtDpcLevel lock calls require DISPATCH_LEVEL, which is why Delete raises the IRQL before
    // calling this.
    KeAcquireSpinLockAtDpcLevel(&ext->Lock);
    while (!IsListEmpty(&s->Completed)) InsertTailList(&done, RemoveHeadList(&s->Completed));
    KeReleaseSpinLockFromDpcLevel(&ext->Lock);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_SOUND_INCREMENT);
    }
}

// Under the locks: the next sample of the application's writes.
BOOLEAN NextStreamed(State* s, ULONG* emptyNotice, BOOLEAN* reaim)
{
    // One sample is taken per call. A new write is dequeued only when the previous one is used up.
    // The empty notice is posted only when the queue first runs dry, and reaim is set when a write
    // arrives after that, so the frame timers are aimed again.
    if (s->Consuming == nullptr) {
        PIRP irp = DequeueRequest(&s->StreamQueue, nullptr);
        if (irp == nullptr) {
            if (!s->StreamEmpty) *emptyNotice = TANDREL_OUTPUT_STREAM_EMPTY;
            s->StreamEmpty = TRUE;
            return FALSE;
        }
        if (s->StreamEmpty) *reaim = TRUE;
        s->StreamEmpty = FALSE;
        s->Consuming = irp;
        s->Consumed = 0;
        // Write only accepts a length of at least one sample, so Left starts at 1 or more. A
        // partial trailing sample is dropped by the division: a buffer of 2.5 samples gives Left =
        // 2.
        s->Left = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length / sizeof(TANDREL_SAMPLE);
    }
    TANDREL_SAMPLE next;
    RtlCopyMemory(&next, static_cast<PUCHAR>(s->Consuming->AssociatedIrp.SystemBuffer) + s->Consumed * sizeof next, sizeof next);
    s->Current.Frame = next.Frame;
    s->Current.UserBits = next.UserBits;
    s->Current.Flags = (s->Current.Flags & ~TANDREL_FLAG_CALLER_BITS) | (next.Flags & TANDREL_FLAG_CALLER_BITS);
    ++s->Consumed;
    // Completion is only queued here because this runs under spin locks. For a three-sample write,
    // the third call completes it with Information = 3 * sizeof(TANDREL_SAMPLE).
    if (--s->Left == 0) {
        PIRP irp = s->Consuming;
        s->Consuming = nullptr;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = s->Consumed * sizeof(TANDREL_SAMPLE);
        InsertTailList(&s->Completed, &irp->Tail.Overlay.ListEntry);
        KeInsertQueueDpc(&s->CompleteDpc, nullptr, nullptr);
    }
    return TRUE;
}

// Under the clock and device locks: the word for field a.
void ProduceField(PTANDREL_EXTENSION ext, ULONG a, TANDREL_TIMECODE_RECORD* out)
{
    State* s = TandrelState<State>(ext);
    ULONG discontinuity = 0, modeNotice = 0, runNotice = 0, freezeNotice = 0, sourceNotice = 0, emptyNotice = 0,
          correctedNotice = 0, rateNotice = 0;
    // A change in the frame list forces the frame timers to be aimed again even if nothing else
    // changes this field.
    BOOLEAN reaim = ext->Triggers.FrameListChanged;
    // A skipped field is reported, for example last 100 then 102. The first field after load is
    // never reported. Unsigned wrap from 0xFFFFFFFF to 0 counts as contiguous.
    if (s->HaveLast && a != s->LastField + 1) discontinuity = TANDREL_OUTPUT_DISCONTINUITY;
    s->LastField = a;
    s->HaveLast = TRUE;
    // The sample is saved before any step below changes it, so the rate check and
    // TandrelChangeMask compare against the word sent last field.
    s->Previous = s->Current;
    const BOOLEAN runningBefore = s->Running, frozenBefore = s->Frozen;
    const ULONG modeBefore = s->Mode;

    // Prepare only records the requested mode, and the switch happens here on a field boundary.
    if (s->RequestedMode != s->Mode) {
        s->Mode = s->RequestedMode;
        modeNotice = TANDREL_OUTPUT_MODE_GENERATE + s->Mode;
        reaim = TRUE;
    }
    // RunningFieldCount is 0 on the start field, rises by one each running field, and is -1 while
    // stopped.
    const ULONG step = TandrelRunStep(ext);
    if (step == RUN_STARTED) {
        s->Running = TRUE;
        s->RunningFieldCount = 0;
        runNotice = TANDREL_OUTPUT_STARTED;
        reaim = TRUE;
    } else if (step == RUN_STOPPED) {
        s->Running = FALSE;
        s->RunningFieldCount = -1;
        runNotice = TANDREL_OUTPUT_STOPPED;
        reaim = TRUE;
    } else if (step == RUN_RUNNING) {
        ++s->RunningFieldCount;
    }

    if (s->Running) {
        // With track mode and no device (released by Close, Prepare or TandrelReleaseTrackersOf),
        // none of the branches below changes Current, so the last word repeats.
        if (s->Mode == MODE_TRACK && s->Tracked != nullptr) {
            TANDREL_SAMPLE source{};
            BOOLEAN exact = FALSE;
            // A change in whether the source is exact changes whether timers are due (see the due
            // test below), so it forces a reaim.
            s->Tracked->Class->SampleSource(s->Tracked, ext->Stream.Delay, &source, &exact);
            if (exact != s->Exact) reaim = TRUE;
            s->Exact = exact;
            // Invalid and valid source are each announced once, on the transition. Recovery is
            // reported with the track-mode notice.
            if (!TandrelSampleValid(source)) {
                if (!s->SourceInvalid) sourceNotice = TANDREL_OUTPUT_SOURCE_INVALID;
                s->SourceInvalid = TRUE;
            } else if (s->SourceInvalid) {
                sourceNotice = TANDREL_OUTPUT_MODE_TRACK;
                s->SourceInvalid = FALSE;
            }
            const LONG day = TandrelFramesPerDay(source.Flags);
            // The offset wraps round the day. At 30 fps (2,592,000 frames), frame 2,591,999 with
            // offset +2 gives frame 1. With no valid rate, day is 0 and the frame is left
            // unshifted.
            if (day > 0) source.Frame = TandrelAddFrames(source.Frame, s->Offset, day);
            s->Current = source;
        } else if (s->Mode == MODE_STREAM) {
            // A written sample is a frame: taken on the frame's first field
            // (and on the start field), repeated on its second.
            if (step == RUN_STARTED || !(a & 1)) NextStreamed(s, &emptyNotice, &reaim);
            // The field mark follows the board's field parity whether or not a new sample was
            // taken. When the queue is empty, the previous frame repeats.
            s->Current.Flags = (a & 1) ? s->Current.Flags | TANDREL_FLAG_FIELD2 : s->Current.Flags & ~TANDREL_FLAG_FIELD2;
        } else if (s->Mode == MODE_GENERATE) {
            if (a & 1) {
                s->Current.Flags |= TANDREL_FLAG_FIELD2;
            } else {
                s->Current.Flags &= ~TANDREL_FLAG_FIELD2;
                // The start field sends the preset frame unchanged. Starting on even field 200
                // with frame 10 sends 10/field 1, then 10/field 2, then 11 on field 202.
                if (step != RUN_STARTED) s->Current.Frame += 1;
            }
        }
        // The position is frame * 2 + field mark, so frame 10 field 2 (21) followed by frame 11
        // field 1 (22) is contiguous. Any other step, such as an offset change, a streamed jump or
        // midnight, forces a reaim.
        const LONG target = TandrelFieldPosition(s->Current);
        if (!s->HaveTarget || target != s->LastTarget + 1) reaim = TRUE;
        s->LastTarget = target;
        s->HaveTarget = TRUE;
        // While running, the freeze setting is copied without a notice. Freeze notices are posted
        // only while stopped.
        s->Frozen = s->FreezeSetting;
    } else {
        // Cleared so the first running field always sees a jump in position.
        s->HaveTarget = FALSE;
        if (s->FreezeSetting != s->Frozen) {
            s->Frozen = s->FreezeSetting;
            freezeNotice = s->Frozen ? TANDREL_OUTPUT_FREEZE_ON : TANDREL_OUTPUT_FREEZE_OFF;
        }
        // A frozen stopped output keeps its frame but alternates the field mark. An unfrozen
        // stopped output leaves Current as it was.
        if (s->Frozen)
            s->Current.Flags = (a & 1) ? s->Current.Flags | TANDREL_FLAG_FIELD2 : s->Current.Flags & ~TANDREL_FLAG_FIELD2;
    }

    // The word goes out; a frame count past the day comes back into it.
    if (TandrelSampleToWord(s->Current, s->Vitc, out->Bytes)) {
        // TandrelSampleToWord returns TRUE when the frame lay outside 0 .. day - 1. A 30 fps
        // generator stepping to 2,592,000 sends 00:00:00:00, Current becomes 0, and CORRECTED is
        // posted.
        const LONG day = TandrelFramesPerDay(s->Current.Flags);
        s->Current.Frame = TandrelAddFrames(s->Current.Frame, 0, day);
        correctedNotice = TANDREL_OUTPUT_CORRECTED;
    }
    out->Status = s->Current.Flags;
    // Only a tracked source or a caller's flags can change the rate. The stream's rate follows the
    // word that was just sent.
    if ((s->Current.Flags & TANDREL_FLAG_RATE_MASK) != (s->Previous.Flags & TANDREL_FLAG_RATE_MASK)) {
        ext->Stream.Rate = s->Current.Flags & TANDREL_FLAG_RATE_MASK;
        rateNotice = TANDREL_OUTPUT_RATE_CHANGED;
    }

    // Every notice of this field carries the same snapshot. Each nonzero code is posted in this
    // fixed order, and overflow carries the same snapshot under the overflow code.
    const ULONGLONG time = TandrelClockTimeOfField(ext->Clock, a);
    TANDREL_OUTPUT_STATE element{0, s->Mode, s->Frozen, s->Running, s->Current, a, s->RunningFieldCount, time};
    TANDREL_OUTPUT_STATE overflow = element;
    overflow.Notice = TANDREL_OUTPUT_OVERFLOW;
    const ULONG order[] = {discontinuity, modeNotice, runNotice, freezeNotice, sourceNotice, emptyNotice, correctedNotice, rateNotice};
    for (ULONG code : order) {
        if (code == 0) continue;
        element.Notice = code;
        TandrelNoticePost(s->Notices, &s->Overflow, &element, &overflow);
    }

    if (reaim) {
        // Timers are aimed only when the coming frames are predictable: generating, tracking an
        // exact source, or streaming with writes queued. Otherwise they are cancelled.
        const BOOLEAN due = s->Running && (s->Mode == MODE_GENERATE || (s->Mode == MODE_TRACK && s->Exact) ||
                                           (s->Mode == MODE_STREAM && !s->StreamEmpty));
        if (due)
            TandrelRescheduleFrames(ext, a, s->Current.Frame, TandrelFramesPerDay(s->Current.Flags));
        else
            TandrelCancelFrameTimers(ext);
    }

    ULONG changes = TandrelChangeMask(s->Current, s->Previous);
    if (s->Mode != modeBefore) changes |= TANDREL_CHANGE_MODE;
    // A freeze change counts as a state change only while stopped, matching the freeze notice.
    if (s->Running != runningBefore || (!s->Running && s->Frozen != frozenBefore)) changes |= TANDREL_CHANGE_STATE;
    TandrelPollTriggers(ext, changes);
    ++s->FieldsRun;
}

// The board asks once a field: (buffer, 0, 12).
uint32_t GeneratorCallback(void* context, uint32_t field, void* data, uint32_t in, uint32_t out)
{
    auto ext = static_cast<PTANDREL_EXTENSION>(context);
    // Any other request shape gets 0 and no data. The record is built under the locks and copied
    // out after they are released.
    if (in != 0 || out != sizeof(TANDREL_TIMECODE_RECORD)) return 0;
    TANDREL_TIMECODE_RECORD record{};
    {
        TandrelLocks locks(ext);
        ProduceField(ext, field, &record);
    }
    RtlCopyMemory(data, &record, sizeof record);
    return 1;
}

NTSTATUS Initialize(PTANDREL_EXTENSION ext)
{
    State* s = TandrelState<State>(ext);
    const ULONG type = ext->Stream.Type;
    // Any stream type other than the LTC generator is set up as VITC.
    s->Ltc = type == TANDREL_STREAM_LTC_GENERATOR;
    s->Vitc = !s->Ltc;
    ULONG flags = ext->Stream.Rate;
    // Rate 29 always starts as drop frame, and VITC always carries the video flag.
    if (ext->Stream.Rate == 29) flags |= TANDREL_FLAG_DROP_FRAME;
    if (s->Vitc) flags |= TANDREL_FLAG_VIDEO;
    s->Current = s->Previous = {0, 0, flags};
    // The LTC generator holds its last code while stopped, always.
    s->FreezeSetting = s->Frozen = s->Ltc;
    // -1 matches the stopped state that ProduceField sets on RUN_STOPPED.
    s->RunningFieldCount = -1;
    InitializeListHead(&s->StreamQueue);
    InitializeListHead(&s->Completed);
    KeInitializeDpc(&s->CompleteDpc, CompleteWrites, ext);
    return STATUS_SUCCESS;
}

NTSTATUS Close(PTANDREL_EXTENSION ext, PFILE_OBJECT, BOOLEAN writer)
{
    // Only the writer's close disables notices and lets the tracked device go.
    if (!writer) return STATUS_SUCCESS;
    State* s = TandrelState<State>(ext);
    TandrelDisableNotices(ext, &s->Notices);
    // The tracked device was the writer's choice: its reference goes with
    // the writer, or the driver could never unload.
    TandrelLocks locks(ext);
    ReleaseTracked(ext, s);
    return STATUS_SUCCESS;
}

NTSTATUS Cleanup(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    // Only the writer's cleanup touches the stream. The write in use is taken out under the locks
    // so NextStreamed cannot finish it as well. A write partly sent, for example two samples of
    // five, succeeds with two samples' worth of bytes.
    if (TandrelFile(irp) != ext->Writer) return STATUS_SUCCESS;
    PIRP consuming;
    {
        TandrelLocks locks(ext);
        consuming = s->Consuming;
        s->Consuming = nullptr;
    }
    if (consuming != nullptr) {
        consuming->IoStatus.Status = s->Consumed > 0 ? STATUS_SUCCESS : STATUS_CANCELLED;
        consuming->IoStatus.Information = s->Consumed * sizeof(TANDREL_SAMPLE);
        IoCompleteRequest(consuming, IO_NO_INCREMENT);
    }
    // Writes still queued are cancelled after the one in use is completed.
    CancelQueue(&s->StreamQueue, &ext->Lock, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS Write(PTANDREL_EXTENSION ext, PIRP irp)
{
    PFILE_OBJECT file = TandrelFile(irp);
    if (file == nullptr || !file->WriteAccess) return STATUS_ACCESS_DENIED;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length < sizeof(TANDREL_SAMPLE)) return STATUS_BUFFER_TOO_SMALL;
    State* s = TandrelState<State>(ext);
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    // The IRP is marked pending before queueing because, once queued, the DPC or the cancel
    // routine may complete it before this returns. A write refused as cancelled is unlinked and
    // completed here.
    IoMarkIrpPending(irp);
    if (QueueRequest(irp, CancelRequestRoutine, &s->StreamQueue, &ext->Lock, &cancelled) == STATUS_CANCELLED) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

void Disconnect(PTANDREL_EXTENSION ext)
{
    State* s = TandrelState<State>(ext);
    {
        TandrelLocks locks(ext);
        ReleaseTracked(ext, s);
    }
    // The file held by ReleaseTracked is released only after the locks are dropped.
    ReleaseHeld(ext);
}

void Delete(PTANDREL_EXTENSION ext)
{
    State* s = TandrelState<State>(ext);
    // Disconnect, notices and the queue are dealt with first so nothing new is consumed. The DPC
    // is then removed and run directly, so writes already used up are completed before the device
    // goes away.
    Disconnect(ext);
    TandrelDisableNotices(ext, &s->Notices);
    CancelQueue(&s->StreamQueue, &ext->Lock, nullptr);
    // Writes already used up are completed here if their DPC had not run.
    KeRemoveQueueDpc(&s->CompleteDpc);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CompleteWrites(nullptr, ext, nullptr, nullptr);
    KeLowerIrql(old);
}

// ---- control handlers ----

NTSTATUS OnGetSample(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    TANDREL_OUTPUT_STATE state;
    {
        TandrelLocks locks(ext);
        // The snapshot is taken under the locks so sample, field and time all belong to the same
        // last field.
        state = {0, s->Mode, s->Frozen, s->Running, s->Current, s->LastField, s->RunningFieldCount,
                 TandrelClockTimeOfField(ext->Clock, s->LastField)};
    }
    // A full state is copied when it fits. Otherwise TandrelWriteSample fills the shorter form.
    if (TandrelOutputLength(irp) >= sizeof state) {
        RtlCopyMemory(TandrelBuffer(irp), &state, sizeof state);
        irp->IoStatus.Information = sizeof state;
    } else {
        irp->IoStatus.Information = TandrelWriteSample(irp, state.Sample, state.ReferenceField, state.RunningFieldCount, state.Time, 28);
    }
    return STATUS_SUCCESS;
}

NTSTATUS OnGetNotice(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    return TandrelPopNotice(ext, irp, &s->Notices, &s->Overflow, sizeof(TANDREL_OUTPUT_STATE));
}
NTSTATUS OnEnableNotices(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    return TandrelEnableNotices(ext, irp, &s->Notices, &s->Overflow, sizeof(TANDREL_OUTPUT_STATE));
}
NTSTATUS OnDisableNotices(PTANDREL_EXTENSION ext, PIRP) { return TandrelDisableNotices(ext, &TandrelState<State>(ext)->Notices); }

NTSTATUS OnSetFreeze(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    // Only 0 and 1 are accepted, and the LTC generator cannot be unfrozen. The setting is applied
    // by ProduceField at the next field.
    const ULONG value = *static_cast<PULONG>(TandrelBuffer(irp));
    if (value > 1) return STATUS_INVALID_PARAMETER;
    if (value == 0 && s->Ltc) return STATUS_NOT_SUPPORTED;
    {
        TandrelLocks locks(ext);
        s->FreezeSetting = BOOLEAN(value);
    }
    // The four bytes of the ULONG read back.
    irp->IoStatus.Information = 4;
    return STATUS_SUCCESS;
}

NTSTATUS OnGetFreeze(PTANDREL_EXTENSION ext, PIRP irp)
{
    *static_cast<PULONG>(TandrelBuffer(irp)) = TandrelState<State>(ext)->FreezeSetting;
    irp->IoStatus.Information = 4;
    return STATUS_SUCCESS;
}

NTSTATUS Prepare(PTANDREL_EXTENSION ext, PIRP irp, ULONG mode)
{
    State* s = TandrelState<State>(ext);
    // The start sample is optional and is used only if a whole sample was given. Any tracked
    // device is let go whichever mode is prepared.
    const BOOLEAN given = TandrelInputLength(irp) >= sizeof(TANDREL_SAMPLE);
    TANDREL_SAMPLE from{};
    if (given) RtlCopyMemory(&from, TandrelBuffer(irp), sizeof from);
    {
        TandrelLocks locks(ext);
        s->RequestedMode = mode;
        ReleaseTracked(ext, s);
        if (given) TakeStartSample(s, from);
    }
    irp->IoStatus.Information = given ? sizeof from : 0;
    return STATUS_SUCCESS;
}

NTSTATUS OnPrepareToGenerate(PTANDREL_EXTENSION ext, PIRP irp) { return Prepare(ext, irp, MODE_GENERATE); }
NTSTATUS OnPrepareToStream(PTANDREL_EXTENSION ext, PIRP irp) { return Prepare(ext, irp, MODE_STREAM); }

NTSTATUS OnPrepareToTrack(PTANDREL_EXTENSION ext, PIRP irp)
{
    TANDREL_TRACK_REQUEST request;
    RtlCopyMemory(&request, TandrelBuffer(irp), sizeof request);
    PFILE_OBJECT file = nullptr;
    PTANDREL_EXTENSION tracked = nullptr;
    NTSTATUS status = TandrelDeviceOfHandle(request.Device, irp, &file, &tracked);
    // Handles of the wrong object type are reported as invalid parameters. A device without
    // SampleSource cannot be tracked, and the reference taken for it is dropped.
    if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_INVALID_PARAMETER : status;
    if (tracked->Class->SampleSource == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INVALID_PARAMETER;
    }
    State* s = TandrelState<State>(ext);
    {
        TandrelLocks locks(ext);
        // The old tracked device is let go before the new one is stored. The file reference now
        // stays with the state until ReleaseTracked.
        ReleaseTracked(ext, s);
        s->TrackedFile = file;
        s->Tracked = tracked;
        s->Offset = request.Offset;
        s->RequestedMode = MODE_TRACK;
    }
    irp->IoStatus.Information = sizeof request;
    return STATUS_SUCCESS;
}

constexpr TANDREL_CONTROL_ROW kOwnRows[] = {
    TandrelRow(IOCTL_TANDREL_SMPTE12M_GET_CONFIGURATION, TandrelOnGetConfiguration),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, OnGetSample),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_QUEUED_NOTICE, OnGetNotice),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_SET_FREEZE_MODE, OnSetFreeze),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_GET_FREEZE_MODE, OnGetFreeze),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_TRACK, OnPrepareToTrack),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_GENERATE, OnPrepareToGenerate),
    TandrelRow(IOCTL_TANDREL_SMPTE12M_OUTPUT_PREPARE_TO_STREAM, OnPrepareToStream),
};
constexpr auto kTable = TandrelStreamClassTable(OnEnableNotices, OnDisableNotices, kOwnRows);
// Checked at compile time: the combined table must agree with the output class's control set.
static_assert(TandrelTableMatches(kTable.Rows, TANDREL_CLASS_OUTPUT));

}  // namespace

// Used when a file of this driver goes away. Every output device tracking that file stops
// tracking, and its held file is released outside the locks.
void TandrelReleaseTrackersOf(PFILE_OBJECT file)
{
    if (file == nullptr || TandrelGlobals.Driver == nullptr) return;
    // The device list changes only at load and unload, never while a file
    // of the driver is open, as this one still is.
    for (PDEVICE_OBJECT d = TandrelGlobals.Driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        PTANDREL_EXTENSION ext = TandrelExtension(d);
        if (ext->Class != &TandrelOutputClass) continue;
        State* s = TandrelState<State>(ext);
        {
            TandrelLocks locks(ext);
            if (s->TrackedFile == file) ReleaseTracked(ext, s);
        }
        ReleaseHeld(ext);
    }
}

// Registers this file's entry points and GeneratorCallback for the output class. The state size
// given here is what TandrelState hands back as State.
const TANDREL_DEVICE_CLASS TandrelOutputClass = {
    "SMPTE12MOutputDevice", TANDREL_CLASS_OUTPUT, sizeof(State), kTable.Rows, kTable.Count,
    Initialize, Close, Cleanup, Write, Disconnect, Delete, nullptr, GeneratorCallback, FALSE, TRUE,
};
