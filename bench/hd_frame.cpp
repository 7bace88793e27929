// One 1920 x 1080 HD frame through the engine, on one processor and on all
// of the host's: encode + pack and unpack + correct + decode, host time
// split by stage (plane kernels, the codec stand-in, the outer code and
// carrier), against a plain copy of the three planes (1,555,200 + 2 x
// 518,400 bytes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"
#include "service/hd/hd_carrier.h"
#include "service/hd/hd_engine.h"
#include "service/hd/hd_kernels.h"
#include "service/hd/hd_parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock interval to milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double Time(F f)
{
    const auto start = Clock::now();
    f();
    return Ms(Clock::now() - start);
}

// Blue ramps from 0 to 255 across the 1920 columns and green from 0 to 255 down the 1080 lines;
// red switches between 16 and 191 every 240 columns, giving eight bands.
void Picture(pixosys::Image* image)
{
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            uint8_t* p = image->rows[y] + x * 4;
            p[0] = uint8_t(x * 255 / 1919);
            p[1] = uint8_t(y * 255 / 1079);
            p[2] = uint8_t((x / 240) % 2 ? 191 : 16);
            p[3] = 255;
        }
}

// Milliseconds summed over every frame; show divides each by the frame count.
struct Stages {
    double kernels = 0, codec = 0, outer = 0, total = 0;
};

void Run(int processors, int frames, double copyMs)
{
    // The processor count is set before any kernel runs, and it also decides the encode bands
    // below.
    hd::SetProcessorCount(processors);
    pixosys::Image* image = pixosys::MakeImage(pixosys::Layout::Bgra8, 1920, 1080);
    Picture(image);
    pixosys::Image* back = pixosys::MakeImage(pixosys::Layout::Bgra8, 1920, 1080);
    std::vector<uint8_t> carrier(486 * 1440);
    Stages encode, decode;
    for (int f = 0; f < frames; ++f) {
        // A context is created and destroyed on every frame, outside any timed call: the one made
        // with 1 encodes and the one made with 0 decodes.
        hd::HD_CODEC_CONTEXT* e = hd::CreateHdCodecContext(1);
        hd::HD_CODEC_CONTEXT* d = hd::CreateHdCodecContext(0);
        if (!e || !d) {
            std::printf("hd_frame: no codec context\n");
            return;
        }
        // Encode: the whole operation, its kernels alone, the outer code
        // alone; the codec is what remains. Then the carrier.
        e->bandHeight = uint32_t((1080 + processors - 1) / processors);
        const int bands = (1080 + int(e->bandHeight) - 1) / int(e->bandHeight);
        const double kernels = Time([&] { hd::RunParallel(hd::EncodeHd1920Bgra8, image, e, bands); });
        encode.kernels += kernels;
        const double whole = Time([&] { hd::EncodeHdImage(image, 0, e, 3); });
        const double outer = Time([&] { hd::OuterEncode(e->compressed); });
        const double pack = Time([&] { hd::PackHdFrame(e, carrier.data(), 3); });
        encode.outer += outer + pack;
        // The kernels and the outer code are timed alone, and their times are subtracted from the
        // whole encode that contains them; what is left is counted as the codec.
        encode.codec += whole - kernels - outer;
        encode.total += whole + pack;

        const double unpack = Time([&] { hd::UnpackHdFrame(carrier.data(), d, 3); });
        const double check = Time([&] { hd::CorrectHdFrame(d); });
        const double codec = Time([&] { hd::DecodeHdImage(nullptr, 0, d, 3); });
        uint8_t *y, *cb, *cr;
        // The decoded planes are read from the decode context only after DecodeHdImage has filled
        // it.
        hd::GetHdCodecPlanes(d, &y, &cb, &cr);
        hd::PlaneSet planes{y, cb, cr};
        const double toImage = Time([&] { hd::RunParallel(hd::DecodeHd1920Bgra8, back, &planes, 1080); });
        decode.outer += unpack + check;
        decode.codec += codec;
        decode.kernels += toImage;
        decode.total += unpack + check + codec + toImage;
        hd::DestroyHdCodecContext(e);
        hd::DestroyHdCodecContext(d);
    }
    auto show = [&](const char* way, const Stages& s) {
        // The last figure is a frame's total time divided by the time of one copy of the three
        // planes.
        std::printf("  %-28s %8.1f ms a frame: kernels %7.1f, codec %7.1f, outer code + carrier %6.1f; %6.0fx the copy\n",
                    way, s.total / frames, s.kernels / frames, s.codec / frames, s.outer / frames,
                    s.total / frames / copyMs);
    };
    std::printf("%d processor%s:\n", processors, processors == 1 ? "" : "s");
    show("encode + pack", encode);
    show("unpack + correct + decode", decode);
    image->Release();
    back->Release();
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long frameArgument = 0;
    if (!RangeArgument(argc, argv, 1, "frames", 1, 10000, 5, &frameArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[frames]"))
        return 2;
    const int frames = int(frameArgument);
    PrintHowRun("hd_frame");
    w32host::StayEmbedded();
    const std::string folder = (std::filesystem::temp_directory_path() / ("hd-frame-" + std::to_string(getpid()))).string();
    nt::MachineOptions options;
    options.folder = folder;
    options.loadDrivers = false;
    // Real clock mode, so host time is what gets measured.
    options.clock = nt::ClockMode::Real;
    if (nt::Machine::Boot(options) != 0) {
        std::printf("hd_frame: the machine did not boot\n");
        return 1;
    }
    ::setenv("ZAR_DLL_PATH", HD_LIBRARY_DIR, 1);
    int result = 0;
    if (hd::BindHdCodec(".\\") != 1) {
        std::printf("hd_frame: the codec stand-ins did not bind\n");
        result = 1;
    } else {
        // The baseline: the three planes copied once.
        std::vector<uint8_t> from(hd::kLumaPlaneSize + 2 * hd::kChromaPlaneSize, 7), to(from.size());
        double copyMs = 0;
        for (int i = 0; i < 20; ++i) copyMs += Time([&] { std::memcpy(to.data(), from.data(), from.size()); });
        copyMs /= 20;
        std::printf("baseline: a copy of the three planes (%zu bytes): %.3f ms\n", from.size(), copyMs);
        Run(1, frames, copyMs);
        // hardware_concurrency can return 0 or 1, and in either case only the one-processor run is
        // made.
        const int all = int(std::thread::hardware_concurrency());
        if (all > 1) Run(all, frames, copyMs);
    }
    nt::Machine::Shutdown();
    std::filesystem::remove_all(folder);
    return result;
}
