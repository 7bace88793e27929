// Benchmark: extracting the audio of one DV frame (the AAUX source pack
// found, 1,602 or 1,920 sample pairs gathered from their IEC 61834-2
// places) for 525 and 625 lines, as CPU time against a plain gather through
// a table of the same places in the same run (goal: at most twice it), and
// against the frame period it must keep up with; the capture worker does
// this once a frame.
//
//   dv_audio [frames a round] [rounds]

#include <cstdio>
#include <vector>

#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "lib/play/zar_dv_avi_file.h"

namespace {

// Figures kept for the rounds' medians: three doubles a round.
constexpr unsigned long kMostRounds = 1000000;

std::vector<uint8_t> Frame(bool pal)
{
    std::vector<uint8_t> frame(dvavi::FrameBytes(pal), 0x11);
    for (size_t s = 0; s < frame.size(); s += 12000)
        for (int b = 0; b < 9; ++b) frame[s + 480 + size_t(b) * 1280 + 3] = 0xFF;
    // The pack in the last sequence's last audio block: the scan's longest way.
    uint8_t* pack = &frame[frame.size() - 12000 + 480 + 8 * 1280 + 3];
    pack[0] = 0x50;
    pack[1] = pal ? 24 : 22;  // the nominal 48 kHz counts
    pack[4] = 0;
    return frame;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long frames = 0, rounds = 0;
    // Both are counted in int; each round keeps three figures.
    if (!RangeArgument(argc, argv, 1, "frames a round", 1, INT_MAX, 500, &frames) ||
        !RangeArgument(argc, argv, 2, "rounds", 1, kMostRounds, 7, &rounds) ||
        !NoFurtherArguments(argc, argv, 2, "[frames a round] [rounds]"))
        return 2;
    PrintHowRun("dv_audio");
    std::vector<int16_t> pairs(2 * dvavi::kMaxSamplesPerFrame), gathered(2 * dvavi::kMaxSamplesPerFrame);
    std::printf("dv_audio: CPU time a frame against a gather through a table of the sample places made before the "
                "run (the least the extraction must do), %lu rounds of %lu frames\n",
                rounds, frames);
    for (bool pal : {false, true}) {
        const std::vector<uint8_t> frame = Frame(pal);
        const uint32_t samples = dvavi::ExtractAudio(frame.data(), pal, pairs.data());
        const uint32_t half = dvavi::FrameBytes(pal) / 2;
        std::vector<uint32_t> table(samples);
        for (uint32_t n = 0; n < samples; ++n) table[n] = dvavi::SamplePosition(n, pal);
        const auto gather = [&] {
            const uint8_t* f = frame.data();
            for (uint32_t n = 0; n < samples; ++n) {
                const uint8_t* left = f + table[n];
                gathered[2 * n] = int16_t(uint16_t(left[0] << 8 | left[1]));
                gathered[2 * n + 1] = int16_t(uint16_t(left[half] << 8 | left[half + 1]));
            }
        };
        gather();
        if (gathered != pairs) {
            std::printf("dv_audio: the extraction and the gather disagree\n");
            return 1;
        }
        const benchrounds::Comparison c = benchrounds::Compare(
            int(rounds), int(frames), [&] { dvavi::ExtractAudio(frame.data(), pal, pairs.data()); }, gather);
        const double periodUs = pal ? 40000.0 : 33366.7;
        benchrounds::PrintComparison(pal ? "625 lines, 1,920 pairs" : "525 lines, 1,602 pairs", c, int(rounds), 2.0);
        std::printf("  %d lines: %.1f us a frame, %.3f %% of the frame period\n", pal ? 625 : 525,
                    c.path.median * 1e6, 100 * c.path.median * 1e6 / periodUs);
    }
    return 0;
}
