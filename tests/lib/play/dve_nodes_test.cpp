// The DVE node classes: their table entries' sizes and layout, the warp
// node's u16 and u8, the position node's parity and conversion, and the two
// entries the DVE channels keep in reserve.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/effects/zar_dve_nodes.h"

namespace {

TEST(DveNodes, EntrySizesAndChannels)
{
    const struct {
        const CGenNode& node;
        uint32_t entry, payload, channel;
    } cases[] = {
        {CDveUsNode(), 116, 108, 301},
        {CDvePxNode(), 60, 52, 302},
        {CDveWpNode(), 87, 79, 303},
        {CDveDsNode(), 32, 24, 304},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.node.NodeClass(), nullptr);
        EXPECT_EQ(c.node.NodeClass()->EntryBytes(), c.entry);
        EXPECT_EQ(c.node.PayloadSize(), c.payload);
        EXPECT_EQ(c.node.NodeClass()->BoardChannel(0), c.channel);
        // Entry i of board n at (n x 256 + i) x size within its board's table.
        const uint8_t* first = c.node.NodeClass()->Entry(0, 0, 0);
        EXPECT_EQ(c.node.NodeClass()->Entry(0, 0, 1) - first, ptrdiff_t(c.entry));
    }
}

TEST(DveNodes, TheWarpNodesTailAndPayload)
{
    uint32_t words[19];
    for (uint32_t i = 0; i < 19; ++i) words[i] = 0x01010101u * i;
    CDveWpNode node;
    node.Load(12, words, 0xABCDEF);
    EXPECT_EQ(node.Frame(), 12u);
    EXPECT_EQ(node.Half(), 0xCDEF);
    EXPECT_EQ(node.Byte(), 0xAB);
    uint8_t payload[79];
    node.WritePayload(payload);
    EXPECT_EQ(std::memcmp(payload, words, 76), 0);
    EXPECT_EQ(payload[76], 0xEF);
    EXPECT_EQ(payload[77], 0xCD);
    EXPECT_EQ(payload[78], 0xAB);
}

TEST(DveNodes, PositionNodeParityAndConversion)
{
    uint32_t words[13];
    for (uint32_t i = 0; i < 13; ++i) words[i] = 100 * (i + 1);  // further: 1100, 1200, 1300
    CDvePxNode node;
    node.Load(7, words);
    EXPECT_EQ(node.Parity(), 1u);
    node.Load(8);
    EXPECT_EQ(node.Frame(), 8u);
    EXPECT_EQ(node.Parity(), 0u);
    EXPECT_EQ(node.Words()[12], 1300u);
    CDvePxNode other;
    other.ConvertParity(false, node);
    EXPECT_EQ(other.Words()[0], 100u - 1100);
    EXPECT_EQ(other.Words()[2], 300u - 1300);
    EXPECT_EQ(other.Words()[3], 400u);
    other.ConvertParity(true, node);
    EXPECT_EQ(other.Words()[1], 200u + 1200);
    uint8_t payload[52];
    node.WritePayload(payload);
    EXPECT_EQ(std::memcmp(payload, words, 52), 0);  // the parity word is not written
}

// A node whose channel reports a queue.
class QueuedUsNode : public CDveUsNode {
public:
    uint32_t queued = 0;
    uint32_t GetQueuedCount(CBoardConnection*, uint32_t) const override { return queued; }
};

TEST(DveNodes, FreeSlotsKeepTwoInReserveAndNeverGoNegative)
{
    QueuedUsNode node;
    const uint32_t cases[][2] = {{0, 254}, {253, 1}, {254, 0}, {255, 0}, {256, 0}, {300, 0}};
    for (const auto& c : cases) {
        node.queued = c[0];
        EXPECT_EQ(node.GetFreeSlots(nullptr, 0), c[1]) << c[0];
    }
}

}  // namespace
