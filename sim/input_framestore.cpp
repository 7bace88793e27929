#include "input_framestore.h"

#include "board_regs.h"
#include "effects.h"

namespace sim {

using namespace framestore;

InputFrameStore::InputFrameStore(BoardRegs& regs, EffectUnits& stores) : regs_(regs), stores_(stores)
{
    regs_.MapRange(kPort, kPort, [this](uint32_t) { return ReadPort(); }, nullptr);
    regs_.MapRange(kFieldSelect, kFieldSelect, nullptr, [this](uint32_t, uint16_t v) { SelectField(v); });
    regs_.MapRange(kLineAddress, kLineAddress, nullptr, [this](uint32_t, uint16_t) { word_ = 0; });
    regs_.WatchRange(kVideoControl, kVideoControl, [this](uint32_t, uint16_t v) { WatchVideoControl(v); });
}

void InputFrameStore::Reset()
{
    held_ = false;
    field_ = 0;
    buffer_ = 1;
    row_ = 0;
    word_ = 0;
    stores_.SetInputKey(255);
}

void InputFrameStore::SetKey(uint8_t key) { stores_.SetInputKey(key); }

uint64_t InputFrameStore::FieldHeld(int which) const
{
    return stores_.GrabbedField(stores_.StoreBReadBuffer(), which);
}

void InputFrameStore::SelectField(uint16_t value)
{
    field_ = value >= kSecondField ? 1 : 0;
    row_ = value & 0x7FF;
    buffer_ = stores_.StoreBReadBuffer();
    word_ = 0;
    trace_("read field %d from address %u", field_, unsigned(value));
}

void InputFrameStore::WatchVideoControl(uint16_t value)
{
    bool hold = (value & kHold) != 0;
    if (hold != held_) trace_(hold ? "held" : "released");
    held_ = hold;
}

uint16_t InputFrameStore::ReadPort()
{
    const uint32_t lines = uint32_t(stores_.Geometry().activeLines);
    const uint32_t line = word_ / kLineWords;
    if (line >= lines) return 0;
    const uint32_t inLine = word_ % kLineWords;
    ++word_;
    const uint32_t pair = inLine / 4;
    const uint32_t first = row_ * 256 + line * 720 + pair * 2;
    const uint32_t chroma = stores_.StorePixel(1, buffer_, first);
    const uint32_t pixel = inLine % 4 < 2 ? chroma : stores_.StorePixel(1, buffer_, first + 1);
    uint8_t low = 0;
    switch (inLine % 4) {
    case 0: low = uint8_t(chroma); break;
    case 2: low = uint8_t(chroma >> 16); break;
    default: low = uint8_t(pixel >> 8); break;
    }
    // Words 0 and 2 carry a key's high nibble, words 1 and 3 its low one.
    const uint8_t key = uint8_t(pixel >> 24);
    const uint8_t nibble = (inLine % 2 == 0) ? uint8_t(key >> 4) : uint8_t(key & 0xF);
    return uint16_t(low | (nibble << 8));
}

}  // namespace sim
