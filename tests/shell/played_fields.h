// A clip file played whole through the library on a simulated board, and
// what the board's output showed: the numbers of numbered fields (the
// bands clipfields::WideFieldNumber reads), one entry each time it changed,
// sampled just after every field start in the parity of the field begun.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/nt/clock.h"
#include "sim/board.h"
#include "tests/lib/play/clip_fields.h"

namespace playtest {

struct OutputSamples : std::enable_shared_from_this<OutputSamples> {
    explicit OutputSamples(sim::Board& b) : board(b) {}
    sim::Board& board;
    std::mutex lock;
    std::vector<int> shown;
    std::atomic<bool> stop{false};

    void Start()
    {
        auto self = shared_from_this();
        nt::ClockSchedule(board.Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
    void Tick()
    {
        if (stop.load()) return;
        const int n = clipfields::WideFieldNumber(board.VideoOut().Field(0, board.Clock().Parity()));
        {
            std::lock_guard<std::mutex> g(lock);
            if (shown.empty() || shown.back() != n) shown.push_back(n);
        }
        auto self = shared_from_this();
        nt::ClockSchedule(board.Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
    std::vector<int> Shown()
    {
        std::lock_guard<std::mutex> g(lock);
        return shown;
    }
};

// Opens the clip at 'path' through the library on 'handle', plays its
// 'fields' fields from the first, and gives what 'board's output showed.
inline std::vector<int> PlayClip(ZAR_BOARD handle, sim::Board& board, const std::string& path, uint32_t fields)
{
    constexpr uint32_t kNone = 0xFFFFFFFF;
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = uint32_t(uintptr_t(path.c_str()));
    EXPECT_EQ(ZarPlyOpenClipItem(handle, &open), ZAR_OK) << path;
    if (!open.Item) return {};
    uint32_t stream = 0;
    EXPECT_EQ(ZarPlyCreateClipStream(handle, &stream), ZAR_OK);
    ZAR_STREAM_ITEM entry{stream, open.Item, 0};
    EXPECT_EQ(ZarPlyClipStreamInsertItem(handle, &entry), ZAR_OK);
    ZAR_CUE_STREAMS cue{};
    cue.Out = int32_t(fields);
    cue.Mode = ZAR_CUE_MODE_NORMAL;
    cue.ClipStream[0] = stream;
    cue.ClipStream[1] = kNone;
    EXPECT_EQ(ZarPlyCueStreams(handle, &cue), ZAR_OK);
    auto output = std::make_shared<OutputSamples>(board);
    output->Start();
    Sleep(100);  // the cued frame shows
    ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
    EXPECT_EQ(ZarPlyPlayStreams(handle, &play), ZAR_OK);
    bool started = false, ended = false;
    for (uint32_t i = 0; i < 4 * fields + 100 && !ended; ++i) {
        ZAR_PLAY_STATUS s{1, 0, 0, 0, 0, 0};
        EXPECT_EQ(ZarPlyGetPlayStatus(handle, &s), ZAR_OK);
        started = started || s.Playing;
        ended = started && !s.Playing;
        Sleep(1001 / 60);
    }
    Sleep(100);
    output->stop.store(true);
    play.Mode = ZAR_PLAY_MODE_STOP;
    EXPECT_EQ(ZarPlyPlayStreams(handle, &play), ZAR_OK);
    EXPECT_TRUE(ended) << "the play ended by itself";
    ZarDereferenceObject(stream);
    ZarDereferenceObject(open.Item);
    return output->Shown();
}

// Fields 1 to 'fields' once each, one after the other, from the play's
// start on (the cued frame shows its two fields in turn before it).
inline void ExpectEveryFieldInOrder(const std::vector<int>& shown, uint32_t fields)
{
    const auto last = std::find(shown.rbegin(), shown.rend(), 1);
    ASSERT_NE(last, shown.rend()) << testing::PrintToString(shown);
    const auto first = last.base() - 1;
    std::vector<int> expected;
    for (int n = 1; n <= int(fields); ++n) expected.push_back(n);
    ASSERT_GE(size_t(shown.end() - first), expected.size()) << testing::PrintToString(shown);
    EXPECT_EQ(std::vector<int>(first, first + long(expected.size())), expected) << testing::PrintToString(shown);
}

}  // namespace playtest
