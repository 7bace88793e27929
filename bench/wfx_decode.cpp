// Benchmark: decoding the packed body of a 625-line wipe pattern (2 x 720
// x 288 = 414,720 samples, the largest a board takes) against copying the
// same number of bytes; a wipe file is decoded once a load, before its
// upload.
//
//   wfx_decode [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_host.h"
#include "lib/effects/zar_wfx_file.h"
#include "tests/lib/play/wfx_encoder.h"

namespace {

template <class F>
double MicrosecondsEach(int runs, F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6 / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runArgument = 0;
    if (!RangeArgument(argc, argv, 1, "runs", 1, 100000, 50, &runArgument) || !NoFurtherArguments(argc, argv, 1, "[runs]"))
        return 2;
    const int runs = int(runArgument);
    PrintHowRun("wfx_decode");
    const std::vector<uint16_t> wipe = wfxenc::DiagonalWipe(288);
    // Two bodies: copies of the line above where they fit (a smooth wipe),
    // and literals only (the longest stream the format allows).
    const std::vector<uint32_t> packed = wfxenc::Pack(wipe[0], wfxenc::Encode(wipe));
    std::vector<uint16_t> literals;
    for (size_t i = 1; i < wipe.size(); ++i) literals.push_back(wfxenc::Literal(int16_t(wipe[i] - wipe[i - 1])));
    literals.push_back(wfxenc::kEnd);
    const std::vector<uint32_t> unpacked = wfxenc::Pack(wipe[0], literals);

    std::vector<uint16_t> out(wipe.size());
    std::vector<uint16_t> copy(wipe.size());
    size_t written = 0;
    for (const std::vector<uint32_t>* bodyOf : {&packed, &unpacked}) {
        const std::vector<uint32_t>& body = *bodyOf;
        const double decode = MicrosecondsEach(runs, [&] {
            if (!ZarWfxDecode(body.data(), body.size(), out.data(), out.size(), &written) || written != wipe.size())
                std::abort();
        });
        std::printf("wfx_decode: %zu-byte body (%s): %.0f us a decode\n", body.size() * 4,
                    bodyOf == &packed ? "copies and literals" : "literals only", decode);
    }
    const double copying = MicrosecondsEach(runs, [&] {
        std::memcpy(copy.data(), wipe.data(), wipe.size() * 2);
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("wfx_decode: copying the %zu bytes: %.0f us\n", wipe.size() * 2, copying);
    return std::memcmp(out.data(), wipe.data(), wipe.size() * 2) == 0 ? 0 : 1;
}
