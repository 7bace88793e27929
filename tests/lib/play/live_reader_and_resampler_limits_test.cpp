// The live ring's reader against a model of the writer, at the ring sizes,
// lags, writer speeds and count values a reader meets (counts about to
// wrap past 2^32 included); and the resampler's polyphase output at full
// scale against the convolution worked out in double precision from the
// position formula, at the first and last point of runs split anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/play/zar_audio_interp.h"
#include "lib/play/zar_audio_kernels.h"
#include "lib/play/zar_live_ring.h"
#include "lib/play/zar_live_source_sync.h"

namespace {

bool NoCounter(CBoardConnection*, uint32_t, uint32_t*) { return false; }

ZAR_LIVE_RING_HEADER Shape(uint32_t slots, uint32_t counts)
{
    return ZAR_LIVE_RING_HEADER{40, 525, slots, 512, 40, liveRing::DataOffset(slots), counts, counts, 0, 0};
}

// A writer as the ring's protocol has it: it fills the slot at its write
// count and publishes a frame only while the reader's count leaves room.
struct Writer {
    const char* name;
    // Frames the writer offers on board frame f (0 = none).
    uint32_t (*offers)(uint32_t f);
};

uint32_t EveryFrame(uint32_t) { return 1; }
uint32_t EverySecond(uint32_t f) { return f % 2 == 1 ? 1 : 0; }
uint32_t EveryFifth(uint32_t f) { return f % 5 == 1 ? 1 : 0; }
uint32_t TwiceEachFrame(uint32_t) { return 2; }
uint32_t BurstsOfFour(uint32_t f) { return f % 4 == 1 ? 4 : 0; }
// Stops for a while, then goes on.
uint32_t StopsAndGoesOn(uint32_t f) { return f >= 20 && f < 70 ? 0 : 1; }

// The reader only ever plays frames published whole, never the one the
// writer is filling, never an older frame than it has shown, and moves on
// to newer frames: it repeats a frame no more than L + 1 times while a
// newer one waits. Wherever the counts start, including a step short of
// their wrap past 2^32.
TEST(LiveReaderLimits, PlaysOnlyWholeFramesAndKeepsUpWithEveryWriter)
{
    const Writer writers[] = {{"as fast", EveryFrame},     {"half speed", EverySecond}, {"a fifth", EveryFifth},
                              {"twice as fast", TwiceEachFrame}, {"bursts", BurstsOfFour}, {"stops and goes on", StopsAndGoesOn}};
    int cases = 0;
    for (const uint32_t slots : {8u, 16u, 256u}) {
        for (const uint32_t lag : {0u, 1u, 3u, 200u}) {
            for (const Writer& w : writers) {
                for (const uint32_t start : {0u, 0xFFFFFFF0u}) {
                    SCOPED_TRACE(testing::Message() << slots << " slots, lag " << lag << ", writer " << w.name
                                                    << ", counts from " << std::hex << start);
                    ++cases;
                    ZAR_LIVE_RING_HEADER ring = Shape(slots, start);
                    CSysLiveSourceSync sync(nullptr);
                    sync.SetFieldCounter(NoCounter);
                    const uint32_t settings[3] = {lag, 0, 0};
                    sync.Enable(settings, 0);
                    const uint32_t allowed = std::min(2 * lag + 2, slots - 4);
                    bool seen = false;
                    uint32_t shown = 0, heldWhileNewer = 0;
                    for (uint32_t frame = 0; frame < 300; ++frame) {
                        // Frame 0 finds the ring empty: the reader starts
                        // before the writer's first publish.
                        if (frame > 0)
                            for (uint32_t k = w.offers(frame); k > 0; --k)
                                if (ring.WriteCount - ring.ReadCount < slots - 2) ring.WriteCount += 2;
                        const uint32_t write = ring.WriteCount;
                        for (uint32_t parity = 0; parity < 2; ++parity) {
                            const uint32_t slot = sync.MapField(1000 + 2 * frame + parity, &ring, slots);
                            if (write == start) {
                                ASSERT_EQ(slot, slots) << "frame " << frame << ": nothing published yet";
                                continue;
                            }
                            ASSERT_LT(slot, slots) << "frame " << frame << ": the empty field after a publish";
                            const uint32_t read = sync.Status().ReadCount;
                            ASSERT_EQ(slot, (read | parity) & (slots - 1)) << "frame " << frame;
                            // Published whole: below the write count, and
                            // not yet refilled (the writer is at most N - 2
                            // fields ahead of what the reader holds).
                            ASSERT_GT(int32_t(write - read), 0) << "frame " << frame << ": an unpublished frame";
                            ASSERT_LE(write - read, slots - 2) << "frame " << frame;
                            ASSERT_NE(slot & ~1u, write & (slots - 1)) << "frame " << frame << ": the writer's slot";
                            if (parity == 0) {
                                if (seen) {
                                    ASSERT_GE(int32_t(read - shown), 0) << "frame " << frame << ": stepped back";
                                }
                                heldWhileNewer = seen && read == shown && int32_t(write - 2 - read) > 0 ? heldWhileNewer + 1 : 0;
                                ASSERT_LE(heldWhileNewer, allowed + 1) << "frame " << frame << ": a newer frame waits";
                                seen = true;
                                shown = read;
                            }
                        }
                    }
                    // The writer published and the reader followed to within
                    // the lag; a writer faster than the board fills the ring,
                    // since the reader moves one frame a frame.
                    EXPECT_TRUE(seen);
                    EXPECT_LE(ring.WriteCount - shown, w.offers == TwiceEachFrame ? slots - 2 : std::max(allowed, 4u) + 2);
                    EXPECT_EQ(ring.ReadCount, shown);
                }
            }
        }
    }
    EXPECT_EQ(cases, 144);
}

// A writer that started first fills the ring and then waits for room; a
// reader that comes later skips what is there, and the writer must see
// that: the reader's first frame hands the ring back, the writer publishes
// again and the pictures come, within a frame and a lag of it. Also with a
// reader that left its count behind in the header, for every ring size.
TEST(LiveReaderLimits, AReaderComingToAFullRingLetsTheWriterGoOn)
{
    for (const uint32_t slots : {8u, 16u, 256u}) {
        for (const uint32_t start : {0u, 1000u, 0xFFFFFFFAu}) {
            SCOPED_TRACE(testing::Message() << slots << " slots, counts from " << start);
            ZAR_LIVE_RING_HEADER ring = Shape(slots, start);
            ring.WriteCount = start + slots - 2;  // full: the writer publishes no more
            CSysLiveSourceSync sync(nullptr);
            sync.SetFieldCounter(NoCounter);
            const uint32_t settings[3] = {1, 0, 0};
            sync.Enable(settings, 0);
            int firstPicture = -1;
            for (uint32_t frame = 0; frame < 40 && firstPicture < 0; ++frame) {
                if (ring.WriteCount - ring.ReadCount < slots - 2) ring.WriteCount += 2;
                const uint32_t slot = sync.MapField(2 * frame, &ring, slots);
                sync.MapField(2 * frame + 1, &ring, slots);
                if (slot < slots) firstPicture = int(frame);
            }
            // Frame 0 finds nothing new; the writer publishes on frame 1.
            EXPECT_EQ(firstPicture, 1) << "write " << ring.WriteCount << ", read " << ring.ReadCount;
        }
    }
}

// ---- the resampler ----

// Output sample u as the formula gives it: the source position u x |step|
// / R on a grid of 1/64 sample (rounded to nearest), the kernel row of its
// phase over the taps around it, summed exactly, shifted and saturated.
int16_t Expected(const std::vector<int16_t>& src, int64_t first, int64_t u, uint32_t up, uint32_t down, uint32_t order,
                 bool* defined)
{
    const int64_t grid = (u * int64_t(up) * 128 + int64_t(down)) / (2 * int64_t(down));  // u >= 0 here
    const int64_t whole = grid / 64;
    const uint32_t phase = uint32_t(grid % 64);
    const uint32_t taps = AudioKernelTaps(std::max<uint32_t>(order, 1));
    const int64_t lo = whole - int64_t(taps / 2) + 1, hi = whole + int64_t(taps / 2);
    *defined = lo - 1 >= first && hi + 1 < first + int64_t(src.size());
    if (!*defined) return 0;
    auto at = [&](int64_t s) { return double(src[size_t(s - first)]); };
    if (phase == 0) return int16_t(at(whole));
    if (order == 0) return int16_t(phase < 32 ? at(whole) : at(whole + 1));
    const int16_t* row = AudioKernelRow(order, phase);
    double sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += double(row[k]) * at(lo + int64_t(k));
    return int16_t(std::clamp(std::floor(sum / 32768.0), -32768.0, 32767.0));
}

// Full-scale sources of both signs (steady, alternating, and the worst
// case for the kernels' lobes: each sample the sign of the tap it meets
// most), every order, ratios up and down, split into runs at seeded
// places, and walked backwards: every point equals the formula's.
TEST(ResamplerLimits, FullScaleRunsMatchTheExactConvolutionAtEveryRunBoundary)
{
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    struct Ratio {
        int32_t step;
        uint32_t rate;
    } ratios[] = {{44100, 48000}, {48000, 44100}, {32000, 48000}, {22050, 48000}, {48001, 48000},
                  {47999, 48000}, {100000, 48000}, {11025, 48000}, {384000, 44100}, {1000, 48000}};
    const int16_t full[] = {32767, -32768};
    for (const Ratio& r : ratios) {
        for (uint32_t order = 0; order <= kAudioMaxOrder; ++order) {
            CAudioInterp interp;
            ASSERT_TRUE(interp.Setup(r.step, r.rate, order));
            if (interp.IntegerRatio()) continue;
            for (int pattern = 0; pattern < 4; ++pattern) {
                SCOPED_TRACE(testing::Message() << r.step << "/" << r.rate << " order " << order << " pattern " << pattern);
                const int64_t first = 0;
                std::vector<int16_t> src(4096);
                for (size_t i = 0; i < src.size(); ++i) {
                    switch (pattern) {
                    case 0: src[i] = full[0]; break;
                    case 1: src[i] = full[1]; break;
                    case 2: src[i] = full[i % 2]; break;
                    default: src[i] = full[(i / 2) % 2]; break;  // pairs: the 4-tap kernel's lobes
                    }
                }
                // As many points as the source holds with room for the taps.
                const uint32_t count = uint32_t(std::min<uint64_t>(1500, (src.size() - 40) * uint64_t(interp.Down()) / interp.Up()));
                std::vector<int16_t> out(count, 0x5A5A);
                for (uint32_t at = 0; at < count;) {
                    const uint32_t n = std::min<uint32_t>(count - at, 1 + random() % 97);
                    interp.Run(at, n, 1, src.data(), first, int64_t(src.size()), first, int64_t(src.size()),
                               out.data() + at, 1);
                    at += n;
                }
                int checked = 0;
                for (uint32_t u = 0; u < count; ++u) {
                    bool defined = false;
                    const int16_t e = Expected(src, first, u, interp.Up(), interp.Down(), order, &defined);
                    if (!defined) continue;
                    ++checked;
                    ASSERT_EQ(out[u], e) << "output " << u;
                }
                EXPECT_GT(checked, int(count) / 3);
                // Backwards from the last point: the same samples.
                std::vector<int16_t> back(count, 0x5A5A);
                interp.Run(count - 1, count, -1, src.data(), first, int64_t(src.size()), first, int64_t(src.size()),
                           back.data(), 1);
                for (uint32_t k = 0; k < count; ++k) ASSERT_EQ(back[k], out[count - 1 - k]) << "backwards " << k;
            }
        }
    }
}

}  // namespace
