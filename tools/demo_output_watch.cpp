/*
 * Watches video channel 0's output and relates it to the input pattern. A clock event that
 * reschedules itself copies both output fields every 'every' decoded fields while 'active' is set,
 * and appends them to a mutex-guarded list. TakeSnapshots moves that list out. MatchSource finds
 * the pattern field a played field is nearest to. WriteSnapshotPictures picks evenly spread,
 * distinct snapshots and writes them as PNG frames. Start must run on a taker owned by a
 * shared_ptr, because each tick captures shared_from_this; setting 'stop' ends the chain at the
 * next tick.
 */
#include "tools/demo_output_watch.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/nt/clock.h"

void OutputSnapshotTaker::Start()
{
    // The captured shared pointer keeps the taker alive while an event is pending, even after the
    // caller drops its own pointer.
    auto self = shared_from_this();
    // The first tick is due at once, so watching begins without waiting a field.
    nt::ClockSchedule(nt::ClockNow(), [self] { self->Tick(); });
}

void OutputSnapshotTaker::Tick()
{
    // Returning without scheduling another event ends the chain, and the last event's copy of the
    // shared pointer goes with it.
    if (stop.load()) return;
    sim::VideoOutput& out = board->VideoOut();
    // The unsigned difference decides when to copy. With every 10, last 40 and shown 50, a copy is
    // taken; at shown 49 it is not.
    const uint64_t shown = out.FieldsShown(0);
    // A frame is a parity-0 field then a parity-1 one; the copy waits for
    // the parity-1 field's decode (during a parity-0 field) so that both
    // fields show the same frame.
    if (active.load() && shown - last >= every && board->Clock().Parity() == 0) {
        // Only Tick reads and writes 'last', so it needs no lock; the lock covers 'taken', which
        // TakeSnapshots empties from another thread.
        last = shown;
        std::lock_guard<std::mutex> guard(lock);
        taken.push_back({shown, {out.Field(0, 0), out.Field(0, 1)}});
    }
    auto self = shared_from_this();
    // The next tick lands a little after the next field starts, after that field's decode.
    nt::ClockSchedule(board->Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
}

SourceMatch MatchSource(const sim::VideoFeed& feed, const sim::VideoField& played)
{
    constexpr int W = sim::VideoGeometry::kWidth;
    const int lines = played.Geometry().activeLines;
    SourceMatch best;
    uint64_t bestSad = ~0ull;
    // The feed's fields are numbered from 1 to twice its frame count, two to a frame, so 0 is left
    // free to mean no match.
    for (uint64_t f = 1; f <= 2 * feed.FrameCount(); ++f) {
        const sim::VideoField& source = feed.Field(f);
        uint64_t sad = 0;
        for (int line = 0; line < lines; line += 8)
            for (int x = 0; x < W; x += 2)
                sad += uint64_t(std::abs(int(played.Y()[line * W + x]) - int(source.Y()[line * W + x])));
        // The strict comparison keeps the earliest field when two tie.
        if (sad < bestSad) {
            bestSad = sad;
            best.field = f;
        }
    }
    // Only the winner gets the full PSNR; a feed with no frames leaves both field and psnr at 0.
    if (best.field != 0) best.psnr = sim::Psnr(feed.Field(best.field), played);
    return best;
}

std::vector<OutputSnapshot> TakeSnapshots(OutputSnapshotTaker& taker)
{
    std::lock_guard<std::mutex> guard(taker.lock);
    // Moving the vector out under the lock hands each snapshot over once. The taker's vector is
    // left empty, and later ticks append to it afresh.
    return std::move(taker.taken);
}

std::vector<std::filesystem::path> WriteSnapshotPictures(const std::vector<OutputSnapshot>& shots, size_t first,
                                                         size_t count, int standard, const std::string& folder,
                                                         const char* nameFormat)
{
    std::vector<std::filesystem::path> paths;
    // With nothing past 'first' or a count of zero, it returns at once and no folder is made.
    if (shots.size() <= first || count == 0) return paths;
    std::error_code error;
    // The error_code form never throws; a folder that cannot be made shows later as a failed PNG
    // write.
    std::filesystem::create_directories(folder, error);
    const size_t usable = shots.size() - first;
    std::vector<size_t> chosen;
    for (size_t k = 0; k < count && k < usable; ++k) {
        // The spread works like this: with first 1, ten shots (usable 9) and count 3, k = 0, 1, 2
        // give indices 1, 4 and 7.
        size_t i = first + k * usable / std::min(count, usable);
        // After an earlier pick was pushed forward past a repeat, this keeps picks strictly
        // increasing.
        if (!chosen.empty()) i = std::max(i, chosen.back() + 1);
        const auto shownBefore = [&](size_t at) {
            return std::any_of(chosen.begin(), chosen.end(), [&](size_t j) {
                return shots[j].field[0] == shots[at].field[0] && shots[j].field[1] == shots[at].field[1];
            });
        };
        while (i < shots.size() && shownBefore(i)) ++i;
        // Running off the end stops the picking, so fewer than 'count' pictures can come out.
        if (i >= shots.size()) break;
        chosen.push_back(i);
    }
    // A fresh output of the given standard serves only as the holder of the two fields that
    // WriteOutputPng weaves from source 0.
    sim::VideoOutput picture(standard);
    std::vector<std::string> written;
    const std::filesystem::path where(folder);
    for (size_t k = 0; k < chosen.size(); ++k) {
        const OutputSnapshot& s = shots[chosen[k]];
        picture.Field(0, 0) = s.field[0];
        picture.Field(0, 1) = s.field[1];
        char name[64];
        // The name takes k, the picture's place among those chosen, not the snapshot's index.
        std::snprintf(name, sizeof name, nameFormat, k);
        std::string why;
        if (WriteOutputPng(where / name, picture, 0, &why)) {
            written.push_back(name);
            paths.push_back(where / name);
        } else {
            std::printf("  %s\n", why.c_str());
        }
    }
    // When no picture was written, the summary line is not printed.
    if (written.empty()) return paths;
    std::printf("  %zu played frames written to %s:", written.size(), verdict::Shown(where).c_str());
    for (const std::string& name : written) std::printf(" %s", name.c_str());
    std::printf("\n");
    return paths;
}
