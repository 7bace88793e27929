// Benchmark beside the system (64-bit, native): the board-to-host
// converters' scalar and SSE2 paths against libswscale converting the same
// 625-line field (UYVY 4:2:2 to BGRA, BGR and, for the key, grey), as CPU
// time, median and range of several rounds, with the host's load. The
// system's i386 build runs under the emulator on hosts that refuse 32-bit
// programs, where no libswscale for i386 is installed; this program
// compares natively instead. libswscale is loaded at run time (its runtime
// package, no headers), so nothing of it is built into the project.
//
//   g++ -O2 -std=c++20 -I. bench/native/export_vs_swscale.cpp lib/core/zar_pixel_converters.cpp -ldl
//       -o /tmp/export_vs_swscale && /tmp/export_vs_swscale [rounds]
// (from the tree's top, one command line)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "lib/core/zar_pixel_converters.h"

namespace {

constexpr int kPixels = 720, kLines = 288;

// The few libswscale and libavutil calls used, as their C declarations give them.
struct SwsContext;
using GetContext = SwsContext* (*)(int, int, int, int, int, int, int, void*, void*, const double*);
using Scale = int (*)(SwsContext*, const uint8_t* const[], const int[], int, int, uint8_t* const[], const int[]);
using FreeContext = void (*)(SwsContext*);
using PixelFormatOf = int (*)(const char*);
constexpr int kSwsPoint = 0x10;  // no resampling: the sizes are equal

}  // namespace

int main(int argc, char** argv)
{
    unsigned long rounds = 0;
    // Rounds are counted in int and each keeps three figures.
    if (!RangeArgument(argc, argv, 1, "rounds", 1, 1000000, 15, &rounds) || !NoFurtherArguments(argc, argv, 1, "[rounds]"))
        return 2;
    PrintHowRun("export_vs_swscale");
    void* sws = dlopen("libswscale.so.6", RTLD_NOW);
    void* avutil = dlopen("libavutil.so.57", RTLD_NOW);
    if (!sws || !avutil) {
        std::printf("export_vs_swscale: libswscale 6 and libavutil 57 are not installed (%s)\n", dlerror());
        return 1;
    }
    const auto getContext = reinterpret_cast<GetContext>(dlsym(sws, "sws_getContext"));
    const auto scale = reinterpret_cast<Scale>(dlsym(sws, "sws_scale"));
    const auto freeContext = reinterpret_cast<FreeContext>(dlsym(sws, "sws_freeContext"));
    const auto formatOf = reinterpret_cast<PixelFormatOf>(dlsym(avutil, "av_get_pix_fmt"));
    if (!getContext || !scale || !freeContext || !formatOf) {
        std::printf("export_vs_swscale: a libswscale call is missing\n");
        return 1;
    }
    std::vector<uint8_t> board(size_t(kPixels) * 2 * kLines), out(size_t(kPixels) * 4 * kLines);
    for (size_t i = 0; i < board.size(); ++i) board[i] = uint8_t(16 + (i * 13) % 220);
    struct Row {
        const char* name;
        const char* swsFrom;
        const char* swsTo;
        int outBytesPerPixel;
        void (*ours)(const uint8_t*, uint8_t*);
    } rows[] = {
        {"ConvertYuvFieldToBgra", "uyvy422", "bgra", 4, [](const uint8_t* s, uint8_t* d) { ConvertYuvFieldToBgra(s, d, kPixels * 2, kLines, 255); }},
        {"ConvertYuvFieldToRgb", "uyvy422", "bgr24", 3, [](const uint8_t* s, uint8_t* d) { ConvertYuvFieldToRgb(s, d, kPixels * 2, kLines); }},
        {"ConvertKeyFieldToBgra", "ya8", "bgra", 4, [](const uint8_t* s, uint8_t* d) { ConvertKeyFieldToBgra(s, d, kPixels * 2, kLines); }},
    };
    std::printf("one field of %d lines, CPU time, %lu rounds; libswscale converts the same bytes (the key as grey "
                "with a byte beside it)\n", kLines, rounds);
    for (const Row& r : rows) {
        SwsContext* context =
            getContext(kPixels, kLines, formatOf(r.swsFrom), kPixels, kLines, formatOf(r.swsTo), kSwsPoint, nullptr,
                       nullptr, nullptr);
        if (!context) {
            std::printf("  %s: libswscale has no %s to %s\n", r.name, r.swsFrom, r.swsTo);
            continue;
        }
        const uint8_t* in[4] = {board.data(), nullptr, nullptr, nullptr};
        const int inStride[4] = {kPixels * 2, 0, 0, 0};
        uint8_t* outPlanes[4] = {out.data(), nullptr, nullptr, nullptr};
        const int outStride[4] = {kPixels * r.outBytesPerPixel, 0, 0, 0};
        const auto library = [&] { scale(context, in, inStride, 0, kLines, outPlanes, outStride); };
        std::printf("  against libswscale %s to %s:\n", r.swsFrom, r.swsTo);
        for (const bool simd : {false, true}) {
            SetPixelConverterSimd(simd);
            const benchrounds::Comparison c =
                benchrounds::Compare(int(rounds), 4, [&] { r.ours(board.data(), out.data()); }, library);
            char name[64];
            std::snprintf(name, sizeof name, "%s (%s)", r.name, simd ? "SSE2" : "scalar");
            benchrounds::PrintComparison(name, c, int(rounds), 0);
        }
        freeContext(context);
    }
    return 0;
}
