// Items and streams: the whole-frame rule of the entry array, references
// held by entries, and the query bodies.
#include <cstring>

#include "lib/core/zar_handles.h"
#include "lib/play/zar_play_item.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

// Counts TestItem destructions across all tests; each test that checks it sets it to 0 first.
int destroyed = 0;

// A minimal item of a given length in fields and an optional name, reporting type 7, which the
// item query test expects back as Type.
class TestItem : public CPlayItem {
public:
    explicit TestItem(uint32_t fields, std::u16string name = {}) : CPlayItem(fields, std::move(name)) {}
    // Counting here lets a test see exactly when the last reference to an item goes away.
    ~TestItem() override { ++destroyed; }
    uint32_t GetType() const override { return 7; }
};

class TestStream : public CPlayStream {};

// A stream with one item of 'fields' at 'position'; the item's handle kept by the stream alone.
TestItem* Place(CPlayStream& stream, uint32_t fields, uint32_t position)
{
    // A new item holds one reference and an accepted insert adds one; the Release below drops the
    // creator's, so the returned pointer stays valid only while the stream keeps the entry.
    auto* item = new TestItem(fields);
    EXPECT_EQ(stream.InsertItem(item, position), ZAR_OK);
    item->Release();
    return item;
}

// Gives the entry positions in the order the stream stores them, so a comparison also checks that
// the entries stay sorted.
std::vector<uint32_t> Positions(const CPlayStream& stream)
{
    std::vector<uint32_t> p;
    for (const auto& e : stream.Entries()) p.push_back(e.position);
    return p;
}

}  // namespace

// The item at 100 of 10 fields covers fields 100 to 109, frames 50 to 54 of two fields each; an
// insert is refused if any of its fields falls in one of those frames, so 101 for 2 (frame 50) and
// 109 for 4 (frame 54) fail while 111 for 4 (frames 55 to 57) goes in.
TEST(PlayStreams, ItemsNeverShareAFrame)
{
    struct Case {
        uint32_t position, fields;
        int32_t result;
        const char* what;
    } cases[] = {
        {110, 10, 0, "back to back after: starts where the item at 100 ends"},
        {90, 10, 0, "back to back before: ends where it starts"},
        {108, 10, -1, "one frame of overlap at the end"},
        {92, 10, -1, "one frame of overlap at the start"},
        {101, 2, -1, "the other field of a frame that is taken"},
        {109, 4, -1, "second field of the last frame"},
        {111, 4, 0, "second field of the frame after the last"},
        {98, 2, 0, "the frame just before"},
        {104, 2, -1, "inside"},
        {0, 1000, -1, "around it"},
        {0xFFFFFF00, 0x200, -1, "past the last field of the time line"},
        {0xFFFFFF00, 0xFE, 0, "up to the last frame of the time line"},
        {0xFFFFFF01, 0xFE, 0, "odd start, ending at the time line's last field"},
        {0xFFFFFF01, 0xFF, -1, "odd start and length: its end would be one past the last field"},
    };
    for (const Case& c : cases) {
        TestStream stream;
        Place(stream, 10, 100);
        auto* item = new TestItem(c.fields);
        EXPECT_EQ(stream.InsertItem(item, c.position), c.result) << c.what;
        // An accepted insert leaves two entries, a refused one only the item at 100.
        const size_t expected = c.result == 0 ? 2 : 1;
        EXPECT_EQ(stream.Entries().size(), expected) << c.what;
        // After an accepted insert the count is the test's reference plus the entry's.
        EXPECT_EQ(item->References(), c.result == 0 ? 2 : 1) << c.what << ": a refused insert takes no reference";
        // Drops the test's reference; an accepted item lives on until the stream at the end of
        // this iteration frees it.
        item->Release();
    }
}

TEST(PlayStreams, TheHundredAndFirstInsertKeepsTheOrder)
{
    TestStream stream;
    // Placed in a scrambled order over 150 frames.
    for (uint32_t i = 0; i < 150; ++i) Place(stream, 2, ((i * 37) % 150) * 2);
    ASSERT_EQ(stream.Entries().size(), 150u);
    EXPECT_GE(stream.Entries().capacity(), 150u);
    for (uint32_t i = 0; i < 150; ++i) EXPECT_EQ(stream.Entries()[i].position, i * 2);
}

TEST(PlayStreams, AnItemOnAStreamIsRefusedByAnotherAndByItsOwn)
{
    destroyed = 0;
    // On the heap because Release destroys it; b is destroyed at the end of the test.
    auto* a = new TestStream;
    TestStream b;
    auto* item = new TestItem(4);
    ASSERT_EQ(a->InsertItem(item, 0), ZAR_OK);
    EXPECT_EQ(b.InsertItem(item, 100), ZAR_E_ITEM_ON_STREAM);
    // Even the item's own stream refuses it a second time; the count stays at 2, the test's and
    // a's entry.
    EXPECT_EQ(a->InsertItem(item, 100), ZAR_E_ITEM_ON_STREAM);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(item->References(), 2);
    // The stream's death detaches the item the application still holds; it may then stand elsewhere.
    a->Release();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(item->References(), 1);
    EXPECT_EQ(b.InsertItem(item, 100), ZAR_OK);
    EXPECT_TRUE(b.RemoveItem(item));
    // The second removal finds no entry and reports false.
    EXPECT_FALSE(b.RemoveItem(item));
    item->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(PlayStreams, AnApplicationsSecondReleaseOfAnItemOnAStreamIsRefusedAndTheStreamStillFreesIt)
{
    destroyed = 0;
    auto* stream = new TestStream;
    auto* item = new TestItem(4);
    const uint32_t handle = item->Handle();
    ASSERT_EQ(stream->InsertItem(item, 0), ZAR_OK);
    // The handle release drops the application's reference; the second finds no application
    // reference left, although the stream still holds the item.
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_OK);
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_E_BAD_HANDLE) << "the stream's hold is not the application's";
    EXPECT_EQ(destroyed, 0);
    ASSERT_EQ(stream->Entries().size(), 1u);
    EXPECT_EQ(stream->Entries()[0].item->Length(), 4u) << "the entry's item is alive";
    // Releasing the stream through its handle frees its entry's item, the last reference.
    EXPECT_EQ(CHandleObject::DereferenceHandle(stream->Handle()), ZAR_OK);
    EXPECT_EQ(destroyed, 1) << "the stream's release freed the item once";
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_E_BAD_HANDLE);
}

TEST(PlayStreams, RepositionMovesOrLeavesTheItemWhereItWas)
{
    TestStream stream;
    Place(stream, 10, 0);
    TestItem* moving = Place(stream, 10, 20);
    Place(stream, 10, 40);
    // Fields 34 to 43 would overlap the item at 40, so the call returns 0 and the item stays at
    // 20.
    EXPECT_EQ(stream.RepositionItem(moving, 34), 0) << "overlaps the item at 40";
    EXPECT_EQ(Positions(stream), (std::vector<uint32_t>{0, 20, 40}));
    // A move that fits returns 1 and the entries are kept in position order.
    EXPECT_EQ(stream.RepositionItem(moving, 50), 1);
    EXPECT_EQ(Positions(stream), (std::vector<uint32_t>{0, 40, 50}));
    EXPECT_EQ(moving->References(), 1) << "the entry's reference only";
    TestStream other;
    // A stream that has no entry for the item returns 0.
    EXPECT_EQ(other.RepositionItem(moving, 0), 0);
}

TEST(PlayStreams, TheQueriesReportEntriesAndRefuseItemsOfOtherStreams)
{
    auto* stream = new TestStream;
    auto* other = new TestStream;
    ZAR_STREAM_QUERY q{};
    q.Stream = stream->Handle();
    EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_OK);
    // An empty stream reports zero counts and ends and an Item of all ones.
    EXPECT_EQ(q.Count, 0u);
    EXPECT_EQ(q.First, 0u);
    EXPECT_EQ(q.End, 0u);
    EXPECT_EQ(q.Item, 0xFFFFFFFFu);

    TestItem* first = Place(*stream, 10, 6);
    TestItem* last = Place(*stream, 7, 20);
    TestItem* elsewhere = Place(*other, 4, 0);
    q = {};
    q.Stream = stream->Handle();
    q.Item = last->Handle();
    EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_OK);
    EXPECT_EQ(q.Count, 2u);
    EXPECT_EQ(q.First, 6u);
    // End is the last entry's position plus its length, 20 + 7 = 27; First is the first entry's
    // position, 6.
    EXPECT_EQ(q.End, 27u);
    EXPECT_EQ(q.Position, 20u);
    EXPECT_EQ(q.RangeStart, 0u);
    // RangeStart and RangeEnd span the queried item's own length, 0 to 7.
    EXPECT_EQ(q.RangeEnd, 7u);

    q.Item = elsewhere->Handle();
    EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_E_BAD_HANDLE);
    q.Item = other->Handle();  // a stream is not an item
    EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_E_BAD_HANDLE);

    q = {};
    q.Stream = stream->Handle();
    q.Index = 0;
    EXPECT_EQ(PlyStreamQuery(&q, true), ZAR_OK);
    EXPECT_EQ(q.Item, first->Handle());
    EXPECT_EQ(q.Position, 6u);
    q.Index = 2;
    // Index 2 is past the two entries; the answer is -1, not a ZAR error code.
    EXPECT_EQ(PlyStreamQuery(&q, true), -1);
    q.Stream = first->Handle();
    EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(PlyStreamQuery(nullptr, false), ZAR_E_BAD_ARGUMENT);

    EXPECT_EQ(PlyIsStreamEmpty(stream->Handle()), 0);
    // Preset to 5 so the read shows the stored value, 1, overwriting it.
    uint32_t flags = 5;
    // Only the value 2 is shown refused; 1 is accepted.
    EXPECT_EQ(PlySetStreamModeFlags(stream->Handle(), 2), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(PlySetStreamModeFlags(stream->Handle(), 1), ZAR_OK);
    EXPECT_EQ(PlyGetStreamModeFlags(stream->Handle(), &flags), ZAR_OK);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(PlyGetStreamModeFlags(stream->Handle(), nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(PlyGetStreamModeFlags(first->Handle(), &flags), ZAR_E_BAD_HANDLE);

    // Releasing the streams releases their items; a closed handle reads as empty.
    const uint32_t handle = stream->Handle();
    const uint32_t itemHandle = first->Handle();
    EXPECT_EQ(CHandleObject::DereferenceHandle(handle), ZAR_OK);
    // Once the handle is closed the stream reads as empty.
    EXPECT_EQ(PlyIsStreamEmpty(handle), 1);
    ZAR_ITEM_QUERY iq{itemHandle, 0, 0, 0, 0};
    EXPECT_EQ(PlyItemQuery(&iq), ZAR_E_BAD_HANDLE) << "the stream held the item's last reference";
    // Frees other together with its item elsewhere.
    other->Release();
}

TEST(PlayStreams, AnItemQueryGivesTypeFramesReferencesAndTheNameInTheAnsiCodePage)
{
    auto* item = new TestItem(11, u"C:\\clips\\caf\u00e9.kiv");
    TestStream stream;
    ASSERT_EQ(stream.InsertItem(item, 0), ZAR_OK);
    char name[64];
    // Filled with 'x' so the string compare also shows the name came back terminated.
    std::memset(name, 'x', sizeof name);
    ZAR_ITEM_QUERY q{item->Handle(), 0, uint32_t(uintptr_t(name)), 0, 0};
    EXPECT_EQ(PlyItemQuery(&q), ZAR_OK);
    EXPECT_EQ(q.Type, 7u);
    // 11 fields give 5 whole frames.
    EXPECT_EQ(q.Frames, 5u);
    EXPECT_EQ(q.References, 2u);
    // The u00e9 in the UTF-16 name arrives as the single byte E9 of the ANSI code page.
    EXPECT_STREQ(name, "C:\\clips\\caf\xe9.kiv");
    q.NameBuffer = 0;
    // With no name buffer the query still succeeds.
    EXPECT_EQ(PlyItemQuery(&q), ZAR_OK);
    // Dereferenced by the application while on a stream: it lives until the stream drops it.
    destroyed = 0;
    EXPECT_EQ(CHandleObject::DereferenceHandle(item->Handle()), ZAR_OK);
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(stream.RemoveItem(item));
    EXPECT_EQ(destroyed, 1);
}

// Items that reach the top of the time line: every query reports their end
// (position plus length) as it is; an item whose end would not fit is
// refused rather than reported as ending at 0. The model: position plus
// length in 64 bits. Then an ordinary item goes in and is queried.
TEST(PlayStreams, TheQueriesReportTheEndOfAnItemAtTheTopOfTheTimeLine)
{
    // An insert is accepted only when position plus length is at most FFFFFFFF; 1 + FFFFFFFF and
    // 80000001 + 7FFFFFFF both reach 100000000 and are refused.
    struct Case {
        uint32_t position, fields;
        int32_t result;
        const char* what;
    } cases[] = {
        {0, 0xFFFFFFFF, 0, "the longest item from field 0"},
        {1, 0xFFFFFFFE, 0, "from field 1 to the last field"},
        {1, 0xFFFFFFFF, -1, "from field 1, one field too long"},
        {3, 0xFFFFFFFD, -1, "odd start and length, one too long"},
        {0xFFFFFFFE, 1, 0, "the last frame's first field"},
        {0xFFFFFFFF, 1, -1, "the last field alone: its end does not fit"},
        {0x80000001, 0x7FFFFFFF, -1, "two halves that meet one past the top"},
    };
    for (const Case& c : cases) {
        auto* stream = new TestStream;
        auto* item = new TestItem(c.fields);
        EXPECT_EQ(stream->InsertItem(item, c.position), c.result) << c.what;
        for (bool byIndex : {false, true}) {
            ZAR_STREAM_QUERY q{};
            q.Stream = stream->Handle();
            // A by-index query reads entry 0, since the zeroed Index is 0.
            q.Item = byIndex ? 0 : item->Handle();
            const int32_t answer = PlyStreamQuery(&q, byIndex);
            // Checked whenever an entry stands on the stream, whatever the answer was.
            if (q.Count == 1) {
                // Whatever stands on the stream is reported with its true end.
                EXPECT_EQ(uint64_t(q.End), uint64_t(c.position) + c.fields) << c.what << (byIndex ? " by index" : "");
                EXPECT_EQ(q.RangeEnd, c.fields) << c.what;
            }
            if (c.result != ZAR_OK) {
                EXPECT_EQ(q.Count, 0u) << c.what;
                // After a refused insert the index is past the end and the item is on no stream,
                // hence the two different answers.
                EXPECT_EQ(answer, byIndex ? -1 : ZAR_E_BAD_HANDLE) << c.what;
                continue;
            }
            EXPECT_EQ(answer, ZAR_OK) << c.what;
            EXPECT_EQ(q.Count, 1u) << c.what;
            EXPECT_EQ(q.First, c.position) << c.what;
            EXPECT_EQ(q.Position, c.position) << c.what;
        }
        // The next ordinary use: an item of ten fields at 100 on a stream of its own.
        auto* plain = new TestStream;
        // Shows that after an item at the top of the time line, an ordinary end, 100 + 10, still
        // comes out right.
        TestItem* ten = Place(*plain, 10, 100);
        ZAR_STREAM_QUERY q{};
        q.Stream = plain->Handle();
        q.Item = ten->Handle();
        EXPECT_EQ(PlyStreamQuery(&q, false), ZAR_OK);
        EXPECT_EQ(q.End, 110u);
        // The test's reference first; the stream's release then frees the item if the insert was
        // accepted.
        item->Release();
        stream->Release();
        plain->Release();
    }
}
