// Benchmark: extracting the audio of one DV frame (the AAUX source pack
// found, 1,602 or 1,920 sample pairs gathered from their IEC 61834-2
// places) against the frame period it must keep up with, for 525 and 625
// lines; the capture worker does this once a frame.
//
//   dv_audio [frames]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_host.h"
#include "lib/play/zar_dv_avi_file.h"

namespace {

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
    PrintHowRun("dv_audio");
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<int16_t> pairs(2 * dvavi::kMaxSamplesPerFrame);
    for (bool pal : {false, true}) {
        const std::vector<uint8_t> frame = Frame(pal);
        uint64_t total = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) total += dvavi::ExtractAudio(frame.data(), pal, pairs.data());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double perFrameUs = seconds * 1e6 / frames;
        const double periodUs = pal ? 40000.0 : 33366.7;
        std::printf("dv_audio: %d lines: %.1f us a frame (%llu pairs in all), %.2f %% of the frame period\n",
                    pal ? 625 : 525, perFrameUs, static_cast<unsigned long long>(total), 100 * perFrameUs / periodUs);
    }
    return 0;
}
