// Benchmark: the hardware test's comparison of one 625-line frame with its
// reference file (LoadCompressedYuv, then CheckYUV for luma and chroma),
// against the least the job needs (zlib's uncompress of the same file's
// bytes and one memcmp of the frame); and CompareAudio of 16384 samples in
// both modes.
//
//   test_reference [rounds]

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "cpl/hardware_test/test_reference.h"

namespace {

// Discards every line and image the reference code hands its host and offers no message owner
// window, so the timed rounds print and show nothing.
class QuietHost : public testref::TestHost {
public:
    void PrintLine(const std::string&) override {}
    HWND MessageOwner() override { return nullptr; }
    void ShowImage(const std::vector<uint8_t>&, int, int, const std::string&) override {}
};

// Returns the mean microseconds of one call of work over rounds timed calls; rounds is at least 1
// here, so the division is defined. For example, 10 rounds taking 5000 us in all give 500.
template <class Work>
double MicrosecondsPerRound(int rounds, Work work)
{
    // An untimed first call keeps one-time costs of a first run out of the average.
    work();  // warm
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long roundArgument = 0;
    // The only argument is the round count, from 1 to 100000; a bad or extra argument ends the
    // program with 2.
    if (!RangeArgument(argc, argv, 1, "rounds", 1, 100000, 10, &roundArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[rounds]"))
        return 2;
    // Fits in int because the range tops out at 100000.
    const int rounds = int(roundArgument);
    PrintHowRun("test_reference");
    BenchMachine machine("test_reference");
    if (!machine.Start("test_reference")) return 1;

    QuietHost host;
    testref::CTestReference reference(host);
    reference.SetStandard(true);
    reference.SetBaseFolder("C:\\Bench");
    reference.showErrorSyndrome = false;
    // frame is the source, loaded receives each decompressed copy, and captured is what every copy
    // is compared against.
    std::vector<uint8_t> frame(reference.FrameBytes()), loaded(frame.size()), captured(frame.size());
    // Bytes rise along each 2880-byte row and step by 3 from row to row, wrapping at 256. For
    // example, i = 2885 is row 1, column 5, giving 5 / 4 + 1 * 3 = 4.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t((i % 2880) / 4 + i / 2880 * 3);
    // captured equals frame, so a correct load and comparison leave same true.
    captured = frame;
    if (!reference.SaveCompressedYuv(frame.data(), "Bench.crd")) return 1;

    std::vector<uint8_t> packed;
    {
        // Reads the saved file's raw bytes so the baseline uncompresses exactly what
        // LoadCompressedYuv reads.
        HANDLE f = CreateFileA(reference.FramePath("Bench.crd").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        packed.resize(GetFileSize(f, nullptr));
        DWORD got = 0;
        ReadFile(f, packed.data(), DWORD(packed.size()), &got, nullptr);
        CloseHandle(f);
    }
    int errors = 0;
    uint32_t mask = 0;
    bool same = true;
    // The && chain skips both checks once a load fails, and same keeps only the last round's
    // result.
    const double compare = MicrosecondsPerRound(rounds, [&] {
        same = reference.LoadCompressedYuv(loaded.data(), "Bench.crd") &&
               reference.CheckYUV(loaded.data(), captured.data(), testref::kLuma, &errors, &mask, false) &&
               reference.CheckYUV(loaded.data(), captured.data(), testref::kChroma, &errors, &mask, false);
    });
    const double baseline = MicrosecondsPerRound(rounds, [&] {
        // length starts as the destination's size, the most uncompress may write.
        uLongf length = uLongf(loaded.size());
        uncompress(loaded.data(), &length, packed.data(), uLong(packed.size()));
        // Folds into the compare loop's result, so a mismatch in either loop prints MISMATCH.
        same = same && std::memcmp(loaded.data(), captured.data(), loaded.size()) == 0;
    });
    std::printf("625-line frame (%zu bytes, %zu packed): load + CheckYUV(Y, UV) %.0f us, uncompress + memcmp %.0f us, "
                "ratio %.2f%s\n",
                frame.size(), packed.size(), compare, baseline, compare / baseline, same ? "" : " (MISMATCH)");

    std::vector<short> ref(testref::kAudioSamples), cap(testref::kAudioSamples);
    for (int i = 0; i < testref::kAudioSamples; ++i) ref[i] = short((i * 7919) % 20000 - 10000);
    // cap is ref delayed by 5 samples: its first 5 stay zero, and ref's last 5 samples are left
    // out.
    for (int i = 0; i + 5 < testref::kAudioSamples; ++i) cap[i + 5] = ref[i];
    std::vector<int> map(testref::kAudioSamples);
    for (int mode : {0, 1}) {
        bool passed = false;
        const double us = MicrosecondsPerRound(rounds, [&] {
            passed = reference.CompareAudio(ref.data(), cap.data(), testref::kAudioSamples, mode, map.data());
        });
        std::printf("CompareAudio of %d samples, mode %d: %.0f us (%s)\n", testref::kAudioSamples, mode, us,
                    passed ? "passed" : "failed");
    }
    // The exit code stays 0 even after a mismatch or a failed audio comparison.
    return 0;
}
