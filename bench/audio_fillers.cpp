// Benchmark: the audio server's fillers at eight tracks, each a 44.1 kHz
// item played at 48 kHz through the 32-tap kernels: every filler reads its
// track's slices of 16,384 samples from its stream into its channel of the
// server's buffers (four interleaved channels a bank), as host time per
// field against the field period at 29.97 frames a second. The baseline
// does the same work plainly: it reads each track's source samples a slice
// needs through the same user read call into a buffer of its own, then runs
// a plain loop over the same 32-tap kernel rows into buffers of the same
// layout, working out each sample's source point by division. The last
// slice of both is compared, sample by sample.
//
//   audio_fillers [seconds]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "bench/bench_host.h"
#include "lib/play/zar_audio_interp.h"
#include "lib/play/zar_audio_item.h"
#include "lib/play/zar_audio_kernels.h"
#include "lib/play/zar_audio_obj_user.h"
#include "lib/play/zar_audio_server.h"
#include "lib/play/zar_audio_stream.h"

namespace {

constexpr uint32_t kSourceRate = 44100, kOutputRate = 48000, kTracks = 8, kSlice = 16384;
constexpr uint32_t kSourceSeconds = 60;
constexpr double kFieldsPerSecond = 2 * 30000.0 / 1001.0;
constexpr uint32_t kOrder32Taps = 4;

std::vector<int16_t>& Sine()
{
    static std::vector<int16_t> sine = [] {
        std::vector<int16_t> s(size_t(kSourceSeconds) * kSourceRate + 64);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = int16_t(std::lround(16000 * std::sin(2 * std::numbers::pi * 997.0 * double(i) / kSourceRate)));
        return s;
    }();
    return sine;
}

uint32_t OpenSine(uint32_t, uint32_t* rate, uint32_t* bits, uint32_t* channels, uint32_t* bytes)
{
    *rate = kSourceRate;
    *bits = 16;
    *channels = 1;
    *bytes = uint32_t(kSourceSeconds * kSourceRate * 2);
    return 1;
}
uint32_t ReadSine(uint32_t, void* buffer, uint32_t offset, uint32_t bytes)
{
    std::memcpy(buffer, reinterpret_cast<const uint8_t*>(Sine().data()) + offset, bytes);
    return 1;
}
void CloseSine(uint32_t) {}

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv)
{
    unsigned long secondsArgument = 0;
    if (!RangeArgument(argc, argv, 1, "seconds", 1, kSourceSeconds - 1, 10, &secondsArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[seconds]"))
        return 2;
    const uint32_t seconds = uint32_t(secondsArgument);
    PrintHowRun("audio_fillers");
    Sine();  // the source's samples made before anything is timed
    // Eight streams, one item each at quality 2: the 32-tap kernels for 44.1 -> 48 kHz.
    ZAR_AUDIO_ITEM_OPEN open{};
    open.SourceKind = ZAR_AUDIO_SOURCE_USER;
    open.Parameter[1] = Address(reinterpret_cast<const void*>(&OpenSine));
    open.Parameter[2] = Address(reinterpret_cast<const void*>(&ReadSine));
    open.Parameter[3] = Address(reinterpret_cast<const void*>(&CloseSine));
    open.Mask = ZAR_AUDIO_MODIFY_QUALITY;
    open.Settings.Quality = 2;
    CAudioStream* streams[kTracks];
    for (CAudioStream*& stream : streams) {
        auto* item = new CAudioItem(nullptr);
        if (item->Open(open, 0) != 0) {
            std::printf("the item did not open\n");
            return 1;
        }
        stream = new CAudioStream(nullptr);
        stream->InsertItem(item, 0);
        item->Release();
        stream->Prepare(kOutputRate);
    }
    // The server's buffers for all eight tracks: two banks of four channels.
    const ZAR_AUDIO_LAYOUT layout = ZarAudioLayout(0xFF, false);
    std::vector<int16_t> slot(size_t(kSlice) * (layout.channels[0] + layout.channels[1]));
    const uint32_t slices = uint32_t(uint64_t(seconds) * kOutputRate / kSlice);
    const uint32_t samples = slices * kSlice;

    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t s = 0; s < slices; ++s)
        for (uint32_t t = 0; t < kTracks; ++t) {
            const uint32_t group = t / 4;
            int16_t* out = slot.data() + (group ? size_t(kSlice) * layout.channels[0] : 0) + layout.ChannelOf(t);
            streams[t]->Read(int64_t(s) * kSlice, kSlice, out, layout.channels[group], true, nullptr);
        }
    const auto t1 = std::chrono::steady_clock::now();
    const int16_t check = slot[size_t(kSlice / 2) * 4];
    // The plain loop: each sample's point as u x 147 / 160 at 1/64 sample,
    // its source read first as the fillers read theirs.
    std::vector<int16_t> plainSlot(slot.size());
    constexpr uint32_t kSpan = kSlice * 147 / 160 + 64;  // a slice's source samples and the kernel's reach either side
    std::vector<int16_t> staging(kSpan);
    for (uint32_t s = 0; s < slices; ++s)
        for (uint32_t t = 0; t < kTracks; ++t) {
            const uint32_t group = t / 4;
            int16_t* out = plainSlot.data() + (group ? size_t(kSlice) * layout.channels[0] : 0) + layout.ChannelOf(t);
            // The kernel reaches 16 samples either side of a point: the
            // staging starts 16 before the slice's first point (silence
            // before the item's start).
            const uint64_t first = (uint64_t(s) * kSlice * 147 * 128 + 160) / 320 / 64;
            const uint32_t lead = uint32_t(std::min<uint64_t>(first, 16));
            std::fill(staging.begin(), staging.begin() + (16 - lead), int16_t(0));
            ReadSine(0, staging.data() + (16 - lead), uint32_t((first - lead) * 2), (kSpan - (16 - lead)) * 2);
            const int16_t* source = staging.data() + 16;
            for (uint32_t n = 0; n < kSlice; ++n) {
                const uint64_t at = ((uint64_t(s) * kSlice + n) * 147 * 128 + 160) / 320;
                out[size_t(n) * 4] =
                    CAudioInterp::Filter(source + int64_t(at / 64 - first), uint32_t(at % 64), kOrder32Taps);
            }
        }
    const auto t2 = std::chrono::steady_clock::now();

    const double fields = double(samples) / kOutputRate * kFieldsPerSecond;
    const double fillers = Seconds(t1 - t0) * 1000 / fields, plain = Seconds(t2 - t1) * 1000 / fields;
    const double period = 1000 / kFieldsPerSecond;
    std::printf("%u tracks, %u taps, %.1f s of output (%u slices of %u samples a track; sample %d)\n", kTracks,
                AudioKernelTaps(kOrder32Taps), double(samples) / kOutputRate, slices, kSlice, check);
    std::printf("%-22s %12s %14s\n", "", "ms a field", "of the period");
    std::printf("%-22s %12.3f %13.2f%%\n", "fillers (8 tracks)", fillers, 100 * fillers / period);
    std::printf("%-22s %12.3f %13.2f%%\n", "plain loop (8 tracks)", plain, 100 * plain / period);
    std::printf("ratio %.2f; field period %.3f ms\n", fillers / plain, period);
    // The same samples out of both, the last slice of every track.
    uint32_t differing = 0, largest = 0;
    for (size_t i = 0; i < slot.size(); ++i) {
        const uint32_t d = uint32_t(std::abs(int(slot[i]) - int(plainSlot[i])));
        differing += d != 0;
        largest = std::max(largest, d);
    }
    std::printf("outputs of the last slice: %u of %zu samples differ (largest difference %u)\n", differing,
                slot.size(), largest);
    for (CAudioStream* stream : streams) stream->Release();
    return 0;
}
