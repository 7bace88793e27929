// The DVE item: its four node arrays, the scrub of one node, its cue hook,
// the key and video-route changes of a built item, and the creation
// protocol its builders run in.

#include "zar_dve_effect_item.h"

#include <cstring>
#include <new>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "zar_dve_settings.h"
#include "zar_effect_stream.h"

namespace {

// The cue-state words a DVE item fills for the render (the transport's record).
constexpr uint32_t kCueStateKeyWord = 0;
constexpr uint32_t kCueStateKeyFlag = 1;
constexpr uint32_t kCueStateDve = 8;

// In the general node's first two words: bit 8 of the first is the chroma
// key, bit 9 of the second the "no key mode" value of the key record.
constexpr uint32_t kChromaKeyBit = 1u << 8;
constexpr uint32_t kNoKeyModeBit = 1u << 9;

// The capture flag set for a scope under the DVE lock, put back after.
class CaptureScope {
public:
    explicit CaptureScope(bool capture) : m_before(dve::Capturing()) { dve::SetCapture(capture); }
    ~CaptureScope() { dve::SetCapture(m_before); }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    dve::LockGuard m_lock;  // taken before the flag is read and held until it is put back
    bool m_before;
};

}  // namespace

CDveEffectItem::CDveEffectItem() { m_arrays = {&m_us, &m_px, &m_wp, &m_ds}; }

void CDveEffectItem::SetNodes(CNodeArray<CDveUsNode> us, CNodeArray<CDvePxNode> px, CNodeArray<CDveWpNode> wp,
                              CNodeArray<CDveDsNode> ds)
{
    // The list keeps pointing at the members: only their contents change.
    m_us = std::move(us);
    m_px = std::move(px);
    m_wp = std::move(wp);
    m_ds = std::move(ds);
}

int32_t CDveEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node, uint32_t,
                                       uint32_t channel)
{
    if (!node) return ZAR_OK;
    CaptureScope sending(false);
    node->WriteImmediate(connection, channel);  // a refused part leaves the scrub entry without it
    return ZAR_OK;
}

void CDveEffectItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t)
{
    if (!cueState) return;
    cueState->words[kCueStateDve] = 1;
    const CDveUsNode* first = m_us.GetFirst();
    if (!first) return;
    uint32_t words[2];
    std::memcpy(words, first->Payload(), sizeof words);
    cueState->words[kCueStateKeyWord] = words[0];
    cueState->words[kCueStateKeyFlag] = (words[0] & kChromaKeyBit) || (words[1] & kNoKeyModeBit) ? 0 : 1;
}

int32_t CDveEffectItem::SetKey(CBoardConnection& connection, const ZAR_DVE_KEY& key)
{
    if (m_us.IsEmpty() || !connection.m_pShared) return ZAR_E_DRIVER;
    CaptureScope capturing(true);
    if (dve::SetKey(connection, &key) != ZAR_OK) return ZAR_E_DRIVER;
    const uint8_t* record = connection.m_pShared->DveKeyRecord;
    for (uint32_t i = 0; i < m_us.GetCount(); ++i) m_us.GetAt(i)->SetKeyRecord(record);
    return ZAR_OK;
}

int32_t CDveEffectItem::SetVideoRoute(uint32_t route)
{
    if (route > 3) return ZAR_E_BAD_ARGUMENT;
    if (m_us.IsEmpty()) return ZAR_E_DRIVER;
    for (uint32_t i = 0; i < m_us.GetCount(); ++i) m_us.GetAt(i)->SetVideoRoute(route);
    return ZAR_OK;
}

int32_t CreateDveEffectItem(CBoardConnection& connection, const DveItemBuilder& builder, uint32_t* handle)
{
    *handle = 0xFFFFFFFF;
    auto* item = new (std::nothrow) CDveEffectItem;
    if (!item) return ZAR_E_NO_MEMORY;
    int32_t result;
    try {
        CaptureScope capturing(true);
        result = builder ? builder(*item, connection) : ZAR_E_BAD_ARGUMENT;
    } catch (const std::bad_alloc&) {
        result = ZAR_E_NO_MEMORY;
    }
    if (result != ZAR_OK) {
        item->Release();  // the creation reference was the only one: the item leaves the handle table
        return result;
    }
    *handle = item->Handle();
    return ZAR_OK;
}
