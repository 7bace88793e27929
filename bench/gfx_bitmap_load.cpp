// Benchmark: a whole 720 x 576 bitmap read into memory by the graphics
// loader's bitmap reader, at 24 bits (every pixel expanded to 32) and at 32
// bits (read as it stands), against the field period of 20 ms; the
// graphics loader and the still items do this once per image they load.
//
//   gfx_bitmap_load [loads]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "lib/effects/zar_dib_file.h"

namespace {

// Both bitmaps are a full 720 x 576 frame, and kLines is also handed to each CDibFile the loop
// builds.
constexpr uint32_t kWidth = 720, kLines = 576;

// Builds the 54-byte header (14-byte file header, then the 40-byte info header) followed by
// uncompressed rows; the stride is 2160 bytes at 24 bits and 2880 at 32, both multiples of four,
// so rows need no padding.
void WriteBitmap(const std::string& path, uint32_t bits)
{
    const uint32_t stride = kWidth * bits / 8;
    std::vector<uint8_t> b(54 + size_t(stride) * kLines);
    auto put = [&b](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // The offsets below are the standard BMP fields: file size, pixel data offset, info header
    // size, width, height, planes, bit count and image size.
    b[0] = 'B';
    b[1] = 'M';
    put(2, uint32_t(b.size()));
    put(10, 54);
    put(14, 40);
    put(18, kWidth);
    put(22, kLines);
    b[26] = 1;
    b[28] = uint8_t(bits);
    put(34, stride * kLines);
    // The pixels are the low byte of each position times seven, so the data is not uniform.
    for (size_t i = 54; i < b.size(); ++i) b[i] = uint8_t(i * 7);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reader opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long loadArgument = 0;
    if (!RangeArgument(argc, argv, 1, "loads", 1, 100000, 50, &loadArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[loads]"))
        return 2;
    const int loads = int(loadArgument);
    PrintHowRun("gfx_bitmap_load");
    // The process id keeps concurrent runs from sharing a machine folder.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("gfx_bitmap_load-" + std::to_string(getpid()))).string();
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1), {}, &hardware, &why)) {
        std::fprintf(stderr, "gfx_bitmap_load: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    // Files written under the folder's drives/C are opened by the loader through their C: path.
    std::filesystem::create_directories(folder + "/drives/C/gfx");
    int failed = 0;
    for (uint32_t bits : {24u, 32u}) {
        const std::string name = "bitmap" + std::to_string(bits) + ".bmp";
        WriteBitmap(folder + "/drives/C/gfx/" + name, bits);
        CDibFile file("C:\\gfx\\" + name, kLines);
        // The header is read once, outside the timing, so each timed pass measures only LoadImage;
        // a header that fails skips that depth.
        if (!file.ReadHeader(false)) {
            std::fprintf(stderr, "gfx_bitmap_load: %s did not read\n", name.c_str());
            ++failed;
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < loads; ++i)
            if (!file.LoadImage()) ++failed;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // For example, 5 ms a load prints 25 % of the field.
        std::printf("gfx_bitmap_load: %u bits: %.2f ms a load, %.0f %% of a 20 ms field\n", bits, ms / loads,
                    100 * ms / loads / 20.0);
    }
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return failed ? 1 : 0;
}
