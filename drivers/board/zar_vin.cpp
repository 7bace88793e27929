// Video input mode, the video-input proc amp and the video-input monitor.
//
// The monitor thread samples the decoder every fourth field (the VBI DPC
// wakes it) and moves between declared lock and no lock with hysteresis:
// four locked samples in a row declare lock, sixteen unlocked ones drop it.
// It meets the mode change through two flags: a pass marks itself running
// before it looks at the mode-change flag, and the mode change raises its
// flag before it waits for a running pass, so the two never overlap.

#include "zar_audio.h"
#include "zar_board_regs.h"
#include "zar_boardsetup.h"
#include "zar_bridge.h"
#include "zar_debi.h"
#include "zar_extension.h"
#include "zar_gfx.h"
#include "zar_i2c.h"
#include "zar_videochips.h"
#include "zar_vin.h"

namespace {

// Each stable quality sample lowers Vin.Quality by kQualityStep and each unstable one raises it by
// one, so one stable sample undoes eight unstable ones.
constexpr ULONG kDecoderStatusRegister = 0x1F;
constexpr ULONG kDecoderQualityRegister = 0x60;
constexpr UCHAR kStatusInterlaced = 0x80;
constexpr UCHAR kStatusNoLock = 0x40;
constexpr UCHAR kQualityUnstable = 0x04;
constexpr ULONG kQualityStep = 8;

constexpr ULONG kSourceDigitalIoFirst = 7;
constexpr ULONG kSourceDigitalIoLast = 8;
constexpr ULONG kSourceMatte = 100;
constexpr ULONG kAnyField = 2;

constexpr LONGLONG kPassWaitStep = -10 * 10000LL;  // 10 ms
// With the 10 ms step, a mode change waits at most about 1.01 s for a running monitor pass to
// finish.
constexpr ULONG kPassWaitSteps = 101;

// Input control word bits.
constexpr ULONG kInputBit0 = 0x1;
constexpr ULONG kInputBit2 = 0x4;
constexpr ULONG kInputBit3 = 0x8;
constexpr ULONG kInputBit4 = 0x10;
// Video control word fields.
constexpr ULONG kVideoPath = 0x7;
constexpr ULONG kVideoBit4 = 0x10;
constexpr ULONG kVideoBit5 = 0x20;
constexpr ULONG kVideoBit6 = 0x40;
constexpr ULONG kVideoFrameStoreHold = 0x80;  // the input frame store keeps its frame
constexpr ULONG kVideoHPositionShift = 9;
constexpr ULONG kVideoHPosition = 0x7 << kVideoHPositionShift;

// Decoder registers of the proc amp and their line-control registers.
constexpr ULONG kDecoderBrightness = 0x0A;
constexpr ULONG kDecoderContrast = 0x0B;
constexpr ULONG kDecoderSaturation = 0x0C;
constexpr ULONG kDecoderHue = 0x0D;
constexpr ULONG kLineControl525 = 0x4A;
constexpr ULONG kLineControl625 = 0x47;
// The four line-control registers start at the 525 or 625 base, so they are 0x4A to 0x4D or 0x47
// to 0x4A.
constexpr ULONG kLineControlCount = 4;
constexpr UCHAR kLineControlIdle = 0x0F;
constexpr UCHAR kLineControlActive = 0x05;

constexpr ULONG kEncoderSelfId = 0x6F;
constexpr ULONG kEncoderSelfIdBase = 7;

// The default contrast curve through its anchor points, straight between them.
struct ZAR_CURVE_POINT {
    ULONG Index;
    ULONG Value;
};
// Entries between anchors are interpolated with integer division. Index 12 lies between {8,7} and
// {16,12}, giving 7 + 5*4/8 = 9.
constexpr ZAR_CURVE_POINT kContrastCurve[] = {{0, 0},    {8, 7},     {16, 12},   {32, 22},
                                              {64, 40},  {128, 72},  {192, 100}, {255, 127}};

struct ZAR_CONTRAST_TABLE {
    ULONG Entry[ZAR_VIN_PROC_AMP_TABLE_ENTRIES];
};

constexpr ZAR_CONTRAST_TABLE ZarDefaultContrastTable()
{
    ZAR_CONTRAST_TABLE table{};
    // Adjacent segments share their end index, and both segments write the same value there.
    for (ULONG k = 0; k + 1 < sizeof(kContrastCurve) / sizeof(kContrastCurve[0]); ++k) {
        const ZAR_CURVE_POINT& a = kContrastCurve[k];
        const ZAR_CURVE_POINT& b = kContrastCurve[k + 1];
        for (ULONG i = a.Index; i <= b.Index; ++i)
            table.Entry[i] = a.Value + (b.Value - a.Value) * (i - a.Index) / (b.Index - a.Index);
    }
    return table;
}

// One table for all boards.
ZAR_CONTRAST_TABLE g_ZarContrastTable = ZarDefaultContrastTable();

// Any standard other than 625 counts as 525, including an unset one.
bool Zar525(PZAR_DEVICE_EXTENSION ext) { return ext->Standard != 625; }

// Negative values are relative intervals in 100 ns units, as KeDelayExecutionThread reads them.
void ZarDelay(LONGLONG relative)
{
    LARGE_INTEGER interval;
    interval.QuadPart = relative;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void ZarSetBit(ULONG* word, ULONG mask, bool set) { *word = set ? (*word | mask) : (*word & ~mask); }

// Writes the whole shadow of the input control word. Every change goes into the shadow first, so
// later read-modify-writes keep each other's bits.
void ZarWriteInputControl(PZAR_DEVICE_EXTENSION ext)
{
    ZarDebiPioWrite(ext, ZAR_REG_INPUT_CONTROL, ext->DebiShadow5474);
}

void ZarSetExternalLockedBit(PZAR_DEVICE_EXTENSION ext, bool set)
{
    ZarSetBit(&ext->DebiShadow5474, ZAR_INPUT_EXTERNAL_LOCKED, set);
    ZarWriteInputControl(ext);
}

// Latches the current video control word for a later write and marks it pending. Every caller in
// this file runs it through ZarRunSynchronized.
BOOLEAN ZarVinDeferVideoControl(PVOID context)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    ext->DeferredRegisterValue = ext->Vin.VideoControl;
    ext->DeferredRegisterPending = TRUE;
    return TRUE;
}

// A deferred write still waiting for its field would put the old position
// back: it takes the new word too.
BOOLEAN ZarVinRefreshDeferredVideoControl(PVOID context)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    if (ext->DeferredRegisterPending) ext->DeferredRegisterValue = ext->Vin.VideoControl;
    return TRUE;
}

// Recomputes the audio clock frequency. ZarVinMirrorInterlace runs it through ZarRunSynchronized
// after the board-control bit changes.
BOOLEAN ZarVinSetClockSynchronized(PVOID context)
{
    ZarAudioSetClockFrequency(static_cast<PZAR_DEVICE_EXTENSION>(context));
    return TRUE;
}

// The external-locked bit is set only for external sources whose mode does not suppress it. The
// lock state and genlock mode change for every source, and zeroing LockCounter restarts the count
// for the opposite direction.
void ZarVinDeclareLocked(PZAR_DEVICE_EXTENSION ext)
{
    if (ext->Vin.Mode.LockBitSuppression == 0 && ZarVinIsExternalSource(ext->Vin.Mode.Source))
        ZarSetExternalLockedBit(ext, true);
    ext->Vin.Locked = TRUE;
    ext->Vin.LockCounter = 0;
    ZarDcIoSetGenlockMode(ext);
}

// On analog sources it clears the external-locked bit and waits through
// ZarDcIoSynchronizeExecution before the genlock mode changes. Other sources only change state and
// genlock mode.
void ZarVinDeclareUnlocked(PZAR_DEVICE_EXTENSION ext)
{
    if (ZarVinIsAnalogSource(ext->Vin.Mode.Source)) {
        ZarSetExternalLockedBit(ext, false);
        ZarDcIoSynchronizeExecution(ext, kAnyField);
    }
    ext->Vin.Locked = FALSE;
    ext->Vin.LockCounter = 0;
    ZarDcIoSetGenlockMode(ext);
}

// Bit 6 of 0xB820 follows the decoder's interlace status (inverted); the
// audio clock depends on it.
void ZarVinMirrorInterlace(PZAR_DEVICE_EXTENSION ext, UCHAR status)
{
    // An interlaced status clears the bit and a non-interlaced one sets it. When the bit already
    // matches, neither the board control nor the audio clock is touched.
    ULONG wanted = (status & kStatusInterlaced) ? 0 : ZAR_BOARD_CONTROL_NO_INTERLACE;
    if ((ext->Setup.AudioControl & ZAR_BOARD_CONTROL_NO_INTERLACE) == wanted) return;
    ZarSetBoardControl(ext, ZAR_BOARD_CONTROL_NO_INTERLACE, wanted);
    ZarRunSynchronized(ext, ZarVinSetClockSynchronized, ext);
}

// The next history bit: 1 unless exactly one of bits 12 and 14 is set.
ULONG ZarVinNextHistory(ULONG history)
{
    // History 0 gives feedback 0, so the new low bit is 1 and the result is 1. History 0x1000 (bit
    // 12 only) gives feedback 1 and the result 0x2000.
    ULONG feedback = ((history >> 12) ^ (history >> 14)) & 1;
    return (history << 1) | (feedback ^ 1);
}

}  // namespace

// ---- source classes ----

BOOLEAN ZarVinIsAnalogSource(ULONG source) { return source <= 2; }

// These are sources 7 and 8; analog ones are 0 to 2, and the external class is the union of both.
BOOLEAN ZarVinIsDigitalIoSource(ULONG source)
{
    return source >= kSourceDigitalIoFirst && source <= kSourceDigitalIoLast;
}

BOOLEAN ZarVinIsExternalSource(ULONG source)
{
    return ZarVinIsAnalogSource(source) || ZarVinIsDigitalIoSource(source);
}

// ---- FPGA video mode ----

namespace {

// The FPGA video mode of 'mode' (which need not be the kept one).
void ZarVinApplyFpgaMode(PZAR_DEVICE_EXTENSION ext, const ZAR_VIN_MODE& mode, BOOLEAN updateLockBit)
{
    ULONG source = mode.Source;
    bool w1Clear = mode.LockBitSuppression == 0;
    bool w2Clear = mode.Word2 == 0;
    // Both words are built in locals and stored at the end. A source outside the switch leaves
    // them as they were, but they are still written out.
    ULONG input = ext->DebiShadow5474;
    ULONG video = ext->Vin.VideoControl;
    // Replaces only the three path bits of the local video word.
    auto path = [&video](ULONG bits) { video = (video & ~kVideoPath) | bits; };

    switch (source) {
    case 0:
    case 1:
    case 2: {
        path(source == 2 ? 0x4 : 0x0);
        bool bit4;
        // InputSetup decides bit 4 for analog sources. For example, InputSetup 2 (the default
        // branch) on a 625 board sets it for source 2 only, while InputSetup 3 sets it for every
        // analog source on 625.
        switch (ext->Vin.InputSetup) {
        case 0: bit4 = source == 2; break;
        case 1: bit4 = false; break;
        case 3: bit4 = !Zar525(ext); break;
        case 4: bit4 = true; break;
        default: bit4 = !Zar525(ext) && source == 2; break;
        }
        ZarSetBit(&video, kVideoBit4, bit4);
        ZarSetBit(&video, kVideoBit6 | kVideoFrameStoreHold, false);
        ZarSetBit(&input, kInputBit2, true);
        // Only analog sources honour updateLockBit; the other sources below set or clear the
        // external-locked bit regardless.
        if (updateLockBit) ZarSetBit(&input, ZAR_INPUT_EXTERNAL_LOCKED, w1Clear);
        ZarSetBit(&input, kInputBit0, w1Clear);
        ZarSetBit(&input, kInputBit4, false);
        break;
    }
    case 3:
        path(0x3);
        ZarSetBit(&video, kVideoBit4 | kVideoBit6 | kVideoFrameStoreHold, false);
        ZarSetBit(&input, ZAR_INPUT_EXTERNAL_LOCKED | kInputBit0, false);
        ZarSetBit(&input, kInputBit2 | kInputBit4, true);
        break;
    case 4:
    case 5:
    case 6:
        path(0x2);
        ZarSetBit(&video, kVideoBit4 | kVideoFrameStoreHold, false);
        ZarSetBit(&video, kVideoBit5, source == 5);
        ZarSetBit(&video, kVideoBit6, source == 6);
        ZarSetBit(&input, ZAR_INPUT_EXTERNAL_LOCKED | kInputBit2, true);
        ZarSetBit(&input, kInputBit0, w1Clear);
        ZarSetBit(&input, kInputBit4, w2Clear);
        break;
    case 7:
    case 8:
        path(0x1);
        ZarSetBit(&video, kVideoBit4 | kVideoBit6 | kVideoFrameStoreHold, false);
        ZarSetBit(&input, ZAR_INPUT_EXTERNAL_LOCKED | kInputBit2, true);
        ZarSetBit(&input, kInputBit0, w1Clear);
        ZarSetBit(&input, kInputBit4, false);
        break;
    // The matte source is the only one that sets the frame-store hold bit and clears input bit 3.
    case kSourceMatte:
        path(0x2);
        ZarSetBit(&video, kVideoBit4 | kVideoBit5 | kVideoBit6, false);
        ZarSetBit(&video, kVideoFrameStoreHold, true);
        ZarSetBit(&input, ZAR_INPUT_EXTERNAL_LOCKED | kInputBit2 | kInputBit4, true);
        ZarSetBit(&input, kInputBit0, w1Clear);
        ZarSetBit(&input, kInputBit3, false);
        break;
    default:
        break;
    }

    // The input word is written at once, while the video word is only latched by
    // ZarVinDeferVideoControl for a deferred write.
    ext->DebiShadow5474 = input;
    ZarWriteInputControl(ext);
    ext->Vin.VideoControl = video;
    ZarRunSynchronized(ext, ZarVinDeferVideoControl, ext);
}

// The bits of the two control words the FPGA video mode sets; the input
// control word's bit 3 and above belong to store B's read control.
constexpr ULONG kModeInputBits = kInputBit0 | ZAR_INPUT_EXTERNAL_LOCKED | kInputBit2 | kInputBit4;
constexpr ULONG kModeVideoBits = kVideoPath | kVideoBit4 | kVideoBit5 | kVideoBit6 | kVideoFrameStoreHold;

}  // namespace

// Applies the kept mode; updateLockBit matters only for analog sources.
void ZarVinSetFpgaMode(PZAR_DEVICE_EXTENSION ext, BOOLEAN updateLockBit)
{
    ZarVinApplyFpgaMode(ext, ext->Vin.Mode, updateLockBit);
}

// Saves only the mode-owned bits of both words, then applies the kept mode with another source
// without updating the analog lock bit. Vin.Mode keeps its source, and VideoChanged tells the
// caller whether the video word's mode bits moved.
ZAR_VIN_PATH ZarVinSwitchInputPath(PZAR_DEVICE_EXTENSION ext, ULONG source)
{
    ZAR_VIN_PATH was{ext->DebiShadow5474 & kModeInputBits, ext->Vin.VideoControl & kModeVideoBits, FALSE};
    ZAR_VIN_MODE mode = ext->Vin.Mode;
    mode.Source = source;
    ZarVinApplyFpgaMode(ext, mode, FALSE);
    was.VideoChanged = (ext->Vin.VideoControl & kModeVideoBits) != was.VideoBits;
    return was;
}

// Puts back only the mode-owned bits saved by ZarVinSwitchInputPath. Changes made since to other
// bits, such as store B's read control in the input word, are kept.
void ZarVinRestoreInputPath(PZAR_DEVICE_EXTENSION ext, const ZAR_VIN_PATH& path)
{
    ext->DebiShadow5474 = (ext->DebiShadow5474 & ~kModeInputBits) | path.InputBits;
    ZarWriteInputControl(ext);
    ext->Vin.VideoControl = (ext->Vin.VideoControl & ~kModeVideoBits) | path.VideoBits;
    ZarRunSynchronized(ext, ZarVinDeferVideoControl, ext);
}

// The JPEG module's source switching: the source word, then the FPGA video
// mode (its fpgaMode is the lock-bit update flag).
ULONG ZarVinGetInputMode(PZAR_DEVICE_EXTENSION ext) { return ext->Vin.Mode.Source; }

// Any nonzero fpgaMode updates the external-locked bit of analog sources.
void ZarVinSetInputMode(PZAR_DEVICE_EXTENSION ext, ULONG inputMode, ULONG fpgaMode)
{
    ext->Vin.Mode.Source = inputMode;
    ZarVinSetFpgaMode(ext, fpgaMode != 0);
}

// Only the low three bits of the caller's word are used, so a step of 5 becomes 0xA00 in the video
// word. The pending deferred value is refreshed before the direct write.
NTSTATUS ZarSetVinHPosition(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ULONG step = *static_cast<const ULONG*>(buffer) & 0x7;
    ext->Vin.VideoControl = (ext->Vin.VideoControl & ~kVideoHPosition) | (step << kVideoHPositionShift);
    ZarRunSynchronized(ext, ZarVinRefreshDeferredVideoControl, ext);
    ZarDebiPioWrite(ext, ZAR_REG_VIDEO_CONTROL, ext->Vin.VideoControl);
    return STATUS_SUCCESS;
}

void ZarVinSetFrameStoreHold(PZAR_DEVICE_EXTENSION ext, bool hold)
{
    ZarSetBit(&ext->Vin.VideoControl, kVideoFrameStoreHold, hold);
    ZarRunSynchronized(ext, ZarVinRefreshDeferredVideoControl, ext);
    ZarDebiPioWrite(ext, ZAR_REG_VIDEO_CONTROL, ext->Vin.VideoControl);
}

bool ZarVinFrameStoreHeld(PZAR_DEVICE_EXTENSION ext) { return (ext->Vin.VideoControl & kVideoFrameStoreHold) != 0; }

// ---- mode change ----

NTSTATUS ZarVinIoSetMode(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    // A request equal to the kept mode in all three fields returns at once without touching the
    // hardware.
    ZAR_VIN_MODE mode;
    RtlCopyMemory(&mode, buffer, sizeof(mode));
    ZAR_VIN_MODE& current = ext->Vin.Mode;
    if (mode.Source == current.Source && mode.LockBitSuppression == current.LockBitSuppression &&
        mode.Word2 == current.Word2)
        return STATUS_SUCCESS;

    // A pass that starts after this store sees the flag and quits. The loop waits for one already
    // past that check.
    InterlockedExchange(&ext->Vin.ModeChanging, 1);
    for (ULONG i = 0; i < kPassWaitSteps && ext->Vin.PassRunning != 0; ++i) ZarDelay(kPassWaitStep);

    bool sourceChanged = mode.Source != current.Source;
    current = mode;
    // Only a change of source reselects the decoder input. On analog sources the lock is dropped
    // first, so the monitor has to declare it again.
    if (sourceChanged) {
        if (ZarVinIsAnalogSource(mode.Source)) {
            ZarSetExternalLockedBit(ext, false);
            ext->Vin.Locked = FALSE;
        }
        ZarSaa7113SetInput(ext, mode.Source, TRUE);
    }
    ZarVinSetFpgaMode(ext, TRUE);
    ZarDcIoSynchronizeExecution(ext, kAnyField);
    if (sourceChanged && ZarVinIsExternalSource(mode.Source)) {
        // Where Locked stayed TRUE, as it can for digital IO sources, the counter preset below
        // makes the next unlocked sample drop the lock instead.
        ZarDcIoSetGenlockMode(ext);
        // The next locked sample declares lock.
        ext->Vin.LockCounter = ZAR_VIN_UNLOCK_SAMPLES - 1;
        ZarGfxSetDefaultFramestore(ext);
        // SavedSource records only external sources set here, so ZarRestoreVinIo returns to the
        // last such input.
        ext->Vin.SavedSource = mode.Source;
    }
    InterlockedExchange(&ext->Vin.ModeChanging, 0);
    return STATUS_SUCCESS;
}

NTSTATUS ZarRestoreVinIo(PZAR_DEVICE_EXTENSION ext, PVOID)
{
    // Only the source word and FPGA mode are restored, with the lock bit updated; the decoder
    // input is not reselected here.
    if (ext->Vin.Mode.Source != ext->Vin.SavedSource) {
        ext->Vin.Mode.Source = ext->Vin.SavedSource;
        ZarVinSetFpgaMode(ext, TRUE);
    }
    return STATUS_SUCCESS;
}

// ---- proc amp ----

NTSTATUS ZarVinIoSetStandards(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    // On 625 boards the standards word is forced to 0 and written back, so the caller sees what
    // was kept. The stored proc amp is then reapplied because contrast and brightness depend on
    // it.
    auto* word = static_cast<PULONG>(buffer);
    ext->Vin.Standards = Zar525(ext) ? *word : 0;
    *word = ext->Vin.Standards;
    UCHAR request[4];
    RtlCopyMemory(request, ext->Vin.ProcAmp, sizeof(request));
    return ZarVinIoSetProcAmp(ext, request);
}

NTSTATUS ZarVinIoGetStandards(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    *static_cast<PULONG>(buffer) = ext->Vin.Standards;
    return STATUS_SUCCESS;
}

// Replaces the shared contrast table for every board. Decoder values change only when a proc amp
// request is next applied.
NTSTATUS ZarVinLoadProcAmpTable(PZAR_DEVICE_EXTENSION, const ULONG* table)
{
    RtlCopyMemory(g_ZarContrastTable.Entry, table, sizeof(g_ZarContrastTable.Entry));
    return STATUS_SUCCESS;
}

void ZarVinProcAmpDecoderValues(PZAR_DEVICE_EXTENSION ext, const UCHAR request[4], UCHAR decoder[4])
{
    // With the default table and Standards 0, request[0] 128 gives contrast 72 and gain 72*112/71
    // = 113. Then request[1] 128 with BlackAdjust 0 gives brightness 128 - 122 + 113 = 119.
    LONG contrast = LONG(g_ZarContrastTable.Entry[request[0]] & 0xFF);
    // With Standards set, contrast drops by 6 and floors at 0. Request[0] 128 then gives 66 and
    // gain 66*120/65 = 121.
    if (ext->Vin.Standards != 0) contrast = contrast < 6 ? 0 : contrast - 6;
    LONG gain = ext->Vin.Standards == 0 ? contrast * 112 / 71 : contrast * 120 / 65;
    LONG brightness = LONG(request[1]) + LONG(ext->BlackAdjust) - 122 + gain;
    // Brightness is clamped to 0..255 before it is narrowed to a byte.
    if (brightness < 0) brightness = 0;
    if (brightness > 255) brightness = 255;
    decoder[0] = UCHAR(brightness);
    decoder[1] = UCHAR(contrast);
    // Saturation is halved, and hue is recentred on 128 and halved, so a hue request of 192 gives
    // 32.
    decoder[2] = UCHAR(request[2] / 2);
    decoder[3] = UCHAR((LONG(request[3]) - 128) >> 1);
}

NTSTATUS ZarVinIoSetProcAmp(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    // The raw request is kept for ZarVinIoGetProcAmp and for ZarVinIoSetStandards to reapply.
    RtlCopyMemory(ext->Vin.ProcAmp, buffer, sizeof(ext->Vin.ProcAmp));
    UCHAR decoder[4];
    ZarVinProcAmpDecoderValues(ext, ext->Vin.ProcAmp, decoder);

    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->Lock, &oldIrql);
    RtlCopyMemory(ext->Vin.ProcAmpDecoder, decoder, sizeof(decoder));
    // The decoder values are stored under ext->Lock so ZarVinUpdateProcAmp reads all four
    // together. With the field interrupt enabled, only VinProcAmpPending is raised and no register
    // is written here.
    bool deferred = (ext->InterruptEnable & ZAR_INT_FIELD) != 0;
    if (deferred) ext->VinProcAmpPending = TRUE;
    KeReleaseSpinLock(&ext->Lock, oldIrql);

    if (!deferred) ZarVinUpdateProcAmp(ext);
    return STATUS_SUCCESS;
}

NTSTATUS ZarVinIoGetProcAmp(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    RtlCopyMemory(buffer, ext->Vin.ProcAmp, sizeof(ext->Vin.ProcAmp));
    return STATUS_SUCCESS;
}

// Writes the decoder registers whose image differs from the wanted value.
// The image is what the decoder holds, also after a re-initialisation put
// its defaults back.
void ZarVinUpdateProcAmp(PZAR_DEVICE_EXTENSION ext)
{
    UCHAR values[4];
    KIRQL oldIrql;
    KeAcquireSpinLock(&ext->Lock, &oldIrql);
    RtlCopyMemory(values, ext->Vin.ProcAmpDecoder, sizeof(values));
    KeReleaseSpinLock(&ext->Lock, oldIrql);

    // Registers are written in this order, contrast first, and only where the decoder image
    // differs, so an unchanged value costs no write.
    const struct {
        ULONG Register;
        UCHAR Value;
    } writes[] = {{kDecoderContrast, values[1]},
                  {kDecoderBrightness, values[0]},
                  {kDecoderSaturation, values[2]},
                  {kDecoderHue, values[3]}};
    for (const auto& w : writes)
        if (*ZarSaa7113ImageByte(ext, w.Register) != w.Value) ZarSaa7113RegisterWrite(ext, w.Register, w.Value, FALSE);
    // Source 2 also gets ZarDcIoSetCavCalAndProcAmp after the decoder registers.
    if (ext->Vin.Mode.Source == 2) ZarDcIoSetCavCalAndProcAmp(ext);
}

// ---- genlock self-identification ----

NTSTATUS ZarVinGenlockSelfIdInit(PZAR_DEVICE_EXTENSION ext)
{
    // The low two bits of History pick one of four slots, used both in the encoders' self-id and
    // for the active line-control register. For example, p 2 on a 525 board gives self-id low bits
    // 9 and activates register 0x4C.
    ULONG p = ext->Vin.History & 0x3;
    bool identify = !ext->Vin.LockOverride && ext->Vin.DecoderPresent;
    for (ULONG encoder = 0; encoder < 2; ++encoder) {
        PUCHAR selfId = ZarSaa7125ImageByte(ext, encoder, kEncoderSelfId);
        // Identifying keeps bit 5, sets bit 6 and puts 7 + p in the low five bits; otherwise bits
        // 6 and 7 are cleared.
        if (identify)
            *selfId = UCHAR((*selfId & 0x20) | 0x40 | ((kEncoderSelfIdBase + p) & 0x1F));
        else
            *selfId &= 0x3F;
        ZarSaa7125WriteRegister(ext, encoder, kEncoderSelfId, FALSE);
    }

    ULONG first = Zar525(ext) ? kLineControl525 : kLineControl625;
    // Each line-control register whose low nibble is below 0x0F gets it raised to 0x0F; registers
    // already idle get no write.
    for (ULONG reg = first; reg < first + kLineControlCount; ++reg) {
        UCHAR value = *ZarSaa7113ImageByte(ext, reg);
        if ((value & 0x0F) < kLineControlIdle)
            ZarSaa7113RegisterWrite(ext, reg, value | kLineControlIdle, FALSE);
    }
    // With LockOverride set, no register is made active, so all four stay idle.
    if (!ext->Vin.LockOverride) {
        ULONG reg = first + p;
        UCHAR value = *ZarSaa7113ImageByte(ext, reg);
        ZarSaa7113RegisterWrite(ext, reg, (value & 0xF0) | kLineControlActive, FALSE);
    }
    return STATUS_SUCCESS;
}

// ---- monitor ----

BOOLEAN ZarVinIsDecoderLocked(PZAR_DEVICE_EXTENSION ext)
{
    UCHAR status;
    // A failed read counts as an unlocked sample.
    if (!NT_SUCCESS(ZarI2cReadByte(ext, ZAR_I2C_DECODER, kDecoderStatusRegister, &status))) return FALSE;
    ZarVinMirrorInterlace(ext, status);
    if (status & kStatusNoLock) {
        // Restarted once the decoder has had no unlocked sample for this long.
        ext->DecoderResetDelay = ZAR_VIN_DECODER_RESTART_FIELDS;
        return FALSE;
    }
    // Digital IO sources also need the interlaced status bit to count as locked.
    if (ZarVinIsDigitalIoSource(ext->Vin.Mode.Source) && !(status & kStatusInterlaced)) return FALSE;
    // LockOverride skips the quality check, so History and the self-id slot are not advanced.
    if (ext->Vin.LockOverride) return TRUE;

    UCHAR quality;
    if (!NT_SUCCESS(ZarI2cReadByte(ext, ZAR_I2C_DECODER, kDecoderQualityRegister, &quality))) return FALSE;
    // Quality is bounded by ZAR_VIN_QUALITY_LIMIT. The sample counts as locked while Quality stays
    // below ZAR_VIN_QUALITY_LOCKED_BELOW.
    if (quality & kQualityUnstable) {
        if (ext->Vin.Quality < ZAR_VIN_QUALITY_LIMIT) ++ext->Vin.Quality;
    } else {
        ext->Vin.Quality = ext->Vin.Quality > kQualityStep ? ext->Vin.Quality - kQualityStep : 0;
    }
    ext->Vin.History = ZarVinNextHistory(ext->Vin.History);
    ZarVinGenlockSelfIdInit(ext);
    return ext->Vin.Quality < ZAR_VIN_QUALITY_LOCKED_BELOW;
}

void ZarVinAdjustEncoderTriggering(PZAR_DEVICE_EXTENSION ext, ULONG trigger)
{
    // Stores the trigger first, then for encoder 1 and then encoder 0 sets the trigger phase and
    // writes two encoder registers.
    ext->Vin.EncoderTrigger = trigger;
    for (ULONG encoder : {1u, 0u}) {
        ZarSaa7125SetTriggerPhase(ext, encoder);
        ZarSaa7125WriteRegister(ext, encoder, 0x6B, TRUE);
        ZarSaa7125WriteRegister(ext, encoder, 0x6D, TRUE);
    }
}

void ZarVinMonitorPass(PZAR_DEVICE_EXTENSION ext)
{
    // Returns without touching PassRunning when the board is not ready or the monitor is paused.
    if (!ext->BoardReady || ext->VinMonitorPaused) return;
    InterlockedExchange(&ext->Vin.PassRunning, 1);
    if (ext->Vin.ModeChanging != 0) {
        InterlockedExchange(&ext->Vin.PassRunning, 0);
        return;
    }

    ZAR_VIN_STATE& vin = ext->Vin;
    if (vin.DecoderPresent) {
        bool sample = ZarVinIsDecoderLocked(ext) != FALSE;
        // LockCounter counts consecutive samples that disagree with the declared state, and an
        // agreeing sample resets it. For example, three locked samples followed by one unlocked
        // sample leave the state unlocked and the count at 0.
        if (sample && !vin.Locked) {
            if (++vin.LockCounter >= ZAR_VIN_LOCK_SAMPLES) ZarVinDeclareLocked(ext);
        } else if (!sample && vin.Locked) {
            if (++vin.LockCounter >= ZAR_VIN_UNLOCK_SAMPLES) ZarVinDeclareUnlocked(ext);
        } else {
            vin.LockCounter = 0;
        }
    } else if (vin.Locked) {
        vin.Quality = 0;
        ZarVinDeclareUnlocked(ext);
    }

    // The encoder trigger is 1 only on a 525 board with declared lock and the no-interlace bit
    // set. It is rewritten only when it changes.
    ULONG trigger = Zar525(ext) && vin.Locked && (ext->Setup.AudioControl & ZAR_BOARD_CONTROL_NO_INTERLACE) ? 1 : 0;
    if (trigger != vin.EncoderTrigger) ZarVinAdjustEncoderTriggering(ext, trigger);
    InterlockedExchange(&ext->Vin.PassRunning, 0);
}

// Runs one monitor pass per signal of the Wake event at low real-time priority. Stop is checked
// after each wake, so stopping needs Stop set before Wake is signalled, and the thread then ends
// itself.
void ZarVinMonitorThread(PVOID context)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        KeWaitForSingleObject(&ext->VinMonitorThread.Wake, Executive, KernelMode, FALSE, nullptr);
        if (ext->VinMonitorThread.Stop) break;
        ZarVinMonitorPass(ext);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
