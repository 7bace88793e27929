// DVE items and the DVE stream on a simulated board: the creation
// protocol, the key and video route of a built item, the items a DVE
// stream takes, its per-board events, the node tables of the four DVE
// channels, a scrub that reaches the DVE's registers part by part, a move
// that plays on channels 301-304 and is halted by the stop, and a
// key-frame move that moves the picture field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/core/zar_shared.h"
#include "lib/effects/zar_dve_effect_item.h"
#include "lib/effects/zar_dve_effect_stream.h"
#include "lib/effects/zar_dve_key_frame_builder.h"
#include "lib/effects/zar_dve_settings.h"
#include "lib/effects/zar_dve_spline_families.h"
#include "lib/effects/zar_mix_effect_item.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("dve-effect-item", {"ZARKD", "ZARFSKD"}, true)), true);

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr DWORD kFieldMs = 17;

// DVE registers the nodes' parts reach (their writers: the board driver's DVE module).
constexpr uint32_t kKeyMode = 0xC020, kKeyClip = 0xC028;
constexpr uint32_t kTrailWord0 = 0xC078;
constexpr uint32_t kCropFirst = 0xCC3C;
constexpr uint32_t kPerspectiveSet[2] = {0xCC80, 0xCCE0};

// Payloads that tell the nodes apart in the register log: 'tag' goes into
// the key clip, the trail/shadow's first word, the first perspective
// coefficient and the crop's right edge.
struct Parts {
    uint32_t us[27] = {};
    uint32_t px[13] = {};
    uint8_t wp[79] = {};
    uint32_t ds[6] = {};
};

Parts Tagged(uint32_t tag)
{
    Parts p;
    auto* key = reinterpret_cast<uint8_t*>(p.us);
    key[5] = 1;             // luma key
    key[8] = uint8_t(tag);  // key clip
    for (uint32_t k = 0; k < 13; ++k) p.px[k] = tag + k;
    const uint16_t crop[8] = {3, 3, uint16_t(tag), uint16_t(tag), 5, 5, 400, 400};
    p.wp[0] = 1;  // a valid warp record of type 0
    std::memcpy(p.wp + 63, crop, sizeof crop);
    p.ds[0] = tag;
    return p;
}

void PutNodes(CDveEffectItem& item, uint32_t field, const Parts& p, bool us = true)
{
    if (us) {
        CDveUsNode n;
        n.Load(field, p.us);
        item.UsNodes().SetOrInsert(n);
    }
    CDvePxNode px;
    px.Load(field, p.px);
    item.PxNodes().SetOrInsert(px);
    CDveWpNode wp;
    uint32_t words[19], tail = 0;
    std::memcpy(words, p.wp, sizeof words);
    std::memcpy(&tail, p.wp + 76, 3);
    wp.Load(field, words, tail);
    item.WpNodes().SetOrInsert(wp);
    CDveDsNode ds;
    ds.Load(field, p.ds);
    item.DsNodes().SetOrInsert(ds);
}

class DveEffects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        ZAR_EXCEPTION_PACKET old;
        while (app->ExGetExceptionPacket(&old) == ZAR_OK) {}
        ASSERT_EQ(ZarDveCreateStream(board_, &stream_), ZAR_OK);
        Keep(stream_);
        Log().ClearLog();
        Log().EnableLog(true);
    }
    void TearDown() override
    {
        Log().EnableLog(false);
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    CBoardConnection& Connection() { return *CHandleRef<CDveEffectStream>(stream_)->Connection(); }
    // A DVE item that 'fill' builds; its handle (kept), or kNone.
    uint32_t Item(const DveItemBuilder& fill, int32_t* result = nullptr)
    {
        uint32_t handle = 0;
        const int32_t r = CreateDveEffectItem(Connection(), fill, &handle);
        if (result) *result = r;
        return r == ZAR_OK ? Keep(handle) : handle;
    }
    uint32_t ItemWithNodes(uint32_t length, const std::vector<std::pair<uint32_t, Parts>>& nodes, bool us = true)
    {
        return Item([&](CDveEffectItem& item, CBoardConnection&) {
            item.SetLength(length);
            for (const auto& [field, parts] : nodes) PutNodes(item, field, parts, us);
            return int32_t(ZAR_OK);
        });
    }
    static sim::EffectUnits& Log() { return hardware.boards[0]->Effects(); }
    // Every value written to a register, in order.
    static std::vector<uint32_t> Writes(uint32_t address)
    {
        std::vector<uint32_t> values;
        for (const sim::FxWrite& w : Log().Log())
            if (w.address == address) values.push_back(w.value);
        return values;
    }
    static bool Wrote(uint32_t address, uint32_t value)
    {
        for (uint32_t v : Writes(address))
            if (v == value) return true;
        return false;
    }

    ZAR_BOARD board_ = nullptr;
    uint32_t stream_ = 0;
    std::vector<uint32_t> handles_;
};

TEST_F(DveEffects, AnItemListsItsFourArraysInStreamOrderAndTakesOverABuildersArrays)
{
    CDveEffectItem item;
    EXPECT_EQ(item.GetType(), 107u);
    ASSERT_EQ(item.ArrayCount(), 4u);
    EXPECT_EQ(item.Array(0), &item.UsNodes());
    EXPECT_EQ(item.Array(1), &item.PxNodes());
    EXPECT_EQ(item.Array(2), &item.WpNodes());
    EXPECT_EQ(item.Array(3), &item.DsNodes());

    // Arrays filled elsewhere: the item's list still names its own members.
    CNodeArray<CDveUsNode> us;
    CNodeArray<CDvePxNode> px;
    CNodeArray<CDveWpNode> wp;
    CNodeArray<CDveDsNode> ds;
    for (uint32_t f : {6u, 2u, 4u}) px.SetOrInsert(CDvePxNode(f));
    ds.SetOrInsert(CDveDsNode(9));
    item.SetNodes(std::move(us), std::move(px), std::move(wp), std::move(ds));
    EXPECT_EQ(item.Array(1), &item.PxNodes());
    ASSERT_EQ(item.Array(1)->GetCount(), 3u);
    EXPECT_EQ(item.Array(1)->GetAt(0)->Frame(), 2u);
    EXPECT_EQ(item.Array(1)->GetAt(2)->Frame(), 6u);
    EXPECT_EQ(item.Array(3)->GetFirst()->Frame(), 9u);
    EXPECT_TRUE(item.Array(0)->IsEmpty());

    std::unique_ptr<CEffectItem, void (*)(CEffectItem*)> empty(item.CreateEmpty(),
                                                               [](CEffectItem* i) { i->Release(); });
    EXPECT_EQ(empty->GetType(), 107u);
    EXPECT_EQ(empty->ArrayCount(), 4u);
}

// The builder runs under the DVE lock with the capture flag set; a
// builder's failure is the create's result, and its item is gone.
TEST_F(DveEffects, TheCreationProtocolCapturesWhileBuildingAndDropsAFailedItem)
{
    bool captured = false;
    uint32_t failed = 0;
    int32_t result = 0;
    EXPECT_EQ(Item(
                  [&](CDveEffectItem& item, CBoardConnection&) {
                      captured = dve::Capturing();
                      failed = item.Handle();
                      return int32_t(ZAR_E_BAD_ARGUMENT);
                  },
                  &result),
              kNone);
    EXPECT_EQ(result, ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(captured);
    EXPECT_FALSE(dve::Capturing());
    CHandleObject* object = nullptr;
    EXPECT_FALSE(CHandleObject::LookupHandle(failed, &object)) << "the failed item left the handle table";
    if (object) object->EndLookup();

    const uint32_t made = ItemWithNodes(40, {{0, Tagged(10)}});
    ASSERT_NE(made, kNone);
    CHandleRef<CDveEffectItem> item(made);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Length(), 40u);
    EXPECT_FALSE(dve::Capturing());
}

TEST_F(DveEffects, SetKeyCopiesTheKeyRecordIntoEveryGeneralNodeAndSendsNothing)
{
    const uint32_t noGeneral = ItemWithNodes(10, {{0, Tagged(1)}}, false);
    const uint32_t item = ItemWithNodes(10, {{0, Tagged(1)}, {4, Tagged(2)}});
    const uint8_t sharedBefore = ZarSharedBoard(ZarSharedView(), 0)->DveKeyRecord[8];
    ZAR_DVE_KEY key{{1, 2, 3, 99, 10, 0x00FF00, 1}};  // luma key, select A 2, B 3, clip 99
    ZAR_DVE_KEY refused{{3, 0, 0, 0, 0, 0, 0}};

    EXPECT_EQ(ZarDveItemSetKey(board_, noGeneral, &key), ZAR_E_DRIVER);
    EXPECT_EQ(ZarSharedBoard(ZarSharedView(), 0)->DveKeyRecord[8], sharedBefore) << "the board untouched";
    EXPECT_EQ(ZarDveItemSetKey(board_, stream_, &key), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(ZarDveItemSetKey(board_, 0x7777, &key), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(ZarDveItemSetKey(board_, item, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarDveItemSetKey(board_, item, &refused), ZAR_E_DRIVER);

    ASSERT_EQ(ZarDveItemSetKey(board_, item, &key), ZAR_OK);
    const uint8_t* record = ZarSharedBoard(ZarSharedView(), 0)->DveKeyRecord;
    EXPECT_EQ(record[0], 3 | 2 << 3);
    EXPECT_EQ(record[8], 99);
    CHandleRef<CDveEffectItem> ref(item);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint8_t* payload = ref->UsNodes().GetAt(i)->Payload();
        EXPECT_EQ(std::memcmp(payload, record, 9), 0) << i;
        EXPECT_EQ(payload[9], 0) << "the border record after it is kept";
    }
    Sleep(4 * kFieldMs);
    EXPECT_TRUE(Writes(kKeyClip).empty()) << "captured: the key went to the nodes, not the board";
    EXPECT_FALSE(dve::Capturing());
}

TEST_F(DveEffects, SetVideoRouteSetsKeySelectAInEveryGeneralNode)
{
    Parts p = Tagged(1);
    reinterpret_cast<uint8_t*>(p.us)[0] = 0xE5;  // select B 5, select A 0, top bits set
    const uint32_t item = ItemWithNodes(10, {{0, p}, {6, p}});
    const uint32_t noGeneral = ItemWithNodes(10, {{0, p}}, false);
    EXPECT_EQ(ZarDveItemSetVideoRoute(item, 4), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(ZarDveItemSetVideoRoute(noGeneral, 1), ZAR_E_DRIVER);
    EXPECT_EQ(ZarDveItemSetVideoRoute(stream_, 1), ZAR_E_BAD_HANDLE);
    ASSERT_EQ(ZarDveItemSetVideoRoute(item, 2), ZAR_OK);
    CHandleRef<CDveEffectItem> ref(item);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(ref->UsNodes().GetAt(i)->Payload()[0], 0xF5) << i;
    ASSERT_EQ(ZarDveItemSetVideoRoute(item, 0), ZAR_OK);
    EXPECT_EQ(ref->UsNodes().GetAt(1)->Payload()[0], 0xE5);
}

TEST_F(DveEffects, TheCueHookReportsTheFirstGeneralNodesKeyAndThatADveMoveIsInForce)
{
    struct Case {
        uint8_t chroma, keyMode;
        uint32_t flag;
    } const cases[] = {{0, 1, 1}, {1, 1, 0}, {0, 2, 0}};
    for (const Case& c : cases) {
        CDveEffectItem item;
        Parts p = Tagged(7);
        auto* key = reinterpret_cast<uint8_t*>(p.us);
        key[0] = 0x0B;
        key[1] = c.chroma;
        key[5] = c.keyMode;
        PutNodes(item, 3, p);
        ZAR_CUE_STATE state{};
        item.CueHook(&state, 0);
        EXPECT_EQ(state.words[0], p.us[0]);
        EXPECT_EQ(state.words[1], c.flag) << int(c.chroma) << " " << int(c.keyMode);
        EXPECT_EQ(state.words[8], 1u);
    }
}

TEST_F(DveEffects, ADveStreamTakesOnlyDveItemsAndADveItemNoOtherStream)
{
    CHandleRef<CDveEffectStream> stream(stream_);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Kind(), ZarEffectKind::kDve);
    EXPECT_EQ(stream->GetChannelCount(), 1u);
    EXPECT_EQ(stream->GetStreamId(0), 8u);
    EXPECT_EQ(ZarDveCreateStream(board_, nullptr), ZAR_E_BAD_ARGUMENT);

    const uint32_t dveItem = ItemWithNodes(10, {{0, Tagged(1)}});
    const uint8_t levels[2] = {0, 255};
    ZAR_MIX_EFFECT_RECORD record{uint32_t(uintptr_t(levels)), 0, 10, 0};
    ASSERT_EQ(ZarMixCreateMasterFadeItem(board_, &record), ZAR_OK);
    const uint32_t fade = Keep(record.Handle);
    uint32_t fadeStream = 0;
    ASSERT_EQ(ZarPlyCreateMasterFadeStream(board_, &fadeStream), ZAR_OK);
    Keep(fadeStream);

    ZAR_STREAM_ITEM wrong{fadeStream, dveItem, 0};
    EXPECT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    wrong = {stream_, fade, 0};
    EXPECT_EQ(ZarDveStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    wrong = {stream_, 0x7777, 0};
    EXPECT_EQ(ZarDveStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    ZAR_STREAM_ITEM right{stream_, dveItem, 20};
    EXPECT_EQ(ZarDveStreamInsertItem(board_, &right), ZAR_OK);
    EXPECT_EQ(stream->ArrayCount(), 4u);
    right.Position = 40;
    EXPECT_EQ(ZarDveStreamRepositionItem(board_, &right), ZAR_OK);
    EXPECT_EQ(ZarDveStreamRemoveItem(board_, &right), ZAR_OK);
    EXPECT_TRUE(stream->IsEmpty());
}

TEST_F(DveEffects, EachBoardHasItsOwnReadyEventAndOneIdleEventThatStartsSignalled)
{
    CEffectChannels& channels = DveEffectChannels();
    HANDLE ready3 = channels.ReadyEvent(3, 0), ready5 = channels.ReadyEvent(5, 0);
    ASSERT_NE(ready3, nullptr);
    ASSERT_NE(ready5, nullptr);
    EXPECT_NE(ready3, ready5);
    ResetEvent(ready3);
    ResetEvent(ready5);
    channels.SignalReady(3, 0);
    EXPECT_EQ(WaitForSingleObject(ready5, 0), DWORD(WAIT_TIMEOUT)) << "board 5's starter is not released by board 3";
    EXPECT_EQ(WaitForSingleObject(ready3, 0), WAIT_OBJECT_0);
    ResetEvent(ready3);

    CHandleRef<CDveEffectStream> stream(stream_);
    HANDLE idle = stream->GetIdleEvent(0);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(stream->GetIdleEvent(0), idle);
    EXPECT_EQ(stream->WorkerEvent(0), idle);
    EXPECT_EQ(WaitForSingleObject(idle, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(stream->IsChannelBusy(0));
    EXPECT_EQ(channels.ReadyEvent(10, 0), nullptr) << "ten boards";
}

// Entry i of board n's table of a DVE channel: its class's entry size, the
// head and the payload, in that board's table only.
TEST_F(DveEffects, ASlotWriteFillsEntryIOfItsBoardsTableOfEachDveChannel)
{
    CBoardConnection board2(2);
    const Parts p = Tagged(0x41);
    CDveUsNode us;
    us.Load(5, p.us);
    CDvePxNode px;
    px.Load(5, p.px);
    CDveDsNode ds;
    ds.Load(5, p.ds);
    const struct {
        const CGenNode& node;
        uint32_t size;
        const void* payload;
    } cases[] = {{us, 116, p.us}, {px, 60, p.px}, {ds, 32, p.ds}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const CNodeClass& cls = *c.node.NodeClass();
        std::vector<uint8_t> before3(cls.Entry(3, 0, 7), cls.Entry(3, 0, 7) + c.size);
        c.node.WriteSlot(&board2, 7, 1234, true, 9, 0, 1);
        const uint8_t* entry = cls.Entry(2, 0, 7);
        EXPECT_EQ(entry - cls.Entry(2, 0, 0), ptrdiff_t(7 * c.size));
        const uint8_t head[8] = {uint8_t(c.size), 9, 1, ZAR_NODE_HOLD, 0xD2, 0x04, 0, 0};
        EXPECT_EQ(std::memcmp(entry, head, 8), 0);
        EXPECT_EQ(std::memcmp(entry + 8, c.payload, c.size - 8), 0);
        EXPECT_EQ(std::memcmp(cls.Entry(3, 0, 7), before3.data(), c.size), 0) << "board 3's table untouched";
    }
}

// A scrub at a field shows each array's node through its own part of the
// board's scrub entry (unit codes 16, 32, 64, 128): the DVE's registers
// then hold the nodes' values.
TEST_F(DveEffects, AScrubShowsEachArraysNodeThroughItsOwnPartOfTheScrubEntry)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    const uint32_t item = ItemWithNodes(10, {{0, Tagged(0x21)}, {6, Tagged(0x63)}});
    ZAR_STREAM_ITEM entry{stream_, item, 0};
    ASSERT_EQ(ZarDveStreamInsertItem(board_, &entry), ZAR_OK);
    Log().ClearLog();
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 7;
    scrub.DveStream = stream_;
    ASSERT_EQ(ZarPlyScrubStreams(board_, &scrub), ZAR_OK);
    Sleep(6 * kFieldMs);
    EXPECT_TRUE(Wrote(kKeyClip, 0x63)) << "16: the general part";
    EXPECT_EQ(Writes(kKeyMode).empty() ? 0u : Writes(kKeyMode).back(), 1u);
    EXPECT_TRUE(Wrote(kTrailWord0, 0x63)) << "64: the trail/shadow part";
    EXPECT_TRUE(Wrote(kCropFirst + 8, 0x63)) << "128: the warp and cropping part (right edge A)";
    EXPECT_TRUE(Wrote(kPerspectiveSet[0], 0x63) || Wrote(kPerspectiveSet[1], 0x63)) << "32: the position part";
    EXPECT_FALSE(Wrote(kKeyClip, 0x21)) << "the node in force at field 7 only";
}

// A move cued and played through the transport: the four channels' tables
// hold the nodes, the DVE's registers take them field by field, and the
// stop halts the DVE and ends the worker with the DVE stream's packet.
TEST_F(DveEffects, AMovePlaysOnTheFourDveChannelsAndTheStopHaltsIt)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    const uint32_t item = ItemWithNodes(200, {{0, Tagged(0x30)}, {10, Tagged(0x31)}, {199, Tagged(0x32)}});
    ZAR_STREAM_ITEM entry{stream_, item, 0};
    ASSERT_EQ(ZarDveStreamInsertItem(board_, &entry), ZAR_OK);

    ZAR_CUE_STREAMS cue{};
    cue.In = 0;
    cue.Out = 200;
    cue.Start = 0;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.DveStream = stream_;
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    CHandleRef<CDveEffectStream> stream(stream_);
    EXPECT_TRUE(stream->IsChannelBusy(0));
    // The first pass: each channel's table from entry 0, the last node held.
    const CGenNode* firsts[4] = {};
    CHandleRef<CDveEffectItem> ref(item);
    for (uint32_t j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        CGenNode* node = ref->Array(j)->GetFirst();
        firsts[j] = node;
        const CNodeClass& cls = *node->NodeClass();
        EXPECT_EQ(cls.BoardChannel(0), 301 + j) << "Us, Px, Wp, Ds";
        const uint8_t* e0 = cls.Entry(0, 0, 0);
        const uint8_t* e2 = cls.Entry(0, 0, 2);
        EXPECT_EQ(e0[0], cls.EntryBytes());
        EXPECT_EQ(e0[3], 0);
        EXPECT_EQ(e2[3], ZAR_NODE_HOLD);
        uint32_t field = 0;
        std::memcpy(&field, e2 + 4, 4);
        EXPECT_EQ(field, 199u);
    }

    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep(20 * kFieldMs);
    EXPECT_TRUE(firsts[0]->TestChannelState(&Connection(), 0)) << "the DVE channels play";
    EXPECT_TRUE(Wrote(kKeyClip, 0x30));
    EXPECT_TRUE(Wrote(kKeyClip, 0x31)) << "the general node of field 10";
    EXPECT_TRUE(Wrote(kTrailWord0, 0x31));
    EXPECT_TRUE(Wrote(kCropFirst + 8, 0x31));
    EXPECT_TRUE(Wrote(kPerspectiveSet[0], 0x31) || Wrote(kPerspectiveSet[1], 0x31));
    EXPECT_FALSE(Wrote(kKeyClip, 0x32)) << "field 199 is not due";

    play.Mode = ZAR_PLAY_MODE_STOP;
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    ASSERT_EQ(WaitForSingleObject(stream->GetIdleEvent(0), 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(stream->IsChannelBusy(0));
    Sleep(4 * kFieldMs);
    EXPECT_FALSE(firsts[0]->TestChannelState(&Connection(), 0)) << "halted";
    bool ended = false;
    ZAR_EXCEPTION_PACKET packet{};
    while (app->ExGetExceptionPacket(&packet) == ZAR_OK)
        if (packet.One == 8) {
            ended = true;
            EXPECT_EQ(packet.Kind, ZAR_EFFECT_PLAY_ENDED);
            EXPECT_EQ(packet.Stream, 0u);
            EXPECT_EQ(packet.Item, 0u);
        }
    EXPECT_TRUE(ended) << "the DVE stream's end-of-play packet";
}

// A key-frame move that animates the placement alone (no general or
// trail/shadow node: two of the four arrays empty) played through the
// transport: every field of the move reaches the perspective registers,
// and each field's placement differs from that of the field two before
// (the same parity), so the picture moves all through the move.
TEST_F(DveEffects, AKeyFrameMoveWritesAChangingPlacementEveryFieldOfThePlay)
{
    ASSERT_EQ(ZarDcReset(board_, 8), ZAR_OK);
    constexpr uint32_t kFrames = 8, kFields = 2 * kFrames;
    std::vector<ZAR_DVE_KEY_FRAME> records(kFrames);
    for (uint32_t k = 0; k < kFrames; ++k) {
        auto* r = reinterpret_cast<uint8_t*>(records[k].Words);
        std::memset(r, 0, sizeof records[k]);
        const uint32_t flags = dvekf::kFlagPerspective, mask = 1u << 0 | 1u << 1 | 1u << 6 | 1u << 7;
        std::memcpy(r + dvekf::kFlags, &flags, 4);
        std::memcpy(r + dvekf::kPerspectiveMask, &mask, 4);
        const double t = double(k) / (kFrames - 1);
        double d[15] = {};
        d[0] = d[1] = 0.25 * t;                // x, y
        d[6] = d[7] = 1.0 - 0.5 * t;           // scale
        d[8] = d[11] = 1.0;
        std::memcpy(r + dvekf::kPerspective, d, sizeof d);
    }
    alignas(8) uint8_t list[dvekflist::kHeaderSize] = {};
    const uint32_t header[3] = {0, kFrames, uint32_t(uintptr_t(records.data()))};
    std::memcpy(list, header, sizeof header);  // interpolation 0: linear
    uint32_t item = 0;
    ASSERT_EQ(ZarDveCreateEffectItemKF(board_, &item, list), ZAR_OK);
    Keep(item);
    {
        CHandleRef<CDveEffectItem> ref(item);
        ASSERT_TRUE(ref->UsNodes().IsEmpty());
        ASSERT_TRUE(ref->DsNodes().IsEmpty());
        ASSERT_EQ(ref->PxNodes().GetCount(), kFields);
    }
    ZAR_STREAM_ITEM entry{stream_, item, 0};
    ASSERT_EQ(ZarDveStreamInsertItem(board_, &entry), ZAR_OK);
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.DveStream = stream_;
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    Log().ClearLog();
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep((kFields + 8) * kFieldMs);
    play.Mode = ZAR_PLAY_MODE_STOP;
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

    // Each field's perspective coefficients, as written that field.
    std::vector<std::vector<uint16_t>> fields;
    uint64_t last = ~0ull;
    for (const sim::FxWrite& w : Log().Log()) {
        bool perspective = false;
        for (uint32_t base : kPerspectiveSet)
            perspective |= w.address >= base && w.address < base + 18 * 4;
        if (!perspective) continue;
        if (w.field != last) fields.emplace_back(37, 0);
        last = w.field;
        const uint32_t set = w.address >= kPerspectiveSet[1] ? 1 : 0;
        fields.back()[0] = uint16_t(set);
        fields.back()[1 + (w.address - kPerspectiveSet[set]) / 4] = w.value;
    }
    ASSERT_GE(fields.size(), kFields) << "every field of the move reaches the DVE";
    // The log may start some fields before the move does (a busy host
    // starts it later): count the changes wherever they fall. Of the move's
    // sixteen fields, the first two and the last two share their placement.
    uint32_t changes = 0;
    for (size_t f = 2; f < fields.size(); ++f) changes += fields[f] != fields[f - 2] ? 1 : 0;
    EXPECT_GE(changes, kFields - 4) << "fields whose placement differs from the field two before";
}

}  // namespace
