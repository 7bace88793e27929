// The master fade and M2 route items and the mixer-family streams on a
// simulated board: the items' nodes from a two-point change or a table,
// the records refused, the create exports, the items each stream takes,
// the channels busy while a worker runs and the stream ids of the
// end-of-play packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "include/zar_fader_law.h"
#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/core/zar_shared.h"
#include "lib/effects/zar_accumulated_ramp.h"
#include "lib/effects/zar_aud_effect_item.h"
#include "lib/effects/zar_dve_key_frame_builder.h"
#include "lib/effects/zar_dve_spline_families.h"
#include "lib/effects/zar_mix_effect_item.h"
#include "lib/effects/zar_mix_effect_stream.h"
#include "tests/lib/play/board_machine.h"
#include "tests/support/guarded_page.h"

// The test thread's allocations can be made to fail: after this many more
// succeed, every further one throws, until the count is set back to -1.
// Other threads (the machine's) allocate as ever.
thread_local long g_allocationsBeforeFailure = -1;

void* operator new(std::size_t bytes)
{
    if (g_allocationsBeforeFailure == 0) throw std::bad_alloc();
    if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The library's nothrow allocations fail with the others, and come from the
// same heap (a sanitizer's runtime otherwise serves them from its own).
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("mix-effects", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;

class MixEffects : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        ZAR_EXCEPTION_PACKET old;
        while (app->ExGetExceptionPacket(&old) == ZAR_OK) {
        }
    }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t Keep(uint32_t handle)
    {
        handles_.push_back(handle);
        return handle;
    }
    // A fade or route item from the record; its handle (kept), or kNone
    // with the result in *result.
    uint32_t Item(decltype(&ZarMixCreateMasterFadeItem) create, const void* values, uint32_t mode, uint32_t length,
                  int32_t* result = nullptr)
    {
        ZAR_MIX_EFFECT_RECORD record{uint32_t(uintptr_t(values)), mode, length, 0};
        const int32_t r = create(board_, &record);
        if (result) *result = r;
        return r == ZAR_OK ? Keep(record.Handle) : record.Handle;
    }
    template <class Node>
    static std::vector<Node> Nodes(uint32_t item)
    {
        CHandleRef<CEffectItem> ref(item);
        std::vector<Node> out;
        for (uint32_t i = 0; i < ref->Array(0)->GetCount(); ++i)
            out.push_back(*static_cast<Node*>(ref->Array(0)->GetAt(i)));
        return out;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> Levels(uint32_t item)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const CFadeNode& n : Nodes<CFadeNode>(item)) out.emplace_back(n.Frame(), n.Level());
        return out;
    }
    uint32_t Stream(decltype(&ZarPlyCreateMixerStream) create)
    {
        uint32_t handle = kNone;
        EXPECT_EQ(create(board_, &handle), ZAR_OK);
        return Keep(handle);
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

TEST_F(MixEffects, AFadeRampsOrFollowsItsTableAndWritesANodeOnlyWhereTheLevelChanges)
{
    const uint8_t up[2] = {0, 200}, down[2] = {255, 0}, hold[2] = {90, 90}, table[3] = {9, 8, 7};
    EXPECT_EQ(Levels(Item(ZarMixCreateMasterFadeItem, up, 0, 1)), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 200}}))
        << "length 1 holds the end level";
    EXPECT_EQ(Levels(Item(ZarMixCreateMasterFadeItem, hold, 0, 30)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 90}, {29, 90}}));
    EXPECT_EQ(Levels(Item(ZarMixCreateMasterFadeItem, table, 1, 3)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 9}, {1, 8}, {2, 7}}));

    // 255 -> 0 over 511 fields: half a level a field, rounded half up.
    std::vector<std::pair<uint32_t, uint32_t>> expected{{0, 255}};
    for (uint32_t f = 1; f < 511; ++f) {
        const auto level = uint32_t(std::floor(255.0 - f * 0.5 + 0.5 + 1e-9));
        if (level != expected.back().second || f == 510) expected.emplace_back(f, level);
    }
    const auto ramp = Levels(Item(ZarMixCreateMasterFadeItem, down, 0, 511));
    EXPECT_EQ(ramp, expected);
    EXPECT_EQ(ramp.size(), 256u) << "every level from 255 to 0 once";
    EXPECT_EQ(ramp.back(), (std::pair<uint32_t, uint32_t>{510, 0}));
    CHandleRef<CEffectItem> item(handles_.back());
    EXPECT_EQ(item->GetType(), 108u);
    EXPECT_EQ(item->Length(), 511u);
}

TEST_F(MixEffects, ARouteSwitchesAtItsEndOrFollowsItsTable)
{
    ZAR_M2_ROUTING records[3] = {{{1, 2, 1, 4, 5}}, {{3, 0, 0, 7, 8}}, {{2, 2, 1, 0, 9}}};
    const auto two = Nodes<CM2RouteNode>(Item(ZarMixCreateM2RouteItem, records, 0, 100));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].Frame(), 0u);
    EXPECT_EQ(std::memcmp(&two[0].Routing(), &records[0], 20), 0);
    EXPECT_EQ(two[1].Frame(), 99u);
    EXPECT_EQ(std::memcmp(&two[1].Routing(), &records[1], 20), 0);
    const auto table = Nodes<CM2RouteNode>(Item(ZarMixCreateM2RouteItem, records, 1, 3));
    ASSERT_EQ(table.size(), 3u);
    for (uint32_t f = 0; f < 3; ++f) {
        EXPECT_EQ(table[f].Frame(), f);
        EXPECT_EQ(std::memcmp(&table[f].Routing(), &records[f], 20), 0) << f;
    }
    EXPECT_EQ(CHandleRef<CEffectItem>(handles_.back())->GetType(), 113u);
}

// Refused records: -2, -1 in the record's handle word, nothing made; the
// bytes a table reads are counted in 64 bits, so a length whose size wraps
// 32 bits is refused rather than read short.
TEST_F(MixEffects, RecordsWithoutLengthOrReadableValuesAreRefused)
{
    const uint8_t levels[2] = {1, 2};
    ZAR_M2_ROUTING routes[2] = {};
    // Two readable bytes at the end of a page, nothing after them.
    testsupport::GuardedPage guarded;
    uint8_t* page = guarded.Start();
    ASSERT_NE(page, nullptr);
    const uint8_t* pageEnd = page + 4096 - 2;
    struct Case {
        decltype(&ZarMixCreateMasterFadeItem) create;
        const void* values;
        uint32_t mode, length;
    } cases[] = {
        {ZarMixCreateMasterFadeItem, levels, 0, 0},
        {ZarMixCreateMasterFadeItem, nullptr, 0, 10},
        {ZarMixCreateMasterFadeItem, pageEnd, 1, 3},
        {ZarMixCreateM2RouteItem, routes, 0, 0},
        {ZarMixCreateM2RouteItem, nullptr, 1, 4},
        {ZarMixCreateM2RouteItem, routes, 1, 0x0CCCCCCD},  // x 20 wraps to 4 in 32 bits
    };
    for (const Case& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(Item(c.create, c.values, c.mode, c.length, &result), kNone) << c.length;
        EXPECT_EQ(result, ZAR_E_BAD_ARGUMENT);
    }
    EXPECT_EQ(ZarMixCreateMasterFadeItem(board_, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_NE(Item(ZarMixCreateMasterFadeItem, pageEnd, 0, 50), kNone) << "two points are read";
}

TEST_F(MixEffects, EachCreateExportMakesItsStreamClassWhichTakesOnlyItsOwnItems)
{
    struct Case {
        decltype(&ZarPlyCreateMixerStream) create;
        ZarEffectKind kind;
        uint32_t channels;
        std::vector<uint32_t> ids;
    } cases[] = {
        {ZarPlyCreateMixerStream, ZarEffectKind::kMixer, 2, {5, 6}},
        {ZarPlyCreateMasterFadeStream, ZarEffectKind::kMasterFade, 1, {7}},
        {ZarPlyCreateProcAmpStream, ZarEffectKind::kProcAmp, 2, {9, 10}},
        {ZarPlyCreatePreviewBusStream, ZarEffectKind::kPreviewBus, 1, {14}},
        {ZarPlyCreateM2RouteStream, ZarEffectKind::kM2Route, 1, {15}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.create(board_, nullptr), ZAR_E_BAD_ARGUMENT);
        CHandleRef<CEffectStreamNodes> stream(Stream(c.create));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Kind(), c.kind);
        EXPECT_EQ(stream->GetChannelCount(), c.channels);
        EXPECT_EQ(stream->GetStreamId(0), c.ids[0]);
        if (c.kind == ZarEffectKind::kMixer) {
            EXPECT_EQ(stream->GetStreamId(1), c.ids[1]);
        }
        EXPECT_TRUE(stream->IsEmpty());
    }

    const uint8_t levels[2] = {0, 255};
    ZAR_M2_ROUTING routes[2] = {};
    const uint32_t fade = Item(ZarMixCreateMasterFadeItem, levels, 0, 10);
    const uint32_t route = Item(ZarMixCreateM2RouteItem, routes, 0, 10);
    const uint32_t fadeStream = Stream(ZarPlyCreateMasterFadeStream), routeStream = Stream(ZarPlyCreateM2RouteStream);
    ZAR_STREAM_ITEM wrong{fadeStream, route, 0};
    EXPECT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    wrong = {routeStream, fade, 0};
    EXPECT_EQ(ZarPlyM2RouteStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
    ZAR_STREAM_ITEM right{fadeStream, fade, 0};
    EXPECT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &right), ZAR_OK);
    right = {routeStream, route, 0};
    EXPECT_EQ(ZarPlyM2RouteStreamInsertItem(board_, &right), ZAR_OK);
    wrong = {Stream(ZarPlyCreateMixerStream), fade, 0};
    EXPECT_EQ(ZarPlyMixerStreamInsertItem(board_, &wrong), ZAR_E_BAD_HANDLE);
}

// A cue of a fade: the nodes on channel 404 byte for byte, the channel
// busy while the worker runs, and its end-of-play packet with id 7.
TEST_F(MixEffects, AFadeStreamFeedsChannel404AndIsBusyOnlyWhileItsWorkerRuns)
{
    const uint8_t levels[2] = {0, 200};
    const uint32_t fade = Item(ZarMixCreateMasterFadeItem, levels, 0, 3);
    const uint32_t handle = Stream(ZarPlyCreateMasterFadeStream);
    ZAR_STREAM_ITEM entry{handle, fade, 10};
    ASSERT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &entry), ZAR_OK);
    CHandleRef<CEffectStreamNodes> stream(handle);
    EXPECT_FALSE(stream->IsChannelBusy(0));

    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 10;
    cue.Out = 13;
    cue.Start = 10;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
    EXPECT_TRUE(stream->IsChannelBusy(0));
    const uint8_t first[9] = {9, 0, 1, 0, 10, 0, 0, 0, 0};
    const uint8_t last[9] = {9, 0, 1, ZAR_NODE_HOLD, 12, 0, 0, 0, 200};
    EXPECT_EQ(std::memcmp(FadeNodeClass().Entry(0, 0, 0), first, 9), 0);
    EXPECT_EQ(std::memcmp(FadeNodeClass().Entry(0, 0, 2), last, 9), 0);
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(stream->IsChannelBusy(0));
    ZAR_EXCEPTION_PACKET packet{};
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.One, 7u);
    EXPECT_EQ(packet.Stream, 0u);

    // A one-pass cue of a fade marks the cue state's fade word.
    cue.Mode = ZAR_CUE_MODE_FIRST_FRAME;
    cue.Start = 11;
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
    EXPECT_EQ(state.words[12], 1u);
    CloseHandle(stop);
}

TEST_F(MixEffects, AMixerStreamIsBusyOnEitherOfItsTwoChannels)
{
    CHandleRef<CEffectStreamNodes> stream(Stream(ZarPlyCreateMixerStream));
    CEffectChannels& channels = MixerEffectChannels();
    for (uint32_t channel = 0; channel < 2; ++channel) {
        HANDLE dummy = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        channels.StoreWorkerThread(0, channel, dummy);
        EXPECT_TRUE(stream->IsChannelBusy(channel));
        EXPECT_FALSE(stream->IsChannelBusy(1 - channel));
        channels.StoreWorkerThread(0, channel, nullptr);
        CloseHandle(dummy);
    }
}

TEST_F(MixEffects, A28ByteRouteEntryCarriesTheRoutingRecord)
{
    CBoardConnection connection(2);
    const ZAR_M2_ROUTING routing{{3, 1, 1, 0x01020304, 9}};
    CM2RouteNode(0, routing).WriteSlot(&connection, 7, 99, true, 0, 0, 1);
    uint8_t expected[28] = {28, 0, 1, ZAR_NODE_HOLD, 99, 0, 0, 0};
    std::memcpy(expected + 8, &routing, 20);
    EXPECT_EQ(std::memcmp(M2RouteNodeClass().Entry(2, 0, 7), expected, 28), 0);
}

}  // namespace

// Memory that runs out part way through building an item, at every point
// from the first allocation of the create call to the last: the call gives
// -4, the caller's handle word says -1 and no half-built item stays behind
// in the handle table; with memory enough the same record makes its item.
TEST_F(MixEffects, AnItemThatRunsOutOfMemoryWhileBuildingLeavesNoHandleBehind)
{
    uint8_t levels[40];
    for (uint32_t i = 0; i < 40; ++i) levels[i] = uint8_t(i * 6);
    ZAR_M2_ROUTING routes[8] = {};
    for (uint32_t i = 0; i < 8; ++i) routes[i].R[0] = i % 4;
    int32_t layers[2][9] = {{1, 0, 0, 1, 2, 10, 20, 30, 40}, {1, 0, 0, 1, 2, 50, 60, 200, 90}};
    uint8_t procAmps[2][10] = {{0, 0, 0, 0, 10, 20, 30, 7, 40, 50}, {0, 0, 0, 0, 200, 120, 60, 7, 90, 10}};
    ZAR_MIX_PREVIEW previews[6] = {};
    for (uint32_t i = 0; i < 6; ++i) previews[i].Words[0] = i;
    uint32_t levelValues[2] = {0, 255}, panTable[30];
    for (uint32_t i = 0; i < 30; ++i) panTable[i] = i * 8;

    // Each case makes one item; its handle word and result as the call left them.
    struct Made {
        int32_t result;
        uint32_t handle;
    };
    auto mixItem = [this](decltype(&ZarMixCreateMasterFadeItem) create, const void* values, uint32_t mode,
                          uint32_t length) {
        ZAR_MIX_EFFECT_RECORD record{uint32_t(uintptr_t(values)), mode, length, 0x5A5A5A5A};
        const int32_t r = create(board_, &record);
        return Made{r, record.Handle};
    };
    auto audioItem = [this](decltype(&ZarAudCreateLevelItem) create, const uint32_t* values, uint32_t mode,
                            uint32_t length) {
        const uint32_t record[5] = {0, length, uint32_t(uintptr_t(values)), mode, 0};
        uint32_t handle = 0x5A5A5A5A;
        const int32_t r = create(board_, &handle, const_cast<uint32_t*>(record));
        return Made{r, handle};
    };
    // A key-frame DVE move of four frames that animates the placement, and
    // a dissolve of the mix effects.
    std::vector<ZAR_DVE_KEY_FRAME> keys(4);
    for (uint32_t k = 0; k < keys.size(); ++k) {
        auto* r = reinterpret_cast<uint8_t*>(keys[k].Words);
        std::memset(r, 0, sizeof keys[k]);
        const uint32_t flags = dvekf::kFlagPerspective, mask = 1u << 0 | 1u << 6 | 1u << 7;
        std::memcpy(r + dvekf::kFlags, &flags, 4);
        std::memcpy(r + dvekf::kPerspectiveMask, &mask, 4);
        double d[15] = {};
        d[0] = 0.1 * k;
        d[6] = d[7] = 1.0 - 0.1 * k;
        d[8] = d[11] = 1.0;
        std::memcpy(r + dvekf::kPerspective, d, sizeof d);
    }
    auto keyFrameItem = [&] {
        alignas(8) uint8_t list[dvekflist::kHeaderSize] = {};
        const uint32_t header[3] = {0, uint32_t(keys.size()), uint32_t(uintptr_t(keys.data()))};
        std::memcpy(list, header, sizeof header);
        uint32_t handle = 0x5A5A5A5A;
        const int32_t r = ZarDveCreateEffectItemKF(board_, &handle, list);
        return Made{r, handle};
    };
    int32_t dissolve[2][9] = {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 255, 0, 0, 0, 0, 0, 0, 0}};
    auto mixEffectsItem = [&] {
        uint32_t record[5] = {uint32_t(uintptr_t(dissolve)), 0, 0, 20, 0x5A5A5A5A};
        const int32_t r = ZarMixCreateMixEffectsItem(board_, record);
        return Made{r, record[4]};
    };
    struct Case {
        const char* name;
        std::function<Made()> make;
    } cases[] = {
        {"key-frame DVE move", keyFrameItem},
        {"dissolve", mixEffectsItem},
        {"fade table", [&] { return mixItem(ZarMixCreateMasterFadeItem, levels, 1, 40); }},
        {"fade ramp", [&] { return mixItem(ZarMixCreateMasterFadeItem, levels + 1, 0, 300); }},
        {"route table", [&] { return mixItem(ZarMixCreateM2RouteItem, routes, 1, 8); }},
        {"mixer change", [&] { return mixItem(ZarMixCreateMixerItem, layers, 0, 60); }},
        {"proc amp change", [&] { return mixItem(ZarMixCreateProcAmpItem, procAmps, 0, 60); }},
        {"preview bus table", [&] { return mixItem(ZarMixCreatePreviewBusItem, previews, 1, 6); }},
        {"level ramp", [&] { return audioItem(ZarAudCreateLevelItem, levelValues, 0, 256); }},
        {"pan table", [&] { return audioItem(ZarAudCreatePanItem, panTable, 1, 30); }},
    };
    for (const Case& c : cases) {
        bool made = false;
        for (long allowed = 0; !made && allowed < 2000; ++allowed) {
            const size_t before = CHandleObject::LiveHandles();
            g_allocationsBeforeFailure = allowed;
            const Made m = c.make();
            g_allocationsBeforeFailure = -1;
            if (m.result == ZAR_OK) {
                made = true;
                EXPECT_NE(m.handle, kNone) << c.name;
                EXPECT_EQ(CHandleObject::LiveHandles(), before + 1) << c.name;
                EXPECT_EQ(ZarDereferenceObject(m.handle), ZAR_OK) << c.name;
                continue;
            }
            EXPECT_EQ(m.result, ZAR_E_NO_MEMORY) << c.name << ", " << allowed << " allocations allowed";
            EXPECT_EQ(m.handle, kNone) << c.name << ", " << allowed << " allocations allowed";
            EXPECT_EQ(CHandleObject::LiveHandles(), before) << c.name << ", " << allowed << " allocations allowed";
        }
        EXPECT_TRUE(made) << c.name;
    }
    // The next ordinary item is made whole.
    EXPECT_EQ(Levels(Item(ZarMixCreateMasterFadeItem, levels, 1, 3)),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 6}, {2, 12}}));
}

namespace {

// The ramp as the items' build states it: field by field, the step added
// to the sum so far, each sum a double. The fields it reports: field 1,
// each field whose key differs from the field before, and the last.
template <class Key>
std::vector<std::pair<uint32_t, double>> RampByFields(double start, double step, uint32_t last, Key key)
{
    std::vector<std::pair<uint32_t, double>> out;
    double x = start;
    auto previous = key(x);
    for (uint32_t f = 1; f <= last; ++f) {
        x += step;
        const auto now = key(x);
        if (f == 1 || now != previous || f == last) out.emplace_back(f, x);
        previous = now;
    }
    return out;
}

double Rounded(double x) { return std::trunc(x + 0.5); }
double GainKey(double g) { return std::clamp(std::trunc(g * 10000.0 + 0.5), 0.0, double(ZAR_GAIN_LEVEL_ENTRIES - 1)); }

}  // namespace

// The walk by runs against the field-by-field sum, bit for bit, over a
// seeded sweep of starts, ends and lengths (levels, gains, ramps through
// zero) and steps that fall half-way between two doubles of the sum's
// binade; then the walk of ramps 2^32 - 1 fields long takes a few
// thousand loops, not one a field.
TEST_F(MixEffects, ARampWalkedByRunsIsTheFieldByFieldSum)
{
    const uint32_t seed = 0x5EED0 + uint32_t(::testing::UnitTest::GetInstance()->random_seed());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    struct Ramp {
        double start, step;
        uint32_t last;
        bool gain;
    };
    std::vector<Ramp> ramps;
    for (int i = 0; i < 300; ++i) {
        const bool gain = i % 3 == 2;
        const uint32_t last = i % 5 == 0 ? random() % 4 : 1 + random() % 6000;
        std::uniform_real_distribution<double> level(gain ? 0.0 : -20.0, gain ? 4.2 : 275.0);
        const double start = i % 2 ? std::round(level(random)) : level(random), end = level(random);
        ramps.push_back({start, (end - start) / (last > 1 ? last : 1), last, gain});
    }
    // Steps of one and a half, and of half, the spacing of doubles at 200:
    // every sum is a tie, rounded to the even neighbour.
    const double u200 = std::ldexp(1.0, 7 - 52);
    ramps.push_back({200.0, 1.5 * u200, 3000, false});
    ramps.push_back({200.0 + u200, 0.5 * u200, 3000, false});
    ramps.push_back({200.0, -2.5 * u200, 3000, false});
    ramps.push_back({3.0, -0.001, 9000, false});  // through zero
    ramps.push_back({0.0, 1e-9, 5000, true});     // from a gain of nothing
    for (const Ramp& r : ramps) {
        std::vector<std::pair<uint32_t, double>> walked;
        auto visit = [&](uint32_t f, double x) { walked.emplace_back(f, x); };
        const auto expected = r.gain ? RampByFields(r.start, r.step, r.last, GainKey)
                                     : RampByFields(r.start, r.step, r.last, Rounded);
        if (r.gain)
            zarramp::WalkAccumulatedRamp(r.start, r.step, r.last, GainKey, visit);
        else
            zarramp::WalkAccumulatedRamp(r.start, r.step, r.last, Rounded, visit);
        ASSERT_EQ(walked.size(), expected.size()) << r.start << " by " << r.step << " for " << r.last;
        for (size_t i = 0; i < walked.size(); ++i) {
            ASSERT_EQ(walked[i].first, expected[i].first) << r.start << " by " << r.step << " for " << r.last;
            ASSERT_EQ(std::memcmp(&walked[i].second, &expected[i].second, sizeof(double)), 0)
                << walked[i].second << " against " << expected[i].second << " at field " << walked[i].first;
        }
    }

    const uint32_t longest = 0xFFFFFFFEu;  // the last field of a ramp 2^32 - 1 long
    uint32_t visits = 0;
    const uint64_t levelLoops = zarramp::WalkAccumulatedRamp(0.0, 255.0 / longest, longest, Rounded,
                                                             [&](uint32_t, double) { ++visits; });
    EXPECT_EQ(visits, 257u) << "field 1, each level from 1 to 255 once, and the last";
    EXPECT_LT(levelLoops, 20000u);
    const uint64_t gainLoops =
        zarramp::WalkAccumulatedRamp(4.0, -4.0 / longest, longest, GainKey, [](uint32_t, double) {});
    EXPECT_LT(gainLoops, 40001u * 40);
}

// Fade, level (in steps and in gain) and pan ramps of every length from
// 0 to 2^32 - 1: 0 is refused with -2, 1 holds the end value, and a ramp
// near 2^32 fields is made at once with a node where its value changes.
// The model at the long lengths: the linear ramps hold each value from
// start to end once, value v first at about (v - 0.5 - start) / step
// fields; the gain ramp visits the same levels as the field-by-field gain
// ramp of 100,001 fields, at its frames scaled up. A fade 2^32 - 1 fields
// long is cued on its stream; then a short fade is cued.
TEST_F(MixEffects, RampsOfAnyLengthAreMadeAtOnceWithANodeWhereTheirValueChanges)
{
    enum Kind { kFade, kLevel, kLevelGain, kPan };
    const char* names[] = {"fade", "level", "level in gain", "pan"};
    // The item's nodes as (frame, value), or the create's refusal.
    auto make = [this](Kind kind, uint32_t from, uint32_t to, uint32_t length, int32_t* result) {
        std::vector<std::pair<uint32_t, uint32_t>> nodes;
        uint32_t handle = kNone;
        if (kind == kFade) {
            const uint8_t levels[2] = {uint8_t(from), uint8_t(to)};
            handle = Item(ZarMixCreateMasterFadeItem, levels, 0, length, result);
        } else {
            const uint32_t values[2] = {from, to};
            const ZAR_AUD_LEVEL_ITEM record{0, length, uint32_t(uintptr_t(values)), ZAR_AUD_EFFECT_RAMP,
                                            kind == kLevelGain ? 1u : 0u};
            *result = kind == kPan ? ZarAudCreatePanItem(board_, &handle, const_cast<ZAR_AUD_LEVEL_ITEM*>(&record))
                                   : ZarAudCreateLevelItem(board_, &handle, const_cast<ZAR_AUD_LEVEL_ITEM*>(&record));
            if (*result == ZAR_OK) Keep(handle);
        }
        if (*result != ZAR_OK) return nodes;
        CHandleRef<CEffectItem> item(handle);
        EXPECT_EQ(item->Length(), length);
        for (uint32_t i = 0; i < item->Array(0)->GetCount(); ++i) {
            CGenNode* node = item->Array(0)->GetAt(i);
            nodes.emplace_back(node->Frame(), kind == kFade ? static_cast<CFadeNode*>(node)->Level()
                                                            : static_cast<CAudValueNode*>(node)->Value());
        }
        if (kind != kFade) ZarDereferenceObject(handles_.back()), handles_.pop_back();
        return nodes;
    };
    // The gain ramp's levels, field by field over 100,001 fields.
    std::array<uint8_t, ZAR_GAIN_LEVEL_ENTRIES> table{};
    zarapi::BuildGainToLevelTable(table.data());
    constexpr uint32_t kShortGain = 100001;
    auto gainLevels = [&](uint32_t from, uint32_t to) {
        std::vector<std::pair<uint32_t, uint32_t>> out{{0, from}};
        const double g0 = ZarFaderLevelGain(from), g1 = ZarFaderLevelGain(to);
        for (const auto& [f, g] : RampByFields(g0, (g1 - g0) / (kShortGain - 1), kShortGain - 1, GainKey)) {
            const uint32_t level = table[size_t(GainKey(g))];
            if (level != out.back().second || f == kShortGain - 1) out.emplace_back(f, level);
        }
        return out;
    };

    const uint32_t lengths[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const std::pair<uint32_t, uint32_t> ramps[] = {{0, 255}, {255, 0}};
    for (Kind kind : {kFade, kLevel, kLevelGain, kPan})
        for (const auto& [from, to] : ramps)
            for (uint32_t length : lengths) {
                SCOPED_TRACE(std::string(names[kind]) + " " + std::to_string(from) + " to " + std::to_string(to) +
                             " over " + std::to_string(length));
                int32_t result = 0;
                const auto nodes = make(kind, from, to, length, &result);
                if (length == 0) {
                    EXPECT_EQ(result, ZAR_E_BAD_ARGUMENT);
                    continue;
                }
                ASSERT_EQ(result, ZAR_OK);
                ASSERT_FALSE(nodes.empty());
                const uint32_t first = kind == kFade && length == 1 ? to : from;
                EXPECT_EQ(nodes.front(), (std::pair<uint32_t, uint32_t>{0, first}));
                if (length == 1) {
                    EXPECT_EQ(nodes.size(), 1u);
                    continue;
                }
                EXPECT_EQ(nodes.back().first, length - 1) << "the last field holds a node";
                for (size_t i = 1; i < nodes.size(); ++i) EXPECT_LT(nodes[i - 1].first, nodes[i].first);
                if (length == 2) {
                    EXPECT_EQ(nodes, (std::vector<std::pair<uint32_t, uint32_t>>{{0, from}, {1, to}}));
                    continue;
                }
                const double tolerance = double(length) * 1e-5;
                if (kind == kLevelGain) {
                    const auto shortRamp = gainLevels(from, to);
                    ASSERT_EQ(nodes.size(), shortRamp.size());
                    const double scale = double(length - 1) / (kShortGain - 1);
                    for (size_t i = 1; i + 1 < nodes.size(); ++i) {
                        EXPECT_EQ(nodes[i].second, shortRamp[i].second) << "node " << i;
                        EXPECT_NEAR(double(nodes[i].first), shortRamp[i].first * scale, scale + tolerance)
                            << "node " << i;
                    }
                    continue;
                }
                ASSERT_EQ(nodes.size(), 257u) << "each value once, and the last field";
                const double step = (double(to) - double(from)) / (length - 1);
                for (size_t i = 1; i < 256; ++i) {
                    const uint32_t v = from < to ? from + uint32_t(i) : from - uint32_t(i);
                    EXPECT_EQ(nodes[i].second, v);
                    const double at = std::ceil((double(v) - double(from) + (from < to ? -0.5 : 0.5)) / step);
                    EXPECT_NEAR(double(nodes[i].first), at, tolerance + 1) << "value " << v;
                }
                EXPECT_EQ(nodes.back().second, to);
            }

    // At play: a fade 2^32 - 1 fields long from the time line's start is
    // cued over its first 100 fields with its first node, level 0 at field
    // 0, in the board's table; its stop ends the worker.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        const uint8_t up[2] = {0, 255};
        const uint32_t longFade = Item(ZarMixCreateMasterFadeItem, up, 0, 0xFFFFFFFFu);
        ASSERT_NE(longFade, kNone);
        const uint32_t handle = Stream(ZarPlyCreateMasterFadeStream);
        ZAR_STREAM_ITEM entry{handle, longFade, 0};
        ASSERT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &entry), ZAR_OK);
        CHandleRef<CEffectStreamNodes> stream(handle);
        ZAR_CUE_STREAMS cue{};
        cue.Out = 100;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.StopEvent = uint32_t(uintptr_t(stop));
        ZAR_CUE_STATE state{};
        ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
        const uint8_t* first = FadeNodeClass().Entry(0, 0, 0);
        uint32_t frame = 0;
        std::memcpy(&frame, first + 4, 4);
        EXPECT_EQ(frame, 0u);
        EXPECT_EQ(first[8], 0u);
        SetEvent(stop);
        ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
        ResetEvent(stop);
    }

    // The next ordinary use: a fade of three fields on its stream is cued
    // with its nodes in the board's table.
    const uint8_t levels[2] = {0, 200};
    const uint32_t fade = Item(ZarMixCreateMasterFadeItem, levels, 0, 3);
    const uint32_t handle = Stream(ZarPlyCreateMasterFadeStream);
    ZAR_STREAM_ITEM entry{handle, fade, 10};
    ASSERT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &entry), ZAR_OK);
    CHandleRef<CEffectStreamNodes> stream(handle);
    ZAR_CUE_STREAMS cue{};
    cue.In = 10;
    cue.Out = 13;
    cue.Start = 10;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
    const uint8_t last[9] = {9, 0, 1, ZAR_NODE_HOLD, 12, 0, 0, 0, 200};
    EXPECT_EQ(std::memcmp(FadeNodeClass().Entry(0, 0, 2), last, 9), 0);
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
    ZAR_EXCEPTION_PACKET packet{};
    while (app->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    CloseHandle(stop);
}

// Fades that reach the top of the time line on their stream: the item's
// end (position plus length) must fit in the time line, or the insertion
// is refused; the stream's query (and by index) then reports where the
// item stands and its true end, in 64 bits. Each row ends with a fade of
// three fields inserted at 10 on a stream of its own and queried.
TEST_F(MixEffects, AFadeAtTheTopOfTheTimeLineIsQueriedWithItsTrueEnd)
{
    struct Case {
        uint32_t position, length;
        int32_t result;
    } cases[] = {
        {0, 0xFFFFFFFFu, ZAR_OK},
        {1, 0xFFFFFFFEu, ZAR_OK},
        {1, 0xFFFFFFFFu, -1},
        {0xFFFFFFF0u, 0xFu, ZAR_OK},
        {0xFFFFFFF1u, 0xFu, -1},
    };
    const uint8_t up[2] = {0, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " fields at " + std::to_string(c.position));
        const uint32_t fade = Item(ZarMixCreateMasterFadeItem, up, 0, c.length);
        ASSERT_NE(fade, kNone);
        const uint32_t stream = Stream(ZarPlyCreateMasterFadeStream);
        ZAR_STREAM_ITEM entry{stream, fade, c.position};
        EXPECT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &entry), c.result);
        for (bool byIndex : {false, true}) {
            ZAR_STREAM_QUERY q{};
            q.Stream = stream;
            q.Item = fade;
            const int32_t answer = byIndex ? ZarPlyStreamQueryByIndex(&q) : ZarPlyStreamQuery(&q);
            // Whatever stands on the stream is reported with its true end.
            if (q.Count == 1) {
                EXPECT_EQ(uint64_t(q.End), uint64_t(c.position) + c.length);
            }
            if (c.result != ZAR_OK) {
                EXPECT_NE(answer, ZAR_OK);
                EXPECT_EQ(q.Count, 0u);
                continue;
            }
            EXPECT_EQ(answer, ZAR_OK);
            EXPECT_EQ(q.Position, c.position);
            EXPECT_EQ(uint64_t(q.End), uint64_t(c.position) + c.length);
            EXPECT_EQ(uint64_t(q.RangeEnd), uint64_t(c.position) + c.length) << "where the item ends on the stream";
        }
        const uint8_t levels[2] = {0, 200};
        const uint32_t plain = Item(ZarMixCreateMasterFadeItem, levels, 0, 3);
        const uint32_t other = Stream(ZarPlyCreateMasterFadeStream);
        ZAR_STREAM_ITEM placed{other, plain, 10};
        ASSERT_EQ(ZarPlyMasterFadeStreamInsertItem(board_, &placed), ZAR_OK);
        ZAR_STREAM_QUERY q{};
        q.Stream = other;
        q.Item = plain;
        ASSERT_EQ(ZarPlyStreamQuery(&q), ZAR_OK);
        EXPECT_EQ(q.End, 13u);
        EXPECT_EQ(q.RangeStart, 10u);
        EXPECT_EQ(q.RangeEnd, 13u);
    }
}
