#include "tools/demo_output_watch.h"

#include <cstdlib>

#include "platform/nt/clock.h"

void OutputSnapshotTaker::Start()
{
    auto self = shared_from_this();
    nt::ClockSchedule(nt::ClockNow(), [self] { self->Tick(); });
}

void OutputSnapshotTaker::Tick()
{
    if (stop.load()) return;
    sim::VideoOutput& out = board->VideoOut();
    const uint64_t shown = out.FieldsShown(0);
    // A frame is a parity-1 field then a parity-0 one; the copy waits for
    // the parity-0 field's decode (during a parity-1 field) so that both
    // fields show the same frame.
    if (active.load() && shown - last >= every && board->Clock().Parity() == 1) {
        last = shown;
        std::lock_guard<std::mutex> guard(lock);
        taken.push_back({shown, {out.Field(0, 0), out.Field(0, 1)}});
    }
    auto self = shared_from_this();
    nt::ClockSchedule(board->Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
}

SourceMatch MatchSource(const sim::VideoFeed& feed, const sim::VideoField& played)
{
    constexpr int W = sim::VideoGeometry::kWidth;
    const int lines = played.Geometry().activeLines;
    SourceMatch best;
    uint64_t bestSad = ~0ull;
    for (uint64_t f = 1; f <= 2 * feed.FrameCount(); ++f) {
        const sim::VideoField& source = feed.Field(f);
        uint64_t sad = 0;
        for (int line = 0; line < lines; line += 8)
            for (int x = 0; x < W; x += 2)
                sad += uint64_t(std::abs(int(played.Y()[line * W + x]) - int(source.Y()[line * W + x])));
        if (sad < bestSad) {
            bestSad = sad;
            best.field = f;
        }
    }
    if (best.field != 0) best.psnr = sim::Psnr(feed.Field(best.field), played);
    return best;
}
