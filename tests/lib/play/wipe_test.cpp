// Wipes and mix effects on a simulated board: the mix-effects packer, the
// wipe upload and its counter, ZarMixSetMixEffects and ZarMixLoadWipeFile,
// the mix-effects item's nodes and its board's loaded wipe, the video
// route setter, the file-loading streams' loader (queued frames, the
// bounded stop, the late-load packet) and a wipe item played on its stream.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_handles.h"
#include "lib/effects/zar_color_space.h"
#include "lib/effects/zar_wfx_effect.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/wfx_encoder.h"

namespace {

using namespace boardmachine;
using namespace wfxenc;

const bool registered = (::testing::AddGlobalTestEnvironment(new BoardEnvironment("wipe", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;

using Packed = std::vector<uint8_t>;

ZAR_MIX_EFFECTS_RECORD Record(int32_t kind, int32_t position = 0, int32_t softness = 0, int32_t sharpness = 0)
{
    ZAR_MIX_EFFECTS_RECORD r{};
    r.Kind = kind;
    r.Position = position;
    r.Softness = softness;
    r.Sharpness = sharpness;
    return r;
}

// The packed bytes 4-6 of a colour.
Packed Ycc(uint32_t colour)
{
    const CColorSpace c(colour);
    return Packed{uint8_t(c.Y), uint8_t(c.Cb), uint8_t(c.Cr)};
}

Packed Pack9(ZAR_MIX_EFFECTS_RECORD r, Packed start = Packed(9, 0), int32_t* result = nullptr)
{
    uint8_t packed[9];
    std::memcpy(packed, start.data(), 9);
    const int32_t got = PackMixEffectsRecord(&r, packed);
    if (result) *result = got;
    return Packed(packed, packed + 9);
}

// The thresholds from position, softness and sharpness; the kinds' bytes.
TEST(MixEffectsPacker, ThresholdsFlagsRoutesAndTheBytesAKindKeeps)
{
    // Position 0 (f = 1), softness 100, sharpness 64: g = 32, lo = 2,047, hi = 2,179.
    const Packed black = Ycc(0);
    EXPECT_EQ(Pack9(Record(1, 0, 100, 64)), (Packed{0x7F, 0x88, 0x3F, 64, black[0], black[1], black[2], 0x01, 0x00}));
    // Position 4,095 (f = 0): lo = trunc(-g) - softness = -132, hi = lo + softness + trunc(g) = 0.
    EXPECT_EQ(Pack9(Record(1, 4095, 100, 64)), (Packed{0xF7, 0x00, 0x0C, 64, black[0], black[1], black[2], 0x01, 0x00}));
    // Sharpness 0 acts as 1; softness 0 clears the soft flag; kind 2 is reversed.
    EXPECT_EQ(Pack9(Record(2, 1000, 0, 0)), Pack9(Record(2, 1000, 0, 1)));
    EXPECT_EQ(Pack9(Record(2, 1000, 0, 0))[8] & 0x40, 0x40);
    EXPECT_EQ(Pack9(Record(2, 1000, 0, 0))[7] & 0x03, 0x00);

    ZAR_MIX_EFFECTS_RECORD bordered = Record(1, 2000, 10, 10);
    bordered.RouteA = 3;
    bordered.RouteB = 4;
    bordered.Border = 3;
    bordered.Colour = 0x0000FF;  // red
    const Packed b = Pack9(bordered);
    EXPECT_EQ(b[7], 0x01 | (2 << 2));
    EXPECT_EQ(b[8], 0x80 | 3 | (4 << 3));
    EXPECT_EQ((Packed{b[4], b[5], b[6]}), Ycc(0x0000FF)) << "Y, Cb, Cr of red";
    bordered.Border = 0;
    EXPECT_EQ(Pack9(bordered, b)[7], 0x01);
    EXPECT_EQ(Pack9(bordered, b)[8], 3 | (4 << 3));

    // Kinds 0 and 3 set the level and their flags, and keep bytes 1-3 and the reverse bit.
    const Packed wipe = Pack9(Record(2, 1000, 5, 30));
    ZAR_MIX_EFFECTS_RECORD dissolve = Record(0);
    dissolve.Level = 0x1C7;
    const Packed d = Pack9(dissolve, wipe);
    EXPECT_EQ(d[0], 0xC7);
    EXPECT_EQ((Packed{d[1], d[2], d[3]}), (Packed{wipe[1], wipe[2], wipe[3]}));
    EXPECT_EQ(d[7], 0x02);
    EXPECT_EQ(d[8] & 0x40, 0x40);
    EXPECT_EQ((Packed{d[4], d[5], d[6]}), (Packed{wipe[4], wipe[5], wipe[6]})) << "kind 0 takes no colour";
    ZAR_MIX_EFFECTS_RECORD colour = dissolve;
    colour.Kind = 3;
    colour.Colour = 0xFFFFFF;
    const Packed c = Pack9(colour, wipe);
    EXPECT_EQ(c[7], 0x03);
    EXPECT_EQ((Packed{c[4], c[5], c[6]}), Ycc(0xFFFFFF));

    // Fields out of range, and a record not writable, are refused with nothing changed.
    const struct {
        int32_t field;
        int32_t value;
    } bad[] = {{0, 4}, {0, -1}, {2, 4096}, {3, 2048}, {4, 128}, {5, 5}, {6, 5}, {7, 6}};
    for (const auto& c2 : bad) {
        SCOPED_TRACE(c2.field);
        ZAR_MIX_EFFECTS_RECORD r = Record(1);
        reinterpret_cast<int32_t*>(&r)[c2.field] = c2.value;
        int32_t result = 0;
        EXPECT_EQ(Pack9(r, Packed(9, 0x5A), &result), Packed(9, 0x5A));
        EXPECT_EQ(result, ZAR_E_BAD_ARGUMENT);
    }
    uint8_t packed[9] = {};
    EXPECT_EQ(PackMixEffectsRecord(nullptr, packed), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(PackMixEffectsRecord(reinterpret_cast<const void*>(uintptr_t(16)), packed), ZAR_E_BAD_ARGUMENT);
}

class Wipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK);
        ZAR_EXCEPTION_PACKET old;
        while (app->ExGetExceptionPacket(&old) == ZAR_OK) {
        }
        ASSERT_EQ(ZarPlyCreateWipeStream(board_, &wipeStream_), ZAR_OK);
        Keep(wipeStream_);
        CHandleRef<CWfxEffectStream> stream(wipeStream_);
        connection_ = stream->Connection();
        lines_ = WfxModeOf(*connection_) == 1 ? 243 : 288;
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
    static std::string Host(const std::string& name) { return folder + "/drives/C/" + name; }
    static std::string Dos(const std::string& name) { return "C:\\" + name; }
    // A packed wipe of the board's standard; its samples.
    std::vector<uint16_t> WriteWipe(const std::string& name, uint16_t offset = 0)
    {
        std::vector<uint16_t> wipe = DiagonalWipe(lines_);
        for (uint16_t& s : wipe) s = uint16_t(s + offset);
        FileSpec spec;
        spec.lines = lines_;
        spec.fieldOrder = lines_ == 243 ? 1 : 2;
        WritePacked(Host(name), spec, Pack(wipe[0], Encode(wipe)));
        return wipe;
    }
    // What the board's wipe store should hold: the pattern with its marker.
    static std::vector<uint8_t> Uploaded(std::vector<uint16_t> wipe)
    {
        std::vector<uint8_t> bytes(wipe.size() * 2);
        std::memcpy(bytes.data(), wipe.data(), bytes.size());
        bytes[0] = 0x00;
        bytes[1] = 0x00;
        bytes[2] = 0xA5;
        return bytes;
    }
    // An item from records; its handle (kept) or kNone with the result.
    uint32_t Item(std::vector<ZAR_MIX_EFFECTS_RECORD> records, bool perRecord, uint32_t count, const char* path = nullptr,
                  int32_t* result = nullptr)
    {
        ZAR_MIX_EFFECTS_ITEM_RECORD r{uint32_t(uintptr_t(records.data())), perRecord ? 1u : 0u,
                                      uint32_t(uintptr_t(path)), count, 0};
        const int32_t got = ZarMixCreateMixEffectsItem(board_, &r);
        if (result) *result = got;
        return got == ZAR_OK ? Keep(r.Handle) : r.Handle;
    }
    static std::vector<Packed> Nodes(uint32_t item)
    {
        CHandleRef<CWfxEffectItem> ref(item);
        std::vector<Packed> out;
        for (uint32_t i = 0; i < ref->Nodes().GetCount(); ++i) {
            const CWfxNode* node = const_cast<CNodeArray<CWfxNode>&>(ref->Nodes()).GetAt(i);
            EXPECT_EQ(node->Frame(), i);
            out.emplace_back(node->Packed(), node->Packed() + 9);
        }
        return out;
    }
    sim::Board& Sim() { return *hardware.boards[0]; }

    ZAR_BOARD board_ = nullptr;
    uint32_t wipeStream_ = kNone;
    CBoardConnection* connection_ = nullptr;
    uint32_t lines_ = 243;
    std::vector<uint32_t> handles_;
};

// ZarMixLoadWipeFile uploads the decoded pattern with its marker as one
// kind-1 frame; a file that does not load sends nothing; a board that
// does not change the counter makes the upload -28.
TEST_F(Wipes, LoadingAWipeFileUploadsTheDecodedPattern)
{
    static_assert(offsetof(ZAR_BRS_DMA_COMMAND, UploadCounter) == 52);
    const std::vector<uint16_t> wipe = WriteWipe("load.wfx");
    Sim().Brs().ClearTransfers();
    ASSERT_EQ(ZarMixLoadWipeFile(board_, const_cast<char*>(Dos("load.wfx").c_str())), ZAR_OK);
    ASSERT_EQ(Sim().Brs().Transfers().size(), 1u);
    EXPECT_EQ(Sim().Brs().Transfers()[0].bytesPerLine, 1440u);
    EXPECT_EQ(Sim().Brs().Transfers()[0].lines, lines_ * 2);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(wipe));

    Sim().Brs().ClearTransfers();
    EXPECT_EQ(ZarMixLoadWipeFile(board_, const_cast<char*>(Dos("none.wfx").c_str())), ZAR_E_DRIVER);
    EXPECT_EQ(ZarMixLoadWipeFile(board_, nullptr), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(Sim().Brs().Transfers().empty());

    // A board that does not answer leaves the counter as sent.
    CWfxFile file(WfxModeOf(*connection_));
    ASSERT_EQ(file.Load(Dos("load.wfx").c_str(), true, false), 1);
    uint32_t counter = 41;
    const HANDLE board = connection_->m_hBoard;
    connection_->m_hBoard = INVALID_HANDLE_VALUE;  // nothing else uses the connection now
    EXPECT_EQ(UploadWipePattern(*connection_, &file, &counter), ZAR_E_NOT_TAKEN);
    connection_->m_hBoard = board;
    EXPECT_EQ(counter, 41u);
    EXPECT_EQ(UploadWipePattern(*connection_, &file, &counter), ZAR_OK);
    EXPECT_NE(counter, 41u);
    EXPECT_EQ(UploadWipePattern(*connection_, nullptr, &counter), ZAR_E_BAD_ARGUMENT);
}

// An item whose node array cannot be had: -4 and no handle, where a
// builder that went ahead would run out part way.
TEST_F(Wipes, AnItemWhoseNodeArrayCannotBeHadIsRefusedWithNoMemory)
{
    int32_t result = 0;
    const uint32_t handle =
        Item({Record(0), Record(0)}, false, 0xFFFFFFFF, nullptr, &result);  // a dissolve of 2^32 - 1 frames
    EXPECT_EQ(result, ZAR_E_NO_MEMORY);
    EXPECT_EQ(handle, kNone);
    EXPECT_NE(Item({Record(0), Record(0)}, false, 4), kNone) << "the same records with a length that fits";
}

// A ten-second wipe played through the transport: from the group's first
// field the mix-effects unit's nine registers hold the item's node of that
// frame, field after field, to its last frame.
TEST_F(Wipes, ATenSecondWipePlaysThroughTheTransportAFieldAtATime)
{
    constexpr uint32_t kFrames = 600;
    WriteWipe("ten.wfx");
    const std::string path = Dos("ten.wfx");
    ZAR_MIX_EFFECTS_RECORD from = Record(1, 0, 0, 64), to = Record(1, 4095, 0, 64);
    from.RouteA = to.RouteA = 1;
    const uint32_t item = Item({from, to}, false, kFrames, path.c_str());
    ZAR_STREAM_ITEM entry{wipeStream_, item, 0};
    ASSERT_EQ(ZarPlyWipeStreamInsertItem(board_, &entry), ZAR_OK);
    const std::vector<Packed> nodes = Nodes(item);
    ASSERT_EQ(nodes.size(), kFrames);

    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(kFrames);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = cue.ClipStream[1] = kNone;
    cue.WipeStream = wipeStream_;
    ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
    sim::EffectUnits& units = Sim().Effects();
    Packed state(9);
    for (uint32_t i = 0; i < 9; ++i) state[i] = uint8_t(units.Register(0x5428 + 4 * i));
    units.ClearLog();
    units.EnableLog(true);
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
    Sleep(10300);  // machine time
    units.EnableLog(false);
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

    // The registers' state at each field that wrote one of them.
    std::vector<std::pair<uint64_t, Packed>> states;
    for (const sim::FxWrite& w : units.Log()) {
        if (w.address < 0x5428 || w.address > 0x5448) continue;
        state[(w.address - 0x5428) / 4] = uint8_t(w.value);
        if (states.empty() || states.back().first != w.field)
            states.emplace_back(w.field, state);
        else
            states.back().second = state;
    }
    ASSERT_FALSE(states.empty());
    auto stateAt = [&](uint64_t field) {
        Packed at;
        for (const auto& [f, s] : states)
            if (f <= field) at = s;
        return at;
    };
    // The field at which the second node shows is the group's second field.
    uint64_t first = 0;
    bool found = false;
    for (const auto& [f, s] : states)
        if (s == nodes[1]) {
            first = f - 1;
            found = true;
            break;
        }
    ASSERT_TRUE(found);
    for (uint32_t k = 0; k < kFrames; ++k) ASSERT_EQ(stateAt(first + k), nodes[k]) << "frame " << k;
    EXPECT_NE(nodes.front(), nodes.back());
}

// Two dissolves of 100 frames at 0 and 200. A play ends at its out point
// wherever that falls: inside the first item (50), at its end (100),
// between the two (150) or inside the last (250). Each time the worker
// posts its end of play, its done event is set and the channel is free, so
// an item can go in afterwards.
TEST_F(Wipes, APlayEndsAtItsOutPointWhereverItFallsAmongTheItems)
{
    ZAR_MIX_EFFECTS_RECORD from = Record(0), to = Record(0);
    to.Level = 255;
    from.RouteA = to.RouteA = 1;
    for (uint32_t at : {0u, 200u}) {
        ZAR_STREAM_ITEM entry{wipeStream_, Item({from, to}, false, 100), at};
        ASSERT_EQ(ZarPlyWipeStreamInsertItem(board_, &entry), ZAR_OK);
    }
    CHandleRef<CWfxEffectStream> stream(wipeStream_);
    for (uint32_t out : {50u, 100u, 150u, 250u}) {
        SCOPED_TRACE(out);
        ZAR_EXCEPTION_PACKET packet{};
        while (app->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(out);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        cue.WipeStream = wipeStream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        // Machine time: the range, and three seconds more.
        const DWORD range = DWORD(out * 1001 / 60);
        EXPECT_EQ(WaitForSingleObject(stream->WorkerEvent(0), range + 3000), WAIT_OBJECT_0) << "the worker ended";
        EXPECT_EQ(stream->ChannelBusyState(0), 0);
        bool ended = false;
        while (app->ExGetExceptionPacket(&packet) == ZAR_OK)
            if (packet.Kind == ZAR_EFFECT_PLAY_ENDED && packet.One == ZAR_WIPE_STREAM_ID) ended = true;
        EXPECT_TRUE(ended) << "the end-of-play packet";
        play.Mode = ZAR_PLAY_MODE_STOP;
        EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);
        ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
    }
    ZAR_STREAM_ITEM extra{wipeStream_, Item({from, to}, false, 10), 400};
    EXPECT_EQ(ZarPlyWipeStreamInsertItem(board_, &extra), ZAR_OK);
}

// ZarMixSetMixEffects: a refused record sends and keeps nothing; an
// accepted one reaches the mixer's nine registers and is read back.
TEST_F(Wipes, SetMixEffectsPacksSendsAndKeeps)
{
    Sim().Effects().EnableLog(true);
    Sim().Effects().ClearLog();
    ZAR_MIX_EFFECTS_RECORD bad = Record(4);
    EXPECT_EQ(ZarMixSetMixEffects(board_, &bad), ZAR_E_BAD_ARGUMENT);
    EXPECT_TRUE(Sim().Effects().Log().empty());
    ZAR_MIX_EFFECTS_RECORD good = Record(1, 0, 100, 64);
    ASSERT_EQ(ZarMixSetMixEffects(board_, &good), ZAR_OK);
    const Packed black = Ycc(0);
    const Packed expected{0x7F, 0x88, 0x3F, 64, black[0], black[1], black[2], 0x01, 0x00};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(Sim().Effects().Register(0x5428 + 4 * i), expected[i]) << i;
    ZAR_MIX_EFFECTS_RECORD back{};
    ASSERT_EQ(ZarMixGetMixEffects(board_, &back), ZAR_OK);
    EXPECT_EQ(std::memcmp(&back, &good, sizeof good), 0);
    Sim().Effects().EnableLog(false);
}

// Items: one node a frame whether interpolated or a node a record; the
// kinds' names and files; the records refused.
TEST_F(Wipes, MixEffectsItemsHoldANodeEveryFrame)
{
    WriteWipe("item.wfx");
    const std::string path = Dos("item.wfx");
    const uint32_t ramp = Item({Record(1, 0, 0, 2), Record(1, 4095, 0, 2)}, false, 5, path.c_str());
    ASSERT_NE(ramp, kNone);
    const std::vector<Packed> nodes = Nodes(ramp);
    ASSERT_EQ(nodes.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        ZAR_MIX_EFFECTS_RECORD r = Record(1, int32_t(std::trunc(i * 4095.0 / 4 + 0.5)), 0, 2);
        EXPECT_EQ(nodes[i], Pack9(r, i ? nodes[i - 1] : Packed(9, 0))) << i;
    }
    {
        CHandleRef<CWfxEffectItem> item(ramp);
        EXPECT_EQ(item->GetType(), 106u);
        EXPECT_EQ(item->WipeName(), path);
        EXPECT_TRUE(item->HasFile());
        EXPECT_EQ(item->Length(), 5u);
        EXPECT_EQ(item->NodeAtFrame(7, 10, 0), item->Array(0)->GetFirst());
        EXPECT_EQ(item->NodeAtFrame(12, 10, 0)->Frame(), 2u);
        EXPECT_EQ(item->NodeAtFrame(99, 10, 0)->Frame(), 4u);
        EXPECT_EQ(item->FindNode(5, *item->Array(0)), nullptr);
    }
    // One frame interpolated: the second record.
    const uint32_t single = Item({Record(2, 100), Record(2, 3000)}, false, 1);
    EXPECT_EQ(Nodes(single), (std::vector<Packed>{Pack9(Record(2, 3000))}));
    // A node a record; a dissolve's level ramp and its name.
    const uint32_t each = Item({Record(2, 10), Record(2, 20), Record(2, 30)}, true, 3);
    EXPECT_EQ(Nodes(each).size(), 3u);
    ZAR_MIX_EFFECTS_RECORD from = Record(0), to = Record(0);
    from.Level = 0;
    to.Level = 255;
    const uint32_t dissolve = Item({from, to}, false, 256);
    ASSERT_EQ(Nodes(dissolve).size(), 256u);
    EXPECT_EQ(Nodes(dissolve)[128][0], 128);
    {
        CHandleRef<CWfxEffectItem> item(dissolve);
        EXPECT_EQ(item->WipeName(), "Dissolve");
        EXPECT_FALSE(item->HasFile());
        CHandleRef<CWfxEffectItem> kind2(single);
        EXPECT_EQ(kind2->WipeName(), "");
    }

    const struct {
        std::vector<ZAR_MIX_EFFECTS_RECORD> records;
        bool perRecord;
        uint32_t count;
        const char* path;
        int32_t result;
    } refused[] = {
        {{Record(1), Record(2)}, false, 4, path.c_str(), ZAR_E_DRIVER},      // two kinds
        {{Record(5), Record(5)}, false, 4, nullptr, ZAR_E_DRIVER},           // no such kind
        {{Record(1), Record(1)}, false, 4, "C:\\gone.wfx", ZAR_E_DRIVER},   // the file does not load
        {{Record(2), Record(2)}, false, 0, nullptr, ZAR_E_BAD_ARGUMENT},     // no frames
        {{Record(2), Record(2)}, true, 0x08000000, nullptr, ZAR_E_BAD_ARGUMENT},  // records past readable memory
        {{Record(2, 5000), Record(2, 5000)}, false, 2, nullptr, ZAR_E_BAD_ARGUMENT},  // refused by the packer
        {{Record(2), Record(2)}, false, 0x40000000, nullptr, ZAR_E_NO_MEMORY},   // nodes that cannot be made
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.count);
        int32_t result = 0;
        EXPECT_EQ(Item(r.records, r.perRecord, r.count, r.path, &result), kNone);
        EXPECT_EQ(result, r.result);
    }
}

// The video-route setter rewrites every node's routes and border and keeps
// the reverse bit; it takes only wipe items.
TEST_F(Wipes, TheVideoRouteSetterRewritesEveryNode)
{
    const uint32_t item = Item({Record(2, 0, 3, 3), Record(2, 4095, 3, 3)}, false, 4);
    ASSERT_EQ(ZarMixEffectsItemSetVideoRoute(item, 2, 1, 4), ZAR_OK);
    for (const Packed& p : Nodes(item)) {
        EXPECT_EQ(p[8], 0x80 | 0x40 | 2 | (1 << 3));
        EXPECT_EQ(p[7] & 0x1C, 3 << 2);
    }
    ASSERT_EQ(ZarMixEffectsItemSetVideoRoute(item, 9, 0, 0), ZAR_OK);
    for (const Packed& p : Nodes(item)) {
        EXPECT_EQ(p[8], 0x40 | 1) << "cut to the field";
        EXPECT_EQ(p[7] & 0x1C, 0);
    }
    EXPECT_EQ(ZarMixEffectsItemSetVideoRoute(wipeStream_, 0, 0, 0), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(ZarMixEffectsItemSetVideoRoute(0x7FFFFFF0, 0, 0, 0), ZAR_E_BAD_HANDLE);
}

// Two items of one file load it once: the board keeps the file loaded and
// sends it again unread until the file is touched. A kind-2 item never uploads.
TEST_F(Wipes, ItemsOfOneFileLoadItOnceUntilItIsTouched)
{
    const std::vector<uint16_t> original = WriteWipe("shared.wfx");
    const std::string path = Dos("shared.wfx");
    const uint32_t a = Item({Record(1), Record(1, 4095)}, false, 3, path.c_str());
    const uint32_t b = Item({Record(1, 4095), Record(1)}, false, 3, path.c_str());
    CHandleRef<CWfxEffectItem> first(a), second(b);
    ASSERT_EQ(first->LoadForPlay(connection_, 0, 0), ZAR_OK);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(original));

    // New content with the old last-write time: the loaded wipe is sent again.
    const auto time = std::filesystem::last_write_time(Host("shared.wfx"));
    const std::vector<uint16_t> changed = WriteWipe("shared.wfx", 100);
    std::filesystem::last_write_time(Host("shared.wfx"), time);
    ASSERT_EQ(second->LoadForPlay(connection_, 0, 0), ZAR_OK);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(original));
    // Touched: reloaded.
    std::filesystem::last_write_time(Host("shared.wfx"), time + std::chrono::seconds(10));
    ASSERT_EQ(second->LoadForPlay(connection_, 0, 0), ZAR_OK);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(changed));

    const uint32_t plain = Item({Record(2), Record(2, 4095)}, false, 3);
    CHandleRef<CWfxEffectItem> kind2(plain);
    Sim().Brs().ClearTransfers();
    EXPECT_EQ(kind2->LoadForPlay(connection_, 0, 0), ZAR_OK);
    kind2->TakeOver(connection_, 0, nullptr);
    EXPECT_TRUE(Sim().Brs().Transfers().empty());
}

// A wipe item with its file on the wipe stream: the cue uploads the
// pattern and feeds one 17-byte entry a frame to channel 401; the
// one-pass cue fills cue-state words 4 and 9; the end-of-play packet
// carries stream id 4.
TEST_F(Wipes, AWipeItemPlaysOnItsStream)
{
    const std::vector<uint16_t> wipe = WriteWipe("play.wfx");
    const std::string path = Dos("play.wfx");
    ZAR_MIX_EFFECTS_RECORD from = Record(1, 0, 0, 2), to = Record(1, 4095, 0, 2);
    from.RouteA = to.RouteA = 1;
    const uint32_t item = Item({from, to}, false, 8, path.c_str());
    ZAR_STREAM_ITEM entry{wipeStream_, item, 20};
    ASSERT_EQ(ZarPlyWipeStreamInsertItem(board_, &entry), ZAR_OK);
    CHandleRef<CWfxEffectStream> stream(wipeStream_);
    EXPECT_EQ(stream->GetStreamId(0), 4u);

    // A frame shown through the loader uploads the wipe and sends the node at once;
    // the loader it leaves is stopped by the cue.
    WriteWipe("other.wfx", 7);
    ASSERT_EQ(ZarMixLoadWipeFile(board_, const_cast<char*>(Dos("other.wfx").c_str())), ZAR_OK);
    ASSERT_EQ(stream->ShowFrame(stream->Connection(), {23, 0}, 0), ZAR_OK);
    for (int i = 0; i < 2000 && Sim().Effects().WipeStore() != Uploaded(wipe); ++i) Sleep(5);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(wipe));
    EXPECT_TRUE(stream->IsChannelBusy(0)) << "its loader waits for more";

    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZAR_CUE_STREAMS cue{};
    cue.In = 20;
    cue.Out = 28;
    cue.Start = 20;
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.StopEvent = uint32_t(uintptr_t(stop));
    ZAR_CUE_STATE state{};
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
    EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(wipe));
    const std::vector<Packed> nodes = Nodes(item);
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t* e = WfxNodeClass().Entry(0, 0, i);
        EXPECT_EQ(e[0], 17);
        uint32_t field;
        std::memcpy(&field, e + 4, 4);
        EXPECT_EQ(field, 20 + i);
        EXPECT_EQ(Packed(e + 8, e + 17), nodes[i]) << i;
    }
    EXPECT_EQ(WfxNodeClass().Entry(0, 0, 7)[3] & ZAR_NODE_HOLD, ZAR_NODE_HOLD);
    SetEvent(stop);
    ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
    ZAR_EXCEPTION_PACKET packet{};
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, 0u);
    EXPECT_EQ(packet.One, 4u);

    cue.Mode = ZAR_CUE_MODE_FIRST_FRAME;
    cue.Start = 22;
    ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
    EXPECT_EQ(state.words[4], nodes[0][8]);
    EXPECT_EQ(state.words[9], 1u);
    CloseHandle(stop);
}

// A play cued anywhere inside a wipe uploads the item's pattern (the one
// pattern a play from its start uploads: it serves every field, the nodes
// carry where the wipe stands) and feeds the nodes from the cue's own
// field. A wipe of 40 fields at 20; another pattern in the store before
// each cue.
TEST_F(Wipes, APlayCuedInsideAWipeUploadsItsPatternAndFeedsFromTheCue)
{
    const std::vector<uint16_t> wipe = WriteWipe("cued.wfx");
    WriteWipe("before.wfx", 9);
    const std::string path = Dos("cued.wfx");
    ZAR_MIX_EFFECTS_RECORD from = Record(1, 0, 0, 2), to = Record(1, 4095, 0, 2);
    from.RouteA = to.RouteA = 1;
    const uint32_t item = Item({from, to}, false, 40, path.c_str());
    ZAR_STREAM_ITEM entry{wipeStream_, item, 20};
    ASSERT_EQ(ZarPlyWipeStreamInsertItem(board_, &entry), ZAR_OK);
    const std::vector<Packed> nodes = Nodes(item);
    CHandleRef<CWfxEffectStream> stream(wipeStream_);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Its first field, one past it, a quarter, the middle, three quarters,
    // one before its last and its last.
    for (uint32_t at : {0u, 1u, 10u, 20u, 30u, 38u, 39u}) {
        SCOPED_TRACE(testing::Message() << "cued at the item's field " << at);
        ASSERT_EQ(ZarMixLoadWipeFile(board_, const_cast<char*>(Dos("before.wfx").c_str())), ZAR_OK);
        ResetEvent(stop);
        ZAR_CUE_STREAMS cue{};
        cue.Start = int32_t(20 + at);
        cue.Out = 60;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.StopEvent = uint32_t(uintptr_t(stop));
        ZAR_CUE_STATE state{};
        ASSERT_EQ(stream->Cue(stream->Connection(), cue, &state, 0, 0), ZAR_OK);
        EXPECT_EQ(Sim().Effects().WipeStore(), Uploaded(wipe));
        const uint8_t* e = WfxNodeClass().Entry(0, 0, 0);
        uint32_t field;
        std::memcpy(&field, e + 4, 4);
        EXPECT_EQ(field, 20 + at) << "the first node fed is the cue's";
        EXPECT_EQ(Packed(e + 8, e + 17), nodes[at]);
        SetEvent(stop);
        ASSERT_EQ(WaitForSingleObject(stream->WorkerEvent(0), 5000), WAIT_OBJECT_0);
    }
    CloseHandle(stop);
    ZAR_EXCEPTION_PACKET packet{};
    while (app->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
}

// ---- The file-loading streams' loader ----

// A item whose immediate write logs its stream's frame and may be held.
struct HeldWrites {
    HANDLE gate = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock;
    std::vector<uint32_t> fields;
    void Add(uint32_t field)
    {
        std::lock_guard guard(lock);
        fields.push_back(field);
    }
    std::vector<uint32_t> Fields()
    {
        std::lock_guard guard(lock);
        return fields;
    }
    // Waits (bounded) until 'count' writes were logged.
    std::vector<uint32_t> WaitFor(size_t count)
    {
        for (int i = 0; i < 2000 && Fields().size() < count; ++i) Sleep(5);
        return Fields();
    }
};
HeldWrites& Held()
{
    static HeldWrites held;
    return held;
}

class CTestFileItem final : public CEffectItemFiles {
public:
    CTestFileItem() : CEffectItemFiles(10)
    {
        SetSingleArray(&m_nodes);
        m_nodes.Append(CGenNode(0));
    }
    uint32_t GetType() const override { return 1000; }
    CEffectItem* CreateEmpty() const override { return new CTestFileItem; }
    int32_t WriteImmediate(CBoardConnection*, const ZAR_EFFECT_FRAME& frame, CGenNode*, uint32_t, uint32_t) override
    {
        SetEvent(Held().entered);
        WaitForSingleObject(Held().gate, 10000);
        Held().Add(frame.field);
        return ZAR_OK;
    }
    int32_t LoadForPlay(CBoardConnection*, uint32_t, uint32_t) override { return loadResult; }
    int32_t loadResult = ZAR_OK;

private:
    CNodeArray<CGenNode> m_nodes;
};

class CTestFilesStream final : public CEffectStreamFiles {
public:
    using CEffectStreamFiles::CEffectStreamFiles;
    ZarEffectKind Kind() const override { return ZarEffectKind::kGraphics; }
    CEffectChannels& Channels() const override
    {
        static auto* channels = new CEffectChannels(77, 1);
        return *channels;
    }
    using CEffectStreamFiles::LoadPass;
    using CEffectStreamFiles::LoadStart;
    using CEffectStreamFiles::PostLoadPacket;
    void SetLoop(bool on) { m_loop = on; }

protected:
    CFileLoaders& Loaders() const override
    {
        static auto* loaders = new CFileLoaders(1);
        return *loaders;
    }
};

// A node whose board channel reports a given position.
struct PositionedNode : CGenNode {
    uint32_t position = 0;
    uint32_t GetChannelPosition(CBoardConnection*, uint32_t, uint32_t*) const override { return position; }
};

class FileLoader : public Wipes {
protected:
    CTestFilesStream* NewStream(CTestFileItem** itemOut = nullptr)
    {
        auto* stream = new CTestFilesStream(connection_);
        auto* item = new CTestFileItem;
        EXPECT_EQ(stream->InsertItem(item, 0), ZAR_OK);
        item->Release();  // the stream holds it
        if (itemOut) *itemOut = item;
        return stream;
    }
};

// Frames queued while the loader is busy: only the newest runs, the
// replaced request's stream reference is dropped; a stuck loader makes its
// stop and an insert -26 in bounded time; once idle it stops and an item
// can be removed.
TEST_F(FileLoader, QueuedFramesAndTheBoundedStop)
{
    Held().fields.clear();  // no loader runs between tests
    ResetEvent(Held().gate);
    ResetEvent(Held().entered);
    CTestFilesStream* busy = NewStream();
    CTestFilesStream* first = NewStream();
    CTestFilesStream* second = NewStream();
    ASSERT_EQ(busy->ShowFrame(connection_, {1, 0}, 0), ZAR_OK);
    ASSERT_EQ(WaitForSingleObject(Held().entered, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(busy->ChannelBusyState(0), 2);
    const LONG before = first->References();
    ASSERT_EQ(first->ShowFrame(connection_, {2, 0}, 0), ZAR_OK);
    EXPECT_EQ(first->References(), before + 1) << "held while it waits";
    ASSERT_EQ(second->ShowFrame(connection_, {4, 0}, 0), ZAR_OK);
    EXPECT_EQ(first->References(), before) << "replaced: its reference dropped";

    // The loader is stuck in a show: its stop gives up.
    second->SetStopWait(50);
    EXPECT_EQ(second->StopLoaderWithin(0, 50), ZAR_E_LOADER_BUSY);
    auto* extra = new CTestFileItem;
    EXPECT_EQ(second->InsertItem(extra, 100), ZAR_E_LOADER_BUSY);
    SetEvent(Held().gate);
    EXPECT_EQ(second->StopLoaderWithin(0, 10000), ZAR_OK);
    EXPECT_EQ(Held().Fields(), (std::vector<uint32_t>{1})) << "told to end: the waiting request is not run";
    EXPECT_EQ(second->ChannelBusyState(0), 0);
    EXPECT_EQ(second->InsertItem(extra, 100), ZAR_OK);
    extra->Release();

    // A new loader runs the next request; removing an item stops the idle loader first.
    ASSERT_EQ(second->ShowFrame(connection_, {6, 0}, 0), ZAR_OK);
    EXPECT_EQ(Held().WaitFor(2), (std::vector<uint32_t>{1, 6}));
    EXPECT_EQ(second->ChannelBusyState(0), 2);
    second->SetStopWait(10000);
    EXPECT_TRUE(second->RemoveItem(extra));
    EXPECT_EQ(second->ChannelBusyState(0), 0);
    busy->Release();
    first->Release();
    second->Release();
}

// A stream whose last reference the loader drops is deleted on the loader
// thread without waiting for it; the loader goes on serving requests.
TEST_F(FileLoader, TheLastReferenceDroppedOnTheLoaderThread)
{
    Held().fields.clear();
    SetEvent(Held().gate);
    CTestFilesStream* next = NewStream();  // made first: an insert stops the class's loader
    CTestFilesStream* gone = NewStream();
    ASSERT_EQ(gone->ShowFrame(connection_, {8, 0}, 0), ZAR_OK);
    gone->Release();  // the loader's reference may be the last
    Held().WaitFor(1);
    ASSERT_EQ(next->ShowFrame(connection_, {6, 0}, 0), ZAR_OK);
    EXPECT_EQ(Held().WaitFor(2), (std::vector<uint32_t>{8, 6}));
    EXPECT_EQ(next->StopLoaderWithin(0, 10000), ZAR_OK);
    next->Release();
}

// A load that ends after its item should have started posts packet 6
// {6, position, stream id, channel, board}; a load the board did not take
// counts as loaded; a failure is returned.
TEST_F(FileLoader, ALateLoadPostsPacketSix)
{
    ASSERT_TRUE(packets);
    CTestFileItem* item = nullptr;
    CTestFilesStream* stream = NewStream(&item);
    PositionedNode node;
    node.position = 12;
    EXPECT_EQ(stream->LoadItem(connection_, 12, item, &node, 0), ZAR_OK);
    ZAR_EXCEPTION_PACKET packet{};
    EXPECT_NE(app->ExGetExceptionPacket(&packet), ZAR_OK) << "in time";
    node.position = 15;
    EXPECT_EQ(stream->LoadItem(connection_, 12, item, &node, 0), ZAR_OK);
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, ZAR_EFFECT_LOAD_LATE);
    EXPECT_EQ(packet.Field, 15u);
    EXPECT_EQ(packet.One, 77u);
    EXPECT_EQ(packet.Stream, 0u);
    EXPECT_EQ(packet.Item, 0u);
    item->loadResult = ZAR_E_NOT_TAKEN;
    EXPECT_EQ(stream->LoadItem(connection_, 12, item, &node, 0), ZAR_OK);
    EXPECT_NE(app->ExGetExceptionPacket(&packet), ZAR_OK) << "nothing loaded, nothing late";
    item->loadResult = ZAR_E_DRIVER;
    EXPECT_EQ(stream->LoadItem(connection_, 12, item, &node, 0), ZAR_E_DRIVER);
    stream->Release();
}

// The channel's position every probe node reports, as the board would.
uint32_t& ProbePosition()
{
    static uint32_t position = 0;
    return position;
}

// The channel's loop pass, as the board counts it.
uint32_t& ProbePass()
{
    static uint32_t pass = 0;
    return pass;
}

struct ProbeNode : CGenNode {
    using CGenNode::CGenNode;
    uint32_t GetChannelPosition(CBoardConnection*, uint32_t, uint32_t* second) const override
    {
        if (second) *second = ProbePass();
        return ProbePosition();
    }
};

// An item of ten fields that logs the load scheduler's calls on it (a load
// with the item's own field the channel stands at).
class CLoggedFileItem final : public CEffectItemFiles {
public:
    CLoggedFileItem(char name, std::vector<std::string>* log) : CEffectItemFiles(10), m_name(name), m_log(log)
    {
        SetSingleArray(&m_nodes);
        m_nodes.Append(ProbeNode(0));
    }
    uint32_t GetType() const override { return 1001; }
    CEffectItem* CreateEmpty() const override { return new CLoggedFileItem(m_name, m_log); }
    int32_t WriteImmediate(CBoardConnection*, const ZAR_EFFECT_FRAME&, CGenNode*, uint32_t, uint32_t) override
    {
        return ZAR_OK;
    }
    int32_t LoadForPlay(CBoardConnection*, uint32_t frameRef, uint32_t) override
    {
        Log("load " + std::to_string(frameRef));
        return loadResult;
    }
    int32_t PrepareLoad(CBoardConnection*, uint32_t) override
    {
        Log("preload");
        return ZAR_OK;
    }
    int32_t Advance(CBoardConnection*, uint32_t fields, uint32_t) override
    {
        Log("advance " + std::to_string(fields));
        return ZAR_OK;
    }
    void UnloadContent(CBoardConnection*, uint32_t, bool) override { Log("unload"); }
    void ShowFirst(CBoardConnection*, CEffectItemFiles*, uint32_t) override { Log("first"); }
    int32_t loadResult = ZAR_OK;

private:
    void Log(const std::string& what) { m_log->push_back(std::string(1, m_name) + " " + what); }
    char m_name;
    std::vector<std::string>* m_log;
    CNodeArray<ProbeNode> m_nodes;
};

// The load scheduler alone, pass by pass, over items A, B and C of ten
// fields at 0, 10 and 20, timed by their slot flag (two fields more): it
// tells the loaded item the fields elapsed until the position reaches its
// end, then unloads it, loads the next
// (packet 6 when that one's start has passed, packet 7 when its load
// fails), preloads the one after, and has nothing more to do once the
// last item is in.
TEST_F(FileLoader, TheLoadSchedulerPassByPass)
{
    ASSERT_TRUE(packets);
    std::vector<std::string> log;
    auto* stream = new CTestFilesStream(connection_);
    CLoggedFileItem* items[3];
    for (uint32_t i = 0; i < 3; ++i) {
        items[i] = new CLoggedFileItem(char('A' + i), &log);
        ASSERT_EQ(stream->InsertItem(items[i], 10 * i), ZAR_OK);
        items[i]->Release();
    }
    ZAR_EXCEPTION_PACKET packet{};
    while (app->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
    auto pass = [&](uint32_t position) {
        log.clear();
        ProbePosition() = position;
        return stream->LoadPass(connection_, 0);
    };
    using Log = std::vector<std::string>;

    ZAR_CUE_STREAMS cue{};
    cue.Out = 30;
    ASSERT_EQ(stream->LoadStart(connection_, cue, 0), ZAR_OK);
    EXPECT_EQ(log, (Log{"A load 0", "A first", "B preload"}));
    EXPECT_TRUE(pass(4));
    EXPECT_EQ(log, (Log{"A advance 4"}));
    EXPECT_TRUE(pass(9));
    EXPECT_EQ(log, (Log{"A advance 5"}));
    items[1]->loadResult = ZAR_E_DRIVER;
    EXPECT_TRUE(pass(10)) << "an item timed by its slot flag plays two fields more";
    EXPECT_EQ(log, (Log{"A advance 1"}));
    EXPECT_TRUE(pass(12)) << "A's end: B goes in, and fails";
    EXPECT_EQ(log, (Log{"A unload", "B load 2", "C preload"})) << "B is loaded as the channel stands: its field 2";
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, ZAR_EFFECT_LOAD_FAILED);
    EXPECT_EQ(packet.Field, 12u);
    EXPECT_NE(app->ExGetExceptionPacket(&packet), ZAR_OK) << "not late";
    EXPECT_TRUE(pass(23)) << "B's end passed unseen: C goes in late";
    EXPECT_EQ(log, (Log{"B unload", "C load 3", "C advance 0"}));
    ASSERT_EQ(app->ExGetExceptionPacket(&packet), ZAR_OK);
    EXPECT_EQ(packet.Kind, ZAR_EFFECT_LOAD_LATE);
    EXPECT_EQ(packet.Field, 23u);
    EXPECT_FALSE(pass(27)) << "the last item is in: nothing more to load";
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(pass(30));

    stream->Release();
}

// A play whose out point (15) falls inside B, which is not the stream's
// last item: B is the pass's last item, and C, which starts past the out
// point, is never loaded. Without the loop the scheduler is done once B is
// in; with it, the channel's next loop pass brings A back in (as the cue
// loads it: no lateness packet), and A, in turn, preloads B.
TEST_F(FileLoader, APassEndsAtTheOutPointInsideAnItemThatIsNotTheLast)
{
    ASSERT_TRUE(packets);
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looped" : "once");
        std::vector<std::string> log;
        auto* stream = new CTestFilesStream(connection_);
        for (uint32_t i = 0; i < 3; ++i) {
            auto* item = new CLoggedFileItem(char('A' + i), &log);
            ASSERT_EQ(stream->InsertItem(item, 10 * i), ZAR_OK);
            item->Release();
        }
        stream->SetLoop(loop);
        ZAR_EXCEPTION_PACKET packet{};
        while (app->ExGetExceptionPacket(&packet) == ZAR_OK) {
        }
        ProbePass() = 0;
        auto pass = [&](uint32_t position, uint32_t loopPass = 0) {
            log.clear();
            ProbePosition() = position;
            ProbePass() = loopPass;
            return stream->LoadPass(connection_, 0);
        };
        using Log = std::vector<std::string>;

        ZAR_CUE_STREAMS cue{};
        cue.Out = 15;
        ASSERT_EQ(stream->LoadStart(connection_, cue, 0), ZAR_OK);
        EXPECT_EQ(log, (Log{"A load 0", "A first", "B preload"}));
        EXPECT_TRUE(pass(4));
        EXPECT_TRUE(pass(12)) << "A's end: B goes in";
        EXPECT_EQ(log, loop ? (Log{"A unload", "B load 2", "B advance 0", "A preload"})
                            : (Log{"A unload", "B load 2", "B advance 0"}))
            << "C starts past the out point: nothing of it is loaded";
        if (!loop) {
            EXPECT_FALSE(pass(14)) << "B ends the pass: nothing more to load";
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_TRUE(pass(14));
            EXPECT_EQ(log, (Log{"B advance 2"}));
            EXPECT_TRUE(pass(2, 1)) << "the channel wrapped to the in point";
            EXPECT_EQ(log, (Log{"B unload", "A load 2", "A advance 0", "B preload"}));
            EXPECT_NE(app->ExGetExceptionPacket(&packet), ZAR_OK) << "A is in time for its pass";
            EXPECT_TRUE(pass(12, 1)) << "and on through the second pass";
            EXPECT_EQ(log, (Log{"A unload", "B load 2", "B advance 0", "A preload"}));
        }
        stream->Release();
    }
}

// A play that reaches an item inside it: a cue, a position past the
// item's start when it is loaded late, or a new pass from an in point
// inside it. The item is loaded at its own field where the channel stands
// (0 before its start) and told the fields from there on, never those
// before its start. Items A, B, C of ten fields at 0, 10 and 20 (5, 15
// and 25 in the case that says so), timed by their slot flag.
TEST_F(FileLoader, AnItemReachedInsideIsLoadedAndToldFromWhereThePlayStands)
{
    using Log = std::vector<std::string>;
    struct Step {
        uint32_t position, pass;
        Log log;
    };
    const struct Case {
        const char* what;
        uint32_t aAt;
        int32_t start, in, out;
        bool loop;
        Log cued;
        std::vector<Step> steps;
    } cases[] = {
        {"cued at A's start", 0, 0, 0, 30, false, {"A load 0", "A first", "B preload"}, {{3, 0, {"A advance 3"}}}},
        {"cued one past A's start", 0, 1, 0, 30, false, {"A load 1", "A first", "B preload"}, {{3, 0, {"A advance 2"}}}},
        {"cued in A's middle", 0, 5, 0, 30, false, {"A load 5", "A first", "B preload"},
         {{5, 0, {}}, {8, 0, {"A advance 3"}}}},
        {"cued at A's last field", 0, 9, 0, 30, false, {"A load 9", "A first", "B preload"}, {{10, 0, {"A advance 1"}}}},
        {"cued inside B", 0, 13, 0, 30, false, {"B load 3", "B first", "C preload"}, {{14, 0, {"B advance 1"}}}},
        {"cued before A's start", 5, 2, 0, 35, false, {"A load 0", "A first", "B preload"},
         {{4, 0, {}}, {5, 0, {}}, {7, 0, {"A advance 2"}}}},
        {"B loaded late, six fields into it", 0, 0, 0, 30, false, {"A load 0", "A first", "B preload"},
         {{16, 0, {"A unload", "B load 6", "B advance 0", "C preload"}}, {17, 0, {"B advance 1"}}}},
        {"a new pass from an in point inside A", 0, 4, 4, 20, true, {"A load 4", "A first", "B preload"},
         {{6, 0, {"A advance 2"}},
          {14, 0, {"A unload", "B load 4", "B advance 0", "A preload"}},
          {5, 1, {"B unload", "A load 5", "A advance 0", "B preload"}},
          {7, 1, {"A advance 2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log log;
        auto* stream = new CTestFilesStream(connection_);
        for (uint32_t i = 0; i < 3; ++i) {
            auto* item = new CLoggedFileItem(char('A' + i), &log);
            ASSERT_EQ(stream->InsertItem(item, c.aAt + 10 * i), ZAR_OK);
            item->Release();
        }
        stream->SetLoop(c.loop);
        ZAR_CUE_STREAMS cue{};
        cue.Start = c.start;
        cue.In = c.in;
        cue.Out = c.out;
        ProbePosition() = 0;
        ProbePass() = 0;
        ASSERT_EQ(stream->LoadStart(connection_, cue, 0), ZAR_OK);
        EXPECT_EQ(log, c.cued);
        for (const Step& step : c.steps) {
            log.clear();
            ProbePosition() = step.position;
            ProbePass() = step.pass;
            stream->LoadPass(connection_, 0);
            EXPECT_EQ(log, step.log) << "at " << step.position << " in pass " << step.pass;
        }
        stream->Release();
    }
    ZAR_EXCEPTION_PACKET packet{};
    while (app && app->ExGetExceptionPacket(&packet) == ZAR_OK) {
    }
}

// A file item's cursor: a frame at or past its entry's end moves to the
// next entry's first node; past the last entry only the cue's search
// keeps that entry.
TEST_F(FileLoader, ACursorPastAnEntrysEndMovesToTheNextEntry)
{
    auto* stream = new CTestFilesStream(connection_);
    CTestFileItem* items[2] = {new CTestFileItem, new CTestFileItem};  // ten fields, a node at 0
    ASSERT_EQ(stream->InsertItem(items[0], 0), ZAR_OK);
    ASSERT_EQ(stream->InsertItem(items[1], 20), ZAR_OK);
    struct Case {
        uint32_t frame;
        ZarNodeSearch search;
        int entry;  // -1: none
    } cases[] = {
        {5, ZarNodeSearch::kInForce, 0},         {9, ZarNodeSearch::kInForce, 0},
        {10, ZarNodeSearch::kInForce, 1},        {15, ZarNodeSearch::kInForceOrFirst, 1},
        {20, ZarNodeSearch::kInForce, 1},        {29, ZarNodeSearch::kInForce, 1},
        {30, ZarNodeSearch::kInForce, -1},       {40, ZarNodeSearch::kExact, -1},
        {30, ZarNodeSearch::kInForceOrFirst, 1}, {40, ZarNodeSearch::kInForceOrFirst, 1},
    };
    for (const Case& c : cases) {
        const CPosition at = stream->FindPosition(c.frame, 0, c.search);
        if (c.entry < 0) {
            EXPECT_EQ(at.node, nullptr) << c.frame;
            continue;
        }
        ASSERT_NE(at.node, nullptr) << c.frame;
        EXPECT_EQ(at.Item(), items[c.entry]) << c.frame;
        EXPECT_EQ(at.StreamFrame(), 20u * uint32_t(c.entry)) << c.frame;
    }
    items[0]->Release();
    items[1]->Release();
    stream->Release();
}

}  // namespace
