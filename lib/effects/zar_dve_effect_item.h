// A DVE move as one effect item: the per-field nodes of the move for the
// four DVE board channels (general 301, position 302, warp and cropping
// 303, trail/shadow 304), built once when the item is made and then played
// by a DVE effect stream, or shown a field at a time by a scrub. After the
// build only the key and the video route of its general nodes change.
//
// A builder gets an empty item and fills it, either through the four
// arrays (UsNodes() ... DsNodes(), each kept sorted by SetOrInsert) or by
// handing over four arrays it filled elsewhere (SetNodes). The creation
// protocol (CreateDveEffectItem) runs the builder under the DVE lock with
// the capture flag set, so the settings it drives leave their register
// records for the nodes instead of sending them to the board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zar_dve_nodes.h"
#include "zar_effect_item.h"

struct ZAR_DVE_KEY;

class CDveEffectItem final : public CEffectItem {
public:
    // The arrays' places in the item's list, the order the streams walk them.
    enum : uint32_t { kUsArray = 0, kPxArray = 1, kWpArray = 2, kDsArray = 3, kArrays = 4 };

    CDveEffectItem();
    uint32_t GetType() const override { return 107; }
    CEffectItem* CreateEmpty() const override { return new CDveEffectItem; }

    CNodeArray<CDveUsNode>& UsNodes() { return m_us; }
    CNodeArray<CDvePxNode>& PxNodes() { return m_px; }
    CNodeArray<CDveWpNode>& WpNodes() { return m_wp; }
    CNodeArray<CDveDsNode>& DsNodes() { return m_ds; }
    // Takes over four arrays a builder filled (each sorted by position, as
    // SetOrInsert keeps them); what the item held before is dropped.
    void SetNodes(CNodeArray<CDveUsNode> us, CNodeArray<CDvePxNode> px, CNodeArray<CDveWpNode> wp,
                  CNodeArray<CDveDsNode> ds);
    // The move's length in fields and its name, as the builder gives them.
    void SetLength(uint32_t fields) { m_length = fields; }
    void SetName(std::u16string name) { m_name = std::move(name); }

    // One node to the board at once (a scrub). The capture flag is cleared
    // under the DVE lock, so a build on another thread can neither have its
    // capture cleared under it nor capture this write. ZAR_OK.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    // A one-pass cue at the item: word 0 of the cue state takes the first
    // general node's first word, word 1 whether that node keys by
    // luminance with a key mode set (1) or not (0), word 8 that a DVE move
    // is in force.
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;

    // The key setter's register record into every general node. The key is
    // checked and turned into its record as the ordinary key setter does
    // (under the DVE lock, captured: nothing goes to the board).
    // ZAR_E_DRIVER when the item has no general node or the setter refuses
    // the key; ZAR_OK.
    int32_t SetKey(CBoardConnection& connection, const ZAR_DVE_KEY& key);
    // The video route (key select A, 0..3) in every general node.
    // ZAR_E_BAD_ARGUMENT for a route above 3, ZAR_E_DRIVER when the item has
    // no general node; ZAR_OK.
    int32_t SetVideoRoute(uint32_t route);

private:
    CNodeArray<CDveUsNode> m_us;
    CNodeArray<CDvePxNode> m_px;
    CNodeArray<CDveWpNode> m_wp;
    CNodeArray<CDveDsNode> m_ds;
};

// What a builder does with the empty item: fills it for the board's
// connection and gives ZAR_OK, or a negative result code.
using DveItemBuilder = std::function<int32_t(CDveEffectItem& item, CBoardConnection& connection)>;

// The creation protocol of every DVE item create export: a new item, the
// builder run under the DVE lock with the capture flag set (cleared after,
// whatever the builder gave), and the handle into *handle: the item's on
// ZAR_OK, else 0xFFFFFFFF with the item gone. Returns the builder's result
// (ZAR_E_NO_MEMORY when the item cannot be allocated).
int32_t CreateDveEffectItem(CBoardConnection& connection, const DveItemBuilder& builder, uint32_t* handle);
