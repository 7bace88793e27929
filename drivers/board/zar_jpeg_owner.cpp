// The record channel's owner: who holds the board's one record channel
// (codec 0's encoder, channel 10's descriptor ring, the record banks), for
// every process of the board, in one place.
//
// Every user asks here (IOCTL_ZAR_JPEG_RECORD_OWNER) before it touches the
// channel and gives it back here; the handle that holds it is noted, so a
// process that ends holding it (its handles cleaned up) gives it back too.
// The record status and a take's end read the owner word from here.
//
//   holder               | newcomer               | newcomer gets it?          | the one overtaken is told
//   ---------------------+------------------------+----------------------------+-------------------------------------
//   nobody               | take / capture / render| yes                        | -
//   nobody               | play on codec 0        | yes                        | -
//   take (any process)   | take                   | yes, the next take number  | -75, short where the new take began
//   take                 | capture / render       | yes, once the library let  | -75, lost counted to its out point
//                        |                        | the take end (stopped, its |  (its thread keeps what the board
//                        |                        | fields taken, bounded)     |  captured before the stop)
//   take                 | play on codec 0        | yes, the codec             | -75 (fields from the play's set-up
//                        |                        |                            |  dropped); the cue itself says -76
//   capture / render     | take, capture, render  | only once given back, or   | nothing while it holds; a holder
//                        |                        | after the holder is taken  |  taken from (gone) fails: capture -1,
//                        |                        | to be gone (3 s, CLAIM_    |  render -81
//                        |                        | EVEN_IF_LENT); a take waits|
//                        |                        | (START_TAKE_UNLESS_LENT,   |
//                        |                        | again after each refusal)  |
//   capture / render     | play on codec 0        | yes (a render's own cue on | its number moves on: a capture fails
//                        |  (a play or a hold)    | codec 0 is the render's)   |  (-1), a render answers -81
//   play on codec 0      | take / capture / render| yes                        | the play loses its codec
//   any holder           | its handle cleaned up  | -                          | -
//
// A handle the channel was taken from (by a take, capture or render of
// another handle, or a capture or render by a play) is noted as having
// lost it until it takes the channel again or is cleaned up. While another
// handle holds the channel as a take, capture or render, or a play holds
// it, the driver refuses that handle's record requests
// (STATUS_ACCESS_DENIED): a record or render command, a
// descriptor's fetch, a field's release, and a stop of codec 0 while a
// capture or render holds it. A user's last look at the owner may come
// just before the newcomer takes the channel; refused here, its late
// request cannot reset, stop or read the newcomer's recording. (A stop
// while a take holds the channel is a record stop, which stops the
// board's take whoever sends it, as the library's own hand-over does.)
// A handle that never held the channel (a client that drives codec 0
// past the owner) is not refused. A capture or render overtaken (by a
// take, or by a play) is refused more, until it gives the channel back:
// its cue of its clips on codec 0 and its stop of codec 0, whoever holds
// the channel now. It looked at the owner before them; the take that
// started since keeps its codec and every field, and the use, finding
// its number moved on, fails as overtaken.
//
// A frame the library imports through codec 0 from graphics store B holds
// the channel as a capture (its upload, compression and the move of its
// fields to the clip), and is told -1 when it is overtaken.
//
// What each release restores, so the next user finds the channel as the
// first found it:
//   - a take's end (SET_KEPT, not running): the word keeps its count and
//     stops running; the holder is nobody. Its codec leaves recording by
//     its own stop, or by its out point.
//   - a capture's or render's release: running and lent cleared, the last
//     take's count stands (none on a board that never recorded).
//   - a play: holds while codec 0 plays or holds its frame; any other
//     state of codec 0 ends it.
//   - a handle cleaned up while it holds the channel (its process ended),
//     or while the word still runs for its take after a play took the
//     codec: as its own release, and codec 0 is stopped when it records or
//     renders, and the video input a render took goes back.
//   - whatever the holder, the next record command sets codec 0 up again
//     (tables written whole between two interrupts), takes its fields from
//     the video input again (an import it overtook left the frame store
//     as the source), starts from the video input only once a render's
//     hand-over has passed, and the record state's
//     start empties the descriptor ring; any state asked of codec 0 other
//     than a render's gives the input a render took back.
//
// A take number is drawn for every take and every lending, so a user that
// finds the number changed knows the channel was taken from it.

#include "zar_extension.h"
#include "zar_jpeg.h"

namespace {

constexpr ULONG kRunningLent = ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT;

ULONG NextTake(ULONG word)
{
    return (word + (1u << ZAR_RECORD_KEPT_TAKE_SHIFT)) & ZAR_RECORD_KEPT_TAKE;
}

bool Lent(ULONG word)
{
    constexpr ULONG kLent = ZAR_RECORD_KEPT_VALID | kRunningLent;
    return (word & kLent) == kLent;
}

bool LendingHolder(ULONG holder)
{
    return holder == ZAR_RECORD_HOLDER_CAPTURE || holder == ZAR_RECORD_HOLDER_RENDER ||
           holder == ZAR_RECORD_HOLDER_RENDER_NO_TARGET;
}

bool CodecPlays(PZAR_DEVICE_EXTENSION ext)
{
    const LONG state = ext->Jpeg.Channel[0].State.StateWord;
    return state == ZAR_VIDEO_PLAY || state == ZAR_VIDEO_HOLD || state == ZAR_VIDEO_PLAY_VARI;
}

// A play holds the channel only while codec 0 plays or holds a frame.
void ForgetEndedPlay(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    if (o.Holder == ZAR_RECORD_HOLDER_PLAY && !CodecPlays(ext)) o.Holder = ZAR_RECORD_HOLDER_NOBODY;
}

void Forget(PFILE_OBJECT (&handles)[ZAR_RECORD_LOST_HANDLES], PFILE_OBJECT file)
{
    for (PFILE_OBJECT& lost : handles)
        if (lost == file) lost = nullptr;
}

void Note(PFILE_OBJECT (&handles)[ZAR_RECORD_LOST_HANDLES], PFILE_OBJECT file)
{
    Forget(handles, file);
    for (ULONG i = ZAR_RECORD_LOST_HANDLES - 1; i > 0; --i) handles[i] = handles[i - 1];
    handles[0] = file;
}

bool Noted(const PFILE_OBJECT (&handles)[ZAR_RECORD_LOST_HANDLES], PFILE_OBJECT file)
{
    for (PFILE_OBJECT lost : handles)
        if (lost == file) return true;
    return false;
}

void ForgetLost(ZAR_RECORD_OWNER& o, PFILE_OBJECT file)
{
    Forget(o.Lost, file);
    Forget(o.LostLent, file);
}

// The holder's handle loses the channel to 'file'. With every slot taken
// the oldest note goes: a handle that lost the channel that long ago has
// long since seen its number move on.
void NoteLost(ZAR_RECORD_OWNER& o, PFILE_OBJECT file)
{
    const bool held = o.Holder == ZAR_RECORD_HOLDER_TAKE || LendingHolder(o.Holder);
    if (!held || o.File == nullptr || o.File == file) return;
    Note(o.Lost, o.File);
    if (LendingHolder(o.Holder)) Note(o.LostLent, o.File);
}

bool Lost(const ZAR_RECORD_OWNER& o, PFILE_OBJECT file) { return Noted(o.Lost, file); }

// 'file' takes the channel: whoever held it lost it, and 'file' holds.
void TakeChannel(ZAR_RECORD_OWNER& o, ULONG holder, PFILE_OBJECT file)
{
    NoteLost(o, file);
    ForgetLost(o, file);
    o.Holder = holder;
    o.File = file;
    o.WordFile = file;
}

void Apply(PZAR_DEVICE_EXTENSION ext, ZAR_RECORD_OWNER_REQUEST& r, PFILE_OBJECT file)
{
    ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    ForgetEndedPlay(ext);
    r.Done = 0;
    switch (r.Operation) {
    case ZAR_RECORD_OWNER_QUERY:
        r.Done = 1;
        break;
    case ZAR_RECORD_OWNER_START_TAKE_UNLESS_LENT:
        // A take that waited for a capture or render to give the channel
        // back starts only while nobody holds it lent: one that claimed it
        // between the take's wait and its start keeps it, and the take
        // waits again.
        if (Lent(o.Word)) break;
        [[fallthrough]];
    case ZAR_RECORD_OWNER_START_TAKE:
        o.Word = ZAR_RECORD_KEPT_VALID | ZAR_RECORD_KEPT_RUNNING | NextTake(o.Word);
        TakeChannel(o, ZAR_RECORD_HOLDER_TAKE, file);
        r.Done = 1;
        break;
    case ZAR_RECORD_OWNER_CLAIM:
    case ZAR_RECORD_OWNER_CLAIM_EVEN_IF_LENT: {
        if (!LendingHolder(r.Holder)) break;
        if (Lent(o.Word) && r.Operation == ZAR_RECORD_OWNER_CLAIM) break;
        // The last take's count stands (none on a board that never
        // recorded), marked lent: what the channel records meanwhile is
        // no take's.
        const ULONG last = (o.Word & ZAR_RECORD_KEPT_VALID) ? o.Word : ULONG(ZAR_RECORD_KEPT_VALID);
        o.Word = (last & ~ULONG(ZAR_RECORD_KEPT_TAKE)) | NextTake(o.Word) | kRunningLent;
        TakeChannel(o, r.Holder, file);
        r.Done = 1;
        break;
    }
    case ZAR_RECORD_OWNER_SET_KEPT: {
        if (o.Word != r.Expected) break;
        const ULONG fields = r.Fields < ZAR_RECORD_KEPT_FIELDS ? r.Fields : ULONG(ZAR_RECORD_KEPT_FIELDS);
        o.Word = ZAR_RECORD_KEPT_VALID | (r.Running ? ULONG(ZAR_RECORD_KEPT_RUNNING) : 0u) |
                 (o.Word & ZAR_RECORD_KEPT_TAKE) | fields;
        if (!r.Running && o.Holder == ZAR_RECORD_HOLDER_TAKE) {
            o.Holder = ZAR_RECORD_HOLDER_NOBODY;
            o.File = nullptr;
        }
        if (!r.Running) o.WordFile = nullptr;
        r.Done = 1;
        break;
    }
    case ZAR_RECORD_OWNER_RELEASE:
        // The use ends either way: the handle's later requests are new
        // users'.
        Forget(o.LostLent, file);
        if (o.Word != r.Expected) break;
        o.Word &= ~kRunningLent;
        o.WordFile = nullptr;
        if (LendingHolder(o.Holder)) {
            o.Holder = ZAR_RECORD_HOLDER_NOBODY;
            o.File = nullptr;
        }
        r.Done = 1;
        break;
    case ZAR_RECORD_OWNER_RETIRE:
        if (o.Word != r.Expected) break;
        o.Word &= ~ULONG(ZAR_RECORD_KEPT_VALID);
        r.Done = 1;
        break;
    default:
        break;
    }
    r.Word = o.Word;
    r.Holder = o.Holder;
}

BOOLEAN ZarJpegCriticalGiveBackInput(PVOID context)
{
    ZarJpegGiveBackRenderInput(static_cast<PZAR_DEVICE_EXTENSION>(context));
    return TRUE;
}

}  // namespace

NTSTATUS ZarJpegRecordOwner(PZAR_DEVICE_EXTENSION ext, PVOID buffer, PFILE_OBJECT file)
{
    auto* r = static_cast<ZAR_RECORD_OWNER_REQUEST*>(buffer);
    if (r->Operation > ZAR_RECORD_OWNER_START_TAKE_UNLESS_LENT) return STATUS_INVALID_PARAMETER;
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    Apply(ext, *r, file);
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
    return STATUS_SUCCESS;
}

void ZarJpegRecordOwnerPlayCued(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file)
{
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    // A render's own cue of its clips on codec 0 is the render's.
    const bool own = file != nullptr && o.File == file && LendingHolder(o.Holder);
    if (!own) {
        // A capture or render loses the channel: its number moves on, so it
        // sends nothing more over the play, and the lent mark goes. A take
        // keeps its number: it tells by the codec's state that it was cut,
        // and its count still stands.
        if (LendingHolder(o.Holder)) {
            o.Word = (o.Word & ~(kRunningLent | ZAR_RECORD_KEPT_TAKE)) | NextTake(o.Word);
            NoteLost(o, file);
            o.WordFile = nullptr;
        }
        o.Holder = ZAR_RECORD_HOLDER_PLAY;
        o.File = nullptr;
    }
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
}

bool ZarJpegRecordOwnerHeldBy(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file)
{
    if (file == nullptr) return false;
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    const ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    const bool holds = o.File == file && (o.Holder == ZAR_RECORD_HOLDER_TAKE || LendingHolder(o.Holder));
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
    return holds;
}

bool ZarJpegRecordOwnerUndoStartOfGone(PZAR_DEVICE_EXTENSION ext, ULONG command)
{
    // Only a channel its handle's clean-up gave back: one another user
    // took meanwhile is that user's to set up (its set-up waits for this
    // one) or a play's, which this must not stop.
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    const bool givenBack = ext->Jpeg.Owner.Holder == ZAR_RECORD_HOLDER_NOBODY;
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
    if (!givenBack) return false;
    // The clean-up reads the codec's state after it let the channel go,
    // and the start wrote it before this looked at the holder: one of the
    // two sees the other, so the codec is stopped either way.
    ULONG channel = 0;
    ZarJpegSafePlaylistStop(ext, &channel);
    if (command == ZAR_JPEG_CMD_RENDER) ZarJpegSynchronize(ext, ZarJpegCriticalGiveBackInput, ext);
    return true;
}

void ZarJpegRecordOwnerCleanup(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file)
{
    if (file == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    const ULONG holder = o.Holder;
    ForgetLost(o, file);
    // A take whose codec a play took still runs in the word: its end is
    // its process's end.
    if (o.WordFile == file) {
        o.Word &= ~kRunningLent;
        o.WordFile = nullptr;
    }
    const bool holds = o.File == file && (holder == ZAR_RECORD_HOLDER_TAKE || LendingHolder(holder));
    if (holds) {
        o.Word &= ~kRunningLent;
        o.Holder = ZAR_RECORD_HOLDER_NOBODY;
        o.File = nullptr;
    }
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
    if (!holds) return;
    // Nobody reads the ring any more: the codec stops, and the input a
    // render switched goes back.
    const LONG state = ext->Jpeg.Channel[0].State.StateWord;
    const bool ownsCodec = state == ZAR_VIDEO_RECORD || state == ZAR_VIDEO_RENDER_HANDOVER ||
                           (holder != ZAR_RECORD_HOLDER_TAKE && CodecPlays(ext)) ||
                           ext->Jpeg.Channel[0].State.RequestPending != 0;
    if (ownsCodec) {
        ULONG channel = 0;
        ZarJpegSafePlaylistStop(ext, &channel);
    }
    if (holder != ZAR_RECORD_HOLDER_TAKE) ZarJpegSynchronize(ext, ZarJpegCriticalGiveBackInput, ext);
}

NTSTATUS ZarJpegRecordOwnerAdmits(PZAR_DEVICE_EXTENSION ext, PFILE_OBJECT file, ZAR_RECORD_REQUEST_KIND kind)
{
    if (file == nullptr) return STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&ext->Jpeg.OwnerLock, &old);
    ForgetEndedPlay(ext);
    const ZAR_RECORD_OWNER& o = ext->Jpeg.Owner;
    const bool another = (o.File != nullptr && o.File != file &&
                          (o.Holder == ZAR_RECORD_HOLDER_TAKE || LendingHolder(o.Holder))) ||
                         o.Holder == ZAR_RECORD_HOLDER_PLAY;
    const bool lentUseOvertaken = Noted(o.LostLent, file);
    bool guarded = false;
    switch (kind) {
    case ZAR_RECORD_REQUEST_KIND::Start:
    case ZAR_RECORD_REQUEST_KIND::Ring: guarded = Lost(o, file); break;
    case ZAR_RECORD_REQUEST_KIND::Stop: guarded = lentUseOvertaken || (LendingHolder(o.Holder) && Lost(o, file)); break;
    case ZAR_RECORD_REQUEST_KIND::Cue: guarded = lentUseOvertaken; break;
    }
    const bool refused = another && guarded;
    KeReleaseSpinLock(&ext->Jpeg.OwnerLock, old);
    return refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}
