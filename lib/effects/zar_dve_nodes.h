// The four DVE node classes: for one field of a move, the register image
// of one part of the DVE, copied verbatim from the register records the
// DVE settings left in the board's shared record (or, for position nodes,
// the perspective register record). Each goes to its own DVE board channel
// through its node table (256 entries a board), and can be written at once
// (a scrub) as one part of the board's scrub entry.
#pragma once

#include <cstdint>

#include "zar_dve_position_nodes.h"
#include "zar_gen_node.h"

enum : uint32_t {
    kDveChannelUs = 301,  // key, border, pixel effect, freeze
    kDveChannelPx = 302,  // perspective position
    kDveChannelWp = 303,  // warp and cropping
    kDveChannelDs = 304,  // trail/shadow
};

// Key, border, pixel-effect and freeze register records (9 + 75 + 12 + 12 bytes).
class CDveUsNode : public CDveNode {
public:
    static constexpr uint32_t kPayload = 108;
    static constexpr uint32_t kKeyRecord = 9;  // the key register record heads the payload
    explicit CDveUsNode(uint32_t position = 0) : CDveNode(position) {}
    void Load(uint32_t position, const uint32_t* words27);
    const uint8_t* Payload() const { return m_payload; }
    // The key register record: the payload's first 9 bytes.
    void SetKeyRecord(const uint8_t* record9);
    // The video route: key select A, bits 3-4 of the key record's first byte.
    void SetVideoRoute(uint32_t route);

    const CNodeClass* NodeClass() const override;
    uint32_t PayloadSize() const override { return kPayload; }
    void WritePayload(uint8_t* out) const override;
    void WriteImmediate(CBoardConnection* connection, uint32_t channel) const override;

private:
    uint8_t m_payload[kPayload] = {};
};

// One field parity's perspective words and the three further coefficients.
class CDvePxNode : public CDveNode {
public:
    explicit CDvePxNode(uint32_t position = 0) : CDveNode(position) {}
    // The words, with the parity of the position.
    void Load(uint32_t position, const uint32_t* words13);
    // Only the position and its parity.
    void Load(uint32_t position);
    // The source node's words as the other parity's.
    void ConvertParity(bool pal, const CDvePxNode& source);
    const uint32_t* Words() const { return m_words; }
    uint32_t Parity() const { return m_parity; }

    const CNodeClass* NodeClass() const override;
    uint32_t PayloadSize() const override { return 4 * kDvePositionWords; }
    void WritePayload(uint8_t* out) const override;
    void WriteImmediate(CBoardConnection* connection, uint32_t channel) const override;

private:
    uint32_t m_words[kDvePositionWords] = {};
    uint32_t m_parity = 0;
};

// Warp and cropping register records (63 + 16 bytes): 19 words, a u16, a u8.
class CDveWpNode : public CDveNode {
public:
    static constexpr uint32_t kPayload = 79;
    explicit CDveWpNode(uint32_t position = 0) : CDveNode(position) {}
    // 'tail' holds the u16 in bits 0-15 and the u8 in bits 16-23.
    void Load(uint32_t position, const uint32_t* words19, uint32_t tail);
    uint16_t Half() const { return m_half; }
    uint8_t Byte() const { return m_byte; }

    const CNodeClass* NodeClass() const override;
    uint32_t PayloadSize() const override { return kPayload; }
    void WritePayload(uint8_t* out) const override;
    void WriteImmediate(CBoardConnection* connection, uint32_t channel) const override;

private:
    uint32_t m_words[19] = {};
    uint16_t m_half = 0;
    uint8_t m_byte = 0;
};

// The trail/shadow register record (24 bytes).
class CDveDsNode : public CDveNode {
public:
    static constexpr uint32_t kPayload = 24;
    explicit CDveDsNode(uint32_t position = 0) : CDveNode(position) {}
    void Load(uint32_t position, const uint32_t* words6);

    const CNodeClass* NodeClass() const override;
    uint32_t PayloadSize() const override { return kPayload; }
    void WritePayload(uint8_t* out) const override;
    void WriteImmediate(CBoardConnection* connection, uint32_t channel) const override;

private:
    uint32_t m_words[6] = {};
};
