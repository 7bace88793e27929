// What the demo's clip sections see of the board's output: copies of video
// channel 0's output taken right after a field's decode, and the source
// field of the video input's pattern that a played field shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

// The output of codec 0 as it stood right after a field's decode.
struct OutputSnapshot {
    uint64_t shown;  // fields decoded by the codec so far
    sim::VideoField field[2];
};

// Copies the output every 'every' fields while active; the event
// reschedules itself just after each field start until told to stop.
struct OutputSnapshotTaker : std::enable_shared_from_this<OutputSnapshotTaker> {
    sim::Board* board = nullptr;
    uint64_t every = 10;
    std::atomic<bool> active{false};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<OutputSnapshot> taken;
    uint64_t last = 0;

    void Start();
    void Tick();
};

// The source field a played field shows: the closest of the pattern's
// fields on a coarse comparison of the luminance, then its PSNR in full.
struct SourceMatch {
    uint64_t field = 0;  // the feed's field number
    double psnr = 0;
};
SourceMatch MatchSource(const sim::VideoFeed& feed, const sim::VideoField& played);

// What the taker has copied so far, taken out of it.
std::vector<OutputSnapshot> TakeSnapshots(OutputSnapshotTaker& taker);

// Up to 'count' of the snapshots from index 'first' on, spread evenly, each
// written as a PNG picture named by 'nameFormat' (a printf format with one
// %zu) into 'folder'; prints one line naming what was written and returns
// their paths. A snapshot showing the same frame as one picked before it is
// passed over for the next one (a pattern that repeats itself can bring the
// same frame round at the even spacing), so the pictures show movement.
std::vector<std::filesystem::path> WriteSnapshotPictures(const std::vector<OutputSnapshot>& shots, size_t first, size_t count, int standard,
                           const std::string& folder, const char* nameFormat);
