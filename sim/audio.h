// The board's audio: the bridge's two audio interfaces with their play and
// record DMA channels, the four DSPs that carry the eight play tracks, the
// board logic's track gains and the mix, the VU peak registers and the
// AC'97 codec's register file.
//
// What this unit assumes where the driver's side leaves the hardware open
// (the layout is in include/zar_audio_hw.h, shared with the driver):
// - One sample frame each period of the audio sample clock while an
//   interface is on. The clock runs at the rate its control register names
//   (48,000, 44,100 or 32,000 a second, or half of 44,100: 22,050); after a
//   reset the register reads 0, which names 44,100. The enable bit and the
//   divider registers are kept as written: the dividers only trim the
//   clock against the house reference. The unit works in ticks of 240
//   frames, so DMA addresses and interrupts move in steps of 5 ms (at
//   48 kHz) to 10.9 ms (at 22.05 kHz) on the machine's clock; a new rate
//   takes effect from the tick after the write.
// - A play DMA reads 16-bit samples through its page table from base up to
//   the protection address, then wraps to base (or stops, one-shot). Its
//   progress interrupt latches each time the address crosses a boundary of
//   the page register's limit, and at the wrap or the stop.
// - A track's signal is its sample x trim (gain 1, 0x1FFFF unity) x level
//   (section 4, Q13), then through the four equaliser sections in turn:
//   each takes the five 18-bit signed words at its address as b0 (Q15), b1
//   (Q16), b2 (Q15), a1 (Q16), a2 (Q16) and computes
//   y = b0 x + b1 x[-1] + b2 x[-2] + a1 y[-1] + a2 y[-2]; a section of a
//   gain alone (b1 ... a2 zero) is that gain, and near unity (32767 or
//   32768) is passed over. De-emphasis is kept as written and not applied.
//   Each track then goes to the mix through its two board gains (4095
//   unity). The mix is what a loop-back records.
// - The record input follows the audio control register: 0x08 hears the
//   mix, 0x04 the digital input (silence here), neither the analogue input
//   (a test's generator, silence without one).
// - A DSP takes a command word as two writes of the data register (low
//   half first) while it is selected, stores the 18-bit value at the 14-bit
//   address and raises its interrupt 2 us later; any write of the
//   acknowledge register ends it. A DSP can be made silent (never
//   interrupts) for tests.
// - The codec's registers answer the two-read protocol: a read returns what
//   the previous read fetched and fetches the register read. Its busy bit
//   in the board status is clear unless a test holds it.
// - The VU peaks hold max |sample| >> 7 (0-255) since the last restart.
// - An injected play FIFO underflow stays latched in the secondary status
//   until a play channel is started again (a start or a resynchronisation
//   empties the FIFO), so the next progress interrupt reports it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "board_regs.h"
#include "platform/hw/hw.h"
#include "saa7146.h"
#include "trace.h"

namespace sim {

class AudioUnit {
public:
    AudioUnit(Saa7146& bridge, BoardRegs& regs);

    void Attach(hw::Host* host) { host_ = host; }
    void Reset();

    // The analogue input: a sample for (frame, side 0 left / 1 right).
    using Generator = std::function<int16_t(uint64_t frame, int side)>;
    void SetAnalogueInput(Generator generator) { analogue_ = std::move(generator); }
    // Faults a test may inject.
    void InjectPlayUnderflow();                  // latches the FIFO error until a play channel restarts
    void SetDspSilent(int dsp, bool silent) { dsps_[dsp & 3].silent = silent; }
    void SetCodecStuckBusy(bool stuck);

    // Inspection.
    uint32_t DspRegister(int dsp, uint32_t address) const { return dsps_[dsp & 3].memory[address & 0x3FFF]; }
    struct DspCommandRecord {
        int dsp;
        uint32_t address, value;
    };
    const std::vector<DspCommandRecord>& DspLog() const { return dspLog_; }
    uint16_t CodecRegister(uint32_t index) const { return codec_[(index & 0x7E) >> 1]; }
    // Every frame of the mix (left, right) since the last clear, when kept.
    void KeepMix(bool on) { keepMix_ = on; }
    const std::vector<int16_t>& Mix() const { return mix_; }
    // The frame count (as Frames() counts) of the mix's first frame.
    uint64_t MixFirstFrame() const { return mixFirstFrame_; }
    uint64_t Frames() const { return frames_; }
    // The frame heard at machine time 'ns' (and its fraction): frames follow
    // the sample clock from the time the interfaces last came on, whatever
    // the ticks have computed so far. Only while the unit runs.
    double FrameAt(uint64_t ns) const;
    // Sample frames a second of the machine's clock, as the clock control
    // register names it now.
    uint32_t SampleRate() const;

    Trace& GetTrace() { return trace_; }

private:
    struct Channel {
        uint32_t base = 0, prot = 0, page = 0, address = 0, currentRegister = 0, irq = 0, mc1Bit = 0;
        bool running = false;
        // A window of the channel's linear space read or written in one go.
        uint32_t cacheStart = 0, cacheLength = 0;
        std::array<uint8_t, 4096> cache{};
        bool dirty = false;
    };
    struct Dsp {
        std::array<uint32_t, 1 << 14> memory{};
        bool silent = false;
    };

    void OnMc1(uint32_t written);
    void OnInterfaceControl();
    void StartChannel(Channel& c, uint32_t baseReg, uint32_t protReg, uint32_t pageReg);
    void ScheduleTick();
    void Tick();
    bool Active() const;
    bool ReadSample(Channel& c, int16_t* sample);
    bool WriteSample(Channel& c, int16_t sample);
    void Advance(Channel& c);
    void Flush(Channel& c);
    bool LoadCache(Channel& c);
    void UpdateGains();
    void Peak(uint8_t& peak, int32_t sample) const;
    void WriteVuRegisters();

    void DspData(uint16_t value);
    void DspAck();
    uint16_t CodecRead(uint32_t address);
    void CodecWrite(uint32_t address, uint16_t value);
    void CodecReset();

    Saa7146& bridge_;
    BoardRegs& regs_;
    hw::Host* host_ = nullptr;
    Trace trace_{"audio"};

    Channel playA_, playB_, record_;
    uint64_t tickEvent_ = 0;
    // The ticks are timed from an anchor: frame framesAtStart_ fell at
    // startNs_, and frames have followed at rate_ since.
    uint64_t startNs_ = 0, frames_ = 0, framesAtStart_ = 0;
    uint32_t rate_ = 0;
    double gainLeft_[8]{}, gainRight_[8]{}, trackGain_[8]{};
    // The equaliser sections of each track as read at the tick, and their
    // filter state.
    struct Section {
        bool active = false;
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    Section eq_[8][4];
    double Equalise(uint32_t track, double sample);
    uint8_t trackPeak_[8]{}, mixPeak_[2]{}, recordPeak_[2]{};
    Generator analogue_;
    bool keepMix_ = false;
    std::vector<int16_t> mix_;
    uint64_t mixFirstFrame_ = 0;

    std::array<Dsp, 4> dsps_;
    uint32_t dspLow_ = 0;
    bool dspHaveLow_ = false;
    uint64_t dspEvent_ = 0;
    std::vector<DspCommandRecord> dspLog_;

    std::array<uint16_t, 64> codec_{};
    uint16_t codecLatch_ = 0;
    bool codecStuck_ = false;
};

}  // namespace sim
