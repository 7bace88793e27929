// The master fade and M2 route effect items: single-array items of the
// mixer family. A fade scales the board's programme output field by field
// (channel 404, one level byte a node); a route switches the board's M2 bus
// routing at given fields (channel 501, a 20-byte routing record a node).
// Both are built from a 16-byte record as a two-point change (a ramp for
// the fade, a switch for the route) or a table of one value a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "include/zarkd.h"
#include "zar_effect_item.h"

// The caller's record of both: the values, the mode, the length; the
// handle of the item made goes to the last word.
struct ZAR_MIX_EFFECT_RECORD {
    uint32_t Values;  // address: fade levels (one byte each), or 20-byte routing records
    uint32_t Mode;    // fade: non-zero is a table; route: bit 0 is a table
    uint32_t Length;  // fields, not 0
    uint32_t Handle;  // set by the create export
};
static_assert(sizeof(ZAR_MIX_EFFECT_RECORD) == 16);

// An item of the mixer family from the caller's 16-byte record: the item's
// handle goes into the record's last word, -1 there when the record was
// refused or memory ran out (also part way through the item's nodes, whose
// half-built item is then gone with its handle).
template <class Item>
int32_t CreateFromMixRecord(void* record)
{
    ZAR_MIX_EFFECT_RECORD copy;
    std::memcpy(&copy, record, sizeof copy);
    int32_t result = ZAR_E_NO_MEMORY;
    uint32_t handle = 0xFFFFFFFF;
    try {
        if (auto* item = new (std::nothrow) Item(&result, copy)) {
            if (result == ZAR_OK)
                handle = item->Handle();
            else
                item->Release();
        }
    } catch (const std::bad_alloc&) {
        result = ZAR_E_NO_MEMORY;
    }
    std::memcpy(static_cast<uint8_t*>(record) + offsetof(ZAR_MIX_EFFECT_RECORD, Handle), &handle, sizeof handle);
    return result;
}

// The caller's array of 'count' records of 'size' bytes each, when it is
// readable for all of them (the bytes counted in 64 bits, so a huge count
// cannot wrap to a small one); else null.
const uint8_t* ReadableMixRecords(uint32_t address, uint64_t count, uint32_t size);
// One node's payload to the board at once, outside the node tables, as
// the scrub list's unit 'kind'; a refused request leaves the board as it was.
void SendScrubListNode(CBoardConnection* connection, uint32_t kind, const void* payload);

const CNodeClass& FadeNodeClass();
const CNodeClass& M2RouteNodeClass();

class CFadeNode final : public CSparseNode {
public:
    explicit CFadeNode(uint32_t frame = 0, uint8_t level = 0) : CSparseNode(frame), m_level(level) {}
    uint8_t Level() const { return m_level; }
    const CNodeClass* NodeClass() const override { return &FadeNodeClass(); }
    uint32_t PayloadSize() const override { return 1; }
    void WritePayload(uint8_t* out) const override { *out = m_level; }

private:
    uint8_t m_level;
};

class CM2RouteNode final : public CSparseNode {
public:
    explicit CM2RouteNode(uint32_t frame = 0, const ZAR_M2_ROUTING& routing = {}) : CSparseNode(frame), m_routing(routing)
    {
    }
    const ZAR_M2_ROUTING& Routing() const { return m_routing; }
    const CNodeClass* NodeClass() const override { return &M2RouteNodeClass(); }
    uint32_t PayloadSize() const override { return sizeof m_routing; }
    void WritePayload(uint8_t* out) const override;

private:
    ZAR_M2_ROUTING m_routing;
};

class CFadeEffectItem final : public CEffectItem {
public:
    CFadeEffectItem() { SetSingleArray(&m_nodes); }
    // *result: ZAR_OK, or ZAR_E_BAD_ARGUMENT for a length of 0 or values
    // not readable for the bytes the mode reads.
    CFadeEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record);
    uint32_t GetType() const override { return 108; }
    CEffectItem* CreateEmpty() const override { return new CFadeEffectItem; }
    // The node's level to the board at once.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    // A one-pass cue of a fade tells the transport a fade stands at the start.
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;

private:
    CNodeArray<CFadeNode> m_nodes;
};

class CM2RouteEffectItem final : public CEffectItem {
public:
    CM2RouteEffectItem() { SetSingleArray(&m_nodes); }
    CM2RouteEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record);
    uint32_t GetType() const override { return 113; }
    CEffectItem* CreateEmpty() const override { return new CM2RouteEffectItem; }
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;

private:
    CNodeArray<CM2RouteNode> m_nodes;
};
