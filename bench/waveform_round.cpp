// Benchmark: one rendering round of the proc-amp dialog's waveform panes,
// the three whole-field displays (composite, vectorscope, component) of a
// field of colour bars, against the dialog's 30 ms timer tick; and the
// same three displays of one line (interpolated, drawn with lines). The
// capture is a copy of a field made here, so only the drawing is timed.
//
//   waveform_round [rounds] [standard]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_host.h"
#include "lib/effects/zar_waveform.h"

namespace {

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
    PrintHowRun("waveform_round");
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const uint32_t standard = argc > 2 && std::atoi(argv[2]) == 625 ? 625 : 525;
    const uint32_t lines = standard == 625 ? 288 : 243;
    ZAR_BOARD_SHARED shared{};
    zarapi::CWaveform monitor(&shared, standard, lines);
    const std::vector<uint8_t> field = Bars(lines);
    std::vector<uint8_t> image(zarapi::kWaveformRowBytes * 247);
    BITMAPINFOHEADER header{};
    const auto capture = [&](uint32_t, uint8_t* buffer) {
        std::memcpy(buffer, field.data(), field.size());
        return true;
    };
    for (const uint32_t whole : {1u, 0u}) {
        uint32_t settings[11] = {100, 0, 0, 0, 0, 1, 0, 0, 0, 0, whole};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            for (uint32_t d = 0; d < 3; ++d) {
                // The composite pane's request captures, as the dialog's does.
                ZAR_WAVEFORM_REQUEST r{d, uint32_t(uintptr_t(settings)), uint32_t(uintptr_t(&header)),
                                       uint32_t(uintptr_t(image.data())), 0, 0, d == 0 ? 1u : 0u};
                monitor.Render(r, capture);
            }
        const double ms =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e3 / rounds;
        std::printf("waveform_round: %u lines, %s: %.2f ms a round of three displays (%.0f %% of the 30 ms tick)\n",
                    standard, whole ? "whole field" : "single line", ms, ms * 100 / 30);
    }
    return 0;
}
