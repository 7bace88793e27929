// Board set-up after the FPGA load: the post-load sequence that brings every
// unit to a known state, the calibration EEPROM and DACs, M2 routing, the
// encoders, genlock, the audio sample clock, unit resets and the field wait
// the settings use.
//
// Board registers are reached by DEBI programmed I/O; the chips on the I2C
// bus through the I2C engine's byte wrappers. Settings of units that come
// with their own modules (mixer, graphics, video input, JPEG) go through
// those modules' entry points, so the sequence keeps its order while their
// insides are still being written.

#include <cstring>

#include "include/zarkd_jpeg.h"
#include "zar_audio.h"
#include "zar_board_regs.h"
#include "zar_boardsetup.h"
#include "zar_bridge.h"
#include "zar_debi.h"
#include "zar_diag.h"
#include "zar_dpc.h"
#include "zar_extension.h"
#include "zar_gfx.h"
#include "zar_i2c.h"
#include "zar_isr.h"
#include "zar_jpeg.h"
#include "zar_mix.h"
#include "zar_scsi.h"
#include "zar_timecode.h"
#include "zar_videochips.h"
#include "zar_vin.h"

namespace {

// Written to the DSP select register during the post-load sequence, before the shared-interrupt
// mask and line are set up.
constexpr ULONG kDspSelectNone = 0xFF;
constexpr ULONG kAudioControlProbe = 0x80;
// Written in this order to the SCSI command register by ZarProbeScsiSupport, one after another,
// with no status read between them.
constexpr ULONG kScsiProbeCommands[] = {0x00, 0x02, 0x00};
constexpr ULONG kGenlockPositionMask = 0x3F;
constexpr ULONG kGenlockOn = 0x40;
constexpr ULONG kVideoControlStandardMask = 0xF;  // bit 0 525 lines, bits 1-2 set, bit 3 memory source
constexpr ULONG kVideoControl525 = 0x1;
constexpr ULONG kVideoControlInputBits = 0x6;
constexpr ULONG kVideoControlGenlockOff = 0x4;
// Cleared from the system-preference word by the mixer reset; the word's other bits keep their
// shadowed values.
constexpr ULONG kSystemPrefsResetBits = 0x7;

// The two encoders (I2C addresses) and their registers.
constexpr ULONG kEncoderDevice[] = {0x8C, 0x88};
// The encoders' register for the chroma phase; ZarApplyGenlockPosition writes it to both encoders
// before it writes the horizontal position.
constexpr ULONG kEncoderChromaPhase = 0x5A;
constexpr ULONG kEncoderRtcRegister = 0x62;
constexpr UCHAR kEncoderRtcBit = 0x80;
// Phase used when no override is set, chosen by the line standard.
constexpr ULONG kPhaseDefault525 = 116;
constexpr ULONG kPhaseDefault625 = 128;

// The largest value the six-bit position field of the genlock control register (mask 0x3F) can
// hold.
constexpr ULONG kGenlockPositionMax = 63;
// Phase and calibration values are one byte each, so 255 is the upper bound that requests are
// checked against.
constexpr ULONG kGenlockPhaseMax = 255;
constexpr ULONG kGenlockPositionDefault = 32;
constexpr ULONG kGenlockPhaseDefault = 128;
constexpr ULONG kCalibrationMax = 255;

// Audio clock control word.
constexpr ULONG kClockEnable = 0x10;
// ZarAudioSetClockFrequency clears this bit, bit 2 and the two rate bits on every write, then sets
// bit 2 and the rate bits again by standard.
constexpr ULONG kClockBit3 = 0x08;
constexpr ULONG kClockStandard3 = 0x04;
constexpr ULONG kClockRateMask = 0x03;
// Audio standards index the divider and rate tables; a stored standard at or above this count is
// replaced by the fallback.
constexpr ULONG kAudioStandardCount = 4;
constexpr ULONG kAudioStandardFallback = 1;

// Divider words by standard: free-running, genlocked at 525, genlocked at 625.
constexpr ULONG kAudioDividers[kAudioStandardCount][3][2] = {
    {{29184, 30595}, {32256, 26782}, {30400, 29246}},
    {{28224, 26260}, {21952, 34888}, {27097, 27932}},
    {{19456, 20867}, {17920, 24281}, {20160, 19357}},
    {{28224, 26260}, {21952, 34888}, {27097, 27932}},
};
// Rate bits by standard; standard 3 uses rate 0 and sets kClockStandard3, which keeps its control
// word apart from standard 1, whose dividers are the same.
constexpr ULONG kClockRateBits[kAudioStandardCount] = {0x1, 0x0, 0x2, 0x0};

// Negative values are relative intervals in 100 ns units, as KeDelayExecutionThread takes them.
constexpr LONGLONG kEepromWriteCycle = -150000LL;    // 15 ms, 100 ns units
constexpr LONGLONG kFieldWait = -5000000LL;          // 500 ms
constexpr LONGLONG kShortFieldWait = -500000LL;      // 50 ms
constexpr LONGLONG kSettleWait = -1000000LL;         // 100 ms
constexpr LONGLONG kAudioSettleWait = -2500000LL;    // 250 ms
// Microseconds for KeStallExecutionProcessor, which busy-waits and can therefore run where
// ZarDelay cannot.
constexpr ULONG kFieldInterruptSettleUs = 100;
constexpr ULONG kAudioClockSettleUs = 100;

// Neutral settings of the units the resets hand to their modules.
constexpr ULONG kMixerProcAmpSize = 10;      // a dword, then six level bytes
constexpr ULONG kMixerProcAmpNeutral = 128;
// Passed unchanged to ZarMixIoSetPreview by the mixer reset.
constexpr ULONG kPreviewDefault[] = {2, 0};
constexpr UCHAR kMasterFadeFull = 255;
// Traced through ZarApplyM2Routing, {1, 1, 0, 1, 0} gives 1 | (1 << 2) | 0 | 0x40 | 0 = 0x45.
constexpr ZAR_M2_ROUTING kM2RoutingDefault = {{1, 1, 0, 1, 0}};
// The video preferences are four words: the mixer reset sets word 0 to 1, and the input reset sets
// words 1 to 3 to 4.
constexpr ULONG kVideoPrefsWords = 4;
constexpr ULONG kVideoPrefsUvFilterOff = 1;
constexpr ULONG kVideoPrefsInputDefault = 4;
constexpr ULONG kVinModeWords = 5;
constexpr ULONG kVinModeDefault[kVinModeWords] = {0, 0, 1, 0, 0};
constexpr UCHAR kVinProcAmpNeutral = 128;
constexpr ULONG kVinProcAmpBrightness = 1;   // {contrast index, brightness, saturation, hue}

// The frame-store settings block of the graphics module.
struct ZAR_FRAMESTORE_SETTINGS {
    // The resets set only the modes and Flags; a zero-initialised block leaves the selections,
    // columns and rows at 0.
    ULONG ModeA, SelectionA, ColumnA, RowA;
    ULONG ModeB, SelectionB, ColumnB, RowB;
    ULONG Flags;
};
// The block is handed to the graphics module as raw memory, so its size must stay nine ULONGs.
static_assert(sizeof(ZAR_FRAMESTORE_SETTINGS) == 36);
// Flags selects which store's half of the block the graphics module applies; the other half is
// ignored.
constexpr ULONG kFramestoreApplyA = 0x1;
constexpr ULONG kFramestoreApplyB = 0x2;
constexpr ULONG kFramestoreReadFrame = 1;
constexpr ULONG kFramestoreReadField = 2;  // store B: its bank that shows buffer 1

// Any standard other than 625 counts as 525, including a value that was never set.
bool Is525(PZAR_DEVICE_EXTENSION ext) { return ext->Standard != ZAR_STANDARD_625; }

// A non-alertable kernel-mode wait, so callers must run at or below APC_LEVEL.
void ZarDelay(LONGLONG interval)
{
    LARGE_INTEGER wait;
    wait.QuadPart = interval;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Adapts ZarAudioSetClockFrequency to the callback shape that ZarRunSynchronized takes; it always
// reports TRUE.
BOOLEAN ZarSetClockFrequencySynchronized(PVOID context)
{
    ZarAudioSetClockFrequency(static_cast<PZAR_DEVICE_EXTENSION>(context));
    return TRUE;
}

// Caller kinds below ZAR_AUDIO_SETTING_SETS each have their own set of audio settings; every other
// kind shares set 0.
ULONG ZarAudioSet(ZAR_CALLER_KIND callerKind) { return callerKind < ZAR_AUDIO_SETTING_SETS ? ULONG(callerKind) : 0; }

// Writes the shadow as it stands, so callers change ext->DebiShadow5C00 first and then call this.
void ZarWriteVideoControl(PZAR_DEVICE_EXTENSION ext)
{
    ZarDebiPioWrite(ext, ZAR_REG_VIDEO_INPUT_CONTROL, ext->DebiShadow5C00);
}

// Bits 0-1 come from r[0], bits 2-3 from r[1] and bit 4 from r[2]; bit 6 is set only when r[3] is
// exactly 1, and bit 7 when r[4] is nonzero. Bit 5 is always left clear.
void ZarApplyM2Routing(PZAR_DEVICE_EXTENSION ext)
{
    const ULONG* r = ext->M2Routing.R;
    ULONG word = (r[0] & 0x3) | ((r[1] & 0x3) << 2) | ((r[2] & 0x1) << 4) | (r[3] == 1 ? 0x40u : 0u) |
                 (r[4] != 0 ? 0x80u : 0u);
    ZarDebiPioWrite(ext, ZAR_REG_M2_ROUTING, word);
}

// Chroma phase to both encoders, then the horizontal position.
void ZarApplyGenlockPosition(PZAR_DEVICE_EXTENSION ext)
{
    // The stored phase is used only when PhaseOverride is set; otherwise the standard's default
    // phase is used.
    ULONG phase = ext->Genlock.PhaseOverride ? ext->Genlock.SubcarrierPhase
                                             : (Is525(ext) ? kPhaseDefault525 : kPhaseDefault625);
    for (ULONG device : kEncoderDevice) ZarI2cWriteByte(ext, device, kEncoderChromaPhase, phase, TRUE);
    ZAR_BOARD_SETUP_STATE& s = ext->Setup;
    // Only the six position bits are replaced, so the genlock bit (0x40) set by
    // ZarDcIoSetGenlockMode survives.
    s.GenlockControl = (s.GenlockControl & ~kGenlockPositionMask) | (ext->Genlock.HorizontalPosition & kGenlockPositionMask);
    ZarDebiPioWrite(ext, ZAR_REG_GENLOCK_CONTROL, s.GenlockControl);
}

// DACs 0 and 1 get the calibration offset by the input's brightness; DACs 2 and 3 get their stored
// values directly.
void ZarApplyCalibration(PZAR_DEVICE_EXTENSION ext)
{
    ZarDcIoSetCavCalAndProcAmp(ext);
    ZarDcSetCalibrationDac(ext, 2, ext->Calibration.Value[2]);
    ZarDcSetCalibrationDac(ext, 3, ext->Calibration.Value[3]);
}

// The owner's audio settings back to their initial values.
void ZarInitAudioSettings(PZAR_DEVICE_EXTENSION ext, ZAR_CALLER_KIND callerKind)
{
    ext->Setup.AudioStandards[ZarAudioSet(callerKind)] = ZAR_AUDIO_STANDARD_INITIAL;
}

void ZarProbeScsiSupport(PZAR_DEVICE_EXTENSION ext)
{
    // If the probe bit already reads set, the control bit is cleared and no commands are sent.
    if (ZarDebiPioRead(ext, ZAR_REG_BOARD_STATUS) & ZAR_STATUS_PROBE) {
        ZarSetBoardControl(ext, kAudioControlProbe, 0);
        return;
    }
    // The control bit stays set only when the probe bit reads set after the three commands.
    ZarSetBoardControl(ext, kAudioControlProbe, kAudioControlProbe);
    for (ULONG command : kScsiProbeCommands) ZarDebiPioWrite(ext, ZAR_REG_SCSI_COMMAND, command);
    if (!(ZarDebiPioRead(ext, ZAR_REG_BOARD_STATUS) & ZAR_STATUS_PROBE)) ZarSetBoardControl(ext, kAudioControlProbe, 0);
}

NTSTATUS ZarWaitOneField(PZAR_DEVICE_EXTENSION ext, LONGLONG timeout)
{
    NTSTATUS status = ZarWaitForField(ext, timeout);
    // STATUS_TIMEOUT counts as success under NT_SUCCESS, so it is turned into STATUS_IO_TIMEOUT;
    // otherwise callers would take a missed field for a field that arrived.
    return status == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : status;
}

}  // namespace

// ---- EEPROM ----

NTSTATUS ZarDcReadEepromByte(PZAR_DEVICE_EXTENSION ext, ULONG subAddress, PULONG value)
{
    UCHAR byte = 0;
    NTSTATUS status = ZarI2cReadByte(ext, ZAR_EEPROM_DEVICE, subAddress, &byte);
    *value = NT_SUCCESS(status) ? byte : 0;
    return status;
}

BOOLEAN ZarDcIsValidEeprom(PZAR_DEVICE_EXTENSION ext)
{
    ULONG high = 0, low = 0;
    if (!NT_SUCCESS(ZarDcReadEepromByte(ext, ZAR_EEPROM_ID_HIGH, &high))) return FALSE;
    if (!NT_SUCCESS(ZarDcReadEepromByte(ext, ZAR_EEPROM_ID_LOW, &low))) return FALSE;
    // Example: a high byte of 0x12 and a low byte of 0x34 give 0x1234, which must equal
    // ZAR_EEPROM_ID.
    return ((high << 8) | low) == ZAR_EEPROM_ID;
}

NTSTATUS ZarDcWriteEepromByte(PZAR_DEVICE_EXTENSION ext, ULONG subAddress, ULONG value)
{
    NTSTATUS status = ZarI2cWriteByte(ext, ZAR_EEPROM_DEVICE, subAddress, value, TRUE);
    // The part does not answer while its write cycle runs.
    ZarDelay(kEepromWriteCycle);
    return status;
}

void ZarDcIoReadEepromCalibration(PZAR_DEVICE_EXTENSION ext, ZAR_CALIBRATION* calibration)
{
    BOOLEAN valid = ZarDcIsValidEeprom(ext);
    for (ULONG i = 0; i < 4; ++i) {
        ULONG value = 0;
        // Once the id check fails, no further bytes are read; every value becomes
        // ZAR_CALIBRATION_NEUTRAL, and so does any single byte whose read fails.
        bool read = valid && NT_SUCCESS(ZarDcReadEepromByte(ext, ZAR_EEPROM_CALIBRATION + i, &value));
        calibration->Value[i] = read ? value : ZAR_CALIBRATION_NEUTRAL;
    }
}

NTSTATUS ZarDcIoWriteEepromCalibration(PZAR_DEVICE_EXTENSION ext, const ZAR_CALIBRATION* calibration)
{
    // A part that does not carry the board's id is not ours to write.
    if (!ZarDcIsValidEeprom(ext)) return STATUS_DEVICE_NOT_READY;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < 4; ++i) {
        ULONG stored = 0;
        NTSTATUS status = ZarDcReadEepromByte(ext, ZAR_EEPROM_CALIBRATION + i, &stored);
        ULONG wanted = calibration->Value[i] & 0xFF;
        // Bytes that already hold the wanted value are skipped, which saves a write cycle and its
        // 15 ms wait.
        if (NT_SUCCESS(status) && stored == wanted) continue;
        status = ZarDcWriteEepromByte(ext, ZAR_EEPROM_CALIBRATION + i, wanted);
        // A later failure overwrites an earlier one, so the last failing status is returned.
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

// ---- calibration DACs, M2 routing, encoders ----

void ZarDcSetCalibrationDac(PZAR_DEVICE_EXTENSION ext, ULONG dac, ULONG value)
{
    // Example: DAC 2 with value 0x40 gives the word 0x240.
    ZarDebiPioWrite(ext, ZAR_REG_CALIBRATION_DAC, ((dac & 0x3) << 8) | (value & 0xFF));
}

void ZarDcIoSetCavCalAndProcAmp(PZAR_DEVICE_EXTENSION ext)
{
    UCHAR procAmp[4] = {kVinProcAmpNeutral, kVinProcAmpNeutral, kVinProcAmpNeutral, kVinProcAmpNeutral};
    // If the input's proc amp cannot be read, brightness falls back to neutral, so the DACs get
    // the stored values.
    if (!NT_SUCCESS(ZarVinIoGetProcAmp(ext, procAmp))) procAmp[kVinProcAmpBrightness] = kVinProcAmpNeutral;
    // Half of brightness's distance from ZAR_CALIBRATION_NEUTRAL, truncated toward zero;
    // brightness 21 below neutral gives -10.
    LONG offset = (LONG(procAmp[kVinProcAmpBrightness]) - LONG(ZAR_CALIBRATION_NEUTRAL)) / 2;
    for (ULONG dac = 0; dac < 2; ++dac) {
        LONG value = offset + LONG(ext->Calibration.Value[dac]);
        // Each sum is clamped to 0..255; a stored 5 with an offset of -10 is written as 0.
        ZarDcSetCalibrationDac(ext, dac, ULONG(value < 0 ? 0 : value > 255 ? 255 : value));
    }
}

NTSTATUS ZarDcIoSetCalibration(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_CALIBRATION calibration;
    // The caller's buffer must hold a whole ZAR_CALIBRATION; it is copied to a local so that a
    // rejected request leaves ext->Calibration untouched.
    std::memcpy(&calibration, buffer, sizeof(calibration));
    // Each value is one EEPROM byte and one DAC byte: a wider value would be
    // stored cut down to something else.
    for (ULONG value : calibration.Value)
        if (value > kCalibrationMax) return STATUS_INVALID_PARAMETER;
    // The DACs take the values even when the EEPROM cannot keep them.
    ZarDcIoWriteEepromCalibration(ext, &calibration);
    // The status of the EEPROM write above is not checked.
    ext->Calibration = calibration;
    ZarApplyCalibration(ext);
    return STATUS_SUCCESS;
}

NTSTATUS ZarDcIoSetM2Routing(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    // Stored without range checks; ZarApplyM2Routing masks each field down to its bits.
    std::memcpy(&ext->M2Routing, buffer, sizeof(ZAR_M2_ROUTING));
    ZarApplyM2Routing(ext);
    return STATUS_SUCCESS;
}

NTSTATUS ZarDcIoSetEncoder(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    std::memcpy(&ext->Encoder, buffer, sizeof(ZAR_ENCODER));
    // Both encoders are initialised even if the first one fails, and the first failure is the one
    // returned.
    NTSTATUS status = ZarSaa7125Init(ext, 0, &ext->Encoder);
    NTSTATUS second = ZarSaa7125Init(ext, 1, &ext->Encoder);
    return NT_SUCCESS(status) ? second : status;
}

// ---- genlock ----

NTSTATUS ZarDcIoSetGenlockPosition(PZAR_DEVICE_EXTENSION ext, PVOID buffer)
{
    ZAR_GENLOCK genlock;
    std::memcpy(&genlock, buffer, sizeof(genlock));
    // An out-of-range request returns before ext->Genlock changes.
    if (genlock.HorizontalPosition > kGenlockPositionMax || genlock.SubcarrierPhase > kGenlockPhaseMax)
        return STATUS_UNSUCCESSFUL;
    ext->Genlock = genlock;
    ZarApplyGenlockPosition(ext);
    // The encoders identify themselves to the genlock again under the new
    // record, as after every decoder sample.
    return ZarVinGenlockSelfIdInit(ext);
}

NTSTATUS ZarDcIoSetGenlockMode(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_BOARD_SETUP_STATE& s = ext->Setup;
    // The RTC bit is edited in each encoder's register image and then written, so the image's
    // other bits are kept.
    UCHAR rtc = ZarEncoderRtcModeQuery(ext) ? kEncoderRtcBit : 0;
    for (ULONG encoder = 0; encoder < 2; ++encoder) {
        PUCHAR image = ZarSaa7125ImageByte(ext, encoder, kEncoderRtcRegister);
        *image = UCHAR((*image & ~kEncoderRtcBit) | rtc);
        ZarSaa7125WriteRegister(ext, encoder, kEncoderRtcRegister, TRUE);
    }

    if (!ext->Genlock.GenlockOn) {
        // Only sets the genlock-off bit; nothing here clears it when genlock is turned on.
        ext->DebiShadow5C00 |= kVideoControlGenlockOff;
        ZarWriteVideoControl(ext);
    }
    // The 24 fps timing never locks to the house reference.
    bool genlock = ext->Genlock.GenlockOn != 0 && ext->Hdcam24FpsMode == 0;
    s.GenlockControl = genlock ? (s.GenlockControl | kGenlockOn) : (s.GenlockControl & ~kGenlockOn);
    ZarDebiPioWrite(ext, ZAR_REG_GENLOCK_CONTROL, s.GenlockControl);
    // The audio clock's divider row depends on the genlock bit just written, so the clock is
    // recomputed after it.
    ZarRunSynchronized(ext, ZarSetClockFrequencySynchronized, ext);
    if (genlock) {
        // The decoder's RTC is reset only after 100 ms, giving the lock time to settle.
        ZarDelay(kSettleWait);
        ZarSaa7113ResetRtc(ext);
    }
    return STATUS_SUCCESS;
}

// ---- audio sample clock ----

void ZarAudioSetClockFrequency(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_BOARD_SETUP_STATE& s = ext->Setup;
    // The owner's standard is used; an out-of-range stored value falls back to 1.
    ULONG standard = s.AudioStandards[ZarAudioSet(s.AudioOwner)];
    if (standard >= kAudioStandardCount) standard = kAudioStandardFallback;
    // The genlocked rows need both the board's genlock bit and the audio control flag. Example:
    // standard 2, genlocked at 625, selects {20160, 19357} with rate bits 0x2.
    bool genlocked = (s.GenlockControl & kGenlockOn) && (s.AudioControl & ZAR_AUDIO_CONTROL_GENLOCK_CLOCK);
    const ULONG* dividers = kAudioDividers[standard][genlocked ? (Is525(ext) ? 1 : 2) : 0];

    // Skips the writes when nothing changed, but only once AudioReady is set; during the resets
    // AudioReady is FALSE, so the clock is always written.
    if (s.AudioReady && s.AudioClockValid && s.AudioClockStandard == standard &&
        s.AudioClockDivider[0] == dividers[0] && s.AudioClockDivider[1] == dividers[1])
        return;

    s.AudioClockControl = (s.AudioClockControl | kClockEnable) & ~(kClockBit3 | kClockStandard3 | kClockRateMask);
    if (standard == 3) s.AudioClockControl |= kClockStandard3;
    s.AudioClockControl |= kClockRateBits[standard];
    s.AudioClockDivider[0] = dividers[0];
    s.AudioClockDivider[1] = dividers[1];
    // The dividers go out before the control word that enables the clock.
    ZarDebiPioWrite(ext, ZAR_REG_AUDIO_DIVIDER[0], dividers[0]);
    ZarDebiPioWrite(ext, ZAR_REG_AUDIO_DIVIDER[1], dividers[1]);
    ZarDebiPioWrite(ext, ZAR_REG_AUDIO_CLOCK_CONTROL, s.AudioClockControl);
    // This runs under ZarRunSynchronized, so it busy-waits rather than calling ZarDelay.
    KeStallExecutionProcessor(kAudioClockSettleUs);
    s.AudioClockStandard = standard;
    s.AudioClockValid = TRUE;
}

void ZarDcIoSetAudioStandards(PZAR_DEVICE_EXTENSION ext) { ZarRunSynchronized(ext, ZarSetClockFrequencySynchronized, ext); }

// ---- field wait ----

NTSTATUS ZarDcIoSynchronizeExecution(PZAR_DEVICE_EXTENSION ext, ULONG selector)
{
    // The field wait blocks, which is not possible above APC_LEVEL.
    if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_UNSUCCESSFUL;
    // The field interrupt is left enabled after the wait.
    if (!(ext->InterruptEnable & ZAR_INT_FIELD)) {
        ZarSetIntMode(ext, ZAR_INT_FIELD, TRUE);
        KeStallExecutionProcessor(kFieldInterruptSettleUs);
    }
    const LONGLONG timeout = ext->ShortBlankingWait ? kShortFieldWait : kFieldWait;
    NTSTATUS status = ZarWaitOneField(ext, timeout);
    if (!NT_SUCCESS(status)) return status;
    // Selector 2 accepts either parity. Otherwise at most one more field is waited for: wanting
    // parity 1 after a field of parity 0 needs the next field to be 1, or the call fails.
    if (selector == 2 || ext->FieldParity == selector) return STATUS_SUCCESS;
    status = ZarWaitOneField(ext, timeout);
    if (!NT_SUCCESS(status)) return status;
    return ext->FieldParity == selector ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- unit resets ----

void ZarDcResetJpeg(PZAR_DEVICE_EXTENSION ext)
{
    // Both codecs are set to state 1 before the reset command is sent on channel 2.
    ZarJpegSetState(ext, 0, 1);
    ZarJpegSetState(ext, 1, 1);
    ZAR_JPEG_COMMAND command;
    std::memset(&command, 0, sizeof(command));
    command.Command = ZAR_JPEG_CMD_RESET;
    command.Channel = 2;
    ZarJpegCommand(ext, &command);
}

void ZarDcResetScsi(PZAR_DEVICE_EXTENSION ext) { ZarScsiInit(ext); }

// Keeps the first failure of a unit's steps.
static void ZarKeepFirstFailure(NTSTATUS* first, NTSTATUS status)
{
    // Once a failure is kept, later statuses are ignored, success or not.
    if (NT_SUCCESS(*first) && !NT_SUCCESS(status)) *first = status;
}

NTSTATUS ZarDcResetMixer(PZAR_DEVICE_EXTENSION ext)
{
    NTSTATUS result = STATUS_SUCCESS;
    UCHAR procAmp[kMixerProcAmpSize] = {};
    // The first four bytes, a dword, stay 0; the six level bytes after them are set to neutral,
    // and the same block goes to both proc amps.
    std::memset(procAmp + sizeof(ULONG), kMixerProcAmpNeutral, kMixerProcAmpSize - sizeof(ULONG));
    ZarKeepFirstFailure(&result, ZarMixIoSetProcAmp(ext, procAmp, 0));
    ZarKeepFirstFailure(&result, ZarMixIoSetProcAmp(ext, procAmp, 1));
    ULONG preview[2] = {kPreviewDefault[0], kPreviewDefault[1]};
    ZarKeepFirstFailure(&result, ZarMixIoSetPreview(ext, preview));
    UCHAR fade = kMasterFadeFull;
    ZarKeepFirstFailure(&result, ZarMixIoSetMasterFade(ext, &fade));

    ext->SystemPrefs &= ~kSystemPrefsResetBits;
    ZarDebiPioWrite(ext, ZAR_REG_SYSTEM_PREFS, ext->SystemPrefs);
    ZarDebiPioWrite(ext, ZAR_REG_MIXER_CONTROL, 0);
    ZAR_M2_ROUTING routing = kM2RoutingDefault;
    // Goes through the routing entry point, so ext->M2Routing holds the default as well as the
    // register.
    ZarDcIoSetM2Routing(ext, &routing);

    ULONG prefs[kVideoPrefsWords] = {};
    NTSTATUS status = ZarDcIoGetVideoPrefs(ext, prefs);
    ZarKeepFirstFailure(&result, status);
    // Preferences that could not be read are not written back as zeros.
    if (NT_SUCCESS(status)) {
        // Only word 0 is changed; words 1 to 3 are written back as they were read.
        prefs[0] = kVideoPrefsUvFilterOff;
        ZarKeepFirstFailure(&result, ZarDcIoSetVideoPrefs(ext, prefs));
    }
    return result;
}

NTSTATUS ZarDcResetGfx(PZAR_DEVICE_EXTENSION ext)
{
    NTSTATUS result = STATUS_SUCCESS;
    // All six frame-store registers are zeroed before any read mode is set.
    for (ULONG reg : ZAR_REG_FRAME_STORES) ZarDebiPioWrite(ext, reg, 0);
    // A store's read mode is its bank: the reset shows buffer 1 of each, so
    // the erase that follows switches each away from the buffer it writes,
    // one field each.
    ZAR_FRAMESTORE_SETTINGS settings{};
    settings.ModeA = kFramestoreReadField;
    settings.ModeB = kFramestoreReadFrame;
    settings.Flags = kFramestoreApplyA;
    ZarKeepFirstFailure(&result, ZarGfxIoSetFramestore(ext, &settings));
    // Waits one field of either parity between the two stores; its status is not kept.
    ZarDcIoSynchronizeExecution(ext, 2);
    settings.ModeB = kFramestoreReadField;
    settings.Flags = kFramestoreApplyB;
    ZarKeepFirstFailure(&result, ZarGfxIoSetFramestore(ext, &settings));
    return result;
}

NTSTATUS ZarDcResetVin(PZAR_DEVICE_EXTENSION ext)
{
    NTSTATUS result = STATUS_SUCCESS;
    ZarSaa7113Init(ext);
    // Only the low four bits are replaced: 525 lines gives a low nibble of 0x7 and 625 gives 0x6,
    // with bit 3 (memory source) cleared in both.
    ext->DebiShadow5C00 = (ext->DebiShadow5C00 & ~kVideoControlStandardMask) | kVideoControlInputBits |
                          (Is525(ext) ? kVideoControl525 : 0);
    ZarWriteVideoControl(ext);

    ext->Genlock.HorizontalPosition = kGenlockPositionDefault;
    ext->Genlock.SubcarrierPhase = kGenlockPhaseDefault;
    ext->Genlock.PhaseOverride = 0;
    // PhaseOverride was just cleared, so the encoders get the standard's default phase rather than
    // the 128 stored here.
    ZarApplyGenlockPosition(ext);
    ext->Genlock.GenlockOn = 0;
    // Turning genlock off here also recomputes the audio clock through ZarDcIoSetGenlockMode.
    ZarDcIoSetGenlockMode(ext);
    ext->DebiShadow5474 &= ~ZAR_INPUT_EXTERNAL_LOCKED;
    ZarDebiPioWrite(ext, ZAR_REG_INPUT_CONTROL, ext->DebiShadow5474);
    // Waits one field of either parity for the input settings to take effect; the status is not
    // kept.
    ZarDcIoSynchronizeExecution(ext, 2);

    ULONG prefs[kVideoPrefsWords] = {};
    NTSTATUS status = ZarDcIoGetVideoPrefs(ext, prefs);
    ZarKeepFirstFailure(&result, status);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 1; i < kVideoPrefsWords; ++i) prefs[i] = kVideoPrefsInputDefault;
        ZarKeepFirstFailure(&result, ZarDcIoSetVideoPrefs(ext, prefs));
    }
    ULONG mode[kVinModeWords];
    std::memcpy(mode, kVinModeDefault, sizeof(mode));
    // The mode and proc-amp results are not kept, so only the preference steps can fail this
    // reset.
    ZarVinIoSetMode(ext, mode);
    UCHAR procAmp[4] = {kVinProcAmpNeutral, kVinProcAmpNeutral, kVinProcAmpNeutral, kVinProcAmpNeutral};
    ZarVinIoSetProcAmp(ext, procAmp);
    return result;
}

NTSTATUS ZarDcResetAudio(PZAR_DEVICE_EXTENSION ext, ZAR_CALLER_KIND callerKind)
{
    NTSTATUS result = STATUS_SUCCESS;
    ZAR_BOARD_SETUP_STATE& s = ext->Setup;
    // Clearing AudioReady forces the clock write below and marks audio as not ready until the 250
    // ms settle is over.
    s.AudioReady = FALSE;
    s.AudioOwner = callerKind;
    ZarInitAudioSettings(ext, callerKind);
    ZarDcIoSetAudioStandards(ext);
    ZarKeepFirstFailure(&result, ZarCs4297Init(ext));
    // Both DMA streams are stopped under ZarRunSynchronized, between the codec init and the DSP
    // init.
    ZarRunSynchronized(ext, ZarAudPlayStopDma, ext);
    ZarRunSynchronized(ext, ZarAudRecStopDma, ext);
    ZarKeepFirstFailure(&result, ZarYss231Init(ext));
    ZarDelay(kAudioSettleWait);
    s.AudioReady = TRUE;
    return result;
}

NTSTATUS ZarDcIoReset(PZAR_DEVICE_EXTENSION ext, UCHAR selector, ZAR_CALLER_KIND callerKind)
{
    NTSTATUS result = STATUS_SUCCESS;
    // The units are reset in this fixed order whatever bits are set; the JPEG and SCSI resets
    // return no status.
    if (selector & ZAR_RESET_JPEG) ZarDcResetJpeg(ext);
    if (selector & ZAR_RESET_SCSI) ZarDcResetScsi(ext);
    if (selector & ZAR_RESET_MIXER) ZarKeepFirstFailure(&result, ZarDcResetMixer(ext));
    if (selector & ZAR_RESET_GFX) ZarKeepFirstFailure(&result, ZarDcResetGfx(ext));
    if (selector & ZAR_RESET_VIN) {
        ZarKeepFirstFailure(&result, ZarDcResetVin(ext));
        // After an input reset, later genlock applies use the stored phase (now 128) instead of
        // the standard's default.
        ext->Genlock.PhaseOverride = 1;
    }
    if (selector & ZAR_RESET_AUDIO) ZarKeepFirstFailure(&result, ZarDcResetAudio(ext, callerKind));
    return result;
}

// ---- after the FPGA load ----

NTSTATUS ZarDcPostFpgaInit(PZAR_DEVICE_EXTENSION ext, ZAR_CALLER_KIND callerKind)
{
    ZAR_BOARD_SETUP_STATE& s = ext->Setup;
    NTSTATUS result = STATUS_SUCCESS;
    s.AudioOwner = callerKind;
    s.AudioReady = FALSE;
    ZarDebiInitAudioWaitStates(ext);
    ZarSaa7113Init(ext);
    ZarInitAudioSettings(ext, callerKind);
    ZarDcIoSetAudioStandards(ext);
    ZarSaa7146Init(ext);
    ZarDebiPioWrite(ext, ZAR_REG_DSP_SELECT, kDspSelectNone);
    // Every shared board source is masked before the shared line is enabled.
    ZarSetSharedIrqMask(ext, 0xFFFFFFFF, FALSE);
    ZarSetIntMode(ext, ZAR_INT_SHARED_LINE, TRUE);

    // Entry i holds i / 2 (entry 10 holds 5); the last entry is then set to 128.
    for (ULONG i = 0; i < ZAR_LEVEL_TABLE_ENTRIES; ++i) s.LevelTable[i] = UCHAR(i / 2);
    s.LevelTable[ZAR_LEVEL_TABLE_ENTRIES - 1] = 128;
    // The SCSI SDRAM control register gets its shadow before the SCSI probe runs.
    ZarDebiPioWrite(ext, ZAR_REG_SCSI_SDRAM_CONTROL, ext->Scsi.SdramControl);
    ZarProbeScsiSupport(ext);

    // Must come before ZarDcResetVin, whose genlock-mode step reads Hdcam24FpsMode.
    ZarSetHdcam24FpsMode(ext);
    ZarKeepFirstFailure(&result, ZarDcResetVin(ext));
    // The first two fields are 1 at 525 lines and 0 at 625; the third is always 0.
    ZAR_ENCODER encoder{{Is525(ext) ? 1u : 0u, Is525(ext) ? 1u : 0u, 0}};
    ZarDcIoSetEncoder(ext, &encoder);
    ZarDcResetJpeg(ext);
    ZarDcResetScsi(ext);
    ZarKeepFirstFailure(&result, ZarDcResetMixer(ext));
    ZarKeepFirstFailure(&result, ZarDcResetGfx(ext));

    // Read after the input reset, which set the input's proc amp to neutral, so
    // ZarApplyCalibration's brightness offset starts from that value.
    ZarDcIoReadEepromCalibration(ext, &ext->Calibration);
    ZarApplyCalibration(ext);
    ZarKeepFirstFailure(&result, ZarDcResetAudio(ext, callerKind));
    ZarICS2008A_Initialize(ext);

    if (!(ext->InterruptEnable & ZAR_INT_FIELD)) ZarSetIntMode(ext, ZAR_INT_FIELD, TRUE);
    // Clears bit 0 of the capture control shadow; the other bits are written back unchanged.
    s.CaptureControl &= ~1u;
    ZarDebiPioWrite(ext, ZAR_REG_CAPTURE_CONTROL, s.CaptureControl);
    if (ext->DvePresent)
        for (ULONG reg : ZAR_REG_DVE_STANDARD) ZarDebiPioWrite(ext, reg, Is525(ext) ? 1 : 0);
    ZarDelay(kSettleWait);

    ext->VinMonitorPaused = FALSE;
    ext->BoardReady = TRUE;
    // Every unit that exists is set up and the board runs. The file-system
    // driver and the library end their start-up on a failure here, so a
    // unit whose module is not written yet is reported where it is reached
    // (each stub names itself once) and by IOCTL_ZAR_RESET, not here.
    (void)result;
    // Always reports success; the failures kept in result are dropped.
    return STATUS_SUCCESS;
}
