// The audio effect items of a track: a level (fader) ramp or table, a pan
// ramp or table, and a static equaliser setting. Each holds one node array
// whose nodes carry the byte image the board's audio effect channel takes
// after the node record's head.
#pragma once

#include <cstdint>
#include <cstring>

#include "zar_biquad.h"
#include "zar_effect_item.h"

class CBoardConnection;

// The node classes of the track channels: level 120, pan 130 and
// equaliser 140, plus the track; 9-byte entries for level and pan, 93 for
// the equaliser.
const CNodeClass& AudLevelNodeClass();
const CNodeClass& AudPanNodeClass();
const CNodeClass& AudEqNodeClass();

// Level and pan: one value byte (a fader level, or a pan position). The
// item gives its nodes their class, level or pan: the two share the form.
class CAudValueNode : public CAudNode {
public:
    explicit CAudValueNode(uint32_t frame = 0, uint8_t value = 0, const CNodeClass* nodeClass = nullptr)
        : CAudNode(frame), m_value(value), m_class(nodeClass)
    {
    }
    uint8_t Value() const { return m_value; }
    const CNodeClass* NodeClass() const override { return m_class; }
    uint32_t PayloadSize() const override { return 1; }
    void WritePayload(uint8_t* out) const override { *out = m_value; }

private:
    uint8_t m_value;
    const CNodeClass* m_class;
};

// The equaliser's 85-byte image: the type byte, four bands of five filter
// words (zero where not selected), the band selection mask.
#pragma pack(push, 1)
struct ZAR_AUD_EQ_IMAGE {
    uint8_t Type;
    uint32_t Band[4][5];
    uint32_t Mask;
};
#pragma pack(pop)
static_assert(sizeof(ZAR_AUD_EQ_IMAGE) == 85);

class CAudEqNode final : public CAudNode {
public:
    explicit CAudEqNode(uint32_t frame = 0, const ZAR_AUD_EQ_IMAGE& image = {}) : CAudNode(frame), m_image(image) {}
    const ZAR_AUD_EQ_IMAGE& Image() const { return m_image; }
    const CNodeClass* NodeClass() const override { return &AudEqNodeClass(); }
    uint32_t PayloadSize() const override { return sizeof m_image; }
    void WritePayload(uint8_t* out) const override { std::memcpy(out, &m_image, sizeof m_image); }

private:
    ZAR_AUD_EQ_IMAGE m_image;
};

// The caller's records of the level and pan items.
struct ZAR_AUD_LEVEL_ITEM {
    uint32_t Name;      // address of an ANSI name, or 0
    uint32_t Length;    // fields, not 0
    uint32_t Values;    // address: {start, end} for a ramp, one u32 a field for a table
    uint32_t Mode;      // ZAR_AUD_EFFECT_RAMP, any other value a table
    uint32_t GainRamp;  // ramp only: non-zero ramps in linear gain
};
static_assert(sizeof(ZAR_AUD_LEVEL_ITEM) == 20);
struct ZAR_AUD_PAN_ITEM {
    uint32_t Name;
    uint32_t Length;
    uint32_t Values;
    uint32_t Mode;
};
static_assert(sizeof(ZAR_AUD_PAN_ITEM) == 16);
inline constexpr uint32_t ZAR_AUD_EFFECT_RAMP = 0;

// The caller's record of an equaliser item: one setting at frame 0.
#pragma pack(push, 4)
struct ZAR_AUD_EQ_ITEM {
    uint32_t Name;     // address of an ANSI name, or 0
    uint32_t Length;   // fields, not 0
    uint8_t Type;      // the equaliser's type byte
    uint8_t Pad[3];
    ZAR_EQ_SECTION_PARAMS Bands[4];
    uint32_t Mask;     // band k is selected by the track control's bit of section k
};
#pragma pack(pop)
static_assert(sizeof(ZAR_AUD_EQ_ITEM) == 176);
static_assert(offsetof(ZAR_AUD_EQ_ITEM, Bands) == 12 && offsetof(ZAR_AUD_EQ_ITEM, Mask) == 172);

// A level or pan item. The value nodes hold only the low byte of the
// caller's words.
class CAudValueEffectItem : public CEffectItem {
public:
    uint8_t GetSlotFlag() const override { return 0; }
    // Sends the node's value to the track at once as a track control.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;

protected:
    CAudValueEffectItem() { SetSingleArray(&m_nodes); }
    // Builds the nodes from a record (ramp or table); ZAR_OK or
    // ZAR_E_BAD_ARGUMENT for a length of 0 or values not readable.
    int32_t Build(uint32_t name, uint32_t length, uint32_t values, uint32_t mode, bool gainRamp);
    // Where the value goes in the track control's block, and its selection bit.
    virtual uint32_t ControlByte() const = 0;
    virtual const CNodeClass& ValueNodeClass() const = 0;

    CNodeArray<CAudValueNode> m_nodes;
};

class CAudLevelEffectItem final : public CAudValueEffectItem {
public:
    CAudLevelEffectItem() = default;
    // *result: ZAR_OK, or the reason the record was refused.
    CAudLevelEffectItem(int32_t* result, const ZAR_AUD_LEVEL_ITEM& record);
    uint32_t GetType() const override { return 110; }
    CEffectItem* CreateEmpty() const override { return new CAudLevelEffectItem; }

private:
    uint32_t ControlByte() const override { return 1; }
    const CNodeClass& ValueNodeClass() const override { return AudLevelNodeClass(); }
};

class CAudPanEffectItem final : public CAudValueEffectItem {
public:
    CAudPanEffectItem() = default;
    CAudPanEffectItem(int32_t* result, const ZAR_AUD_PAN_ITEM& record);
    uint32_t GetType() const override { return 111; }
    CEffectItem* CreateEmpty() const override { return new CAudPanEffectItem; }

private:
    uint32_t ControlByte() const override { return 0; }
    const CNodeClass& ValueNodeClass() const override { return AudPanNodeClass(); }
};

// A static equaliser setting: one node at frame 0 whose selected bands hold
// the designed sections' words.
class CAudEqEffectItem final : public CEffectItem {
public:
    CAudEqEffectItem() { SetSingleArray(&m_nodes); }
    // *result: ZAR_OK, or ZAR_E_BAD_ARGUMENT for a length of 0 or a
    // selected band the design refuses.
    CAudEqEffectItem(int32_t* result, const ZAR_AUD_EQ_ITEM& record);
    uint32_t GetType() const override { return 112; }
    CEffectItem* CreateEmpty() const override { return new CAudEqEffectItem; }
    uint8_t GetSlotFlag() const override { return 0; }
    // Sends the node's type byte and selected bands to the track at once.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;

private:
    CNodeArray<CAudEqNode> m_nodes;
};
