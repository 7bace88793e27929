/*
 * Runs the bridge's DEBI engine against the board's registers and SDRAM window. An upload decodes
 * DEBI_COMMAND, moves immediate and register-block data at once, and records a window block's
 * position so its bytes move when it ends. Each transfer gets an end time from TransferNs. Finish
 * ends it: a status read, Busy, the next upload or a scheduled event (only when IER enables done)
 * calls it, or the upload itself when there is no host. All engine state lives in s_, and the
 * public entry points take the bridge's lock around it.
 */
#include "debi.h"

#include <algorithm>
#include <cstring>

#include "board_regs.h"
#include "saa7146.h"
#include "sdram.h"

namespace sim {

using namespace debi;

namespace {

// The window's bounds are both inclusive, so 0x93FF is still in the window.
bool InWindow(uint32_t address) { return address >= kWindowFirst && address <= kWindowLast; }

}  // namespace

uint64_t debi::TransferNs(uint32_t config, uint32_t bytes, bool window)
{
    // Bytes round up to 16-bit bus cycles. With config 0x008A0000 the time-out field is 2, so 2
    // bytes take (4 + 1 x 4) x 30 = 240 ns; 4096 bytes through the window take (4 + 2048 x 2) x 30
    // = 123,000 ns.
    uint64_t cycles = (uint64_t(bytes) + 1) / 2;
    uint64_t perCycle = window ? kWindowWordClocks : 2 + ((config >> kConfigTimeoutShift) & kConfigTimeoutMask);
    return (kStartClocks + cycles * perCycle) * kPciClockNs;
}

int debi::WindowLayout(uint16_t modeRegister)
{
    // Bits 10-13 come down to a 4-bit pattern, and only the five listed patterns name a layout.
    switch ((modeRegister & kWindowModeBits) >> 10) {
    case 0b0000: return 0;
    case 0b0010: return 1;
    case 0b1010: return 2;
    case 0b0011: return 101;
    case 0b0111: return 102;
    default: return -1;
    }
}

Debi::Debi(Saa7146& bridge, BoardRegs& regs, Sdram& sdram)
    : bridge_(bridge), regs_(regs), sdram_(sdram), staging_(kMaxBlockBytes + 1, 0)
{
    bridge_.AttachDebi(this);
    bridge_.OnRegistersReset([this] { OnBridgeReset(); });
    // A block register write moves the pointer to that block's start. Reads return the last value
    // written, not the pointer as later transfers advance it.
    regs_.MapRange(
        kWindowBlock, kWindowBlock, [this](uint32_t) { return s_.blockRegister; },
        [this](uint32_t, uint16_t value) {
            s_.blockRegister = value;
            s_.windowBlock = value;
            s_.windowOffset = 0;
            trace_("window at block %u", value);
        });
    regs_.MapRange(
        kWindowMode, kWindowMode, [this](uint32_t) { return s_.modeRegister; },
        [this](uint32_t, uint16_t value) {
            s_.modeRegister = value;
            trace_("window mode register 0x%04x (layout %d)", value, WindowLayout(value));
        });
}

void Debi::Reset()
{
    std::lock_guard lock(bridge_.Lock());
    Abort();
    // The sequence survives the reset, so an end event numbered before it cannot match a transfer
    // started after it.
    uint32_t sequence = s_.sequence;
    s_ = State{};
    s_.sequence = sequence;
    trace_("reset");
}

void Debi::OnBridgeReset()
{
    // The bridge's window went back to power-on: a transfer in flight is cut
    // off without a done status. The board side keeps its window.
    if (s_.busy) trace_("transfer cut off by a bridge reset");
    // Abort clears busy without latching done and without clearing the bridge's held busy bit.
    Abort();
}

void Debi::Abort()
{
    // A transfer cut off has moved its bytes, as one that ran its course.
    if (s_.windowMovePending) {
        // The bytes move when the transfer ends, at whatever looks at it
        // first; the model's work, timed apart from the driver that looked.
        hw::Host* host = bridge_.Host();
        const uint64_t begun = host ? host->ModelWorkBegin() : 0;
        MoveWindowBytes();
        if (host) host->ModelWorkEnd(begun);
    }
    if (s_.timerId != 0) {
        if (hw::Host* host = bridge_.Host()) host->Cancel(s_.timerId);
        s_.timerId = 0;
    }
    s_.busy = false;
}

void Debi::EnableAccessLog(bool on)
{
    std::lock_guard lock(bridge_.Lock());
    logging_ = on;
    if (on) log_.reserve(1024);
}

void Debi::SetWindowStateMachineStuck(bool stuck)
{
    regs_.SetStatusBits(kStatusWindowBusy, stuck);
}

void Debi::LoseBlockDoneStatus(int n)
{
    std::lock_guard lock(bridge_.Lock());
    s_.lostDoneLeft = n;
}

void Debi::HangAfterWriteTo(uint32_t address)
{
    std::lock_guard lock(bridge_.Lock());
    s_.hangAfter = address;
}

void Debi::ReleaseHang()
{
    std::lock_guard lock(bridge_.Lock());
    s_.hung = false;
    // While a transfer is still in flight the held busy bit stays, and Finish later drops it
    // because hung is now false.
    if (!s_.busy) bridge_.SetDebiBusyHeld(false);
    trace_("released");
}

// Inline in its callers: a programmed access ends here on its status read.
[[gnu::always_inline]] inline void Debi::Finish()
{
    // Finish runs once per transfer: the timer, a status read and the next upload may each reach
    // it, and all but the first return here.
    if (!s_.busy) return;
    s_.busy = false;
    if (s_.windowMovePending) MoveWindowBytes();
    if (s_.timerId != 0) {
        if (hw::Host* host = bridge_.Host()) host->Cancel(s_.timerId);
        s_.timerId = 0;
    }
    // An injected hang keeps PSR busy set after the transfer itself is over.
    bridge_.SetDebiBusyHeld(s_.hung);
    if (s_.loseDone) {
        s_.loseDone = false;
        trace_("idle, done status lost (injected)");
        return;
    }
    // Done latches whether its interrupt is enabled or not, as every source does.
    bridge_.RaiseStatusHeld(saa7146::kIrqDebiDone);
    if (trace_.Enabled()) trace_("idle, done latched");
}

bool Debi::Busy()
{
    std::lock_guard lock(bridge_.Lock());
    if (s_.busy) {
        hw::Host* host = bridge_.Host();
        // Status-read credit counts as elapsed bus time. Without a host the transfer is already
        // over.
        if (!host || host->Time() + s_.creditNs >= s_.endNs) Finish();
    }
    return s_.busy;
}

void Debi::FinishAtStatusRead() { Finish(); }

[[gnu::always_inline]] inline void Debi::Immediate(uint32_t address, uint32_t count, bool read)
{
    // A write takes its data from DEBI_AD; a read builds it up from zero.
    uint32_t data = read ? 0 : bridge_.ActiveHeld(saa7146::kDebiAd);
    if (InWindow(address)) {
        uint8_t bytes[4];
        std::memcpy(bytes, &data, 4);
        WindowImmediate(bytes, count, read);
        std::memcpy(&data, bytes, 4);
    } else {
        // Count 3 at 0x1000 writes 0x1000 with mask 0xFFFF, then 0x1002 with mask 0x00FF, since
        // only one byte is left. Addresses wrap at 16 bits.
        for (uint32_t i = 0; 2 * i < count; ++i) {
            uint32_t at = (address + 2 * i) & 0xFFFF;
            uint16_t mask = count - 2 * i == 1 ? 0x00FF : 0xFFFF;
            if (read) {
                data |= uint32_t(regs_.Read(at) & mask) << (16 * i);
            } else {
                regs_.Write(at, uint16_t(data >> (16 * i)) & mask);
            }
        }
    }
    // Count 4 is skipped because a 32-bit shift would be undefined.
    if (count < 4) data &= (1u << (8 * count)) - 1;
    if (read) bridge_.SetActiveHeld(saa7146::kDebiAd, data);
    if (trace_.Enabled())
        trace_("%s 0x%04x %s 0x%0*x", read ? "read" : "write", address, read ? "->" : ":=", int(2 * count), data);
}

void Debi::OnUpload()
{
    uint32_t command = bridge_.ActiveHeld(saa7146::kDebiCommand);
    uint32_t count = command >> kCommandCountShift;
    // A zero count returns before logging, so the access log holds no entry for it.
    if (count == 0) {
        trace_("upload without a transfer (command 0x%08x)", command);
        return;
    }
    hw::Host* host = bridge_.Host();
    uint64_t now = host ? host->Time() : 0;
    // A transfer whose time has already run out ends here, so a back-to-back upload is not refused
    // as busy.
    if (s_.busy && (!host || now + s_.creditNs >= s_.endNs)) Finish();

    uint32_t config = bridge_.ActiveHeld(saa7146::kDebiConfig);
    uint32_t page = bridge_.ActiveHeld(saa7146::kDebiPage);
    uint32_t ad = bridge_.ActiveHeld(saa7146::kDebiAd);
    uint32_t address = command & 0xFFFF;
    bool read = (command & kCommandRead) != 0;
    bool window = InWindow(address);
    uint64_t duration = TransferNs(config, count, window);

    // A refused upload changes only the counter and the log; a transfer in flight keeps going.
    bool refused = s_.busy || count > kMaxBlockBytes;
    if (refused) {
        ++stats_.refused;
        trace_("%s refused: command 0x%08x", s_.busy ? "upload while busy" : "block too long", command);
    } else {
        if (config & kConfigSwapMask) trace_("byte swapping 0x%x not modelled", (config & kConfigSwapMask) >> 20);
        s_.busy = true;
        ++s_.sequence;
        s_.endNs = now + duration;
        s_.creditNs = 0;
        // Only a transfer whose end someone waits for costs a timed event;
        // any other ends (and latches done) when it is next looked at.
        s_.timedEnd = (bridge_.Ier() & saa7146::kIrqDebiDone) != 0;
        bridge_.SetDebiBusyHeld(true);
        if (count <= 4) {
            ++stats_.immediates;
            Immediate(address, count, read);
            // The hang injection fires only on an immediate write. The address is compared as
            // int64_t, so the -1 default never matches.
            if (!read && int64_t(address) == s_.hangAfter) {
                s_.hung = true;
                s_.hangAfter = -1;
                trace_("hung after the write to 0x%04x (injected)", address);
            }
            // For a read, the log keeps the data that came back rather than the value DEBI_AD held
            // before.
            if (read) ad = bridge_.ActiveHeld(saa7146::kDebiAd);
        } else {
            ++stats_.blocks;
            stats_.blockBytes += count;
            // Lost done statuses are used up only by block transfers, window blocks included.
            if (s_.lostDoneLeft > 0) {
                --s_.lostDoneLeft;
                s_.loseDone = true;
            }
            if (window) {
                StartWindowTransfer(page, ad, count, read);
            } else {
                // The block moves inside the driver's register write: the model's work, timed apart.
                const uint64_t begun = host ? host->ModelWorkBegin() : 0;
                Block(address, count, read, page, ad, (config & kConfigIncrement) != 0);
                if (host) host->ModelWorkEnd(begun);
            }
        }
        if (!host) {
            Finish();
        } else if (s_.timedEnd) {
            // The event captures the sequence, so an end event from an aborted or earlier transfer
            // finds a different number and does nothing.
            uint32_t sequence = s_.sequence;
            s_.timerId = host->Schedule(s_.endNs, [this, sequence] {
                std::lock_guard lock(bridge_.Lock());
                if (s_.busy && s_.sequence == sequence) {
                    s_.timerId = 0;
                    Finish();
                }
            });
        }
    }
    if (logging_) log_.push_back({now, config, command, page, ad, duration, refused});
}

template <class F>
void Debi::ForEachHostRun(uint32_t page, uint32_t ad, uint32_t count, F&& piece)
{
    // Without the MMU bit, DEBI_AD is one contiguous bus range.
    if (!(page & kPageMmu)) {
        piece(ad, 0u, count);
        return;
    }
    hw::Host* host = bridge_.Host();
    uint32_t table = page & ~0xFFFu;
    for (uint32_t offset = 0; offset < count;) {
        // The linear address is masked to 22 bits, so the table index is bits 12-21. With ad
        // 0x1F00 and count 0x300, the runs are 0x100 bytes from entry 1, then 0x200 from entry 2.
        uint32_t linear = (ad + offset) & 0x3FFFFF;
        uint32_t inPage = linear & 0xFFF;
        uint32_t n = std::min(count - offset, 0x1000 - inPage);
        uint32_t entry = 0xFFFFFFFF;
        // An unreadable entry leaves 0xFFFFFFFF in place, so the run still goes to that page's
        // address and the transfer continues.
        if (!host || !host->DmaRead(table + 4 * (linear >> 12), &entry, 4)) {
            ++stats_.hostFaults;
            trace_("page table entry %u at 0x%08x not readable", linear >> 12, table + 4 * (linear >> 12));
        }
        piece((entry & ~0xFFFu) + inPage, offset, n);
        offset += n;
    }
}

void Debi::Block(uint32_t address, uint32_t count, bool read, uint32_t page, uint32_t ad, bool increment)
{
    hw::Host* host = bridge_.Host();
    uint8_t* staging = staging_.data();
    // A step of 0 sends every word to the same register, as for a port.
    uint32_t step = increment ? 2 : 0;
    auto hostFault = [&](uint32_t bus, uint32_t n) {
        ++stats_.hostFaults;
        trace_("host memory 0x%08x (+%u) not mapped", bus, n);
    };
    if (!read) {
        ForEachHostRun(page, ad, count, [&](uint32_t bus, uint32_t offset, uint32_t n) {
            // Host bytes are staged first, then fed to the registers as little-endian words.
            if (!host || !host->DmaRead(bus, staging + offset, n)) hostFault(bus, n);
        });
        for (uint32_t i = 0, at = address; i < count; i += 2, at = (at + step) & 0xFFFF) {
            // An odd last byte is written alone as the word's low byte.
            uint16_t word = count - i == 1 ? staging[i] : uint16_t(staging[i] | staging[i + 1] << 8);
            regs_.Write(at, word);
        }
    } else {
        for (uint32_t i = 0, at = address; i < count; i += 2, at = (at + step) & 0xFFFF) {
            uint16_t word = regs_.Read(at);
            staging[i] = uint8_t(word);
            // On a read the odd last byte takes only the low half of the register word.
            if (count - i > 1) staging[i + 1] = uint8_t(word >> 8);
        }
        ForEachHostRun(page, ad, count, [&](uint32_t bus, uint32_t offset, uint32_t n) {
            if (!host || !host->DmaWrite(bus, staging + offset, n)) hostFault(bus, n);
        });
    }
    trace_("block %s 0x%04x%s, %u bytes, host 0x%08x%s", read ? "read" : "write", address,
           increment ? " incrementing" : "", count, ad, (page & kPageMmu) ? " paged" : "");
}

int Debi::WindowLayoutForTransfer()
{
    int layout = WindowLayout(s_.modeRegister);
    if (layout < 0) {
        trace_("window mode register 0x%04x names no layout: linear", s_.modeRegister);
        // An unknown pattern is treated as linear for this transfer; the register keeps its value.
        layout = 0;
    }
    return layout;
}

void Debi::AdvanceWindow(uint32_t bytes, int layout)
{
    // Keep the pointer as (block, offset inside it) in the layout's own range,
    // so it never overflows however long the window streams.
    uint64_t offset = uint64_t(s_.windowOffset) + bytes;
    // Bytes past the block size carry into the block number, and the block wraps at the region's
    // block count. With 512-byte blocks, offset 500 plus 100 bytes gives the next block at offset
    // 88.
    uint64_t block = s_.windowBlock + offset / Sdram::kBlockSize;
    s_.windowOffset = uint32_t(offset % Sdram::kBlockSize);
    s_.windowBlock = uint32_t(block % Sdram::RegionOf(uint32_t(layout)).blocks);
}

void Debi::StartWindowTransfer(uint32_t page, uint32_t ad, uint32_t count, bool read)
{
    int layout = WindowLayoutForTransfer();
    // The pointer and layout are captured before the advance: the copy later starts here, while
    // the next transfer continues after this one.
    s_.windowMove = {page, ad, count, s_.windowBlock, s_.windowOffset, layout, read};
    s_.windowMovePending = true;
    trace_("window %s, %u bytes at block %u+%u layout %d, host 0x%08x%s", read ? "read" : "write", count,
           s_.windowBlock, s_.windowOffset, layout, ad, (page & kPageMmu) ? " paged" : "");
    // The pointer moves at the start even though the bytes move at the end.
    AdvanceWindow(count, layout);
}

void Debi::MoveWindowBytes()
{
    // Pending is cleared first, so a later Finish or Abort does not copy the same bytes twice.
    s_.windowMovePending = false;
    const State::WindowMove& w = s_.windowMove;
    hw::Host* host = bridge_.Host();
    const uint32_t mode = uint32_t(w.layout);
    // Host and SDRAM meet directly: each run stops at a host page and at the
    // point where the layout wraps.
    const uint32_t limit = Sdram::RegionEnd(mode);
    uint8_t* raw = sdram_.Raw();
    ForEachHostRun(w.page, w.ad, w.count, [&](uint32_t bus, uint32_t offset, uint32_t n) {
        for (uint32_t done = 0; done < n;) {
            uint32_t at = Sdram::Address(w.block, w.offset + offset + done, mode);
            // Each piece stops at the region's end; the next loop asks Sdram::Address again for
            // where the rest goes.
            uint32_t m = std::min(n - done, limit - at);
            // A window read is board to host, so SDRAM bytes go out through DmaWrite; a write
            // fills SDRAM through DmaRead.
            bool ok = host && (w.read ? host->DmaWrite(bus + done, raw + at, m) : host->DmaRead(bus + done, raw + at, m));
            if (!ok) {
                ++stats_.hostFaults;
                trace_("host memory 0x%08x (+%u) not mapped", bus + done, m);
            }
            done += m;
        }
    });
}

void Debi::WindowImmediate(uint8_t* data, uint32_t count, bool read)
{
    int layout = WindowLayoutForTransfer();
    // Immediate window data moves now, at the current pointer, with no deferred copy.
    if (read) sdram_.Read(s_.windowBlock, uint32_t(layout), s_.windowOffset, data, count);
    else sdram_.Write(s_.windowBlock, uint32_t(layout), s_.windowOffset, data, count);
    AdvanceWindow(count, layout);
}

}  // namespace sim
