// Effect items: play-list items that hold one node array per board channel
// they drive (audio EQ, level and pan, master fade, routing, mixer, wipe,
// proc amp, preview bus, DVE, graphics). The concrete items own their
// arrays; the base keeps the list of them, whose index is the array index
// the streams and workers pass around, and gives the shared behaviour: the
// sub-range copy, the node in force at a frame, and the activation of an
// item on a channel.
#pragma once

#include <cstdint>
#include <vector>

#include "zar_effect_item_nodes.h"
#include "zar_play_item.h"

class CBoardConnection;
struct ZAR_CUE_STATE;
struct ZAR_EFFECT_FRAME;

class CEffectItem : public CPlayItem {
public:
    explicit CEffectItem(uint32_t length = 0, std::u16string name = {}) : CPlayItem(length, std::move(name)) {}

    // A new item of the same class over fields [start, end) of this one:
    // the setting in force at the start becomes a node at 0, the nodes
    // inside follow with their positions made relative to the start.
    // ZAR_E_BAD_ARGUMENT for an empty or reversed range or no result.
    int32_t BuildSubRange(ZAR_ITEM_RANGE range, CPlayItem** newItem) override;
    // A default item of the same class: empty arrays, length 0.
    virtual CEffectItem* CreateEmpty() const = 0;
    // The first node of the array at or after the frame (end marker: null).
    virtual CGenNode* FindNode(uint32_t frame, CNodeArrayBase& array) const { return array.LowerBound(frame); }
    virtual uint32_t GetNodeFrame(const CGenNode& node) const { return node.Frame(); }
    virtual void SetNodeFrame(CGenNode& node, uint32_t frame) const { node.SetFrame(frame); }
    // Sends one node's setting to the board at once, outside the node
    // tables (the frame record says which field is shown).
    virtual int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                                   uint32_t arrayIndex, uint32_t channel) = 0;
    // The node of an array in force at a stream frame, the item standing at
    // entryPosition; null only for an empty array.
    virtual CGenNode* NodeAtFrame(uint32_t frame, uint32_t entryPosition, uint32_t arrayIndex) const;
    // The item becomes current on a channel after 'previous' (may be null).
    virtual void TakeOver(CBoardConnection*, uint32_t /*channel*/, CEffectItem* /*previous*/) {}
    // The item stops being current on a channel; 'following' takes over.
    virtual void ReleaseChannel(CBoardConnection*, uint32_t /*channel*/, CEffectItem* /*following*/) {}
    // The cell that holds the item now current on the channel. The base has
    // no per-channel record: it gives its own cell, cleared, so no item of
    // the base is ever found active.
    virtual CEffectItem** ActiveCell(CBoardConnection* connection, uint32_t channel);
    // Held around every use of the cells: a class whose items' destructors
    // clear the cells they are in guards both with one lock.
    virtual void LockActiveCells() {}
    virtual void UnlockActiveCells() {}
    // Called by a one-pass cue on the item that covers the start position.
    virtual void CueHook(ZAR_CUE_STATE*, uint32_t /*channel*/) {}
    // The third byte of the item's node-table entries (audio items: 0).
    virtual uint8_t GetSlotFlag() const { return 1; }
    // Told the first field of the range a sub-range item was cut from.
    virtual void Rebase(uint32_t /*firstFrame*/) {}

    uint32_t ArrayCount() const { return static_cast<uint32_t>(m_arrays.size()); }
    // Null for an index past the list.
    CNodeArrayBase* Array(uint32_t index) const { return index < m_arrays.size() ? m_arrays[index] : nullptr; }

protected:
    // The list of a single-array item: exactly the one embedded array.
    void SetSingleArray(CNodeArrayBase* array) { m_arrays.assign(1, array); }

    std::vector<CNodeArrayBase*> m_arrays;  // the concrete item owns the arrays

private:
    CEffectItem* m_activeCell = nullptr;
};

// An item becomes current on a channel: the one there before is told to
// let go, the item to take over, once each.
void ActivateEffectItem(CEffectItem* item, CBoardConnection* connection, uint32_t channel);
// The item current on the channel (found through this item's cell) lets go.
void DeactivateEffectItem(CEffectItem* item, CBoardConnection* connection, uint32_t channel);
