// The mixer, preview-bus and proc-amp effect items: single-array items of
// the mixer family, each built once from the caller's 16-byte record
// (ZAR_MIX_EFFECT_RECORD: the record array, the flags, the frame count and
// the handle word) as one node per record or as a change between the first
// two records, with a node only at the fields where the setting changes.
//
// - CMixEffectItem drives a mixer layer (channel 0: the DVE layer on board
//   channel 402; channel 1: the down-stream key on 403) with the layer's
//   11-byte board form;
// - CPreviewBusEffectItem switches the preview bus (channel 500);
// - CProcAmpEffectItem drives proc amp A or B (channels 21 and 31).
#pragma once

#include <atomic>
#include <cstdint>

#include "include/zardll.h"

#include "zar_effect_item.h"
#include "zar_mix_effect_item.h"

const CNodeClass& MixNodeClass();
const CNodeClass& PreviewBusNodeClass();
const CNodeClass& ProcAmpNodeClass();

// Bit 0 of the preview-bus and proc-amp items' flags: one node per record;
// bit 1 (proc amp): the item's DVE flag.
inline constexpr uint32_t ZAR_MIX_ITEM_PER_RECORD = 1;
inline constexpr uint32_t ZAR_MIX_ITEM_DVE_FLAG = 2;

class CMixNode final : public CSparseNode {
public:
    static constexpr uint32_t kPackedBytes = 11;
    explicit CMixNode(uint32_t frame = 0, const uint8_t* packed = nullptr);
    const uint8_t* Packed() const { return m_packed; }
    uint8_t* Packed() { return m_packed; }
    // The packed form's first word: mode in bits 0-2, source in bits 3-5.
    uint32_t FirstWord() const;
    void SetFirstWord(uint32_t word);
    const CNodeClass* NodeClass() const override { return &MixNodeClass(); }
    uint32_t PayloadSize() const override { return kPackedBytes; }
    void WritePayload(uint8_t* out) const override;

private:
    uint8_t m_packed[kPackedBytes];
};

class CPreviewBusNode final : public CSparseNode {
public:
    explicit CPreviewBusNode(uint32_t frame = 0, const ZAR_MIX_PREVIEW& preview = {}) : CSparseNode(frame), m_preview(preview) {}
    const ZAR_MIX_PREVIEW& Preview() const { return m_preview; }
    const CNodeClass* NodeClass() const override { return &PreviewBusNodeClass(); }
    uint32_t PayloadSize() const override { return sizeof m_preview; }
    void WritePayload(uint8_t* out) const override;

private:
    ZAR_MIX_PREVIEW m_preview;  // source, mode
};

class CProcAmpNode final : public CSparseNode {
public:
    static constexpr uint32_t kBytes = 10;
    explicit CProcAmpNode(uint32_t frame = 0, const uint8_t* values = nullptr);
    const uint8_t* Values() const { return m_values; }
    const CNodeClass* NodeClass() const override { return &ProcAmpNodeClass(); }
    uint32_t PayloadSize() const override { return kBytes; }
    void WritePayload(uint8_t* out) const override;

private:
    uint8_t m_values[kBytes];
};

class CMixEffectItem final : public CEffectItem {
public:
    CMixEffectItem() { SetSingleArray(&m_nodes); }
    // *result: ZAR_OK; ZAR_E_BAD_ARGUMENT for a count of 0, records not
    // readable for what the flag reads, or a record out of range;
    // ZAR_E_DRIVER when the two records of a change differ in kind or the
    // kind is unknown; ZAR_E_NO_MEMORY when the nodes cannot be allocated.
    CMixEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record);
    uint32_t GetType() const override { return 105; }
    CEffectItem* CreateEmpty() const override { return new CMixEffectItem; }
    // The node's packed form to the board at once (scrub-list unit 2 for
    // channel 0, 4 for channel 1); other channels: nothing.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    // The video render's cue state: the first node's first word and the
    // layer's in-force word of the channel.
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;
    // Every node's first word: bits 3-5 = first, bits 0-2 = second (cut to
    // their fields).
    void SetVideoRoute(uint32_t first, uint32_t second);

private:
    CNodeArray<CMixNode> m_nodes;
};

class CPreviewBusEffectItem final : public CEffectItem {
public:
    CPreviewBusEffectItem() { SetSingleArray(&m_nodes); }
    // *result: ZAR_OK, ZAR_E_BAD_ARGUMENT (count 0, records not readable)
    // or ZAR_E_NO_MEMORY.
    CPreviewBusEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record);
    uint32_t GetType() const override { return 113; }
    CEffectItem* CreateEmpty() const override { return new CPreviewBusEffectItem; }
    // The node's source and mode to the board at once (scrub-list unit 4096).
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;

private:
    CNodeArray<CPreviewBusNode> m_nodes;
};

class CProcAmpEffectItem final : public CEffectItem {
public:
    explicit CProcAmpEffectItem(bool dveFlag = false) : m_dveFlag(dveFlag) { SetSingleArray(&m_nodes); }
    // *result as for the mixer item.
    CProcAmpEffectItem(int32_t* result, const ZAR_MIX_EFFECT_RECORD& record);
    uint32_t GetType() const override { return 109; }
    CEffectItem* CreateEmpty() const override { return new CProcAmpEffectItem(m_dveFlag); }
    // The node's ten bytes to the board at once (scrub-list unit 1024 for
    // proc amp A, 2048 for B); other channels: nothing.
    int32_t WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, CGenNode* node,
                           uint32_t arrayIndex, uint32_t channel) override;
    // The video render's cue state: the proc amp of the channel is in force.
    void CueHook(ZAR_CUE_STATE* cueState, uint32_t channel) override;
    // A proc amp the DVE drives takes its nodes with flag 0.
    uint8_t GetSlotFlag() const override { return m_dveFlag ? 0 : 1; }
    bool DveFlag() const { return m_dveFlag; }
    // The streams' workers read the flag as they write the node tables.
    void SetDveFlag(bool flag) { m_dveFlag = flag; }

private:
    std::atomic<bool> m_dveFlag{false};
    CNodeArray<CProcAmpNode> m_nodes;
};
