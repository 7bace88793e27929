// The DVE nodes' tables and immediate images. Immediate writes name the
// part of the scrub entry by its unit code: 16 general, 32 position, 64
// trail/shadow, 128 warp and cropping.

#include "zar_dve_nodes.h"

#include <cstring>

#include "include/zarkd.h"
#include "lib/core/zar_connection.h"

namespace {

// Gives each of the four DVE node kinds a node class on its own channel, keeps each node's
// register bytes, and writes them two ways: WritePayload copies them into a node-table entry, and
// WriteImmediate sends them at once through SendImmediate with the unit code of its part of the
// scrub entry. Each class's size figure is the payload plus 8 bytes. The payload and the immediate
// image are the same bytes for every kind except position nodes, whose image is the full 96-byte
// perspective record that DvePositionNode::Image rebuilds for the board's standard.
const CNodeClass usClass(kDveChannelUs, 0, 1, 8 + CDveUsNode::kPayload);                 // 116
const CNodeClass pxClass(kDveChannelPx, 0, 1, 8 + 4 * kDvePositionWords);               // 60
const CNodeClass wpClass(kDveChannelWp, 0, 1, 8 + CDveWpNode::kPayload);                 // 87
const CNodeClass dsClass(kDveChannelDs, 0, 1, 8 + CDveDsNode::kPayload);                 // 32

// Puts the unit code and the image's address into one scrub-list request; with no connection
// nothing is sent, and the request's outcome is not checked.
void SendImmediate(CBoardConnection* connection, uint32_t unit, const void* image)
{
    if (!connection) return;
    ZAR_SCRUB_LIST_NODE request{unit, uint32_t(reinterpret_cast<uintptr_t>(image))};
    DWORD returned = 0;
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_SCRUB_LIST_SET_NODE, &request, sizeof request, nullptr, 0, &returned,
                      nullptr);
}

// True only when the shared record reports 625 lines; a null connection or shared record counts as
// 525 lines.
bool Pal(const CBoardConnection* connection) { return connection && connection->m_pShared && connection->m_pShared->Standard == 625; }

}  // namespace

// ---- General ----

void CDveUsNode::Load(uint32_t position, const uint32_t* words27)
{
    m_frame = position;
    std::memcpy(m_payload, words27, kPayload);
}
void CDveUsNode::SetKeyRecord(const uint8_t* record9) { std::memcpy(m_payload, record9, kKeyRecord); }
// Clears bits 3-4 of the first key byte (mask 0x18) and puts the route's low two bits there, where
// BuildDveKeyRecord puts selectA; route 2 sets 0x10, and route 5 acts as 1.
void CDveUsNode::SetVideoRoute(uint32_t route) { m_payload[0] = uint8_t((m_payload[0] & ~0x18u) | ((route & 3) << 3)); }
const CNodeClass* CDveUsNode::NodeClass() const { return &usClass; }
void CDveUsNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_payload, kPayload); }
void CDveUsNode::WriteImmediate(CBoardConnection* connection, uint32_t) const { SendImmediate(connection, 16, m_payload); }

// ---- Position ----

void CDvePxNode::Load(uint32_t position, const uint32_t* words13)
{
    std::memcpy(m_words, words13, sizeof m_words);
    Load(position);
}
void CDvePxNode::Load(uint32_t position)
{
    m_frame = position;
    m_parity = position & 1;
}
// Goes through DvePositionNode so the standard's add-or-subtract rule lives in one place; this
// node's position and parity stay as they were.
void CDvePxNode::ConvertParity(bool pal, const CDvePxNode& source)
{
    DvePositionNode from, to;
    std::memcpy(from.words, source.m_words, sizeof from.words);
    to.ConvertParity(pal, from);
    std::memcpy(m_words, to.words, sizeof m_words);
}
const CNodeClass* CDvePxNode::NodeClass() const { return &pxClass; }
void CDvePxNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_words, sizeof m_words); }
void CDvePxNode::WriteImmediate(CBoardConnection* connection, uint32_t) const
{
    // The image holds both fields, rebuilt from this parity's words, rather than the 52-byte table
    // payload.
    DvePositionNode node;
    node.position = m_frame;
    node.parity = m_parity;
    std::memcpy(node.words, m_words, sizeof m_words);
    uint8_t image[96];
    node.Image(Pal(connection), image);
    SendImmediate(connection, 32, image);
}

// ---- Warp and cropping ----

void CDveWpNode::Load(uint32_t position, const uint32_t* words19, uint32_t tail)
{
    m_frame = position;
    std::memcpy(m_words, words19, sizeof m_words);
    // A tail of 0x00AB1234 gives half 0x1234 and byte 0xAB; bits 24-31 are dropped.
    m_half = uint16_t(tail & 0xFFFF);
    m_byte = uint8_t((tail >> 16) & 0xFF);
}
const CNodeClass* CDveWpNode::NodeClass() const { return &wpClass; }
void CDveWpNode::WritePayload(uint8_t* out) const
{
    // Packed without padding: 76 word bytes, the u16 at 76 and the byte at 78, 79 in all.
    std::memcpy(out, m_words, sizeof m_words);
    std::memcpy(out + sizeof m_words, &m_half, sizeof m_half);
    out[sizeof m_words + sizeof m_half] = m_byte;
}
void CDveWpNode::WriteImmediate(CBoardConnection* connection, uint32_t) const
{
    uint8_t image[kPayload];
    // Built through WritePayload, so the immediate image matches the table payload byte for byte.
    WritePayload(image);
    SendImmediate(connection, 128, image);
}

// ---- Trail/shadow ----

void CDveDsNode::Load(uint32_t position, const uint32_t* words6)
{
    m_frame = position;
    std::memcpy(m_words, words6, sizeof m_words);
}
const CNodeClass* CDveDsNode::NodeClass() const { return &dsClass; }
void CDveDsNode::WritePayload(uint8_t* out) const { std::memcpy(out, m_words, sizeof m_words); }
void CDveDsNode::WriteImmediate(CBoardConnection* connection, uint32_t) const { SendImmediate(connection, 64, m_words); }
