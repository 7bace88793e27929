/*
 * Implements the board's 16-bit register file: a plain 64 K-entry store, address ranges taken over
 * by other units, and watches that run after plain writes. Every public access runs under the
 * bridge lock. The status word is computed from the asserted interrupt sources and the other
 * units' status bits. The shared line to the bridge is asserted when an asserted source's bit is
 * also set in the shared mask register. UpdateSharedLine tells the bridge only when that result
 * changes.
 */
#include "board_regs.h"

#include "saa7146.h"

namespace sim {

using namespace board_regs;

namespace {

struct SourceBits {
    uint16_t mask;
    uint16_t statusN;
};

// Gives each source its bit in the shared mask and its active-low bit in the status word. An
// out-of-range value yields zeros.
SourceBits BitsOf(BoardIrqSource source)
{
    switch (source) {
    case BoardIrqSource::TimeCode: return {kMaskTimeCode, kStatusTimeCodeIrqN};
    case BoardIrqSource::Scsi: return {kMaskScsi, kStatusScsiIrqN};
    case BoardIrqSource::Dsp: return {kMaskDsp, kStatusDspIrqN};
    }
    return {0, 0};
}

// All three active-low interrupt bits. SetStatusBits cannot touch them, and Status recomputes them
// on every read.
constexpr uint16_t kAllIrqStatusN = kStatusScsiIrqN | kStatusTimeCodeIrqN | kStatusDspIrqN;

}  // namespace

BoardRegs::BoardRegs(Saa7146& bridge) : bridge_(bridge), store_(0x10000, 0) {}

// Clearing the store also zeroes the shared mask register, so the shared line is dropped if it was
// up. Mapped ranges and watches stay in place.
void BoardRegs::Reset()
{
    std::lock_guard lock(bridge_.Lock());
    std::fill(store_.begin(), store_.end(), 0);
    statusBits_ = 0;
    sources_ = 0;
    trace_("reset");
    UpdateSharedLine();
}

// The per-address index makes this lookup constant time. Addresses wrap to their low 16 bits.
const BoardRegs::Range* BoardRegs::Find(uint32_t address) const
{
    const uint16_t index = rangeOf_[address & 0xFFFF];
    return index == kNoRange ? nullptr : &ranges_[index];
}

void BoardRegs::MapRange(uint32_t first, uint32_t last, ReadFn read, WriteFn write)
{
    std::lock_guard lock(bridge_.Lock());
    // Range indices are kept as uint16_t, with 0xFFFF reserved. Addresses above 0xFFFF are never
    // indexed.
    ranges_.push_back({first, last, std::move(read), std::move(write)});
    // The first range mapped over an address keeps it, as before any index.
    for (uint32_t a = first; a <= last && a <= 0xFFFF; ++a)
        if (rangeOf_[a] == kNoRange) rangeOf_[a] = uint16_t(ranges_.size() - 1);
}

void BoardRegs::WatchRange(uint32_t first, uint32_t last, WriteFn watch)
{
    std::lock_guard lock(bridge_.Lock());
    watches_.push_back({first, last, nullptr, std::move(watch)});
    for (uint32_t a = first; a <= last && a <= 0xFFFF; ++a) watched_[a] = true;
}

// Each source's status bit reads 1 while that source is released. For example, with only SCSI
// asserted (sources_ = 0x2), the SCSI bit 0x1000 reads 0, while 0x0200 and 0x0400 read 1, ORed
// with the other units' bits.
uint16_t BoardRegs::Status() const
{
    uint16_t status = uint16_t(statusBits_ & ~kAllIrqStatusN);
    for (BoardIrqSource s : {BoardIrqSource::TimeCode, BoardIrqSource::Scsi, BoardIrqSource::Dsp}) {
        SourceBits b = BitsOf(s);
        if (!(sources_ & b.mask)) status |= b.statusN;  // active low
    }
    return status;
}

uint16_t BoardRegs::Read(uint32_t address)
{
    std::lock_guard lock(bridge_.Lock());
    address &= 0xFFFF;
    uint16_t value;
    if (address == kStatus) value = Status();
    else if (const Range* r = Find(address); r && r->read) value = r->read(address);
    else value = store_[address];
    trace_("read 0x%04x -> 0x%04x", address, value);
    return value;
}

void BoardRegs::Write(uint32_t address, uint16_t value)
{
    std::lock_guard lock(bridge_.Lock());
    address &= 0xFFFF;
    if (trace_.Enabled()) trace_("write 0x%04x := 0x%04x", address, value);
    if (address == kStatus) return;  // read-only
    // A mapped writer takes the whole write. Nothing reaches the store, the mask check or the
    // watches.
    if (const Range* r = Find(address); r && r->write) {
        r->write(address, value);
        return;
    }
    store_[address] = value;
    // Writing the mask register can raise or drop the line at once. For example, mask 0x2 with
    // SCSI already asserted raises it.
    if (address == kSharedIrqMask) UpdateSharedLine();
    if (!watched_[address]) return;
    for (const Range& w : watches_)
        if (address >= w.first && address <= w.last) w.write(address, value);
}

void BoardRegs::SetSourceAsserted(BoardIrqSource source, bool asserted)
{
    std::lock_guard lock(bridge_.Lock());
    uint16_t bit = BitsOf(source).mask;
    sources_ = asserted ? uint16_t(sources_ | bit) : uint16_t(sources_ & ~bit);
    trace_("source 0x%x %s", bit, asserted ? "asserted" : "released");
    UpdateSharedLine();
}

bool BoardRegs::SourceAsserted(BoardIrqSource source) const
{
    return (sources_ & BitsOf(source).mask) != 0;
}

bool BoardRegs::SharedLineAsserted() const
{
    // For example, sources 0x2 with mask 0x3 asserts the line, while the same sources with mask
    // 0x1 do not.
    return (sources_ & store_[kSharedIrqMask]) != 0;
}

void BoardRegs::SetStatusBits(uint16_t mask, bool set)
{
    std::lock_guard lock(bridge_.Lock());
    // The interrupt bits are stripped, so other units cannot fake or hide a source.
    mask &= uint16_t(~kAllIrqStatusN);
    statusBits_ = set ? uint16_t(statusBits_ | mask) : uint16_t(statusBits_ & ~mask);
}

void BoardRegs::UpdateSharedLine()
{
    bool asserted = SharedLineAsserted();
    // Only changes reach the bridge, which latches on the falling edge.
    if (asserted == lineAsserted_) return;
    lineAsserted_ = asserted;
    bridge_.SetSharedLine(asserted);
}

}  // namespace sim
