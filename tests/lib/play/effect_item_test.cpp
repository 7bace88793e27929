// Effect items and their node arrays: arrays kept in order of position and
// searched by it, the sub-range copy of an item, and the node in force at a
// stream frame.
#include <stdexcept>
#include <typeinfo>

#include "tests/lib/play/test_effect_kind.h"
#include "tests/platform/win32/w32_machine.h"

using testkind::Make;
using testkind::TestEffectItem;
using testkind::TestNode;

namespace {

using Nodes = std::vector<std::pair<uint32_t, uint32_t>>;

// A node type that is not a TestNode, so the array below can be checked to refuse a foreign node
// by throwing std::bad_cast.
struct OtherNode : CGenNode {};

// Gives a node's value, or 0 for null, so the case tables can use 0 for "none". The cast assumes
// every non-null node here is a TestNode.
uint32_t ValueOf(CGenNode* node) { return node ? static_cast<TestNode*>(node)->value : 0; }

}  // namespace

TEST(NodeArrays, NodesSetInAnyOrderStandSortedAndASecondSettingAtAPositionReplacesTheFirst)
{
    // An item of 100 fields with a single node array.
    auto item = Make<TestEffectItem>(100);
    // Nodes are set out of order. Each value is its frame plus one, so the dump shows where each
    // node landed: frame 30 holds 31.
    for (uint32_t frame : {40u, 10u, 30u, 20u, 0u}) item->Set(frame, frame + 1);
    // Setting frame 20 a second time should replace 21 with 99 rather than add a sixth node.
    item->Set(20, 99);
    EXPECT_EQ(item->Dump(), (Nodes{{0, 1}, {10, 11}, {20, 99}, {30, 31}, {40, 41}}));
}

TEST(NodeArrays, SearchesByPositionGiveTheNodeAtOrAroundIt)
{
    CNodeArray<TestNode> array;
    // Nodes at 10, 20 and 40, each holding its own frame as its value.
    for (uint32_t frame : {10u, 20u, 40u}) array.SetOrInsert(TestNode(frame, frame));
    struct Case {
        // Zero can stand for "no node" because no node here holds 0.
        uint32_t frame, lowerBound, atOrBefore;  // 0: none
    } cases[] = {
        {0, 10, 10},   // before every node: AtOrBefore gives the first, never none
        {10, 10, 10}, {11, 20, 10}, {20, 20, 20}, {39, 40, 20}, {40, 40, 40},
        {41, 0, 40},   // after every node: LowerBound gives the end marker
    };
    // LowerBound gives the first node at or after the frame, and AtOrBefore gives the last node at
    // or before it. For frame 39 that is 40 and 20.
    for (const Case& c : cases) {
        EXPECT_EQ(ValueOf(array.LowerBound(c.frame)), c.lowerBound) << c.frame;
        EXPECT_EQ(ValueOf(array.AtOrBefore(c.frame)), c.atOrBefore) << c.frame;
    }
    // The end marker steps back to the last node, and the first node steps back to null.
    EXPECT_EQ(ValueOf(array.Prev(array.GetEnd())), 40u);
    EXPECT_EQ(array.Prev(array.GetFirst()), nullptr);
    // GetAt(1) is the node at 20, so its Next is the node at 40.
    EXPECT_EQ(ValueOf(array.Next(array.GetAt(1))), 40u);
    EXPECT_EQ(array.Next(array.GetLast()), array.GetEnd());
    // With three nodes, index 3 is past the end and throws instead of returning the end marker.
    EXPECT_THROW(array.GetAt(3), std::out_of_range);
    EXPECT_THROW(array.Append(OtherNode{}), std::bad_cast);
    EXPECT_EQ(array.GetCount(), 3u);

    // Once cleared, every lookup gives null. This includes AtOrBefore, which on a filled array
    // falls back to the first node.
    array.Clear();
    EXPECT_TRUE(array.IsEmpty());
    EXPECT_EQ(array.GetFirst(), nullptr);
    EXPECT_EQ(array.GetLast(), nullptr);
    EXPECT_EQ(array.AtOrBefore(5), nullptr);
    EXPECT_EQ(array.LowerBound(5), nullptr);
    EXPECT_EQ(array.Prev(array.GetEnd()), nullptr);
}

TEST(EffectItems, ASubRangeStartsWithTheSettingInForceAndKeepsTheNodesInsideIt)
{
    struct Case {
        uint32_t first, end;
        Nodes nodes;
        uint32_t length;
        const char* what;
    } cases[] = {
        {60, 120, {{0, 2}, {40, 3}}, 60, "starts between two nodes: the earlier one's setting at 0"},
        {50, 80, {{0, 2}}, 30, "starts on a node: no copy of the one before"},
        {150, 170, {{0, 3}}, 20, "wholly after the last node: that node at 0"},
        {10, 20, {{0, 1}}, 10, "between two nodes, none inside"},
        {0, 500, {{0, 1}, {50, 2}, {100, 3}}, 500, "longer than the item"},
    };
    auto item = Make<TestEffectItem>(200);
    // Nodes at 0, 50 and 100 with values 1, 2 and 3, over 200 fields.
    item->Set(0, 1).Set(50, 2).Set(100, 3);
    for (const Case& c : cases) {
        CPlayItem* made = nullptr;
        // The new item comes back through the out pointer. For {60, 120}, the node at 50 is in
        // force at 60 and is copied to 0, and the node at 100 is rebased to 100 - 60 = 40.
        ASSERT_EQ(item->BuildSubRange({c.first, c.end}, &made), ZAR_OK) << c.what;
        auto* part = dynamic_cast<TestEffectItem*>(made);
        ASSERT_NE(part, nullptr) << c.what;
        EXPECT_EQ(part->Dump(), c.nodes) << c.what;
        EXPECT_EQ(part->Length(), c.length) << c.what;
        // rebasedAt records the frame the copy was shifted by, which is always the range's first
        // frame.
        EXPECT_EQ(part->rebasedAt, c.first) << c.what;
        // The new item starts with one reference, owned by the caller and dropped by Release.
        EXPECT_EQ(part->References(), 1) << c.what;
        part->Release();
    }
    EXPECT_EQ(item->Dump(), (Nodes{{0, 1}, {50, 2}, {100, 3}})) << "the source is left as it was";
}

TEST(EffectItems, ASubRangeCopiesEveryArrayAndRefusesAnEmptyRange)
{
    auto item = Make<TestEffectItem>(200, 2);
    // The third argument picks array 1, so the node at 30 with value 7 sits apart from array 0's
    // nodes.
    item->Set(0, 1).Set(100, 2).Set(30, 7, 1);
    CPlayItem* made = nullptr;
    // At 120, array 0's node in force is the one at 100 (value 2) and array 1's is the one at 30
    // (value 7). Each is moved to 0.
    ASSERT_EQ(item->BuildSubRange({120, 140}, &made), ZAR_OK);
    auto* part = static_cast<TestEffectItem*>(made);
    EXPECT_EQ(part->Dump(0), (Nodes{{0, 2}}));
    EXPECT_EQ(part->Dump(1), (Nodes{{0, 7}}));
    part->Release();

    auto empty = Make<TestEffectItem>(0, 2);
    // An item with no nodes still gives a copy: its arrays are empty and its length is the
    // range's, 30 - 10 = 20.
    ASSERT_EQ(empty->BuildSubRange({10, 30}, &made), ZAR_OK);
    part = static_cast<TestEffectItem*>(made);
    EXPECT_TRUE(part->Dump(0).empty());
    EXPECT_TRUE(part->Dump(1).empty());
    EXPECT_EQ(part->Length(), 20u);
    part->Release();

    made = nullptr;
    // An empty range or a reversed one is refused, and made stays null.
    EXPECT_EQ(item->BuildSubRange({30, 30}, &made), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(item->BuildSubRange({40, 30}, &made), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(made, nullptr);
    // A null out pointer is refused as well.
    EXPECT_EQ(item->BuildSubRange({0, 30}, nullptr), ZAR_E_BAD_ARGUMENT);
}

// The node in force is found by position: an item with few nodes far apart
// gives the node before the frame, not its last one.
TEST(EffectItems, TheNodeAtAStreamFrameIsTheOneInForceThere)
{
    auto item = Make<TestEffectItem>(200, 2);
    // Nodes at 0, 20 and 40 in array 0, while array 1 stays empty.
    item->Set(0, 1).Set(20, 2).Set(40, 3);
    struct Case {
        uint32_t frame, value;
    } cases[] = {{90, 1}, {100, 1}, {119, 1}, {130, 2}, {140, 3}, {500, 3}};
    // The cases treat the second argument as the frame where the item starts. Frame 130 is 30
    // fields in, at or past the node at 20, so it gives 2. Frame 90 lies before the item yet still
    // gives the first node, and frame 500 gives the last.
    for (const Case& c : cases) EXPECT_EQ(ValueOf(item->NodeAtFrame(c.frame, 100, 0)), c.value) << c.frame;
    EXPECT_EQ(item->NodeAtFrame(130, 100, 1), nullptr) << "an empty array";
    EXPECT_EQ(item->NodeAtFrame(130, 100, 2), nullptr) << "no such array";
}

TEST(EffectItems, ActivationTellsTheItemBeforeToLetGoOnceAndTheBaseRecordsNoItem)
{
    // events is shared by every test, so it is cleared before this one records anything.
    testkind::events.clear();
    auto held1 = Make<TestEffectItem>(10), held2 = Make<TestEffectItem>(10);
    TestEffectItem &first = *held1, &second = *held2;
    ActivateEffectItem(&first, nullptr, 1);
    // The second activation of the item already current records no event, which is why four events
    // are expected, not five.
    ActivateEffectItem(&first, nullptr, 1);  // already current: nothing said
    // Handing channel 1 to second records second taking over from first, then first being told to
    // release to second.
    ActivateEffectItem(&second, nullptr, 1);
    DeactivateEffectItem(&second, nullptr, 1);
    using testkind::Event;
    // Expected order: first takes over from no item, second takes over from first, first releases
    // to second, and second releases on deactivation.
    ASSERT_EQ(testkind::events.size(), 4u);
    EXPECT_EQ(testkind::events[0].kind, Event::kTakeOver);
    EXPECT_EQ(testkind::events[0].other, nullptr);
    EXPECT_EQ(testkind::events[1].kind, Event::kTakeOver);
    EXPECT_EQ(testkind::events[1].item, &second);
    EXPECT_EQ(testkind::events[1].other, &first);
    EXPECT_EQ(testkind::events[2].kind, Event::kRelease);
    EXPECT_EQ(testkind::events[2].item, &first);
    EXPECT_EQ(testkind::events[2].other, &second);
    EXPECT_EQ(testkind::events[3].kind, Event::kRelease);
    EXPECT_EQ(testkind::events[3].item, &second);
    // Deactivation leaves channel 1 with no current item.
    EXPECT_EQ(testkind::activeCells[1], nullptr);

    // The base's own cell is cleared whenever it is asked for.
    struct PlainItem : CEffectItem {
        // The least a CEffectItem needs to be made: a type, an empty copy, and a write that does
        // nothing.
        uint32_t GetType() const override { return 1; }
        CEffectItem* CreateEmpty() const override { return new PlainItem; }
        int32_t WriteImmediate(CBoardConnection*, const ZAR_EFFECT_FRAME&, CGenNode*, uint32_t, uint32_t) override { return 0; }
    };
    testkind::Held<PlainItem> plain(new PlainItem);
    // Activating a plain base item on channel 0 should still leave its own cell reading null.
    ActivateEffectItem(plain.get(), nullptr, 0);
    EXPECT_EQ(*plain->ActiveCell(nullptr, 0), nullptr);
}
