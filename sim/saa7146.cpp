#include "saa7146.h"

#include <algorithm>
#include <cstring>

#include "debi.h"

namespace sim {

using namespace saa7146;

namespace {

// Status inputs driven from outside the chip; a master reset leaves them.
constexpr uint32_t kPsrInputs = kPsrFpgasConfigured | kPsrSharedLineHigh | kPsrFieldParityInverted;

// Secondary status bits that an acknowledge of their interrupt clears: a
// driver that looks once a frame still finds an error of the field before.
struct LatchedDetail {
    uint32_t isr;
    uint32_t ssr;
};
constexpr LatchedDetail kLatchedDetails[] = {{kIrqCaptureOverflow, kSsrCaptureOverflow}};

void Put16(std::array<uint8_t, 256>& a, uint32_t at, uint16_t v)
{
    a[at] = uint8_t(v);
    a[at + 1] = uint8_t(v >> 8);
}
void Put32(std::array<uint8_t, 256>& a, uint32_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) a[at + i] = uint8_t(v >> (8 * i));
}

// MC1/MC2: bits 16-31 say which of bits 0-15 the write changes.
uint32_t MaskedWrite(uint32_t old, uint32_t value)
{
    uint32_t enable = value >> 16;
    return (old & ~enable) | (value & enable & 0xFFFF);
}

}  // namespace

Saa7146::Saa7146(BridgeIds ids) : ids_(ids)
{
    ResetConfig();
    ResetRegisters(false);
    for (uint32_t i = 0; i < kBarSize / 4; ++i) UpdatePlain(i);
}

void Saa7146::UpdatePlain(uint32_t index)
{
    const uint32_t offset = index * 4;
    const bool control = offset == kIer || offset == kIsr || offset == kPsr || offset == kSsr || offset == kMc1 ||
                         offset == kMc2;
    uint8_t plain = 0;
    if (!readHooks_[index]) plain |= kReadPlain;
    if (!writeHooks_[index] && !control) plain |= kWritePlain;
    plain_[index].store(plain, std::memory_order_release);
}

void Saa7146::Attach(hw::Host* host)
{
    std::lock_guard lock(mutex_);
    host_ = host;
}

void Saa7146::Reset()
{
    std::lock_guard lock(mutex_);
    trace_("power-on reset");
    ResetConfig();
    ResetRegisters(false);
    UpdateLine();
}

void Saa7146::ResetConfig()
{
    config_.fill(0);
    configWriteMask_.fill(0);
    Put16(config_, 0x00, kVendorId);
    Put16(config_, 0x02, kDeviceId);
    Put16(config_, 0x04, 0x0006);           // memory space and bus master, as the BIOS leaves them
    Put16(config_, 0x06, 0x0280);           // medium DEVSEL, fast back-to-back capable
    config_[0x08] = ids_.revision;
    config_[0x09] = uint8_t(kClassCode);
    config_[0x0A] = uint8_t(kClassCode >> 8);
    config_[0x0B] = uint8_t(kClassCode >> 16);
    config_[0x0D] = ids_.latencyTimer;
    Put16(config_, 0x2C, ids_.subsystemVendor);
    Put16(config_, 0x2E, ids_.subsystemId);
    config_[0x3D] = 1;                      // INTA#
    config_[0x3E] = 0x0F;                   // min grant
    config_[0x3F] = 0x26;                   // max latency

    Put16(configWriteMask_, 0x04, 0x0146);  // memory, bus master, parity, SERR
    configWriteMask_[0x0C] = 0xFF;          // cache line size
    configWriteMask_[0x0D] = 0xFF;          // latency timer
    Put32(configWriteMask_, 0x10, kBar0Mask);  // 512-byte memory BAR, 32-bit, not prefetchable
    configWriteMask_[0x3C] = 0xFF;          // interrupt line
}

void Saa7146::ResetRegisters(bool keepInputs)
{
    uint32_t inputs = keepInputs ? (psr_ & kPsrInputs) : (kPsrSharedLineHigh | kPsrFieldParityInverted);
    for (auto& word : active_) word = 0;
    for (auto& word : written_) word = 0;
    ier_ = 0;
    isr_ = 0;
    psr_ = inputs;
    ssr_ = 0;
    mc1_ = kMc1MasterResetN;
    mc2_ = 0;
    for (auto& hook : resetHooks_) hook();
}

void Saa7146::SetSubsystemIds(uint16_t vendor, uint16_t id)
{
    std::lock_guard lock(mutex_);
    ids_.subsystemVendor = vendor;
    ids_.subsystemId = id;
    Put16(config_, 0x2C, vendor);
    Put16(config_, 0x2E, id);
}

void Saa7146::SetRevision(uint8_t revision)
{
    std::lock_guard lock(mutex_);
    ids_.revision = revision;
    config_[0x08] = revision;
}

void Saa7146::ConfigRead(uint32_t offset, void* data, uint32_t length)
{
    std::lock_guard lock(mutex_);
    auto* out = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        out[i] = offset + i < config_.size() ? config_[offset + i] : 0xFF;
}

void Saa7146::ConfigWrite(uint32_t offset, const void* data, uint32_t length)
{
    std::lock_guard lock(mutex_);
    auto* in = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length && offset + i < config_.size(); ++i) {
        uint32_t at = offset + i;
        uint8_t mask = configWriteMask_[at];
        config_[at] = uint8_t((config_[at] & ~mask) | (in[i] & mask));
    }
    trace_("config write 0x%02x len %u", offset, length);
}

void Saa7146::TraceOutsideRead(int bar, uint32_t offset)
{
    trace_("read outside the register window: bar %d offset 0x%x", bar, offset);
}

void Saa7146::TraceOutsideWrite(int bar, uint32_t offset)
{
    trace_("write outside the register window: bar %d offset 0x%x", bar, offset);
}

[[gnu::always_inline]] inline uint32_t Saa7146::ShadowGroup(uint32_t offset)
{
    if (offset <= 0x14) return kUploadDma1;
    if (offset >= 0x18 && offset <= 0x2C) return kUploadDma2;
    if (offset >= 0x30 && offset <= 0x44) return kUploadDma3;
    if (offset == 0x58) return kUploadBrs;
    if (offset >= 0x5C && offset <= 0x64) return kUploadHpsVertical;
    if (offset >= 0x68 && offset <= 0x78) return kUploadHpsHorizontal;
    if (offset >= kDebiConfig && offset <= kDebiAd) return kUploadDebi;
    if (offset == kI2cTransfer || offset == kI2cStatus) return kUploadI2c;
    return 0;
}

[[gnu::always_inline]] inline void Saa7146::WritePlain(uint32_t offset, uint32_t value)
{
    const uint32_t i = offset / 4;
    written_[i] = value;
    if (ShadowGroup(offset) == 0) {
        uint32_t fields = offset == kPciBtV1 ? kPciBtV1Fields : offset == kPciBtA ? kPciBtAFields : ~0u;
        active_[i] = value & fields;
    }
}

[[gnu::always_inline]] inline void Saa7146::WriteMc2(uint32_t value)
{
    uint32_t next = MaskedWrite(mc2_, value);
    uint32_t strobes = next & kUploadStrobes;
    mc2_ = next & ~kUploadStrobes;
    if (trace_.Enabled()) trace_("MC2 := 0x%04x, upload 0x%03x", uint32_t(mc2_), strobes);
    if (strobes) Upload(strobes);
}

[[gnu::always_inline]] inline void Saa7146::Upload(uint32_t strobes)
{
    // Each group is one run of registers; uploads are on the programmed-access
    // path, so each group's registers are listed once instead of looked for.
    struct Group {
        uint8_t count = 0;
        uint8_t index[kBarSize / 4];
    };
    static const std::array<Group, 11> groups = [] {
        std::array<Group, 11> g{};
        for (uint32_t offset = 0; offset < kBarSize; offset += 4)
            for (uint32_t bit = 0; bit < 11; ++bit)
                if (ShadowGroup(offset) == (1u << bit)) g[bit].index[g[bit].count++] = uint8_t(offset / 4);
        return g;
    }();
    for (uint32_t left = strobes & kUploadStrobes; left != 0; left &= left - 1) {
        const uint32_t bit = uint32_t(__builtin_ctz(left));
        const Group& group = groups[bit];
        for (uint32_t i = 0; i < group.count; ++i) active_[group.index[i]] = written_[group.index[i]];
        ++uploadCounts_[bit];
        if (debi_ != nullptr && (1u << bit) == kUploadDebi)
            debi_->OnUpload();
        else if (uploadHooks_[bit])
            uploadHooks_[bit]();
    }
}

// A read of PSR while the DEBI unit is busy: the read's bus time counts
// towards the transfer, which ends once it has run its course.
[[gnu::always_inline]] inline void Debi::OnStatusRead()
{
    if (!s_.busy) return;
    s_.creditNs += debi::kStatusReadClocks * debi::kPciClockNs;
    hw::Host* host = bridge_.Host();
    if (!host || host->Time() + s_.creditNs >= s_.endNs) FinishAtStatusRead();
}

[[gnu::always_inline]] inline uint32_t Saa7146::ReadRegister(int bar, uint32_t offset, int size)
{
    // A register no unit watches is read as it stands, without waiting for
    // the board's work to let go of the lock: the read changes nothing.
    bool plain = bar == 0 && offset < kBarSize &&
                 (plain_[offset / 4].load(std::memory_order_acquire) & kReadPlain) != 0;
    // PSR while the DEBI unit is busy: the unit counts the read's bus time
    // and may end its transfer, under the lock. An idle unit (its busy bit
    // clear) has nothing to bring up to date.
    const bool debiStatus = plain && (offset & ~3u) == kPsr && debi_ != nullptr && (psr_ & kPsrDebiBusy) != 0;
    if (debiStatus) plain = false;
    std::unique_lock<FairRecursiveMutex> lock(mutex_, std::defer_lock);
    if (!plain) lock.lock();
    if (bar != 0 || offset >= kBarSize) {
        TraceOutsideRead(bar, offset);
        return 0xFFFFFFFF;
    }
    if (debiStatus) debi_->OnStatusRead();
    if (!plain && readHooks_[offset / 4]) readHooks_[offset / 4]();
    uint32_t value = Read32(offset & ~3u) >> (8 * (offset & 3));
    if (size == 1) value &= 0xFF;
    else if (size == 2) value &= 0xFFFF;
    return value;
}

[[gnu::always_inline]] inline void Saa7146::WriteRegister(int bar, uint32_t offset, uint32_t value, int size)
{
    // A whole-word write of a register with no unit behind it and no effect
    // of its own (a shadow register, a plain one) only stores the word.
    if (bar == 0 && offset < kBarSize && size == 4 && (offset & 3) == 0 && !trace_.Enabled() &&
        (plain_[offset / 4].load(std::memory_order_acquire) & kWritePlain) != 0) {
        WritePlain(offset, value);
        return;
    }
    std::lock_guard lock(mutex_);
    if (bar != 0 || offset >= kBarSize) {
        TraceOutsideWrite(bar, offset);
        return;
    }
    if (offset == kMc2 && size == 4) {
        WriteMc2(value);  // every programmed DEBI access starts with it
        return;
    }
    uint32_t shift = 8 * (offset & 3);
    uint32_t bytes = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    Write32(offset & ~3u, (value << shift) & (bytes << shift), bytes << shift);
}

void Saa7146::Write32(uint32_t offset, uint32_t value, uint32_t byteMask)
{
    auto merge = [&](uint32_t old) { return (old & ~byteMask) | (value & byteMask); };
    if (offset == kMc2) {
        WriteMc2(value);
        return;
    }
    switch (offset) {
    case kIer:
        ier_ = merge(ier_);
        if (trace_.Enabled()) trace_("IER := 0x%08x", uint32_t(ier_));
        UpdateLine();
        return;
    case kIsr:
        isr_ &= ~value;
        for (const LatchedDetail& d : kLatchedDetails)
            if (value & d.isr) ssr_ &= ~d.ssr;
        if (trace_.Enabled()) trace_("ISR clear 0x%08x -> 0x%08x", value, uint32_t(isr_));
        UpdateLine();
        return;
    case kPsr:
    case kSsr:
        trace_("write to read-only status 0x%03x ignored", offset);
        return;
    case kMc1: {
        uint32_t next = MaskedWrite(mc1_, value);
        if (!(next & kMc1MasterResetN)) {
            // Held in reset: the window returns to its power-on state; the
            // write's own bits still land in MC1.
            trace_("master reset");
            ResetRegisters(true);
            UpdateLine();
        }
        mc1_ = next;
        trace_("MC1 := 0x%04x", uint32_t(mc1_));
        // The DMA units behind the bridge follow their enable bits.
        if (auto& hook = writeHooks_[kMc1 / 4]) hook(mc1_);
        return;
    }
    default:
        break;
    }
    uint32_t i = offset / 4;
    WritePlain(offset, merge(written_[i]));
    if (trace_.Enabled())
        trace_("reg 0x%03x := 0x%08x%s", offset, uint32_t(written_[i]), ShadowGroup(offset) ? " (shadow)" : "");
    if (auto& hook = writeHooks_[i]) hook(written_[i]);
}

void Saa7146::AttachDebi(Debi* debi)
{
    std::lock_guard lock(mutex_);
    debi_ = debi;
}

void Saa7146::OnUpload(uint32_t strobe, std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    for (uint32_t bit = 0; bit < 16; ++bit)
        if (strobe == (1u << bit)) uploadHooks_[bit] = std::move(hook);
}

void Saa7146::OnRegisterRead(uint32_t offset, std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    readHooks_[(offset % kBarSize) / 4] = std::move(hook);
    UpdatePlain((offset % kBarSize) / 4);
}

void Saa7146::OnRegisterWrite(uint32_t offset, std::function<void(uint32_t)> hook)
{
    std::lock_guard lock(mutex_);
    // Several units may follow one register (MC1: the audio and BRS DMA): each hears every write.
    const uint32_t index = (offset % kBarSize) / 4;
    auto& slot = writeHooks_[index];
    if (!slot || !hook) {  // an empty hook takes the register's hooks away
        slot = std::move(hook);
    } else {
        slot = [first = std::move(slot), second = std::move(hook)](uint32_t value) {
            first(value);
            second(value);
        };
    }
    UpdatePlain(index);
}

void Saa7146::OnRegistersReset(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    resetHooks_.push_back(std::move(hook));
}

uint32_t Saa7146::UploadCount(uint32_t strobe) const
{
    std::lock_guard lock(mutex_);
    for (uint32_t bit = 0; bit < 16; ++bit)
        if (strobe == (1u << bit)) return uploadCounts_[bit];
    return 0;
}

uint32_t Saa7146::Active(uint32_t offset) const
{
    std::lock_guard lock(mutex_);
    return const_cast<Saa7146*>(this)->Read32(offset & ~3u);
}

uint32_t Saa7146::Written(uint32_t offset) const
{
    std::lock_guard lock(mutex_);
    switch (offset & ~3u) {
    case kIer: return ier_;
    case kMc1: return mc1_;
    case kMc2: return mc2_;
    default: return written_[(offset & ~3u) / 4];
    }
}

void Saa7146::SetActive(uint32_t offset, uint32_t value)
{
    std::lock_guard lock(mutex_);
    SetActiveHeld(offset, value);
}

void Saa7146::SetActiveHeld(uint32_t offset, uint32_t value)
{
    active_[(offset & ~3u) / 4] = value;
    if (trace_.Enabled()) trace_("reg 0x%03x <- 0x%08x (unit)", offset, value);
}

void Saa7146::ClearMainControl1(uint32_t bits)
{
    std::lock_guard lock(mutex_);
    mc1_ &= ~bits;
    trace_("MC1 := 0x%04x (unit)", uint32_t(mc1_));
}

void Saa7146::RaiseStatus(uint32_t isrBits)
{
    std::lock_guard lock(mutex_);
    RaiseStatusHeld(isrBits);
}

void Saa7146::StatusRaisedHeld(uint32_t isrBits)
{
    if (trace_.Enabled()) trace_("ISR latch 0x%08x -> 0x%08x", isrBits, uint32_t(isr_));
    UpdateLine();
}

void Saa7146::SetPrimaryStatus(uint32_t mask, bool set)
{
    std::lock_guard lock(mutex_);
    psr_ = set ? (psr_ | mask) : (psr_ & ~mask);
}

void Saa7146::SetSecondaryStatus(uint32_t mask, bool set)
{
    std::lock_guard lock(mutex_);
    ssr_ = set ? (ssr_ | mask) : (ssr_ & ~mask);
}

void Saa7146::SetSharedLine(bool asserted)
{
    std::lock_guard lock(mutex_);
    bool wasAsserted = !(psr_ & kPsrSharedLineHigh);
    if (asserted == wasAsserted) return;
    SetPrimaryStatus(kPsrSharedLineHigh, !asserted);
    trace_("shared line %s", asserted ? "low (asserted)" : "high");
    if (asserted) RaiseStatus(kIrqSharedLine);
}

void Saa7146::SetFieldParity(int parity)
{
    SetPrimaryStatus(kPsrFieldParityInverted, parity == 0);
}

void Saa7146::UpdateLine()
{
    bool level = (isr_ & ier_) != 0;
    if (level == line_) return;
    line_ = level;
    trace_("INTA# %s", level ? "asserted" : "deasserted");
    if (host_) host_->SetInterruptLine(identity_, level);
}

// Defined after the access paths they inline.
hw::RegisterPort Saa7146::Registers(int /*bar*/)
{
    return {this,
            [](void* device, int bar, uint32_t offset, int size) {
                return static_cast<Saa7146*>(device)->ReadRegister(bar, offset, size);
            },
            [](void* device, int bar, uint32_t offset, uint32_t value, int size) {
                static_cast<Saa7146*>(device)->WriteRegister(bar, offset, value, size);
            }};
}

uint32_t Saa7146::MmioRead(int bar, uint32_t offset, int size) { return ReadRegister(bar, offset, size); }

void Saa7146::MmioWrite(int bar, uint32_t offset, uint32_t value, int size)
{
    WriteRegister(bar, offset, value, size);
}

}  // namespace sim
