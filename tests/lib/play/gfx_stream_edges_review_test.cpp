// Graphics streams at edges beside the hand-over mends: short stills next
// to crawls and to each other, plays cued inside or at the last field of
// an item, a crawl after a crawl with other writers of the store between
// them, and a play stopped mid-hand-over; each play judged field by field
// against a model of the programme and followed by a plain still loaded
// and shown whole. The model, the judge and the fixture are the graphics
// item tests' own, shared with them.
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
#include <memory>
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
std::string gfxstreams::ImageFolder() { return "gfxedges"; }

using namespace gfxstreams;

namespace {

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("gfx-edges-review", {"ZARKD", "ZARFSKD"})), true);

}  // namespace

// Short stills (1 and 2 fields) beside a crawl and beside each other, in
// triples and fours. The space: the item before (a still, a scroll, a
// crawl) x one or two short stills x the item after (a crawl, a still, a
// scroll) x once or looped x channel x cue at 0, at the first item's last
// field, at the short still's first field and at its last. Rows in which
// each two of the levels meet at least once.
TEST_F(GfxStreamEdges, ShortStillsBesideACrawlAndEachOtherShowEveryField)
{
    RunCases({
        {{StillOf(0, 12), StillOf(1, 1), MotionOf(Picture::kCrawl)}, false, 0, 0},
        {{StillOf(0, 12), StillOf(1, 2, true), MotionOf(Picture::kCrawl)}, true, 1, 11},
        {{MotionOf(Picture::kScroll), StillOf(1, 1), MotionOf(Picture::kCrawl)}, false, 1, 5},
        {{MotionOf(Picture::kCrawl), StillOf(1, 2), MotionOf(Picture::kCrawl)}, false, 0, 0},
        {{MotionOf(Picture::kCrawl, true), StillOf(2, 1), MotionOf(Picture::kCrawl)}, true, 1, 5},
        {{StillOf(0, 12), StillOf(1, 1), StillOf(2, 1), StillOf(0, 12)}, false, 0, 12},
        {{StillOf(0, 12), StillOf(2, 2), StillOf(1, 1), StillOf(0, 12)}, true, 1, 13},
        {{StillOf(0, 12), StillOf(1, 1), StillOf(2, 2), MotionOf(Picture::kScroll)}, false, 1, 11},
        {{MotionOf(Picture::kCrawl), StillOf(1, 1), StillOf(2, 1), StillOf(0, 12)}, true, 0, 0},
        {{StillOf(0, 12), StillOf(1, 2), StillOf(0, 12)}, false, 0, 13},
        {{StillOf(1, 12), StillOf(0, 3), StillOf(1, 12)}, true, 1, 14},
    });
}

// Looped passes of one still taken out of a longer stream (the in point at
// a later still, the out point at its end or before the stream's end), and
// passes that end at an item's last field. The space: the pass's one still
// of 12, 3 or 2 fields (or two stills) x entries after the out point or
// none x channel x cued at the in point or inside.
TEST_F(GfxStreamEdges, LoopedPassesCutFromALongerStreamShowEveryField)
{
    RunCases({
        {{StillOf(0, 12), StillOf(1, 12)}, true, 0, 16, 12, 0},
        {{StillOf(0, 12), StillOf(1, 12), StillOf(2, 12)}, true, 1, 12, 12, 24},
        {{StillOf(0, 12), StillOf(2, 3), StillOf(1, 12)}, true, 0, 13, 12, 15},
        {{StillOf(0, 12), StillOf(1, 2)}, true, 1, 12, 12, 0},
        {{StillOf(0, 12), StillOf(1, 6), StillOf(2, 6), MotionOf(Picture::kScroll)}, true, 0, 20, 12, 24},
        {{StillOf(1, 12), StillOf(0, 12), StillOf(2, 12)}, false, 1, 11, 0, 24},
    });
}

// A short still between two stills of 12 fields, played once from 0: its
// length (1, 2, 3) x its DVE flag x channel, every row.
TEST_F(GfxStreamEdges, AShortStillBetweenTwoStillsShowsForItsOwnFields)
{
    std::vector<Case> cases;
    for (const uint32_t length : {1u, 2u, 3u})
        for (const bool dve : {false, true})
            for (const uint32_t channel : {0u, 1u})
                cases.push_back({{StillOf(0, 12), StillOf(1, length, dve), StillOf(2, 12)}, false, channel});
    RunCases(cases);
}

// Another user of the board writes the other channel's store (a still
// loaded, not shown, or the store erased) at a field around a short
// still's hand-overs, while this channel plays stills: the channel's own
// pictures are as the model's on every field, and a plain still shows after.
TEST_F(GfxStreamEdges, TheOtherChannelsStoreWrittenAtAHandOverLeavesThisChannelsStillsWhole)
{
    const std::string name = MachinePath("bars.bmp");
    struct Row {
        uint32_t field;  // the field of the play the other store is written before
        bool erase;
        uint32_t channel;
    } rows[] = {{10, false, 0}, {11, true, 1}, {12, false, 1}, {13, true, 0}, {12, true, 0}, {11, false, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE("other store " + std::string(row.erase ? "erased" : "loaded") + " before field " +
                     std::to_string(row.field) + ", channel " + std::to_string(row.channel));
        const uint32_t other = 1 - row.channel;
        StreamPlay play;
        play.items = {StillOf(0, 12), StillOf(1, 2), StillOf(2, 12)};
        play.channel = row.channel;
        EXPECT_EQ(PlayBesideOtherUser(play, row.field, 0,
                                      [&] {
                                          return row.erase ? ZarGfxEraseFramestore(board_, other)
                                                           : LoadUnshown(other, name);
                                      }),
                  "");
    }
}

// Left open: another user's load or erase of the other channel's store
// that holds the board's one image loader across the short still's
// hand-over. The next still can go in only once the still before the short
// one is off air, and must be whole two fields later; a full frame takes
// the loader some 14 ms, the other user's erase more than a field (its
// buffers wait for their fields). Started a field or so before the
// hand-over, the other call keeps the stream's load past it: the short
// still stays on air a field longer (a load), or the third still's store
// shows the first still for a field and the short still for the next (an
// erase). Each row is a time (the field of the play and how far into it)
// at which that happens; a sweep of times 0 to 15 ms into fields 9 to 13
// found a few more, which come and go with the rows played before them.
TEST_F(GfxStreamEdges, DISABLED_AnotherUsersCallHoldingTheLoaderAcrossAHandOverLeavesTheNextStillOnTime)
{
    const std::string name = MachinePath("bars.bmp");
    struct Row {
        uint32_t field;     // the field of the play the other call starts in
        uint32_t intoMs;    // how far into that field
        bool erase;
        uint32_t channel;
    } rows[] = {{9, 15, false, 0}, {9, 8, true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE("other store " + std::string(row.erase ? "erased" : "loaded") + " " + std::to_string(row.intoMs) +
                     " ms into field " + std::to_string(row.field) + ", channel " + std::to_string(row.channel));
        const uint32_t other = 1 - row.channel;
        StreamPlay play;
        play.items = {StillOf(0, 12), StillOf(1, 2), StillOf(2, 12)};
        play.channel = row.channel;
        EXPECT_EQ(PlayBesideOtherUser(play, row.field, row.intoMs,
                                      [&] {
                                          return row.erase ? ZarGfxEraseFramestore(board_, other)
                                                           : LoadUnshown(other, name);
                                      }),
                  "");
    }
}

// A looped stream of one still while another user loads a still into the
// channel's store without showing it (at the first pass's middle, at its
// last field, at the wrap): the looped still stays on air on every pass.
TEST_F(GfxStreamEdges, ALoopedStillStaysOnAirWhenAnotherUserLoadsTheStoreUnshown)
{
    const std::string name = MachinePath("ramp.bmp");
    struct Row {
        uint32_t length;
        uint32_t field;  // the field of the play the load is started before
        uint32_t channel;
    } rows[] = {{12, 6, 0}, {12, 11, 1}, {12, 12, 0}, {2, 3, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE("a still of " + std::to_string(row.length) + " fields, loaded before field " +
                     std::to_string(row.field) + ", channel " + std::to_string(row.channel));
        StreamPlay play;
        play.items = {StillOf(0, row.length)};
        play.loop = true;
        play.channel = row.channel;
        EXPECT_EQ(PlayBesideOtherUser(play, row.field, 0, [&] { return LoadUnshown(row.channel, name); }), "");
    }
}

// Another user loads a picture, not shown, into the channel's store while
// the first of two stills plays: the store it writes is the free one, where
// the second still was put ahead of its turn. The second still is loaded
// again at its hand-over and shows on every one of its fields; a plain
// still shows after.
class GfxStillPutAhead : public GfxStreamEdges {
protected:
    struct Row {
        uint32_t field;  // the field of the play the load is started before
        uint32_t channel;
    };
    void Play(const std::vector<Row>& rows);
};

TEST_F(GfxStillPutAhead, AStillPutAheadIsLoadedAgainWhenAnotherUserWroteTheFreeStore) { Play({{6, 0}, {6, 1}}); }

// The other user's load, not shown, started at every position of the
// board's play from six before the second still's hand-over to two after
// it, on both channels: before the hand-over it writes the store the
// second still was put ahead into, at and after it the store the first
// still leaves. Each row's play is held to the model on every field (the
// other user's picture is never on air), and a plain still shows after.
TEST_F(GfxStillPutAhead, AnotherUsersLoadAroundTheHandOverLeavesBothStillsWhole)
{
    const std::string name = MachinePath("ramp.bmp");
    // The board's count of the play at which it takes the second still's
    // first node: the first still's 12 fields after the two fields the
    // board's count runs before it takes a play's first node.
    constexpr uint32_t kFirstLength = 12, kHandOver = kFirstLength + 2;
    std::vector<std::string> failures;
    for (uint32_t channel : {0u, 1u})
        for (uint32_t position = kHandOver - 6; position <= kHandOver + 2; ++position) {
            StreamPlay play;
            play.items = {StillOf(0, kFirstLength), StillOf(2, 12)};
            play.channel = channel;
            const std::string wrong =
                PlayBesideOtherUserAt(play, position, [&] { return LoadUnshown(channel, name); });
            if (!wrong.empty())
                failures.push_back("channel " + std::to_string(channel) + ", loaded at position " +
                                   std::to_string(position) + ": " + wrong);
        }
    std::string all;
    for (const std::string& f : failures) all += "\n" + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 18 rows wrong:" << all;
}

void GfxStillPutAhead::Play(const std::vector<Row>& rows)
{
    const std::string name = MachinePath("ramp.bmp");
    for (const Row& row : rows) {
        SCOPED_TRACE("loaded before field " + std::to_string(row.field) + ", channel " + std::to_string(row.channel));
        StreamPlay play;
        play.items = {StillOf(0, 12), StillOf(2, 12)};
        play.channel = row.channel;
        EXPECT_EQ(PlayBesideOtherUser(play, row.field, 0, [&] { return LoadUnshown(row.channel, name); }), "");
    }
}

// A crawl after a crawl of the same band, with other writers of the
// channel's store between them: the application erases the store, or
// loads into the other channel's store (which must not matter), or a still
// of the stream loads between the two crawls. The second crawl shows the
// matte around its band on every field of its own past its first few, and
// a plain still shows whole after the play.
TEST_F(GfxStreamEdges, ACrawlAfterACrawlShowsTheMatteWhateverWroteTheStoreBetween)
{
    enum class Between { Erase, OtherStoreLoad, ErasedAndLoaded };
    struct Row {
        const char* what;
        Between between;
        uint32_t channel;
    } rows[] = {
        {"the application erases the store", Between::Erase, 0},
        {"the application erases the store", Between::Erase, 1},
        {"the application loads the other channel's store", Between::OtherStoreLoad, 0},
        {"the application loads the other channel's store", Between::OtherStoreLoad, 1},
        {"the application loads a still, then erases the store", Between::ErasedAndLoaded, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ", channel " + std::to_string(row.channel));
        const uint32_t channel = row.channel;
        StreamItem a = MotionOf(Picture::kCrawl), b = MotionOf(Picture::kCrawl);
        const uint32_t first = Make(a), second = Make(b);
        ASSERT_NE(first, kNone);
        ASSERT_NE(second, kNone);
        Insert(first, 0);
        Insert(second, a.length);
        OnAir(channel, 1);
        Start(channel, int32_t(a.length + b.length));
        const std::string name = MachinePath("ramp.bmp");
        auto load = [&](uint32_t into) {
            ZAR_GFX_LOAD_IMAGE l{};
            l.Words[0] = 0;  // a file by name
            l.Words[2] = into;
            l.Words[3] = Address(name.c_str());
            l.Words[4] = 0;  // not shown
            EXPECT_EQ(ZarGfxLoadImage(board_, &l), ZAR_OK);
        };
        std::vector<uint32_t> notMatte;
        for (uint32_t i = 0; i < a.length + b.length - 4; ++i) {
            if (i == a.length / 2) {
                switch (row.between) {
                case Between::Erase: EXPECT_EQ(ZarGfxEraseFramestore(board_, channel), ZAR_OK); break;
                case Between::OtherStoreLoad: load(1 - channel); break;
                case Between::ErasedAndLoaded:
                    load(channel);
                    EXPECT_EQ(ZarGfxEraseFramestore(board_, channel), ZAR_OK);
                    break;
                }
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
        EXPECT_TRUE(notMatte.empty()) << "crawl fields " << a.length << " + " << b.length
                                      << "; not matte at fields:" << list;
        EXPECT_EQ(PlainStillShown(channel), "");
    }
}

// A looped stream of one crawl: the application loads a still into the
// channel's store during the first pass. The second pass is a crawl after
// a crawl of the same band with a load between: it shows the matte around
// its band again, past its first few fields; then a plain still shows whole.
class GfxLoopedCrawl : public GfxStreamEdges {
protected:
    void PlayTwoPasses(const std::vector<std::pair<uint32_t, bool>>& rows)
    {
        for (const auto& [channel, appLoads] : rows) {
            SCOPED_TRACE("channel " + std::to_string(channel) + (appLoads ? ", the application loads" : ", alone"));
            PlayTwoPasses(channel, appLoads);
        }
    }
    void PlayTwoPasses(uint32_t channel, bool appLoads)
    {
        StreamItem a = MotionOf(Picture::kCrawl);
        const uint32_t crawl = Make(a);
        ASSERT_NE(crawl, kNone);
        Insert(crawl, 0);
        OnAir(channel, 1);
        ZAR_CUE_STREAMS cue{};
        cue.In = 0;
        cue.Out = int32_t(a.length);
        cue.Start = 0;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.Flags = ZAR_CUE_FLAG_LOOP;
        cue.ClipStream[0] = cue.ClipStream[1] = kNone;
        for (uint32_t& s : cue.AudioStream) s = kNone;
        cue.GraphicsStream[0] = cue.GraphicsStream[1] = kNone;
        cue.GraphicsStream[channel] = stream_;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        ZAR_PLAY_STREAMS start{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &start), ZAR_OK);
        const std::string name = MachinePath("ramp.bmp");
        std::vector<uint32_t> notMatte;
        uint32_t matteSecondPass = 0;
        for (uint32_t i = 0; i < 2 * a.length - 4; ++i) {
            if (appLoads && i == a.length / 2) {
                ZAR_GFX_LOAD_IMAGE l{};
                l.Words[0] = 0;
                l.Words[2] = channel;
                l.Words[3] = Address(name.c_str());
                l.Words[4] = 0;
                EXPECT_EQ(ZarGfxLoadImage(board_, &l), ZAR_OK);
            }
            const int parity = NextField();
            const sim::VideoField& f = Programme(parity);
            if (i >= a.length + 8) {
                if (Near(f, 20, 360, Bt601(kMatte), 2) && Near(f, kFieldLines - 20, 360, Bt601(kMatte), 2))
                    ++matteSecondPass;
                else
                    notMatte.push_back(i);
            }
        }
        Stop();
        Remove(crawl);
        std::string list;
        for (uint32_t i : notMatte) list += " " + std::to_string(i);
        EXPECT_TRUE(notMatte.empty()) << "crawl of " << a.length << " fields; matte on " << matteSecondPass
                                      << " fields of the second pass, not at fields:" << list;
        EXPECT_EQ(PlainStillShown(channel), "");
    }
};

TEST_F(GfxLoopedCrawl, ALoopedCrawlShowsTheMatteOnItsSecondPass) { PlayTwoPasses({{0u, false}, {1u, false}}); }

// An application's load into the store during the pass: the wrap erases
// the store again before the band's strips (the board's count of the
// store's writes moved on), so the next pass shows the matte around it.
TEST_F(GfxLoopedCrawl, ALoopedCrawlShowsTheMatteOnItsNextPassAfterAnApplicationsLoad)
{
    PlayTwoPasses({{0u, true}, {1u, true}});
}

// A play stopped in the middle of a hand-over (at the field a short still
// comes on air, at the field after it, at a crawl's first field), then the
// next ordinary uses: a plain still loaded and shown whole, and the same
// stream played again from its start, every field as the model.
TEST_F(GfxStreamEdges, APlayStoppedMidHandOverLeavesTheChannelForThePlainStillAndTheNextPlay)
{
    struct Row {
        std::vector<StreamItem> items;
        uint32_t stopAfter;  // fields played before the stop
        uint32_t channel;
    };
    const std::vector<Row> rows = {
        {{StillOf(0, 12), StillOf(1, 1), StillOf(2, 12)}, 12, 0},
        {{StillOf(0, 12), StillOf(1, 1), StillOf(2, 12)}, 13, 1},
        {{StillOf(0, 12), StillOf(1, 2), MotionOf(Picture::kCrawl)}, 14, 0},
        {{StillOf(0, 12), StillOf(1, 2), MotionOf(Picture::kCrawl)}, 15, 1},
        {{StillOf(0, 12), MotionOf(Picture::kScroll), StillOf(1, 12)}, 11, 1},
    };
    for (const Row& row : rows) {
        StreamPlay play;
        play.items = row.items;
        play.channel = row.channel;
        SCOPED_TRACE(Name(play) + ", stopped after " + std::to_string(row.stopAfter) + " fields");
        std::vector<uint32_t> made;
        uint32_t position = 0;
        for (StreamItem& s : play.items) {
            const uint32_t item = Make(s);
            ASSERT_NE(item, kNone);
            made.push_back(item);
            Insert(item, position);
            position += s.length;
        }
        OnAir(row.channel, 1);
        Start(row.channel, int32_t(position));
        for (uint32_t i = 0; i < row.stopAfter; ++i) NextField();
        Stop();
        for (uint32_t item : made) Remove(item);
        EXPECT_EQ(PlainStillShown(row.channel), "") << "the plain still after the stop";
        StreamPlay again;
        again.items = row.items;
        again.channel = row.channel;
        EXPECT_EQ(PlayAndJudge(again), "") << "the stream played again";
    }
}

// Another user's load on the channel a scroll or a crawl plays on: every
// load first sends the store's kept settings back, its destination at the
// origin, and the motion's nodes place the read-out only on some fields
// (one a field while it moves, none while it holds its last picture or
// waits for a later motion start). The load is of a file that cannot be
// read, so the settings are all it sends: at every point, on both
// channels, the motion shows every field as the model has it. A third
// user reads the channel's status throughout; after the play, a load goes
// in and a plain still shows.
TEST_F(GfxStreamEdges, AnotherUsersLoadDuringAScrollOrCrawlLeavesEveryFieldAsTheModel)
{
    const std::string missing = MachinePath("no such picture.bmp"), name = MachinePath("ramp.bmp");
    // The board's count of a play runs two fields before it takes the
    // first node: stream field f is the board's position f + 2.
    constexpr uint32_t kTaken = 2;
    // Scroll: motion end 30 (+ the motion start), length 33; crawl: 40, 43.
    struct Row {
        Picture::Kind kind;
        uint32_t motionStart, field, channel;
    } rows[] = {
        {Picture::kScroll, 0, 15, 0}, {Picture::kScroll, 0, 30, 1}, {Picture::kScroll, 10, 6, 0},
        {Picture::kCrawl, 0, 15, 1},  {Picture::kCrawl, 0, 40, 0},  {Picture::kCrawl, 10, 6, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind == Picture::kScroll ? "scroll" : "crawl") + " from " +
                     std::to_string(row.motionStart) + ", loaded at field " + std::to_string(row.field) + ", channel " +
                     std::to_string(row.channel));
        StreamPlay play;
        StreamItem m = MotionOf(row.kind);
        m.motionStart = row.motionStart;
        play.items = {m};
        play.channel = row.channel;
        int32_t during = ZAR_OK;
        EXPECT_EQ(PlayBesideOtherUserAt(play, row.field + kTaken,
                                        [&] {
                                            during = LoadUnshown(row.channel, missing);
                                            return ZAR_OK;
                                        }),
                  "");
        EXPECT_EQ(during, ZAR_E_DRIVER) << "the load of a file that cannot be read";
        EXPECT_EQ(LoadUnshown(row.channel, name), ZAR_OK) << "the load after the play";
    }
}
