// The board's frame-store read-back port: the host reads graphics store B,
// where the video input's grabs land, line by line through a DEBI port.
//
// What this unit assumes where the driver's side leaves the hardware open:
// - The port reads the buffer of store B that the store's read control
//   selects (0x5474 bit 3: set buffer 2, clear buffer 1; see EffectUnits),
//   latched when the read address is set. It never follows the input by
//   itself: the input reaches it only through a grab into that buffer.
// - 0x4C10 is the row address to read from, 0 the store's first field
//   area and 1024 its second (the rows a parity-1 and a parity-0 field are
//   grabbed to, in the store's order rather than a frame's, and a load's
//   first and second pass write); a write of 0x4C10 or 0x4C20 puts
//   the read pointer at the field's first line.
// - Each 16-bit read of the port 0x4800 returns the next word of the line:
//   per pixel pair Cb, Y0, Cr, Y1 of the stored pixels in the low bytes
//   (the pair's chroma is its first pixel's), the pair's two keys in the high
//   bytes' low nibbles (first key: words 0 and 1, second: words 2 and 3,
//   high nibble first). A line is 1,440 words (720 stored pixels); the
//   pointer goes on to the next line and stays at the field's end after
//   its last. Every byte 0-255 reads back as stored.
// - Bit 7 of the video control word 0x4C40 holds the store: no grab lands
//   while it is set.
#pragma once

#include <cstdint>

#include "trace.h"

namespace sim {

class BoardRegs;
class EffectUnits;

namespace framestore {
inline constexpr uint32_t kPort = 0x4800;
inline constexpr uint32_t kFieldSelect = 0x4C10;
inline constexpr uint32_t kLineAddress = 0x4C20;
inline constexpr uint32_t kVideoControl = 0x4C40;
inline constexpr uint16_t kHold = 0x0080;
inline constexpr uint16_t kSecondField = 1024;
inline constexpr uint32_t kLineWords = 1440;
}  // namespace framestore

class InputFrameStore {
public:
    InputFrameStore(BoardRegs& regs, EffectUnits& stores);

    void Reset();
    // The key the live input is grabbed with (it carries none; 255 at
    // power-on), so a test can tell the key modes apart.
    void SetKey(uint8_t key);

    // The input field number that the read buffer's first / second field
    // was grabbed from (for a test's expected picture); 0 when none was.
    uint64_t FieldHeld(int which) const;
    bool Held() const { return held_; }

    Trace& GetTrace() { return trace_; }

private:
    uint16_t ReadPort();
    void SelectField(uint16_t value);
    void WatchVideoControl(uint16_t value);

    BoardRegs& regs_;
    EffectUnits& stores_;
    bool held_ = false;
    int field_ = 0;           // 0 first, 1 second
    int buffer_ = 1;          // store B's buffer read (0 buffer 1, 1 buffer 2)
    uint32_t row_ = 0;        // the field's first row
    uint32_t word_ = 0;       // next word of the field
    Trace trace_{"framestore"};
};

}  // namespace sim
