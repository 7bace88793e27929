/*
 * Models the board's SCSI controller and the board logic that feeds its data phase to SDRAM.
 * Register reads and writes arrive through the DEBI ranges mapped in the constructor and run under
 * the bridge lock. Writes to the command register go through RunCommand to the Cmd* handlers.
 * Those handlers schedule their completion with After, so only one timed step is pending at a
 * time, and the scheduled step retakes the lock. Completed steps copy the bus phase from the
 * connected ScsiDisk with FollowTarget and report through RaiseInterrupt, which also drives the
 * board's Scsi interrupt source. The data phase copies bytes between the target and SDRAM at the
 * block, mode and offset latched when the SDRAM side was armed.
 */
#include "esp.h"

#include <algorithm>
#include <mutex>

#include "board_regs.h"
#include "saa7146.h"

namespace sim {

using namespace esp;
using scsi::Phase;

Esp::Esp(Saa7146& bridge, BoardRegs& regs, Sdram& memory) : bridge_(bridge), regs_(regs), memory_(memory)
{
    // ResetRegisters also lowers the Scsi interrupt source on regs_. That source must be
    // deasserted before any access can reach the controller.
    ResetRegisters();
    // ResetRegisters leaves the SDRAM control, block and latched DMA fields alone, so a controller
    // reset keeps the SDRAM side armed. Only construction and Reset clear them.
    s_.sdramControl = s_.sdramBlock = 0;
    // All three ranges route to Read and Write, which dispatch by address. Controller registers
    // sit every 4 bytes, so 0xA014 becomes register (0x14 >> 2) = 5.
    regs_.MapRange(kBase, kLast, [this](uint32_t a) { return Read(a); }, [this](uint32_t a, uint16_t v) { Write(a, v); });
    regs_.MapRange(kSdramControl, kSdramControl, [this](uint32_t a) { return Read(a); },
                   [this](uint32_t a, uint16_t v) { Write(a, v); });
    regs_.MapRange(kSdramBlock, kSdramBlock, [this](uint32_t a) { return Read(a); },
                   [this](uint32_t a, uint16_t v) { Write(a, v); });
}

// A scheduled step captures this, so it must be cancelled before the object goes away.
Esp::~Esp() { CancelPending(); }

void Esp::AttachTarget(ScsiDisk* disk)
{
    // A null drive or an id outside 0-15 is ignored. An id already in use is overwritten.
    if (disk && disk->Id() >= 0 && disk->Id() < 16) targets_[disk->Id()] = disk;
}

void Esp::SetTraceEnabled(bool on)
{
    trace_.Enable(on);
    // Only drives attached at the time of the call are switched. A drive attached later keeps its
    // own setting.
    for (ScsiDisk* t : targets_)
        if (t) t->GetTrace().Enable(on);
}

void Esp::SetTraceSink(Trace::Sink sink)
{
    trace_.SetSink(sink);
    for (ScsiDisk* t : targets_)
        if (t) t->GetTrace().SetSink(sink);
}

// --- Reset ---

void Esp::ResetRegisters()
{
    // Clears only what the driver sees and the bus view. Callers that may have a step pending call
    // CancelPending first.
    s_.counter = 0;
    s_.fifo.fill(0);
    s_.fifoCount = 0;
    s_.command = 0;
    s_.status = 0;
    s_.seqStep = 0;
    s_.written.fill(0);
    s_.connected = -1;
    s_.phase = Phase::BusFree;
    s_.atn = false;
    s_.stalled = false;
    LowerInterrupt();
}

void Esp::Reset()
{
    // Taken here because power-on arrives from outside the register path. The lock keeps a
    // scheduled step from running halfway through the reset.
    std::lock_guard lock(bridge_.Lock());
    // Cancelled before the state is cleared, so a step scheduled by an earlier command cannot fire
    // against the reset registers.
    CancelPending();
    ResetRegisters();
    s_.sdramControl = s_.sdramBlock = 0;
    s_.dmaBlock = s_.dmaMode = s_.dmaOffset = 0;
    // With no host attached, the drives are powered on at time 0.
    uint64_t now = bridge_.Host() ? bridge_.Host()->Now() : 0;
    for (ScsiDisk* t : targets_)
        if (t) t->PowerOn(now);
    trace_("power on");
}

// --- Register handlers ---

uint16_t Esp::Read(uint32_t address)
{
    std::lock_guard lock(bridge_.Lock());
    switch (address) {
    case kSdramControl: return s_.sdramControl;
    case kSdramBlock: return s_.sdramBlock;
    // Reached for 0xA000-0xA03F, giving register numbers 0-15.
    default: return ReadRegister(int((address - kBase) >> 2));
    }
}

void Esp::Write(uint32_t address, uint16_t value)
{
    std::lock_guard lock(bridge_.Lock());
    switch (address) {
    case kSdramControl: WriteSdramControl(value); break;
    case kSdramBlock:
        s_.sdramBlock = value;
        trace_("SDRAM block := 0x%04x", value);
        break;
    // Only the low 8 bits of the 16-bit DEBI write reach a controller register.
    default: WriteRegister(int((address - kBase) >> 2), uint8_t(value)); break;
    }
}

uint8_t Esp::ReadRegister(int n)
{
    switch (n) {
    // A counter loaded with 2^32 reads 0 in all four bytes, the same as an exhausted counter.
    // Status bit 4 tells the two apart.
    case kCount0: return uint8_t(s_.counter);
    case kCount1: return uint8_t(s_.counter >> 8);
    case kCount2: return uint8_t(s_.counter >> 16);
    case kCount3: return uint8_t(s_.counter >> 24);
    case kFifo: return FifoPop();
    case kCommand: return s_.command;
    // The phase enum value is ORed straight into bits 0-2, so the Phase values have to fit in
    // those bits.
    case kStatus: return uint8_t(s_.status | uint8_t(s_.phase));
    case kInterrupt: {
        uint8_t bits = s_.interrupt;
        // Reading register 5 returns the bits and in the same step clears them, status bit 7 and
        // the board request.
        LowerInterrupt();
        return bits;
    }
    case kSeqStep: return s_.seqStep;
    // The FIFO holds at most 16 entries, so the count always fits in five bits.
    case kFifoFlags: return uint8_t(s_.fifoCount & 0x1F);
    default: return s_.written[n];  // configuration registers read back
    }
}

void Esp::WriteRegister(int n, uint8_t value)
{
    switch (n) {
    // The numbers 4-7 name different registers for writing. Writes to them land in written[] and
    // never touch status, interrupt, step or flags.
    case kFifo: FifoPush(value); break;
    case kCommand: RunCommand(value); break;
    default:
        s_.written[n] = value;
        trace_("reg %d := 0x%02x", n, value);
        break;
    }
}

namespace {
// The SDRAM layout a 0x9400 mode field selects; any other field is linear.
uint32_t SdramModeOf(uint32_t field)
{
    switch (field) {
    case kSdramModeRing: return Sdram::kModeRing;
    case kSdramModeRecordBank0: return Sdram::kModeRecordBank0;
    case kSdramModeRecordBank1: return Sdram::kModeRecordBank1;
    default: return Sdram::kModeLinear;
    }
}
}  // namespace

void Esp::WriteSdramControl(uint16_t value)
{
    // Only a rising edge of bit 9 latches the block and mode and restarts the offset. Rewriting
    // control with bit 9 still set keeps the transfer position. Example: 0x2A00 sets bit 9, and
    // (0x2A00 & 0x3C00) >> 10 = 0xA selects the ring.
    bool arming = (value & kSdramArm) && !(s_.sdramControl & kSdramArm);
    s_.sdramControl = value;
    uint32_t field = (value & kSdramModeMask) >> kSdramModeShift;
    if (arming) {
        s_.dmaBlock = s_.sdramBlock;
        s_.dmaMode = SdramModeOf(field);
        s_.dmaOffset = 0;
        trace_("SDRAM side armed: block 0x%04x, mode field 0x%x (SDRAM mode %u), %s", s_.dmaBlock, field, s_.dmaMode,
               (value & kSdramFromMemory) ? "SDRAM to drive" : "drive to SDRAM");
        if (field != 0 && s_.dmaMode == Sdram::kModeLinear) trace_("mode field 0x%x taken as linear", field);
    } else {
        trace_("SDRAM control := 0x%04x", value);
    }
}

// --- Interrupt helpers ---

void Esp::RaiseInterrupt(uint8_t bits)
{
    // Bits accumulate across raises until register 5 is read.
    s_.interrupt |= bits;
    s_.status |= kStatusInterrupt;
    trace_("interrupt 0x%02x (now 0x%02x), phase %s, step %u", bits, s_.interrupt, scsi::PhaseName(s_.phase),
           s_.seqStep);
    regs_.SetSourceAsserted(BoardIrqSource::Scsi, true);
}

void Esp::LowerInterrupt()
{
    if (s_.interrupt) trace_("interrupt 0x%02x read and cleared", s_.interrupt);
    s_.interrupt = 0;
    s_.status &= uint8_t(~kStatusInterrupt);
    regs_.SetSourceAsserted(BoardIrqSource::Scsi, false);
}

void Esp::Illegal(const char* why)
{
    trace_("illegal command 0x%02x: %s", s_.command, why);
    // An illegal command leaves the phase, the connection and any pending step as they were.
    RaiseInterrupt(kIrqIllegalCommand);
}

void Esp::Stall(const char* why)
{
    // No interrupt and no timed step follow, so the driver sees nothing until it resets. A bus
    // reset or the next selection clears the flag.
    s_.stalled = true;
    trace_("data phase stalls: %s", why);
}

// --- Timed steps ---

void Esp::After(uint64_t ns, std::function<void()> step)
{
    hw::Host* host = bridge_.Host();
    if (!host) {  // a board nobody plugged: no clock, the step happens at once
        // Without a host, pendingEvent stays 0. RunCommand then never finds a command in progress,
        // and the step runs under the lock the caller already holds.
        step();
        return;
    }
    s_.pendingEvent = host->Schedule(host->Now() + ns, [this, step = std::move(step)] {
        // The host runs this from its clock, outside Read and Write, so the lock has to be taken
        // here.
        std::lock_guard lock(bridge_.Lock());
        // Cleared before the step runs, so the step can schedule a follow-up through After without
        // it being taken for a busy controller.
        s_.pendingEvent = 0;
        step();
    });
}

void Esp::CancelPending()
{
    if (s_.pendingEvent && bridge_.Host()) bridge_.Host()->Cancel(s_.pendingEvent);
    s_.pendingEvent = 0;
}

void Esp::SetPhase(Phase phase)
{
    if (phase == s_.phase) return;
    trace_("bus %s -> %s", scsi::PhaseName(s_.phase), scsi::PhaseName(phase));
    s_.phase = phase;
}

// The controller's view follows the target; a target that let the bus go
// leaves it free.
void Esp::FollowTarget()
{
    ScsiDisk* t = Connected();
    Phase p = t ? t->GetPhase() : Phase::BusFree;
    SetPhase(p);
    // Dropping the connection also drops ATN, so a later selection starts clean.
    if (p == Phase::BusFree && s_.connected >= 0) {
        trace_("target %d left the bus", s_.connected);
        s_.connected = -1;
        s_.atn = false;
    }
}

// A drive that stopped answering drops off the bus at its next step.
bool Esp::DropIfGone()
{
    ScsiDisk* t = Connected();
    // Returns true once the drive is abandoned and the disconnect is raised. Every timed step
    // returns at once on true.
    if (!t || t->Answering()) return false;
    trace_("target %d stopped answering", s_.connected);
    t->Abandon();
    FollowTarget();
    RaiseInterrupt(kIrqDisconnect);
    return true;
}

void Esp::FifoPush(uint8_t byte)
{
    // On overflow the byte is lost and the count is unchanged.
    if (s_.fifoCount >= s_.fifo.size()) {
        trace_("FIFO overflow: 0x%02x lost", byte);
        return;
    }
    s_.fifo[s_.fifoCount++] = byte;
}

uint8_t Esp::FifoPop()
{
    if (s_.fifoCount == 0) {
        trace_("FIFO read while empty");
        return 0;
    }
    uint8_t byte = s_.fifo[0];
    // Entries shift down so the oldest byte is always at index 0. An empty pop returns 0 and
    // changes nothing.
    std::copy(s_.fifo.begin() + 1, s_.fifo.begin() + s_.fifoCount, s_.fifo.begin());
    --s_.fifoCount;
    return byte;
}

// --- Commands ---

void Esp::RunCommand(uint8_t command)
{
    s_.command = command;
    trace_("command 0x%02x", command);
    // Bit 7 only requests the counter load. For example, 0x90 runs transfer information with DMA,
    // and 0x80 loads the counter and does nothing else.
    uint8_t code = command & 0x7F;
    bool immediate = code == kCmdNop || code == kCmdFlushFifo || code == kCmdResetChip || code == kCmdResetBus ||
                     code == kCmdSetAtn || code == kCmdResetAtn;
    // The register and trace already show the rejected command. Flush, resets and ATN changes
    // still run while a step is pending.
    if (s_.pendingEvent && !immediate) {
        Illegal("a command is still in progress");
        return;
    }
    if (command & kCmdDma) {
        uint32_t start = uint32_t(s_.written[kCount0]) | uint32_t(s_.written[kCount1]) << 8 |
                         uint32_t(s_.written[kCount2]) << 16 | uint32_t(s_.written[kCount3]) << 24;
        // The 64-bit counter can hold 2^32, so a start count of 0 means the largest transfer, not
        // none.
        s_.counter = start ? start : 1ull << 32;
        s_.status &= uint8_t(~kStatusCountZero);
        trace_("counter := %llu", (unsigned long long)s_.counter);
    }
    switch (code) {
    case kCmdNop: break;
    case kCmdFlushFifo: CmdFlushFifo(); break;
    case kCmdResetChip: CmdResetChip(); break;
    case kCmdResetBus: CmdResetBus(); break;
    case kCmdTransferInfo: CmdTransferInfo(command & kCmdDma); break;
    case kCmdCommandComplete: CmdCommandComplete(); break;
    case kCmdMessageAccepted: CmdMessageAccepted(); break;
    case kCmdSetAtn: CmdSetAtn(true); break;
    case kCmdResetAtn: CmdSetAtn(false); break;
    case kCmdSelectAtn: CmdSelectAtn(false); break;
    case kCmdSelectAtnStop: CmdSelectAtn(true); break;
    default: Illegal("not a command of this controller"); break;
    }
}

void Esp::CmdFlushFifo()
{
    if (s_.fifoCount) trace_("FIFO flushed (%u bytes)", s_.fifoCount);
    s_.fifoCount = 0;
}

// The controller's reset is the chip's own: the bus lines belong to the
// target that holds them, and only a bus reset (or the target) lets them go.
void Esp::CmdResetChip()
{
    // The pending step is cancelled and the holder is remembered first, because ResetRegisters
    // sets connected to -1.
    CancelPending();
    int holder = s_.connected;
    ResetRegisters();
    // ResetRegisters zeroed the command register, so it is written again to read back as the
    // reset.
    s_.command = kCmdResetChip;
    if (holder >= 0) {
        s_.connected = holder;
        // The bus phase is taken again from the target, which keeps the bus. ATN stays released,
        // as ResetRegisters left it.
        FollowTarget();
        trace_("controller reset; target %d still holds the bus in %s", holder, scsi::PhaseName(s_.phase));
    } else {
        trace_("controller reset");
    }
}

void Esp::CmdResetBus()
{
    CancelPending();
    for (ScsiDisk* t : targets_)
        if (t) t->BusReset();
    s_.connected = -1;
    s_.atn = false;
    s_.stalled = false;
    SetPhase(Phase::BusFree);
    trace_("SCSI bus reset");
    // The bus-reset interrupt arrives one step later and becomes the pending step. Configuration 1
    // bit 6 suppresses it.
    if (!(s_.written[kConfig1] & kConfig1NoResetIrq)) After(kStepNs, [this] { RaiseInterrupt(kIrqBusReset); });
}

void Esp::CmdSetAtn(bool on)
{
    s_.atn = on;
    trace_("ATN %s", on ? "asserted" : "released");
}

void Esp::CmdSelectAtn(bool stop)
{
    if (s_.connected >= 0) {
        Illegal("selection while a target holds the bus");
        return;
    }
    // Only bits 0-3 are used, so the index always stays inside the 16 targets.
    int id = s_.written[kDestId] & 0x0F;
    s_.seqStep = 0;
    s_.stalled = false;
    ScsiDisk* t = targets_[id];
    if (!t || !t->Select(true)) {
        // The timeout is register 5 in units of 8 us, with 0 meaning 256. At 255 it is 255 × 8,000
        // = 2,040,000 ns.
        uint32_t units = s_.written[kSelTimeout] ? s_.written[kSelTimeout] : 256;
        trace_("selecting id %d: no answer yet", id);
        // connected stays -1, so the time-out interrupt is a disconnect with the bus left free.
        After(units * kSelTimeoutUnitNs, [this] { SelectionTimedOut(); });
        return;
    }
    // The bus is held from now on, so a second selection before the step finishes is illegal.
    s_.connected = id;
    s_.atn = true;
    trace_("selecting id %d with ATN%s", id, stop ? " and stop" : "");
    After(kSelectNs, [this, stop] { FinishSelection(stop); });
}

void Esp::SelectionTimedOut()
{
    trace_("selection time-out");
    SetPhase(Phase::BusFree);
    RaiseInterrupt(kIrqDisconnect);
}

void Esp::FinishSelection(bool stop)
{
    if (DropIfGone()) return;
    ScsiDisk* t = Connected();
    // The first FIFO byte is the identify message. With none, the target stays in message out at
    // step 0.
    if (s_.fifoCount == 0) {  // nothing to identify with: the target waits in message out
        s_.seqStep = 0;
        FollowTarget();
        RaiseInterrupt(kIrqFunctionComplete | kIrqBusService);
        return;
    }
    uint8_t identify = FifoPop();
    s_.atn = stop;
    t->MessageOut(&identify, 1, stop);
    // The sequence step reports how far the selection went: 1 stopped after identify, 2 sent
    // identify but the target left command phase, 3 the CDB was short, and 4 the CDB was sent.
    s_.seqStep = stop ? 1 : 2;
    if (stop || t->GetPhase() != Phase::Command) {
        FollowTarget();
        RaiseInterrupt(kIrqFunctionComplete | kIrqBusService);
        return;
    }
    // The CDB length comes from the opcode at the front of the FIFO. An empty FIFO needs 1 byte,
    // which forces the short-CDB path.
    size_t need = s_.fifoCount ? scsi::CdbLength(s_.fifo[0]) : 1;
    if (s_.fifoCount < need) {
        trace_("FIFO holds %u of %zu CDB bytes: stopping in the command phase", s_.fifoCount, need);
        s_.seqStep = 3;
        FollowTarget();
        RaiseInterrupt(kIrqFunctionComplete | kIrqBusService);
        return;
    }
    // need is at most fifoCount, which is at most 16, so the CDB always fits.
    uint8_t cdb[16];
    for (size_t i = 0; i < need; ++i) cdb[i] = FifoPop();
    if (s_.fifoCount) trace_("%u bytes left in the FIFO after the CDB", s_.fifoCount);
    s_.seqStep = 4;
    SetPhase(Phase::Command);
    // The value Command returns is how long the target holds the command phase.
    EndCommandPhase(t->Command(cdb, need, bridge_.Host() ? bridge_.Host()->Now() : 0));
}

// The target asks for its next phase, after holding the command phase for
// 'hold' (a START UNIT that waits for the motor).
void Esp::EndCommandPhase(uint64_t hold)
{
    // Function complete is added only when the sequence step is 4. Otherwise only bus service is
    // reported.
    uint8_t bits = s_.seqStep == 4 ? uint8_t(kIrqFunctionComplete | kIrqBusService) : kIrqBusService;
    auto end = [this, bits] {
        if (DropIfGone()) return;
        FollowTarget();
        RaiseInterrupt(bits);
    };
    if (hold) {
        trace_("target holds the command phase for %llu ns", (unsigned long long)hold);
        After(hold, end);
    } else {
        // With no hold, the end runs within the current step, so no second event is scheduled.
        end();
    }
}

void Esp::CmdTransferInfo(bool dma)
{
    ScsiDisk* t = Connected();
    if (!t) {
        Illegal("transfer information while disconnected");
        return;
    }
    switch (s_.phase) {
    case Phase::MessageOut: {
        std::vector<uint8_t> bytes(s_.fifo.begin(), s_.fifo.begin() + s_.fifoCount);
        s_.fifoCount = 0;
        // ATN is released when the command starts. A Set ATN, allowed while the step is pending,
        // can still raise it before the bytes go out.
        s_.atn = false;  // dropped before the last byte goes out
        // The step takes 1 us per byte with a minimum of 1 us, so three bytes take 3 us.
        After(kStepNs * std::max<size_t>(1, bytes.size()), [this, t, bytes] {
            if (DropIfGone()) return;
            t->MessageOut(bytes.data(), bytes.size(), s_.atn);
            FollowTarget();
            // Disconnect is raised instead when the message made the target release the bus.
            RaiseInterrupt(s_.connected >= 0 ? kIrqBusService : kIrqDisconnect);
        });
        break;
    }
    case Phase::Command: {
        std::vector<uint8_t> cdb(s_.fifo.begin(), s_.fifo.begin() + s_.fifoCount);
        s_.fifoCount = 0;
        if (cdb.empty()) {
            Illegal("command phase with an empty FIFO");
            return;
        }
        After(kStepNs, [this, t, cdb] {
            if (DropIfGone()) return;
            EndCommandPhase(t->Command(cdb.data(), cdb.size(), bridge_.Host() ? bridge_.Host()->Now() : 0));
        });
        break;
    }
    case Phase::MessageIn:
        After(kStepNs, [this, t] {
            if (DropIfGone()) return;
            // No FollowTarget here, so the phase stays message in until Message Accepted.
            FifoPush(t->MessageInByte());  // ACK stays asserted until message accepted
            RaiseInterrupt(kIrqFunctionComplete);
        });
        break;
    case Phase::Status:
        After(kStepNs, [this, t] {
            if (DropIfGone()) return;
            FifoPush(t->TakeStatus());
            FollowTarget();
            RaiseInterrupt(kIrqBusService);
        });
        break;
    case Phase::DataIn:
    case Phase::DataOut:
        // Only a DMA transfer (0x90) moves data.
        if (dma) StartDataPhase();
        else Illegal("programmed data transfer is not modelled");
        break;
    default: Illegal("no phase to transfer in"); break;
    }
}

void Esp::CmdCommandComplete()
{
    ScsiDisk* t = Connected();
    if (!t || s_.phase != Phase::Status) {
        Illegal("status and message outside the status phase");
        return;
    }
    // Two bus steps, one for status and one for the message, so it takes 2 us.
    After(2 * kStepNs, [this, t] {
        if (DropIfGone()) return;
        FifoPush(t->TakeStatus());
        FifoPush(t->MessageInByte());  // ACK held on the message byte
        FollowTarget();
        RaiseInterrupt(kIrqFunctionComplete);
    });
}

void Esp::CmdMessageAccepted()
{
    ScsiDisk* t = Connected();
    if (!t) {
        Illegal("message accepted while disconnected");
        return;
    }
    if (s_.phase != Phase::MessageIn) {
        // No interrupt and no step are scheduled, so the driver gets no completion for this.
        trace_("message accepted outside message in: nothing to release");
        return;
    }
    After(kStepNs, [this, t] {
        if (DropIfGone()) return;
        // The current ATN is passed so the target can tell the initiator wants to send a message.
        t->MessageAccepted(s_.atn);
        FollowTarget();
        RaiseInterrupt(s_.connected >= 0 ? kIrqBusService : kIrqDisconnect);
    });
}

void Esp::StartDataPhase()
{
    ScsiDisk* t = Connected();
    bool in = s_.phase == Phase::DataIn;
    bool wideSet = s_.written[kConfig3] & kConfig3Wide;
    uint8_t offsetSet = s_.written[kOffset] & 0x0F;
    // The checks run in order, and only the first failing one is traced as the stall reason.
    if (!(s_.sdramControl & kSdramArm)) return Stall("SDRAM side not armed (0x9400 bit 9)");
    // Bit 8 set means SDRAM is the source, which matches data out. The same value in data in is
    // opposite to the bus.
    if (bool(s_.sdramControl & kSdramFromMemory) == in) return Stall("0x9400 direction opposite to the bus phase");
    if (wideSet != t->NegotiatedWide() || offsetSet != t->NegotiatedOffset()) {
        trace_("controller wide %d offset %u, target %d agreed wide %d offset %u", wideSet, offsetSet, t->Id(),
               t->NegotiatedWide(), t->NegotiatedOffset());
        return Stall("transfer settings differ from the target's agreement");
    }
    if (t->TakeHungDataPhase()) return Stall("target stopped handshaking (injected)");
    // The time covers only what can move now: the smaller of the counter and what the target still
    // has. EndDataPhase does the actual copy when the time is up.
    After(DataPhaseNs(*t, std::min<uint64_t>(s_.counter, t->DataLeft())), [this] { EndDataPhase(); });
}

// The bus moves one transfer (a byte, two when wide) a period; the drive's
// media caps the rate whatever the bus agreed.
uint64_t Esp::DataPhaseNs(const ScsiDisk& target, uint64_t bytes)
{
    const uint8_t factor = target.NegotiatedPeriod();
    // Asynchronous is 200 ns per transfer. Synchronous is 50 ns at factor 12, otherwise factor × 4
    // ns, so factor 25 gives 100 ns.
    const uint64_t periodNs = target.NegotiatedOffset() == 0 ? kAsyncTransferNs : factor == 12 ? 50 : uint64_t(factor) * 4;
    const uint64_t width = target.NegotiatedWide() ? 2 : 1;
    // Transfers round up: 513 narrow async bytes take 513 × 200 = 102,600 ns, and wide at 50 ns
    // they take 257 × 50 = 12,850 ns.
    const uint64_t busNs = (bytes + width - 1) / width * periodNs;
    // Media time is rounded up to a whole nanosecond. The slowest of bus, media and a 1 us floor
    // wins.
    const uint64_t mediaNs = (bytes * 1'000'000'000ULL + ScsiDisk::kMediaBytesPerSecond - 1) / ScsiDisk::kMediaBytesPerSecond;
    return std::max({busNs, mediaNs, kStepNs});
}

void Esp::EndDataPhase()
{
    if (DropIfGone()) return;
    ScsiDisk* t = Connected();
    Phase phase = s_.phase;
    bool in = phase == Phase::DataIn;
    uint8_t* memory = memory_.Raw();
    // Each piece stops at this end of the region, so one piece never runs past it.
    uint32_t limit = Sdram::RegionEnd(s_.dmaMode);
    uint64_t moved = 0;
    // Whole pieces up to the next wrap point of SDRAM, straight into or out
    // of the image file.
    while (s_.counter > 0 && t->GetPhase() == phase) {
        // The address is recomputed from the advanced offset each pass. That is where the mode
        // decides whether the next piece wraps.
        uint32_t at = Sdram::Address(s_.dmaBlock, s_.dmaOffset, s_.dmaMode);
        // limit - at is below 2^32, so the narrowed piece size cannot be cut short by the cast.
        uint32_t n = uint32_t(std::min<uint64_t>(s_.counter, limit - at));
        uint32_t done = in ? t->DataIn(memory + at, n) : t->DataOut(memory + at, n);
        s_.counter -= done;
        s_.dmaOffset += done;
        moved += done;
        // A short piece means the target stopped giving or taking data. The rest of the counter is
        // kept for the driver.
        if (done < n) break;
    }
    // Status bit 4 is set only when the whole count moved. A phase change first leaves it clear.
    if (s_.counter == 0) s_.status |= kStatusCountZero;
    trace_("data %s: %llu bytes, counter %llu left", in ? "in" : "out", (unsigned long long)moved,
           (unsigned long long)s_.counter);
    FollowTarget();
    RaiseInterrupt(s_.connected >= 0 ? kIrqBusService : kIrqDisconnect);
}

}  // namespace sim
