// The nodes of the node-fed effects and the board protocol they carry. A
// node is one setting of a board unit at a frame position counted from its
// item's start (a field number). Its class knows the board channels it
// goes to and the node table of each: 256 contiguous entries a board and
// channel, each the 8-byte head (ZAR_NODE_RECORD) and the node's payload,
// written in place and handed to the board in batches.
//
// CAudNode (audio tracks), CSparseNode (the mixer-type effects: fade,
// route, mix, preview bus, proc amp) and CDveNode are the families; they
// differ in the free entries the board keeps back and in WriteImmediate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class CBoardConnection;

// What a concrete node class tells the board protocol. Channels of a class
// are numbered channelBase + channel x channelStep on the board.
class CNodeClass {
public:
    static constexpr uint32_t kSlots = 256;  // node table entries a board channel

    CNodeClass(uint32_t channelBase, uint32_t channelStep, uint32_t channelsPerBoard, uint32_t entryBytes)
        : m_channelBase(channelBase),
          m_channelStep(channelStep),
          m_channelsPerBoard(channelsPerBoard),
          m_entryBytes(entryBytes)
    {
    }
    CNodeClass(const CNodeClass&) = delete;
    CNodeClass& operator=(const CNodeClass&) = delete;

    uint32_t BoardChannel(uint32_t channel) const { return m_channelBase + channel * m_channelStep; }
    uint32_t ChannelsPerBoard() const { return m_channelsPerBoard; }
    uint32_t EntryBytes() const { return m_entryBytes; }
    // The node table of (board, channel), made zeroed at its first use and
    // kept as long as the process (the board reads it after submission);
    // null out of range.
    uint8_t* Table(uint32_t board, uint32_t channel) const;
    // Entry 'index' of a table, as last written; null out of range.
    const uint8_t* Entry(uint32_t board, uint32_t channel, uint32_t index) const;

private:
    uint32_t m_channelBase, m_channelStep, m_channelsPerBoard, m_entryBytes;
    mutable std::mutex m_makeLock;  // guards the tables' making only; the board reads a table without it
    mutable std::unique_ptr<std::unique_ptr<uint8_t[]>[]> m_tables;
};

// The base of every node: its position, then the class's payload.
class CGenNode {
public:
    explicit CGenNode(uint32_t frame = 0) : m_frame(frame) {}
    virtual ~CGenNode() = default;

    uint32_t Frame() const { return m_frame; }
    void SetFrame(uint32_t frame) { m_frame = frame; }

    // ---- the board protocol, through the node's class; a node without a
    // class (a bare base) drives no board channel and does nothing ----
    // Resets the board channel's play list.
    virtual void ResetChannel(CBoardConnection* connection, uint32_t channel) const;
    // Entries written to the board channel and not yet consumed.
    virtual uint32_t GetQueuedCount(CBoardConnection* connection, uint32_t channel) const;
    // Entries a pass may write: the free entries less the family's reserve.
    virtual uint32_t GetFreeSlots(CBoardConnection* connection, uint32_t channel) const;
    // Fills entry 'index' of the table of (the connection's board, channel)
    // with this node at 'frame'; 'last' marks the stream's last entry.
    virtual void WriteSlot(CBoardConnection* connection, uint32_t index, uint32_t frame, bool last,
                           uint8_t fieldFlags, uint32_t channel, uint8_t slotFlag) const;
    // Hands entries 0..count-1 of the channel's table to the board.
    virtual void SubmitSlots(CBoardConnection* connection, uint32_t count, uint32_t channel) const;
    // The board channel's group plays (state word 32).
    virtual bool TestChannelState(CBoardConnection* connection, uint32_t channel) const;
    // The group's position word (-1 for a channel without one); its second
    // word into *second.
    virtual uint32_t GetChannelPosition(CBoardConnection* connection, uint32_t channel, uint32_t* second) const;
    // One node at once, outside the tables (DVE nodes); others: nothing.
    virtual void WriteImmediate(CBoardConnection*, uint32_t /*channel*/) const {}

    // The node's class; null for a bare base.
    virtual const CNodeClass* NodeClass() const { return nullptr; }
    // The payload after the entry's 8-byte head.
    virtual uint32_t PayloadSize() const { return 0; }
    virtual void WritePayload(uint8_t* /*out*/) const {}

protected:
    // Free entries the board keeps back for the family.
    virtual uint32_t SlotReserve() const { return 0; }

    uint32_t m_frame;
};

class CAudNode : public CGenNode {
public:
    using CGenNode::CGenNode;

protected:
    uint32_t SlotReserve() const override { return 8; }
};

class CSparseNode : public CGenNode {
public:
    using CGenNode::CGenNode;
};

class CDveNode : public CGenNode {
public:
    using CGenNode::CGenNode;

protected:
    uint32_t SlotReserve() const override { return 2; }
};
