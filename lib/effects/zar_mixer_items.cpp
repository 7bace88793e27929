// The mixer, preview-bus and proc-amp items: their nodes built from the
// caller's records, one node written to the board at once, and the cue
// state the video render reads.

#include "zar_mixer_items.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "lib/api/zar_mix_layer_pack.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_app.h"
#include "zar_effect_stream.h"

namespace {

// Board channels: the two mixer layers, the preview bus, the two proc amps.
constexpr uint32_t kMixerChannelA = 402;
constexpr uint32_t kPreviewBusChannel = 500;
constexpr uint32_t kProcAmpChannelA = 21, kProcAmpChannelB = 31;

constexpr uint32_t kLayerRecordBytes = 36;
constexpr uint32_t kPreviewRecordBytes = sizeof(ZAR_MIX_PREVIEW);
constexpr uint32_t kProcAmpRecordBytes = CProcAmpNode::kBytes;

// Scrub-list units of the immediate writes.
constexpr uint32_t kMixerUnit[2] = {2, 4};
constexpr uint32_t kProcAmpUnit[2] = {1024, 2048};
constexpr uint32_t kPreviewBusUnit = 4096;

// The video render's cue-state words.
constexpr uint32_t kCueMixerWord[2] = {2, 3};      // the first node's first packed word
constexpr uint32_t kCueMixerInForce[2] = {10, 11};
constexpr uint32_t kCueProcAmpInForce[2] = {15, 16};

const uint32_t* KeyGainTable()
{
    static const uint32_t none[ZAR_KEY_GAIN_ENTRIES] = {};
    const auto* view = static_cast<const uint8_t*>(ZarSharedView());
    return view ? reinterpret_cast<const uint32_t*>(view + ZAR_SHARED_KEY_GAIN_OFFSET) : none;
}

void ReadLayer(const uint8_t* records, uint32_t index, int32_t (&out)[9])
{
    std::memcpy(out, records + uint64_t(index) * kLayerRecordBytes, sizeof out);
}

// Value i of a linear run from start to end over d steps, rounded half up.
int32_t Ramp(double start, double end, uint32_t d, uint32_t i)
{
    if (i >= d) return int32_t(end);
    return int32_t(std::trunc(start + i * ((end - start) / d) + 0.5));
}

// The first step after i, up to 'last', whose value of the run differs
// from its value at step i; last + 1 when none does (i + 1 when i is at or
// past 'last'). The value moves one way along the run, so once it differs
// it stays different, and the step is found by bisection: a run billions
// of fields long costs a few dozen evaluations a change, not one a field.
uint32_t NextRampChange(double start, double end, uint32_t d, uint32_t i, uint32_t last)
{
    if (i >= last) return i + 1;
    const int32_t now = Ramp(start, end, d, i);
    if (Ramp(start, end, d, last) == now) return last + 1;
    uint32_t same = i, differs = last;
    while (differs - same > 1) {
        const uint32_t middle = same + (differs - same) / 2;
        (Ramp(start, end, d, middle) == now ? same : differs) = middle;
    }
    return differs;
}

// A layer's interpolated values, as bytes of the packed form: levels C or
// A at byte 4, D at byte 10, and (kind 1) the key gain, held as byte 5 =
// gain >> 2 and bits 0-1 of byte 6 = gain & 3.
struct LayerLevels {
    int32_t level4, level10, gain;
};
LayerLevels LevelsOf(const uint8_t (&p)[11])
{
    return {p[4], p[10], (int32_t(p[5]) << 2) | (p[6] & 3)};
}
void PutLevels(uint8_t* p, const LayerLevels& l, bool withGain)
{
    p[4] = uint8_t(l.level4);
    p[10] = uint8_t(l.level10);
    if (withGain) {
        p[5] = uint8_t(l.gain >> 2);
        p[6] = uint8_t((p[6] & ~3) | (l.gain & 3));
    }
}

}  // namespace

// Made at the first use and kept until the library unloads: the board
// reads the tables after submission.
const CNodeClass& MixNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(kMixerChannelA, 1, 2, 8 + CMixNode::kPackedBytes));
    return *cls;
}

const CNodeClass& PreviewBusNodeClass()
{
    static const CNodeClass* cls =
        KeptUntilUnload(new CNodeClass(kPreviewBusChannel, 1, 1, 8 + sizeof(ZAR_MIX_PREVIEW)));
    return *cls;
}

const CNodeClass& ProcAmpNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(
        new CNodeClass(kProcAmpChannelA, kProcAmpChannelB - kProcAmpChannelA, 2, 8 + CProcAmpNode::kBytes));
    return *cls;
}

// ---- Nodes ----

CMixNode::CMixNode(uint32_t frame, const uint8_t* packed) : CSparseNode(frame)
{
    if (packed)
        std::memcpy(m_packed, packed, sizeof m_packed);
    else
        std::memset(m_packed, 0, sizeof m_packed);
}

uint32_t CMixNode::FirstWord() const
{
    uint32_t word;
    std::memcpy(&word, m_packed, sizeof word);
    return word;
}

void CMixNode::SetFirstWord(uint32_t word) { std::memcpy(m_packed, &word, sizeof word); }

void CMixNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_packed, sizeof m_packed); }

void CPreviewBusNode::WritePayload(uint8_t* out) const { std::memcpy(out, &m_preview, sizeof m_preview); }

CProcAmpNode::CProcAmpNode(uint32_t frame, const uint8_t* values) : CSparseNode(frame)
{
    if (values)
        std::memcpy(m_values, values, sizeof m_values);
    else
        std::memset(m_values, 0, sizeof m_values);
}

void CProcAmpNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_values, sizeof m_values); }

// ---- Mixer item ----

CMixEffectItem::CMixEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record) : CMixEffectItem()
{
    m_length = record.Length;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    const bool perRecord = record.Mode != 0;
    const uint8_t* records = ReadableMixRecords(record.Values, perRecord ? record.Length : 2, kLayerRecordBytes);
    if (!records) return;
    const uint32_t* keyGain = KeyGainTable();
    const uint32_t count = record.Length;
    try {
        if (perRecord) {
            uint8_t running[CMixNode::kPackedBytes] = {};
            for (uint32_t i = 0; i < count; ++i) {
                int32_t r[9];
                ReadLayer(records, i, r);
                if ((*result = PackMixLayer(r, keyGain, running)) != ZAR_OK) return;
                m_nodes.SetOrInsert(CMixNode(i, running));
            }
            return;
        }
        int32_t first[9], second[9];
        ReadLayer(records, 0, first);
        ReadLayer(records, 1, second);
        *result = ZAR_E_DRIVER;
        const int32_t kind = first[1];
        if (kind != second[1]) return;
        uint8_t start[CMixNode::kPackedBytes] = {}, end[CMixNode::kPackedBytes] = {};
        if ((*result = PackMixLayer(count == 1 ? second : first, keyGain, start)) != ZAR_OK) return;
        m_nodes.SetOrInsert(CMixNode(0, start));
        if (kind == 2) return;  // a full-on layer has nothing to change
        *result = ZAR_E_DRIVER;
        if (kind != 0 && kind != 1) return;
        if ((*result = PackMixLayer(second, keyGain, end)) != ZAR_OK) return;
        const bool withGain = kind == 1;
        const LayerLevels from = LevelsOf(start), to = LevelsOf(end);
        const uint32_t d = count > 1 ? count - 1 : 1;
        LayerLevels previous = from;
        // From one change to the next: between two, every value holds.
        auto next = [&](uint32_t i) {
            const uint32_t last = count - 2;
            uint32_t n = std::min(NextRampChange(from.level4, to.level4, d, i, last),
                                  NextRampChange(from.level10, to.level10, d, i, last));
            if (withGain) n = std::min(n, NextRampChange(from.gain, to.gain, d, i, last));
            return n;
        };
        for (uint32_t i = 1; i + 1 < count; i = next(i)) {
            const LayerLevels now{Ramp(from.level4, to.level4, d, i), Ramp(from.level10, to.level10, d, i),
                                  withGain ? Ramp(from.gain, to.gain, d, i) : from.gain};
            // A level that holds for a while needs no node for every field of it.
            if (now.level4 == previous.level4 && now.level10 == previous.level10 && now.gain == previous.gain) continue;
            CMixNode node(i, start);
            PutLevels(node.Packed(), now, withGain);
            m_nodes.SetOrInsert(node);
            previous = now;
        }
        m_nodes.SetOrInsert(CMixNode(count - 1, end));
    } catch (const std::bad_alloc&) {
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
    }
}

int32_t CMixEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                       uint32_t, uint32_t channel)
{
    if (channel >= 2 || !node) return ZAR_OK;
    uint8_t packed[CMixNode::kPackedBytes];
    std::memcpy(packed, static_cast<CMixNode*>(node)->Packed(), sizeof packed);
    SendScrubListNode(connection, kMixerUnit[channel], packed);
    return ZAR_OK;
}

void CMixEffectItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t channel)
{
    if (!cueState || channel >= 2 || m_nodes.IsEmpty()) return;
    cueState->words[kCueMixerWord[channel]] = m_nodes.GetFirst()->FirstWord();
    cueState->words[kCueMixerInForce[channel]] = 1;
}

void CMixEffectItem::SetVideoRoute(uint32_t first, uint32_t second)
{
    for (uint32_t i = 0; i < m_nodes.GetCount(); ++i) {
        CMixNode* node = m_nodes.GetAt(i);
        node->SetFirstWord((node->FirstWord() & ~0x3Fu) | ((first & 7) << 3) | (second & 7));
    }
}

// ---- Preview-bus item ----

CPreviewBusEffectItem::CPreviewBusEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record)
    : CPreviewBusEffectItem()
{
    m_length = record.Length;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    const bool perRecord = (record.Mode & ZAR_MIX_ITEM_PER_RECORD) != 0;
    const uint8_t* records = ReadableMixRecords(record.Values, perRecord ? record.Length : 2, kPreviewRecordBytes);
    if (!records) return;
    auto preview = [records](uint32_t i) {
        ZAR_MIX_PREVIEW p;
        std::memcpy(&p, records + uint64_t(i) * sizeof p, sizeof p);
        return p;
    };
    try {
        if (perRecord) {
            for (uint32_t i = 0; i < record.Length; ++i) m_nodes.SetOrInsert(CPreviewBusNode(i, preview(i)));
        } else {
            // One setting held over the whole item.
            const ZAR_MIX_PREVIEW held = preview(record.Length == 1 ? 1 : 0);
            m_nodes.SetOrInsert(CPreviewBusNode(0, held));
            m_nodes.SetOrInsert(CPreviewBusNode(record.Length - 1, held));
        }
        *result = ZAR_OK;
    } catch (const std::bad_alloc&) {
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
    }
}

int32_t CPreviewBusEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                              uint32_t, uint32_t)
{
    if (!node) return ZAR_OK;
    const ZAR_MIX_PREVIEW preview = static_cast<CPreviewBusNode*>(node)->Preview();
    SendScrubListNode(connection, kPreviewBusUnit, &preview);
    return ZAR_OK;
}

// ---- Proc-amp item ----

CProcAmpEffectItem::CProcAmpEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record) : CProcAmpEffectItem()
{
    m_length = record.Length;
    m_dveFlag = (record.Mode & ZAR_MIX_ITEM_DVE_FLAG) != 0;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    const uint32_t count = record.Length;
    const bool perRecord = (record.Mode & ZAR_MIX_ITEM_PER_RECORD) != 0;
    const uint8_t* records = ReadableMixRecords(record.Values, perRecord ? count : 2, kProcAmpRecordBytes);
    if (!records) return;
    auto at = [records](uint32_t i) { return records + uint64_t(i) * kProcAmpRecordBytes; };
    try {
        if (perRecord) {
            for (uint32_t i = 0; i < count; ++i) m_nodes.SetOrInsert(CProcAmpNode(i, at(i)));
            *result = ZAR_OK;
            return;
        }
        uint32_t kind0, kind1;
        std::memcpy(&kind0, at(0), 4);
        std::memcpy(&kind1, at(1), 4);
        *result = ZAR_E_DRIVER;
        if (kind0 != kind1) return;
        const CProcAmpNode start(0, at(count == 1 ? 1 : 0));
        const uint8_t* end = at(1);
        m_nodes.SetOrInsert(start);
        // Bytes 4-6 always run; bytes 8 and 9 only for kind 0.
        static constexpr uint32_t kAll[] = {4, 5, 6, 8, 9};
        const uint32_t running = kind0 == 0 ? 5 : 3;
        const uint32_t d = count > 1 ? count - 1 : 1;
        CProcAmpNode previous = start;
        // From one change to the next (the last step always holds a node):
        // between two, every value holds.
        auto next = [&](uint32_t i) {
            uint32_t n = count - 1 > i ? count - 1 : i + 1;
            for (uint32_t k = 0; k < running; ++k) {
                const uint32_t b = kAll[k];
                n = std::min(n, NextRampChange(start.Values()[b], end[b], d, i, count - 2));
            }
            return n;
        };
        for (uint32_t i = 1; i < count; i = next(i)) {
            uint8_t values[CProcAmpNode::kBytes];
            std::memcpy(values, start.Values(), sizeof values);
            bool changed = false;
            for (uint32_t k = 0; k < running; ++k) {
                const uint32_t b = kAll[k];
                values[b] = uint8_t(Ramp(start.Values()[b], end[b], d, i));
                changed |= values[b] != previous.Values()[b];
            }
            if (!changed && i != count - 1) continue;
            previous = CProcAmpNode(i, values);
            m_nodes.SetOrInsert(previous);
        }
        *result = ZAR_OK;
    } catch (const std::bad_alloc&) {
        m_nodes.Clear();
        *result = ZAR_E_NO_MEMORY;
    }
}

int32_t CProcAmpEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                           uint32_t, uint32_t channel)
{
    if (channel >= 2 || !node) return ZAR_OK;
    uint8_t values[CProcAmpNode::kBytes];
    std::memcpy(values, static_cast<CProcAmpNode*>(node)->Values(), sizeof values);
    SendScrubListNode(connection, kProcAmpUnit[channel], values);
    return ZAR_OK;
}

void CProcAmpEffectItem::CueHook(ZAR_CUE_STATE* cueState, uint32_t channel)
{
    if (cueState && channel < 2) cueState->words[kCueProcAmpInForce[channel]] = 1;
}
