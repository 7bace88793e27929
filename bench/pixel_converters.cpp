// Benchmark: each pixel-format converter over one 625-line field (288 lines
// of 720 pixels), as CPU time against a plain loop of the same arithmetic
// in the same run, and as a share of the field period; and one field's compression by
// the outside M-JPEG codec, in one pass and with rate control; and one
// 625-line frame's conversion into the board-codec import's 4:4:4 work
// frame, plain and dithered, against the frame period (two field periods).
//
//   pixel_converters [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_rounds.h"
#include "lib/core/zar_pixel_converters.h"
#include "lib/play/zar_board_import.h"
#include "lib/play/zar_mjpeg_compressor.h"
#include "lib/play/zar_mjpeg_format.h"

namespace {

// Times each pixel-format converter against a plain reference loop doing the same arithmetic on
// one 720 by 288 field, and checks that the outputs of each pair match byte for byte. Each Row
// pairs a converter with its loop in the plain namespace over shared host-side and board-side
// input buffers. The board-to-host converters are run twice, once with the scalar path and once
// with the SSE2 path forced, and the default path is restored afterwards. It then times an M-JPEG
// field compression, in one pass and with rate control, and a frame's conversion into the import
// work frame, plain and dithered. A mismatch fails the run only after all figures are printed.
constexpr uint32_t kLines = 288, kPixels = 720;

// One untimed call warms caches and code, then the mean wall-clock time a call in microseconds is
// measured on the steady clock; rounds is at least 1 where it is called.
template <class Work>
double MicrosecondsPerRound(int rounds, Work work)
{
    work();  // warm
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

// Plain loops of the converters' arithmetic over a field of kLines lines
// of kPixels pixels (int counters, one line after another): what a
// converter should cost.
namespace plain {

// The field's size as the converters get it, from their arguments at run
// time: a loop bound the compiler knows would make no fair baseline. Each
// loop reads it once, before it starts, as a converter reads its arguments
// (read in every loop condition, it would weigh the baseline down).
volatile uint32_t fieldPixels = kPixels, fieldLines = kLines;
// Both fields are read from the volatile globals once, when a loop constructs its Field.
struct Field {
    int pixels = int(fieldPixels), lines = int(fieldLines);
};

// Clamps to 0..255 before narrowing, so overshoot saturates instead of wrapping.
inline uint8_t C(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Step is 4 for BGRA and 3 for RGB input, with byte 0 blue and byte 2 red. Each pass takes a pixel
// pair into U, Y0, V, Y1; the chroma comes from the first pixel only. The Q15 coefficients with
// +16384 round; white gives Y = ((28140 * 255 + 16384) >> 15) + 16 = 235, and chroma 128 since the
// U weights sum to 0. The lines are walked as one run because the pitch passed to the converter
// equals the packed width.
template <int Step>
void RgbToYuv(const uint8_t* s, uint8_t* d)
{
    const Field f;
    for (int n = 0; n < f.pixels * f.lines / 2; ++n, s += 2 * Step, d += 4) {
        d[0] = uint8_t(((-4857 * s[2] - 9535 * s[1] + 14392 * s[0] + 16384) >> 15) + 128);
        d[1] = uint8_t(((8417 * s[2] + 16515 * s[1] + 3208 * s[0] + 16384) >> 15) + 16);
        d[2] = uint8_t(((14392 * s[2] - 12051 * s[1] - 2340 * s[0] + 16384) >> 15) + 128);
        d[3] = uint8_t(((8417 * s[Step + 2] + 16515 * s[Step + 1] + 3208 * s[Step] + 16384) >> 15) + 16);
    }
}
// Keeps U, Y and V of the first 4-byte pixel and the Y of the second (byte 5); the second pixel's
// chroma and both alphas are dropped.
void UyvaToYuv(const uint8_t* s, uint8_t* d)
{
    const Field f;
    for (int n = 0; n < f.pixels * f.lines / 2; ++n, s += 8, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[5];
    }
}
// Alpha is byte 3 in both BGRA and UYVA, so one loop serves both key rows; the chroma byte is the
// neutral 128.
void AlphaToKey(const uint8_t* s, uint8_t* d)
{
    const Field f;
    for (int n = 0; n < f.pixels * f.lines; ++n, s += 4, d += 2) {
        d[0] = 128;
        d[1] = s[3];
    }
}
// A full-range luma with no +16 offset; the weights sum to 32768, so white gives 255.
void RgbToKey(const uint8_t* s, uint8_t* d)
{
    const Field f;
    for (int n = 0; n < f.pixels * f.lines; ++n, s += 3, d += 2) {
        d[0] = 128;
        d[1] = uint8_t((9798 * s[2] + 19235 * s[1] + 3735 * s[0] + 16384) >> 15);
    }
}
// Keeps the second byte of each 2-byte pixel and sets the first to 128.
void Key16(const uint8_t* s, uint8_t* d)
{
    const Field f;
    for (int n = 0; n < f.pixels * f.lines; ++n, s += 2, d += 2) {
        d[0] = 128;
        d[1] = s[1];
    }
}
// Input is U, Y0, V, Y1. The second pixel's chroma is the sum with the next pair's chroma, or the
// pair's own at a line's end, so both cb entries hold twice the offset. The luma scale includes
// 8192 for rounding at >> 14; Y 235 gives (19073 * 219 + 8192) >> 14 = 255, and Y 16 gives 0. The
// outputs run blue, green, red, and alpha only when Step is 4.
template <int Step>
void YuvToRgb(const uint8_t* s, uint8_t* d, uint8_t alpha)
{
    const Field f;
    for (int line = 0; line < f.lines; ++line)
        for (int k = 0; k < f.pixels / 2; ++k, s += 4, d += 2 * Step) {
            const uint8_t* next = k + 1 == f.pixels / 2 ? s : s + 4;
            const int cb[2] = {2 * (s[0] - 128), s[0] + next[0] - 256}, cr[2] = {2 * (s[2] - 128), s[2] + next[2] - 256};
            for (int p = 0; p < 2; ++p) {
                const int y = 19073 * (s[1 + 2 * p] - 16) + 8192;
                uint8_t* o = d + p * Step;
                o[0] = C((y + 16525 * cb[p]) >> 14);
                o[1] = C((y - 3209 * cb[p] - 6660 * cr[p]) >> 14);
                o[2] = C((y + 13075 * cr[p]) >> 14);
                if (Step == 4) o[3] = alpha;
            }
        }
}
// As in YuvToRgb, the second pixel's chroma averages with the next pair's, truncated by the shift,
// and the last pair of a line reuses its own.
void YuvToUyva(const uint8_t* s, uint8_t* d, uint8_t alpha)
{
    const Field f;
    for (int line = 0; line < f.lines; ++line)
        for (int k = 0; k < f.pixels / 2; ++k, s += 4, d += 8) {
            const uint8_t* next = k + 1 == f.pixels / 2 ? s : s + 4;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = alpha;
            d[4] = uint8_t((s[0] + next[0]) >> 1);
            d[5] = s[3];
            d[6] = uint8_t((s[2] + next[2]) >> 1);
            d[7] = alpha;
        }
}
void KeyToBgra(const uint8_t* s, uint8_t* d)
{
    const Field f;
    // Expands the video-range key in the second byte with the same luma scale into all four bytes.
    for (int n = 0; n < f.pixels * f.lines; ++n, s += 2, d += 4) d[0] = d[1] = d[2] = d[3] = C((19073 * (s[1] - 16) + 8192) >> 14);
}
void KeyToUyva(const uint8_t* s, uint8_t* d)
{
    const Field f;
    // The key goes into both Y and A, with neutral chroma.
    for (int n = 0; n < f.pixels * f.lines; ++n, s += 2, d += 4) {
        d[0] = 128;
        d[1] = s[1];
        d[2] = 128;
        d[3] = s[1];
    }
}

}  // namespace plain

}  // namespace

int main(int argc, char** argv)
{
    unsigned long roundArgument = 0;
    if (!RangeArgument(argc, argv, 1, "rounds", 1, 100000, 20, &roundArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[rounds]"))
        return 2;
    PrintHowRun("pixel_converters");
    const int rounds = int(roundArgument);
    bool disagreed = false;
    // host holds the largest source, 4 bytes a pixel; board holds 2-byte pixels; out fits the
    // largest output, 4 bytes a pixel.
    std::vector<uint8_t> host(kPixels * 4 * kLines), board(kPixels * 2 * kLines), out(kPixels * 4 * kLines);
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 7 + i / 2880);
    // Board bytes stay in 16..235, since 16 plus a remainder of at most 219.
    for (size_t i = 0; i < board.size(); ++i) board[i] = uint8_t(16 + (i * 13) % 220);
    // The pitches passed to the converters equal the packed line widths, which lets the plain
    // loops ignore them.
    const uint32_t in4 = kPixels * 4, in3 = kPixels * 3, in2 = kPixels * 2;
    std::vector<uint8_t> mine(out.size()), theirs(out.size());
    struct Row {
        const char* name;
        std::function<void(uint8_t*)> converter, baseline;
    };
    const uint8_t* h = host.data();
    const uint8_t* b = board.data();
    // BGRA and UYVA to key share one baseline, and YuvToRgb<3> is passed alpha 0, which it never
    // writes.
    const Row rows[] = {
        {"ConvertBgraToYuvField", [&](uint8_t* o) { ConvertBgraToYuvField(h, o, in4, kLines); }, [&](uint8_t* o) { plain::RgbToYuv<4>(h, o); }},
        {"ConvertRgbToYuvField", [&](uint8_t* o) { ConvertRgbToYuvField(h, o, in3, kLines); }, [&](uint8_t* o) { plain::RgbToYuv<3>(h, o); }},
        {"ConvertUyvaToYuvField", [&](uint8_t* o) { ConvertUyvaToYuvField(h, o, in4, kLines); }, [&](uint8_t* o) { plain::UyvaToYuv(h, o); }},
        {"ConvertBgraToKeyField", [&](uint8_t* o) { ConvertBgraToKeyField(h, o, in4, kLines); }, [&](uint8_t* o) { plain::AlphaToKey(h, o); }},
        {"ConvertUyvaToKeyField", [&](uint8_t* o) { ConvertUyvaToKeyField(h, o, in4, kLines); }, [&](uint8_t* o) { plain::AlphaToKey(h, o); }},
        {"ConvertRgbToKeyField", [&](uint8_t* o) { ConvertRgbToKeyField(h, o, in3, kLines); }, [&](uint8_t* o) { plain::RgbToKey(h, o); }},
        {"ConvertKeyField16", [&](uint8_t* o) { ConvertKeyField16(b, o, in2, kLines); }, [&](uint8_t* o) { plain::Key16(b, o); }},
        {"ConvertYuvFieldToBgra", [&](uint8_t* o) { ConvertYuvFieldToBgra(b, o, in2, kLines, 255); }, [&](uint8_t* o) { plain::YuvToRgb<4>(b, o, 255); }},
        {"ConvertYuvFieldToRgb", [&](uint8_t* o) { ConvertYuvFieldToRgb(b, o, in2, kLines); }, [&](uint8_t* o) { plain::YuvToRgb<3>(b, o, 0); }},
        {"ConvertYuvFieldToUyva", [&](uint8_t* o) { ConvertYuvFieldToUyva(b, o, in2, kLines, 255); }, [&](uint8_t* o) { plain::YuvToUyva(b, o, 255); }},
        {"ConvertKeyFieldToBgra", [&](uint8_t* o) { ConvertKeyFieldToBgra(b, o, in2, kLines); }, [&](uint8_t* o) { plain::KeyToBgra(b, o); }},
        {"ConvertKeyFieldToUyva", [&](uint8_t* o) { ConvertKeyFieldToUyva(b, o, in2, kLines); }, [&](uint8_t* o) { plain::KeyToUyva(b, o); }},
    };
    const double period = kFieldPeriod * 1e6;
    std::printf("one field of %u lines: CPU time against a plain loop of the same arithmetic in the same run (goal: "
                "at most 1.1x), %d rounds\n", kLines, rounds);
    std::printf("the export converters' default path here: %s\n",
                PixelConverterSimdInUse() ? "SSE2" : "scalar (the processor has no SSE2)");
    // The default path is saved here and restored after the loop.
    const bool defaultPath = PixelConverterSimdInUse();
    for (const Row& r : rows) {
        // The export converters (board to host) once more on their SSE2
        // path, whichever path is the default here.
        const bool exporter = std::strstr(r.name, "Field") && std::strstr(r.name, "FieldTo");
        for (const bool simd : {false, true}) {
        if (simd && !exporter) continue;
        if (exporter) SetPixelConverterSimd(simd);
        // Both buffers are zeroed so that bytes neither writes compare equal, and bytes only one
        // writes show up in the comparison.
        std::fill(mine.begin(), mine.end(), 0);
        std::fill(theirs.begin(), theirs.end(), 0);
        r.converter(mine.data());
        r.baseline(theirs.data());
        // The whole 4-byte-a-pixel buffers are compared, including any tail beyond a narrower
        // output.
        if (mine != theirs) {
            std::printf("  %s%s: the converter and its plain loop disagree\n", r.name,
                        exporter ? (simd ? " (SSE2)" : " (scalar)") : "");
            disagreed = true;
        }
        const benchrounds::Comparison c = benchrounds::Compare(rounds, 4, [&] { r.converter(out.data()); },
                                                               [&] { r.baseline(out.data()); });
        const std::string name = std::string(r.name) + (exporter ? (simd ? " (SSE2)" : " (scalar)") : "");
        // Only the first pass is held to the 1.1 goal printed above; the SSE2 pass gets 0.
        benchrounds::PrintComparison(name.c_str(), c, rounds, simd ? 0 : 1.1);
        // The median is used in seconds: times 1e6 gives microseconds, set against the period,
        // which is also in microseconds.
        std::printf("  %-34s %5.1f %% of a field period\n", "", c.path.median * 1e6 / period * 100);
        }
    }
    SetPixelConverterSimd(defaultPath);

    // Compression of one gradient field by the outside codec.
    std::vector<uint8_t> field(kPixels * 2 * kLines), jpeg(400000);
    for (uint32_t y = 0; y < kLines; ++y)
        for (uint32_t x = 0; x < kPixels * 2; ++x) field[y * kPixels * 2 + x] = uint8_t(x % 2 ? 16 + (x + y) % 219 : 128 + (y % 32));
    CMjpegCompressor compressor;
    uint32_t quality = 8000, size = 0;
    int32_t result = 0;
    // size is reset on every round because the call writes through it; onePass keeps the last
    // round's value.
    const double once = MicrosecondsPerRound(rounds, [&] {
        size = 200000;
        result |= compressor.CompressFrames(true, false, 0, mjpeg::kUyvy, &quality, 8000, field.data(), jpeg.data(),
                                            uint32_t(jpeg.size()), &size);
    });
    uint32_t onePass = size;
    // quality and size are both reset on every round, so each rate-controlled call starts from the
    // same point.
    const double controlled = MicrosecondsPerRound(rounds, [&] {
        quality = 10000;
        size = 40000;
        result |= compressor.CompressFrames(true, true, 0, mjpeg::kUyvy, &quality, 0, field.data(), jpeg.data(),
                                            uint32_t(jpeg.size()), &size);
    });
    // result gathers every round's return by OR, so one failing call ends the run with exit code 1
    // before anything is printed.
    if (result != 0) {
        std::fprintf(stderr, "pixel_converters: the M-JPEG codec did not compress: its library zarmjpg1 is found through "
                     "ZAR_DLL_PATH, which ./zar bench sets to build/lib\n");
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
    // The work frame is kWorkLineBytes for each of the 576 lines.
    std::vector<uint8_t> frame(kPixels * 4 * kFrameLines), work(size_t(kFrameLines) * boardimport::kWorkLineBytes);
    for (uint32_t y = 0; y < kFrameLines; ++y)
        for (uint32_t x = 0; x < kPixels; ++x) {
            uint8_t* p = frame.data() + (y * kPixels + x) * 4;
            // Blue steps every 4 lines, green every 4 pixels and red every 8 of x + y, with alpha
            // at 255.
            p[0] = uint8_t(40 + y / 4), p[1] = uint8_t(30 + x / 4), p[2] = uint8_t(200 - (x + y) / 8), p[3] = 255;
        }
    const double plain = MicrosecondsPerRound(rounds, [&] {
        boardimport::BuildWorkFrame(0, frame.data(), kFrameLines, false, 0, work.data());
    });
    const double dithered = MicrosecondsPerRound(rounds, [&] {
        // This differs from the plain run only by the dither flag and the fixed argument 12345.
        boardimport::BuildWorkFrame(0, frame.data(), kFrameLines, true, 12345, work.data());
    });
    std::printf("board-codec import, one frame of %u lines into the 4:4:4 work frame:\n", kFrameLines);
    // A frame period is two field periods.
    std::printf("  conversion:                       %8.0f us  %5.1f %% of a frame period\n", plain,
                plain / (2 * period) * 100);
    std::printf("  conversion with dither:           %8.0f us  %5.1f %% of a frame period\n", dithered,
                dithered / (2 * period) * 100);
    // A mismatch is reported only after every timing has been printed, and then the exit code is
    // 1.
    if (disagreed) {
        std::printf("pixel_converters: a converter's output differs from its plain loop (above): FAILED\n");
        return 1;
    }
    return 0;
}
