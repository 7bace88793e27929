// Benchmark: each pixel-format converter over one 625-line field (288 lines
// of 720 pixels), as a share of the field period, against a copy of the same
// bytes (the least any converter must do); and one field's compression by
// the outside M-JPEG codec, in one pass and with rate control; and one
// 625-line frame's conversion into the board-codec import's 4:4:4 work
// frame, plain and dithered, against the frame period (two field periods).
//
//   pixel_converters [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "lib/core/zar_pixel_converters.h"
#include "lib/play/zar_board_import.h"
#include "lib/play/zar_mjpeg_compressor.h"
#include "lib/play/zar_mjpeg_format.h"

namespace {

constexpr uint32_t kLines = 288, kPixels = 720;

template <class Work>
double MicrosecondsPerRound(int rounds, Work work)
{
    work();  // warm
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

}  // namespace

int main(int argc, char** argv)
{
    PrintHowRun("pixel_converters");
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::vector<uint8_t> host(kPixels * 4 * kLines), board(kPixels * 2 * kLines), out(kPixels * 4 * kLines);
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 7 + i / 2880);
    for (size_t i = 0; i < board.size(); ++i) board[i] = uint8_t(16 + (i * 13) % 220);
    const uint32_t in4 = kPixels * 4, in3 = kPixels * 3, in2 = kPixels * 2;
    struct Row {
        const char* name;
        double us;
        size_t bytes;  // bytes read and written, for the copy baseline
    } rows[] = {
        {"ConvertBgraToYuvField", MicrosecondsPerRound(rounds, [&] { ConvertBgraToYuvField(host.data(), out.data(), in4, kLines); }), in4 + in2},
        {"ConvertRgbToYuvField", MicrosecondsPerRound(rounds, [&] { ConvertRgbToYuvField(host.data(), out.data(), in3, kLines); }), in3 + in2},
        {"ConvertUyvaToYuvField", MicrosecondsPerRound(rounds, [&] { ConvertUyvaToYuvField(host.data(), out.data(), in4, kLines); }), in4 + in2},
        {"ConvertBgraToKeyField", MicrosecondsPerRound(rounds, [&] { ConvertBgraToKeyField(host.data(), out.data(), in4, kLines); }), in4 + in2},
        {"ConvertUyvaToKeyField", MicrosecondsPerRound(rounds, [&] { ConvertUyvaToKeyField(host.data(), out.data(), in4, kLines); }), in4 + in2},
        {"ConvertRgbToKeyField", MicrosecondsPerRound(rounds, [&] { ConvertRgbToKeyField(host.data(), out.data(), in3, kLines); }), in3 + in2},
        {"ConvertKeyField16", MicrosecondsPerRound(rounds, [&] { ConvertKeyField16(board.data(), out.data(), in2, kLines); }), in2 + in2},
        {"ConvertYuvFieldToBgra", MicrosecondsPerRound(rounds, [&] { ConvertYuvFieldToBgra(board.data(), out.data(), in2, kLines, 255); }), in2 + in4},
        {"ConvertYuvFieldToRgb", MicrosecondsPerRound(rounds, [&] { ConvertYuvFieldToRgb(board.data(), out.data(), in2, kLines); }), in2 + in3},
        {"ConvertYuvFieldToUyva", MicrosecondsPerRound(rounds, [&] { ConvertYuvFieldToUyva(board.data(), out.data(), in2, kLines, 255); }), in2 + in4},
        {"ConvertKeyFieldToBgra", MicrosecondsPerRound(rounds, [&] { ConvertKeyFieldToBgra(board.data(), out.data(), in2, kLines); }), in2 + in4},
        {"ConvertKeyFieldToUyva", MicrosecondsPerRound(rounds, [&] { ConvertKeyFieldToUyva(board.data(), out.data(), in2, kLines); }), in2 + in4},
    };
    const double copy = MicrosecondsPerRound(rounds, [&] { std::memcpy(out.data(), host.data(), (in4 + in2) / 2 * kLines); });
    const double period = kFieldPeriod * 1e6;
    std::printf("one field of %u lines, %d rounds; copy of 3,240 bytes a line (baseline): %.0f us\n", kLines, rounds, copy);
    for (const Row& r : rows)
        std::printf("  %-22s %8.0f us  %5.1f %% of a field period  %5.1f x the copy\n", r.name, r.us, r.us / period * 100,
                    r.us / copy);

    // Compression of one gradient field by the outside codec.
    std::vector<uint8_t> field(kPixels * 2 * kLines), jpeg(400000);
    for (uint32_t y = 0; y < kLines; ++y)
        for (uint32_t x = 0; x < kPixels * 2; ++x) field[y * kPixels * 2 + x] = uint8_t(x % 2 ? 16 + (x + y) % 219 : 128 + (y % 32));
    CMjpegCompressor compressor;
    uint32_t quality = 8000, size = 0;
    int32_t result = 0;
    const double once = MicrosecondsPerRound(rounds, [&] {
        size = 200000;
        result |= compressor.CompressFrames(true, false, 0, mjpeg::kUyvy, &quality, 8000, field.data(), jpeg.data(),
                                            uint32_t(jpeg.size()), &size);
    });
    uint32_t onePass = size;
    const double controlled = MicrosecondsPerRound(rounds, [&] {
        quality = 10000;
        size = 40000;
        result |= compressor.CompressFrames(true, true, 0, mjpeg::kUyvy, &quality, 0, field.data(), jpeg.data(),
                                            uint32_t(jpeg.size()), &size);
    });
    if (result != 0) {
        std::fprintf(stderr, "pixel_converters: the M-JPEG codec did not compress (is ZAR_DLL_PATH set to build/lib?)\n");
        return 1;
    }
    std::printf("M-JPEG field compression (codec library zarmjpg1):\n");
    std::printf("  one pass at quality 8000:         %8.0f us  %5.1f %% of a field period (%u bytes)\n", once,
                once / period * 100, onePass);
    std::printf("  rate control to 40,000 bytes:     %8.0f us  %5.1f %% of a field period (%u bytes, quality %u)\n",
                controlled, controlled / period * 100, size, quality);

    // The board-codec import's conversion of a whole frame: a gentle
    // gradient, so that the dither acts on most pixels.
    constexpr uint32_t kFrameLines = 2 * kLines;
    std::vector<uint8_t> frame(kPixels * 4 * kFrameLines), work(size_t(kFrameLines) * boardimport::kWorkLineBytes);
    for (uint32_t y = 0; y < kFrameLines; ++y)
        for (uint32_t x = 0; x < kPixels; ++x) {
            uint8_t* p = frame.data() + (y * kPixels + x) * 4;
            p[0] = uint8_t(40 + y / 4), p[1] = uint8_t(30 + x / 4), p[2] = uint8_t(200 - (x + y) / 8), p[3] = 255;
        }
    const double plain = MicrosecondsPerRound(rounds, [&] {
        boardimport::BuildWorkFrame(0, frame.data(), kFrameLines, false, 0, work.data());
    });
    const double dithered = MicrosecondsPerRound(rounds, [&] {
        boardimport::BuildWorkFrame(0, frame.data(), kFrameLines, true, 12345, work.data());
    });
    std::printf("board-codec import, one frame of %u lines into the 4:4:4 work frame:\n", kFrameLines);
    std::printf("  conversion:                       %8.0f us  %5.1f %% of a frame period\n", plain,
                plain / (2 * period) * 100);
    std::printf("  conversion with dither:           %8.0f us  %5.1f %% of a frame period\n", dithered,
                dithered / (2 * period) * 100);
    return 0;
}
