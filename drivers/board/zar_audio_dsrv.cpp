// The audio data server: plays audio the library streams through up to
// eight rotating slots in its memory, at any speed forwards or backwards,
// with loops over a play-list range. Each time a half of the play DMA's
// bank buffer has played, the DPC fills it again from the slots through a
// polyphase interpolation filter, writes the request codes that tell the
// library which slots to load, and reports missing data and the end through
// a small exception queue with the library's semaphore.
//
// Positions count source sample frames; the speed is in the caller's units,
// the normal speed meaning one source frame per output frame.

#include <cmath>
#include <cstring>

#include "zar_audio.h"
#include "zar_bridge.h"
#include "zar_extension.h"

namespace {

constexpr ULONG kControlSlotPositions = 288;
constexpr ULONG kControlRequestCodes = 352;
constexpr ULONG kControlValid = 896;
constexpr ULONG kSamplesVariSpeed = 1024, kSamplesSmall = 2048, kSamplesNormal = 8192;
constexpr ULONG kRecoveryVariSpeed = 8, kRecoveryNormal = 2;
constexpr ULONG kPreRollTag = ZarCharTag(' ', 'k', 'd', 'D');
constexpr ULONG kBankTracks = 4;               // DMA tracks per bank

ZAR_DSRV_STATE_BLOCK& Server(PZAR_DEVICE_EXTENSION ext) { return ext->AudioDSrv; }
PVOID UserAddress(ULONG address) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)); }

// ---- the filter table ----

struct ZAR_DSRV_FILTERS_TABLE {
    LONG Coefficient[ZAR_DSRV_FILTERS][ZAR_DSRV_PHASES][ZAR_DSRV_TAPS];
    ZAR_DSRV_FILTERS_TABLE()
    {
        std::memset(Coefficient, 0, sizeof(Coefficient));
        for (ULONG f = 0; f < ZAR_DSRV_FILTERS; ++f) {
            const LONG taps = LONG(ZarAudDSrvTaps(f + 1));
            for (ULONG p = 1; p <= ZAR_DSRV_PHASES; ++p) {
                const double frac = double(p) / 64.0;
                double h[ZAR_DSRV_TAPS];
                double sum = 0;
                for (LONG k = 0; k < taps; ++k) {
                    // Distance of tap k's sample from the point interpolated,
                    // a sinc under a Hann window spanning the taps.
                    double d = double(k - taps / 2 + 1) - frac;
                    double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
                    double window = 0.5 + 0.5 * std::cos(M_PI * d / (double(taps) / 2.0 + 1.0));
                    h[k] = sinc * window;
                    sum += h[k];
                }
                LONG total = 0, largest = 0;
                for (LONG k = 0; k < taps; ++k) {
                    Coefficient[f][p - 1][k] = LONG(std::lround(h[k] / sum * 32768.0));
                    total += Coefficient[f][p - 1][k];
                    if (std::labs(Coefficient[f][p - 1][k]) > std::labs(Coefficient[f][p - 1][largest])) largest = k;
                }
                // Rounding goes to the largest tap, so each phase passes DC exactly.
                Coefficient[f][p - 1][largest] += 32768 - total;
            }
        }
        // The short filter's half-way and first phases as the board's table holds them.
        const LONG half[4] = {-10124, 26508, 26508, -10124};
        const LONG first[4] = {-848, 32930, 861, -175};
        for (ULONG k = 0; k < 4; ++k) {
            Coefficient[0][31][k] = half[k];
            Coefficient[0][0][k] = first[k];
        }
        // A phase's sum over full-scale samples stays within 32 bits when
        // its coefficients' magnitudes add up to less than 65,536 (the short
        // filter's half-way phase does not).
        for (ULONG f = 0; f < ZAR_DSRV_FILTERS; ++f)
            for (ULONG p = 0; p < ZAR_DSRV_PHASES; ++p) {
                LONGLONG magnitude = 0;
                for (LONG c : Coefficient[f][p]) magnitude += c < 0 ? -LONGLONG(c) : c;
                SumFits32[f][p] = magnitude * 32768 <= 0x7FFFFFFFLL;
                LONGLONG first = 0, second = 0;
                const ULONG taps = ZarAudDSrvTaps(f + 1);
                for (ULONG k = 0; k < taps; ++k) {
                    const LONG c = Coefficient[f][p][k];
                    (k < taps / 2 ? first : second) += c < 0 ? -LONGLONG(c) : c;
                }
                HalvesFit32[f][p] = first * 32768 <= 0x7FFFFFFFLL && second * 32768 <= 0x7FFFFFFFLL;
            }
    }
    bool SumFits32[ZAR_DSRV_FILTERS][ZAR_DSRV_PHASES] = {};
    // Each half of the phase's taps sums within 32 bits by itself.
    bool HalvesFit32[ZAR_DSRV_FILTERS][ZAR_DSRV_PHASES] = {};
};

const ZAR_DSRV_FILTERS_TABLE& Filters()
{
    static const ZAR_DSRV_FILTERS_TABLE table;
    return table;
}

ULONG Gcd(ULONG a, ULONG b)
{
    while (b != 0) {
        ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// ---- exceptions ----

// The library's status thread reads one entry for each release of its
// semaphore, so every entry put in the queue releases it once; an entry
// without its release would leave each later notice read one wake-up late.
// Called under the exception lock, which also guards the semaphore's
// reference against the clean-up that drops it.
// The semaphore is the client's: one that reads without waiting, never
// waits, or passed a limit below the queue's can have it at its limit, and
// a release past that raises. That release is not made: the reader has at
// least as many wake-ups pending as the limit, so the entry is still read
// at one of them. The client may release the semaphore itself between the
// look and the release; the raise is then caught here, inside the lock,
// so the lock is always let go and no exception leaves the driver.
static void ZarAudDSrvWakeReader(ZAR_DSRV_STATE_BLOCK& s)
{
    PKSEMAPHORE semaphore = s.Semaphore;
    if (semaphore == nullptr || KeReadStateSemaphore(semaphore) >= semaphore->Limit) return;
    SehTry([semaphore] { KeReleaseSemaphore(semaphore, IO_NO_INCREMENT, 1, FALSE); });
}

void ZarAudDSrvPost(PZAR_DEVICE_EXTENSION ext, ULONG code, ULONG argument, LONGLONG position)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    KIRQL old;
    KeAcquireSpinLock(&s.ExceptionLock, &old);
    if (s.ExceptionCount == ZAR_DSRV_EXCEPTIONS) {
        ++s.ExceptionLost;
    } else {
        ZAR_DSRV_EXCEPTION& e = s.Exception[(s.ExceptionHead + s.ExceptionCount) % ZAR_DSRV_EXCEPTIONS];
        e = {code, argument, ULONG(ULONGLONG(position)), ULONG(ULONGLONG(position) >> 32)};
        ++s.ExceptionCount;
        ZarAudDSrvWakeReader(s);
    }
    KeReleaseSpinLock(&s.ExceptionLock, old);
}

// ---- slots ----

LONGLONG SlotPosition(const ZAR_DSRV_STATE_BLOCK& s, ULONG slot)
{
    LONGLONG p;
    std::memcpy(&p, s.Control + kControlSlotPositions + 8 * slot, sizeof(p));
    return p;
}
bool SlotValid(const ZAR_DSRV_STATE_BLOCK& s, ULONG slot, ULONG source)
{
    ULONG v;
    std::memcpy(&v, s.Control + kControlValid + 32 * slot + 4 * source, sizeof(v));
    return v != 0;
}
bool SlotHolds(const ZAR_DSRV_STATE_BLOCK& s, ULONG slot, LONGLONG n)
{
    LONGLONG p = SlotPosition(s, slot);
    return n >= p && n < p + LONGLONG(s.SlotFrames);
}

// The slot that holds frame n, looked for from the current one outwards;
// the number of slots when none does.
ULONG ZarAudDSrvFindSlot(const ZAR_DSRV_STATE_BLOCK& s, LONGLONG n)
{
    const ULONG slots = s.Prep.Slots;
    for (ULONG d = 0; d < slots; ++d) {
        ULONG ahead = (s.CurrentSlot + d) % slots, behind = (s.CurrentSlot + slots - d) % slots;
        if (SlotHolds(s, ahead, n)) return ahead;
        if (SlotHolds(s, behind, n)) return behind;
    }
    return slots;
}

LONGLONG Wrap(const ZAR_DSRV_STATE_BLOCK& s, LONGLONG n)
{
    if (!s.Prep.Loop) return n;
    LONGLONG length = s.Prep.LoopEnd - s.Prep.LoopStart;
    if (length <= 0) return n;
    while (n >= s.Prep.LoopEnd) n -= length;
    while (n < s.Prep.LoopStart) n += length;
    return n;
}

// A source sample of track j of bank 'bank' (0: A, 1: B) of the slot data at
// frame n. A tap that falls outside every slot is taken from the nearest end
// of the slot now playing, so no tap ever reads outside locked memory.
SHORT Fetch(const ZAR_DSRV_STATE_BLOCK& s, LONGLONG n, ULONG bank, ULONG j)
{
    n = Wrap(s, n);
    ULONG slot = SlotHolds(s, s.CurrentSlot, n) ? s.CurrentSlot : ZarAudDSrvFindSlot(s, n);
    if (slot >= s.Prep.Slots) {
        slot = s.CurrentSlot;
        LONGLONG p = SlotPosition(s, slot);
        n = n < p ? p : p + LONGLONG(s.SlotFrames) - 1;
    }
    const ULONG offset = bank == 0 ? s.Prep.BankAOffset : s.Prep.BankBOffset;
    const ULONG tracks = bank == 0 ? s.Prep.BankATracks : s.Prep.BankBTracks;
    const auto* data = reinterpret_cast<const SHORT*>(s.Slot[slot]) + offset;
    return data[ULONG(n - SlotPosition(s, slot)) * tracks + j];
}

// Whether the source frames [first, first + count) lie as one run in the
// slot now playing, and where the run starts in it (in frames); not when
// the slot does not hold all of them or a loop's wrap falls between (the
// frame is then taken tap by tap through Fetch, which gives the same
// samples). Both banks' runs start there.
bool RunInCurrentSlot(const ZAR_DSRV_STATE_BLOCK& s, LONGLONG first, ULONG count, ULONG* startFrame)
{
    const LONGLONG a = Wrap(s, first);
    if (count > 1 && Wrap(s, first + count - 1) != a + count - 1) return false;
    const ULONG slot = s.CurrentSlot;
    if (slot >= s.Prep.Slots) return false;
    // The slot holds the run's first and last frames.
    const LONGLONG p = SlotPosition(s, slot);
    if (a < p || a + LONGLONG(count) - 1 >= p + LONGLONG(s.SlotFrames)) return false;
    *startFrame = ULONG(a - p);
    return true;
}

// Bank 'bank''s samples of the current slot from frame 'startFrame' on.
const SHORT* BankRun(const ZAR_DSRV_STATE_BLOCK& s, ULONG startFrame, ULONG bank)
{
    const ULONG offset = bank == 0 ? s.Prep.BankAOffset : s.Prep.BankBOffset;
    const ULONG tracks = bank == 0 ? s.Prep.BankATracks : s.Prep.BankBTracks;
    return reinterpret_cast<const SHORT*>(s.Slot[s.CurrentSlot]) + offset + startFrame * tracks;
}

// A Q15 sum as a sample: shifted back and clamped to 16 bits.
template <typename Sum>
LONG ClampQ15(Sum sum)
{
    sum >>= 15;
    return LONG(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
}

// A full bank's four tracks through one phase's taps, the usual case: the
// four sums stay in registers instead of an array indexed by track.
template <typename Sum>
void SumFullBank(const LONG* c, ULONG taps, const SHORT* run, LONG value[kBankTracks])
{
    Sum s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (ULONG k = 0; k < taps; ++k, run += kBankTracks) {
        const Sum ck = c[k];
        s0 += ck * run[0];
        s1 += ck * run[1];
        s2 += ck * run[2];
        s3 += ck * run[3];
    }
    value[0] = ClampQ15(s0);
    value[1] = ClampQ15(s1);
    value[2] = ClampQ15(s2);
    value[3] = ClampQ15(s3);
}

// The Q15 sum of two 32-bit halves as a sample: each half shifted back by
// itself and their low bits' carry added, which is the whole sum shifted
// exactly without a 64-bit sum; then clamped to 16 bits. Where the whole
// sum fits 32 bits this is that sum shifted and clamped.
inline LONG ClampQ15Halves(LONG a, LONG b)
{
    const LONG sum = (a >> 15) + (b >> 15) + (((a & 0x7FFF) + (b & 0x7FFF)) >> 15);
    return sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum;
}

// Two neighbouring tracks of a bank (j and j + 1 of 'run') through a phase
// of 'Taps' taps: the sums of each half of the taps in 32 bits (every
// phase's halves fit), put together exactly. One 32-bit read a tap takes
// both tracks' samples, and each tap is read once for the two: under an
// emulator every memory access costs, its multiply much less.
template <ULONG Taps>
__attribute__((always_inline)) inline void SumTrackPair(const LONG* c, const SHORT* run, LONG* value0, LONG* value1)
{
    LONG first0 = 0, first1 = 0, second0 = 0, second1 = 0;
#pragma GCC unroll 8
    for (ULONG k = 0; k < Taps / 2; ++k) {
        LONG pair;  // track j in the low half, j + 1 in the high (little-endian)
        std::memcpy(&pair, run + kBankTracks * k, sizeof pair);
        const LONG ck = c[k];
        first0 += ck * SHORT(pair);
        first1 += ck * (pair >> 16);
    }
#pragma GCC unroll 8
    for (ULONG k = Taps / 2; k < Taps; ++k) {
        LONG pair;
        std::memcpy(&pair, run + kBankTracks * k, sizeof pair);
        const LONG ck = c[k];
        second0 += ck * SHORT(pair);
        second1 += ck * (pair >> 16);
    }
    *value0 = ClampQ15Halves(first0, second0);
    *value1 = ClampQ15Halves(first1, second1);
}

void ZarAudDSrvWriteRequests(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    bool backwards = s.Speed < 0;
    for (ULONG slot = 0; slot < s.Prep.Slots; ++slot) {
        ULONG code = ZarAudDSrvRequestCode(slot, s.CurrentSlot, s.Prep.Slots, s.Prep.VariSpeed != 0, backwards);
        std::memcpy(s.Control + kControlRequestCodes + 4 * slot, &code, sizeof(code));
    }
    for (ULONG k = 0; k < s.Prep.Sources; ++k)
        if (s.SourceEvent[k] != nullptr) KeSetEvent(s.SourceEvent[k], IO_NO_INCREMENT, FALSE);
}

// Each source: the slot to be played must hold the position and be marked valid.
void ZarAudDSrvCheckSources(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.Ended) return;  // silence to the stop: no data is wanted any more
    LONGLONG n = Wrap(s, s.Position);
    bool held = SlotHolds(s, s.CurrentSlot, n);
    for (ULONG k = 0; k < s.Prep.Sources; ++k) {
        bool valid = held && SlotValid(s, s.CurrentSlot, k);
        if (!valid) {
            if (!s.Missing[k]) ZarAudDSrvPost(ext, ZAR_DSRV_DATA_MISSING, k, n);
            s.Missing[k] = TRUE;
            s.Recovery[k] = s.Prep.VariSpeed ? kRecoveryVariSpeed : kRecoveryNormal;
            continue;
        }
        s.Missing[k] = FALSE;
        if (s.Recovery[k] != 0 && --s.Recovery[k] == 0) ZarAudDSrvPost(ext, ZAR_DSRV_DATA_BACK, k, n);
    }
}

// A track is silent while a source that feeds it is missing; each bank has
// its own routing words, a bit per track of the bank (0: the source feeds all).
bool TrackSilenced(const ZAR_DSRV_STATE_BLOCK& s, ULONG track)
{
    const ULONG bank = track / kBankTracks, bit = 1u << (track % kBankTracks);
    for (ULONG k = 0; k < s.Prep.Sources; ++k) {
        ULONG routing = s.Prep.Routing[bank][k];
        if ((routing == 0 || (routing & bit)) && s.Missing[k]) return true;
    }
    return false;
}

// Tracks of the slot data in a bank: 2 or 4, none for bank B when it
// carries no bytes or another count.
ULONG SlotTracks(const ZAR_DSRV_PREPARE& p, ULONG bank)
{
    if (bank == 0) return p.BankATracks;
    return (p.BankBTracks == 2 || p.BankBTracks == 4) && p.BankBBytes != 0 ? p.BankBTracks : 0;
}

void ZarAudDSrvSetRatio(ZAR_DSRV_STATE_BLOCK& s)
{
    // The position between two samples stays where it is: only the step changes.
    s.Ratio = ZarAudDSrvCarryRatio(s.Ratio, s.Remainder, ZarAudDSrvReduceRatio(s.Prep.NormalSpeed, s.Speed),
                                   &s.Remainder);
    s.Filter = LONG(s.Prep.NormalSpeed) == s.Speed ? 0 : ZarAudDSrvCalcFilterNum(s.Prep.BaseFilter, s.Speed, s.Prep.NormalSpeed);
}

struct ZAR_DSRV_STOP_AT {
    PZAR_DEVICE_EXTENSION Ext;
    ULONG Counter, Offset;
    bool Pending;
};

// Where the interrupt routine is to stop the server: the half counter at
// which the half holding the end plays, and the byte offset in the buffer.
// Or no stop.
BOOLEAN ZarAudDSrvSetStopAt(PVOID context)
{
    auto* stop = static_cast<ZAR_DSRV_STOP_AT*>(context);
    PZAR_DEVICE_EXTENSION ext = stop->Ext;
    ext->AudioDSrvStopPending = stop->Pending;
    if (!stop->Pending) return TRUE;
    ext->AudioDSrvStopHalfCounter = stop->Counter;
    ext->AudioDSrvStopOffset = stop->Offset;
    return TRUE;
}

// One fill of a half, the one that plays when the half counter reaches
// 'plays': the ramp's next speed, the sources, then the frames.
void ZarAudDSrvFillHalf(PZAR_DEVICE_EXTENSION ext, ULONG half, ULONG plays)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    ZAR_AUDIO_ENGINE_STATE& a = ext->AudioEngine;
    if (s.RampStep < ZAR_DSRV_RAMP_FILLS) {
        ++s.RampStep;
        s.Speed = s.RampFrom + LONG(LONGLONG(s.RampTo - s.RampFrom) * s.RampStep / ZAR_DSRV_RAMP_FILLS);
        ZarAudDSrvSetRatio(s);
    }
    ZarAudDSrvCheckSources(ext);
    s.HalfPosition[half] = s.Position;
    SHORT* out[2] = {nullptr, nullptr};
    ULONG stride[2] = {0, 0};
    for (ULONG bank = 0; bank < 2; ++bank) {
        ZAR_AUDIO_PLAY_DCB& dcb = a.Play[bank];
        if (dcb.Slots == 0 || dcb.Va == nullptr) continue;
        out[bank] = static_cast<SHORT*>(dcb.Va) + dcb.HalfOffset[half] / sizeof(SHORT);
        stride[bank] = dcb.Slots;
    }
    const bool endedBefore = s.Ended != 0;
    ZarAudDSrvFill(ext, out, s.SamplesPerHalf, stride, a.Slot);
    if (s.Ended && !endedBefore) {
        const ZAR_AUDIO_PLAY_DCB& dcb = a.Play[0];
        ZAR_DSRV_STOP_AT stop{ext, plays, dcb.HalfOffset[half] + s.EndFrame * dcb.Slots * ULONG(sizeof(SHORT)), true};
        ZarRunSynchronized(ext, ZarAudDSrvSetStopAt, &stop);
    }
    // Published together, under the interrupt lock the status snapshot
    // takes: it never sees a fill's count without the position it ended at.
    struct Filled {
        ZAR_DSRV_STATE_BLOCK* S;
        ULONG Plays;
    } filled{&s, plays};
    ZarRunSynchronized(ext, [](PVOID context) -> BOOLEAN {
        auto* f = static_cast<Filled*>(context);
        f->S->FilledFor = f->Plays;
        f->S->FilledEnd = f->S->Position;
        return TRUE;
    }, &filled);
}

// Both halves before the DMA starts: half 0 plays first, at the half
// counter as it stands (the start does not move it), then half 1.
void ZarAudDSrvFillBoth(PZAR_DEVICE_EXTENSION ext)
{
    const ULONG first = ext->AudioPlayHalfCounter;
    ZarAudDSrvFillHalf(ext, 0, first);
    ZarAudDSrvFillHalf(ext, 1, first + 1);
}

// The fill DPC's work. Usually the half now playing was filled for it and
// the other half is filled for the next count. A DPC that comes late (the
// DMA crossed into a half no fill reached) finds the halves it passed
// played with what they held before: the play moves on by them, so it
// stays on time and no sample is heard twice; the half now playing gets
// its own samples in place (the DMA plays them from where it is on, and
// silence there once the play has ended); then the other half the next
// ones. Halves passed are filled into the half not playing, which the
// next fill writes over. A DPC for a count already filled fills nothing.
void ZarAudDSrvFillDue(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    const ULONG now = ext->AudioPlayHalfCounter;
    const ULONG playing = ext->AudioPlayHalf & 1;
    if (LONG(now + 1 - s.FilledFor) <= 0) return;
    // Beyond a lap of catching up the play is late by the rest.
    constexpr ULONG kCatchUpLimit = 64;
    ULONG next = s.FilledFor + 1;
    if (LONG(now - next) > LONG(kCatchUpLimit)) next = now - kCatchUpLimit;
    for (; LONG(now - next) > 0; ++next) ZarAudDSrvFillHalf(ext, playing ^ 1, next);
    if (next == now) ZarAudDSrvFillHalf(ext, playing, now);
    ZarAudDSrvFillHalf(ext, playing ^ 1, now + 1);
}

void ZarAudDSrvFreeAll(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    for (ULONG i = 0; i < ZAR_DSRV_SLOTS; ++i) {
        ZarAudUnlockUserBuffer(&s.SlotMdl[i]);
        s.Slot[i] = nullptr;
    }
    ZarAudUnlockUserBuffer(&s.ControlMdl);
    s.Control = nullptr;
    for (PKEVENT& e : s.SourceEvent) {
        if (e != nullptr) ObDereferenceObject(e);
        e = nullptr;
    }
    KIRQL old;
    KeAcquireSpinLock(&s.ExceptionLock, &old);
    PKSEMAPHORE semaphore = s.Semaphore;
    s.Semaphore = nullptr;
    KeReleaseSpinLock(&s.ExceptionLock, old);
    if (semaphore != nullptr) ObDereferenceObject(semaphore);
    if (s.PreRollPool != nullptr) ExFreePoolWithTag(s.PreRollPool, kPreRollTag);
    s.PreRollPool = nullptr;
    s.State = ZAR_DSRV_IDLE;
    s.BuffersFilled = FALSE;
    ext->AudioPlayPrepared = FALSE;
}

}  // namespace

// ---- pure rules ----

const LONG (*ZarAudDSrvFilterTable())[ZAR_DSRV_PHASES][ZAR_DSRV_TAPS] { return Filters().Coefficient; }

ULONG ZarAudDSrvTaps(ULONG filter) { return filter == 1 ? 4 : filter == 2 ? 8 : filter == 3 ? 16 : 1; }

ULONG ZarAudDSrvCalcFilterNum(ULONG base, LONG speed, ULONG normal)
{
    ULONGLONG n = ULONGLONG(speed < 0 ? -LONGLONG(speed) : speed), N = normal;
    LONG f = LONG(base);
    if (n > N) f += 2;
    else if (2 * n > N) f += 1;
    else if (3 * n > N) f += 0;
    else if (5 * n > N) f -= 1;
    else f -= 2;
    return ULONG(f < 0 ? 0 : f > 3 ? 3 : f);
}

ZAR_DSRV_RATIO ZarAudDSrvReduceRatio(ULONG normal, LONG speed)
{
    ULONG magnitude = ULONG(speed < 0 ? -LONGLONG(speed) : speed);
    if (magnitude == 0 || normal == 0) return {0, 1};
    ULONG g = Gcd(normal, magnitude);
    ULONG n = normal / g, s = magnitude / g;
    if (s > ZAR_DSRV_MAX_SPEED_TERM) {
        // Re-approximated with a speed term of 2,000: the nearest normal term.
        ULONGLONG approx = (ULONGLONG(n) * ZAR_DSRV_MAX_SPEED_TERM + s / 2) / s;
        n = ULONG(approx == 0 ? 1 : approx);
        s = ZAR_DSRV_MAX_SPEED_TERM;
        g = Gcd(n, s);
        n /= g;
        s /= g;
    }
    return {speed < 0 ? -LONG(s) : LONG(s), n};
}

ZAR_DSRV_RATIO ZarAudDSrvCarryRatio(ZAR_DSRV_RATIO old, ULONG remainder, ZAR_DSRV_RATIO next, PULONG nextRemainder)
{
    // Terms up to 2^30 keep the remainder and a step summed in 32 bits.
    constexpr ULONGLONG kLimit = 1ULL << 30;
    *nextRemainder = 0;
    if (remainder == 0 || old.Normal == 0 || remainder >= old.Normal) return next;
    // The fraction in lowest terms, and the least factor of the new normal
    // term that holds it exactly.
    const ULONG g = Gcd(remainder, old.Normal);
    const ULONGLONG num = remainder / g, den = old.Normal / g;
    const ULONGLONG speed = ULONGLONG(next.Speed < 0 ? -LONGLONG(next.Speed) : next.Speed);
    const ULONGLONG larger = speed > next.Normal ? speed : next.Normal;
    ULONGLONG scale = den / Gcd(ULONG(den), next.Normal);
    if (larger * scale > kLimit) scale = kLimit / larger;
    if (scale == 0) scale = 1;
    const ULONGLONG normal = next.Normal * scale;
    ULONGLONG carried = (num * normal + den / 2) / den;
    if (carried >= normal) carried = normal - 1;
    // Back to lowest terms where all three allow it.
    const ULONG common = Gcd(Gcd(ULONG(normal), ULONG(speed * scale)), ULONG(carried));
    const ULONG divide = common == 0 ? 1 : common;
    *nextRemainder = ULONG(carried / divide);
    const LONG scaledSpeed = LONG(speed * scale / divide);
    return {next.Speed < 0 ? -scaledSpeed : scaledSpeed, ULONG(normal / divide)};
}

LONG ZarAudDSrvSnapSpeed(LONG speed, ULONG normal)
{
    LONGLONG m = speed < 0 ? -LONGLONG(speed) : speed;
    if (m * 100 >= LONGLONG(normal)) return speed;
    if (m * 200 < LONGLONG(normal)) return 0;
    LONG one = LONG(normal / 100);
    return speed < 0 ? -one : one;
}

ULONG ZarAudDSrvPhase(ULONG fraction16) { return ((fraction16 & 0xFFFF) + 512) >> 10; }

ULONG ZarAudDSrvRequestCode(ULONG slot, ULONG current, ULONG slots, bool variSpeed, bool backwards)
{
    if (slots == 0) return 0;
    ULONG d = backwards ? (current + slots - slot) % slots : (slot + slots - current) % slots;
    if (d == 0) return variSpeed ? 3 : 0;
    if (d == 1) return 6;
    if (d == 2) return 5;
    if (variSpeed && d == 3) return 4;
    if (variSpeed && d == slots - 1) return 2;
    if (variSpeed && d == slots - 2) return 1;
    return 0;
}

namespace {

// A track a fill writes.
struct ZAR_DSRV_WRITTEN {
    ULONG Out;    // the track's slot in the bank's frame
    ULONG Track;  // the track within the bank
    bool Silent;
};

// What one fill works from: the tracks it writes, the filter, the step,
// and the play position, kept here while the fill runs (the server's lock
// keeps every other reader of it out) and put back at the end.
struct ZAR_DSRV_FILL {
    PZAR_DEVICE_EXTENSION Ext;
    ZAR_DSRV_STATE_BLOCK* S;
    SHORT* const* Out;
    const ULONG* Stride;
    const LONG* Slot;
    ZAR_DSRV_WRITTEN Written[2][kBankTracks];  // each bank's, in track order
    ULONG WrittenCount[2];
    bool SilentTrack[ZAR_AUDIO_TRACKS];
    bool BankSounds[2];
    ULONG BankTracks[2];
    const ZAR_DSRV_FILTERS_TABLE* Filters;
    ULONG Filter, FilterTaps;
    ULONG N, Step, StepFrames, StepPart;
    bool Forwards;
    // The phase of each remainder, when the normal term is small against
    // the fill (the usual ratios' are a few tens): worked out once, not once
    // a frame.
    static constexpr ULONG kPhaseTableSize = 256;
    bool PhaseTable;
    UCHAR PhaseOf[kPhaseTableSize];
    LONGLONG Position;
    ULONG Remainder;
    // For FillFrames: each phase's taps (0 and 64 a single tap of 1.0 on
    // the sample).
    const LONG* Coefficients[ZAR_DSRV_PHASES + 2];
    LONG Unit[2][ZAR_DSRV_TAPS];
};

// The phase of the remainder now; a phase that rounds up to a whole
// sample is that next sample. A remainder below 2^16 has its fraction in a
// 32-bit division (a 64-bit one is a library call here).
ULONG FillPhase(const ZAR_DSRV_FILL& f)
{
    const ULONG r = f.Remainder;
    if (f.PhaseTable && r < f.N) return f.PhaseOf[r];
    return ZarAudDSrvPhase(r <= 0xFFFF ? (r << 16) / f.N : ULONG((ULONGLONG(r) << 16) / f.N));
}

// The position moves on by speed/normal of a frame, exactly: no remainder
// is lost. The part of a step carries at most one frame, so the usual
// frame divides nothing.
void FillStep(ZAR_DSRV_FILL& f)
{
    if (f.Forwards) {
        f.Remainder += f.StepPart;
        f.Position += f.StepFrames;
        if (f.Remainder >= f.N) {
            f.Remainder -= f.N;
            ++f.Position;
            if (f.Remainder >= f.N) {
                f.Position += f.Remainder / f.N;
                f.Remainder %= f.N;
            }
        }
    } else {
        LONG r = LONG(f.Remainder) - LONG(f.Step);
        while (r < 0) {
            r += LONG(f.N);
            --f.Position;
        }
        f.Remainder = ULONG(r);
    }
}

// After output frame i's step: the position folds into the loop, or holds
// at the end.
void FillFold(ZAR_DSRV_FILL& f, ULONG i)
{
    ZAR_DSRV_STATE_BLOCK& s = *f.S;
    if (s.Prep.Loop) {
        f.Position = Wrap(s, f.Position);
    } else if (f.Position >= s.Prep.LoopEnd || f.Position < s.Prep.LoopStart) {
        // Held at the end; the stop comes when the DMA has played up to here.
        s.Ended = TRUE;
        s.EndFrame = i + 1;
        f.Position = f.Position >= s.Prep.LoopEnd ? s.Prep.LoopEnd : s.Prep.LoopStart;
        s.StopPosition = f.Position;
    }
}

// The slot now playing follows a position that left it; the library is
// told which slots to load next.
void FillFollowSlot(ZAR_DSRV_FILL& f)
{
    ZAR_DSRV_STATE_BLOCK& s = *f.S;
    const ULONG now = ZarAudDSrvFindSlot(s, f.Position);
    if (now < s.Prep.Slots && now != s.CurrentSlot) {
        s.CurrentSlot = now;
        ZarAudDSrvWriteRequests(f.Ext);
    }
}

// After output frame i: step, fold, follow.
void FillAdvance(ZAR_DSRV_FILL& f, ULONG i)
{
    FillStep(f);
    FillFold(f, i);
    if (!SlotHolds(*f.S, f.S->CurrentSlot, f.Position)) FillFollowSlot(f);
}

// Output frame i, whatever the tracks, the filter and the run: silence
// once the play ended or stands still.
void FillFrame(ZAR_DSRV_FILL& f, ULONG i)
{
    ZAR_DSRV_STATE_BLOCK& s = *f.S;
    SHORT* frame[2] = {f.Out[0] ? f.Out[0] + i * f.Stride[0] : nullptr, f.Out[1] ? f.Out[1] + i * f.Stride[1] : nullptr};
    if (s.Ended || s.Speed == 0) {
        for (ULONG bank = 0; bank < 2; ++bank)
            for (ULONG w = 0; w < f.WrittenCount[bank]; ++w) frame[bank][f.Written[bank][w].Out] = 0;
        return;
    }
    ULONG phase = FillPhase(f);
    LONGLONG n = f.Position;
    if (phase == 64) {
        ++n;
        phase = 0;
    }
    // The frame's taps and its run of source frames, resolved once for
    // every track: filter 0 and phase 0 copy the sample at n.
    const bool copy = f.Filter == 0 || phase == 0;
    const ULONG taps = copy ? 1 : f.FilterTaps;
    const LONG* c = copy ? nullptr : f.Filters->Coefficient[f.Filter - 1][phase - 1];
    const LONGLONG first = copy ? n : n - LONG(taps / 2) + 1;
    const bool sum32 = !copy && f.Filters->SumFits32[f.Filter - 1][phase - 1];
    ULONG startFrame = 0;
    const bool inSlot = (f.BankSounds[0] || f.BankSounds[1]) && RunInCurrentSlot(s, first, taps, &startFrame);
    for (ULONG bank = 0; bank < 2; ++bank) {
        if (f.WrittenCount[bank] == 0) continue;
        const ULONG tracks = f.BankTracks[bank];
        const SHORT* run = f.BankSounds[bank] && inSlot ? BankRun(s, startFrame, bank) : nullptr;
        LONG value[kBankTracks] = {};
        if (!f.BankSounds[bank]) {
            // Every track of the bank is silent or unplayed.
        } else if (run == nullptr) {
            // The run leaves the slot or wraps: each tap finds its own.
            const ULONG t0 = bank * kBankTracks;
            for (ULONG j = 0; j < tracks && j < kBankTracks; ++j)
                if (f.Slot[t0 + j] >= 0 && !f.SilentTrack[t0 + j])
                    value[j] = ZarAudDSrvInterpolate(f.Filter, phase, n,
                                                     [&](LONGLONG m) { return Fetch(s, m, bank, j); });
        } else if (copy) {
            for (ULONG j = 0; j < tracks && j < kBankTracks; ++j) value[j] = run[j];
        } else if (tracks == kBankTracks) {
            if (sum32) SumFullBank<LONG>(c, taps, run, value);
            else SumFullBank<LONGLONG>(c, taps, run, value);
        } else if (sum32) {
            LONG sum[kBankTracks] = {};
            for (ULONG k = 0; k < taps; ++k, run += tracks)
                for (ULONG j = 0; j < tracks && j < kBankTracks; ++j) sum[j] += c[k] * LONG(run[j]);
            for (ULONG j = 0; j < kBankTracks; ++j) value[j] = ClampQ15(sum[j]);
        } else {
            LONGLONG sum[kBankTracks] = {};
            for (ULONG k = 0; k < taps; ++k, run += tracks)
                for (ULONG j = 0; j < tracks && j < kBankTracks; ++j) sum[j] += LONGLONG(c[k]) * run[j];
            for (ULONG j = 0; j < kBankTracks; ++j) value[j] = ClampQ15(sum[j]);
        }
        for (ULONG w = 0; w < f.WrittenCount[bank]; ++w) {
            const ZAR_DSRV_WRITTEN& x = f.Written[bank][w];
            frame[bank][x.Out] = x.Silent ? 0 : SHORT(value[x.Track]);
        }
    }
    FillAdvance(f, i);
}

// Whether FillFrames can take this fill's frames: every written bank a
// sounding one of four tracks, all four written, a filter whose every
// phase's halves sum in 32 bits, the phases from the table, slots and a
// loop longer than the filter, and a remainder below the normal term.
bool FillFramesFit(const ZAR_DSRV_FILL& f)
{
    const ZAR_DSRV_STATE_BLOCK& s = *f.S;
    if (s.Ended || s.Speed == 0 || !f.PhaseTable || f.Filter == 0 || f.Remainder >= f.N || s.Prep.Slots == 0)
        return false;
    if (f.WrittenCount[0] == 0 && f.WrittenCount[1] == 0) return false;
    for (ULONG bank = 0; bank < 2; ++bank) {
        if (f.WrittenCount[bank] == 0) continue;
        if (f.WrittenCount[bank] != kBankTracks || f.BankTracks[bank] != kBankTracks || !f.BankSounds[bank])
            return false;
    }
    for (bool fits : f.Filters->HalvesFit32[f.Filter - 1])
        if (!fits) return false;
    const LONGLONG span = s.Prep.LoopEnd - s.Prep.LoopStart;
    return s.SlotFrames >= f.FilterTaps && span >= LONGLONG(f.FilterTaps) && span <= LONGLONG(0xFFFFFFFFu);
}

void FillFramesPrepare(ZAR_DSRV_FILL& f)
{
    const ULONG taps = f.FilterTaps;
    std::memset(f.Unit, 0, sizeof f.Unit);
    f.Unit[0][taps / 2 - 1] = 32768;
    f.Unit[1][taps / 2] = 32768;
    f.Coefficients[0] = f.Unit[0];
    f.Coefficients[ZAR_DSRV_PHASES + 1] = f.Unit[1];
    for (ULONG p = 1; p <= ZAR_DSRV_PHASES; ++p) f.Coefficients[p] = f.Filters->Coefficient[f.Filter - 1][p - 1];
}

// Whether 'value' - 'from' lies in [0, limit], in one comparison.
inline bool Within(LONGLONG value, LONGLONG from, ULONG limit)
{
    const ULONGLONG d = ULONGLONG(value - from);
    return (ULONG(d >> 32) == 0) & (ULONG(d) <= limit);
}

// The usual frames from i on, with a filter of 'Taps' taps: every tap of
// both banks in the slot now playing and inside the loop, so no tap looks
// for its slot or folds. A frame on a sample (phase 0 or 64) is the filter
// with a single tap of 1.0 on that sample, and a silent track is written
// through a mask, so the frame takes no turns. Returns the frames done: it
// stops at the first it cannot take (FillFrame takes that one), and once
// the play ended.
template <ULONG Taps>
ULONG FillFrames(ZAR_DSRV_FILL& f, ULONG i, ULONG frames)
{
    ZAR_DSRV_STATE_BLOCK& s = *f.S;
    const ULONG from = i;
    // The loop keeps what it reads in locals: a sample's store could reach
    // any field of the records for all the compiler knows. Each written
    // bank's tracks (all four, in track order) go to their slots through a
    // mask, 0 for a silent one.
    struct Bank {
        SHORT* Out;
        ULONG Stride, Offset;
        ULONG At[kBankTracks];
        LONG Keep[kBankTracks];
    } banks[2];
    ULONG bankCount = 0;
    for (ULONG bank = 0; bank < 2; ++bank) {
        if (f.WrittenCount[bank] == 0) continue;
        Bank& k = banks[bankCount++];
        k.Out = f.Out[bank];
        k.Stride = f.Stride[bank];
        k.Offset = bank == 0 ? s.Prep.BankAOffset : s.Prep.BankBOffset;
        for (ULONG w = 0; w < kBankTracks; ++w) {
            k.At[w] = f.Written[bank][w].Out;
            k.Keep[w] = f.Written[bank][w].Silent ? 0 : -1;
        }
    }
    const bool loop = s.Prep.Loop != 0;
    const LONGLONG loopStart = s.Prep.LoopStart;
    const ULONG loopSpan = ULONG(s.Prep.LoopEnd - s.Prep.LoopStart);
    const ULONG slotFrames = s.SlotFrames, slots = s.Prep.Slots;
    const ULONG slotLimit = slotFrames - Taps, loopLimit = loopSpan - Taps;
    const ULONG N = f.N, stepFrames = f.StepFrames, stepPart = f.StepPart;
    const bool forwards = f.Forwards;
    LONGLONG position = f.Position;
    ULONG remainder = f.Remainder;
    for (; i < frames && !s.Ended; ++i) {
        const ULONG slot = s.CurrentSlot;
        const LONGLONG first = position - LONG(Taps / 2 - 1);
        const LONGLONG p = SlotPosition(s, slot < slots ? slot : 0);
        if (!((slot < slots) & Within(first, p, slotLimit) & (!loop | Within(first, loopStart, loopLimit)))) break;
        const LONG* c = f.Coefficients[f.PhaseOf[remainder]];
        const SHORT* data = reinterpret_cast<const SHORT*>(s.Slot[slot]) + ULONG(first - p) * kBankTracks;
        for (ULONG b = 0; b < bankCount; ++b) {
            const Bank& k = banks[b];
            SHORT* frame = k.Out + i * k.Stride;
            // Each pair of tracks stored before the next is summed: fewer
            // values live at once.
#pragma GCC unroll 2
            for (ULONG j = 0; j < kBankTracks; j += 2) {
                LONG value0, value1;
                SumTrackPair<Taps>(c, data + k.Offset + j, &value0, &value1);
                frame[k.At[j]] = SHORT(value0 & k.Keep[j]);
                frame[k.At[j + 1]] = SHORT(value1 & k.Keep[j + 1]);
            }
        }
        // The step, with the remainder below the normal term throughout.
        if (forwards) {
            const ULONG r = remainder + stepPart;
            const ULONG carry = r >= N ? 1 : 0;
            remainder = r - (N & (0 - carry));
            position += LONGLONG(stepFrames + carry);
        } else {
            const ULONG borrow = remainder < stepPart ? 1 : 0;
            remainder = remainder - stepPart + (N & (0 - borrow));
            position -= LONGLONG(stepFrames + borrow);
        }
        if (Within(position, loopStart, loopSpan - 1) & Within(position, p, slotFrames - 1)) continue;
        f.Position = position;
        f.Remainder = remainder;
        if (!Within(position, loopStart, loopSpan - 1)) FillFold(f, i);
        if (!SlotHolds(s, s.CurrentSlot, f.Position)) FillFollowSlot(f);
        position = f.Position;
    }
    f.Position = position;
    f.Remainder = remainder;
    return i - from;
}

}  // namespace

void ZarAudDSrvFill(PZAR_DEVICE_EXTENSION ext, SHORT* const out[2], ULONG frames, const ULONG stride[2],
                    const LONG slot[ZAR_AUDIO_TRACKS])
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    ZAR_DSRV_FILL f;
    f.Ext = ext;
    f.S = &s;
    f.Out = out;
    f.Stride = stride;
    f.Slot = slot;
    // The DMA tracks this fill writes (a slot in a bank given a buffer), and
    // which of them play silence: beyond the slot data's tracks, or fed by
    // a missing source. A bank is read only when one of its tracks sounds.
    f.WrittenCount[0] = f.WrittenCount[1] = 0;
    f.BankSounds[0] = f.BankSounds[1] = false;
    for (ULONG t = 0; t < ZAR_AUDIO_TRACKS; ++t) {
        const ULONG bank = t / kBankTracks;
        const LONG at = out[bank] != nullptr ? slot[t] : -1;
        f.SilentTrack[t] = t % kBankTracks >= SlotTracks(s.Prep, bank) || TrackSilenced(s, t);
        if (at < 0) continue;
        f.Written[bank][f.WrittenCount[bank]++] = {ULONG(at), t % kBankTracks, f.SilentTrack[t]};
        if (!f.SilentTrack[t]) f.BankSounds[bank] = true;
    }
    f.BankTracks[0] = s.Prep.BankATracks;
    f.BankTracks[1] = s.Prep.BankBTracks;
    f.Filters = &Filters();
    f.Filter = s.Filter;
    f.FilterTaps = ZarAudDSrvTaps(f.Filter);
    f.N = s.Ratio.Normal;
    f.Step = ULONG(s.Ratio.Speed < 0 ? -s.Ratio.Speed : s.Ratio.Speed);
    f.Forwards = s.Ratio.Speed >= 0;
    const bool playing = !s.Ended && s.Speed != 0 && f.N != 0;
    f.StepFrames = playing ? f.Step / f.N : 0;
    f.StepPart = playing ? f.Step % f.N : 0;
    f.PhaseTable = playing && f.N <= ZAR_DSRV_FILL::kPhaseTableSize && f.N <= frames;
    if (f.PhaseTable)
        for (ULONG r = 0; r < f.N; ++r) f.PhaseOf[r] = UCHAR(ZarAudDSrvPhase((r << 16) / f.N));
    f.Position = s.Position;
    f.Remainder = s.Remainder;

    const bool fast = FillFramesFit(f);
    if (fast) FillFramesPrepare(f);
    for (ULONG i = 0; i < frames; ++i) {
        if (fast && !s.Ended) {
            switch (f.FilterTaps) {
            case 4: i += FillFrames<4>(f, i, frames); break;
            case 8: i += FillFrames<8>(f, i, frames); break;
            case 16: i += FillFrames<16>(f, i, frames); break;
            default: break;
            }
            if (i == frames) break;
        }
        FillFrame(f, i);
    }
    s.Position = f.Position;
    s.Remainder = f.Remainder;
}

// ---- the DPC ----

void ZarAudDSrvDpcFunc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    KeAcquireSpinLockAtDpcLevel(&s.Lock);
    if (s.State == ZAR_DSRV_WAITING && ext->AudioEngine.PlayDmaRunning) s.State = ZAR_DSRV_RUNNING;
    // The DMA has played up to the end: the play stops there instead of
    // filling silence for ever.
    bool stop = ext->AudioDSrvStopReached && s.State == ZAR_DSRV_RUNNING && s.Ended;
    ext->AudioDSrvStopReached = FALSE;
    if (stop) {
        // The interrupt routine stopped the DMA where the end was reached.
        if (ext->AudioEngine.PlayDmaRunning) ZarRunSynchronized(ext, ZarAudPlayStopDma, ext);
        ZarAudDSrvPost(ext, ZAR_DSRV_STOPPED, 0, s.StopPosition);
    } else if (s.State == ZAR_DSRV_RUNNING && ext->AudioEngine.PlayDmaRunning && !s.StopRequested) {
        ZarAudDSrvFillDue(ext);
    }
    KeReleaseSpinLockFromDpcLevel(&s.Lock);
}

void ZarAudDSrvUnderflow(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.State != ZAR_DSRV_RUNNING) return;
    struct Call {
        PZAR_DEVICE_EXTENSION Ext;
        ZAR_DSRV_STATUS Status;
    } call{ext, {}};
    KeAcquireSpinLockAtDpcLevel(&s.Lock);
    ZarRunSynchronized(ext, [](PVOID context) -> BOOLEAN {
        auto* c = static_cast<Call*>(context);
        ZarAudDSrvSnapshot(c->Ext, &c->Status);
        return TRUE;
    }, &call);
    LONGLONG position = LONGLONG((ULONGLONG(call.Status.PositionHigh) << 32) | call.Status.PositionLow);
    if (s.State == ZAR_DSRV_RUNNING) ZarAudDSrvPost(ext, ZAR_DSRV_UNDERFLOW, 0, position);
    KeReleaseSpinLockFromDpcLevel(&s.Lock);
}

void ZarAudDSrvFreePlayMemoryAndObjects(PZAR_DEVICE_EXTENSION ext) { ZarAudDSrvFreeAll(ext); }

// ---- control codes ----

NTSTATUS ZarAudDSrvPrepPlay(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.State != ZAR_DSRV_IDLE) return STATUS_UNSUCCESSFUL;
    ZAR_DSRV_PREPARE p;
    std::memcpy(&p, buffer, sizeof(p));
    // Counts index fixed arrays; a normal speed of 0 would divide by zero,
    // and one above 2^30 would overflow the 32-bit remainder of a step.
    if (p.Sources > ZAR_DSRV_SOURCES || p.Slots == 0 || p.Slots > ZAR_DSRV_SLOTS || p.NormalSpeed == 0 ||
        p.NormalSpeed > (1u << 30) ||
        p.BaseFilter > 3 || (p.BankATracks != 2 && p.BankATracks != 4) || p.BankABytes == 0)
        return STATUS_INVALID_PARAMETER;
    // Both banks' data must lie inside what is locked of each slot: bank B
    // holds at least the frames of bank A, and neither end runs past 2 GB.
    const ULONG frames = p.BankABytes / (2 * p.BankATracks);
    const ULONG tracksB = SlotTracks(p, 1);
    const ULONGLONG endA = 2ULL * p.BankAOffset + p.BankABytes;
    const ULONGLONG endB = tracksB != 0 ? 2ULL * p.BankBOffset + p.BankBBytes : 0;
    if (frames == 0 || (tracksB != 0 && p.BankBBytes / (2 * tracksB) < frames) || endA > 0x7FFFFFFF ||
        endB > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    s.Prep = p;
    KIRQL queueIrql;
    KeAcquireSpinLock(&s.ExceptionLock, &queueIrql);
    s.ExceptionHead = s.ExceptionCount = s.ExceptionLost = 0;
    KeReleaseSpinLock(&s.ExceptionLock, queueIrql);
    PVOID system = nullptr;
    s.ControlMdl = ZarAudLockUserBuffer(p.ControlBlock, ZAR_DSRV_CONTROL_BYTES, IoModifyAccess, UserMode, &system);
    s.Control = static_cast<PUCHAR>(system);
    NTSTATUS status = s.ControlMdl != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    const ULONG slotBytes = ULONG(endA > endB ? endA : endB);
    for (ULONG i = 0; i < p.Slots && NT_SUCCESS(status); ++i) {
        s.SlotMdl[i] = ZarAudLockUserBuffer(p.SlotBuffer[i], slotBytes, IoReadAccess, UserMode, &system);
        s.Slot[i] = static_cast<PUCHAR>(system);
        if (s.SlotMdl[i] == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG k = 0; k < p.Sources && NT_SUCCESS(status); ++k) {
        ULONG handle;
        std::memcpy(&handle, s.Control + 4 * k, sizeof(handle));
        if (handle == 0) continue;
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(UserAddress(handle), EVENT_MODIFY_STATE, ExEventObjectType, UserMode,
                                           &object, nullptr);
        s.SourceEvent[k] = static_cast<PKEVENT>(object);
    }
    if (NT_SUCCESS(status) && p.Semaphore != 0) {
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(UserAddress(p.Semaphore), SEMAPHORE_MODIFY_STATE, ExSemaphoreObjectType,
                                           UserMode, &object, nullptr);
        s.Semaphore = static_cast<PKSEMAPHORE>(object);
    }
    s.SamplesPerHalf = p.VariSpeed ? kSamplesVariSpeed : p.SmallBuffers ? kSamplesSmall : kSamplesNormal;
    if (NT_SUCCESS(status) && p.PreRoll != 0) {
        ULONG buffers = (s.SamplesPerHalf / 2 + p.PreRoll) / s.SamplesPerHalf;
        if (buffers != 0) {
            s.PreRollPool = ExAllocatePoolWithTag(NonPagedPool, buffers * s.SamplesPerHalf * 2 * ZAR_AUDIO_TRACKS, kPreRollTag);
            if (s.PreRollPool == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        ZarAudDSrvFreeAll(ext);
        return status;
    }
    s.SlotFrames = frames;
    ULONG mask = p.TrackMask | (p.AddBankA ? 0x0F : p.AddBankB ? 0xF0 : 0);
    ULONG maskIn[4] = {mask, 0, 0, 0};
    // The server's sample count first: the mask's banks are sized by it.
    ext->AudioEngine.SamplesPerBuffer = 2 * s.SamplesPerHalf;
    ZarAudSetActiveTrackMask(ext, maskIn);
    ZarAudCalcPlayDmaSizes(ext);
    s.Position = p.Start;
    s.Remainder = 0;
    s.Speed = LONG(p.NormalSpeed);
    s.RampStep = ZAR_DSRV_RAMP_FILLS;
    ZarAudDSrvSetRatio(s);
    s.CurrentSlot = 0;
    for (ULONG i = 0; i < p.Slots; ++i)
        if (SlotHolds(s, i, p.Start)) s.CurrentSlot = i;
    for (ULONG k = 0; k < ZAR_DSRV_SOURCES; ++k) {
        s.Missing[k] = FALSE;
        s.Recovery[k] = 0;
    }
    s.Ended = s.StopRequested = s.BuffersFilled = FALSE;
    s.State = ZAR_DSRV_PREPARED;
    ext->AudioPlayPrepared = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS ZarAudDSrvUnprepPlay(PZAR_DEVICE_EXTENSION ext, PVOID)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.State != ZAR_DSRV_PREPARED) return STATUS_UNSUCCESSFUL;
    // Claimed as a stop is, so two at once free the buffers once.
    KIRQL old;
    KeAcquireSpinLock(&s.Lock, &old);
    const bool claimed = !s.StopRequested;
    s.StopRequested = TRUE;
    KeReleaseSpinLock(&s.Lock, old);
    if (!claimed) return STATUS_UNSUCCESSFUL;
    ZarAudDSrvFreeAll(ext);
    return STATUS_SUCCESS;
}

NTSTATUS ZarAudDSrvInitBuffers(PZAR_DEVICE_EXTENSION ext, PVOID)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.State != ZAR_DSRV_PREPARED) return STATUS_UNSUCCESSFUL;
    KIRQL old;
    KeAcquireSpinLock(&s.Lock, &old);
    ZarAudDSrvWriteRequests(ext);
    ZarAudDSrvFillBoth(ext);
    s.BuffersFilled = TRUE;
    KeReleaseSpinLock(&s.Lock, old);
    return STATUS_SUCCESS;
}

NTSTATUS ZarAudDSrvStartPlay(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    if (s.State != ZAR_DSRV_PREPARED || !s.BuffersFilled) return STATUS_UNSUCCESSFUL;
    ZAR_AUDIO_PLAY_COMMAND command;
    std::memcpy(&command, buffer, sizeof(command));
    command.State = ZAR_AUDIO_PLAYING;
    struct Call {
        PZAR_DEVICE_EXTENSION Ext;
    } call{ext};
    ZarRunSynchronized(ext, [](PVOID context) -> BOOLEAN {
        static_cast<Call*>(context)->Ext->AudioPlayMode = ZAR_AUDIO_PLAY_DATA_SERVER;
        return TRUE;
    }, &call);
    // A play that times itself starts now. One that plays with the clip
    // streams waits for its video channel: the channel starts it from the
    // same field, with the command it keeps (ZarAudFollowVideo), so that
    // its latency counts from the field the picture starts at.
    if (!command.FixedSpeed) {
        s.State = ZAR_DSRV_WAITING;
        return STATUS_SUCCESS;
    }
    s.State = ZAR_DSRV_RUNNING;
    NTSTATUS status = ZarAudPlayCommand(ext, &command);
    if (!NT_SUCCESS(status)) s.State = ZAR_DSRV_PREPARED;
    return status;
}

NTSTATUS ZarAudDSrvStopPlay(PZAR_DEVICE_EXTENSION ext, PVOID)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    // Running also once the play stopped by itself at its end: what it holds is freed.
    if (s.State != ZAR_DSRV_WAITING && !(s.State == ZAR_DSRV_RUNNING && (ext->AudioEngine.PlayDmaRunning || s.Ended)))
        return STATUS_UNSUCCESSFUL;
    // Two stops at once (the application's and the library's own threads)
    // free what the play holds once: the second finds the stop claimed and
    // fails as a stop of a stopped play does.
    KIRQL old;
    KeAcquireSpinLock(&s.Lock, &old);
    const bool claimed = !s.StopRequested;
    s.StopRequested = TRUE;
    if (claimed && !s.Ended) s.StopPosition = s.Position;
    KeReleaseSpinLock(&s.Lock, old);
    if (!claimed) return STATUS_UNSUCCESSFUL;
    ZAR_AUDIO_PLAY_COMMAND stop{};
    ZarAudPlayCommand(ext, &stop);
    ZAR_DSRV_STOP_AT noStop{ext, 0, 0, false};
    ZarRunSynchronized(ext, ZarAudDSrvSetStopAt, &noStop);
    ext->AudioDSrvStopReached = FALSE;
    ext->AudioPlayMode = ZAR_AUDIO_PLAY_DOUBLE_BUFFERED;
    ZarAudDSrvPost(ext, ZAR_DSRV_STOPPED, 0, s.StopPosition);
    ZarAudDSrvFreeAll(ext);
    return STATUS_SUCCESS;
}

NTSTATUS ZarAudDSrvGetException(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    KIRQL old;
    KeAcquireSpinLock(&s.ExceptionLock, &old);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (s.ExceptionCount != 0) {
        std::memcpy(buffer, &s.Exception[s.ExceptionHead], sizeof(ZAR_DSRV_EXCEPTION));
        s.ExceptionHead = (s.ExceptionHead + 1) % ZAR_DSRV_EXCEPTIONS;
        --s.ExceptionCount;
        status = STATUS_SUCCESS;
        // The freed entry tells of the ones that found the queue full.
        if (s.ExceptionLost != 0) {
            ZAR_DSRV_EXCEPTION& e = s.Exception[(s.ExceptionHead + s.ExceptionCount) % ZAR_DSRV_EXCEPTIONS];
            e = {ZAR_DSRV_LOST, s.ExceptionLost, 0, 0};
            ++s.ExceptionCount;
            s.ExceptionLost = 0;
            ZarAudDSrvWakeReader(s);
        }
    }
    KeReleaseSpinLock(&s.ExceptionLock, old);
    return status;
}

void ZarAudDSrvSnapshot(PZAR_DEVICE_EXTENSION ext, ZAR_DSRV_STATUS* status)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    bool running = s.State == ZAR_DSRV_RUNNING && ext->AudioEngine.PlayDmaRunning;
    LONGLONG position = s.StopPosition;
    LONG speed = 0;
    if (running) {
        // The half the DMA is in, by its address: a crossing whose interrupt
        // has not been served yet (this snapshot may hold it off) counts.
        const ZAR_AUDIO_PLAY_DCB& dcb = ext->AudioEngine.Play[0];
        const ULONG from = ZarBridgeRead(ext, ZAR_BRIDGE_AUDIO_PLAY_A) - ext->AudioPlayBufferStart;
        const ULONG half = from >= dcb.HalfOffset[1] ? 1 : 0;
        const ULONG count = ext->AudioPlayHalfCounter + (half != (ext->AudioPlayHalf & 1) ? 1 : 0);
        ULONG frames = dcb.Slots ? (from - dcb.HalfOffset[half]) / (2 * dcb.Slots) : 0;
        position = s.HalfPosition[half] + LONGLONG(frames) * s.Speed / LONG(s.Prep.NormalSpeed);
        // A half no fill has reached yet plays what it held before: the
        // play stands where its last fill ended until the late fill comes.
        if (LONG(count - s.FilledFor) > 0) position = s.FilledEnd;
        if (s.Prep.Loop) position = Wrap(s, position);
        else if (position >= s.Prep.LoopEnd) position = s.Prep.LoopEnd;
        else if (position < s.Prep.LoopStart) position = s.Prep.LoopStart;
        speed = s.Speed;
    }
    status->Running = running;
    status->PositionLow = ULONG(ULONGLONG(position));
    status->PositionHigh = ULONG(ULONGLONG(position) >> 32);
    status->Speed = speed;
}

NTSTATUS ZarAudDSrvGetCurrentStatus(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    struct Call {
        PZAR_DEVICE_EXTENSION Ext;
        ZAR_DSRV_STATUS Status;
    } call{ext, {}};
    ZarRunSynchronized(ext, [](PVOID context) -> BOOLEAN {
        auto* c = static_cast<Call*>(context);
        ZarAudDSrvSnapshot(c->Ext, &c->Status);
        return TRUE;
    }, &call);
    std::memcpy(buffer, &call.Status, sizeof(call.Status));
    return STATUS_SUCCESS;
}

NTSTATUS ZarAudDSrvSetSpeed(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_DSRV_STATE_BLOCK& s = Server(ext);
    auto* in = static_cast<const LONG*>(buffer);
    LONG speed = in[0];
    ULONG mode = ULONG(in[1]);
    if (s.State == ZAR_DSRV_IDLE || !s.Prep.VariSpeed || mode < 1 || mode > 3) return STATUS_UNSUCCESSFUL;
    speed = ZarAudDSrvSnapSpeed(speed, s.Prep.NormalSpeed);
    KIRQL old;
    KeAcquireSpinLock(&s.Lock, &old);
    NTSTATUS status = STATUS_SUCCESS;
    if (mode == 1) {
        if (s.RampStep < ZAR_DSRV_RAMP_FILLS) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            s.Speed = speed;
            ZarAudDSrvSetRatio(s);
            if (s.State == ZAR_DSRV_PREPARED && s.BuffersFilled) {
                s.Position = s.HalfPosition[0];
                s.Remainder = 0;
                ZarAudDSrvFillBoth(ext);
            }
        }
    } else {
        if (s.Ended && ((speed < 0 && s.Position <= s.Prep.LoopStart) || (speed > 0 && s.Position >= s.Prep.LoopEnd)))
            s.Speed = 0;
        if (s.Ended) {
            // Playing on from the end: the stop waiting there is off.
            ZAR_DSRV_STOP_AT noStop{ext, 0, 0, false};
            ZarRunSynchronized(ext, ZarAudDSrvSetStopAt, &noStop);
        }
        s.Ended = FALSE;
        s.RampFrom = s.Speed;
        s.RampTo = speed;
        s.RampStep = 0;
    }
    KeReleaseSpinLock(&s.Lock, old);
    return status;
}
