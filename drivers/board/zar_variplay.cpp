// Vari-play: a video channel shown at any speed, forwards or backwards, from
// fields the library has placed in board memory and listed in a ring of
// 8,192 entries in a block it shares with the driver. Each field the driver
// moves a fixed-point position by the speed, finds the entry of that field
// and has the JPEG channel show it.
//
// The valid entries run from the tail up to the head. The library writes
// entries only outside that range and moves an end out past a new entry;
// the driver moves only the current entry inside it, and pulls an end in
// when the library asks. Every index read from the block is masked into
// the ring, since the library may write anything there.
//
// The library hands the block's address over unchecked, so the block may
// sit at any byte: its entries and control words are read and written
// bytewise (SharedBlock, SharedControl), never through a typed pointer.

#include <cstddef>
#include <cstring>

#include "include/zar_audio_hw.h"
#include "zar_audio.h"
#include "zar_bridge.h"
#include "zar_extension.h"
#include "zar_jpeg.h"

namespace {

constexpr ULONG kIndexMask = ZAR_VARIPLAY_ENTRIES - 1;
constexpr ULONG kFractionMask = (1u << ZAR_VARIPLAY_FRACTION_BITS) - 1;
constexpr ULONG kSearchSteps = 6;
constexpr ULONG kRingBlocks = 7936;

PVOID UserAddress(ULONG address) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)); }

ULONG Index(ULONG word) { return word & kIndexMask; }

// The control record's words the driver reads or writes, by their offsets.
enum class Word : size_t {
    Current = offsetof(ZAR_VARIPLAY_CONTROL, Current),
    PreviousCurrent = offsetof(ZAR_VARIPLAY_CONTROL, PreviousCurrent),
    Head = offsetof(ZAR_VARIPLAY_CONTROL, Head),
    Tail = offsetof(ZAR_VARIPLAY_CONTROL, Tail),
    Position = offsetof(ZAR_VARIPLAY_CONTROL, Position),
    Speed = offsetof(ZAR_VARIPLAY_CONTROL, Speed),
    Starved = offsetof(ZAR_VARIPLAY_CONTROL, Starved),
    StarvedReported = offsetof(ZAR_VARIPLAY_CONTROL, StarvedReported),
    OneFieldStep = offsetof(ZAR_VARIPLAY_CONTROL, OneFieldStep),
    AudioFollows = offsetof(ZAR_VARIPLAY_CONTROL, AudioFollows),
    PositionLocked = offsetof(ZAR_VARIPLAY_CONTROL, PositionLocked),
    AudioRate = offsetof(ZAR_VARIPLAY_CONTROL, AudioRate),
    DisplayMode = offsetof(ZAR_VARIPLAY_CONTROL, DisplayMode),
};

// The block's control record at any byte; its words read and written bytewise.
class SharedControl {
public:
    explicit SharedControl(PVOID at) : m_at(static_cast<PUCHAR>(at)) {}
    ULONG operator[](Word word) const
    {
        ULONG value;
        std::memcpy(&value, m_at + size_t(word), sizeof(value));
        return value;
    }
    void Set(Word word, ULONG value) const { std::memcpy(m_at + size_t(word), &value, sizeof(value)); }
    bool Empty() const { return (*this)[Word::Head] == ZAR_VARIPLAY_EMPTY || (*this)[Word::Tail] == ZAR_VARIPLAY_EMPTY; }

private:
    PUCHAR m_at;
};

// The whole block at any byte: its entries are read whole into aligned copies.
class SharedBlock {
public:
    explicit SharedBlock(PVOID at) : m_at(static_cast<PUCHAR>(at)) {}
    ZAR_VARIPLAY_ENTRY Entry(ULONG index) const
    {
        ZAR_VARIPLAY_ENTRY entry;
        std::memcpy(&entry, m_at + offsetof(ZAR_VARIPLAY_BLOCK, Entry) + Index(index) * sizeof(entry), sizeof(entry));
        return entry;
    }
    SharedControl Control() const { return SharedControl(m_at + offsetof(ZAR_VARIPLAY_BLOCK, Control)); }

private:
    PUCHAR m_at;
};

// Whether entry i lies in the valid range from the tail up to the head.
bool InRange(const SharedControl& c, ULONG i)
{
    if (c.Empty()) return false;
    const ULONG tail = Index(c[Word::Tail]);
    return ((i - tail) & kIndexMask) <= ((Index(c[Word::Head]) - tail) & kIndexMask);
}

// A starved channel found its position again: the library may report the next starving.
void Fed(const SharedControl& c)
{
    c.Set(Word::Starved, 0);
    c.Set(Word::StarvedReported, 0);
}

PUCHAR Block(PZAR_DEVICE_EXTENSION ext, ULONG channel)
{
    return channel < 2 ? ext->VariPlay.Block[channel] : nullptr;
}

struct ZAR_VP_CALL {
    PZAR_DEVICE_EXTENSION Ext;
    PULONG Io;
};

BOOLEAN ZarVariPlayInvalidateSynchronized(PVOID context)
{
    auto* call = static_cast<ZAR_VP_CALL*>(context);
    PUCHAR b = Block(call->Ext, call->Io[0]);
    call->Io[3] = b ? ZarVariPlayInvalidate(b + offsetof(ZAR_VARIPLAY_BLOCK, Control), call->Io[1] != 0, call->Io[2] != 0)
                    : 0;
    return TRUE;
}

// FALSE when the channel was closed since the request looked.
BOOLEAN ZarVariPlayDisplaySynchronized(PVOID context)
{
    auto* call = static_cast<ZAR_VP_CALL*>(context);
    PZAR_DEVICE_EXTENSION ext = call->Ext;
    ULONG channel = call->Io[0], index = call->Io[1];
    PUCHAR at = Block(ext, channel);
    if (at == nullptr) return FALSE;
    const SharedBlock b(at);
    const SharedControl c = b.Control();
    const ZAR_VARIPLAY_ENTRY e = b.Entry(index);
    ZAR_VIDEO_CHANNEL_STATE& s = ext->Jpeg.Channel[channel].State;
    if (e.Field & 1)
        s.Display = {e.Address, e.Size, 0, 2, e.Field - 1};
    else
        s.Display = {e.Address, e.Size, 0, 1, e.Field};
    if (!c.Empty()) {
        const ZAR_VARIPLAY_ENTRY head = b.Entry(c[Word::Head]);
        ext->VariPlay.FreeFrom[channel] = (head.Address + head.Size) % kRingBlocks;
    }
    c.Set(Word::Current, index);
    c.Set(Word::PreviousCurrent, index);
    Fed(c);
    c.Set(Word::Position, index << ZAR_VARIPLAY_FRACTION_BITS);
    return TRUE;
}

// The channel's slot, taken and given back under the interrupt's lock: one
// initialisation of two at once gets it, and a close takes the block away
// before any field or request can read it again.
struct ZAR_VP_SLOT {
    PZAR_DEVICE_EXTENSION Ext;
    ULONG Channel;
    PUCHAR Block;
    PMDL Mdl;
    PFILE_OBJECT Owner;
};

BOOLEAN ZarVariPlayClaimSynchronized(PVOID context)
{
    auto* s = static_cast<ZAR_VP_SLOT*>(context);
    ZAR_VARIPLAY_STATE& v = s->Ext->VariPlay;
    if (v.Block[s->Channel] != nullptr || v.Mdl[s->Channel] != nullptr) return FALSE;
    v.Mdl[s->Channel] = s->Mdl;
    s->Ext->VariPlayOwner[s->Channel] = s->Owner;
    v.Block[s->Channel] = s->Block;
    v.Channel[s->Channel] = {};
    return TRUE;
}

BOOLEAN ZarVariPlayReleaseSynchronized(PVOID context)
{
    auto* s = static_cast<ZAR_VP_SLOT*>(context);
    ZAR_VARIPLAY_STATE& v = s->Ext->VariPlay;
    s->Block = v.Block[s->Channel];
    s->Mdl = v.Mdl[s->Channel];
    if (s->Block == nullptr) return FALSE;
    v.Block[s->Channel] = nullptr;
    v.Mdl[s->Channel] = nullptr;
    return TRUE;
}

}  // namespace

// ---- pure rules ----

BOOLEAN ZarVariPlayFindField(const void* block, const ZAR_VARIPLAY_CHANNEL& channel, ULONGLONG position,
                             PULONG positionOut)
{
    const SharedBlock b(const_cast<void*>(block));
    const SharedControl c = b.Control();
    const ULONG field = ULONG(position >> ZAR_VARIPLAY_FRACTION_BITS);
    const ULONG fraction = ULONG(position) & kFractionMask;
    const ULONG current = Index(c[Word::Current]), head = Index(c[Word::Head]), tail = Index(c[Word::Tail]);
    if (b.Entry(current).Field == field) {
        *positionOut = (current << ZAR_VARIPLAY_FRACTION_BITS) | fraction;
        return TRUE;
    }
    ULONG back = current, on = current;
    for (ULONG step = 0; step < kSearchSteps; ++step) {
        if (back != tail) {
            back = (back - 1) & kIndexMask;
            if (b.Entry(back).Field == field) {
                *positionOut = (back << ZAR_VARIPLAY_FRACTION_BITS) | fraction;
                return TRUE;
            }
        }
        if (on != head) {
            on = (on + 1) & kIndexMask;
            if (b.Entry(on).Field == field) {
                *positionOut = (on << ZAR_VARIPLAY_FRACTION_BITS) | fraction;
                return TRUE;
            }
        }
    }
    auto distance = [&](ULONG at) {
        const ULONG entryField = b.Entry(at).Field;
        ULONG d = entryField > field ? entryField - field : field - entryField;
        const ULONG loop = channel.LoopLength;
        if (channel.Loop && loop != 0 && d < loop && loop - d < d) d = loop - d;
        return d;
    };
    if (distance(head) > distance(tail))
        *positionOut = tail << ZAR_VARIPLAY_FRACTION_BITS;
    else
        *positionOut = (head << ZAR_VARIPLAY_FRACTION_BITS) | kFractionMask;
    return FALSE;
}

ULONG ZarVariPlayInvalidate(void* control, bool dropHead, bool dropTail)
{
    const SharedControl c(control);
    if (c.Empty()) return 0;
    const ULONG current = Index(c[Word::Current]), previous = Index(c[Word::PreviousCurrent]);
    const bool reverse = (c[Word::Speed] & ZAR_VARIPLAY_REVERSE) != 0;
    if (dropHead) {
        ULONG head = Index(c[Word::Head]);
        ULONG next = (head - 1) & kIndexMask;
        if (head == current || head == previous || (next == current && !reverse)) return 0;
        c.Set(Word::Head, next);
        return 1;
    }
    if (dropTail) {
        ULONG tail = Index(c[Word::Tail]);
        ULONG next = (tail + 1) & kIndexMask;
        if (tail == current || tail == previous || (next == current && reverse)) return 0;
        c.Set(Word::Tail, next);
        return 1;
    }
    return 0;
}

void ZarVariPlayStep(void* block)
{
    const SharedBlock b(block);
    const SharedControl c = b.Control();
    if (c.Empty()) return;
    const ULONG speedWord = c[Word::Speed];
    const bool reverse = (speedWord & ZAR_VARIPLAY_REVERSE) != 0;
    const ULONG speed = speedWord & ~ZAR_VARIPLAY_REVERSE;
    c.Set(Word::OneFieldStep, speed == ZAR_VARIPLAY_NORMAL_SPEED);
    ULONG position = reverse ? c[Word::Position] - speed : c[Word::Position] + speed;
    ULONG index = (position >> ZAR_VARIPLAY_FRACTION_BITS) & kIndexMask;
    if (!InRange(c, index)) {
        // Held at the end it ran into, until the range grows past it.
        ULONG end = reverse ? Index(c[Word::Tail]) : Index(c[Word::Head]);
        position = (end << ZAR_VARIPLAY_FRACTION_BITS) | (reverse ? 0 : kFractionMask);
        if (!(b.Entry(end).Flags & ZAR_VARIPLAY_MARK)) c.Set(Word::Starved, 1);
    } else {
        Fed(c);
    }
    ULONG fraction = position & kFractionMask;
    index = (position >> ZAR_VARIPLAY_FRACTION_BITS) & kIndexMask;
    if (fraction < 16) {
        position &= ~kFractionMask;
    } else if (fraction > 0x7FFF0 && index != Index(c[Word::Head]) && InRange(c, (index + 1) & kIndexMask)) {
        position = ((index + 1) & kIndexMask) << ZAR_VARIPLAY_FRACTION_BITS;
    }
    c.Set(Word::Position, position);
}
ULONGLONG ZarVariPlayAudioField(LONGLONG samples, ULONG standard, ULONGLONG window, ULONG start, ULONG end)
{
    const ULONGLONG perSecond = standard == 625 ? ZAR_VARIPLAY_FIELDS_625 : ZAR_VARIPLAY_FIELDS_525;
    const ULONGLONG rate = zar_audio_hw::kSampleRate;
    const ULONGLONG n = samples < 0 ? 0 : ULONGLONG(samples);
    // Split so the product stays in 64 bits for any position of the engine.
    ULONGLONG field = n / rate * perSecond + n % rate * perSecond / rate;
    const ULONGLONG fraction = field & kFractionMask;
    if (fraction < window)
        field &= ~ULONGLONG(kFractionMask);
    else if (fraction > (1ULL << ZAR_VARIPLAY_FRACTION_BITS) - window)
        field = (field | kFractionMask) + 1;
    if (field >> ZAR_VARIPLAY_FRACTION_BITS < start) field = ULONGLONG(start) << ZAR_VARIPLAY_FRACTION_BITS;
    if (end > start && field >> ZAR_VARIPLAY_FRACTION_BITS >= end)
        field = (ULONGLONG(end - 1) << ZAR_VARIPLAY_FRACTION_BITS) | kFractionMask;
    return field;
}

ULONG ZarVariPlaySpeedWord(LONG rate, ULONG normal)
{
    const ULONGLONG magnitude = rate < 0 ? ULONGLONG(-LONGLONG(rate)) : ULONGLONG(rate);
    if (normal == 0) return 0;
    ULONGLONG word = magnitude == normal ? ZAR_VARIPLAY_NORMAL_SPEED
                                         : (magnitude << ZAR_VARIPLAY_FRACTION_BITS) / normal;
    if (word > ~ZAR_VARIPLAY_REVERSE) word = ~ZAR_VARIPLAY_REVERSE;
    return ULONG(word) | (rate < 0 ? ZAR_VARIPLAY_REVERSE : 0);
}

namespace {

// The free-run position as a field position, to compare with the audio's.
ULONGLONG FieldPosition(const SharedBlock& block, ULONG position)
{
    const ZAR_VARIPLAY_ENTRY e = block.Entry(position >> ZAR_VARIPLAY_FRACTION_BITS);
    return (ULONGLONG(e.Field) << ZAR_VARIPLAY_FRACTION_BITS) | (position & kFractionMask);
}

ULONGLONG Distance(const ZAR_VARIPLAY_CHANNEL& channel, ULONGLONG a, ULONGLONG b)
{
    ULONGLONG d = a > b ? a - b : b - a;
    const ULONGLONG loop = ULONGLONG(channel.LoopLength) << ZAR_VARIPLAY_FRACTION_BITS;
    if (channel.Loop && loop != 0 && d < loop && loop - d < d) d = loop - d;
    return d;
}

// The entry found at an end starves the channel unless the library marked it.
void StarveUnlessMarked(const SharedBlock& block, ULONG position)
{
    if (!(block.Entry(position >> ZAR_VARIPLAY_FRACTION_BITS).Flags & ZAR_VARIPLAY_MARK))
        block.Control().Set(Word::Starved, 1);
}

}  // namespace

ULONG ZarVariPlayAdvance(void* block, ZAR_VARIPLAY_CHANNEL* channel, const ZAR_VARIPLAY_AUDIO* audio,
                         ULONG standard, ULONG start, ULONG end, ULONG parity)
{
    const SharedBlock b(block);
    const SharedControl c = b.Control();
    const bool follow = audio != nullptr && c[Word::AudioFollows] != 0;
    ULONGLONG heard = 0;
    if (follow) {
        heard = ZarVariPlayAudioField(audio->Samples, standard, channel->RoundingWindow, start, end);
        if (ULONG(audio->Rate) != c[Word::AudioRate]) c.Set(Word::PositionLocked, 0);
        c.Set(Word::AudioRate, ULONG(audio->Rate));
    }
    if (!follow || c[Word::PositionLocked]) {
        ZarVariPlayStep(block);
        // Drifted an eighth of a field from the audio: find the audio's field again.
        if (follow && Distance(*channel, FieldPosition(b, c[Word::Position]), heard) > 0x10000)
            c.Set(Word::PositionLocked, 0);
    }
    if (follow && !c[Word::PositionLocked]) {
        ULONG position = 0;
        if (ZarVariPlayFindField(block, *channel, heard, &position)) {
            const ULONG speed = ZarVariPlaySpeedWord(audio->Rate, audio->Normal);
            c.Set(Word::Speed, speed);
            c.Set(Word::OneFieldStep, (speed & ~ZAR_VARIPLAY_REVERSE) == ZAR_VARIPLAY_NORMAL_SPEED);
            c.Set(Word::PositionLocked, 1);
            if (channel->ResetRequest) {
                Fed(c);
                channel->ResetRequest = 0;
            }
        } else {
            StarveUnlessMarked(b, position);
        }
        c.Set(Word::Position, position);
    }

    // The entry to show: the position's, except that display mode 2 moves
    // on only on parity-1 fields at one field a field.
    ULONG shown = Index(c[Word::Position] >> ZAR_VARIPLAY_FRACTION_BITS);
    const bool oneFieldStep = c[Word::OneFieldStep] != 0;
    if (follow && c[Word::DisplayMode] == 2 && !(oneFieldStep && parity != 0)) shown = Index(c[Word::Current]);
    if (oneFieldStep) {
        // A field of the other parity is replaced by its neighbour in the
        // direction of travel, unless marked or at the end.
        const ZAR_VARIPLAY_ENTRY e = b.Entry(shown);
        const bool reverse = (c[Word::Speed] & ZAR_VARIPLAY_REVERSE) != 0;
        const ULONG last = reverse ? Index(c[Word::Tail]) : Index(c[Word::Head]);
        if (!(e.Flags & ZAR_VARIPLAY_MARK) && (e.Field & 1) != (parity & 1) && shown != last)
            shown = (reverse ? shown - 1 : shown + 1) & kIndexMask;
    }
    c.Set(Word::PreviousCurrent, Index(c[Word::Current]));
    c.Set(Word::Current, shown);
    return shown;
}

// ---- the JPEG channel's side ----

BOOLEAN ZarVariPlayIsMapped(PZAR_DEVICE_EXTENSION ext, ULONG channel) { return Block(ext, channel) != nullptr; }

BOOLEAN ZarVariPlayTakeStart(PZAR_DEVICE_EXTENSION ext, ULONG channel)
{
    if (Block(ext, channel) == nullptr) return FALSE;
    ZAR_VARIPLAY_CHANNEL& v = ext->VariPlay.Channel[channel];
    ULONG before = v.Started;
    v.Started = 1;
    return before != 0;
}

ULONG ZarVariPlayUpdatePosition(PZAR_DEVICE_EXTENSION ext, ULONG channel)
{
    PUCHAR at = Block(ext, channel);
    if (at == nullptr) return 0;
    const SharedBlock b(at);
    const SharedControl c = b.Control();
    if (c.Empty() || c[Word::Current] == ZAR_VARIPLAY_EMPTY) return 0;
    const ZAR_VIDEO_CHANNEL_STATE& video = ext->Jpeg.Channel[channel].State;
    ZAR_VARIPLAY_CHANNEL& v = ext->VariPlay.Channel[channel];
    v.Loop = video.Loop;
    v.LoopLength = video.EndPosition > video.LoopStart ? video.EndPosition - video.LoopStart : 0;
    ZAR_VARIPLAY_AUDIO audio{};
    if (c[Word::AudioFollows]) {
        // Called from the field's node processing, at device IRQL.
        ZAR_DSRV_STATUS status;
        ZarAudDSrvSnapshot(ext, &status);
        audio.Samples = LONGLONG((ULONGLONG(status.PositionHigh) << 32) | status.PositionLow);
        audio.Rate = status.Speed;
        audio.Normal = ext->AudioDSrv.Prep.NormalSpeed;
    }
    // The entry chosen while this field is processed is decoded into the
    // next one: it is matched against that field's parity.
    const ULONG shownParity = (video.Parity & 1) ^ 1;
    ULONG shown = ZarVariPlayAdvance(at, &v, &audio, ext->Standard, video.StartPosition, video.EndPosition, shownParity);
    return b.Entry(shown).Field;
}

BOOLEAN ZarVariPlayCurrentEntry(PZAR_DEVICE_EXTENSION ext, ULONG channel, ZAR_VARIPLAY_ENTRY* entry)
{
    PUCHAR at = Block(ext, channel);
    if (at == nullptr) return FALSE;
    const SharedBlock b(at);
    const SharedControl c = b.Control();
    if (c.Empty() || c[Word::Current] == ZAR_VARIPLAY_EMPTY) return FALSE;
    *entry = b.Entry(c[Word::Current]);
    return TRUE;
}
BOOLEAN ZarVariPlayCurrentField(PZAR_DEVICE_EXTENSION ext, ULONG channel, PULONG address, PULONG size)
{
    ZAR_VARIPLAY_ENTRY e;
    if (!ZarVariPlayCurrentEntry(ext, channel, &e)) return FALSE;
    *address = e.Address;
    *size = e.Size;
    return TRUE;
}

// ---- control codes ----

NTSTATUS ZarVariPlayInit(PZAR_DEVICE_EXTENSION ext, PVOID buffer, PFILE_OBJECT owner)
{
    auto* in = static_cast<const ULONG*>(buffer);
    ULONG channel = in[0];
    if (channel > 1) return STATUS_INVALID_PARAMETER;
    if (ext->VariPlay.Block[channel] != nullptr) return STATUS_UNSUCCESSFUL;
    PMDL mdl = IoAllocateMdl(UserAddress(in[1]), ZAR_VARIPLAY_BLOCK_BYTES, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SehTry([&] { MmProbeAndLockPages(mdl, UserMode, IoModifyAccess); });
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        return status;
    }
    PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (system == nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ZAR_VP_SLOT slot{ext, channel, static_cast<PUCHAR>(system), mdl, owner};
    if (!ZarRunSynchronized(ext, ZarVariPlayClaimSynchronized, &slot)) {
        // Another initialisation took the channel meanwhile.
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZarVariPlayClose(PZAR_DEVICE_EXTENSION ext, ULONG channel)
{
    if (channel > 1) return STATUS_INVALID_PARAMETER;
    ZAR_VP_SLOT slot{ext, channel, nullptr, nullptr, nullptr};
    if (!ZarRunSynchronized(ext, ZarVariPlayReleaseSynchronized, &slot)) {
        ext->VariPlayOwner[channel] = nullptr;  // an owner without a block owns nothing
        return STATUS_UNSUCCESSFUL;
    }
    ext->VariPlayOwner[channel] = nullptr;
    MmUnlockPages(slot.Mdl);
    IoFreeMdl(slot.Mdl);
    return STATUS_SUCCESS;
}

NTSTATUS ZarVariPlayInvalidateNode(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    auto* io = static_cast<PULONG>(buffer);
    if (io[0] > 1) return STATUS_INVALID_PARAMETER;
    if (Block(ext, io[0]) == nullptr) return STATUS_UNSUCCESSFUL;
    ZAR_VP_CALL call{ext, io};
    ZarRunSynchronized(ext, ZarVariPlayInvalidateSynchronized, &call);
    return STATUS_SUCCESS;
}

NTSTATUS ZarVariPlayDisplayNode(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    auto* io = static_cast<PULONG>(buffer);
    if (io[0] > 1 || io[1] >= ZAR_VARIPLAY_ENTRIES) return STATUS_INVALID_PARAMETER;
    if (Block(ext, io[0]) == nullptr) return STATUS_UNSUCCESSFUL;
    if (ext->Jpeg.Channel[io[0]].State.StateWord < 0) {
        // A channel in error shows nothing: its own codec is reset (the
        // other channel's play or hold goes on), and the channel is left
        // stopped, from where the library's hold shows the entry.
        NTSTATUS status = ZarJpegChannelErrorReset(ext, io[0]);
        if (NT_SUCCESS(status)) status = ZarJpegSetState(ext, io[0], ULONG(ZAR_VIDEO_STOPPED));
        if (!NT_SUCCESS(status)) return status;
    }
    ZAR_VP_CALL call{ext, io};
    // The block is looked at again under the lock: a close may come between.
    return ZarRunSynchronized(ext, ZarVariPlayDisplaySynchronized, &call) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
