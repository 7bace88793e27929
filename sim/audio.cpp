/*
 * Simulates the board's audio in ticks of 240 frames run as host events. MC1 and interface-control
 * writes start and stop the three DMA channels, and while an interface is on with a channel
 * running a tick stays scheduled from a timing anchor. Each tick reads slot lists and DSP
 * coefficients once, pulls play samples through each channel's one-page cache, equalises and mixes
 * them, feeds the record channel and publishes the DMA addresses. DSP words and codec accesses
 * come through mapped registers, apart from the tick.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "include/zar_audio_hw.h"

namespace sim {

namespace {

using namespace zar_audio_hw;

// 240 frames are 5,000,000 ns at 48,000 a second and 5,442,176 ns at 44,100 after truncation.
constexpr uint32_t kTickFrames = 240;
constexpr uint64_t kDspAnswerNs = 2000;
// DMA page size; a cache window never exceeds it.
constexpr uint32_t kPage = 4096;

uint64_t FramesToNs(uint64_t frames, uint32_t rate) { return frames * 1000000000ull / rate; }

int16_t Clamp16(double v)
{
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return int16_t(std::lround(v));
}

}  // namespace

AudioUnit::AudioUnit(Saa7146& bridge, BoardRegs& regs) : bridge_(bridge), regs_(regs)
{
    // The register each channel publishes, the interrupt it raises and its MC1 enable bit; OnMc1
    // and Advance go by these.
    playA_.currentRegister = kPlayACurrent;
    playA_.irq = kIrqPlayA;
    playA_.mc1Bit = kMc1PlayADma;
    playB_.currentRegister = kPlayBCurrent;
    playB_.irq = kIrqPlayB;
    playB_.mc1Bit = kMc1PlayBDma;
    record_.currentRegister = kRecordCurrent;
    record_.irq = kIrqRecord;
    record_.mc1Bit = kMc1RecordDma;

    bridge_.OnRegisterWrite(saa7146::kMc1, [this](uint32_t written) { OnMc1(written); });
    bridge_.OnRegisterWrite(kInterfaceControl, [this](uint32_t) { OnInterfaceControl(); });
    // The bridge's master reset stops its DMA; the units behind it keep their state.
    bridge_.OnRegistersReset([this] {
        for (Channel* c : {&playA_, &playB_, &record_}) c->running = false;
    });

    regs_.MapRange(kRegCodecBase, kRegCodecLast, [this](uint32_t a) { return CodecRead(a); },
                   [this](uint32_t a, uint16_t v) { CodecWrite(a, v); });
    regs_.MapRange(kRegDspData, kRegDspData, nullptr, [this](uint32_t, uint16_t v) { DspData(v); });
    regs_.MapRange(kRegDspAck, kRegDspAck, nullptr, [this](uint32_t, uint16_t) { DspAck(); });
    regs_.MapRange(kRegVuRestart, kRegVuRestart, nullptr, [this](uint32_t, uint16_t) {
        std::memset(trackPeak_, 0, sizeof(trackPeak_));
        std::memset(mixPeak_, 0, sizeof(mixPeak_));
        std::memset(recordPeak_, 0, sizeof(recordPeak_));
    });
    // The VU registers sit four apart and reads between them give 0; a track register t carries
    // track t's peak low and track t + 4's high, so one at offset 8 gives tracks 2 and 6.
    regs_.MapRange(kRegVuTracks, kRegVuMix + 3, [this](uint32_t a) -> uint16_t {
        uint32_t offset = a - kRegVuTracks;
        if (offset & 3) return 0;
        if (a == kRegVuMix) return uint16_t(mixPeak_[0] | (mixPeak_[1] << 8));
        if (a == kRegVuRecord) return uint16_t(recordPeak_[0] | (recordPeak_[1] << 8));
        uint32_t t = offset / 4;
        return uint16_t(trackPeak_[t] | (trackPeak_[t + 4] << 8));
    }, nullptr);
    CodecReset();
}

void AudioUnit::Reset()
{
    // Caches are dropped without write-back; the frame count and anchor are kept, and the next
    // ScheduleTick sets a new anchor.
    std::lock_guard lock(bridge_.Lock());
    for (Channel* c : {&playA_, &playB_, &record_}) {
        c->running = false;
        c->cacheLength = 0;
        c->dirty = false;
    }
    if (host_ && tickEvent_) host_->Cancel(tickEvent_);
    if (host_ && dspEvent_) host_->Cancel(dspEvent_);
    tickEvent_ = dspEvent_ = 0;
    for (Dsp& d : dsps_) d.memory.fill(0);
    for (auto& track : eq_)
        for (Section& s : track) s = Section{};
    dspHaveLow_ = false;
    dspLog_.clear();
    std::memset(trackPeak_, 0, sizeof(trackPeak_));
    std::memset(mixPeak_, 0, sizeof(mixPeak_));
    std::memset(recordPeak_, 0, sizeof(recordPeak_));
    CodecReset();
    mix_.clear();
    trace_("reset");
}

uint32_t AudioUnit::SampleRate() const { return ClockRate(regs_.Peek(kRegAudioClockControl)); }

double AudioUnit::FrameAt(uint64_t ns) const
{
    std::lock_guard lock(bridge_.Lock());
    // With framesAtStart_ 1000, rate 48,000 and 1,000,000 ns past startNs_, it gives 1048; before
    // the anchor, the anchor's frame.
    if (ns < startNs_ || rate_ == 0) return double(framesAtStart_);
    return double(framesAtStart_) + double(ns - startNs_) * rate_ / 1e9;
}

void AudioUnit::InjectPlayUnderflow()
{
    std::lock_guard lock(bridge_.Lock());
    bridge_.SetSecondaryStatus(kSsrPlayUnderflow, true);
    trace_("play FIFO underflow");
}

void AudioUnit::SetCodecStuckBusy(bool stuck)
{
    std::lock_guard lock(bridge_.Lock());
    codecStuck_ = stuck;
    regs_.SetStatusBits(kStatusCodecBusy, stuck);
}

// ---- DMA channels ----

void AudioUnit::StartChannel(Channel& c, uint32_t baseReg, uint32_t protReg, uint32_t pageReg)
{
    // Values are latched here, so later writes of base, prot or page take effect at the next
    // start; prot not above base leaves the channel stopped.
    c.base = bridge_.Active(baseReg);
    c.prot = bridge_.Active(protReg);
    c.page = bridge_.Active(pageReg);
    c.address = c.base;
    c.cacheLength = 0;
    c.dirty = false;
    c.running = c.prot > c.base;
    bridge_.SetActive(c.currentRegister, c.address);
    // A play channel's start empties its FIFO: the underflow it latched is over.
    if (c.mc1Bit != kMc1RecordDma) bridge_.SetSecondaryStatus(kSsrPlayUnderflow, false);
    // A one-shot channel reports its start as well as its end.
    if (c.running && (c.page & kPageStopAtEnd)) bridge_.RaiseStatus(c.irq);
    trace_("DMA 0x%x start base 0x%x prot 0x%x page 0x%x", c.mc1Bit, c.base, c.prot, c.page);
}

void AudioUnit::OnMc1(uint32_t)
{
    uint32_t mc1 = bridge_.Active(saa7146::kMc1);
    struct {
        Channel* c;
        uint32_t base, prot, page;
    } channels[] = {{&playA_, kPlayABase, kPlayAProt, kPlayAPage},
                    {&playB_, kPlayBBase, kPlayBProt, kPlayBPage},
                    {&record_, kRecordBase, kRecordProt, kRecordPage}};
    for (auto& ch : channels) {
        // Only changes act; a stop writes back held record samples first.
        bool on = (mc1 & ch.c->mc1Bit) != 0;
        if (on && !ch.c->running) StartChannel(*ch.c, ch.base, ch.prot, ch.page);
        if (!on && ch.c->running) {
            Flush(*ch.c);
            ch.c->running = false;
            trace_("DMA 0x%x stop at 0x%x", ch.c->mc1Bit, ch.c->address);
        }
    }
    ScheduleTick();
}

void AudioUnit::OnInterfaceControl() { ScheduleTick(); }

bool AudioUnit::Active() const
{
    uint32_t on = bridge_.Active(kInterfaceControl) & (kInterface1On | kInterface2On);
    return on != 0 && (playA_.running || playB_.running || record_.running);
}

void AudioUnit::ScheduleTick()
{
    // While a tick is pending, further register writes leave the anchor alone.
    if (!host_ || tickEvent_ || !Active()) return;
    startNs_ = host_->Now();
    framesAtStart_ = frames_;
    rate_ = SampleRate();
    tickEvent_ = host_->Schedule(startNs_ + FramesToNs(kTickFrames, rate_), [this] { Tick(); });
}

bool AudioUnit::LoadCache(Channel& c)
{
    if (c.address >= c.cacheStart && c.address < c.cacheStart + c.cacheLength) return true;
    Flush(c);
    uint32_t offset = c.address & (kPage - 1);
    uint32_t bus = c.address;
    if (c.page & kPageMappingEnable) {
        uint32_t entry = 0;
        // The page register's aligned part addresses the table, one 4-byte entry per 4096-byte
        // page: address 0x5010 uses the entry at table + 20 and keeps offset 0x10.
        if (!host_->DmaRead((c.page & ~(kPage - 1)) + 4 * (c.address / kPage), &entry, 4)) return false;
        bus = (entry & ~(kPage - 1)) + offset;
    }
    // The window ends at the page's end or at prot, whichever is first, so it stays within one
    // table entry.
    uint32_t length = std::min(kPage - offset, c.prot - c.address);
    c.cacheStart = c.address;
    // Length stays 0 until the read succeeds, so a failed read is retried on the next sample.
    c.cacheLength = 0;
    if (c.mc1Bit != kMc1RecordDma && !host_->DmaRead(bus, c.cache.data(), length)) return false;
    c.cacheLength = length;
    return true;
}

void AudioUnit::Flush(Channel& c)
{
    if (!c.dirty) return;
    c.dirty = false;
    uint32_t length = c.address > c.cacheStart ? std::min(c.address - c.cacheStart, c.cacheLength) : c.cacheLength;
    uint32_t bus = c.cacheStart;
    if (c.page & kPageMappingEnable) {
        uint32_t entry = 0;
        if (!host_->DmaRead((c.page & ~(kPage - 1)) + 4 * (c.cacheStart / kPage), &entry, 4)) return;
        bus = (entry & ~(kPage - 1)) + (c.cacheStart & (kPage - 1));
    }
    host_->DmaWrite(bus, c.cache.data(), length);
}

void AudioUnit::Advance(Channel& c)
{
    c.address += 2;
    // Limits 1 to 14 interrupt every 2^(limit + 5) bytes: 1 gives every 64 bytes (32 samples), 14
    // every 524,288; 0 and values from 15 give none.
    uint32_t limit = (c.page >> kPageLimitShift) & kPageLimitMask;
    bool raise = false;
    if (c.address >= c.prot) {
        Flush(c);
        raise = true;
        // A one-shot channel stops at prot, others wrap to base; either way the window is dropped
        // so the next sample reloads.
        if (c.page & kPageStopAtEnd) {
            c.running = false;
        } else {
            c.address = c.base;
        }
        c.cacheLength = 0;
    } else if (limit != 0 && limit < 15 && (c.address & ((1u << (limit + 5)) - 1)) == 0) {
        raise = true;
    }
    if (!raise) return;
    // Memory and the published address are brought up to date before the interrupt, so the handler
    // sees them agree.
    Flush(c);
    bridge_.SetActive(c.currentRegister, c.address);
    bridge_.RaiseStatus(c.irq);
}

bool AudioUnit::ReadSample(Channel& c, int16_t* sample)
{
    *sample = 0;
    if (!c.running) return false;
    // A failed fetch gives silence but still advances, so playback keeps time.
    if (LoadCache(c)) std::memcpy(sample, &c.cache[c.address - c.cacheStart], 2);
    Advance(c);
    return true;
}

bool AudioUnit::WriteSample(Channel& c, int16_t sample)
{
    if (!c.running) return false;
    // Appends only when the sample continues a dirty window within the same page; otherwise the
    // held samples go out and a new window starts here.
    if (!(c.dirty && c.address == c.cacheStart + c.cacheLength && (c.address & (kPage - 1)) != 0)) {
        Flush(c);
        c.cacheStart = c.address;
        c.cacheLength = 0;
    }
    std::memcpy(&c.cache[c.cacheLength], &sample, 2);
    c.cacheLength += 2;
    c.dirty = true;
    Advance(c);
    return true;
}

void AudioUnit::UpdateGains()
{
    for (uint32_t t = 0; t < 8; ++t) {
        // Tracks 0-3 use channel 0 of DSPs 0-3, tracks 4-7 channel 1: track 6 reads DSP 2, channel
        // 1.
        const Dsp& d = dsps_[t & 3];
        uint32_t channel = (t >> 2) & 1;
        double trim = double(d.memory[kDspGain[0][channel]]) / kDspUnityTrim;
        double level = double(d.memory[DspSectionAddress(4, channel)]) / kDspUnityLevel;
        trackGain_[t] = trim * level;
        for (uint32_t n = 0; n < 4; ++n) {
            const uint32_t base = DspSectionAddress(n, channel);
            auto word = [&](uint32_t k) {
                const uint32_t v = d.memory[(base + k) & 0x3FFF] & kDspValueMask;
                return double(int32_t(v << 14) >> 14);  // 18 bits, signed
            };
            Section& s = eq_[t][n];
            const double b0 = word(0) / 32768.0, b1 = word(1) / 65536.0, b2 = word(2) / 32768.0,
                         a1 = word(3) / 65536.0, a2 = word(4) / 65536.0;
            const bool gainOnly = b1 == 0 && b2 == 0 && a1 == 0 && a2 == 0;
            // A pure gain of 32767 or 32768 is skipped, so unity leaves samples untouched.
            const bool active = !(gainOnly && (word(0) == 32767 || word(0) == 32768));
            if (!active || b0 != s.b0 || b1 != s.b1 || b2 != s.b2 || a1 != s.a1 || a2 != s.a2) {
                // A new design starts from rest.
                s.x1 = s.x2 = s.y1 = s.y2 = 0;
            }
            s.active = active;
            s.b0 = b0;
            s.b1 = b1;
            s.b2 = b2;
            s.a1 = a1;
            s.a2 = a2;
        }
        gainLeft_[t] = double(regs_.Peek(kRegTrackGainLeft + 8 * t)) / kTrackGainUnity;
        gainRight_[t] = double(regs_.Peek(kRegTrackGainRight + 8 * t)) / kTrackGainUnity;
    }
}

double AudioUnit::Equalise(uint32_t track, double sample)
{
    for (Section& s : eq_[track]) {
        if (!s.active) continue;
        // a1 and a2 are added, not subtracted; each active section feeds the next.
        const double y = s.b0 * sample + s.b1 * s.x1 + s.b2 * s.x2 + s.a1 * s.y1 + s.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = sample;
        s.y2 = s.y1;
        s.y1 = y;
        sample = y;
    }
    return sample;
}

void AudioUnit::Peak(uint8_t& peak, int32_t sample) const
{
    // 32767 gives 255, 1000 gives 7, and -32768 (256) is capped at 255.
    uint32_t p = std::min<uint32_t>(255, uint32_t(std::abs(sample)) >> 7);
    if (p > peak) peak = uint8_t(p);
}

void AudioUnit::Tick()
{
    std::lock_guard lock(bridge_.Lock());
    tickEvent_ = 0;
    uint32_t interfaces = bridge_.Active(kInterfaceControl);
    uint32_t list1[kSlotEntries], list2[kSlotEntries];
    uint32_t n1 = 0, n2 = 0;
    for (uint32_t i = 0; i < kSlotEntries; ++i) {
        list1[i] = bridge_.Active(kSlotList1 + 4 * i);
        list2[i] = bridge_.Active(kSlotList2 + 4 * i);
    }
    // A list runs through its first entry with the end bit; a list with none gives 0, so its
    // interface moves no samples.
    auto length = [](const uint32_t* list) {
        for (uint32_t i = 0; i < kSlotEntries; ++i)
            if (list[i] & kSlotEnd) return i + 1;
        return 0u;
    };
    if (interfaces & kInterface1On) n1 = length(list1);
    if (interfaces & kInterface2On) n2 = length(list2);
    uint16_t control = regs_.Peek(kRegAudioControl);
    // Gains and coefficients are read once a tick; writes within it apply from the next.
    UpdateGains();

    for (uint32_t f = 0; f < kTickFrames; ++f, ++frames_) {
        int16_t track[8] = {};
        // Each play slot takes one sample from its channel into its track line; unnamed tracks
        // stay silent and a line named twice keeps the later sample.
        for (uint32_t i = 0; i < n1; ++i)
            if ((list1[i] & kSlotKindMask) == kSlotPlay) ReadSample(playA_, &track[(list1[i] >> kSlotLineShift) & 7]);
        for (uint32_t i = 0; i < n2; ++i)
            if ((list2[i] & kSlotKindMask) == kSlotPlay) ReadSample(playB_, &track[(list2[i] >> kSlotLineShift) & 7]);
        double left = 0, right = 0;
        for (uint32_t t = 0; t < 8; ++t) {
            double s = Equalise(t, track[t] * trackGain_[t]);
            Peak(trackPeak_[t], Clamp16(s));
            left += s * gainLeft_[t];
            right += s * gainRight_[t];
        }
        int16_t mix[2] = {Clamp16(left), Clamp16(right)};
        Peak(mixPeak_[0], mix[0]);
        Peak(mixPeak_[1], mix[1]);
        if (keepMix_) {
            if (mix_.empty()) mixFirstFrame_ = frames_;
            mix_.push_back(mix[0]);
            mix_.push_back(mix[1]);
        }
        int16_t in[2] = {0, 0};
        // Play is read before record within the frame, so a loop-back records this frame's mix.
        if (control & kAudioControlSourceLoop) {
            in[0] = mix[0];
            in[1] = mix[1];
        } else if (!(control & kAudioControlSourceDigital) && analogue_) {
            in[0] = analogue_(frames_, 0);
            in[1] = analogue_(frames_, 1);
        }
        Peak(recordPeak_[0], in[0]);
        Peak(recordPeak_[1], in[1]);
        // The slot line's low bit picks the side: even left, odd right.
        for (uint32_t i = 0; i < n2; ++i)
            if ((list2[i] & kSlotKindMask) == kSlotRecord) WriteSample(record_, in[(list2[i] >> kSlotLineShift) & 1]);
    }
    for (Channel* c : {&playA_, &playB_, &record_}) {
        if (c->mc1Bit == kMc1RecordDma) Flush(*c);
        bridge_.SetActive(c->currentRegister, c->address);
    }
    // Nothing active ends the schedule until ScheduleTick anchors anew.
    if (!Active()) return;
    // A new rate starts from this tick: the anchor moves here.
    if (uint32_t rate = SampleRate(); rate != rate_) {
        // The anchor moves to this tick's end at the old rate, so earlier frames keep their times.
        startNs_ += FramesToNs(frames_ - framesAtStart_, rate_);
        framesAtStart_ = frames_;
        rate_ = rate;
        trace_("sample clock %u Hz", rate);
    }
    // Timed from the anchor's frame total, not the last tick: at 44,100 two ticks end at
    // 10,884,353 ns, not 2 x 5,442,176, so truncation never accumulates.
    tickEvent_ = host_->Schedule(startNs_ + FramesToNs(frames_ - framesAtStart_ + kTickFrames, rate_), [this] { Tick(); });
}

// ---- DSPs ----

void AudioUnit::DspData(uint16_t value)
{
    if (!dspHaveLow_) {
        dspLow_ = value;
        dspHaveLow_ = true;
        return;
    }
    dspHaveLow_ = false;
    uint32_t word = dspLow_ | (uint32_t(value) << 16);
    uint32_t select = regs_.Peek(kRegDspSelect) & 0xFF;
    // The select register's low byte is matched against the four codes; with no match the word is
    // not stored.
    int dsp = -1;
    for (int i = 0; i < 4; ++i)
        if (select == kDspSelectCode[i]) dsp = i;
    uint32_t address = word & ((1u << kDspAddressBits) - 1);
    uint32_t v = word >> kDspAddressBits;
    if (dsp >= 0) {
        dsps_[dsp].memory[address] = v;
        dspLog_.push_back({dsp, address, v});
        trace_("DSP %d [0x%04x] := 0x%05x", dsp, address, v);
        if (dsps_[dsp].silent) return;
    }
    // One answer is pending at a time, and words arriving before it fires share it; an unmatched
    // select still schedules one.
    if (!host_ || dspEvent_) return;
    dspEvent_ = host_->Schedule(host_->Now() + kDspAnswerNs, [this] {
        std::lock_guard lock(bridge_.Lock());
        dspEvent_ = 0;
        regs_.SetSourceAsserted(BoardIrqSource::Dsp, true);
    });
}

void AudioUnit::DspAck() { regs_.SetSourceAsserted(BoardIrqSource::Dsp, false); }

// ---- codec ----

void AudioUnit::CodecReset()
{
    codec_.fill(0);
    auto set = [this](uint32_t index, uint16_t v) { codec_[index >> 1] = v; };
    set(0x02, 0x8000);
    set(0x04, 0x8000);
    set(0x06, 0x8000);
    set(0x0C, 0x8008);
    set(0x0E, 0x8008);
    for (uint32_t r = 0x10; r <= 0x18; r += 2) set(r, 0x8808);
    set(0x1C, 0x8000);
    set(0x7C, 0x4352);
    set(0x7E, 0x5900);
}

uint16_t AudioUnit::CodecRead(uint32_t address)
{
    // Returns the previous read's fetch and fetches this register, so reading 0x1C twice yields
    // the old latch, then 0x1C's value.
    uint16_t value = codecLatch_;
    // Board addresses step 4 per codec register: base + 0x38 is index 0x1C.
    uint32_t index = ((address - kRegCodecBase) >> 1) & 0x7E;
    codecLatch_ = codec_[index >> 1];
    return value;
}

void AudioUnit::CodecWrite(uint32_t address, uint16_t value)
{
    uint32_t index = ((address - kRegCodecBase) >> 1) & 0x7E;
    trace_("codec [0x%02x] := 0x%04x", index, value);
    if (index == 0x00) {
        CodecReset();
        return;
    }
    if (index >= 0x7C) return;  // vendor id
    codec_[index >> 1] = value;
}

}  // namespace sim
