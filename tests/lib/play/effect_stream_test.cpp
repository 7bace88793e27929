// Effect streams over a small test kind: the item list (the play-stream
// rules, one array count, no change while a channel plays), the queries,
// the node searches over the list, one frame shown at once, and the cue.
#include <cstring>

#include "tests/lib/play/test_effect_kind.h"
#include "tests/platform/win32/w32_machine.h"

using testkind::Event;
using testkind::Held;
using testkind::Make;
using testkind::TestEffectItem;
using testkind::TestEffectStream;
using testkind::TestNode;

namespace {

// Gives a node's value, or 0 for null. The cast assumes every non-null node is a TestNode.
uint32_t ValueOf(const CGenNode* node) { return node ? static_cast<const TestNode*>(node)->value : 0; }

// Collects only the values that reached a channel, in order, skipping take-over and release
// events, so the cases can compare writes alone.
std::vector<uint32_t> Written()
{
    std::vector<uint32_t> values;
    for (const Event& e : testkind::events)
        if (e.kind == Event::kWrite) values.push_back(e.value);
    return values;
}

// Each test gets a new stream. The global events and active cells are reset so an earlier test's
// current item cannot change which take-over events appear.
class EffectStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkind::events.clear();
        testkind::activeCells = {};
    }
    // An item of 'fields' at 'position', held by the stream alone.
    TestEffectItem* Place(uint32_t position, uint32_t fields, uint32_t arrays = 1)
    {
        // The item starts with one reference, and InsertItem adds the stream's own. After Release,
        // the stream alone keeps the item alive, so the returned pointer is only good while the
        // item stays on the stream.
        auto* item = new TestEffectItem(fields, arrays);
        EXPECT_EQ(stream->InsertItem(item, position), ZAR_OK);
        item->Release();
        return item;
    }
    // A at 100 with nodes at 110 and 151, B at 300 with nodes at 300 and
    // 320, C at 500 with none; values tell them apart.
    void PlaceThree()
    {
        // A's nodes land at stream frames 110 and 151, B's at 300 and 320. C covers 500 to 539
        // with no node.
        a = Place(100, 100);
        a->Set(10, 11).Set(51, 12);
        b = Place(300, 100);
        b->Set(0, 21).Set(20, 22);
        c = Place(500, 40);
    }
    std::vector<uint32_t> Positions() const
    {
        std::vector<uint32_t> p;
        for (const auto& e : stream->Entries()) p.push_back(e.position);
        return p;
    }
    // Every cue runs from in point 110 to out point 360. Only the start, mode and flags vary.
    static ZAR_CUE_STREAMS Request(uint32_t mode, uint32_t start, uint32_t flags = 0)
    {
        ZAR_CUE_STREAMS request{};
        request.In = 110;
        request.Out = 360;
        request.Start = start;
        request.Mode = mode;
        request.Flags = flags;
        return request;
    }

    Held<TestEffectStream> stream = Make<TestEffectStream>();
    TestEffectItem *a = nullptr, *b = nullptr, *c = nullptr;
};

}  // namespace

// ---- The list ----

TEST_F(EffectStreams, ItemsFollowThePlayStreamRulesAndAllCarryTheFirstItemsArrayCount)
{
    Place(100, 100, 2);
    auto overlapping = Make<TestEffectItem>(20, 2);
    // At 198, a 20-field item would share frames 198 and 199 with the first item, which covers 100
    // to 199.
    EXPECT_EQ(stream->InsertItem(overlapping.get(), 198), -1) << "shares the last frame";
    auto oneArray = Make<TestEffectItem>(20, 1);
    // The one-array item is refused against the stream's count of two, and it keeps a reference
    // count of 1, so the stream took no hold on it.
    EXPECT_EQ(stream->InsertItem(oneArray.get(), 400), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(oneArray->References(), 1);
    EXPECT_EQ(Positions(), std::vector<uint32_t>{100});
    // At 200 it starts just after the first item's last frame, 199.
    EXPECT_EQ(stream->InsertItem(overlapping.get(), 200), ZAR_OK) << "back to back";
    // An item already on a stream is refused a second place, on the same stream or on another.
    EXPECT_EQ(stream->InsertItem(overlapping.get(), 400), ZAR_E_ITEM_ON_STREAM);
    auto other = Make<TestEffectStream>();
    EXPECT_EQ(other->InsertItem(overlapping.get(), 0), ZAR_E_ITEM_ON_STREAM);
    EXPECT_EQ(stream->ArrayCount(), 2u);

    // Emptied, the stream takes the count of its next first item.
    ASSERT_TRUE(stream->RemoveItem(overlapping.get()));
    // Removing the first item empties the stream, so the next item inserted sets the array count
    // to its own, 1.
    ASSERT_TRUE(stream->RemoveItem(static_cast<CEffectItem*>(stream->Entries()[0].item)));
    EXPECT_EQ(stream->InsertItem(oneArray.get(), 400), ZAR_OK);
    EXPECT_EQ(stream->ArrayCount(), 1u);
    EXPECT_FALSE(stream->Busy());
}

TEST_F(EffectStreams, NoItemGoesInComesOffOrMovesWhileAChannelPlays)
{
    TestEffectItem* placed = Place(100, 20);
    auto extra = Make<TestEffectItem>(20);
    // Marks channel 1 as playing. Every list change below should then be refused.
    stream->channelBusy[1] = true;
    EXPECT_EQ(stream->InsertItem(extra.get(), 300), ZAR_E_DRIVER);
    EXPECT_FALSE(stream->RemoveItem(placed));
    EXPECT_FALSE(stream->RepositionItem(placed, 200));
    EXPECT_EQ(Positions(), std::vector<uint32_t>{100});
    // The refused insert leaves the reference count at 1.
    EXPECT_EQ(extra->References(), 1);
    EXPECT_EQ(stream->loaderStops, 4) << "remove and move stop the loader of each channel first";

    // Once the board has taken the channel's nodes.
    stream->channelBusy[1] = false;
    // Once the channel is no longer playing, the same move succeeds.
    EXPECT_TRUE(stream->RepositionItem(placed, 200));
    EXPECT_EQ(Positions(), std::vector<uint32_t>{200});
}

TEST_F(EffectStreams, AMoveToATakenPlaceLeavesTheItemWhereItWasAndAlive)
{
    TestEffectItem* moved = Place(100, 20);  // held by the stream alone
    Place(300, 20);
    // At 290, the 20-field item would cover 290 to 309 and overlap the item at 300.
    EXPECT_FALSE(stream->RepositionItem(moved, 290));
    EXPECT_EQ(Positions(), (std::vector<uint32_t>{100, 300}));
    EXPECT_EQ(moved->References(), 1);
    // 199 is the test kind's type. Reading it shows the item was not freed by the refused move.
    EXPECT_EQ(moved->GetType(), 199u) << "still alive";
    // Position 0 is free, so this move succeeds and the order becomes 0, 300.
    EXPECT_TRUE(stream->RepositionItem(moved, 0));
    EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 300}));

    auto elsewhere = Make<TestEffectItem>(20);
    // An item that was never placed cannot be removed, moved or found.
    EXPECT_FALSE(stream->RemoveItem(elsewhere.get()));
    EXPECT_FALSE(stream->RepositionItem(elsewhere.get(), 500));
    EXPECT_EQ(stream->FindEntry(elsewhere.get()), nullptr);
    EXPECT_EQ(stream->FindEntry(moved)->position, 0u);
}

TEST_F(EffectStreams, AStreamLetsGoOfItsItemsWhenItGoes)
{
    auto kept = Make<TestEffectItem>(20);
    ASSERT_EQ(stream->InsertItem(kept.get(), 0), ZAR_OK);
    EXPECT_EQ(kept->References(), 2);
    // Destroying the stream drops its reference and clears the item's link back to the stream.
    stream.reset();
    EXPECT_EQ(kept->References(), 1);
    CPlayStream* on = nullptr;
    uint32_t position = 0;
    kept->GetStreamPosition(&on, &position);
    EXPECT_EQ(on, nullptr);
}

TEST_F(EffectStreams, AQueryGivesWhereTheItemStandsOnTheStream)
{
    ZAR_STREAM_QUERY query{};
    // Filling the query with 0xEE shows that even a refusal on an empty stream writes zeros to
    // Count, First and End.
    std::memset(&query, 0xEE, sizeof query);
    query.Item = 0;
    EXPECT_EQ(stream->Query(&query), ZAR_E_DRIVER) << "an empty stream";
    EXPECT_EQ(query.Count, 0u);
    EXPECT_EQ(query.First, 0u);
    EXPECT_EQ(query.End, 0u);

    PlaceThree();
    query = ZAR_STREAM_QUERY{};
    query.Item = b->Handle();
    ASSERT_EQ(stream->Query(&query), ZAR_OK);
    // B covers 300 to 400, with the end exclusive (300 + 100). First is A's 100, End is C's 500 +
    // 40 = 540, and Count is 3.
    EXPECT_EQ(query.Position, 300u);
    EXPECT_EQ(query.RangeStart, 300u);
    EXPECT_EQ(query.RangeEnd, 400u);
    EXPECT_EQ(query.First, 100u);
    EXPECT_EQ(query.End, 540u);
    EXPECT_EQ(query.Count, 3u);

    query = ZAR_STREAM_QUERY{};
    query.Index = 2;
    // Indexes follow position order, so index 2 is C.
    ASSERT_EQ(stream->QueryByIndex(&query), ZAR_OK);
    EXPECT_EQ(query.Item, c->Handle());
    EXPECT_EQ(query.RangeStart, 500u);

    query = ZAR_STREAM_QUERY{};
    query.Index = 3;
    // Index 3 is past the last item and is refused, but the stream-wide fields are still filled.
    EXPECT_EQ(stream->QueryByIndex(&query), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(query.Count, 3u) << "the stream-wide fields are filled";
    EXPECT_EQ(query.End, 540u);

    auto elsewhere = Make<TestEffectItem>(20);
    query = ZAR_STREAM_QUERY{};
    query.Item = elsewhere->Handle();
    EXPECT_EQ(stream->Query(&query), ZAR_E_BAD_HANDLE) << "an item not on the stream is not answered as if it were";
}

// ---- Node searches ----

TEST_F(EffectStreams, ASearchAtAFrameGivesTheNodeInForceTheNextOrTheExactOne)
{
    PlaceThree();
    using S = ZarNodeSearch;
    struct Case {
        uint32_t frame;
        S search;
        uint32_t value;  // 0: none
    } cases[] = {
        {50, S::kInForce, 0},        {50, S::kInForceOrFirst, 11}, {50, S::kNext, 11},   {50, S::kExact, 0},
        {110, S::kInForce, 11},      {110, S::kExact, 11},         {110, S::kNext, 11},
        {140, S::kInForce, 11},      {140, S::kNext, 12},          {140, S::kExact, 0},
        {151, S::kInForce, 12},      {151, S::kExact, 12},
        {200, S::kInForce, 12},      {200, S::kNext, 21},
        {300, S::kInForce, 21},      {300, S::kExact, 21},
        {510, S::kInForce, 22},      {510, S::kNext, 22},          // C has no node: passed over
        {600, S::kInForceOrFirst, 22},
    };
    for (const Case& k : cases) {
        const CPosition found = stream->FindPosition(k.frame, 0, k.search);
        EXPECT_EQ(ValueOf(found.node), k.value) << k.frame << " search " << uint32_t(k.search);
        // Whenever no node is found, the entry is null too.
        if (!found.node) {
            EXPECT_EQ(found.entry, nullptr);
        }
    }
    // 151 is A's position 100 plus the node's offset 51, and the node belongs to A.
    EXPECT_EQ(stream->FindPosition(151, 0, S::kInForce).StreamFrame(), 151u);
    EXPECT_EQ(stream->FindPosition(151, 0, S::kInForce).Item(), a);
}

TEST_F(EffectStreams, TheNextNodeRunsOnIntoTheNextItemThatHasOne)
{
    PlaceThree();
    CPosition cursor = stream->FindPosition(110, 0, ZarNodeSearch::kInForce);
    std::vector<std::pair<uint32_t, bool>> walk;
    bool changed = false;
    while (CGenNode* node = stream->NextNode(cursor, &changed)) walk.emplace_back(ValueOf(node), changed);
    EXPECT_EQ(walk, (std::vector<std::pair<uint32_t, bool>>{{12, false}, {21, true}, {22, false}}));
    EXPECT_EQ(cursor.node, nullptr);
}

// ---- One frame at once ----

TEST_F(EffectStreams, ShowingAFrameWritesTheSettingInForceAtTheChosenField)
{
    PlaceThree();
    struct Case {
        uint32_t field, kind;
        int32_t result;
        std::vector<uint32_t> written;
    } cases[] = {
        {150, 0, 0, {11}},  {150, 2, 0, {12}}, {151, 1, 0, {11}}, {151, 0, 0, {11}},
        {350, 0, 0, {22}},  {50, 0, 0, {}},    {150, 3, ZAR_E_BAD_ARGUMENT, {}},
    };
    for (const Case& k : cases) {
        testkind::events.clear();
        const int halts = stream->halts;
        EXPECT_EQ(stream->ShowFrame(nullptr, {k.field, k.kind}, 0), k.result) << k.field << "/" << k.kind;
        EXPECT_EQ(Written(), k.written) << k.field << "/" << k.kind;
        // Each successful show halts the channel exactly once, and a refused one not at all.
        EXPECT_EQ(stream->halts - halts, k.result == 0 ? 1 : 0);
    }

    // A channel that plays, or a list change running, shows nothing.
    testkind::events.clear();
    stream->channelBusy[0] = true;
    // A playing channel is refused before anything is written.
    EXPECT_EQ(stream->ShowFrame(nullptr, {150, 0}, 0), ZAR_E_DRIVER);
    stream->channelBusy[0] = false;
    // B's write failure, -5, is returned as it stands.
    b->writeResult = -5;
    EXPECT_EQ(stream->ShowFrame(nullptr, {350, 0}, 0), -5) << "the item's write failure";
    Held<TestEffectStream> empty = Make<TestEffectStream>();
    // An empty stream has nothing to show and succeeds.
    EXPECT_EQ(empty->ShowFrame(nullptr, {150, 0}, 0), ZAR_OK);
}

TEST_F(EffectStreams, ShowingAnotherItemHandsTheChannelOver)
{
    PlaceThree();
    // At 150 A takes channel 1 from no item. At 160 A is still current, so nothing is said. At 350
    // B takes over and A is told to release.
    stream->ShowFrame(nullptr, {150, 0}, 1);
    stream->ShowFrame(nullptr, {160, 0}, 1);
    stream->ShowFrame(nullptr, {350, 0}, 1);
    std::vector<std::tuple<Event::Kind, const TestEffectItem*, const TestEffectItem*>> said;
    for (const Event& e : testkind::events)
        if (e.kind != Event::kWrite) said.emplace_back(e.kind, e.item, e.other);
    using T = std::tuple<Event::Kind, const TestEffectItem*, const TestEffectItem*>;
    EXPECT_EQ(said, (std::vector<T>{{Event::kTakeOver, a, nullptr}, {Event::kTakeOver, b, a}, {Event::kRelease, a, b}}));
    EXPECT_EQ(testkind::activeCells[1], b);
}

// Items that hold a node for every field: the entry in force and its node
// by position. An item of two nodes shown 30 fields in gets its first node.
TEST_F(EffectStreams, WithModeFlagOneTheEntryInForceGivesItsNodeByPosition)
{
    PlaceThree();
    ASSERT_EQ(stream->SetModeFlags(1), ZAR_OK);
    struct Case {
        uint32_t field;
        std::vector<uint32_t> written;
    } cases[] = {{130, {11}}, {162, {12}}, {50, {11}}, {320, {22}}, {600, {}}};
    for (const Case& k : cases) {
        testkind::events.clear();
        EXPECT_EQ(stream->ShowFrame(nullptr, {k.field, 0}, 0), ZAR_OK) << k.field;
        EXPECT_EQ(Written(), k.written) << k.field;
    }
}

// ---- The cue ----

TEST_F(EffectStreams, APlayCueShowsTheStartHandsOverAndStartsTheWorkerAtTheRightNodes)
{
    PlaceThree();
    // A normal looped cue from 200 on channel 1 hands the start to a worker, so the start counter
    // reaches 1.
    EXPECT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_NORMAL, 200, ZAR_CUE_FLAG_LOOP), nullptr, 0, 1), ZAR_OK);
    EXPECT_EQ(stream->started, 1);
    // The channel reads busy while the worker starts and is free again afterwards.
    EXPECT_TRUE(stream->busyWhileStarting);
    EXPECT_FALSE(stream->Busy());
    EXPECT_TRUE(stream->Looping());
    EXPECT_EQ(stream->Mode(), ZAR_CUE_MODE_NORMAL);
    // The node in force at 200 is A's node at 151, value 12.
    EXPECT_EQ(Written(), std::vector<uint32_t>{12}) << "the start's setting shown";
    EXPECT_EQ(testkind::activeCells[1], nullptr) << "the worker takes the channel from no item";
    EXPECT_EQ(stream->halts, 2);
    EXPECT_EQ(stream->loaderStops, 2);
    ASSERT_EQ(stream->cursors.size(), 1u);
    const ZAR_CUE_CURSORS& at = stream->cursors[0];
    // 359 is the last field before out point 360. B's node at 320 is in force there.
    EXPECT_EQ(ValueOf(at.end.node), 22u) << "in force at the last field before the out point";
    EXPECT_EQ(ValueOf(at.in.node), 11u);
    // The in point 110 falls on A's node with value 11, and the start 200 on A's node at 151.
    EXPECT_EQ(ValueOf(at.start.node), 12u);
    EXPECT_FALSE(at.startFellBack);

    // A failing start is returned as it stands, yet the mode is still recorded, and looping is off
    // because no loop flag was given.
    stream->startResult = -7;
    EXPECT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_VARI, 200), nullptr, 0, 1), -7);
    EXPECT_FALSE(stream->Looping());
    EXPECT_EQ(stream->Mode(), ZAR_CUE_MODE_VARI);
}

TEST_F(EffectStreams, WithModeFlagOneTheCueStartsAtTheNodesOfTheEntriesInForce)
{
    PlaceThree();
    ASSERT_EQ(stream->SetModeFlags(1), ZAR_OK);
    ASSERT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_NORMAL, 130), nullptr, 0, 0), ZAR_OK);
    ASSERT_EQ(stream->cursors.size(), 1u);
    EXPECT_EQ(ValueOf(stream->cursors[0].end.node), 22u);
    EXPECT_EQ(ValueOf(stream->cursors[0].in.node), 11u);
    // Start 130 is 30 fields into A, so by position it gets A's node at 10, value 11, not the 12 a
    // search by stream frame would give.
    EXPECT_EQ(ValueOf(stream->cursors[0].start.node), 11u);
}

TEST_F(EffectStreams, AOnePassCueRunsOnTheCallersThreadAndLetsTheItemAtTheStartMarkTheCueState)
{
    PlaceThree();
    struct Case {
        uint32_t start, kind;
        int ran;
        uint32_t marked;
        const char* what;
    } cases[] = {
        {150, 0, 1, 1, "A covers the start"},
        {250, 0, 1, 0, "A's node in force, but A ends before the start"},
        {50, 1, 0, 0, "a render cue before every node: nothing to run"},
        {50, 0, 1, 0, "before every node: the first node, A not covering"},
    };
    for (const Case& k : cases) {
        ZAR_CUE_STATE state{};
        stream->ranOnce = 0;
        const int halts = stream->halts;
        EXPECT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_FIRST_FRAME, k.start, ZAR_CUE_FLAG_LOOP), &state, k.kind, 0),
                  ZAR_OK)
            << k.what;
        EXPECT_EQ(stream->ranOnce, k.ran) << k.what;
        // Word 12 of the state is marked only when the item at the start covers it. A spans 100 to
        // 199, so start 150 is marked and start 250 is not.
        EXPECT_EQ(state.words[12], k.marked) << k.what;
        // Each run halts twice, and a cue with nothing to run halts nothing.
        EXPECT_EQ(stream->halts - halts, k.ran ? 2 : 0) << k.what;
        EXPECT_FALSE(stream->Looping()) << k.what;
        EXPECT_FALSE(stream->Busy()) << k.what;
    }
    EXPECT_EQ(stream->started, 0);
}

TEST_F(EffectStreams, ACueIsRefusedForAnotherModeOrAPlayingChannelAndIsNothingOnAnEmptyStream)
{
    // An empty stream has nothing to cue and succeeds without starting a worker.
    EXPECT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_NORMAL, 200), nullptr, 0, 0), ZAR_OK);
    EXPECT_EQ(stream->started, 0) << "an empty stream";
    PlaceThree();
    // Modes 0, 3, 4 and 6 are refused.
    for (uint32_t mode : {0u, 3u, 4u, 6u}) EXPECT_EQ(stream->Cue(nullptr, Request(mode, 200), nullptr, 0, 0), ZAR_E_BAD_ARGUMENT);
    stream->channelBusy[1] = true;
    EXPECT_EQ(stream->Cue(nullptr, Request(ZAR_CUE_MODE_NORMAL, 200), nullptr, 0, 1), ZAR_E_DRIVER);
    EXPECT_EQ(stream->started, 0);
    EXPECT_EQ(stream->ranOnce, 0);
    // Every cue here was refused or had nothing to do, so none reached a halt.
    EXPECT_EQ(stream->halts, 0);
}
