// The mixer, preview-bus and proc-amp items on a simulated board: their
// nodes from a change between two records or one record a field, the
// records refused (counted in 64 bits), the node-table entries byte for
// byte, the cue state, the video route and DVE flag setters, the streams
// that take them, and an immediate write of each; the sub-range of every
// effect item class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/play/zar_biquad.h"
#include "lib/effects/zar_dve_static_moves.h"
#include "lib/play/zar_effect_stream.h"
#include "lib/effects/zar_mix_effect_item.h"
#include "lib/effects/zar_wfx_effect.h"
#include "lib/effects/zar_mix_effect_stream.h"
#include "lib/effects/zar_mixer_items.h"
#include "sim/board.h"
#include "sim/effects.h"
#include "tests/lib/play/board_machine.h"
#include "tests/support/guarded_page.h"

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("mixer-items", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;

// A mixer layer record: enabled, kind, flag, mode, source, levels A-D.
struct Layer {
    int32_t w[9];
};
Layer KeyLayer(int32_t levelC, int32_t levelD, int32_t mode = 1, int32_t source = 2)
{
    return {{1, 0, 0, mode, source, 0, 0, levelC, levelD}};
}

struct ProcAmp {
    uint8_t b[10];
};
ProcAmp Amp(uint32_t kind, uint8_t a, uint8_t b, uint8_t c, uint8_t carried, uint8_t d, uint8_t e)
{
    ProcAmp p{};
    std::memcpy(p.b, &kind, 4);
    p.b[4] = a, p.b[5] = b, p.b[6] = c, p.b[7] = carried, p.b[8] = d, p.b[9] = e;
    return p;
}

class MixerItems : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    // An item from the record; its handle (kept), or kNone with the
    // result in *result.
    uint32_t Item(decltype(&ZarMixCreateMixerItem) create, const void* records, uint32_t flags, uint32_t count,
                  int32_t* result = nullptr)
    {
        ZAR_MIX_EFFECT_RECORD record{uint32_t(uintptr_t(records)), flags, count, 0};
        const int32_t r = create(board_, &record);
        if (result) *result = r;
        if (r == ZAR_OK) handles_.push_back(record.Handle);
        return record.Handle;
    }
    template <class Node>
    static std::vector<Node> Nodes(uint32_t item)
    {
        CHandleRef<CEffectItem> ref(item);
        std::vector<Node> out;
        if (!ref) return out;
        for (uint32_t i = 0; i < ref->Array(0)->GetCount(); ++i)
            out.push_back(*static_cast<Node*>(ref->Array(0)->GetAt(i)));
        return out;
    }
    static std::vector<uint32_t> Frames(uint32_t item)
    {
        std::vector<uint32_t> out;
        CHandleRef<CEffectItem> ref(item);
        for (uint32_t i = 0; ref && i < ref->Array(0)->GetCount(); ++i) out.push_back(ref->Array(0)->GetAt(i)->Frame());
        return out;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

// ---- Mixer items ----

TEST_F(MixerItems, AMixerChangeHoldsNodesOnlyWhereALevelChangesAndEndsOnTheSecondRecord)
{
    const Layer hold[2] = {KeyLayer(90, 40), KeyLayer(90, 40, 3, 4)};
    EXPECT_EQ(Frames(Item(ZarMixCreateMixerItem, hold, 0, 30)), (std::vector<uint32_t>{0, 29}));
    const auto held = Nodes<CMixNode>(handles_.back());
    EXPECT_EQ(held[0].FirstWord() & 0x3F, 1u | 2u << 3) << "the first record's mode and source at the start";
    EXPECT_EQ(held[1].FirstWord() & 0x3F, 3u | 4u << 3) << "the second record's at the end";

    // One frame: its one node carries the second record.
    const Layer one[2] = {KeyLayer(10, 20), KeyLayer(200, 100)};
    const auto single = Nodes<CMixNode>(Item(ZarMixCreateMixerItem, one, 0, 1));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].Packed()[4], 200);
    EXPECT_EQ(single[0].Packed()[10], 100);

    // Level C 0 -> 100 and D 100 -> 50 over 101 fields: C changes every field.
    const Layer ramp[2] = {KeyLayer(0, 100), KeyLayer(100, 50)};
    const auto nodes = Nodes<CMixNode>(Item(ZarMixCreateMixerItem, ramp, 0, 101));
    ASSERT_EQ(nodes.size(), 101u);
    for (uint32_t i = 0; i < 101; ++i) {
        EXPECT_EQ(nodes[i].Frame(), i);
        EXPECT_EQ(nodes[i].Packed()[4], i) << i;
        EXPECT_EQ(nodes[i].Packed()[10], uint32_t(100 - i / 2.0 + 0.5)) << i;
        EXPECT_EQ(nodes[i].Packed()[6], 0x04) << "kind 0's flag bits";
    }
    CHandleRef<CEffectItem> item(handles_.back());
    EXPECT_EQ(item->GetType(), 105u);
    EXPECT_EQ(item->Length(), 101u);
}

TEST_F(MixerItems, AKeyedLayerRunsItsGainAndAPerRecordItemPacksOverTheRunningForm)
{
    const auto* gains = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(ZarSharedView()) +
                                                          ZAR_SHARED_KEY_GAIN_OFFSET);
    // Kind 1: level A at byte 4, the gain of level B split over bytes 5 and 6.
    const Layer keyed[2] = {{{1, 1, 1, 0, 0, 0, 0, 0, 0}}, {{1, 1, 1, 0, 0, 0, 255, 0, 0}}};
    const auto nodes = Nodes<CMixNode>(Item(ZarMixCreateMixerItem, keyed, 0, 3));
    ASSERT_EQ(nodes.size(), 3u);
    auto gainOf = [](const CMixNode& n) { return uint32_t(n.Packed()[5]) << 2 | (n.Packed()[6] & 3); };
    EXPECT_EQ(gainOf(nodes[0]), gains[0]);
    EXPECT_EQ(gainOf(nodes[1]), uint32_t((gains[0] + gains[255]) / 2.0 + 0.5));
    EXPECT_EQ(gainOf(nodes[2]), gains[255]);
    EXPECT_EQ(nodes[1].Packed()[6] & 0x08, 0x08) << "the flag bit of the start form";

    // One node a record; a disabled record keeps the levels' byte 5.
    const Layer table[3] = {KeyLayer(5, 6), {{1, 1, 0, 2, 1, 7, 255, 0, 8}}, {{0, 0, 0, 4, 3, 0, 0, 0, 0}}};
    const auto perRecord = Nodes<CMixNode>(Item(ZarMixCreateMixerItem, table, 1, 3));
    ASSERT_EQ(perRecord.size(), 3u);
    EXPECT_EQ(perRecord[0].Packed()[4], 5);
    EXPECT_EQ(perRecord[1].Packed()[4], 7);
    EXPECT_EQ(perRecord[2].Packed()[4], 0);
    EXPECT_EQ(perRecord[2].Packed()[5], perRecord[1].Packed()[5]) << "a disabled layer leaves byte 5 as it was";
    EXPECT_EQ(perRecord[2].FirstWord() & 0x3F, 4u | 3u << 3);
}

// Refused records: -2 for an unreadable array (its size counted in 64
// bits) or a value out of range, -1 for a change between two kinds; -1 in
// the record's handle word, nothing made.
TEST_F(MixerItems, RecordsThatCannotBeReadOrMixedAreRefused)
{
    testsupport::GuardedPage guarded;
    uint8_t* page = guarded.Start();
    ASSERT_NE(page, nullptr);
    // One record of each kind at the end of the page, nothing after it.
    auto* lastLayer = reinterpret_cast<Layer*>(page + 4096 - sizeof(Layer));
    *lastLayer = KeyLayer(1, 2);
    const uint8_t* lastPreview = page + 4096 - sizeof(ZAR_MIX_PREVIEW);
    const uint8_t* lastAmp = page + 4096 - sizeof(ProcAmp);
    const Layer kinds[2] = {KeyLayer(1, 2), {{1, 1, 0, 0, 0, 0, 0, 0, 0}}};
    const Layer outOfRange[2] = {KeyLayer(1, 2, 1, 5), KeyLayer(1, 2)};
    const Layer unknownKind[2] = {{{0, 7, 0, 0, 0, 0, 0, 0, 0}}, {{0, 7, 0, 0, 0, 0, 0, 0, 0}}};
    const ZAR_MIX_PREVIEW previews[2] = {};
    struct Case {
        decltype(&ZarMixCreateMixerItem) create;
        const void* records;
        uint32_t flags, count;
        int32_t result;
    } cases[] = {
        {ZarMixCreateMixerItem, kinds, 0, 0, ZAR_E_BAD_ARGUMENT},
        {ZarMixCreateMixerItem, nullptr, 0, 5, ZAR_E_BAD_ARGUMENT},
        {ZarMixCreateMixerItem, lastLayer, 0, 5, ZAR_E_BAD_ARGUMENT},  // a change reads two records
        {ZarMixCreateMixerItem, kinds, 1, 0x071C71C8, ZAR_E_BAD_ARGUMENT},  // x 36 wraps to 32 in 32 bits
        {ZarMixCreateMixerItem, kinds, 0, 5, ZAR_E_DRIVER},
        {ZarMixCreateMixerItem, unknownKind, 0, 5, ZAR_E_DRIVER},
        {ZarMixCreateMixerItem, outOfRange, 0, 5, ZAR_E_BAD_ARGUMENT},
        {ZarMixCreatePreviewBusItem, previews, 0, 0, ZAR_E_BAD_ARGUMENT},
        {ZarMixCreatePreviewBusItem, lastPreview, 1, 2, ZAR_E_BAD_ARGUMENT},
        {ZarMixCreatePreviewBusItem, previews, 1, 0x20000001, ZAR_E_BAD_ARGUMENT},  // x 8 wraps to 8
        {ZarMixCreateProcAmpItem, lastAmp, 0, 5, ZAR_E_BAD_ARGUMENT},  // a change reads two
        {ZarMixCreateProcAmpItem, previews, 1, 0x1999999A, ZAR_E_BAD_ARGUMENT},  // x 10 wraps to 4
    };
    for (const Case& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(Item(c.create, c.records, c.flags, c.count, &result), kNone) << c.count;
        EXPECT_EQ(result, c.result) << c.count;
    }
    const ProcAmp kindsDiffer[2] = {Amp(0, 1, 2, 3, 4, 5, 6), Amp(1, 1, 2, 3, 4, 5, 6)};
    int32_t result = 0;
    EXPECT_EQ(Item(ZarMixCreateProcAmpItem, kindsDiffer, 0, 4, &result), kNone);
    EXPECT_EQ(result, ZAR_E_DRIVER);
    EXPECT_EQ(ZarMixCreateMixerItem(board_, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_NE(Item(ZarMixCreateMixerItem, lastLayer, 1, 1), kNone) << "one record a field reads just the one";
    EXPECT_NE(Item(ZarMixCreatePreviewBusItem, lastPreview, 1, 1), kNone);
    EXPECT_NE(Item(ZarMixCreateProcAmpItem, lastAmp, 1, 1), kNone);
}

TEST_F(MixerItems, AMixerNodesEntryCueStateAndVideoRoute)
{
    const Layer layers[2] = {KeyLayer(10, 20, 5, 3), KeyLayer(30, 40, 5, 3)};
    const uint32_t handle = Item(ZarMixCreateMixerItem, layers, 0, 3);
    CHandleRef<CMixEffectItem> item(handle);
    ASSERT_TRUE(item);

    CBoardConnection connection(2);
    const CMixNode* first = static_cast<CMixNode*>(item->Array(0)->GetAt(0));
    first->WriteSlot(&connection, 4, 77, false, 3, 1, 1);
    uint8_t expected[19] = {19, 3, 1, 0, 77, 0, 0, 0};
    std::memcpy(expected + 8, first->Packed(), 11);
    EXPECT_EQ(std::memcmp(MixNodeClass().Entry(2, 1, 4), expected, 19), 0);
    EXPECT_EQ(MixNodeClass().BoardChannel(0), 402u);
    EXPECT_EQ(MixNodeClass().BoardChannel(1), 403u);

    ZAR_CUE_STATE state{};
    item->CueHook(&state, 1);
    EXPECT_EQ(state.words[3], first->FirstWord());
    EXPECT_EQ(state.words[11], 1u);
    EXPECT_EQ(state.words[2] | state.words[10], 0u);
    item->CueHook(&state, 0);
    EXPECT_EQ(state.words[2], first->FirstWord());
    EXPECT_EQ(state.words[10], 1u);

    // Bits 3-5 the first value, 0-2 the second, cut to their fields; the
    // rest of every node's word stays.
    const uint32_t before = first->FirstWord();
    EXPECT_EQ(ZarMixerItemSetVideoRoute(handle, 9, 6), ZAR_OK);
    for (uint32_t i = 0; i < item->Array(0)->GetCount(); ++i)
        EXPECT_EQ(static_cast<CMixNode*>(item->Array(0)->GetAt(i))->FirstWord(), (before & ~0x3Fu) | 1u << 3 | 6u);
    const ZAR_MIX_PREVIEW previews[2] = {};
    EXPECT_EQ(ZarMixerItemSetVideoRoute(Item(ZarMixCreatePreviewBusItem, previews, 0, 2), 1, 1), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(ZarMixerItemSetVideoRoute(0x7FFF0000, 1, 1), ZAR_E_BAD_HANDLE);
}

// ---- Preview-bus items ----

TEST_F(MixerItems, APreviewBusItemHoldsOneRecordOrFollowsOneARecord)
{
    const ZAR_MIX_PREVIEW previews[3] = {{{1, 2}}, {{3, 4}}, {{5, 0}}};
    auto pairs = [](const std::vector<CPreviewBusNode>& nodes) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& n : nodes) out.emplace_back(n.Frame(), n.Preview().Words[0] << 8 | n.Preview().Words[1]);
        return out;
    };
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(pairs(Nodes<CPreviewBusNode>(Item(ZarMixCreatePreviewBusItem, previews, 0, 10))),
              (Pairs{{0, 0x102}, {9, 0x102}}));
    EXPECT_EQ(pairs(Nodes<CPreviewBusNode>(Item(ZarMixCreatePreviewBusItem, previews, 0, 1))), (Pairs{{0, 0x304}}));
    EXPECT_EQ(pairs(Nodes<CPreviewBusNode>(Item(ZarMixCreatePreviewBusItem, previews, 1, 3))),
              (Pairs{{0, 0x102}, {1, 0x304}, {2, 0x500}}));
    EXPECT_EQ(CHandleRef<CEffectItem>(handles_.back())->GetType(), 113u);

    CBoardConnection connection(3);
    CPreviewBusNode(0, previews[1]).WriteSlot(&connection, 0, 12, true, 0, 0, 1);
    const uint8_t expected[16] = {16, 0, 1, ZAR_NODE_HOLD, 12, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(PreviewBusNodeClass().Entry(3, 0, 0), expected, 16), 0);
    EXPECT_EQ(PreviewBusNodeClass().BoardChannel(0), 500u);
}

// ---- Proc-amp items ----

TEST_F(MixerItems, AProcAmpChangeRunsItsBytesByKindAndEndsOnTheSecondRecord)
{
    using Bytes = std::vector<uint8_t>;
    auto bytes = [](const CProcAmpNode& n) { return Bytes(n.Values(), n.Values() + 10); };
    // One frame: the second record.
    const ProcAmp two[2] = {Amp(1, 10, 20, 30, 7, 40, 50), Amp(1, 110, 120, 130, 8, 140, 150)};
    const auto one = Nodes<CProcAmpNode>(Item(ZarMixCreateProcAmpItem, two, 0, 1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(bytes(one[0]), Bytes(two[1].b, two[1].b + 10));
    // Equal records: nodes at 0 and count - 1 only.
    const ProcAmp same[2] = {Amp(0, 1, 2, 3, 4, 5, 6), Amp(0, 1, 2, 3, 4, 5, 6)};
    EXPECT_EQ(Frames(Item(ZarMixCreateProcAmpItem, same, 0, 50)), (std::vector<uint32_t>{0, 49}));

    // Kind 1 runs bytes 4-6 only: 8 and 9 (and the carried 7) stay the first's.
    const auto kindOne = Nodes<CProcAmpNode>(Item(ZarMixCreateProcAmpItem, two, 0, 101));
    ASSERT_EQ(kindOne.size(), 101u);
    EXPECT_EQ(bytes(kindOne[50]), (Bytes{1, 0, 0, 0, 60, 70, 80, 7, 40, 50}));
    EXPECT_EQ(bytes(kindOne[100]), (Bytes{1, 0, 0, 0, 110, 120, 130, 7, 40, 50}));
    // Kind 0 runs 8 and 9 too.
    const ProcAmp zero[2] = {Amp(0, 10, 20, 30, 7, 40, 50), Amp(0, 10, 20, 30, 8, 140, 150)};
    const auto kindZero = Nodes<CProcAmpNode>(Item(ZarMixCreateProcAmpItem, zero, 0, 101));
    ASSERT_EQ(kindZero.size(), 101u);
    EXPECT_EQ(bytes(kindZero[50]), (Bytes{0, 0, 0, 0, 10, 20, 30, 7, 90, 100}));
    EXPECT_EQ(bytes(kindZero[100]), (Bytes{0, 0, 0, 0, 10, 20, 30, 7, 140, 150}));
    // One node a record.
    EXPECT_EQ(Frames(Item(ZarMixCreateProcAmpItem, two, 1, 2)), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(CHandleRef<CEffectItem>(handles_.back())->GetType(), 109u);
}

TEST_F(MixerItems, TheDveFlagClearsTheSlotFlagAndTheCueMarksTheProcAmp)
{
    const ProcAmp amps[2] = {Amp(0, 1, 2, 3, 4, 5, 6), Amp(0, 9, 2, 3, 4, 5, 6)};
    const uint32_t plain = Item(ZarMixCreateProcAmpItem, amps, 0, 5);
    const uint32_t driven = Item(ZarMixCreateProcAmpItem, amps, ZAR_MIX_ITEM_DVE_FLAG, 5);
    CHandleRef<CProcAmpEffectItem> a(plain), b(driven);
    EXPECT_EQ(a->GetSlotFlag(), 1);
    EXPECT_EQ(b->GetSlotFlag(), 0);
    EXPECT_EQ(ZarProcAmpItemSetDVEFlag(plain, 1), ZAR_OK);
    EXPECT_EQ(a->GetSlotFlag(), 0);
    EXPECT_EQ(ZarProcAmpItemSetDVEFlag(plain, 0), ZAR_OK);
    EXPECT_EQ(a->GetSlotFlag(), 1);
    EXPECT_EQ(std::unique_ptr<CEffectItem>(b->CreateEmpty())->GetSlotFlag(), 0) << "an empty copy keeps the flag";
    const Layer layers[2] = {KeyLayer(1, 1), KeyLayer(1, 1)};
    EXPECT_EQ(ZarProcAmpItemSetDVEFlag(Item(ZarMixCreateMixerItem, layers, 0, 2), 1), ZAR_E_BAD_HANDLE);

    ZAR_CUE_STATE state{};
    a->CueHook(&state, 1);
    EXPECT_EQ(state.words[16], 1u);
    EXPECT_EQ(state.words[15], 0u);
    a->CueHook(&state, 0);
    EXPECT_EQ(state.words[15], 1u);

    CBoardConnection connection(4);
    static_cast<CProcAmpNode*>(b->Array(0)->GetAt(0))->WriteSlot(&connection, 9, 3, false, 0, 1, b->GetSlotFlag());
    uint8_t expected[18] = {18, 0, 0, 0, 3, 0, 0, 0};
    std::memcpy(expected + 8, amps[0].b, 10);
    EXPECT_EQ(std::memcmp(ProcAmpNodeClass().Entry(4, 1, 9), expected, 18), 0);
    EXPECT_EQ(ProcAmpNodeClass().BoardChannel(0), 21u);
    EXPECT_EQ(ProcAmpNodeClass().BoardChannel(1), 31u);
}

// ---- Streams ----

TEST_F(MixerItems, EachStreamTakesOnlyItsOwnItemClass)
{
    const Layer layers[2] = {KeyLayer(1, 1), KeyLayer(2, 2)};
    const ZAR_MIX_PREVIEW previews[2] = {};
    const ProcAmp amps[2] = {};
    const uint32_t items[3] = {Item(ZarMixCreateMixerItem, layers, 0, 4), Item(ZarMixCreatePreviewBusItem, previews, 0, 4),
                               Item(ZarMixCreateProcAmpItem, amps, 0, 4)};
    struct Case {
        decltype(&ZarPlyCreateMixerStream) create;
        decltype(&ZarPlyMixerStreamInsertItem) insert;
        uint32_t takes;
    } cases[] = {
        {ZarPlyCreateMixerStream, ZarPlyMixerStreamInsertItem, 0},
        {ZarPlyCreatePreviewBusStream, ZarPlyPreviewBusStreamInsertItem, 1},
        {ZarPlyCreateProcAmpStream, ZarPlyProcAmpStreamInsertItem, 2},
    };
    for (const Case& c : cases) {
        uint32_t stream = kNone;
        ASSERT_EQ(c.create(board_, &stream), ZAR_OK);
        handles_.push_back(stream);
        for (uint32_t i = 0; i < 3; ++i) {
            ZAR_STREAM_ITEM entry{stream, items[i], 100 * i};
            EXPECT_EQ(c.insert(board_, &entry), i == c.takes ? ZAR_OK : ZAR_E_BAD_HANDLE) << c.takes << " " << i;
        }
    }
}

// What a scrub writes: the node's setting as the scrub list's unit, which
// the board applies at once.
TEST_F(MixerItems, AnImmediateWriteSetsTheUnitOnTheBoard)
{
    const ZAR_MIX_PREVIEW previews[2] = {{{6, 2}}, {{6, 2}}};
    const ProcAmp amps[2] = {Amp(0, 0, 0, 0, 0, 0, 0), Amp(0, 90, 100, 110, 0, 120, 130)};
    CHandleRef<CEffectItem> preview(Item(ZarMixCreatePreviewBusItem, previews, 0, 2));
    CHandleRef<CEffectItem> amp(Item(ZarMixCreateProcAmpItem, amps, 1, 2));
    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    const ZAR_EFFECT_FRAME frame{0, ZAR_SHOW_BOTH_FIELDS};
    ASSERT_EQ(preview->WriteImmediate(connection, frame, preview->Array(0)->GetAt(0), 0, 0), ZAR_OK);
    ASSERT_EQ(amp->WriteImmediate(connection, frame, amp->Array(0)->GetAt(1), 0, 1), ZAR_OK);
    // The parts go into one scrub entry, which the board applies at its field.
    ZAR_SCRUB_LIST_NODE commit{ZAR_SCRUB_COMMIT, 0};
    DWORD returned = 0;
    ASSERT_TRUE(SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_SCRUB_LIST_SET_NODE, &commit, sizeof commit, nullptr,
                                  0, &returned, nullptr));
    Sleep(200);
    uint32_t back[2] = {};
    ASSERT_EQ(ZarMixGetPreview(board_, back), ZAR_OK);
    EXPECT_EQ(back[0], 6u);
    EXPECT_EQ(back[1], 2u);
    uint8_t ampBack[10] = {};
    ASSERT_EQ(ZarMixGetProcAmp(board_, 1, ampBack), ZAR_OK);
    EXPECT_EQ(std::memcmp(ampBack + 4, amps[1].b + 4, 6), 0);
}

// ---- End to end ----

// A down-stream-key change on mixer channel 1 and a proc-amp matte ramp on
// proc amp A play four seconds on their streams as one group: the key
// level register takes the item's levels field by field, the programme
// (which the simulated board composes through proc amp A) brightens with
// the matte, and a scrub afterwards sets both units to the item's setting
// at the scrubbed field through their immediate units.
TEST_F(MixerItems, AMixerAndAProcAmpItemPlayOnTheirStreamsIntoTheKeyRegistersAndTheProgramme)
{
    constexpr uint32_t kFields = 240;
    const Layer key[2] = {KeyLayer(0, 0), KeyLayer(200, 254)};
    const ProcAmp matte[2] = {Amp(1, 40, 40, 40, 0, 0, 0), Amp(1, 220, 220, 220, 0, 0, 0)};
    const uint32_t mixer = Item(ZarMixCreateMixerItem, key, 0, kFields);
    const uint32_t amp = Item(ZarMixCreateProcAmpItem, matte, 0, kFields);
    uint32_t mixerStream = kNone, ampStream = kNone;
    ASSERT_EQ(ZarPlyCreateMixerStream(board_, &mixerStream), ZAR_OK);
    handles_.push_back(mixerStream);
    ASSERT_EQ(ZarPlyCreateProcAmpStream(board_, &ampStream), ZAR_OK);
    handles_.push_back(ampStream);
    ZAR_STREAM_ITEM entry{mixerStream, mixer, 0};
    ASSERT_EQ(ZarPlyMixerStreamInsertItem(board_, &entry), ZAR_OK);
    entry = {ampStream, amp, 0};
    ASSERT_EQ(ZarPlyProcAmpStreamInsertItem(board_, &entry), ZAR_OK);

    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = cue.ClipStream[1] = kNone;
    cue.MixerStream[1] = mixerStream;
    cue.ProcAmpStream[0] = ampStream;
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);

    ASSERT_EQ(ZarMixSetMasterFade(board_, 255), ZAR_OK);  // the full picture
    sim::EffectUnits& units = hardware.boards[0]->Effects();
    units.ClearLog();
    units.EnableLog(true);
    auto matteLuma = [&units] { return int(units.Programme().Field(0, 0).Y()[100 * 720 + 360]); };
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    std::vector<int> luma;
    for (int second = 0; second < 4; ++second) {
        Sleep(1000);
        luma.push_back(matteLuma());
    }
    Sleep(300);
    units.EnableLog(false);
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

    // The key level (level D halved) rises field by field to 127 and holds.
    std::vector<std::pair<uint64_t, uint16_t>> levels;
    for (const sim::FxWrite& w : units.Log())
        if (w.address == sim::fx::kDownstreamKeyLevel && (levels.empty() || levels.back().second != w.value))
            levels.emplace_back(w.field, w.value);
    ASSERT_GE(levels.size(), 100u) << "a new level in most fields";
    for (size_t i = 1; i < levels.size(); ++i) {
        EXPECT_GT(levels[i].second, levels[i - 1].second) << i;
        EXPECT_GT(levels[i].first, levels[i - 1].first) << i;
    }
    EXPECT_EQ(levels.back().second, 127);

    // The matte brightens second by second up to the end record's grey.
    ASSERT_EQ(luma.size(), 4u);
    for (size_t i = 1; i < luma.size(); ++i) EXPECT_GT(luma[i], luma[i - 1] + 20) << testing::PrintToString(luma);
    EXPECT_NEAR(luma.back(), 16 + 220 * 219 / 255, 6) << testing::PrintToString(luma);

    // A scrub to field 60 sets both units to the items' nodes in force there.
    Sleep(100);
    ZAR_SCRUB_STREAMS scrub{};
    scrub.Position = 60;
    scrub.MixerStream[1] = mixerStream;
    scrub.ProcAmpStream[0] = ampStream;
    units.ClearLog();
    units.EnableLog(true);
    ASSERT_EQ(ZarPlyScrubStreams(board_, &scrub), ZAR_OK);
    Sleep(200);
    units.EnableLog(false);
    uint8_t ampBack[10] = {};
    ASSERT_EQ(ZarMixGetProcAmp(board_, 0, ampBack), ZAR_OK);
    const uint8_t grey = uint8_t(40 + 180 * 60 / 239.0 + 0.5);
    EXPECT_EQ(ampBack[4], grey);
    EXPECT_EQ(ampBack[6], grey);
    uint16_t scrubbedLevel = 0xFFFF;
    for (const sim::FxWrite& w : units.Log())
        if (w.address == sim::fx::kDownstreamKeyLevel) scrubbedLevel = w.value;
    EXPECT_EQ(scrubbedLevel, uint16_t(uint32_t(254 * 60 / 239.0 + 0.5) / 2));
}

// A group's stop halts each proc amp it cued: the module's play command
// with the stop and the module's index, so a self-timed proc amp does not
// go on playing its nodes. The status block reports the module playing
// from its own state words (a proc amp's group, not the video channels').
TEST_F(MixerItems, HaltingAProcAmpChannelStopsItsSelfTimedModule)
{
    const ProcAmp amps[2] = {Amp(0, 10, 20, 30, 0, 40, 50), Amp(0, 200, 20, 30, 0, 40, 50)};
    const uint32_t item = Item(ZarMixCreateProcAmpItem, amps, 0, 600);
    uint32_t handle = kNone;
    ASSERT_EQ(ZarPlyCreateProcAmpStream(board_, &handle), ZAR_OK);
    handles_.push_back(handle);
    ZAR_STREAM_ITEM entry{handle, item, 0};
    ASSERT_EQ(ZarPlyProcAmpStreamInsertItem(board_, &entry), ZAR_OK);
    ZAR_CUE_STREAMS cue{};
    cue.Out = 600;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = cue.ClipStream[1] = kNone;
    cue.ProcAmpStream[1] = handle;  // proc amp B: module index 1, channel 31
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep(300);

    CBoardConnection* connection = CBoardConnection::FromHandle(board_);
    const CProcAmpNode probe;
    EXPECT_TRUE(probe.TestChannelState(connection, 1)) << "proc amp B plays";
    EXPECT_FALSE(probe.TestChannelState(connection, 0)) << "proc amp A was not cued";
    const uint32_t position = probe.GetChannelPosition(connection, 1, nullptr);
    EXPECT_GT(position, 0u);
    EXPECT_LT(position, 600u);

    CHandleRef<CEffectStreamNodes> stream(handle);
    stream->HaltChannel(connection, 1);
    Sleep(100);
    EXPECT_FALSE(probe.TestChannelState(connection, 1)) << "halted, though the group still plays";
    uint8_t before[10] = {}, after[10] = {};
    ASSERT_EQ(ZarMixGetProcAmp(board_, 1, before), ZAR_OK);
    Sleep(200);
    ASSERT_EQ(ZarMixGetProcAmp(board_, 1, after), ZAR_OK);
    EXPECT_EQ(std::memcmp(before, after, 10), 0) << "no more nodes applied";
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
}

// ---- Sub-ranges of every effect item class ----

// A sub-range is an item of its own whose nodes count from the range's
// start: the part of [4, 8) holds, in each array, the setting in force at 4
// at frame 0 (unless a node starts there) and each node inside the range
// 4 frames earlier. Each class is built from records that change every
// frame, so its per-frame arrays must come out at 0, 1, 2 and 3.
TEST_F(MixerItems, EverySubRangeCountsItsNodesFromTheRangesStart)
{
    constexpr uint32_t kLength = 12, kFrom = 4, kTo = 8;
    // The handle a create export wrote, kept; kNone when it failed.
    auto handleOf = [this](int32_t result, const uint32_t& handle) {
        EXPECT_EQ(result, ZAR_OK);
        if (result == ZAR_OK) handles_.push_back(handle);
        return result == ZAR_OK ? handle : kNone;
    };
    std::vector<Layer> layers;
    std::vector<ZAR_MIX_PREVIEW> previews;
    std::vector<ProcAmp> amps;
    std::vector<uint8_t> fades;
    std::vector<ZAR_M2_ROUTING> routes;
    std::vector<uint32_t> levels, pans;
    std::vector<ZAR_MIX_EFFECTS_RECORD> dissolves;
    for (uint32_t f = 0; f < kLength; ++f) {
        layers.push_back(KeyLayer(int32_t(10 * f), int32_t(200 - 10 * f)));
        previews.push_back({{f % 2 ? 1u : 3u, f % 2 ? 2u : 4u}});
        amps.push_back(Amp(1, uint8_t(10 + f), 20, 30, 7, 40, 50));
        fades.push_back(uint8_t(20 * f));
        routes.push_back({{f % 2, 0, 0, 0, (f + 1) % 2}});
        levels.push_back(20 * f);
        pans.push_back(255 - 20 * f);
        dissolves.push_back({0, int32_t(20 * f), 0, 0, 0, 1, 2, 0, 0});
    }
    auto word = [](const void* p) { return uint32_t(uintptr_t(p)); };

    struct Case {
        const char* what;
        uint32_t item;
    };
    std::vector<Case> cases = {
        {"mixer", Item(ZarMixCreateMixerItem, layers.data(), 1, kLength)},
        {"preview bus", Item(ZarMixCreatePreviewBusItem, previews.data(), 1, kLength)},
        {"proc amp", Item(ZarMixCreateProcAmpItem, amps.data(), 1, kLength)},
        {"master fade", Item(ZarMixCreateMasterFadeItem, fades.data(), 1, kLength)},
        {"M2 route", Item(ZarMixCreateM2RouteItem, routes.data(), 1, kLength)},
    };
    uint32_t item = 0;
    int32_t result = 0;
    ZAR_AUD_LEVEL_ITEM level{0, kLength, word(levels.data()), 1, 0};
    result = ZarAudCreateLevelItem(board_, &item, &level);
    cases.push_back({"audio level", handleOf(result, item)});
    ZAR_AUD_PAN_ITEM pan{0, kLength, word(pans.data()), 1};
    result = ZarAudCreatePanItem(board_, &item, &pan);
    cases.push_back({"audio pan", handleOf(result, item)});
    ZAR_AUD_EQ_ITEM eq{};
    eq.Length = kLength;
    eq.Bands[0] = ZAR_EQ_SECTION_PARAMS{ZAR_EQ_PEAKING, 0, 595, 128, 0, 0, 0};
    eq.Mask = ZAR_TRACK_EQ0;
    result = ZarAudCreateEqItem(board_, &item, &eq);
    cases.push_back({"audio equaliser", handleOf(result, item)});
    ZAR_MIX_EFFECTS_ITEM_RECORD wipe{word(dissolves.data()), 1, 0, kLength, 0};
    result = ZarMixCreateMixEffectsItem(board_, &wipe);
    cases.push_back({"mix effects", handleOf(result, wipe.Handle)});
    {
        // A preset DVE move: no border, a plain key, the full picture.
        alignas(8) uint8_t record[dvestatic::kRecordSize] = {};
        uint32_t border[14] = {}, key[7] = {}, cropping[5] = {};
        const uint32_t words[][2] = {{dvestatic::kFrames, kLength / 2},
                                     {dvestatic::kBorderMotion, word(border)},
                                     {dvestatic::kKey, word(key)},
                                     {dvestatic::kCropping, word(cropping)}};
        for (const auto& w : words) std::memcpy(record + w[0], &w[1], 4);
        result = ZarDveCreateEffectItem(board_, &item, record);
        cases.push_back({"DVE move", handleOf(result, item)});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.item, kNone);
        uint32_t range[4] = {c.item, kFrom, kTo, kNone};
        ASSERT_EQ(ZarPlyBuildSubRange(range), ZAR_OK);
        handles_.push_back(range[3]);
        CHandleRef<CEffectItem> source(c.item), part(range[3]);
        ASSERT_TRUE(source && part);
        EXPECT_EQ(part->Length(), kTo - kFrom);
        for (uint32_t j = 0; j < source->ArrayCount(); ++j) {
            std::vector<uint32_t> inside, expected, got;
            bool before = false;
            CNodeArrayBase& from = *source->Array(j);
            for (uint32_t i = 0; i < from.GetCount(); ++i) {
                const uint32_t f = from.GetAt(i)->Frame();
                if (f < kFrom) before = true;
                if (f >= kFrom && f < kTo) inside.push_back(f - kFrom);
            }
            if (before && (inside.empty() || inside[0] != 0)) expected.push_back(0);
            expected.insert(expected.end(), inside.begin(), inside.end());
            for (uint32_t i = 0; i < part->Array(j)->GetCount(); ++i) got.push_back(part->Array(j)->GetAt(i)->Frame());
            EXPECT_EQ(got, expected) << "array " << j;
        }
        // The per-frame records give a node every frame of array 0 (the
        // equaliser holds its one setting; the DVE's start nodes are in
        // array 0 and its position list, a node a field, in array 1).
        const uint32_t perFrame = std::string(c.what) == "DVE move" ? 1 : 0;
        if (std::string(c.what) != "audio equaliser") {
            std::vector<uint32_t> got;
            for (uint32_t i = 0; i < part->Array(perFrame)->GetCount(); ++i)
                got.push_back(part->Array(perFrame)->GetAt(i)->Frame());
            EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3}));
        }
    }
}

// ---- Level and fade ramps ----

// A level ramp and a two-point master fade step by (end - start) / steps,
// accumulated in double precision, each value rounded by adding 0.5 and
// truncating; a node where the rounded value changes and at the last field.
// The expected nodes are that formula evaluated in IEEE double arithmetic
// (Python's float): sums such as 0 + 1/6 + 1/6 + 1/6 land on .5 exactly
// there, where a sum kept at extended precision falls just short and the
// value steps a field late.
TEST_F(MixerItems, LevelAndFadeRampsRoundAsTheDoubleFormulaGives)
{
    using Settings = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t start, end, length;
        Settings nodes;
    } cases[] = {
        {0, 1, 7, {{0, 0}, {3, 1}, {6, 1}}},
        {1, 2, 7, {{0, 1}, {3, 2}, {6, 2}}},
        {127, 0, 7, {{0, 127}, {1, 106}, {2, 85}, {3, 63}, {4, 42}, {5, 21}, {6, 0}}},
        {13, 200, 7, {{0, 13}, {1, 44}, {2, 75}, {3, 107}, {4, 138}, {5, 169}, {6, 200}}},
        {64, 255, 11,
         {{0, 64}, {1, 83}, {2, 102}, {3, 121}, {4, 140}, {5, 159}, {6, 179}, {7, 198}, {8, 217}, {9, 236},
          {10, 255}}},
        {100, 3, 11,
         {{0, 100}, {1, 90}, {2, 81}, {3, 71}, {4, 61}, {5, 51}, {6, 42}, {7, 32}, {8, 22}, {9, 13}, {10, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end) + " over " + std::to_string(c.length));
        const uint32_t values[2] = {c.start, c.end};
        ZAR_AUD_LEVEL_ITEM record{0, c.length, uint32_t(uintptr_t(values)), ZAR_AUD_EFFECT_RAMP, 0};
        uint32_t level = 0;
        ASSERT_EQ(ZarAudCreateLevelItem(board_, &level, &record), ZAR_OK);
        handles_.push_back(level);
        Settings got;
        for (const CAudValueNode& n : Nodes<CAudValueNode>(level)) got.emplace_back(n.Frame(), n.Value());
        EXPECT_EQ(got, c.nodes) << "level ramp";

        const uint8_t levels[2] = {uint8_t(c.start), uint8_t(c.end)};
        got.clear();
        for (const CFadeNode& n : Nodes<CFadeNode>(Item(ZarMixCreateMasterFadeItem, levels, 0, c.length)))
            got.emplace_back(n.Frame(), n.Level());
        EXPECT_EQ(got, c.nodes) << "master fade";
    }
}

}  // namespace
