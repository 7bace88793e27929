// SCSI bus protocol of the board's host adapter, as the command thread runs
// it: controller set-up and bus reset, the per-target table with its
// registry options, selection with wide and synchronous negotiation, the
// data, status and message phases with their time-outs, the commands the
// engine issues, the bus scan with the drives' cache and SMART settings,
// and the interrupt path.
//
// The controller sits at DEBI 0xA000 + 4n and is reached only through the
// DEBI programmed-I/O routines. One target owns the bus from selection to
// bus free (no disconnect/reselect). The SCSI source of the shared mask is
// set only around the waits that expect an interrupt; every other wait
// polls the board status word with it cleared.

#include <cstring>

#include "include/zarkd_msg.h"
#include "zar_board_regs.h"
#include "zar_bridge.h"
#include "zar_debi.h"
#include "zar_eventlog.h"
#include "zar_extension.h"
#include "zar_isr.h"
#include "zar_scsi.h"

namespace {

// Controller registers (index n at 0xA000 + 4n).
constexpr ULONG kControllerBase = ZAR_REG_SCSI_CONTROLLER;
// Register indexes, each at byte offset 4n from kControllerBase; the four count registers (0, 1,
// 14, 15) take the 32-bit transfer count one byte at a time, lowest byte first.
constexpr ULONG kRegCount0 = 0;
constexpr ULONG kRegCount1 = 1;
constexpr ULONG kRegFifo = 2;
constexpr ULONG kRegCommand = 3;
// Indexes 4, 5 and 7 are different registers for reading and for writing, so reading one never
// returns what was written; ZarScsiWrite keeps a shadow copy for that reason.
constexpr ULONG kRegStatus = 4;        // read: bus phase in bits 0-2
constexpr ULONG kRegDestination = 4;   // write
constexpr ULONG kRegInterrupt = 5;     // read: clears
constexpr ULONG kRegSelTimeout = 5;    // write
constexpr ULONG kRegPeriod = 6;
constexpr ULONG kRegFifoFlags = 7;     // read
constexpr ULONG kRegOffset = 7;        // write
constexpr ULONG kRegConfig1 = 8;
constexpr ULONG kRegClock = 9;
constexpr ULONG kRegTiming = 10;
constexpr ULONG kRegConfig2 = 11;
constexpr ULONG kRegConfig3 = 12;
constexpr ULONG kRegDmaThreshold = 13;
constexpr ULONG kRegCount2 = 14;
constexpr ULONG kRegCount3 = 15;

// Written to kRegCommand by ZarScsiCommand; the two values with bit 0x80 set are the DMA forms,
// used for the data phase and after the chip reset.
constexpr UCHAR kCmdFlushFifo = 0x01;
constexpr UCHAR kCmdResetChip = 0x02;
constexpr UCHAR kCmdResetBus = 0x03;
constexpr UCHAR kCmdTransferInfo = 0x10;
constexpr UCHAR kCmdCommandComplete = 0x11;
constexpr UCHAR kCmdMessageAccepted = 0x12;
constexpr UCHAR kCmdSetAtn = 0x1A;
constexpr UCHAR kCmdResetAtn = 0x1B;
constexpr UCHAR kCmdSelectAtn = 0x42;
constexpr UCHAR kCmdSelectAtnStop = 0x43;
constexpr UCHAR kCmdDmaNop = 0x80;
constexpr UCHAR kCmdDmaTransferInfo = 0x90;

// Bits of the interrupt register; kIrqDisconnect after a command means the target has let the bus
// go free, which ZarScsiRunCommand uses to skip bus recovery.
constexpr ULONG kIrqFunctionComplete = 0x08;
constexpr ULONG kIrqBusService = 0x10;
constexpr ULONG kIrqDisconnect = 0x20;
// A zero mask makes ZarScsiPollInterrupt accept any non-zero interrupt register.
constexpr ULONG kIrqAny = 0;

// Values of the low three bits of kRegStatus, compared after masking with kPhaseMask.
constexpr ULONG kPhaseDataOut = 0;
constexpr ULONG kPhaseDataIn = 1;
constexpr ULONG kPhaseCommand = 2;
constexpr ULONG kPhaseStatus = 3;
constexpr ULONG kPhaseMessageOut = 6;
constexpr ULONG kPhaseMessageIn = 7;
constexpr ULONG kPhaseMask = 0x07;

// Register values at initialisation, in the order they are written.
struct ZAR_SCSI_REGISTER_VALUE {
    ULONG Register;
    UCHAR Value;
};
// ZarScsiInit writes these in order; the kRegSelTimeout entry is replaced by the registry's
// SelectionTimeout once one has been read.
constexpr ZAR_SCSI_REGISTER_VALUE kInitialRegisters[] = {
    {kRegClock, 0x00},  {kRegDestination, 0x40}, {kRegSelTimeout, 0xFF}, {kRegPeriod, 4},
    {kRegOffset, 8},    {kRegConfig1, 0x57},     {kRegTiming, 0x8C},     {kRegConfig2, 0x88},
    {kRegConfig3, 0x4D}, {kRegDmaThreshold, 4},  {kRegCount2, 0},        {kRegCount3, 0},
};
// Bits that ZarScsiSetTransferMode clears from the shadow and sets again per target before each
// selection.
constexpr UCHAR kConfig1SlowCable = 0x80;
constexpr UCHAR kTimingFast20 = 0x08;
constexpr UCHAR kConfig3Wide = 0x40;
constexpr UCHAR kConfig3FastModes = 0x03;

// Board registers.
constexpr ULONG kSdramControl = ZAR_REG_SCSI_SDRAM_CONTROL;
constexpr ULONG kSdramControlEnable = ZAR_SCSI_SDRAM_ENABLE;
constexpr ULONG kSdramControlStrobe = ZAR_SCSI_SDRAM_STROBE;
// Only this field of the SDRAM control is kept in SdramControl; ZarScsiDataPhaseComplete clears it
// after each command, so the next command's ZarScsiSdramSetAddress has to set direction and arm
// again.
constexpr ULONG kSdramControlArm = ZAR_SCSI_SDRAM_ARM | ZAR_SCSI_SDRAM_FROM_MEMORY;  // direction and arm
constexpr ULONG kBoardStatus = ZAR_REG_BOARD_STATUS;
// While this bit reads set the controller has no interrupt pending, so ZarScsiPollInterrupt keeps
// polling and ZarScsiIsr returns without touching the controller.
constexpr ULONG kBoardStatusScsiIrqN = ZAR_STATUS_SCSI_IRQ_N;

// Waits (100 ns units for the clock, microseconds for the polls).
constexpr ULONGLONG kPollInterruptLimit = 10000000;  // 1 s
// Phase polls stall 10 µs per read: 10,000 µs gives 1001 reads, 1000 µs during a scan gives 101,
// and the status phase gets 100,000 µs.
constexpr ULONG kPhasePollStep = 10;
constexpr ULONG kPhaseWait = 10000;
constexpr ULONG kPhaseWaitScanning = 1000;
constexpr ULONG kStatusPhaseWait = 100000;
// Negative values are relative times in 100 ns units for KeWaitForSingleObject and
// KeDelayExecutionThread; -10,000,000 waits one second.
constexpr LONGLONG kSelectionWait = -10000000LL;     // 1 s
// Milliseconds become 100 ns units by multiplying by 10,000, negated to make the wait relative.
constexpr LONGLONG kStartUnitWait = -LONGLONG(ZAR_SCAN_START_UNIT_MS) * 10000;
constexpr LONGLONG kDataPhaseWait = -30000000LL;     // 3 s
constexpr LONGLONG kBusResetSettle = -LONGLONG(ZAR_SCAN_BUS_RESET_SETTLE_MS) * 10000;
constexpr LONGLONG kSpinUpPoll = -LONGLONG(ZAR_SCAN_SPIN_UP_POLL_MS) * 10000;
constexpr ULONG kSpinUpPolls = ZAR_SCAN_SPIN_UP_POLLS;

// SCSI commands and messages.
constexpr UCHAR kOpTestUnitReady = 0x00;
constexpr UCHAR kOpRequestSense = 0x03;
constexpr UCHAR kOpInquiry = 0x12;
constexpr UCHAR kOpModeSelect6 = 0x15;
constexpr UCHAR kOpModeSense6 = 0x1A;
constexpr UCHAR kOpStartStopUnit = 0x1B;
constexpr UCHAR kOpReadCapacity10 = 0x25;
constexpr UCHAR kStatusCheckCondition = 0x02;
constexpr UCHAR kMsgIdentify = 0x80;  // LUN 0, no disconnect
constexpr UCHAR kMsgExtended = 0x01;
constexpr UCHAR kExtWdtrLength = 0x02;
constexpr UCHAR kExtWdtr = 0x03;
constexpr UCHAR kExtSdtrLength = 0x03;
constexpr UCHAR kExtSdtr = 0x01;

// The count the controller is given for a data-in reply (plus 64 in ZarScsiLoadTransfer32); the
// one-byte allocation length in the CDB limits what the target sends to 255 bytes.
constexpr ULONG kReplyBytes = 256;
constexpr ULONG kAllocationLength = 0xFF;
constexpr ULONG kModeSelectBytes = 512;
// Size of the local buffers ZarScsiSdramReadReply fills.
constexpr ULONG kReplyCopyBytes = 512;

// Period factors (4 ns units) the controller runs.
constexpr ULONG kPeriodFast20 = 12;
constexpr ULONG kPeriodFast10 = 25;
constexpr ULONG kPeriod124 = 31;
constexpr ULONG kPeriod148 = 37;
constexpr ULONG kPeriodAsync = 50;
// Largest synchronous offset requested or accepted; ZarScsiSetTransferMode writes only its low
// four bits.
constexpr ULONG kMaxOffset = 15;

// Mode pages: byte positions from the start of the mode data (4-byte header,
// 8-byte block descriptor, then the page).
constexpr ULONG kModePageCode = 12;
constexpr ULONG kModePageFlags = 14;
constexpr UCHAR kModePageSavable = 0x80;
constexpr UCHAR kCachingRcd = 0x01;
constexpr UCHAR kCachingWce = 0x04;
constexpr UCHAR kExceptionsDexcpt = 0x08;
constexpr ULONG kPageCaching = 0x08;
constexpr ULONG kPageExceptions = 0x1C;
// Added to the page number in the MODE SENSE CDB to ask for the changeable values instead of the
// current ones.
constexpr ULONG kPageChangeable = 0x40;

// Texts the scan puts into the host adapter's own table entry, since that id is never probed.
const char kHostVendor[] = "KIV";
const char kHostProduct[] = "Host Adapter";
const char kHostRevision[] = "1.00";
const char kHostIdentification[] = "Solvane";

// No bound check: each caller here passes an id below ZAR_SCSI_MAX_TARGETS.
ZAR_SCSI_DEVICE_INFO* ZarScsiDevice(PZAR_DEVICE_EXTENSION ext, ULONG id) { return &ext->Scsi.Tables->Device[id]; }

UCHAR ZarScsiRead(PZAR_DEVICE_EXTENSION ext, ULONG reg)
{
    return UCHAR(ZarDebiPioRead(ext, kControllerBase + 4 * reg));
}

// The shadow is what later read-modify-writes start from, because the controller register cannot
// be read back.
void ZarScsiWrite(PZAR_DEVICE_EXTENSION ext, ULONG reg, UCHAR value)
{
    ext->Scsi.Shadow[reg] = value;
    ZarDebiPioWrite(ext, kControllerBase + 4 * reg, value);
}

// Command writes are not shadowed: the command register has no state to rebuild.
void ZarScsiCommand(PZAR_DEVICE_EXTENSION ext, UCHAR command)
{
    ZarDebiPioWrite(ext, kControllerBase + 4 * kRegCommand, command);
}

// The extra bits are not stored in SdramControl, so Enable and Strobe must be passed again on
// every write.
void ZarScsiWriteSdramControl(PZAR_DEVICE_EXTENSION ext, ULONG extra)
{
    ZarDebiPioWrite(ext, kSdramControl, ext->Scsi.SdramControl | extra);
}

// Polls the board status word for the controller's request, then takes (and
// clears) the interrupt register. TRUE when one of 'mask' is set (any bit
// for kIrqAny).
BOOLEAN ZarScsiPollInterrupt(PZAR_DEVICE_EXTENSION ext, ULONG mask)
{
    // The deadline is taken once, so the whole wait is bounded to one second whatever the stall
    // granularity.
    ULONGLONG deadline = KeQueryInterruptTime() + kPollInterruptLimit;
    while (ZarDebiPioRead(ext, kBoardStatus) & kBoardStatusScsiIrqN) {
        if (KeQueryInterruptTime() >= deadline) return FALSE;
        KeStallExecutionProcessor(1);
    }
    // Reading the register clears it, so the value is kept in InterruptStatus for callers that
    // test kIrqDisconnect afterwards.
    ULONG bits = ZarScsiRead(ext, kRegInterrupt);
    ext->Scsi.InterruptStatus = bits;
    return mask == kIrqAny ? bits != 0 : (bits & mask) != 0;
}

BOOLEAN ZarScsiVerifyBusPhase(PZAR_DEVICE_EXTENSION ext, ULONG phase)
{
    // A scan meets mostly absent ids: their bus never shows a phase.
    ULONG limit = ext->Scsi.Scanning ? kPhaseWaitScanning : kPhaseWait;
    // The phase is tested before any stall, so a phase already present returns at once; a
    // timed-out wait reads the phase one last time at the limit.
    for (ULONG waited = 0;; waited += kPhasePollStep) {
        if ((ZarScsiRead(ext, kRegStatus) & kPhaseMask) == phase) return TRUE;
        if (waited >= limit) return FALSE;
        KeStallExecutionProcessor(kPhasePollStep);
    }
}

void ZarScsiFifoFlush(PZAR_DEVICE_EXTENSION ext) { ZarScsiCommand(ext, kCmdFlushFifo); }

void ZarScsiFifoLoadPad(PZAR_DEVICE_EXTENSION ext, UCHAR byte)
{
    ZarDebiPioWrite(ext, kControllerBase + 4 * kRegFifo, byte);
}

void ZarScsiFifoLoad(PZAR_DEVICE_EXTENSION ext, const UCHAR* bytes, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) ZarScsiFifoLoadPad(ext, bytes[i]);
}

BOOLEAN ZarScsiFifoRead(PZAR_DEVICE_EXTENSION ext, PUCHAR bytes, ULONG count)
{
    // The low five bits of the FIFO flags count the bytes in the FIFO; fewer than expected fails
    // without reading any.
    if (ULONG(ZarScsiRead(ext, kRegFifoFlags) & 0x1F) < count) return FALSE;
    for (ULONG i = 0; i < count; ++i) bytes[i] = ZarScsiRead(ext, kRegFifo);
    return TRUE;
}

// Message In of 'count' bytes; the last one is left for ZarScsiMsgInComplete.
BOOLEAN ZarScsiRxMessage(PZAR_DEVICE_EXTENSION ext, PUCHAR bytes, ULONG count)
{
    // For a 4-byte message: Transfer Info and wait for function complete; then for each later byte
    // Message Accepted, wait for bus service, Transfer Info again; the FIFO then holds all four
    // bytes and the last is still unaccepted.
    for (ULONG i = 0; i < count; ++i) {
        if (i != 0) {
            ZarScsiCommand(ext, kCmdMessageAccepted);
            if (!ZarScsiPollInterrupt(ext, kIrqBusService)) return FALSE;
        }
        ZarScsiCommand(ext, kCmdTransferInfo);
        if (!ZarScsiPollInterrupt(ext, kIrqFunctionComplete)) return FALSE;
    }
    return ZarScsiFifoRead(ext, bytes, count);
}

BOOLEAN ZarScsiMsgInComplete(PZAR_DEVICE_EXTENSION ext, BOOLEAN keepAtn)
{
    // ATN must be set before the last byte is accepted so the target moves to Message Out next;
    // reset, the target goes on to the command phase.
    ZarScsiCommand(ext, keepAtn ? kCmdSetAtn : kCmdResetAtn);
    ZarScsiCommand(ext, kCmdMessageAccepted);
    return ZarScsiPollInterrupt(ext, kIrqBusService);
}

// Checks the extended-message header of a reply: byte 1 is its length and byte 2 its code.
BOOLEAN ZarScsiIsValidMessage(const UCHAR* reply, UCHAR length, UCHAR code)
{
    return reply[0] == kMsgExtended && reply[1] == length && reply[2] == code;
}

void ZarScsiLoadTransfer32(PZAR_DEVICE_EXTENSION ext, ULONG bytes, BOOLEAN dataIn)
{
    // Data in is set up larger than the reply: the target ends the phase early.
    if (dataIn) bytes += 64;
    // For a 256-byte data-in reply the count is 320 (0x140): count0 0x40, count1 0x01, count2 and
    // count3 zero.
    ZarScsiWrite(ext, kRegCount0, UCHAR(bytes));
    ZarScsiWrite(ext, kRegCount1, UCHAR(bytes >> 8));
    ZarScsiWrite(ext, kRegCount2, UCHAR(bytes >> 16));
    ZarScsiWrite(ext, kRegCount3, UCHAR(bytes >> 24));
}

// Issues a command that ends in an interrupt and waits for it with the SCSI
// source unmasked. FALSE on time-out.
BOOLEAN ZarScsiCommandAndWait(PZAR_DEVICE_EXTENSION ext, UCHAR command, LONGLONG timeout)
{
    // Enabling clears the event and InterruptStatus first, so only an interrupt raised by this
    // command can end the wait.
    ZarScsiInterruptEnable(ext);
    ZarScsiCommand(ext, command);
    LARGE_INTEGER wait;
    wait.QuadPart = timeout;
    // Set by ZarDpcForScsiIrq after ZarScsiIsr stored the interrupt register; a time-out leaves
    // InterruptStatus as cleared by the enable.
    NTSTATUS status = KeWaitForSingleObject(&ext->Scsi.InterruptEvent, Executive, KernelMode, FALSE, &wait);
    ZarScsiInterruptDisable(ext);
    return status == STATUS_SUCCESS;
}

void ZarScsiSetTransferMode(PZAR_DEVICE_EXTENSION ext, const ZAR_DISK_REQUEST* request,
                            const ZAR_SCSI_DEVICE_INFO* device)
{
    const UCHAR* shadow = ext->Scsi.Shadow;
    // Starts from the shadow with the per-target bits cleared, so a previous target's wide, fast
    // or slow-cable setting never carries over.
    UCHAR config3 = shadow[kRegConfig3] & UCHAR(~(kConfig3Wide | kConfig3FastModes));
    if (device->NegotiatedWide) config3 |= kConfig3Wide;
    UCHAR config1 = shadow[kRegConfig1] & UCHAR(~kConfig1SlowCable);
    // The slow-cable bit is used only for data out, and only once negotiation has put
    // WantedSlowCable in force.
    if (request->DataDirection == ZAR_DISK_DIRECTION_OUT && device->SlowCableInForce) config1 |= kConfig1SlowCable;
    UCHAR timing = shadow[kRegTiming] & UCHAR(~kTimingFast20);
    UCHAR period = shadow[kRegPeriod];
    // Example: NegotiatedPeriod 31 sets both low config3 bits and the period register's low nibble
    // to 5, keeping its high nibble; 12 instead sets the fast-20 timing bit and leaves the period
    // register alone; 50 or any other value gives nibble 7.
    switch (device->NegotiatedPeriod) {
    case kPeriodFast20:
        config3 |= 0x01;
        timing |= kTimingFast20;
        break;
    case kPeriodFast10: config3 |= 0x03; period = UCHAR((period & 0xF0) | 4); break;
    case kPeriod124: config3 |= 0x03; period = UCHAR((period & 0xF0) | 5); break;
    case kPeriod148: config3 |= 0x03; period = UCHAR((period & 0xF0) | 6); break;
    default:
        config3 |= 0x01;
        period = UCHAR((period & 0xF0) | 7);
        break;
    }
    ZarScsiWrite(ext, kRegConfig3, config3);
    ZarScsiWrite(ext, kRegConfig1, config1);
    ZarScsiWrite(ext, kRegTiming, timing);
    ZarScsiWrite(ext, kRegPeriod, period);
    // Offset 0 (after an asynchronous agreement) is written as such; the high nibble of the shadow
    // is kept.
    ZarScsiWrite(ext, kRegOffset, UCHAR((shadow[kRegOffset] & 0xF0) | (device->NegotiatedOffset & 0x0F)));
    // The DMA threshold follows the direction, from the values ZarScsiInit or the registry left.
    ZarScsiWrite(ext, kRegDmaThreshold,
                 UCHAR(request->DataDirection == ZAR_DISK_DIRECTION_OUT ? ext->Scsi.DmaThresholdTx
                                                                        : ext->Scsi.DmaThresholdRx));
}

ULONG ZarScsiPeriodAtLeast(ULONG period)
{
    // Rounds up to the next period the controller runs: 20 gives 25, 31 stays 31, 32 gives 37;
    // callers pass only values up to 37.
    if (period <= kPeriodFast20) return kPeriodFast20;
    if (period <= kPeriodFast10) return kPeriodFast10;
    if (period <= kPeriod124) return kPeriod124;
    return kPeriod148;
}

// Width then synchronous agreement, from selection with ATN to the command
// phase.
NTSTATUS ZarScsiNegotiate(PZAR_DEVICE_EXTENSION ext, ZAR_SCSI_DEVICE_INFO* device)
{
    // Select with ATN and stop sends only the identify byte and halts in Message Out, leaving room
    // for the negotiation messages.
    ZarScsiFifoFlush(ext);
    ZarScsiFifoLoadPad(ext, kMsgIdentify);
    ZarScsiCommand(ext, kCmdSelectAtnStop);
    // A disconnect here means the selection timed out or the target dropped off; either way
    // nothing was agreed.
    if (!ZarScsiPollInterrupt(ext, kIrqAny) || (ext->Scsi.InterruptStatus & kIrqDisconnect) ||
        !ZarScsiVerifyBusPhase(ext, kPhaseMessageOut))
        return STATUS_UNSUCCESSFUL;

    // Asks for wide (1) or narrow (0) as the table wants; ATN stays set after each reply so the
    // target stays in Message Out for the next message.
    UCHAR wide = device->WantedWide ? 1 : 0;
    for (;;) {
        const UCHAR request[] = {kMsgExtended, kExtWdtrLength, kExtWdtr, wide};
        ZarScsiFifoFlush(ext);
        ZarScsiFifoLoad(ext, request, sizeof(request));
        ZarScsiCommand(ext, kCmdTransferInfo);
        UCHAR reply[4];
        if (!ZarScsiPollInterrupt(ext, kIrqBusService) || !ZarScsiVerifyBusPhase(ext, kPhaseMessageIn) ||
            !ZarScsiRxMessage(ext, reply, sizeof(reply)) || !ZarScsiMsgInComplete(ext, TRUE) ||
            !ZarScsiIsValidMessage(reply, kExtWdtrLength, kExtWdtr))
            return STATUS_UNSUCCESSFUL;
        // A target answering with another width gets one more request for narrow; one that refuses
        // narrow too fails the negotiation.
        if (reply[3] == wide) break;
        if (wide == 0) return STATUS_UNSUCCESSFUL;
        wide = 0;
    }

    ULONG period = device->WantedPeriod;
    ULONG offset = device->WantedOffset;
    // At most two SDTR requests: the wanted values, then once what the target offered, adjusted to
    // what the controller runs.
    for (ULONG attempt = 0;; ++attempt) {
        const UCHAR request[] = {kMsgExtended, kExtSdtrLength, kExtSdtr, UCHAR(period), UCHAR(offset)};
        ZarScsiFifoFlush(ext);
        ZarScsiFifoLoad(ext, request, sizeof(request));
        ZarScsiCommand(ext, kCmdTransferInfo);
        UCHAR reply[5];
        if (!ZarScsiPollInterrupt(ext, kIrqBusService) || !ZarScsiVerifyBusPhase(ext, kPhaseMessageIn) ||
            !ZarScsiRxMessage(ext, reply, sizeof(reply)) || !ZarScsiIsValidMessage(reply, kExtSdtrLength, kExtSdtr))
            return STATUS_UNSUCCESSFUL;
        // Agreement leaves the reply's last byte unaccepted; it is accepted after the loop with
        // ATN dropped.
        if (reply[3] == period && reply[4] == offset) break;
        if (attempt == 1) return STATUS_UNSUCCESSFUL;
        // Example: a reply of period 20, offset 20 leads to a second request of period 25 and
        // offset 15; a reply of offset 0 or period above 37 leads to period 50, offset 0.
        if (reply[4] != 0 && reply[3] <= kPeriod148) {
            period = ZarScsiPeriodAtLeast(reply[3]);
            offset = reply[4] < kMaxOffset ? reply[4] : kMaxOffset;
        } else {
            // A target too slow for any synchronous period we run still
            // works asynchronously.
            period = kPeriodAsync;
            offset = 0;
        }
        if (!ZarScsiMsgInComplete(ext, TRUE)) return STATUS_UNSUCCESSFUL;
    }
    // Dropping ATN ends the message exchange, and the target must then ask for the command bytes.
    if (!ZarScsiMsgInComplete(ext, FALSE) || !ZarScsiVerifyBusPhase(ext, kPhaseCommand)) return STATUS_UNSUCCESSFUL;

    // Only a complete negotiation updates the table and clears NegotiationPending; every failure
    // leaves it pending for the next selection.
    device->NegotiatedWide = wide;
    device->NegotiatedPeriod = period;
    device->NegotiatedOffset = offset;
    device->SlowCableInForce = device->WantedSlowCable;
    device->NegotiationPending = 0;
    return STATUS_SUCCESS;
}

// The target went to the status phase where data was expected: take the
// status, let the bus go free and fetch the sense.
void ZarScsiUnexpectedStatusPhase(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    // Command Complete makes the controller take the status byte and the message byte into the
    // FIFO.
    ZarScsiCommand(ext, kCmdCommandComplete);
    UCHAR bytes[2];
    if (!ZarScsiPollInterrupt(ext, kIrqFunctionComplete) || !ZarScsiVerifyBusPhase(ext, kPhaseMessageIn) ||
        !ZarScsiFifoRead(ext, bytes, sizeof(bytes)))
        return;
    ZarScsiCommand(ext, kCmdMessageAccepted);
    if (!ZarScsiPollInterrupt(ext, kIrqDisconnect)) return;
    // Inside an automatic REQUEST SENSE the original command's status is kept; a nested sense is
    // never started.
    if (!ext->Scsi.AutoSense) request->ScsiStatus = bytes[0];
    if (request->Cdb[0] == kOpRequestSense || ext->Scsi.AutoSense) return;
    ext->Scsi.AutoSense = TRUE;
    ZarScsiCmdRequestSense(ext, request);
    ext->Scsi.AutoSense = FALSE;
}

// Reads one of the 16 option values of a registry key; other types are ignored.
NTSTATUS ZarScsiQueryDword(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext)
{
    // Returning success for any type lets the query go on with the next name; values of other
    // types leave the entry at kUnset.
    if (valueType == REG_DWORD && valueLength == sizeof(ULONG))
        *static_cast<PULONG>(entryContext) = *static_cast<PULONG>(valueData);
    return STATUS_SUCCESS;
}

constexpr ULONG kUnset = 0xFFFFFFFF;

void ZarScsiReadOptions(const WCHAR* path, const WCHAR* const* names, PULONG values, ULONG count)
{
    // Eight zeroed entries leave at least one empty entry after the up to six names queried here,
    // ending the table.
    RTL_QUERY_REGISTRY_TABLE table[8] = {};
    for (ULONG i = 0; i < count; ++i) {
        // Every value starts as kUnset and changes only if ZarScsiQueryDword sees a four-byte
        // REG_DWORD, so a missing key or value reads as unset.
        values[i] = kUnset;
        table[i].QueryRoutine = ZarScsiQueryDword;
        table[i].Name = const_cast<PWSTR>(names[i]);
        table[i].EntryContext = &values[i];
        table[i].DefaultType = REG_NONE;
    }
    RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path, table, nullptr, nullptr);
}

void ZarScsiCopyText(char* to, const UCHAR* from, ULONG count)
{
    // Writes count plus one bytes: 'to' must hold the text and its terminator.
    std::memcpy(to, from, count);
    to[count] = 0;
}

void ZarScsiSetText(char* to, const char* text, ULONG size)
{
    std::memset(to, 0, size);
    size_t length = std::strlen(text);
    // The buffer is zero-filled first and at most size minus one bytes are copied, so the text
    // stays terminated.
    std::memcpy(to, text, length < size - 1 ? length : size - 1);
}

// MODE SENSE of a page into one of the page buffers (current or changeable).
NTSTATUS ZarScsiSensePage(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request, ULONG page, PUCHAR buffer)
{
    // The page number goes into the CDB through the request, so ZarScsiCmdModeSense needs no extra
    // argument.
    request->ModeSensePage = page;
    NTSTATUS status = ZarScsiCmdModeSense(ext, request);
    if (!NT_SUCCESS(status) || request->ScsiStatus != 0) return STATUS_UNSUCCESSFUL;
    UCHAR reply[kReplyCopyBytes];
    status = ZarScsiSdramReadReply(ext, request, reply, sizeof(reply));
    if (!NT_SUCCESS(status)) return status;
    // Byte 0 of mode data is the length of what follows it: a reply with 23 there is 24 bytes
    // long, cut to ZAR_SCSI_PAGE_BUFFER_SIZE and zero-padded.
    ULONG length = ULONG(reply[0]) + 1;
    if (length > ZAR_SCSI_PAGE_BUFFER_SIZE) length = ZAR_SCSI_PAGE_BUFFER_SIZE;
    std::memset(buffer, 0, ZAR_SCSI_PAGE_BUFFER_SIZE);
    std::memcpy(buffer, reply, length);
    return STATUS_SUCCESS;
}

// Writes the current-values page buffer back with MODE SELECT.
NTSTATUS ZarScsiWritePage(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request, PUCHAR page)
{
    // The page's savable bit selects whether MODE SELECT also saves the page; it is reserved in
    // the data sent, so it is cleared there.
    request->ModeSelectSavePages = (page[kModePageCode] & kModePageSavable) ? 1 : 0;
    page[kModePageCode] &= UCHAR(~kModePageSavable);
    // The parameter list length comes from the sensed data length before byte 0 is cleared.
    request->ModeSelectLength = ULONG(page[0]) + 1;
    // The mode data length is reserved in MODE SELECT: drives reject a
    // non-zero one.
    page[0] = 0;
    // The whole page buffer goes to the board's SDRAM first; MODE SELECT then sends it as data
    // out.
    NTSTATUS status = ZarScsiSdramWriteData(ext, request, page, ZAR_SCSI_PAGE_BUFFER_SIZE);
    if (NT_SUCCESS(status)) status = ZarScsiCmdModeSelect(ext, request);
    return status;
}

}  // namespace

// ---- controller ----

NTSTATUS ZarScsiInit(PZAR_DEVICE_EXTENSION ext)
{
    // Chip reset, two DMA no-ops and discarded reads of the upper count registers, before any
    // register is written.
    ZarScsiCommand(ext, kCmdResetChip);
    ZarScsiCommand(ext, kCmdDmaNop);
    ZarScsiCommand(ext, kCmdDmaNop);
    ZarScsiRead(ext, kRegCount2);
    ZarScsiRead(ext, kRegCount3);
    // SdramControl restarts from zero, so any direction or arm bits from an interrupted command
    // are dropped.
    ext->Scsi.SdramControl = 0;
    ZarScsiWriteSdramControl(ext, kSdramControlEnable);
    for (const ZAR_SCSI_REGISTER_VALUE& r : kInitialRegisters) {
        UCHAR value = r.Value;
        // SelectionTimeout is kUnset until the registry provides one; only then does it replace
        // the table value.
        if (r.Register == kRegSelTimeout && ext->Scsi.SelectionTimeout != kUnset)
            value = UCHAR(ext->Scsi.SelectionTimeout);
        ZarScsiWrite(ext, r.Register, value);
    }
    // Thresholds return to defaults here; ZarScsiBusReset re-reads the registry, so callers that
    // follow Init with a bus reset get the configured values back.
    ext->Scsi.DmaThresholdRx = ZAR_SCSI_DEFAULT_DMA_THRESHOLD_RX;
    ext->Scsi.DmaThresholdTx = ZAR_SCSI_DEFAULT_DMA_THRESHOLD_TX;
    return STATUS_SUCCESS;
}

// A command that failed without the bus going free (a hung data phase, a
// status phase that never came, a message the target would not take)
// leaves its target holding the bus, and the controller's own reset does
// not release it: only a bus reset does. The reset drops every target's
// agreement (the options are reset, so each renegotiates at its next
// selection) and leaves each with a unit attention. The driver caused that
// reset, not the caller, so it takes the attention itself with a TEST UNIT
// READY to every target it knows, whose status and sense are not wanted;
// the caller's next command then runs as before the failure.
namespace {
// Controller reset first, then the bus reset that frees the target still holding the bus.
void ZarScsiRecoverBus(PZAR_DEVICE_EXTENSION ext)
{
    ZAR_SCSI_STATE* s = &ext->Scsi;
    ZarScsiInit(ext);
    ZarScsiBusReset(ext);
    // The probes below run through ZarScsiRunCommand, which calls this again when a probe fails:
    // the nested call only resets and flags the restart, so recovery never recurses further.
    if (s->Recovering) {
        s->RecoveryRestart = TRUE;
        return;
    }
    s->Recovering = TRUE;
    BOOLEAN autoSense = s->AutoSense;
    // With AutoSense set, ZarScsiRunCommand does not store a status and ZarScsiDataPhaseComplete
    // fetches no sense, so the probes leave no trace in the caller's request.
    s->AutoSense = TRUE;  // status not stored, no sense fetched
    ULONG failed = 0;     // targets whose own probe needed another bus reset
    // Absent targets and the host adapter are skipped; a target whose probe forced another reset
    // is skipped on every later round, so each restart skips one more target and the loop ends.
    for (ULONG id = 0; id < ZAR_SCSI_MAX_TARGETS; ++id) {
        if (id == ZAR_SCSI_HOST_ADAPTER_ID || (failed & (1u << id)) ||
            ZarScsiDevice(ext, id)->State == ZAR_SCSI_DEVICE_NONE)
            continue;
        ZAR_DISK_REQUEST probe{};
        probe.TargetId = id;
        probe.SdramAddress = ZAR_DISK_STAGING_SDRAM_ADDRESS;
        s->RecoveryRestart = FALSE;
        ZarScsiCmdTestUnitReady(ext, &probe);
        if (s->RecoveryRestart) {
            // That reset gave every target a new attention: start over
            // without the target that caused it.
            failed |= 1u << id;
            // ULONG(-1) wraps to 0 at the loop's increment, so every remaining target is probed
            // again after the new reset.
            id = ULONG(-1);
        }
    }
    // AutoSense is restored, so an automatic REQUEST SENSE that led here keeps its setting.
    s->AutoSense = autoSense;
    s->Recovering = FALSE;
}
}  // namespace

NTSTATUS ZarScsiBusReset(PZAR_DEVICE_EXTENSION ext)
{
    // Every target loses its agreement with the reset; ZarScsiInitTransferOptions marks each for
    // negotiation at its next selection.
    ZarScsiCommand(ext, kCmdResetBus);
    LARGE_INTEGER settle;
    settle.QuadPart = kBusResetSettle;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    ZarScsiInitTransferOptions(ext);
    return STATUS_SUCCESS;
}

void ZarScsiInitTransferOptions(PZAR_DEVICE_EXTENSION ext)
{
    static const WCHAR* const kBaseNames[] = {u"SelectionTimeout", u"DmaThresholdRx", u"DmaThresholdTx",
                                              u"AllowSMART"};
    ULONG base[4];
    ZarScsiReadOptions(u"ZARKD\\Parameters\\SCSI", kBaseNames, base, 4);
    // Each base option keeps its previous value unless the registry sets it.
    if (base[0] != kUnset) ext->Scsi.SelectionTimeout = base[0];
    if (base[1] != kUnset) ext->Scsi.DmaThresholdRx = base[1];
    if (base[2] != kUnset) ext->Scsi.DmaThresholdTx = base[2];
    if (base[3] != kUnset) ext->Scsi.AllowSmart = base[3];

    static const WCHAR* const kTargetNames[] = {u"Rate", u"Offset", u"Width", u"SlowCable", u"ReadCache",
                                                u"WriteCache"};
    for (ULONG id = 0; id < ZAR_SCSI_MAX_TARGETS; ++id) {
        ZAR_SCSI_DEVICE_INFO* device = ZarScsiDevice(ext, id);
        // Defaults before the registry: fast-20 period, offset 15, wide, no slow cable, both
        // caches on, negotiation pending, and an asynchronous narrow agreement until one is made.
        device->WantedOffset = kMaxOffset;
        device->WantedPeriod = kPeriodFast20;
        device->WantedWide = 1;
        device->WantedSlowCable = 0;
        device->NegotiatedOffset = 0;
        device->NegotiatedPeriod = kPeriodAsync;
        device->NegotiatedWide = 0;
        device->SlowCableInForce = 0;
        device->ReadCache = 1;
        device->WriteCache = 1;
        device->NegotiationPending = 1;

        // The key is the target id in decimal under the SCSI key: id 7 reads "...\SCSI\7", id 12
        // writes '1' and then '2'.
        WCHAR path[32] = u"ZARKD\\Parameters\\SCSI\\";
        ULONG at = 0;
        while (path[at] != 0) ++at;
        if (id >= 10) path[at++] = u'1';
        path[at++] = WCHAR(u'0' + id % 10);
        path[at] = 0;
        ULONG v[6];
        ZarScsiReadOptions(path, kTargetNames, v, 6);
        // Rate 11 or above gives period 12, 9 or 10 gives 25, 7 or 8 gives 31, anything lower
        // gives 37.
        if (v[0] != kUnset)
            device->WantedPeriod = v[0] >= 11 ? kPeriodFast20 : v[0] >= 9 ? kPeriodFast10 : v[0] >= 7 ? kPeriod124
                                                                                                    : kPeriod148;
        if (v[1] != kUnset) {
            // Offsets above 15 are clamped; offset 0 switches the target to asynchronous
            // transfers.
            device->WantedOffset = v[1] < kMaxOffset ? v[1] : kMaxOffset;
            if (device->WantedOffset == 0) device->WantedPeriod = kPeriodAsync;
        }
        // Only a Width of 8 turns wide off; ReadCache and WriteCache turn off only at 0, other
        // values keep the default on.
        if (v[2] == 8) device->WantedWide = 0;
        if (v[3] == 1) device->WantedSlowCable = 1;
        if (v[4] == 0) device->ReadCache = 0;
        if (v[5] == 0) device->WriteCache = 0;
    }
}

// ---- selection and phases ----

NTSTATUS ZarScsiRunCommand(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request, ULONG bytes)
{
    // Overwritten by the status phase; a command that never gets there must
    // not read as GOOD.
    if (!ext->Scsi.AutoSense) request->ScsiStatus = ZAR_SCSI_STATUS_NOT_REACHED;
    // Ids beyond the table fail before anything touches the bus or the table.
    if (request->TargetId >= ZAR_SCSI_MAX_TARGETS) return STATUS_UNSUCCESSFUL;
    // Each phase runs only if the previous one succeeded; a command without data goes straight
    // from the command phase to the status phase.
    NTSTATUS status = ZarScsiSelectionThruCommand(ext, request);
    if (NT_SUCCESS(status) && request->DataDirection != ZAR_DISK_DIRECTION_NONE)
        status = ZarScsiTransferData(ext, request, bytes);
    if (NT_SUCCESS(status)) status = ZarScsiDataPhaseComplete(ext, request);
    // A failure that ended with the bus free needs no recovery; any other failure leaves the
    // target holding the bus.
    if (!NT_SUCCESS(status) && !(ext->Scsi.InterruptStatus & kIrqDisconnect)) ZarScsiRecoverBus(ext);
    return status;
}

void ZarScsiInitCdb(ZAR_DISK_REQUEST* request, UCHAR opcode, ULONG length)
{
    std::memset(request->Cdb, 0, sizeof(request->Cdb));
    request->Cdb[0] = opcode;
    request->CdbLength = length;
    // Cleared for every command; the commands that read a reply set it again after this call.
    request->ReplyInSdram = 0;
}

NTSTATUS ZarScsiSelectionThruCommand(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZAR_SCSI_DEVICE_INFO* device = ZarScsiDevice(ext, request->TargetId);
    ext->Scsi.InterruptStatus = 0;
    // The destination register keeps its high nibble from the shadow; the low nibble takes the
    // target id.
    ZarScsiWrite(ext, kRegDestination, UCHAR((ext->Scsi.Shadow[kRegDestination] & 0xF0) | request->TargetId));
    // A START UNIT gets the longer spin-up wait for the selection and command phase.
    LONGLONG wait = request->Cdb[0] == kOpStartStopUnit ? kStartUnitWait : kSelectionWait;

    // A pending negotiation selects with ATN and stop, negotiates, and only then sends the CDB by
    // Transfer Info; otherwise selection with ATN sends identify and CDB in one step.
    if (device->NegotiationPending) {
        if (!NT_SUCCESS(ZarScsiNegotiate(ext, device))) return STATUS_UNSUCCESSFUL;
        // Transfer settings are written only after negotiation, so they reflect the new agreement.
        ZarScsiSetTransferMode(ext, request, device);
        ZarScsiSdramSetAddress(ext, request);
        ZarScsiFifoFlush(ext);
        ZarScsiFifoLoad(ext, request->Cdb, request->CdbLength);
        // A START UNIT may hold the command phase until the motor is up.
        if (!ZarScsiCommandAndWait(ext, kCmdTransferInfo, wait) ||
            !(ext->Scsi.InterruptStatus & kIrqBusService))
            return STATUS_UNSUCCESSFUL;
    } else {
        ZarScsiSetTransferMode(ext, request, device);
        ZarScsiSdramSetAddress(ext, request);
        ZarScsiFifoFlush(ext);
        ZarScsiFifoLoadPad(ext, kMsgIdentify);
        ZarScsiFifoLoad(ext, request->Cdb, request->CdbLength);
        // A selection that never interrupts leaves the controller mid-command, so it is reset
        // before failing.
        if (!ZarScsiCommandAndWait(ext, kCmdSelectAtn, wait)) {
            ZarScsiInit(ext);
            return STATUS_UNSUCCESSFUL;
        }
        if (ext->Scsi.InterruptStatus & kIrqDisconnect) return STATUS_UNSUCCESSFUL;
    }

    // The phase the target must enter next after the command; an unknown direction is accepted
    // without checking.
    ULONG expected;
    switch (request->DataDirection) {
    case ZAR_DISK_DIRECTION_NONE: expected = kPhaseStatus; break;
    case ZAR_DISK_DIRECTION_OUT: expected = kPhaseDataOut; break;
    case ZAR_DISK_DIRECTION_IN: expected = kPhaseDataIn; break;
    default: return STATUS_SUCCESS;
    }
    if (ZarScsiVerifyBusPhase(ext, expected)) return STATUS_SUCCESS;
    // A target that answers with status instead of data (a CHECK CONDITION, say) still gets its
    // status taken and sense fetched before the command fails.
    if ((ZarScsiRead(ext, kRegStatus) & kPhaseMask) == kPhaseStatus) ZarScsiUnexpectedStatusPhase(ext, request);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS ZarScsiTransferData(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request, ULONG bytes)
{
    // The count tells the controller how many bytes to move by DMA between the bus and the board
    // SDRAM.
    ZarScsiLoadTransfer32(ext, bytes, request->DataDirection == ZAR_DISK_DIRECTION_IN);
    if (!ZarScsiCommandAndWait(ext, kCmdDmaTransferInfo, kDataPhaseWait)) return STATUS_UNSUCCESSFUL;
    // A disconnect during the data phase means the target left without status.
    return (ext->Scsi.InterruptStatus & kIrqDisconnect) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS ZarScsiDataPhaseComplete(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    // After the data the target must reach the status phase within 100,000 µs.
    for (ULONG waited = 0; (ZarScsiRead(ext, kRegStatus) & kPhaseMask) != kPhaseStatus; waited += kPhasePollStep) {
        if (waited >= kStatusPhaseWait) {
            // A status and message the controller refused leave no message to
            // accept: waiting for the disconnect then would only burn a second.
            ZarScsiCommand(ext, kCmdCommandComplete);
            if (ZarScsiPollInterrupt(ext, kIrqFunctionComplete)) {
                ZarScsiCommand(ext, kCmdMessageAccepted);
                ZarScsiPollInterrupt(ext, kIrqDisconnect);
            }
            return STATUS_UNSUCCESSFUL;
        }
        KeStallExecutionProcessor(kPhasePollStep);
    }
    // Only commands whose reply lands in SDRAM need the strobe; data out has nothing to push.
    if (request->ReplyInSdram) {
        // Pushes the reply's last bytes out of the board's SDRAM FIFO.
        ZarScsiWriteSdramControl(ext, kSdramControlEnable | kSdramControlStrobe);
        KeStallExecutionProcessor(1);
    }
    // Disarms the SDRAM side before the status and message bytes, which go through the controller
    // FIFO, not by DMA.
    ext->Scsi.SdramControl &= ~kSdramControlArm;
    ZarScsiWriteSdramControl(ext, kSdramControlEnable);

    ZarScsiCommand(ext, kCmdCommandComplete);
    UCHAR bytes[2];
    // The FIFO holds the status byte then the message byte; only the status byte is used.
    if (!ZarScsiPollInterrupt(ext, kIrqFunctionComplete) || !ZarScsiVerifyBusPhase(ext, kPhaseMessageIn) ||
        !ZarScsiFifoRead(ext, bytes, sizeof(bytes)))
        return STATUS_UNSUCCESSFUL;
    ZarScsiCommand(ext, kCmdMessageAccepted);
    // Accepting the message lets the target go bus free, which ends the command.
    if (!ZarScsiPollInterrupt(ext, kIrqDisconnect)) return STATUS_UNSUCCESSFUL;

    // Inside an automatic REQUEST SENSE or a recovery probe, the status is not stored and no
    // further sense is fetched.
    if (ext->Scsi.AutoSense) return STATUS_SUCCESS;
    request->ScsiStatus = bytes[0];
    // A CHECK CONDITION gets its sense fetched at once into the same request; a REQUEST SENSE that
    // itself fails gets none.
    if (bytes[0] == kStatusCheckCondition && request->Cdb[0] != kOpRequestSense) {
        ext->Scsi.AutoSense = TRUE;
        ZarScsiCmdRequestSense(ext, request);
        ext->Scsi.AutoSense = FALSE;
    }
    return STATUS_SUCCESS;
}

// ---- commands ----

NTSTATUS ZarScsiCmdInquiry(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpInquiry, 6);
    // The one-byte allocation length caps the reply at 255 bytes.
    request->Cdb[4] = kAllocationLength;
    request->DataDirection = ZAR_DISK_DIRECTION_IN;
    request->ReplyInSdram = 1;
    return ZarScsiRunCommand(ext, request, kReplyBytes);
}

NTSTATUS ZarScsiCmdRequestSense(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpRequestSense, 6);
    request->Cdb[4] = kAllocationLength;
    request->DataDirection = ZAR_DISK_DIRECTION_IN;
    request->ReplyInSdram = 1;
    NTSTATUS status = ZarScsiRunCommand(ext, request, kReplyBytes);
    if (!NT_SUCCESS(status)) return status;
    UCHAR sense[kReplyCopyBytes];
    status = ZarScsiSdramReadReply(ext, request, sense, sizeof(sense));
    if (!NT_SUCCESS(status)) return status;
    // Fixed-format sense: response code in byte 0 without its top bit, sense key in the low nibble
    // of byte 2, additional sense code in byte 12.
    request->SenseResponseCode = sense[0] & 0x7F;
    request->SenseKey = sense[2] & 0x0F;
    request->AdditionalSenseCode = sense[12];
    return STATUS_SUCCESS;
}

NTSTATUS ZarScsiCmdTestUnitReady(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpTestUnitReady, 6);
    request->DataDirection = ZAR_DISK_DIRECTION_NONE;
    return ZarScsiRunCommand(ext, request, 0);
}

NTSTATUS ZarScsiCmdStartUnit(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpStartStopUnit, 6);
    // Byte 4 bit 0 asks the unit to start.
    request->Cdb[4] = 0x01;
    request->DataDirection = ZAR_DISK_DIRECTION_NONE;
    return ZarScsiRunCommand(ext, request, 0);
}

NTSTATUS ZarScsiCmdReadCapacity(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    // READ CAPACITY(10) has no allocation length; the reply is read back from SDRAM by the caller.
    ZarScsiInitCdb(request, kOpReadCapacity10, 10);
    request->DataDirection = ZAR_DISK_DIRECTION_IN;
    request->ReplyInSdram = 1;
    return ZarScsiRunCommand(ext, request, kReplyBytes);
}

NTSTATUS ZarScsiCmdModeSense(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpModeSense6, 6);
    // Byte 2 holds the page code and, through kPageChangeable, the page control field.
    request->Cdb[2] = UCHAR(request->ModeSensePage);
    request->Cdb[4] = kAllocationLength;
    request->DataDirection = ZAR_DISK_DIRECTION_IN;
    request->ReplyInSdram = 1;
    return ZarScsiRunCommand(ext, request, kReplyBytes);
}

NTSTATUS ZarScsiCmdModeSelect(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    ZarScsiInitCdb(request, kOpModeSelect6, 6);
    // 0x10 sets page format; 0x11 also asks the drive to save the pages.
    request->Cdb[1] = request->ModeSelectSavePages ? 0x11 : 0x10;
    request->Cdb[4] = UCHAR(request->ModeSelectLength);
    request->DataDirection = ZAR_DISK_DIRECTION_OUT;
    // The data-out count is 512 bytes, while the CDB's parameter list length is the one taken from
    // the page.
    return ZarScsiRunCommand(ext, request, kModeSelectBytes);
}

// ---- drive preferences ----

NTSTATUS ZarScsiSetCachePerference(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request,
                                   ZAR_SCSI_DEVICE_INFO* device)
{
    // Page[0] takes the current values and Page[1] the changeable mask; both are shared by the
    // cache and SMART settings.
    PUCHAR current = ext->Scsi.Tables->Page[0];
    PUCHAR changeable = ext->Scsi.Tables->Page[1];
    if (!NT_SUCCESS(ZarScsiSensePage(ext, request, kPageCaching, current)) ||
        !NT_SUCCESS(ZarScsiSensePage(ext, request, kPageCaching | kPageChangeable, changeable)))
        return STATUS_UNSUCCESSFUL;

    UCHAR flags = current[kModePageFlags];
    // RCD is a disable bit: a wanted read cache clears it, an unwanted one sets it.
    if (changeable[kModePageFlags] & kCachingRcd) {
        if (device->ReadCache) flags &= UCHAR(~kCachingRcd);
        else flags |= kCachingRcd;
    } else {
        // A bit the drive does not let change is left alone and the table records the drive's own
        // setting instead.
        device->ReadCache = (flags & kCachingRcd) ? 0 : 1;
    }
    if (changeable[kModePageFlags] & kCachingWce) {
        if (device->WriteCache) flags |= kCachingWce;
        else flags &= UCHAR(~kCachingWce);
    } else {
        device->WriteCache = (flags & kCachingWce) ? 1 : 0;
    }
    // An unchanged page is not written back, sparing a MODE SELECT.
    if (flags == current[kModePageFlags]) return STATUS_SUCCESS;
    current[kModePageFlags] = flags;
    return ZarScsiWritePage(ext, request, current);
}

NTSTATUS ZarScsiSetSmartPerference(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    PUCHAR current = ext->Scsi.Tables->Page[0];
    PUCHAR changeable = ext->Scsi.Tables->Page[1];
    if (!NT_SUCCESS(ZarScsiSensePage(ext, request, kPageExceptions, current)) ||
        !NT_SUCCESS(ZarScsiSensePage(ext, request, kPageExceptions | kPageChangeable, changeable)))
        return STATUS_UNSUCCESSFUL;
    // Drives that cannot change the exceptions flag keep their setting.
    if (!(changeable[kModePageFlags] & kExceptionsDexcpt)) return STATUS_SUCCESS;
    current[kModePageFlags] |= kExceptionsDexcpt;
    return ZarScsiWritePage(ext, request, current);
}

// ---- the scan ----

NTSTATUS ZarScsiBusScan(PZAR_DEVICE_EXTENSION ext, ZAR_DISK_REQUEST* request)
{
    // A full controller and bus reset, which also reloads the registry options and makes every
    // target renegotiate.
    ZarScsiInit(ext);
    ZarScsiBusReset(ext);
    // Scanning shortens phase waits for the INQUIRY probes, since most ids have no device.
    ext->Scsi.Scanning = TRUE;
    for (ULONG id = 0; id < ZAR_SCSI_MAX_TARGETS; ++id) {
        ZAR_SCSI_DEVICE_INFO* device = ZarScsiDevice(ext, id);
        // Every entry is cleared first, so an id that no longer answers shows no old texts or
        // capacity.
        ZarScsiSetText(device->VendorId, "", sizeof(device->VendorId));
        ZarScsiSetText(device->ProductId, "", sizeof(device->ProductId));
        ZarScsiSetText(device->Revision, "", sizeof(device->Revision));
        ZarScsiSetText(device->VendorSpecific, "", sizeof(device->VendorSpecific));
        device->LastBlock = 0;
        if (id == ZAR_SCSI_HOST_ADAPTER_ID) {
            device->ScsiId = id;
            device->State = ZAR_SCSI_DEVICE_READY;
            ZarScsiSetText(device->VendorId, kHostVendor, sizeof(device->VendorId));
            ZarScsiSetText(device->ProductId, kHostProduct, sizeof(device->ProductId));
            ZarScsiSetText(device->Revision, kHostRevision, sizeof(device->Revision));
            ZarScsiSetText(device->VendorSpecific, kHostIdentification, sizeof(device->VendorSpecific));
            // The board number's last decimal digit goes right after the identification text:
            // board 3 appends '3'.
            device->VendorSpecific[sizeof(kHostIdentification) - 1] = char('0' + ext->BoardNumber % 10);
            // The host adapter's entry shows the fastest settings, as it never negotiates with
            // itself.
            device->NegotiatedPeriod = kPeriodFast20;
            device->NegotiatedOffset = kMaxOffset;
            device->NegotiatedWide = 1;
            continue;
        }

        request->TargetId = id;
        request->SdramAddress = ZAR_DISK_STAGING_SDRAM_ADDRESS;
        UCHAR inquiry[kReplyCopyBytes];
        // Any failure, non-GOOD status or unreadable reply marks the id absent.
        if (!NT_SUCCESS(ZarScsiCmdInquiry(ext, request)) || request->ScsiStatus != 0 ||
            !NT_SUCCESS(ZarScsiSdramReadReply(ext, request, inquiry, sizeof(inquiry)))) {
            device->State = ZAR_SCSI_DEVICE_NONE;
            continue;
        }
        device->State = ZAR_SCSI_DEVICE_NOT_READY;
        device->ScsiId = id;
        // Standard INQUIRY positions: vendor at byte 8 (8 bytes), product at 16 (16), revision at
        // 32 (4), vendor-specific text at 36 (8).
        ZarScsiCopyText(device->VendorId, inquiry + 8, 8);
        ZarScsiCopyText(device->ProductId, inquiry + 16, 16);
        ZarScsiCopyText(device->Revision, inquiry + 32, 4);
        ZarScsiCopyText(device->VendorSpecific, inquiry + 36, 8);

        // The first one takes the unit attention of the reset.
        ext->Scsi.Scanning = FALSE;
        // Its result is discarded: this first command takes the unit attention left by the bus
        // reset.
        ZarScsiCmdTestUnitReady(ext, request);
        // Only a target still not ready after that gets a START UNIT.
        if (!NT_SUCCESS(ZarScsiCmdTestUnitReady(ext, request)) || request->ScsiStatus != 0)
            ZarScsiCmdStartUnit(ext, request);
        // Polls TEST UNIT READY up to kSpinUpPolls times with a delay between, stopping at the
        // first GOOD status.
        for (ULONG poll = 0; poll < kSpinUpPolls; ++poll) {
            if (NT_SUCCESS(ZarScsiCmdTestUnitReady(ext, request)) && request->ScsiStatus == 0) {
                device->State = ZAR_SCSI_DEVICE_READY;
                break;
            }
            LARGE_INTEGER wait;
            wait.QuadPart = kSpinUpPoll;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        if (device->State != ZAR_SCSI_DEVICE_READY) {
            // A target that never becomes ready stays NOT_READY in the table and is logged; its
            // capacity and settings are skipped.
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_SCSI_DEVICE_NOT_READY, STATUS_SUCCESS);
        } else {
            UCHAR capacity[kReplyCopyBytes];
            if (NT_SUCCESS(ZarScsiCmdReadCapacity(ext, request)) && request->ScsiStatus == 0 &&
                NT_SUCCESS(ZarScsiSdramReadReply(ext, request, capacity, sizeof(capacity))))
                device->LastBlock = ULONG(capacity[0]) << 24 | ULONG(capacity[1]) << 16 | ULONG(capacity[2]) << 8 |
                                    capacity[3];
            ZarScsiSetCachePerference(ext, request, device);
            // SMART is left as the drive has it unless AllowSmart is 0, which makes the drive stop
            // reporting exceptions where it lets that change.
            if (ext->Scsi.AllowSmart == 0) ZarScsiSetSmartPerference(ext, request);
        }
        // Scanning is set again for the next id's INQUIRY.
        ext->Scsi.Scanning = TRUE;
    }
    ext->Scsi.Scanning = FALSE;
    // The outcome is the table; the last probe's status (an absent id's
    // failure, as a rule) is not the scan's.
    request->ScsiStatus = 0;
    return STATUS_SUCCESS;
}

// ---- interrupt path ----

void ZarScsiInterruptEnable(PZAR_DEVICE_EXTENSION ext)
{
    // Only an interrupt that comes after this may end the next wait.
    KeClearEvent(&ext->Scsi.InterruptEvent);
    // Both are cleared before the mask opens, so an earlier interrupt cannot end the coming wait.
    ext->Scsi.InterruptStatus = 0;
    // The shared line is switched on when not yet enabled, before the SCSI source is unmasked.
    if (!(ext->InterruptEnable & ZAR_INT_SHARED_LINE)) ZarSetIntMode(ext, ZAR_INT_SHARED_LINE, TRUE);
    ZarSetSharedIrqMask(ext, ZAR_SHARED_SCSI, TRUE);
}

void ZarScsiInterruptDisable(PZAR_DEVICE_EXTENSION ext) { ZarSetSharedIrqMask(ext, ZAR_SHARED_SCSI, FALSE); }

void ZarScsiIsr(PZAR_DEVICE_EXTENSION ext)
{
    // Bit set means no pending controller interrupt, and the register is left unread.
    if (ZarDebiPioRead(ext, kBoardStatus) & kBoardStatusScsiIrqN) return;
    // The read clears the controller's interrupt; the bits reach the waiting thread through
    // InterruptStatus.
    ext->Scsi.InterruptStatus = ZarScsiRead(ext, kRegInterrupt);
    KeInsertQueueDpc(&ext->DpcScsiIrq, nullptr, nullptr);
}

void ZarDpcForScsiIrq(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* ext = static_cast<PZAR_DEVICE_EXTENSION>(context);
    // The event ends the thread's wait in ZarScsiCommandAndWait.
    KeSetEvent(&ext->Scsi.InterruptEvent, IO_NO_INCREMENT, FALSE);
}
