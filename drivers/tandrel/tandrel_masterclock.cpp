// MasterClockDevice: the board's master clock as the common time base. It
// listens to the clock stream (it has no board callback of its own), counts
// frames from its own start, and reports start, stop, discontinuities and
// rate changes as notices.

#include "tandrel_driver.h"

namespace {

using State = TANDREL_MASTER_CLOCK_STATE;

ULONG ConvertedNotice(ULONG raw)
{
    // Raw clock notice codes are looked up in the table; any code of 9 or above converts to 0.
    static const ULONG kConverted[9] = {0, 17, 18, 19, 20, 6, 21, 24, 25};
    return raw < 9 ? kConverted[raw] : 0;
}

// Under the device lock.
TANDREL_CLOCK_STATE Snapshot(PTANDREL_EXTENSION ext, ULONG notice, ULONGLONG time)
{
    State* s = TandrelState<State>(ext);
    // State is 1 while the device runs, 0 otherwise.
    return {notice, ULONG(TandrelRunning(ext) ? 1 : 0), s->Frames, s->Flags, s->LastField, s->RunningFieldCount, time};
}

void Post(PTANDREL_EXTENSION ext, ULONG notice, ULONGLONG time)
{
    State* s = TandrelState<State>(ext);
    const TANDREL_CLOCK_STATE element = Snapshot(ext, notice, time);
    TANDREL_CLOCK_STATE overflow = element;
    overflow.Notice = TANDREL_CLOCK_OVERFLOW;
    // Every post carries a matching overflow element built from the same snapshot.
    TandrelNoticePost(s->Notices, &s->Overflow, &element, &overflow);
}

// Once a field, called by the clock stream under its lock.
void MasterClockField(PVOID context, ULONG field, ULONG newRate)
{
    auto ext = static_cast<PTANDREL_EXTENSION>(context);
    State* s = TandrelState<State>(ext);
    KeAcquireSpinLockAtDpcLevel(&ext->Lock);
    const ULONGLONG time = TandrelClockTimeOfField(ext->Clock, field);
    // At most three codes are added per field: rate, discontinuity and one run step, so four
    // entries suffice.
    ULONG notices[4];
    ULONG count = 0;
    if (newRate != 0) {
        // A nonzero newRate is a change: its rate bits replace those in Flags and the stream rate.
        s->Flags = (s->Flags & ~TANDREL_FLAG_RATE_MASK) | (newRate & TANDREL_FLAG_RATE_MASK);
        ext->Stream.Rate = newRate & TANDREL_FLAG_RATE_MASK;
        notices[count++] = TANDREL_CLOCK_RATE_CHANGED;
    }
    const BOOLEAN jumped = s->HaveLast && field != s->LastField + 1;
    if (jumped) notices[count++] = TANDREL_CLOCK_DISCONTINUITY;
    // Realigns the count with field parity: after the increment below, a jump to field 10 gives
    // count 0 and a jump to field 11 gives 1.
    if ((newRate != 0 || jumped) && TandrelRunning(ext)) s->RunningFieldCount = (field & 1) ? 0 : -1;
    s->LastField = field;
    s->HaveLast = TRUE;
    // FIELD2 follows the field number's parity.
    s->Flags = (field & 1) ? s->Flags | TANDREL_FLAG_FIELD2 : s->Flags & ~TANDREL_FLAG_FIELD2;
    const ULONG framesBefore = s->Frames;
    const ULONG step = TandrelRunStep(ext);
    if (step == RUN_STARTED) {
        s->RunningFieldCount = 0;
        notices[count++] = TANDREL_CLOCK_STARTED;
    } else if (step == RUN_RUNNING) {
        ++s->RunningFieldCount;
        // Frames count on even fields only; an increment that wraps the ULONG to 0 is reported.
        if (!(field & 1) && ++s->Frames == 0) notices[count++] = TANDREL_CLOCK_WRAPPED;
    } else if (step == RUN_STOPPED) {
        // Stopping resets the frame count, so the next start counts from 0.
        s->Frames = 0;
        s->RunningFieldCount = -1;
        notices[count++] = TANDREL_CLOCK_STOPPED;
    }
    // Notices go out in the order added: rate, discontinuity, then the run step.
    for (ULONG i = 0; i < count; ++i) Post(ext, notices[i], time);
    // Frame events are scheduled against the running frame count, with 0 where readers pass a day
    // length.
    if (TandrelRunning(ext) && (jumped || step == RUN_STARTED || ext->Triggers.FrameListChanged))
        TandrelRescheduleFrames(ext, field, LONG(s->Frames), 0);
    // Every field triggers a field change; a frame change only when Frames moved, including the
    // reset on stop.
    TandrelPollTriggers(ext, TANDREL_CHANGE_FIELD | (s->Frames != framesBefore ? TANDREL_CHANGE_FRAME : 0));
    KeReleaseSpinLockFromDpcLevel(&ext->Lock);
}

NTSTATUS Initialize(PTANDREL_EXTENSION ext)
{
    State* s = TandrelState<State>(ext);
    s->Flags = ext->Stream.Rate & TANDREL_FLAG_RATE_MASK;
    s->RunningFieldCount = -1;
    // The clock has no board callback; it runs off the stream's listener, once per field.
    ext->Listener.Callback = MasterClockField;
    ext->Listener.Context = ext;
    return STATUS_SUCCESS;
}

NTSTATUS Close(PTANDREL_EXTENSION ext, PFILE_OBJECT, BOOLEAN writer)
{
    if (writer) TandrelDisableNotices(ext, &TandrelState<State>(ext)->Notices);
    return STATUS_SUCCESS;
}

void Delete(PTANDREL_EXTENSION ext) { TandrelDisableNotices(ext, &TandrelState<State>(ext)->Notices); }

// ---- control handlers ----

NTSTATUS OnQuery(PTANDREL_EXTENSION ext, PIRP irp)
{
    TANDREL_CLOCK_STATE state;
    {
        TandrelLocks locks(ext);
        state = Snapshot(ext, 0, TandrelClockTimeOfField(ext->Clock, TandrelState<State>(ext)->LastField));
    }
    // By length: {frames, flags}, + field and running count, + time, the whole state.
    const ULONG length = TandrelOutputLength(irp);
    // Lengths below 16 get 8 bytes, below 24 get 16 and below 32 get 24; the 32-byte copy starts
    // at Notice, the shorter ones at Frames.
    ULONG bytes = length >= 32 ? 32 : length >= 24 ? 24 : length >= 16 ? 16 : 8;
    auto* out = static_cast<PUCHAR>(TandrelBuffer(irp));
    if (bytes == 32)
        RtlCopyMemory(out, &state, 32);
    else
        RtlCopyMemory(out, &state.Frames, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS OnGetSample(PTANDREL_EXTENSION ext, PIRP irp)
{
    TANDREL_CLOCK_STATE state;
    {
        TandrelLocks locks(ext);
        state = Snapshot(ext, 0, TandrelClockTimeOfField(ext->Clock, TandrelState<State>(ext)->LastField));
    }
    const TANDREL_SAMPLE sample{LONG(state.Frames), 0, state.Flags};
    if (TandrelOutputLength(irp) >= sizeof(TANDREL_INPUT_STATE)) {
        // Gives the clock in the input layout: the read state is READ_LOCKED while running and
        // READ_FRAME_HELD when stopped, with the frame count as both delivered and read sample.
        TANDREL_INPUT_STATE full{0, 0, state.State ? 5u : 2u, sample, sample, state.ReferenceField, state.RunningFieldCount, state.Time};
        RtlCopyMemory(TandrelBuffer(irp), &full, sizeof full);
        irp->IoStatus.Information = sizeof full;
        return STATUS_SUCCESS;
    }
    irp->IoStatus.Information = TandrelWriteSample(irp, sample, state.ReferenceField, state.RunningFieldCount, state.Time, 28);
    return STATUS_SUCCESS;
}

NTSTATUS OnRawNotice(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    return TandrelPopNotice(ext, irp, &s->Notices, &s->Overflow, sizeof(TANDREL_CLOCK_STATE));
}

NTSTATUS OnConvertedNotice(PTANDREL_EXTENSION ext, PIRP irp)
{
    // Pops a raw clock notice first, then rewrites the same buffer in place.
    NTSTATUS status = OnRawNotice(ext, irp);
    if (!NT_SUCCESS(status)) return status;
    TANDREL_CLOCK_STATE raw;
    RtlCopyMemory(&raw, TandrelBuffer(irp), sizeof raw);
    const TANDREL_SAMPLE sample{LONG(raw.Frames), 0, raw.Flags};
    // Rewritten in the input layout so the generic queued-notice request returns the same layout
    // as the input devices.
    TANDREL_INPUT_STATE converted{ConvertedNotice(raw.Notice), 0, raw.State ? 5u : 2u, sample, sample,
                                  raw.ReferenceField, raw.RunningFieldCount, raw.Time};
    RtlCopyMemory(TandrelBuffer(irp), &converted, sizeof converted);
    irp->IoStatus.Information = sizeof converted;
    return STATUS_SUCCESS;
}

NTSTATUS OnEnableNotices(PTANDREL_EXTENSION ext, PIRP irp)
{
    State* s = TandrelState<State>(ext);
    return TandrelEnableNotices(ext, irp, &s->Notices, &s->Overflow, sizeof(TANDREL_CLOCK_STATE));
}

NTSTATUS OnDisableNotices(PTANDREL_EXTENSION ext, PIRP)
{
    return TandrelDisableNotices(ext, &TandrelState<State>(ext)->Notices);
}

// The generic queued-notice request gets the converted layout; the clock's own queued-event
// request keeps the raw one.
constexpr TANDREL_CONTROL_ROW kOwnRows[] = {
    TandrelRow(IOCTL_TANDREL_SMPTE12M_GET_SAMPLE, OnGetSample),
    TandrelRow(IOCTL_TANDREL_GET_QUEUED_NOTICE, OnConvertedNotice),
    TandrelRow(IOCTL_TANDREL_MASTER_CLOCK_QUERY, OnQuery),
    TandrelRow(IOCTL_TANDREL_MASTER_CLOCK_GET_QUEUED_EVENT, OnRawNotice),
};
constexpr auto kTable = TandrelStreamClassTable(OnEnableNotices, OnDisableNotices, kOwnRows);
static_assert(TandrelTableMatches(kTable.Rows, TANDREL_CLASS_MASTER_CLOCK));

}  // namespace

// Registers the clock class without a sample source or reader callback.
const TANDREL_DEVICE_CLASS TandrelMasterClockClass = {
    "MasterClockDevice", TANDREL_CLASS_MASTER_CLOCK, sizeof(State), kTable.Rows, kTable.Count,
    Initialize, Close, nullptr, nullptr, nullptr, Delete, nullptr, nullptr, FALSE, FALSE,
};
