// Graphics items on a simulated board: still items (their creation, the
// frame stores they load and the node mode word their nodes carry, the
// holder a following still of the same file reuses, a failed load that
// leaves the store unmarked, a still without image), the graphics node's
// position and the stream's halt; crawl and scroll items (the record's
// checks, the motion nodes and length, the strips a crawl streams and the
// strip loads the board refuses); and stills and a crawl played through the
// transport; a render that meets a scroll or a crawl on graphics channel 1;
// and what the programme output shows, field by field, of stills, a crawl
// and a scroll played on either graphics channel.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_gfx_effect.h"
#include "lib/effects/zar_gfx_motion.h"
#include "lib/play/zar_render_exports.h"
#include "lib/play/zar_channel_context.h"
#include "platform/nt/machine.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/gfx_stream_model.h"

// The images of this program go to a folder of its own.
std::string gfxstreams::ImageFolder() { return "gfxitems"; }

using namespace gfxstreams;

namespace {

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("gfx-items", {"ZARKD", "ZARFSKD"})), true);

}  // namespace

// ---- Stills ----

TEST_F(GfxItems, AStillIsCheckedAtCreationAndHoldsNodesAtItsEnds)
{
    WriteBitmap("still.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(1, x, line); });
    WriteBitmap("small.bmp", 720, 100, [](uint32_t, uint32_t) { return 0u; });
    const struct {
        const char* what;
        uint32_t source;
        const char* name;
        uint32_t frames, pattern;
        int32_t result;
    } cases[] = {
        {"a file", 0, "still.bmp", 30, 0, ZAR_OK},
        {"a pattern", 1, "", 30, 5, ZAR_OK},
        {"no image", 2, "", 30, 0, ZAR_OK},
        {"source 3", 3, "still.bmp", 30, 0, ZAR_E_BAD_ARGUMENT},
        {"not a still of this board", 0, "small.bmp", 30, 0, ZAR_E_BAD_ARGUMENT},
        {"no such file", 0, "none.bmp", 30, 0, ZAR_E_BAD_ARGUMENT},
        {"pattern 38", 1, "", 30, 38, ZAR_E_BAD_ARGUMENT},
        {"no fields", 0, "still.bmp", 0, 0, ZAR_E_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t result = 0;
        const uint32_t handle = Still(c.source, c.name, c.frames, &result, c.pattern);
        EXPECT_EQ(result, c.result);
        if (result != ZAR_OK) continue;
        CHandleRef<CGfxEffectItem> item(handle);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetType(), 104u);
        EXPECT_EQ(item->Length(), c.frames);
        ASSERT_EQ(item->Nodes().GetCount(), 2u);
        auto& nodes = const_cast<CNodeArray<CGfxNode>&>(item->Nodes());
        EXPECT_EQ(nodes.GetAt(0)->Frame(), 0u);
        EXPECT_EQ(nodes.GetAt(1)->Frame(), c.frames - 1);
        for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(nodes.GetAt(1)->Payload(w), 0u);
    }
    uint32_t handle = 0;
    EXPECT_EQ(ZarGfxCreateStillItem(board_, &handle, 0), ZAR_E_BAD_ARGUMENT) << "no record";

    // The DVE flag: any value but 0 makes the slot flag 0.
    const uint32_t still = Still(0, "still.bmp", 10);
    CHandleRef<CGfxEffectItem> item(still);
    EXPECT_EQ(item->GetSlotFlag(), 1);
    EXPECT_EQ(ZarGfxItemSetDVEFlag(still, 7), ZAR_OK);
    EXPECT_EQ(item->GetSlotFlag(), 0);
    EXPECT_EQ(ZarGfxItemSetDVEFlag(still, 0), ZAR_OK);
    EXPECT_EQ(item->GetSlotFlag(), 1);
    EXPECT_EQ(ZarGfxItemSetDVEFlag(stream_, 1), ZAR_E_BAD_HANDLE) << "a stream is no graphics item";
}

TEST_F(GfxItems, AStillWithoutImageRestoresTheInputOnChannel1AndFailsOnChannel0)
{
    CHandleRef<CGfxEffectStillItem> none(Still(2, "", 10));
    EXPECT_EQ(none->LoadStillImage(*connection_, 1, 1, 0), ZAR_OK);
    EXPECT_EQ(none->LoadStillImage(*connection_, 0, 1, 0), ZAR_E_BAD_ARGUMENT);
    EXPECT_EQ(none->LoadedMask(), 0u);
}

// The second of two stills is loaded into the free store while the first
// plays; its own load then finds the store holding it (-28, reported as 0).
// A failed load leaves its store unmarked, so the next load is tried again.
TEST_F(GfxItems, ConsecutiveStillsLoadTheFreeStoreAndAFailedLoadIsNotMarked)
{
    WriteBitmap("one.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(1, x, line); });
    WriteBitmap("two.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(2, x, line); });
    CHandleRef<CGfxEffectStillItem> one(Still(0, "one.bmp", 10)), two(Still(0, "two.bmp", 10));
    CHandleRef<CGfxEffectStream> stream(stream_);
    PrepareLoadTarget(*connection_, 0);
    const uint32_t first = GfxChannel(connection_, 0).loadTarget;
    EXPECT_EQ(first, ReadShownFrameStore(*connection_, 0) == 1 ? 2u : 1u) << "the store not on air";
    ASSERT_EQ(stream->LoadItem(connection_, 0, one.Get(), nullptr, 0), ZAR_OK);
    EXPECT_EQ(one->LoadedMask(), 1u << first);
    const uint32_t second = GfxChannel(connection_, 0).loadTarget;
    EXPECT_NE(second, first) << "the target flips";
    ASSERT_EQ(stream->PreloadItem(connection_, two.Get(), 0), ZAR_OK);
    EXPECT_EQ(two->LoadedMask(), 1u << second);
    EXPECT_EQ(GfxChannel(connection_, 0).loadTarget, second) << "a preload does not flip";
    const int a = BufferWith(1), b = BufferWith(2);
    EXPECT_NE(a, -1);
    EXPECT_NE(b, -1);
    EXPECT_NE(a, b) << "the two stills are in the two stores";
    EXPECT_EQ(two->LoadForPlay(connection_, 10, 0), ZAR_E_NOT_TAKEN);
    EXPECT_EQ(GfxChannel(connection_, 0).loadTarget, first);

    // The mend: the file gone, the load fails and marks nothing.
    two->TakeOver(connection_, 0, nullptr);
    one->UnloadBefore(connection_, 0, nullptr);
    std::filesystem::rename(HostPath("two.bmp"), HostPath("gone.bmp"));
    EXPECT_EQ(two->LoadStillImage(*connection_, 0, 1, 0), ZAR_E_DRIVER);
    EXPECT_EQ(two->LoadedMask(), 0u);
    std::filesystem::rename(HostPath("gone.bmp"), HostPath("two.bmp"));
    EXPECT_EQ(two->LoadStillImage(*connection_, 0, 1, 0), ZAR_OK) << "tried again, not -28";
    EXPECT_EQ(two->LoadedMask(), 2u);
}

TEST_F(GfxItems, AStillOfTheSameFileReusesTheHolderUntilTheFileIsTouched)
{
    const std::string host = HostPath("same.bmp");
    WriteBitmap("same.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(3, x, line); });
    CHandleRef<CGfxEffectStillItem> one(Still(0, "same.bmp", 10)), two(Still(0, "same.bmp", 10));
    ASSERT_EQ(one->LoadStillImage(*connection_, 0, 1, 0), ZAR_OK);
    ASSERT_NE(BufferWith(3), -1);
    one->UnloadBefore(connection_, 0, two.Get());
    ASSERT_NE(GfxChannel(connection_, 0).still.file, nullptr) << "kept for the next still of the file";
    // New pixels under the old time: the held image goes again.
    const auto written = std::filesystem::last_write_time(host);
    WriteBitmap("same.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(6, x, line); });
    std::filesystem::last_write_time(host, written);
    ASSERT_EQ(two->LoadStillImage(*connection_, 0, 2, 0), ZAR_OK);
    EXPECT_EQ(BufferWith(6), -1) << "no new read";
    // Touched: read again.
    std::filesystem::last_write_time(host, written + std::chrono::hours(1));
    two->TakeOver(connection_, 0, nullptr);
    ASSERT_EQ(two->LoadStillImage(*connection_, 0, 2, 0), ZAR_OK);
    EXPECT_NE(BufferWith(6), -1);
    // Followed by another kind of item, or none: the holder goes.
    two->UnloadBefore(connection_, 0, nullptr);
    EXPECT_EQ(GfxChannel(connection_, 0).still.file, nullptr);
}

// ---- Crawls and scrolls ----

TEST_F(GfxItems, ACrawlRecordIsCheckedAndItsMotionBuilt)
{
    WriteBitmap("crawl.bmp", 1000, 100, [](uint32_t x, uint32_t) { return 0xFF000000u | x; });
    WriteBitmap("tall.bmp", 1000, 257, [](uint32_t, uint32_t) { return 0u; });
    WriteBitmap("odd.bmp", 1000, 255, [](uint32_t, uint32_t) { return 0u; });
    uint32_t item = 0, dve = 0;
    // Speeds at and past the ends.
    for (const auto& [speed, result] : std::vector<std::pair<double, int32_t>>{
             {12.0, ZAR_OK}, {0.01, ZAR_OK}, {12.000001, ZAR_E_BAD_ARGUMENT}, {0.0099, ZAR_E_BAD_ARGUMENT}}) {
        Motion m("crawl.bmp", 4);
        m.PutReal(kSpeed, speed);
        EXPECT_EQ(Create(true, m, &item, &dve), result) << speed;
        if (result != ZAR_OK) {
            EXPECT_EQ(item, kNone);
        }
    }
    // The record's other checks.
    const struct {
        const char* what;
        const char* name;
        uint32_t direction;
        int32_t position;
        uint32_t level;
    } refused[] = {
        {"direction 2", "crawl.bmp", 2, 0, 0},    {"position -3", "crawl.bmp", 4, -3, 0},
        {"past the bottom", "crawl.bmp", 4, 400, 0}, {"level 256", "crawl.bmp", 4, 0, 256},
        {"257 lines", "tall.bmp", 4, 0, 0},
    };
    for (const auto& c : refused) {
        Motion m(c.name, c.direction);
        m.PutReal(kSpeed, 2.0);
        m.Put(kPosition, uint32_t(c.position));
        m.Put(kLevel, c.level);
        EXPECT_EQ(Create(true, m, &item, &dve), ZAR_E_BAD_ARGUMENT) << c.what;
    }
    // Delay and fade-out that take the length past 32 bits.
    Motion over("crawl.bmp", 4);
    over.PutReal(kSpeed, 2.0);
    over.Put(kDelay, 0xFFFFFFF0u);
    over.Put(kFadeOut, 0x100);
    EXPECT_EQ(Create(true, over, &item, &dve), ZAR_E_BAD_ARGUMENT);

    // At the bottom of 486 lines: placed at 386, written back.
    Motion bottom("crawl.bmp", 4);
    bottom.PutReal(kSpeed, 3.0);
    bottom.Put(kPosition, uint32_t(-1));
    bottom.Put(kMotionStart, 10);
    bottom.Put(kDelay, 5);
    bottom.Put(kFadeOut, 3);
    ASSERT_EQ(Create(true, bottom, &item, &dve), ZAR_OK);
    EXPECT_EQ(bottom.Get(kPosition), 386u);
    CHandleRef<CGfxEffectCrawlItem> grows(item);
    EXPECT_EQ(grows->FirstFieldLine(), 193u);
    const double step = 1.5;
    const uint32_t end = 10 + uint32_t((1000 - 720) / step * 0.5 + 0.49999999999);
    EXPECT_EQ(grows->MotionEnd(), end);
    EXPECT_EQ(grows->Length(), end + 8);
    EXPECT_EQ(bottom.length, end + 8);
    EXPECT_EQ(grows->LeadInCount(), std::min(uint32_t(560 / step * 0.5), 256u));
    EXPECT_NE(dve, kNone) << "the companion DVE item";
    auto& nodes = const_cast<CNodeArray<CGfxNode>&>(grows->Nodes());
    ASSERT_EQ(nodes.GetCount(), 1 + (end - 10) + 1);
    EXPECT_EQ(nodes.GetAt(0)->Frame(), 0u);
    EXPECT_EQ(nodes.GetAt(1)->Frame(), 10u);
    EXPECT_EQ(nodes.GetAt(1)->ImageOffset(), 0u) << "direction 4 starts at 0";
    for (uint32_t j = 1; j < end - 10; ++j) {
        const CGfxNode& n = *nodes.GetAt(1 + j);
        const uint32_t t = uint32_t(j * step);
        ASSERT_EQ(n.ImageOffset(), 2 * t) << j;
        ASSERT_EQ(n.Payload(0), uint32_t(kGfxNodeCrawl));
        ASSERT_EQ(n.Payload(1) | n.Payload(2) << 7, t) << j;
    }
    EXPECT_EQ(nodes.GetLast()->Frame(), end + 7);

    // Direction 3 counts down: from 2 trunc(L step) to 2 trunc(step).
    Motion down("crawl.bmp", 3);
    down.PutReal(kSpeed, 3.0);
    ASSERT_EQ(Create(true, down, &item, &dve), ZAR_OK);
    CHandleRef<CGfxEffectCrawlItem> shrinks(item);
    auto& back = const_cast<CNodeArray<CGfxNode>&>(shrinks->Nodes());
    const uint32_t span = shrinks->MotionEnd();
    EXPECT_EQ(back.GetAt(0)->ImageOffset(), 2 * uint32_t(span * step));
    EXPECT_EQ(back.GetAt(span - 1)->ImageOffset(), 2 * uint32_t(step));

    // A 255-line image crawls 256 lines high.
    Motion odd("odd.bmp", 4);
    odd.PutReal(kSpeed, 2.0);
    ASSERT_EQ(Create(true, odd, &item, &dve), ZAR_OK);
    CHandleRef<CGfxEffectCrawlItem> high(item);
    EXPECT_EQ(high->CrawlHeight(), 256u);
}

TEST_F(GfxItems, AScrollRecordIsCheckedAndItsMotionBuilt)
{
    WriteBitmap("scroll.bmp", 720, 2 * kBoardLines + 100, [](uint32_t, uint32_t line) { return 0xFF000000u | line; });
    uint32_t item = 0, dve = 0;
    const struct {
        uint32_t mode;
        double custom;
        uint32_t flag;
        int32_t result;
    } speeds[] = {
        {3, 3.0, 1, ZAR_OK},           {3, 0.0, 1, ZAR_E_BAD_ARGUMENT}, {3, 3.5, 1, ZAR_E_BAD_ARGUMENT},
        {3, 2.0, 0, ZAR_E_BAD_ARGUMENT}, {4, 1.0, 1, ZAR_E_BAD_ARGUMENT}, {2, 0.0, 1, ZAR_OK},
    };
    for (const auto& s : speeds) {
        Motion m("scroll.bmp", 1);
        m.Put(kSpeed, s.mode);
        m.PutReal(kCustomSpeed, s.custom);
        m.Put(kLevelFlag, s.flag);
        EXPECT_EQ(Create(false, m, &item, &dve), s.result) << s.mode << " " << s.custom << " " << s.flag;
    }
    Motion bad("scroll.bmp", 3);
    EXPECT_EQ(Create(false, bad, &item, &dve), ZAR_E_BAD_ARGUMENT) << "direction 3";

    // Mode 1 (two lines a field), going down the board (direction 2).
    Motion m("scroll.bmp", 2);
    m.Put(kSpeed, 1);
    m.Put(kMotionStart, 4);
    ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
    CHandleRef<CGfxEffectScrollItem> scroll(item);
    const uint32_t end = 4 + uint32_t((2 * kBoardLines + 100 - kBoardLines) / 2.0 * 0.5 + 0.49999999999);
    EXPECT_EQ(scroll->MotionEnd(), end);
    EXPECT_EQ(m.length, end);
    EXPECT_EQ(scroll->LeadInCount(), uint32_t((364 - 243) / 2.0));
    auto& nodes = const_cast<CNodeArray<CGfxNode>&>(scroll->Nodes());
    const CGfxNode& third = *nodes.GetAt(1 + 3);
    EXPECT_EQ(third.ImageOffset(), 12u);
    EXPECT_EQ(int32_t(third.Payload(1) | third.Payload(2) << 7), -360 * 6);
}

// A render cannot take a scrolling or crawling item on graphics channel 1:
// the render fails after its cue, with its flag down. On channel 0 the same
// items are no reason to refuse.
TEST_F(GfxItems, ARenderRefusesAScrollOrACrawlOnGraphicsChannel1)
{
    WriteBitmap("rcrawl.bmp", 1000, 40, [](uint32_t x, uint32_t) { return 0xFF000000u | x; });
    WriteBitmap("rscroll.bmp", 720, 2 * kBoardLines + 100, [](uint32_t, uint32_t line) { return 0xFF000000u | line; });
    const struct {
        const char* what;
        bool crawl;
        const char* name;
        uint32_t direction;
        int32_t result;
    } cases[] = {{"crawl", true, "rcrawl.bmp", 4, -56}, {"scroll", false, "rscroll.bmp", 1, -57}};
    for (const auto& c : cases) {
        Motion m(c.name, c.direction);
        if (c.crawl) m.PutReal(kSpeed, 4.0);
        else m.Put(kSpeed, 1);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(c.crawl, m, &item, &dve), ZAR_OK) << c.what;
        Insert(item, 0);
        for (uint32_t channel = 0; channel < 2; ++channel) {
            ZAR_RENDER_VIDEO_STREAMS r{};
            for (uint32_t& w : r.Words) w = kNone;
            r.Words[1] = r.Words[2] = r.Words[3] = r.Words[5] = 0;  // no target; field 0 rendered
            r.Words[8 + channel] = stream_;
            const int32_t got = ZarPlyRenderVideoStreams(board_, &r);
            if (channel == 1) EXPECT_EQ(got, c.result) << c.what;
            else EXPECT_NE(got, c.result) << c.what << " on channel 0";
            EXPECT_EQ(VideoRenderFlag(), 0u) << c.what;
        }
        ZAR_STREAM_ITEM entry{stream_, item, 0};
        ASSERT_EQ(ZarGfxStreamRemoveItem(board_, &entry), ZAR_OK);
    }
}

// ---- Play through the transport ----

TEST_F(GfxItems, StillsAndACrawlPlayThroughTheTransport)
{
    WriteBitmap("a.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(4, x, line); });
    WriteBitmap("b.bmp", 720, kBoardLines, [](uint32_t x, uint32_t line) { return StillPixel(5, x, line); });
    Insert(Still(0, "a.bmp", 8), 0);
    Insert(Still(0, "b.bmp", 8), 8);
    CHandleRef<CGfxEffectStream> stream(stream_);
    EXPECT_EQ(stream->GetStreamId(1), ZAR_GFX_STREAM_ID);

    auto play = [&](int32_t out, DWORD ms) {
        ZAR_CUE_STREAMS cue{};
        cue.Out = out;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = stream_;
        cue.GraphicsStream[1] = kNone;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        Sleep(ms);
        ZAR_PLAY_STREAMS stop{ZAR_PLAY_MODE_STOP, {}};
        EXPECT_EQ(ZarPlyPlayStreams(board_, &stop), ZAR_OK);
    };
    ZAR_CHANNEL_CONTEXT context(connection_, 200);
    play(16, 400);
    // Both stills reached the two stores; their nodes name the two stores.
    const int a = BufferWith(4), b = BufferWith(5);
    EXPECT_NE(a, -1);
    EXPECT_NE(b, -1);
    EXPECT_NE(a, b);
    EXPECT_EQ(ModeWordOf(0, 0), ModeWordOf(0, 1));
    EXPECT_EQ(ModeWordOf(0, 2), ModeWordOf(0, 3));
    EXPECT_NE(ModeWordOf(0, 0), ModeWordOf(0, 2));
    EXPECT_EQ(ModeWordOf(0, 0) + ModeWordOf(0, 2), 3u) << "stores 1 and 2";
    EXPECT_EQ(GfxChannel(connection_, 0).seenPlaying, 1u) << "the channel was seen playing";
    ASSERT_TRUE(context.QueryStatus());
    EXPECT_NE(context.StatusWord(616), 32u) << "halted";

    // A reset forgets the channel was seen: its position reads 0.
    CGfxNode node(0);
    node.ResetChannel(connection_, 0);
    uint32_t second = 5;
    EXPECT_EQ(node.GetChannelPosition(connection_, 0, &second), 0u);
    EXPECT_EQ(second, 0u);

    // A crawl: strips of 256 pixels go ahead of it as it plays.
    WriteBitmap("wide.bmp", 2000, 40, [](uint32_t x, uint32_t line) { return 0xFF000000u | line << 16 | x; });
    ZAR_STREAM_ITEM entry{stream_, 0, 0};
    for (uint32_t h : std::vector<uint32_t>(handles_)) {
        CHandleRef<CGfxEffectStillItem> still(h);
        if (!still) continue;
        entry.Item = h;
        ASSERT_EQ(ZarGfxStreamRemoveItem(board_, &entry), ZAR_OK);
    }
    Motion m("wide.bmp", 4);
    m.PutReal(kSpeed, 12.0);
    uint32_t item = 0, dve = 0;
    ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
    Insert(item, 0);
    CHandleRef<CGfxEffectCrawlItem> crawl(item);
    Fx().ClearLog();
    Fx().EnableLog(true);
    play(int32_t(crawl->Length()), 3500);
    Fx().EnableLog(false);
    EXPECT_GE(crawl->NextStripColumn(), 2000u) << "every strip was loaded by the end";
    size_t storeWrites = 0;
    for (const sim::FxWrite& w : Fx().Log()) storeWrites += w.address == sim::fx::kStoreAWrite;
    EXPECT_GE(storeWrites, 2000u / 256) << "a transfer a strip";
}

// The wide layout takes at most 256 lines: strips of a crawl 256 lines high
// (260 with their margin) are refused by the board at play.
TEST_F(GfxItems, StripsOfACrawl256LinesHighAreRefusedAtPlay)
{
    WriteBitmap("high.bmp", 1000, 255, [](uint32_t, uint32_t) { return 0xFF000000u; });
    WriteBitmap("low.bmp", 1000, 250, [](uint32_t, uint32_t) { return 0xFF000000u; });
    for (const auto& [name, result] : std::vector<std::pair<std::string, int32_t>>{{"high.bmp", ZAR_E_BAD_ARGUMENT},
                                                                                  {"low.bmp", ZAR_OK}}) {
        Motion m(name, 4);
        m.PutReal(kSpeed, 4.0);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK) << name;
        CHandleRef<CGfxEffectCrawlItem> crawl(item);
        EXPECT_EQ(crawl->LoadForPlay(connection_, 0, 0), result) << name;
        if (result != ZAR_OK) {
            crawl->UnloadBefore(connection_, 0, nullptr);
            continue;
        }
        // Before a crawl of the same file: the strips are cleared, the image kept.
        crawl->UnloadBefore(connection_, 0, crawl.Get());
        const GfxChannelState& state = GfxChannel(connection_, 0);
        ASSERT_NE(state.crawl.file, nullptr);
        EXPECT_FALSE(state.strip.empty());
        EXPECT_EQ(std::count(state.strip.begin(), state.strip.end(), 0), std::ptrdiff_t(state.strip.size()));
        crawl->UnloadBefore(connection_, 0, nullptr);
        EXPECT_EQ(state.crawl.file, nullptr);
        EXPECT_TRUE(state.strip.empty());
    }
}

// A scroll's advance loads an even number of image lines a time and keeps
// the fraction for the next field.
TEST_F(GfxItems, AScrollAdvancesByEvenLinesAndKeepsTheRest)
{
    WriteBitmap("roll.bmp", 720, 2 * kBoardLines + 100, [](uint32_t, uint32_t line) { return 0xFF000000u | line; });
    Motion m("roll.bmp", 1);
    m.Put(kSpeed, 3);
    m.PutReal(kCustomSpeed, 1.0);  // 486 / 120 = 4.05 field lines a field: 8.1 image lines
    uint32_t item = 0, dve = 0;
    ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
    CHandleRef<CGfxEffectScrollItem> scroll(item);
    ASSERT_EQ(scroll->LoadForPlay(connection_, 0, 0), ZAR_OK);
    EXPECT_EQ(scroll->NextImageLine(), kBoardLines) << "a screen loaded";
    EXPECT_EQ(scroll->StoreLine(), kBoardLines / 2);
    for (uint32_t field = 1; field <= 10; ++field) {
        ASSERT_EQ(scroll->Advance(connection_, 1, 0), ZAR_OK);
        ASSERT_EQ(scroll->NextImageLine() % 2, 0u);
    }
    EXPECT_EQ(scroll->NextImageLine(), kBoardLines + 80) << "81 lines due, 80 loaded";
    EXPECT_EQ(scroll->StoreLine(), (kBoardLines + 80) / 2);
    scroll->UnloadBefore(connection_, 0, nullptr);
}

// ---- On the programme output ----

namespace {

// A scroll's pixel: four bands across, each line its own four greys.
uint32_t ScrollPixel(uint32_t x, uint32_t line) { return Grey(20 + Hash(line * 4 + x / 180) % 200); }

std::string Runs(const std::vector<std::string>& seen)
{
    std::string out;
    for (size_t i = 0; i < seen.size();) {
        size_t j = i;
        while (j < seen.size() && seen[j] == seen[i]) ++j;
        out += (out.empty() ? "" : ", ") + seen[i] + " x" + std::to_string(j - i);
        i = j;
    }
    return out;
}

}  // namespace

// Two stills on a stream, bars then a ramp, 90 fields each, reach the
// programme one after the other, each field with its own lines, on both
// channels and whichever buffer the store showed before the cue (read mode
// 1 or 2). Judged field by field against the test's own BT.601 of the
// stills' colours.
TEST_F(GfxOnAir, AStreamsStillsShowOneAfterTheOtherWithEachFieldsOwnLines)
{
    WriteBitmap("bars.bmp", 720, kBoardLines, BarsPixel);
    WriteBitmap("ramp.bmp", 720, kBoardLines, RampPixel);
    const uint32_t bars = Still(0, "bars.bmp", 90), ramp = Still(0, "ramp.bmp", 90);
    Insert(bars, 0);
    Insert(ramp, 90);
    for (uint32_t channel : {0u, 1u})
        for (uint32_t mode : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << ", read mode " << mode << " before the cue");
            OnAir(channel, mode);
            Start(channel, 180);
            std::vector<std::string> seen;
            for (int i = 0; i < 176; ++i) {
                const int parity = NextField();
                const sim::VideoField& f = Programme(parity);
                const int other = 1 - parity;
                seen.push_back(ShowsLines(f, BarsPixel, parity)   ? "bars"
                               : ShowsLines(f, RampPixel, parity) ? "ramp"
                               : ShowsLines(f, [](uint32_t, uint32_t) { return kMatte; }, parity) ? "matte"
                               : ShowsLines(f, BarsPixel, other) ? "bars with the other field's lines"
                               : ShowsLines(f, RampPixel, other) ? "ramp with the other field's lines"
                                                                 : "something else");
            }
            Stop();
            // The matte until the first still's node, then the bars, then the ramp.
            size_t at = 0;
            while (at < seen.size() && seen[at] == "matte") ++at;
            const size_t barsFrom = at;
            while (at < seen.size() && seen[at] == "bars") ++at;
            const size_t rampFrom = at;
            while (at < seen.size() && seen[at] == "ramp") ++at;
            EXPECT_EQ(at, seen.size()) << Runs(seen);
            EXPECT_LE(barsFrom, 4u) << Runs(seen);
            EXPECT_GE(rampFrom - barsFrom, 86u) << Runs(seen);
            EXPECT_GE(seen.size() - rampFrom, 80u) << Runs(seen);
        }
    Remove(bars);
    Remove(ramp);
}

namespace {

// Where a programme field shows a crawl of CrawlPixel 2000 x 40 whose top
// is frame line 200: the image column at its left edge, found on one of
// its lines; every field line around it must then show the crawl's own
// line at that column (the matte above and below). An empty 'wrong' and
// the column, or what was wrong.
struct CrawlAt {
    int column = -1;
    std::string wrong;
};
CrawlAt FindCrawl(const sim::VideoField& f, int parity, int near)
{
    constexpr uint32_t kTop = 200, kHeight = 40, kWidth = 2000;
    auto y = [&](uint32_t l, uint32_t x) { return double(f.Y()[l * 720 + x]); };
    const uint32_t probe = 110;  // a field line in the crawl's middle
    const uint32_t probeLine = FrameLine(probe, parity) - kTop;
    // The crawl's luma along the probed line, worked out once a line: the
    // search below looks at it some 130,000 times a field, which under the
    // emulator's floating point made this test take many minutes.
    static std::map<uint32_t, std::vector<double>> rows;
    std::vector<double>& row = rows[probeLine];
    if (row.empty())
        for (uint32_t c = 0; c < kWidth; ++c) row.push_back(Bt601(CrawlPixel(c, probeLine)).y);
    CrawlAt at;
    double best = 1e9;
    auto search = [&](int from, int to) {
        for (uint32_t c = uint32_t(std::max(from, 0)); c <= uint32_t(to) && c + 720 <= kWidth; ++c) {
            double error = 0;
            for (uint32_t x = 0; x < 720 && error < best * 103; x += 7) error += std::abs(y(probe, x) - row[c + x]);
            error /= 103;
            if (error < best) best = error, at.column = int(c);
        }
    };
    // Near the last field's column first (the crawl moves a few pixels a
    // field), over every column when nothing there matches.
    if (near >= 0) search(near - 24, near + 24);
    if (best > 2) search(0, int(kWidth));
    if (best > 2) {
        at.column = -1;
        at.wrong = "field line " + std::to_string(probe) + " does not show the crawl's line " +
                   std::to_string(probeLine) + " at any column";
        for (uint32_t l = 0; l < kFieldLines; ++l)
            if (!Near(f, l, 360, Bt601(kMatte), 2)) {
                at.wrong += "; the first field line that is not the matte: " + std::to_string(l);
                break;
            }
        return at;
    }
    for (uint32_t l = 80; l < 140; ++l) {
        const int line = int(FrameLine(l, parity)) - int(kTop);
        for (uint32_t x = 0; x < 720; x += 3) {
            const uint32_t want = line >= 0 && line < int(kHeight) ? CrawlPixel(at.column + x, uint32_t(line)) : kMatte;
            if (!Near(f, l, x, Bt601(want), 2)) {
                at.wrong = "field line " + std::to_string(l) + " x " + std::to_string(x) + ": Y " +
                           std::to_string(f.Y()[l * 720 + x]) + ", wanted " + std::to_string(Bt601(want).y) +
                           (want == kMatte ? " (the matte)" : " (the crawl's line " + std::to_string(line) + ")");
                return at;
            }
        }
    }
    return at;
}

// The image line a programme field line shows of a ScrollPixel image
// 'height' lines high: the line whose four bands are nearest; -1 when none
// is within 2.
int ScrollLineShown(const sim::VideoField& f, uint32_t fieldLine, uint32_t height)
{
    constexpr uint32_t kBands[4] = {90, 270, 450, 630};
    // The image's luma in its four bands, line by line, worked out once (it
    // is looked up a thousand times a field line).
    static std::vector<std::array<double, 4>> bands;
    while (bands.size() < height) {
        std::array<double, 4> line{};
        for (size_t k = 0; k < 4; ++k) line[k] = Bt601(ScrollPixel(kBands[k], uint32_t(bands.size()))).y;
        bands.push_back(line);
    }
    int found = -1;
    double best = 1e9;
    for (uint32_t line = 0; line < height; ++line) {
        // A line with a band further than 2 off can be neither the answer
        // nor, when no line is within 2, anything but -1: it is left at
        // its first such band.
        double worst = 0;
        for (size_t k = 0; k < 4 && worst <= 2; ++k)
            worst = std::max(worst, std::abs(double(f.Y()[fieldLine * 720 + kBands[k]]) - bands[line][k]));
        if (worst <= 2 && worst < best) best = worst, found = int(line);
    }
    return best <= 2 ? found : -1;
}

}  // namespace

// A crawl 40 lines high with its top at frame line 200, moving 4 pixels a
// field, shows at its line in every field, each field with its own lines,
// and moves on by 4 pixels a field, never back; on both channels.
TEST_F(GfxOnAir, ACrawlShowsAtItsLineAndMovesFourPixelsAField)
{
    WriteBitmap("band.bmp", 2000, 40, CrawlPixel);
    for (uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "channel " << channel);
        Motion m("band.bmp", 4);
        m.PutReal(kSpeed, 4.0);
        m.Put(kPosition, 200);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
        Insert(item, 0);
        OnAir(channel, 1);
        Start(channel, int32_t(m.length));
        std::vector<int> columns;
        std::string wrong;
        for (uint32_t i = 0; i + 8 < m.length; ++i) {
            const int parity = NextField();
            const CrawlAt at = FindCrawl(Programme(parity), parity, columns.empty() ? -1 : columns.back());
            if (!at.wrong.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + ": " + at.wrong;
            columns.push_back(at.column);
        }
        Stop();
        EXPECT_EQ(wrong, "");
        std::string moves;
        int forward = 0;
        for (size_t i = 1; i < columns.size(); ++i) {
            const int step = columns[i] - columns[i - 1];
            forward += step == 4;
            if (step != 0 && step != 4 && moves.size() < 200)
                moves += " " + std::to_string(columns[i - 1]) + "->" + std::to_string(columns[i]) + " at field " +
                         std::to_string(i) + ";";
        }
        EXPECT_EQ(moves, "") << "the crawl moves by 4 pixels a field or holds";
        EXPECT_GE(forward, 280) << "fields that moved on";
        Remove(item);
    }
}
namespace {

// A crawl of text: ImageMagick renders a line of text over a plasma (every
// column its own colours), 2000 x 40; its pixels (0xAARRGGBB) line by line
// from the top, and their BT.601 Y, Cb, Cr (worked out once: they are
// looked up some 20,000 times a field).
struct TextCrawl {
    static constexpr uint32_t kWidth = 2000, kHeight = 40;
    std::vector<uint32_t> pixels;
    std::vector<std::vector<double>> luma;
    std::vector<Ycc> ycc;
    uint32_t At(uint32_t x, uint32_t line) const { return pixels[size_t(line) * kWidth + x]; }
    const Ycc& YccAt(uint32_t x, uint32_t line) const { return ycc[size_t(line) * kWidth + x]; }
};

::testing::AssertionResult RenderTextCrawl(TextCrawl* out)
{
    const std::string raw = HostPath("text.raw");
    const std::string command =
        "convert -seed 7 -size 2000x40 plasma:navy-orange -font DejaVu-Sans-Bold -fill white -stroke black "
        "-strokewidth 1 -pointsize 30 -gravity West -annotate +24+0 "
        "'Solvane news crawl: every field whole at its line  0123456789  Solvane news crawl' -depth 8 'RGB:" +
        raw + "' 2>&1";
    if (std::system("command -v convert >/dev/null 2>&1") != 0)
        return ::testing::AssertionFailure() << "ImageMagick is missing: ./zar setup installs Debian's imagemagick";
    if (std::system(command.c_str()) != 0) return ::testing::AssertionFailure() << "failed: " << command;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> rgb(size_t(TextCrawl::kWidth) * TextCrawl::kHeight * 3);
    if (!in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())))
        return ::testing::AssertionFailure() << raw << ": short";
    out->pixels.resize(rgb.size() / 3);
    for (size_t i = 0; i < out->pixels.size(); ++i)
        out->pixels[i] = 0xFF000000u | uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    out->luma.assign(TextCrawl::kHeight, std::vector<double>(TextCrawl::kWidth));
    out->ycc.resize(out->pixels.size());
    for (uint32_t l = 0; l < TextCrawl::kHeight; ++l)
        for (uint32_t x = 0; x < TextCrawl::kWidth; ++x) {
            out->ycc[size_t(l) * TextCrawl::kWidth + x] = Bt601(out->At(x, l));
            out->luma[l][x] = out->YccAt(x, l).y;
        }
    return ::testing::AssertionSuccess();
}

// Judges a programme field of the text crawl whose top is frame line
// 'top': the image column at its left edge is found on the field's middle
// crawl line; then every crawl line the field carries must show the
// rendering from that column (the luma of every pixel, the chroma as a
// line's mean), and the two field lines above and below it the matte. The
// search looks near 'near' first (the last field's column), and over all
// columns when nothing there matches. An empty text and the column, or
// what was wrong.
std::string JudgeTextCrawl(const sim::VideoField& f, int parity, const TextCrawl& text, uint32_t top, int near,
                           int* column)
{
    *column = -1;
    const uint32_t first = top / 2, last = (top + TextCrawl::kHeight - 1) / 2;
    auto crawlLine = [&](uint32_t l) { return int(FrameLine(l, parity)) - int(top); };
    const uint32_t probe = (first + last) / 2;
    const std::vector<double>& row = text.luma[uint32_t(crawlLine(probe))];
    double best = 1e9;
    // A direction-3 crawl's motion starts at 2 trunc(L step), which the
    // rounding of its length L may put up to a step (at most 6 pixel pairs
    // here) past the image's last whole picture: the few columns past the
    // image's end show whatever the strip buffer held and are not judged.
    constexpr int kPast = 12;
    const int lastColumn = int(TextCrawl::kWidth) - 720 + kPast;
    auto search = [&](int from, int to) {
        for (int c = std::max(from, 0); c <= to && c <= lastColumn; ++c) {
            double error = 0;
            const uint32_t inside = std::min<uint32_t>(720, TextCrawl::kWidth - uint32_t(c));
            uint32_t samples = 0;
            for (uint32_t x = 0; x < inside && error < best * 103; x += 7, ++samples)
                error += std::abs(f.Y()[probe * 720 + x] - row[size_t(c) + x]);
            error /= std::max<uint32_t>(samples, 1);
            if (error < best) best = error, *column = c;
        }
    };
    if (near >= 0) search(near - 24, near + 24);
    if (best > 1.5) search(0, int(TextCrawl::kWidth));
    if (best > 1.5) {
        *column = -1;
        return "field line " + std::to_string(probe) + " shows the crawl's line " + std::to_string(crawlLine(probe)) +
               " at no column (mean luma error " + std::to_string(best) + " at best)";
    }
    const Ycc matte = Bt601(kMatte);
    for (uint32_t l = first - 2; l <= last + 2; ++l) {
        const int line = crawlLine(l);
        const bool in = line >= 0 && line < int(TextCrawl::kHeight);
        double cb = 0, cr = 0, wantCb = 0, wantCr = 0;
        for (uint32_t x = 0; x < 720; ++x) {
            if (in && uint32_t(*column) + x >= TextCrawl::kWidth) break;
            const Ycc& want = in ? text.YccAt(uint32_t(*column) + x, uint32_t(line)) : matte;
            const double y = f.Y()[l * 720 + x];
            if (std::abs(y - want.y) > 2)
                return "field line " + std::to_string(l) + " x " + std::to_string(x) + ": Y " + std::to_string(int(y)) +
                       ", wanted " + std::to_string(want.y) +
                       (in ? " (the crawl's line " + std::to_string(line) + ")" : " (the matte)");
            if ((x & 1) == 0) {
                cb += f.Cb()[l * 360 + x / 2], cr += f.Cr()[l * 360 + x / 2];
                wantCb += want.cb, wantCr += want.cr;
            }
        }
        if (std::abs(cb - wantCb) / 360 > 2 || std::abs(cr - wantCr) / 360 > 2)
            return "field line " + std::to_string(l) + ": mean Cb, Cr " + std::to_string(cb / 360) + ", " +
                   std::to_string(cr / 360) + ", wanted " + std::to_string(wantCb / 360) + ", " +
                   std::to_string(wantCr / 360);
    }
    return "";
}

}  // namespace

// A crawl of text moving 8 pixels a field shows whole at its line in every
// field, judged against ImageMagick's rendering of the text: no strip lands
// on columns still on air and every strip is there before its columns are.
// Both directions, both channels, with the graphics transfers ending
// promptly and with each ending nine fields late.
TEST_F(GfxOnAir, ACrawlOfTextShowsWholeAtItsLineInEveryFieldWithTransfersPromptOrLate)
{
    TextCrawl text;
    ASSERT_TRUE(RenderTextCrawl(&text));
    WriteBitmap("text.bmp", TextCrawl::kWidth, TextCrawl::kHeight, [&](uint32_t x, uint32_t line) { return text.At(x, line); });
    constexpr uint32_t kTop = 200;
    const uint64_t nineFields = sim::FieldClock::FieldsToNs(525, 9);
    for (uint32_t direction : {4u, 3u})
        for (uint32_t channel : {0u, 1u})
            for (bool late : {false, true}) {
                SCOPED_TRACE(testing::Message() << "direction " << direction << ", channel " << channel
                                                << (late ? ", transfers ending 9 fields late" : ", transfers prompt"));
                Motion m("text.bmp", direction);
                m.PutReal(kSpeed, 8.0);
                m.Put(kPosition, kTop);
                uint32_t item = 0, dve = 0;
                ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
                Insert(item, 0);
                OnAir(channel, 1);
                hardware.boards[0]->Brs().SetLateEnd(late ? nineFields : 0);
                Start(channel, int32_t(m.length));
                std::vector<int> columns;
                std::string wrong;
                for (uint32_t i = 0; i + 8 < m.length; ++i) {
                    const int parity = NextField();
                    int column = -1;
                    const std::string judged = JudgeTextCrawl(Programme(parity), parity, text, kTop,
                                                              columns.empty() ? -1 : columns.back(), &column);
                    if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + ": " + judged;
                    columns.push_back(column);
                }
                Stop();
                hardware.boards[0]->Brs().SetLateEnd(0);
                EXPECT_EQ(wrong, "");
                const int way = direction == 4 ? 8 : -8;
                std::string moves;
                int moved = 0;
                for (size_t i = 1; i < columns.size(); ++i) {
                    const int step = columns[i] - columns[i - 1];
                    moved += step == way;
                    if (step != 0 && step != way && moves.size() < 200)
                        moves += " " + std::to_string(columns[i - 1]) + "->" + std::to_string(columns[i]) + " at field " +
                                 std::to_string(i) + ";";
                }
                EXPECT_EQ(moves, "") << "the crawl moves by 8 pixels a field or holds";
                EXPECT_GE(moved, 140) << "fields that moved on";
                Remove(item);
            }
}

// A play cued some fields inside a crawl goes on from there: the channel's
// position reads 0 until it is seen playing, below the cue's start, and
// that is no field played (read as one it ran the strips on without end).
// Every field is whole at its line and the crawl moves on to its end.
TEST_F(GfxOnAir, APlayCuedInsideACrawlGoesOnWholeFromThere)
{
    TextCrawl text;
    ASSERT_TRUE(RenderTextCrawl(&text));
    WriteBitmap("text.bmp", TextCrawl::kWidth, TextCrawl::kHeight, [&](uint32_t x, uint32_t line) { return text.At(x, line); });
    constexpr uint32_t kTop = 200, kCuedAt = 60;
    for (uint32_t direction : {4u, 3u}) {
        SCOPED_TRACE(testing::Message() << "direction " << direction);
        Motion m("text.bmp", direction);
        m.PutReal(kSpeed, 8.0);
        m.Put(kPosition, kTop);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
        Insert(item, 0);
        OnAir(0, 1);
        ZAR_CUE_STREAMS cue{};
        cue.Start = int32_t(kCuedAt);
        cue.Out = int32_t(m.length);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = stream_;
        cue.GraphicsStream[1] = kNone;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        std::string wrong;
        int first = -1, last = -1;
        for (uint32_t i = kCuedAt; i + 8 < m.length; ++i) {
            const int parity = NextField();
            int column = -1;
            const std::string judged = JudgeTextCrawl(Programme(parity), parity, text, kTop, last, &column);
            if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + ": " + judged;
            if (first < 0) first = column;
            last = column;
        }
        Stop();
        EXPECT_EQ(wrong, "");
        // From about column 480 (or 1280 − 480) to within some fields of the end.
        const int travelled = direction == 4 ? last - first : first - last;
        EXPECT_GE(travelled, 8 * 80) << "from column " << first << " to " << last;
        Remove(item);
    }
}

// A scroll of 972 lines moving one field line a field shows, in every
// field, its image lines in order from the line its motion has reached
// (each field with its own lines), moving on by one field line a field,
// never back; on both channels.
TEST_F(GfxOnAir, AScrollShowsItsLinesInOrderAndMovesOneLineAField)
{
    constexpr uint32_t kHeight = 2 * kBoardLines;
    WriteBitmap("credits.bmp", 720, kHeight, ScrollPixel);
    for (uint32_t channel : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "channel " << channel);
        Motion m("credits.bmp", 1);
        m.Put(kSpeed, 0);  // one field line a field
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
        Insert(item, 0);
        OnAir(channel, 1);
        Start(channel, int32_t(m.length));
        std::vector<int> tops;  // the field lines moved, by the top line shown
        std::string wrong;
        for (uint32_t i = 0; i + 4 < m.length; ++i) {
            const int parity = NextField();
            const sim::VideoField& f = Programme(parity);
            const int top = ScrollLineShown(f, 0, kHeight);
            const int moved = top < 0 ? -1 : (top - int(FrameLine(0, parity))) / 2;
            for (uint32_t l = 0; l < kFieldLines && wrong.empty(); l += 11) {
                const int shown = ScrollLineShown(f, l, kHeight);
                const int want = moved < 0 ? -1 : 2 * moved + int(FrameLine(l, parity));
                if (moved < 0 || shown != want)
                    wrong = "field " + std::to_string(i) + " (parity " + std::to_string(parity) + "), field line " +
                            std::to_string(l) + ": image line " + std::to_string(shown) + ", wanted " +
                            std::to_string(want);
            }
            tops.push_back(moved);
        }
        Stop();
        EXPECT_EQ(wrong, "");
        std::string moves;
        int forward = 0;
        for (size_t i = 1; i < tops.size(); ++i) {
            const int step = tops[i] - tops[i - 1];
            forward += step == 1;
            if (step != 0 && step != 1 && moves.size() < 200)
                moves += " " + std::to_string(tops[i - 1]) + "->" + std::to_string(tops[i]) + " at field " +
                         std::to_string(i) + ";";
        }
        EXPECT_EQ(moves, "") << "the scroll moves by one field line a field or holds";
        EXPECT_GE(forward, 200) << "fields that moved on";
        Remove(item);
    }
}

// ---- Plays cued inside a motion item ----

namespace {

// Fields a play's picture may stand apart from the fields the test has
// seen since it started the play: the start itself takes a few fields, and
// a play shows the field it was cued at until its first node moves the
// picture on.
constexpr uint32_t kCueLag = 6;

// Follows a play cued at the item's field 'cue' through what its fields
// showed (the image column or line at the picture's edge, -1 for a field
// that showed no whole picture of the item), against the motion's formula
// 'at' (what the item shows at its field k, as a play from its start shows
// it there). The play may show the cue's own picture while it starts (at
// most kCueLag fields); from then on it runs the item's fields one a field,
// no field held, repeated or skipped: field i shows field f0 + i (up to
// 'last') for one f0 no more than kCueLag fields past the cue. Empty, or
// where the play went wrong.
template <class At>
std::string FollowsTheMotion(uint32_t cue, uint32_t last, const std::vector<int>& shown, At at)
{
    size_t best = 0;
    uint32_t bestFrom = cue;
    for (uint32_t f0 = cue; f0 <= std::min(cue + kCueLag, last); ++f0) {
        size_t i = 0;
        while (i < shown.size() && i < kCueLag && shown[i] == at(cue) &&
               shown[i] != at(std::min<uint64_t>(uint64_t(f0) + i, last)))
            ++i;
        while (i < shown.size() && shown[i] == at(uint32_t(std::min<uint64_t>(uint64_t(f0) + i, last)))) ++i;
        if (i == shown.size()) return "";
        if (i >= best) best = i, bestFrom = f0;
    }
    std::string around;
    for (size_t i = best >= 3 ? best - 3 : 0; i < std::min(shown.size(), best + 4); ++i)
        around += " " + std::to_string(shown[i]) + "/" +
                  std::to_string(at(uint32_t(std::min<uint64_t>(uint64_t(bestFrom) + i, last))));
    return "field " + std::to_string(best) + " after the cue shows " + std::to_string(shown[best]) +
           ", a play from the start shows " +
           std::to_string(at(uint32_t(std::min<uint64_t>(uint64_t(bestFrom) + best, last)))) + " at its field " +
           std::to_string(std::min<uint64_t>(uint64_t(bestFrom) + best, last)) + " (shown/wanted around it:" + around +
           ")";
}

// Whether a programme field line shows a ScrollPixel image's line: its
// four bands within 2.
bool ShowsScrollLine(const sim::VideoField& f, uint32_t fieldLine, int line)
{
    if (line < 0) return false;
    for (uint32_t band = 0; band < 4; ++band) {
        const uint32_t x = 90 + 180 * band;
        if (std::abs(double(f.Y()[fieldLine * 720 + x]) - Bt601(ScrollPixel(x, uint32_t(line))).y) > 2) return false;
    }
    return true;
}

// The lines a scroll's field shows: the image line at its top less the
// field's own frame line, when every eleventh field line below shows the
// image's lines in order from there; -1 otherwise, with what was wrong.
int ScrollTopShown(const sim::VideoField& f, int parity, uint32_t height, uint32_t step, std::string* wrong)
{
    const int line = ScrollLineShown(f, 0, height);
    const int top = line < 0 ? -1 : line - int(FrameLine(0, parity));
    for (uint32_t l = 0; l < kFieldLines; l += step)
        if (top < 0 || !ShowsScrollLine(f, l, top + int(FrameLine(l, parity)))) {
            *wrong = "parity " + std::to_string(parity) + ", field line " + std::to_string(l) + ": image line " +
                     std::to_string(ScrollLineShown(f, l, height)) + ", wanted " +
                     std::to_string(top + int(FrameLine(l, parity)));
            return -1;
        }
    return top;
}

// A crawl's motion by its formula: the image column at its left edge at
// the item's field k, 2 trunc(n step) for the motion's n-th field (counted
// down from the span for direction 3), held before the motion starts and
// after it ends.
int CrawlColumnAt(uint32_t k, uint32_t motionStart, uint32_t span, double step, bool growing)
{
    const uint32_t j = k < motionStart ? 0 : std::min(k - motionStart, span - 1);
    return 2 * int(std::trunc((growing ? j : span - j) * step));
}

// A scroll's motion by its formula: the image line at the top of the
// picture (direction 1) or the lines it has moved down from the image's
// bottom screen (direction 2): 2 trunc(n v) for the motion's n-th field,
// held before and after.
int ScrollLineAt(uint32_t k, uint32_t motionStart, uint32_t span, double v)
{
    const uint32_t j = k < motionStart ? 0 : std::min(k - motionStart, span - 1);
    return 2 * int(std::trunc(j * v));
}

}  // namespace

// A crawl cued anywhere inside it shows, field by field from the cue, what
// a play from its start shows at those fields: the text whole at its line
// (judged against ImageMagick's rendering) at the column the motion's
// formula gives, moving on a field at a time. Cued at its first field, one
// past, inside the hold before its motion, a quarter, the middle, three
// quarters, inside the hold after its motion, one before its last field and
// at its last; both directions, both channels, transfers ending promptly
// and nine fields late, each pair of those met once, each cue point once a
// direction. Judged until the picture has passed what the load at the cue
// put in (the picture and the 560-column lead-in: 70 fields at 8 pixels a
// field) and some fields more: a strip missing, lagging or landing on
// shown columns shows within them (a play from the start is judged whole
// to its end elsewhere).
TEST_F(GfxOnAir, ACrawlCuedAnywhereInsideShowsWhatAPlayFromItsStartShowsThere)
{
    TextCrawl text;
    ASSERT_TRUE(RenderTextCrawl(&text));
    WriteBitmap("text.bmp", TextCrawl::kWidth, TextCrawl::kHeight, [&](uint32_t x, uint32_t line) { return text.At(x, line); });
    constexpr uint32_t kTop = 200, kHold = 16, kAfter = 12, kJudged = 78;
    constexpr double kStep = 4.0;  // 8 pixels a field
    const auto span = uint32_t(std::trunc((TextCrawl::kWidth - 720) / kStep * 0.5 + 0.49999999999));
    const uint32_t length = kHold + span + kAfter;
    const uint64_t nineFields = sim::FieldClock::FieldsToNs(525, 9);
    const struct {
        uint32_t direction, channel;
        bool late;
    } plays[] = {{4, 0, false}, {3, 1, false}, {4, 1, true}, {3, 0, true}};
    const struct {
        const char* what;
        uint32_t at;
    } cues[] = {
        {"its first field", 0},
        {"one past it", 1},
        {"inside the hold before the motion", kHold / 2},
        {"a quarter in", length / 4},
        {"its middle", length / 2},
        {"three quarters in", 3 * length / 4},
        {"inside the hold after the motion", kHold + span + kAfter / 2},
        {"one before its last field", length - 2},
        {"its last field", length - 1},
    };
    for (const auto& p : plays) {
        Motion m("text.bmp", p.direction);
        m.PutReal(kSpeed, 2 * kStep);
        m.Put(kPosition, kTop);
        m.Put(kMotionStart, kHold);
        m.Put(kDelay, kAfter);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
        ASSERT_EQ(m.length, length);
        Insert(item, 0);
        auto column = [&](uint32_t k) { return CrawlColumnAt(k, kHold, span, kStep, p.direction == 4); };
        OnAir(p.channel, 1);
        for (const auto& c : cues) {
            // Each cue point once a direction: half of them with the
            // transfers prompt, half with them late.
            if ((size_t(&c - cues) + (p.late ? 1 : 0)) % 2 != 0) continue;
            SCOPED_TRACE(testing::Message() << "direction " << p.direction << ", channel " << p.channel
                                            << (p.late ? ", transfers 9 fields late" : ", transfers prompt")
                                            << ", cued at " << c.what << " (field " << c.at << " of " << length << ")");
            hardware.boards[0]->Brs().SetLateEnd(p.late ? nineFields : 0);
            Start(p.channel, int32_t(length), int32_t(c.at));
            std::vector<int> shown;
            std::string wrong;
            for (uint32_t i = 0; i < std::min(kJudged, length - c.at); ++i) {
                const int parity = NextField();
                int found = -1;
                const std::string judged = JudgeTextCrawl(Programme(parity), parity, text, kTop,
                                                          shown.empty() ? column(c.at) : shown.back(), &found);
                if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + " after the cue: " + judged;
                shown.push_back(found);
            }
            Stop();
            hardware.boards[0]->Brs().SetLateEnd(0);
            EXPECT_EQ(wrong, "");
            EXPECT_EQ(FollowsTheMotion(c.at, length - 1, shown, column), "");
        }
        Remove(item);
    }
}

// A scroll cued anywhere inside it shows, field by field from the cue,
// what a play from its start shows at those fields: every field line its
// image line in order from the line the motion's formula gives, moving on
// a field at a time. The same cue points as the crawl's with direction 1
// on channel 0, every other one with direction 2 on channel 1, and the
// rest with direction 1 on channel 1 with the transfers ending nine fields
// late. Judged for 16 fields from the cue.
TEST_F(GfxOnAir, AScrollCuedAnywhereInsideShowsWhatAPlayFromItsStartShowsThere)
{
    constexpr uint32_t kHeight = 2 * kBoardLines, kHold = 12, kAfter = 8, kJudged = 16;
    WriteBitmap("credits.bmp", 720, kHeight, ScrollPixel);
    const auto span = uint32_t(std::trunc((kHeight - double(kBoardLines)) / 1.0 * 0.5 + 0.49999999999));
    const uint32_t length = kHold + span + kAfter;
    const uint64_t nineFields = sim::FieldClock::FieldsToNs(525, 9);
    const struct {
        uint32_t direction, channel;
        bool late;
    } plays[] = {{1, 0, false}, {2, 1, false}, {1, 1, true}};
    const struct {
        const char* what;
        uint32_t at;
    } cues[] = {
        {"its first field", 0},
        {"one past it", 1},
        {"inside the hold before the motion", kHold / 2},
        {"a quarter in", length / 4},
        {"its middle", length / 2},
        {"three quarters in", 3 * length / 4},
        {"inside the hold after the motion", kHold + span + kAfter / 2},
        {"one before its last field", length - 2},
        {"its last field", length - 1},
    };
    for (const auto& p : plays) {
        Motion m("credits.bmp", p.direction);
        m.Put(kSpeed, 0);  // one field line a field
        m.Put(kMotionStart, kHold);
        m.Put(kDelay, kAfter);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
        ASSERT_EQ(m.length, length);
        Insert(item, 0);
        // Direction 1 starts at the image's top and moves up it; direction
        // 2 starts at its bottom screen and moves down it.
        auto topLine = [&](uint32_t k) {
            const int moved = ScrollLineAt(k, kHold, span, 1.0);
            return p.direction == 1 ? moved : int(kHeight - kBoardLines) - moved;
        };
        OnAir(p.channel, 1);
        for (const auto& c : cues) {
            // Direction 2 at every other cue point, the late transfers at
            // the others.
            if (p.direction == 2 && (&c - cues) % 2 != 0) continue;
            if (p.late && (&c - cues) % 2 == 0) continue;
            SCOPED_TRACE(testing::Message() << "direction " << p.direction << ", channel " << p.channel
                                            << (p.late ? ", transfers 9 fields late" : ", transfers prompt")
                                            << ", cued at " << c.what << " (field " << c.at << " of " << length << ")");
            hardware.boards[0]->Brs().SetLateEnd(p.late ? nineFields : 0);
            Start(p.channel, int32_t(length), int32_t(c.at));
            std::vector<int> shown;
            std::string wrong;
            for (uint32_t i = 0; i < std::min(kJudged, length - c.at); ++i) {
                const int parity = NextField();
                std::string judged;
                shown.push_back(ScrollTopShown(Programme(parity), parity, kHeight, 11, &judged));
                if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + " after the cue: " + judged;
            }
            Stop();
            hardware.boards[0]->Brs().SetLateEnd(0);
            EXPECT_EQ(wrong, "");
            EXPECT_EQ(FollowsTheMotion(c.at, length - 1, shown, topLine), "");
        }
        Remove(item);
    }
}

// The same judgement over crawls and scrolls drawn at random: speed,
// direction, channel, the hold before the motion and the cue point; six
// plays a seed, from a fixed list of seeds. The seed is printed with every
// failure; ZAR_GFX_CUE_SEED plays another (or repeats one).
TEST_F(GfxOnAir, ARandomSweepOfCuedCrawlsAndScrollsShowsWhatAPlayFromTheStartShows)
{
    constexpr uint32_t kRounds = 6, kJudged = 40, kTop = 200;
    TextCrawl text;
    ASSERT_TRUE(RenderTextCrawl(&text));
    WriteBitmap("text.bmp", TextCrawl::kWidth, TextCrawl::kHeight, [&](uint32_t x, uint32_t line) { return text.At(x, line); });
    constexpr uint32_t kHeight = 2 * kBoardLines;
    WriteBitmap("credits.bmp", 720, kHeight, ScrollPixel);
    for (const uint32_t seed : SweepSeeds("ZAR_GFX_CUE_SEED", {20261216u, 128u})) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (ZAR_GFX_CUE_SEED repeats it)");
        std::mt19937 random(seed);
        auto draw = [&](uint32_t from, uint32_t to) { return std::uniform_int_distribution<uint32_t>(from, to)(random); };
        for (uint32_t round = 0; round < kRounds; ++round) {
            const bool crawl = round % 2 == 0;
            const uint32_t channel = draw(0, 1), start = draw(0, 1) ? draw(1, 20) : 0;
            // A crawl's speed in pixels a field; a scroll's custom speed (about
            // 4 field lines a field a unit).
            const double speed = crawl ? draw(100, 1200) / 100.0 : draw(20, 300) / 100.0;
            const uint32_t direction = crawl ? draw(3, 4) : draw(1, 2);
            Motion m(crawl ? "text.bmp" : "credits.bmp", direction);
            if (crawl) {
                m.PutReal(kSpeed, speed);
                m.Put(kPosition, kTop);
            } else {
                m.Put(kSpeed, 3);
                m.PutReal(kCustomSpeed, speed);
            }
            m.Put(kMotionStart, start);
            uint32_t item = 0, dve = 0;
            ASSERT_EQ(Create(crawl, m, &item, &dve), ZAR_OK);
            Insert(item, 0);
            const uint32_t length = m.length, cue = draw(0, length - 1);
            SCOPED_TRACE(testing::Message() << (crawl ? "crawl" : "scroll") << " at speed " << speed << ", direction "
                                            << direction << ", channel " << channel << ", motion from field " << start
                                            << ", cued at field " << cue << " of " << length);
            const double step = crawl ? speed / 2 : kBoardLines * speed / (30.0 * 4.0);
            const uint32_t span = length - start;
            auto at = [&](uint32_t k) {
                if (crawl) return CrawlColumnAt(k, start, span, step, direction == 4);
                const int moved = ScrollLineAt(k, start, span, step);
                return direction == 1 ? moved : int(kHeight - kBoardLines) - moved;
            };
            OnAir(channel, 1);
            Start(channel, int32_t(length), int32_t(cue));
            std::vector<int> shown;
            std::string wrong;
            for (uint32_t i = 0; i < std::min(kJudged, length - cue); ++i) {
                const int parity = NextField();
                const sim::VideoField& f = Programme(parity);
                int found = -1;
                if (crawl) {
                    const std::string judged =
                        JudgeTextCrawl(f, parity, text, kTop, shown.empty() ? at(cue) : shown.back(), &found);
                    if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + " after the cue: " + judged;
                } else {
                    std::string judged;
                    found = ScrollTopShown(f, parity, kHeight, 11, &judged);
                    if (!judged.empty() && wrong.empty()) wrong = "field " + std::to_string(i) + " after the cue: " + judged;
                }
                shown.push_back(found);
            }
            Stop();
            EXPECT_EQ(wrong, "");
            EXPECT_EQ(FollowsTheMotion(cue, length - 1, shown, at), "");
            Remove(item);
        }
    }
}

// Two stills, bars then a ramp, 90 fields each: a play cued anywhere in
// either shows the still in force at the cue, each field with its own
// lines, and the ramp from the field its item starts, as a play from the
// start shows them (a still shows one image at every field of its item).
// Cued at the first field, one past, a quarter, one before the bars' last
// field and at it, the ramp's first field, its middle and its last on
// channel 0; a quarter and the bars' last field on channel 1.
TEST_F(GfxOnAir, AStillCuedAnywhereInsideShowsWhatAPlayFromItsStartShowsThere)
{
    constexpr uint32_t kLength = 90, kJudged = 24;
    WriteBitmap("bars.bmp", 720, kBoardLines, BarsPixel);
    WriteBitmap("ramp.bmp", 720, kBoardLines, RampPixel);
    const uint32_t bars = Still(0, "bars.bmp", kLength), ramp = Still(0, "ramp.bmp", kLength);
    Insert(bars, 0);
    Insert(ramp, kLength);
    const struct {
        uint32_t channel;
        std::vector<uint32_t> cues;
    } plays[] = {{0, {0, 1, 45, 88, 89, 90, 135, 179}}, {1, {45, 89}}};
    for (const auto& p : plays)
        for (uint32_t at : p.cues) {
            const uint32_t channel = p.channel;
            SCOPED_TRACE(testing::Message() << "channel " << channel << ", cued at field " << at);
            OnAir(channel, 1);
            Start(channel, int32_t(2 * kLength), int32_t(at));
            std::vector<std::string> seen;
            for (uint32_t i = 0; i < std::min(kJudged, 2 * kLength - at); ++i) {
                const int parity = NextField();
                const sim::VideoField& f = Programme(parity);
                seen.push_back(ShowsLines(f, BarsPixel, parity)   ? "bars"
                               : ShowsLines(f, RampPixel, parity) ? "ramp"
                               : ShowsLines(f, [](uint32_t, uint32_t) { return kMatte; }, parity) ? "matte"
                                                                                                  : "something else");
            }
            Stop();
            // The still in force at the cue, then the ramp once its item
            // starts; at most a few fields of the matte before the first.
            size_t i = 0;
            while (i < seen.size() && i < kCueLag && seen[i] == "matte") ++i;
            if (at < kLength)
                while (i < seen.size() && seen[i] == "bars") ++i;
            const size_t rampFrom = i;
            while (i < seen.size() && seen[i] == "ramp") ++i;
            EXPECT_EQ(i, seen.size()) << Runs(seen);
            if (at < kLength && kLength - at < seen.size()) {
                EXPECT_LE(rampFrom, kLength - at + kCueLag) << Runs(seen);
                EXPECT_GE(rampFrom + kCueLag, kLength - at) << Runs(seen);
            }
        }
    Remove(bars);
    Remove(ramp);
}

// A looped play of a crawl from an in point inside it: every field of both
// passes shows the crawl whole at its line at a column of the pass (the
// second pass starts again at the in point's column), with the slot flag
// on and off and both directions.
TEST_F(GfxOnAir, ALoopedCrawlFromAnInPointInsideShowsWholeOnItsSecondPass)
{
    TextCrawl text;
    ASSERT_TRUE(RenderTextCrawl(&text));
    WriteBitmap("text.bmp", TextCrawl::kWidth, TextCrawl::kHeight, [&](uint32_t x, uint32_t line) { return text.At(x, line); });
    constexpr uint32_t kTop = 200;
    const struct {
        uint32_t direction, channel, dveFlag, in, out;
    } cases[] = {{4, 0, 0, 40, 100}, {3, 1, 1, 40, 100}, {4, 1, 1, 40, 100}, {3, 0, 0, 40, 100}, {4, 0, 1, 30, 150}};
    for (const auto& p : cases) {
        const uint32_t kIn = p.in, kOut = p.out;
        SCOPED_TRACE(testing::Message() << "direction " << p.direction << ", channel " << p.channel << ", slot flag "
                                        << (p.dveFlag ? 0 : 1) << ", in " << kIn << ", out " << kOut);
        Motion m("text.bmp", p.direction);
        m.PutReal(kSpeed, 8.0);
        m.Put(kPosition, kTop);
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(true, m, &item, &dve), ZAR_OK);
        if (p.dveFlag) {
            ASSERT_EQ(ZarGfxItemSetDVEFlag(item, 1), ZAR_OK);
        }
        Insert(item, 0);
        const uint32_t span = m.length;
        auto at = [&](uint32_t k) { return CrawlColumnAt(k, 0, span, 4.0, p.direction == 4); };
        OnAir(p.channel, 1);
        ZAR_CUE_STREAMS cue{};
        cue.In = int32_t(kIn);
        cue.Out = int32_t(kOut);
        cue.Start = kIn;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.Flags = ZAR_CUE_FLAG_LOOP;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[p.channel] = stream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        std::string wrong, columns;
        int last = at(kIn), lastValid = at(kIn), wraps = 0;
        const int lo = std::min(at(kIn), at(kOut - 1)), hi = std::max(at(kIn), at(kOut - 1));
        for (uint32_t i = 0; i < 2 * (kOut - kIn) + 20; ++i) {
            const int parity = NextField();
            int found = -1;
            const std::string judged = JudgeTextCrawl(Programme(parity), parity, text, kTop, last, &found);
            if (found >= 0 && lastValid >= 0 && std::abs(found - lastValid) > 100) ++wraps;
            if (found >= 0) lastValid = found;
            if (wrong.empty() && !judged.empty()) wrong = "field " + std::to_string(i) + ": " + judged;
            if (wrong.empty() && (found < lo || found > hi))
                wrong = "field " + std::to_string(i) + ": column " + std::to_string(found) + " outside the pass's " +
                        std::to_string(lo) + " ... " + std::to_string(hi);
            if (i % 4 == 0 || found < 0) columns += " " + std::to_string(i) + ":" + std::to_string(found);
            last = found;
        }
        Stop();
        EXPECT_EQ(wrong, "") << "columns:" << columns;
        EXPECT_GE(wraps, 1) << "the play looped; columns:" << columns;
        Remove(item);
    }
}
// In read mode 2, a play from the start right after a play cued inside the
// first still shows the bars from the same field a first play does, not
// the matte.
TEST_F(GfxOnAir, APlayFromTheStartAfterACuedPlayInReadMode2ShowsTheFirstStill)
{
    constexpr uint32_t kLength = 90;
    WriteBitmap("bars.bmp", 720, kBoardLines, BarsPixel);
    WriteBitmap("ramp.bmp", 720, kBoardLines, RampPixel);
    const uint32_t bars = Still(0, "bars.bmp", kLength), ramp = Still(0, "ramp.bmp", kLength);
    Insert(bars, 0);
    Insert(ramp, kLength);
    auto play = [&](uint32_t channel, uint32_t mode, uint32_t cue, uint32_t fields) {
        OnAir(channel, mode);
        Start(channel, int32_t(2 * kLength), int32_t(cue));
        std::vector<std::string> seen;
        for (uint32_t i = 0; i < fields; ++i) {
            const int parity = NextField();
            const sim::VideoField& f = Programme(parity);
            seen.push_back(ShowsLines(f, BarsPixel, parity)   ? "bars"
                           : ShowsLines(f, RampPixel, parity) ? "ramp"
                           : ShowsLines(f, [](uint32_t, uint32_t) { return kMatte; }, parity) ? "matte"
                                                                                              : "other");
        }
        Stop();
        return seen;
    };
    for (uint32_t before : {45u, 0u, 120u}) {
        SCOPED_TRACE(testing::Message() << "after a play cued at " << before);
        play(0, 2, before, 6);
        const std::vector<std::string> seen = play(0, 2, 0, 110);
        printf("  after a play cued at %u: %s\n", before, Runs(seen).c_str());
        EXPECT_EQ(seen[0], "bars") << Runs(seen);
        EXPECT_GE(std::count(seen.begin(), seen.end(), "bars"), 85) << Runs(seen);
    }
    Remove(bars);
    Remove(ramp);
}



// A looped play of a scroll from an in point inside it: every field of two
// passes shows the image's lines in order from a line of the pass, moving
// on by one step a field, and the wrap goes straight back to the in point's
// line (the load of the new pass must not touch the picture the board
// already shows from the item's nodes); both directions, both channels,
// with the slot flag on and off, cued at the in point and past it (the
// first pass then never showed the in point's lines, yet the wrap must
// find them in place).
TEST_F(GfxOnAir, ALoopedScrollFromAnInPointInsideShowsItsLinesOnItsSecondPass)
{
    constexpr uint32_t kHeight = 2 * kBoardLines, kIn = 30, kOut = 90;
    WriteBitmap("credits.bmp", 720, kHeight, ScrollPixel);
    const struct {
        uint32_t direction, channel, dveFlag, cue;
    } cases[] = {{1, 0, 0, kIn}, {2, 1, 1, kIn}, {2, 1, 1, kIn + 25}, {1, 0, 1, kOut - 5}};
    for (const auto& p : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << p.direction << ", channel " << p.channel << ", slot flag "
                                        << (p.dveFlag ? 0 : 1) << ", in " << kIn << ", out " << kOut << ", cued at "
                                        << p.cue);
        Motion m("credits.bmp", p.direction);
        m.Put(kSpeed, 1);  // two field lines a field
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
        if (p.dveFlag) {
            ASSERT_EQ(ZarGfxItemSetDVEFlag(item, 1), ZAR_OK);
        }
        Insert(item, 0);
        const uint32_t span = m.length;
        auto topLine = [&](uint32_t k) {
            const int moved = ScrollLineAt(k, 0, span, 2.0);
            return p.direction == 1 ? moved : int(kHeight - kBoardLines) - moved;
        };
        OnAir(p.channel, 1);
        ZAR_CUE_STREAMS cue{};
        cue.In = int32_t(kIn);
        cue.Out = int32_t(kOut);
        cue.Start = int32_t(p.cue);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.Flags = ZAR_CUE_FLAG_LOOP;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[p.channel] = stream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        std::string wrong, tops;
        int wraps = 0, previous = -1;
        const int lo = std::min(topLine(kIn), topLine(kOut - 1)), hi = std::max(topLine(kIn), topLine(kOut - 1));
        for (uint32_t i = 0; i < 2 * (kOut - kIn) + 12; ++i) {
            const int parity = NextField();
            std::string judged;
            const int top = ScrollTopShown(Programme(parity), parity, kHeight, 11, &judged);
            if (wrong.empty() && !judged.empty()) wrong = "field " + std::to_string(i) + ": " + judged;
            if (wrong.empty() && (top < lo || top > hi))
                wrong = "field " + std::to_string(i) + ": top line " + std::to_string(top) + " outside the pass's " +
                        std::to_string(lo) + " ... " + std::to_string(hi);
            // Within a pass the scroll moves by one step a field; across the
            // wrap it goes back to the in point's line.
            if (wrong.empty() && previous >= 0 && top >= 0 && top != previous) {
                const int step = top - previous, way = topLine(1) - topLine(0);
                if (step == way) {
                    // on by one field
                } else if (top == topLine(kIn) || top == topLine(kIn + 1) || top == topLine(kIn + 2)) {
                    ++wraps;
                } else {
                    wrong = "field " + std::to_string(i) + ": from top line " + std::to_string(previous) + " to " +
                            std::to_string(top);
                }
            }
            if (i % 4 == 0 || top < 0) tops += " " + std::to_string(i) + ":" + std::to_string(top);
            previous = top;
        }
        Stop();
        EXPECT_EQ(wrong, "") << "tops:" << tops;
        EXPECT_GE(wraps, 1) << "the play looped; tops:" << tops;
        Remove(item);
    }
}

// A scroll after a still on one stream, played from a cue before the
// boundary: the scroll's content goes in once the channel has reached it,
// while the board already shows its nodes. From the first field that shows
// the scroll on, every field shows its lines in order at the line its
// motion gives, one step a field (the load must not put a field of other
// lines on air, nor move the picture back). Cued well before the boundary,
// one field before it and at it; both directions, both channels, the nodes
// timed by the slot flag or not.
TEST_F(GfxOnAir, AScrollReachedFromTheStillBeforeItRunsOnFieldForField)
{
    constexpr uint32_t kHeight = 2 * kBoardLines, kLead = 20, kJudged = 36;
    WriteBitmap("credits.bmp", 720, kHeight, ScrollPixel);
    WriteBitmap("bars.bmp", 720, kBoardLines, BarsPixel);
    const struct {
        uint32_t direction, channel, dveFlag, cue;
    } plays[] = {{1, 0, 0, 10}, {2, 1, 0, kLead - 1}, {1, 1, 1, kLead - 1}, {2, 0, 0, kLead}};
    for (const auto& p : plays) {
        SCOPED_TRACE(testing::Message() << "direction " << p.direction << ", channel " << p.channel << ", slot flag "
                                        << (p.dveFlag ? 0 : 1) << ", cued at " << p.cue << ", the scroll from " << kLead);
        const uint32_t bars = Still(0, "bars.bmp", kLead);
        Insert(bars, 0);
        Motion m("credits.bmp", p.direction);
        m.Put(kSpeed, 1);  // two field lines a field
        uint32_t item = 0, dve = 0;
        ASSERT_EQ(Create(false, m, &item, &dve), ZAR_OK);
        if (p.dveFlag) {
            ASSERT_EQ(ZarGfxItemSetDVEFlag(item, 1), ZAR_OK);
        }
        Insert(item, kLead);
        auto topLine = [&](uint32_t k) {
            const int moved = ScrollLineAt(k, 0, m.length, 2.0);
            return p.direction == 1 ? moved : int(kHeight - kBoardLines) - moved;
        };
        OnAir(p.channel, 1);
        Start(p.channel, int32_t(kLead + m.length), int32_t(p.cue));
        std::vector<int> tops;
        std::vector<std::string> judged;
        for (uint32_t i = 0; i < kJudged; ++i) {
            const int parity = NextField();
            std::string wrong;
            tops.push_back(ScrollTopShown(Programme(parity), parity, kHeight, 11, &wrong));
            judged.push_back(wrong);
        }
        Stop();
        std::string seen;
        for (int top : tops) seen += " " + std::to_string(top);
        // The scroll shows within a few fields of its start (its load goes
        // in once the channel has reached it) ...
        size_t first = 0;
        while (first < tops.size() && tops[first] < 0) ++first;
        ASSERT_LE(first, kLead - p.cue + kCueLag) << "tops:" << seen;
        uint32_t k = 0;
        while (k < m.length && topLine(k) != tops[first]) ++k;
        ASSERT_LT(k, m.length) << "tops:" << seen;
        // ... and from then on moves one step a field.
        std::string wrong;
        for (size_t i = first; i < tops.size() && wrong.empty(); ++i, ++k)
            if (tops[i] != topLine(k))
                wrong = "field " + std::to_string(i) + ": top line " + std::to_string(tops[i]) + ", wanted " +
                        std::to_string(topLine(k)) + (judged[i].empty() ? "" : " (" + judged[i] + ")");
        EXPECT_EQ(wrong, "") << "tops:" << seen;
        Remove(item);
        Remove(bars);
    }
}

// ---- Streams of several items, every field judged against a model ----

// The hand-overs' parameter space: the kinds an entry goes from and to
// (a still of a bitmap, of another bitmap or of the built-in pattern, a
// scroll, a scroll of another image, a crawl: 9 ordered pairs of kinds;
// wipes play on the mixer's stream, not on this one) x played once or
// looped (the wrap back to the first entry is a hand-over too; a pass of
// an odd count of fields wraps a field short) x cued at 0 or inside the
// first entry x direction (scroll 1, 2; crawl 4, 3) x channel 0, 1 x each
// entry's DVE flag (its nodes on their fields or two fields late: 4
// combinations a pair) x scroll height inside (972 lines) or beyond
// (1,944) the store's scroll ring x motion start 0 or 2 x still length
// (from 1 field). The pair tables take every ordered pair with loop and
// cue crossed, the pattern in every fourth row, and direction, channel,
// DVE flag and height from a two-level orthogonal array (every two of
// their levels meet); the edge tables below take short stills beside each
// kind and at each side of a wrap; the random sweep draws streams of 2 to
// 5 entries from the whole space. Every field of every play, from the
// first to the last, is judged against the model of the programme; a
// hand-over may spoil only the fields HandOverCost names for its kinds
// (the crawl's first two after a still or a scroll, no other), and each
// play ends with a plain still shown whole.
TEST_F(GfxStreams, PairsStartingWithAStillShowEveryFieldAsTheModel) { RunPairTable(Picture::kStill); }
TEST_F(GfxStreams, PairsStartingWithAScrollShowEveryFieldAsTheModel) { RunPairTable(Picture::kScroll); }
TEST_F(GfxStreams, PairsStartingWithACrawlShowEveryFieldAsTheModel) { RunPairTable(Picture::kCrawl); }

// Streams of 2 to 5 items drawn at random (kinds, images, directions, DVE
// flags, motion starts, heights, still lengths from 1 field, channel, loop
// and cue), every field judged against the model; four streams a seed,
// from a fixed list of seeds whose streams between them meet each kind
// before and after each other, short stills opening and closing looped
// passes, both channels, played once and looped, cued at 0 and inside,
// and scrolls beyond the store's ring. The seed is printed with every
// failure; ZAR_GFX_STREAM_SEED plays another (or repeats one).
TEST_F(GfxStreams, ARandomSweepOfStreamsShowsEveryFieldAsTheModel)
{
    for (const uint32_t seed : SweepSeeds("ZAR_GFX_STREAM_SEED", {843068727u, 1u, 4u})) {
        std::mt19937 random(seed);
        auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
        for (int round = 0; round < 4; ++round) {
            StreamPlay play;
            const uint32_t count = 2 + pick(4);
            for (uint32_t i = 0; i < count; ++i) {
                StreamItem s;
                s.kind = Picture::Kind(1 + pick(3));
                s.image = int(pick(s.kind == Picture::kStill ? 3 : 2));
                s.second = pick(2) == 1;
                s.dveFlag = pick(2) == 1;
                s.tall = s.kind == Picture::kScroll && pick(3) == 0;
                s.motionStart = s.kind == Picture::kStill ? 0 : pick(3);
                // A still of 1 to 3 fields, shorter than the hold of an early
                // load, now and then.
                s.length = s.kind == Picture::kStill && pick(4) == 0 ? 1 + pick(3) : 6 + pick(10);
                play.items.push_back(s);
            }
            play.channel = pick(2);
            play.loop = pick(2) == 1;
            play.start = pick(2) == 0 ? 0 : 1 + pick(4);
            const std::string wrong = PlayAndJudge(play);
            EXPECT_EQ(wrong, "") << "seed " << seed << " (ZAR_GFX_STREAM_SEED), round " << round << ": " << Name(play);
        }
    }
}

// A still shorter than the hold of the early load of the still after it
// (1 or 2 fields; 3, the first length past the hold), between two items.
// Its parameter space: the item before it (a still, a scroll, a crawl) x
// its length (1, 2, 3) x its DVE flag x the item after it (a still of the
// first one's bitmap, the built-in pattern, a scroll) x channel x played
// once or looped. Every item before meets every length; the DVE flag, the
// channel, the item after and the loop go round across the rows.
TEST_F(GfxStreamEdges, AShortStillShowsForItsOwnFieldsOnly)
{
    std::vector<Case> cases;
    int row = 0;
    for (const Picture::Kind before : {Picture::kStill, Picture::kScroll, Picture::kCrawl})
        for (const uint32_t length : {1u, 2u, 3u}) {
            const StreamItem first = before == Picture::kStill ? StillOf(0, 12) : MotionOf(before);
            const StreamItem after = row % 3 == 2 ? MotionOf(Picture::kScroll) : StillOf(row % 3 == 0 ? 0 : 2, 12);
            cases.push_back({{first, StillOf(1, length, row % 2 == 1), after}, row % 4 == 3, uint32_t(row / 2 % 2)});
            ++row;
        }
    RunCases(cases);
}

// A stream of one still, looped, wraps onto the picture on air. Its
// parameter space: the image (a bitmap, the built-in pattern) x its length
// (1, 2, 12 fields) x its DVE flag x channel; four rows in which each two
// levels meet.
TEST_F(GfxStreamEdges, AStreamOfOneStillLoopedShowsItOnEveryPass)
{
    RunCases({
        {{StillOf(0, 12)}, true, 0},
        {{StillOf(2, 12, true)}, true, 1},
        {{StillOf(1, 2, true)}, true, 0},
        {{StillOf(2, 1)}, true, 1},
    });
}

// A short still at the wrap of a looped pass: its parameter space: the
// still first in the pass or last x its length (1, 2) x the items beside it
// (a still, a scroll, a crawl) x its DVE flag x channel. Each side of the
// wrap meets each neighbour kind; three items a pass.
TEST_F(GfxStreamEdges, AShortStillAtTheWrapOfALoopShowsEveryField)
{
    std::vector<Case> cases;
    int row = 0;
    for (const Picture::Kind beside : {Picture::kStill, Picture::kScroll, Picture::kCrawl})
        for (const bool lastInPass : {false, true}) {
            const StreamItem other = beside == Picture::kStill ? StillOf(0, 12) : MotionOf(beside, row % 3 == 1);
            const StreamItem middle = row % 2 == 0 ? MotionOf(Picture::kScroll) : StillOf(2, 6);
            const StreamItem shortStill = StillOf(1, 1 + uint32_t(row % 2), row % 3 == 2);
            Case c{{}, true, uint32_t(row / 2 % 2)};
            c.items = lastInPass ? std::vector<StreamItem>{other, middle, shortStill}
                                 : std::vector<StreamItem>{shortStill, other, middle};
            cases.push_back(c);
            ++row;
        }
    // As the review met it: a looped still of 2 fields then a scroll.
    cases.push_back({{StillOf(0, 2), MotionOf(Picture::kScroll)}, true, 0});
    RunCases(cases);
}

// A short still last in a looped pass that a motion item opens: at the
// wrap the motion item's first content goes into the store the still
// shows from, in the one field between the still's last field and the
// motion item's first. A pass of an odd count of fields goes back to the
// in point a field short (the board keeps the field parity), so that field
// lies one further past the in point than past the pass's end. Its
// parameter space: the item opening the pass (a scroll inside the store's
// ring, one beyond it, one in direction 2, a crawl) x the still's length
// (1, 2: the pass's count of fields even or odd) x the DVE flags of the
// opener and the still x a still between them or not x channel.
TEST_F(GfxStreamEdges, AShortStillBeforeTheWrapIntoAMotionItemShowsEveryField)
{
    StreamItem tall = MotionOf(Picture::kScroll), down = MotionOf(Picture::kScroll, true);
    tall.tall = true;
    down.second = true;
    RunCases({
        {{MotionOf(Picture::kScroll), StillOf(1, 2)}, true, 1},
        {{MotionOf(Picture::kScroll, true), StillOf(1, 1)}, true, 0},
        {{tall, StillOf(2, 2, true)}, true, 0},
        {{down, StillOf(0, 2)}, true, 1},
        {{MotionOf(Picture::kCrawl), StillOf(1, 2)}, true, 0},
        {{MotionOf(Picture::kCrawl, true), StillOf(2, 6), StillOf(1, 2, true)}, true, 1},
    });
}

// A looped pass that opens with a still of one or two fields after an item
// that ends it, both playing their nodes on their fields: the board takes
// the pass's first node a field late when a node of the pass before is
// still queued at the wrap (an odd pass goes back a field short), and the
// nodes behind it follow one a field, so each hand-over of the new pass
// comes as late until a gap between nodes lets the queue catch up; a
// short opener also hands over within a field or two of a wrap to an in
// point at 0. Its parameter space: the item ending the pass (a scroll in
// either direction, a still, a crawl) x its DVE flag x the opener's length
// (1, 2: the pass even or odd) x what follows the opener (a scroll, a
// still, a crawl) x the in point (0, or after a first item the pass leaves
// out) x channel.
TEST_F(GfxStreamEdges, AShortStillOpeningALoopAfterAnItemShowsEveryField)
{
    StreamItem down = MotionOf(Picture::kScroll, true);
    down.second = true;
    down.image = 1;
    RunCases({
        {{StillOf(2, 1, true), down}, true, 0},
        {{StillOf(0, 1, true), MotionOf(Picture::kScroll, true)}, true, 1},
        {{StillOf(0, 2, true), MotionOf(Picture::kScroll, true)}, true, 1},
        {{StillOf(0, 1, true), MotionOf(Picture::kScroll, true), MotionOf(Picture::kScroll, true)}, true, 1},
        {{StillOf(0, 1, true), MotionOf(Picture::kCrawl, true), MotionOf(Picture::kScroll, true)}, true, 1},
        // Two stills of two fields (as the sweep met it), and with a scroll
        // and a still of the pattern after them.
        {{StillOf(0, 2, true), StillOf(1, 2, true)}, true, 0},
        {{StillOf(1, 2, true), StillOf(0, 2, true), MotionOf(Picture::kScroll, true)}, true, 1},
        {{StillOf(0, 1, true), StillOf(2, 2, true), StillOf(1, 12, true)}, true, 0},
        // A pass ending with an item that plays its nodes late, or a crawl.
        {{StillOf(0, 1, true), MotionOf(Picture::kScroll)}, true, 0},
        {{StillOf(1, 2, true), MotionOf(Picture::kCrawl, true)}, true, 1},
        // A pass cut from a longer stream: its in point after the first item.
        {{StillOf(0, 12), StillOf(1, 1, true), MotionOf(Picture::kScroll, true)}, true, 0, 12, 12},
        {{StillOf(0, 11), StillOf(2, 2, true), StillOf(1, 2, true), MotionOf(Picture::kScroll, true)}, true, 1, 11, 11},
    });
}

// A self-timed play whose count of positions leaves one out (cued at an
// odd position, or wrapping to an odd in point at an even out point): the
// board still takes one node a field, so the nodes come a field behind
// their positions until a gap between them, and the next entry's content
// must go in a field later than the position word alone says. A scroll
// after a short still shares the still's lines: loaded by the position
// alone it would show on the still's last field. Which buffer the still
// takes follows the store shown at the cue, so both are played; the
// parameter space: the stores' mode at the cue (1, 2) x how the pass
// begins (an odd in point at an even out point, looped; an odd cue, once;
// an even in point, whose count leaves nothing out) x channel.
TEST_F(GfxStreamEdges, AStillBeforeAScrollShowsItsLastFieldAfterAPositionLeftOut)
{
    const StreamItem scroll = MotionOf(Picture::kScroll, true);
    RunCases({
        {{StillOf(0, 11), StillOf(2, 2, true), StillOf(1, 2, true), scroll}, true, 1, 11, 11, 0, 2},
        {{StillOf(0, 11), StillOf(2, 2, true), StillOf(1, 2, true), scroll}, true, 0, 11, 11, 0, 1},
        // Cued at an odd position, once: stills of two fields in a row keep
        // the nodes behind until the scroll, past the fields before the
        // judge's first look.
        {{StillOf(0, 11), StillOf(2, 2, true), StillOf(1, 2, true), StillOf(2, 2, true), StillOf(1, 2, true),
          StillOf(2, 2, true), StillOf(1, 2, true), scroll},
         false, 0, 11, 0, 0, 2},
        {{StillOf(0, 11), StillOf(2, 2, true), StillOf(1, 2, true), StillOf(2, 2, true), StillOf(1, 2, true),
          StillOf(2, 2, true), StillOf(1, 2, true), scroll},
         false, 1, 11, 0, 0, 1},
        {{StillOf(0, 12), StillOf(2, 2, true), StillOf(1, 2, true), scroll}, true, 1, 12, 12, 0, 2},
    });
}

// A crawl after a crawl of the same band leaves out the erase only while
// the store holds nothing but that band: the board counts every load into
// the store and every erase of it, whoever makes them. The parameter space:
// what comes between the two crawls (nothing; an application's still
// loaded, not shown, through the library's export in this process; the
// same from another process, which reaches the board alike and so is not
// played apart) x channel; then the next ordinary use, a plain still. The
// second crawl shows the matte around its band on every field of its own.
TEST_F(GfxStreamEdges, ACrawlAfterACrawlShowsTheMatteAfterAnApplicationsLoad)
{
    struct Row {
        bool appLoads;
        uint32_t channel;
    };
    for (const Row row : {Row{false, 0}, Row{true, 0}, Row{true, 1}}) {
        const bool appLoads = row.appLoads;
        const uint32_t channel = row.channel;
        StreamItem a = MotionOf(Picture::kCrawl), b = MotionOf(Picture::kCrawl);
        const uint32_t first = Make(a), second = Make(b);
        ASSERT_NE(first, kNone);
        ASSERT_NE(second, kNone);
        Insert(first, 0);
        Insert(second, a.length);
        OnAir(channel, 1);
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(a.length + b.length);
        cue.Start = 0;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[channel] = stream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        std::vector<uint32_t> notMatte;
        for (uint32_t i = 0; i < a.length + b.length - 4; ++i) {
            if (appLoads && i == a.length / 2) {
                const std::string name = MachinePath("ramp.bmp");
                ZAR_GFX_LOAD_IMAGE load{};
                load.Words[0] = 0;  // a file by name
                load.Words[2] = channel;
                load.Words[3] = Address(name.c_str());
                load.Words[4] = 0;  // not shown
                EXPECT_EQ(ZarGfxLoadImage(board_, &load), ZAR_OK);
            }
            const int parity = NextField();
            const sim::VideoField& f = Programme(parity);
            if (i >= a.length + 8 &&
                !(Near(f, 20, 360, Bt601(kMatte), 2) && Near(f, kFieldLines - 20, 360, Bt601(kMatte), 2)))
                notMatte.push_back(i);
        }
        Stop();
        Remove(first);
        Remove(second);
        std::string list;
        for (uint32_t i : notMatte) list += " " + std::to_string(i);
        EXPECT_TRUE(notMatte.empty()) << (appLoads ? "after the application's load" : "alone") << ", channel "
                                      << channel << ", crawl fields " << a.length << " + " << b.length
                                      << "; not matte at fields:" << list;
        EXPECT_EQ(PlainStillShown(channel), "");
    }
}
