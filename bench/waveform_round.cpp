// Benchmark: one rendering round of the proc-amp dialog's waveform panes,
// the three whole-field displays (composite, vectorscope, component) of a
// field of colour bars, against the dialog's 30 ms timer tick; and the
// same three displays of one line (interpolated, drawn with lines). The
// capture is a copy of a field made here, so only the drawing is timed, as
// the calling thread's CPU time, whatever else the host runs.
//
//   waveform_round [rounds a sample] [standard] [samples]

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "lib/effects/zar_waveform.h"

namespace {

// Figures kept for the samples' median: one double a sample.
constexpr unsigned long kMostSamples = 1000000;

// The 75 % bars as seven equal bars (Y, Cb, Cr).
std::vector<uint8_t> Bars(uint32_t lines)
{
    static const uint8_t kBars[7][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                        {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
    std::vector<uint8_t> f(size_t(lines) * zarapi::kWaveformLineBytes);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t i = 0; i < 360; ++i) {
            const uint8_t* b = kBars[i * 7 / 360];
            uint8_t* p = &f[size_t(l) * zarapi::kWaveformLineBytes + 4 * i];
            p[0] = b[1];
            p[1] = b[0];
            p[2] = b[2];
            p[3] = b[0];
        }
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    static constexpr unsigned long kStandards[] = {525, 625};
    unsigned long rounds = 0, samples = 0, standardArgument = 0;
    // A sample's rounds are counted in int; every sample's figure is kept.
    if (!RangeArgument(argc, argv, 1, "rounds a sample", 1, INT_MAX, 10, &rounds) ||
        !ChoiceArgument(argc, argv, 2, "standard", kStandards, 2, "525 or 625", 525, &standardArgument) ||
        !RangeArgument(argc, argv, 3, "samples", 1, kMostSamples, 7, &samples) ||
        !NoFurtherArguments(argc, argv, 3, "[rounds a sample] [standard: 525 or 625] [samples]"))
        return 2;
    PrintHowRun("waveform_round");
    const uint32_t standard = uint32_t(standardArgument);
    const uint32_t lines = standard == 625 ? 288 : 243;
    ZAR_BOARD_SHARED shared{};
    zarapi::CWaveform monitor(&shared, standard, lines);
    std::vector<uint8_t> field = Bars(lines);
    std::vector<uint8_t> image(zarapi::kWaveformRowBytes * 247);
    BITMAPINFOHEADER header{};
    // Each capture brings a field that differs from the last (one sample
    // of the drawn line changes), as live video does, so nothing drawn
    // from the last field can stand for this one's.
    uint32_t captures = 0;
    const auto capture = [&](uint32_t, uint8_t* buffer) {
        field[size_t(100) * zarapi::kWaveformLineBytes + 1] = uint8_t(16 + captures++ % 200);
        std::memcpy(buffer, field.data(), field.size());
        return true;
    };
    std::printf("waveform_round: %u lines, CPU time of a round of the three displays against the dialog's 30 ms "
                "tick (goal for the single line: half of it), %lu samples of %lu rounds\n",
                standard, samples, rounds);
    for (const uint32_t whole : {1u, 0u}) {
        uint32_t settings[11] = {100, 0, 0, 0, 0, 1, 0, 0, 0, 0, whole};
        const auto round = [&] {
            for (uint32_t d = 0; d < 3; ++d) {
                // The composite pane's request captures, as the dialog's does.
                ZAR_WAVEFORM_REQUEST r{d, uint32_t(uintptr_t(settings)), uint32_t(uintptr_t(&header)),
                                       uint32_t(uintptr_t(image.data())), 0, 0, d == 0 ? 1u : 0u};
                monitor.Render(r, capture);
            }
        };
        round();
        std::vector<double> ms;
        for (unsigned long i = 0; i < samples; ++i)
            ms.push_back(benchrounds::CpuSeconds(int(rounds), round) * 1e3 / double(rounds));
        const benchrounds::Spread s = benchrounds::SpreadOf(ms);
        std::printf("  %s: %.2f ms a round (%.2f-%.2f), %.0f %% of the tick", whole ? "whole field" : "single line",
                    s.median, s.least, s.most, s.median * 100 / 30);
        if (!whole) std::printf("; goal <= 15 ms: %s", s.median <= 15 ? "met" : "NOT met");
        std::printf("\n");
    }
    return 0;
}
