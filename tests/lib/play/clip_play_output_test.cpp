// A short clip cued and played on the simulated board, on the machine's
// virtual clock: the play position moves on field by field to the out
// point, and the board's output shows the clip's fields one after the other
// from the cued frame on (not the cued frame held). Fields carry the number
// k + 1, so a black or empty output (number 0) never passes for field 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "tests/lib/play/board_machine.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/support/field_watch.h"

namespace {

using namespace boardmachine;
using namespace clipfields;
const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("clip-play-output", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

class ClipPlayOutput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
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
    ZAR_PLAY_STATUS Status()
    {
        ZAR_PLAY_STATUS s{1, 0, 0, 0, 0, 0};
        EXPECT_EQ(ZarPlyGetPlayStatus(board_, &s), ZAR_OK);
        return s;
    }

    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

}  // namespace

TEST_F(ClipPlayOutput, AShortClipPlaysFieldByFieldFromTheCuedFrameToItsOutPoint)
{
    struct Case {
        uint32_t fields, in, out;
    } const cases[] = {
        {12, 0, 12},   // a whole clip shorter than the transfer's queue
        {40, 10, 30},  // a range inside a longer clip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fields << " fields, " << c.in << " to " << c.out);
        const std::string path = "C:\\short" + std::to_string(c.fields) + ".kiv";
        ASSERT_TRUE(WriteClipFile(path.c_str(), WideNumberedFields(1, c.fields)));
        ZAR_CLIP_ITEM_OPEN open{};
        open.Path = Word(path.c_str());
        ASSERT_EQ(ZarPlyOpenClipItem(board_, &open), ZAR_OK);
        uint32_t clipStream = 0;
        ASSERT_EQ(ZarPlyCreateClipStream(board_, &clipStream), ZAR_OK);
        ZAR_STREAM_ITEM entry{Keep(clipStream), Keep(open.Item), 0};
        ASSERT_EQ(ZarPlyClipStreamInsertItem(board_, &entry), ZAR_OK);

        ZAR_CUE_STREAMS cue{};
        cue.In = int32_t(c.in);
        cue.Out = int32_t(c.out);
        cue.Start = c.in;
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = clipStream;
        cue.ClipStream[1] = kNone;
        ASSERT_EQ(ZarPlyCueStreams(board_, &cue), ZAR_OK);
        // The number the output showed at each field start.
        auto output = WatchOutputNumbers(*hardware.boards[0], WideFieldNumber);
        Sleep(100);  // the cued frame shows
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        ASSERT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

        // The position, about once a field, until the play ended by itself.
        std::vector<uint32_t> positions;
        bool ended = false;
        for (uint32_t i = 0; i < 2 * c.out + 60 && !ended; ++i) {
            const ZAR_PLAY_STATUS s = Status();
            if (s.Playing) positions.push_back(s.Position);
            ended = !s.Playing && !positions.empty();
            Sleep(1001 / 60);
        }
        Sleep(100);
        output->Stop();
        play.Mode = ZAR_PLAY_MODE_STOP;
        EXPECT_EQ(ZarPlyPlayStreams(board_, &play), ZAR_OK);

        EXPECT_TRUE(ended) << "the play ended by itself";
        ASSERT_FALSE(positions.empty());
        EXPECT_LE(positions.front(), c.in + 2);
        for (size_t i = 1; i < positions.size(); ++i) {
            EXPECT_GE(positions[i], positions[i - 1]) << "at sample " << i;
            EXPECT_LE(positions[i], positions[i - 1] + 2) << "at sample " << i;  // a poll may straddle two fields
        }
        EXPECT_GE(positions.back(), c.out - 2) << "the position reached the out point";

        // From the cued frame's first field on, one field a field period, each
        // field of the range once, then the last field held.
        const std::vector<int> shown = output->Samples();
        const int first = int(c.in) + 1, last = int(c.out);
        const auto start = std::find(shown.rbegin(), shown.rend(), first);
        ASSERT_NE(start, shown.rend()) << testing::PrintToString(shown);
        const std::vector<int> played(start.base() - 1, shown.end());
        std::vector<int> expected;
        for (int n = first; n <= last; ++n) expected.push_back(n);
        ASSERT_GE(played.size(), expected.size()) << testing::PrintToString(shown);
        EXPECT_EQ(std::vector<int>(played.begin(), played.begin() + long(expected.size())), expected)
            << testing::PrintToString(shown);
        for (size_t i = expected.size(); i < played.size(); ++i) EXPECT_EQ(played[i], last) << "held at the end";
    }
}
