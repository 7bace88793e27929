// Master fade and M2 route items: their nodes built from the caller's
// two-point change or table, and one node written to the board at once.

#include "zar_mix_effect_item.h"

#include <cmath>
#include <cstring>

#include "include/zardll.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_accumulated_ramp.h"
#include "zar_connection.h"
#include "zar_effect_stream.h"

namespace {

constexpr uint32_t kFadeImmediateKind = 8;
constexpr uint32_t kRouteImmediateKind = 0x2000;
constexpr uint32_t kCueStateFadeWord = 48 / 4;  // the transport's word: a fade stands at the start

}  // namespace

// Made at the first use and kept until the library unloads: the board
// reads the tables after submission.
const CNodeClass& FadeNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(404, 1, 1, 8 + 1));
    return *cls;
}

const CNodeClass& M2RouteNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(501, 1, 1, 8 + sizeof(ZAR_M2_ROUTING)));
    return *cls;
}

// The caller's values, readable for the bytes the mode reads; the size is
// computed in 64 bits, so a huge length cannot wrap it to a small one.
const uint8_t* ReadableMixRecords(uint32_t address, uint64_t count, uint32_t size)
{
    const auto* values = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    const uint64_t bytes = count * size;
    if (!values || bytes > UINT32_MAX || IsBadReadPtr(values, UINT_PTR(bytes))) return nullptr;
    return values;
}

// One node's payload to the board at once, outside the node tables.
void SendScrubListNode(CBoardConnection* connection, uint32_t kind, const void* payload)
{
    if (!connection) return;
    uint32_t request[2] = {kind, uint32_t(reinterpret_cast<uintptr_t>(payload))};
    DWORD returned = 0;
    // The board keeps what it had when the request fails; nothing to report.
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_SCRUB_LIST_SET_NODE, request, sizeof request, nullptr, 0,
                      &returned, nullptr);
}

void CM2RouteNode::WritePayload(uint8_t* out) const { std::memcpy(out, &m_routing, sizeof m_routing); }

// ---- Master fade ----

CFadeEffectItem::CFadeEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record) : CFadeEffectItem()
{
    m_length = record.Length;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    const bool table = record.Mode != 0;
    const uint8_t* levels = ReadableMixRecords(record.Values, table ? record.Length : 2, 1);
    if (!levels) return;
    *result = ZAR_OK;
    auto put = [this](uint32_t frame, uint8_t level) { m_nodes.SetOrInsert(CFadeNode(frame, level)); };
    if (table) {
        for (uint32_t f = 0; f < record.Length; ++f) put(f, levels[f]);
        return;
    }
    const uint8_t first = record.Length == 1 ? levels[1] : levels[0], end = levels[1];
    put(0, first);
    if (levels[0] == levels[1]) {
        put(record.Length - 1, end);
        return;
    }
    const double steps = record.Length > 1 ? record.Length - 1 : 1;
    // Each field adds the step to the sum so far; a fade that holds a level
    // for a while needs no node for every field of it. The walk visits only
    // the fields where the level may change, however long the item.
    uint8_t previous = first;
    const uint32_t last = record.Length - 1;
    zarramp::WalkAccumulatedRamp(
        double(first), (double(end) - double(first)) / steps, last, [](double level) { return std::trunc(level + 0.5); },
        [&](uint32_t f, double level) {
            const auto rounded = uint8_t(std::trunc(level + 0.5));
            if (rounded != previous || f == last) put(f, rounded);
            previous = rounded;
        });
}

int32_t CFadeEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                        uint32_t, uint32_t)
{
    const uint8_t level = static_cast<CFadeNode*>(node)->Level();
    SendScrubListNode(connection, kFadeImmediateKind, &level);
    return ZAR_OK;
}

void CFadeEffectItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t)
{
    if (cueState) cueState->words[kCueStateFadeWord] = 1;
}

// ---- M2 route ----

CM2RouteEffectItem::CM2RouteEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record) : CM2RouteEffectItem()
{
    m_length = record.Length;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    const bool table = (record.Mode & 1) != 0;
    const uint8_t* values = ReadableMixRecords(record.Values, table ? record.Length : 2, sizeof(ZAR_M2_ROUTING));
    if (!values) return;
    *result = ZAR_OK;
    auto routing = [values](uint32_t i) {
        ZAR_M2_ROUTING r;
        std::memcpy(&r, values + i * sizeof r, sizeof r);
        return r;
    };
    if (table) {
        for (uint32_t f = 0; f < record.Length; ++f) m_nodes.SetOrInsert(CM2RouteNode(f, routing(f)));
        return;
    }
    m_nodes.SetOrInsert(CM2RouteNode(0, routing(record.Length == 1 ? 1 : 0)));
    m_nodes.SetOrInsert(CM2RouteNode(record.Length - 1, routing(1)));
}

int32_t CM2RouteEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                           uint32_t, uint32_t)
{
    const ZAR_M2_ROUTING routing = static_cast<CM2RouteNode*>(node)->Routing();
    SendScrubListNode(connection, kRouteImmediateKind, &routing);
    return ZAR_OK;
}
