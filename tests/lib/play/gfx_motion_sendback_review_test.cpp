// Another user's image load beside a scroll or a crawl on the same
// channel: every load first sends the store's kept settings back with the
// destination cleared. The load here is of a file that cannot be read, so
// the settings are all it sends. Each play is judged field by field against
// the stream model, a third user reads the channel's status throughout,
// and after each play the next ordinary uses follow: a plain still loaded
// and shown whole, then a plain crawl played and judged.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/gfx_stream_model.h"

// The images of this program go to a folder of its own.
std::string gfxstreams::ImageFolder() { return "gfxsendback"; }

using namespace gfxstreams;

namespace {

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("gfx-sendback-review", {"ZARKD", "ZARFSKD"})), true);

// The board's count of a play runs two fields before it takes the first
// node: stream field f is the board's position f + 2.
constexpr uint32_t kTaken = 2;

}  // namespace

class GfxMotionSendBack : public GfxStreamEdges {
protected:
    struct Row {
        std::vector<StreamItem> items;
        uint32_t position;  // the board's count of the play at which the other user loads
        uint32_t channel;
    };
    // Plays each row beside the other user, then the next ordinary uses.
    // The failures of all rows, one a line; empty when every row held.
    std::string PlayRows(std::vector<Row> rows)
    {
        const std::string missing = MachinePath("no such picture.bmp");
        std::string failures;
        for (Row& row : rows) {
            StreamPlay play;
            play.items = row.items;
            play.channel = row.channel;
            const std::string name = Name(play) + ", loaded at position " + std::to_string(row.position);
            int32_t during = ZAR_OK;
            auto load = [&] {
                during = LoadUnshown(row.channel, missing);
                return ZAR_OK;
            };
            std::string wrong = row.position < kFirstLook ? PlayWithUserFromTheCue(play, row.position, load)
                                                          : PlayBesideOtherUserAt(play, row.position, load);
            if (during != ZAR_E_DRIVER) wrong += "; the unreadable file's load gave " + std::to_string(during);
            StreamPlay crawl;
            crawl.items = {MotionOf(Picture::kCrawl)};
            crawl.channel = row.channel;
            const std::string next = PlayAndJudge(crawl);
            if (!next.empty()) wrong += "; the plain crawl after it: " + next;
            if (!wrong.empty()) failures += "\n" + name + ": " + wrong;
        }
        return failures;
    }
    // The board's count of a play when the test first runs a field of it:
    // the cue and the play's start take the fields before.
    static constexpr uint32_t kFirstLook = 6;
    // As PlayBesideOtherUserAt, for a position the board reaches while the
    // play is being started: the other user looks at the channel's status
    // from before the cue. The fields before the test's first look are not
    // judged; those after are.
    std::string PlayWithUserFromTheCue(StreamPlay& play, uint32_t position, std::function<int32_t()> call)
    {
        uint32_t reachedAt = 0xFFFFFFFF;
        std::atomic<bool> ended{false};
        OtherUser user([&]() -> int32_t {
            ZAR_CHANNEL_CONTEXT context(connection_, kStatusChannelA + play.channel);
            while (!ended) {
                if (context.QueryStatus() && context.StatusWord(kStatusStateWord) == kStatusPlaying &&
                    context.StatusWord(kStatusPositionWord) >= position) {
                    reachedAt = context.StatusWord(kStatusPositionWord);
                    return call();
                }
                Sleep(1);
            }
            return -1;
        });
        std::string wrong = PlayAndJudge(play);
        ended = true;
        if (user.Join() != ZAR_OK) wrong += "; the other user's call was never made";
        if (reachedAt != position)
            wrong += "; the other user's call was made at position " + std::to_string(reachedAt) + ", not " +
                     std::to_string(position);
        return wrong;
    }
    static StreamItem Second(StreamItem s)
    {
        s.second = true;
        return s;
    }
    static StreamItem From(StreamItem s, uint32_t motionStart)
    {
        s.motionStart = motionStart;
        return s;
    }
};

// Before the board takes the play's first node (position 1: its status
// reads playing from there), at
// that node and the one after: the channel shows what the cue put there, a
// crawl from its right end (its first column is not 0) or a scroll from
// its bottom, until the motion's nodes move it. Rows: the motion (a crawl
// growing or shrinking, a scroll down or up, one with a later motion
// start) x the position x channel.
TEST_F(GfxMotionSendBack, FromTheCueToTheFirstNodesTheMotionIsTheModels)
{
    const StreamItem crawl = MotionOf(Picture::kCrawl), scroll = MotionOf(Picture::kScroll);
    EXPECT_EQ(PlayRows({
                  {{Second(crawl)}, 1, 0},
                  {{Second(crawl)}, 2, 1},
                  {{Second(scroll)}, 1, 1},
                  {{Second(scroll)}, 2, 0},
                  {{From(Second(crawl), 6)}, 1, 0},
                  {{From(Second(scroll), 6)}, 3, 1},
                  {{crawl}, 2, 1},
                  {{scroll}, 3, 0},
              }),
              "");
}

// Around the hand-over out of a scroll or a crawl into the next item (a
// still, a crawl, a scroll): the motion's last moving field, its held
// picture, the hold node's field, the next item's first field and the one
// after. Rows: the pair x the field x channel, each pair's fields spread
// over both channels and both parities.
TEST_F(GfxMotionSendBack, AroundTheHandOverOutOfAMotionEveryFieldIsTheModels)
{
    const StreamItem crawl = MotionOf(Picture::kCrawl), scroll = MotionOf(Picture::kScroll);
    // Scroll: motion end 30, length 33; crawl: motion end 40, length 43.
    std::vector<Row> rows;
    struct Pair {
        StreamItem first, next;
        uint32_t motionEnd, length;
    } pairs[] = {
        {scroll, StillOf(0, 12), 30, 33},
        {crawl, StillOf(1, 12), 40, 43},
        {Second(scroll), MotionOf(Picture::kCrawl), 30, 33},
        {Second(crawl), MotionOf(Picture::kScroll), 40, 43},
        {crawl, Second(crawl), 40, 43},
    };
    uint32_t channel = 0;
    for (const Pair& p : pairs)
        for (const uint32_t field : {p.motionEnd - 1, p.motionEnd, p.length - 1, p.length, p.length + 1}) {
            rows.push_back({{p.first, p.next}, field + kTaken, channel});
            channel ^= 1;
        }
    EXPECT_EQ(PlayRows(rows), "");
}

// Into a motion from a still: the still's last field, the motion's first
// node, its first moving field after a later motion start.
TEST_F(GfxMotionSendBack, IntoAMotionFromAStillEveryFieldIsTheModels)
{
    const StreamItem crawl = MotionOf(Picture::kCrawl), scroll = MotionOf(Picture::kScroll);
    EXPECT_EQ(PlayRows({
                  {{StillOf(0, 12), Second(crawl)}, 11 + kTaken, 0},
                  {{StillOf(0, 12), Second(crawl)}, 12 + kTaken, 1},
                  {{StillOf(1, 12), From(scroll, 4)}, 13 + kTaken, 0},
                  {{StillOf(1, 12), From(Second(scroll), 4)}, 16 + kTaken, 1},
              }),
              "");
}

// A motion whose start is later than its first field, entered from a
// motion: between its first node and its motion start the channel holds
// its first picture, which the item's own load (the scroll's settings
// block, the crawl's) puts in place while the outgoing motion's nodes no
// longer come. Played alone, and beside the other user in that wait.
TEST_F(GfxMotionSendBack, AMotionWithALaterStartAfterAMotionHoldsItsFirstPicture)
{
    const StreamItem crawl = MotionOf(Picture::kCrawl), scroll = MotionOf(Picture::kScroll);
    RunCases({
        {{crawl, From(scroll, 8)}, false, 0},
        {{Second(crawl), From(Second(scroll), 8)}, false, 1},
        {{scroll, From(Second(scroll), 8)}, false, 1},
        {{Second(scroll), From(Second(crawl), 8)}, false, 0},
        {{StillOf(0, 12), From(Second(scroll), 8)}, false, 0},
    });
    EXPECT_EQ(PlayRows({
                  {{crawl, From(scroll, 8)}, 43 + 4 + kTaken, 1},
                  {{scroll, From(Second(scroll), 8)}, 33 + 5 + kTaken, 0},
                  {{Second(scroll), From(Second(crawl), 8)}, 33 + 4 + kTaken, 1},
              }),
              "");
}

// A looped motion: the other user's settings come at the pass's last
// fields, at the wrap and in the next pass's first fields (counted from the
// test's first look at the play, a few fields after its start), where the
// motion goes back to its first picture and, with a later motion start,
// holds it until the motion starts again. Every field of both passes is
// the model's, and the plain still and the plain crawl follow.
TEST_F(GfxMotionSendBack, ALoopedMotionKeepsEveryFieldAcrossTheWrap)
{
    const std::string missing = MachinePath("no such picture.bmp");
    const StreamItem crawl = MotionOf(Picture::kCrawl), scroll = MotionOf(Picture::kScroll);
    struct LoopRow {
        StreamItem motion;
        uint32_t length;  // the item's fields (scroll 33, crawl 43, + a later motion start)
        int fromEnd;      // the test's field of the call, from the pass's end
        uint32_t channel;
    } rows[] = {
        {scroll, 33, -7, 0},
        {scroll, 33, -5, 1},
        {From(Second(scroll), 6), 39, -4, 0},
        {From(Second(scroll), 6), 39, -2, 1},
        {Second(crawl), 43, -6, 1},
        {crawl, 43, -3, 0},
        {From(crawl, 6), 49, -1, 1},
        {From(Second(crawl), 6), 49, 1, 0},
    };
    std::string failures;
    for (const LoopRow& row : rows) {
        StreamPlay play;
        play.items = {row.motion};
        play.loop = true;
        play.channel = row.channel;
        const uint32_t field = uint32_t(int(row.length) + row.fromEnd);
        int32_t during = ZAR_OK;
        std::string wrong = PlayBesideOtherUser(play, field, 0, [&] {
            during = LoadUnshown(row.channel, missing);
            return ZAR_OK;
        });
        if (during != ZAR_E_DRIVER) wrong += "; the unreadable file's load gave " + std::to_string(during);
        StreamPlay next;
        next.items = {crawl};
        next.channel = row.channel;
        const std::string after = PlayAndJudge(next);
        if (!after.empty()) wrong += "; the plain crawl after it: " + after;
        if (!wrong.empty())
            failures += "\n" + Name(play) + ", loaded before the test's field " + std::to_string(field) + ": " + wrong;
    }
    EXPECT_EQ(failures, "");
}

// A user that only looks at store B's buffers (the frame-store read sets
// the store to the buffer asked for, reads it and puts the kept settings
// back) while a crawl on graphics channel 1 holds its first picture before
// its motion starts, its read-out alternating the two buffers field by
// field. Each buffer must read as it reads once the play is stopped
// (nothing writes the store between), read started in a field of either
// parity, and the crawl's picture must stay on air meanwhile; a plain
// still shows after. Rows: the crawl's direction x one field or both.
TEST_F(GfxMotionSendBack, AFrameStoreReadDuringAMotionReadsTheBufferAskedFor)
{
    constexpr uint32_t kChannel = 1, kBytes = 2880 * kBoardLines;
    struct Row {
        bool second;      // the crawl's direction 3, starting at its right end
        uint32_t fields;  // the read's word 0: 0 one buffer, 2 both fields into two images
    } rows[] = {{false, 0}, {true, 0}, {false, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.second ? "crawl dir 3" : "crawl dir 4") + ", fields " +
                     std::to_string(row.fields));
        StreamItem crawl = From(MotionOf(Picture::kCrawl), 60);
        crawl.second = row.second;
        const uint32_t item = Make(crawl);
        ASSERT_NE(item, kNone);
        Insert(item, 0);
        OnAir(kChannel, 1);
        Start(kChannel, int32_t(crawl.length));
        // Both images of one read, one after the other.
        auto read = [&](uint32_t store, std::vector<uint8_t>& into) {
            into.assign(2 * kBytes, 0);
            BITMAPINFOHEADER header{};
            ZAR_FRAMESTORE_READ r{row.fields,           store,
                                  ZAR_FS_FORMAT_CBYCRA, Address(&header),
                                  Address(into.data()), Address(into.data() + kBytes)};
            return ZarGfxReadFramestore(board_, &r);
        };
        const Picture first = ItemNodes(crawl, 0).front().picture;
        for (int i = 0; i < 4; ++i) NextField();
        std::vector<uint8_t> during[4], after[2];
        std::vector<std::string> offAir;
        // Each buffer read twice, started in fields of both parities.
        for (uint32_t look = 0; look < 4; ++look) {
            const uint32_t store = 1 + look % 2;
            if (look == 2) NextField();
            std::atomic<bool> done{false};
            OtherUser looker([&] {
                const int32_t result = read(store, during[look]);
                done = true;
                return result;
            });
            for (uint32_t fields = 0; !done && fields < 200; ++fields) {
                const int parity = NextField();
                if (!FieldShows(Programme(parity), parity, first))
                    offAir.push_back(WhatItShows(Programme(parity), parity, StreamPlay{{crawl}}));
            }
            EXPECT_EQ(looker.Join(), ZAR_OK) << "the read of buffer " << store;
        }
        Stop();
        NextField();
        for (uint32_t store : {1u, 2u}) EXPECT_EQ(read(store, after[store - 1]), ZAR_OK);
        Remove(item);
        if (row.fields != 2) {
            EXPECT_NE(after[0], after[1]) << "the crawl leaves the two buffers unlike";
        }
        for (uint32_t look = 0; look < 4; ++look) {
            const uint32_t store = 1 + look % 2;
            size_t unlike = 0;
            for (size_t i = 0; i < 2 * kBytes; ++i) unlike += during[look][i] != after[store - 1][i];
            EXPECT_EQ(unlike, 0u) << "buffer " << store << " read during the crawl's wait, look " << look;
        }
        std::string shown;
        for (const std::string& s : offAir) shown += "\n  " + s;
        EXPECT_TRUE(offAir.empty()) << offAir.size() << " fields off the crawl's first picture:" << shown;
        EXPECT_EQ(PlainStillShown(kChannel), "");
    }
}
