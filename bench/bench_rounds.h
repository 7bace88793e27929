// What the goal benchmarks share: a figure taken over several rounds and
// given as its median and spread, and a reference workload of fixed work
// whose CPU time says how fast the host's processor ran for this thread in
// a round (a loaded host shares cores and caches, which slows what runs
// even though CPU time leaves out the time the thread waited).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

// The calling thread's CPU time in ns.
inline uint64_t BenchThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// A figure over rounds: its median, least and most.
struct Spread {
    double median = 0, least = 0, most = 0;
    size_t rounds = 0;
};

inline Spread Summarise(std::vector<double> values)
{
    Spread s;
    s.rounds = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.least = values.front();
    s.most = values.back();
    return s;
}

// The reference workload: integer work over a 16 KB table (loads, stores,
// shifts, branches, as driver and simulator code does), always the same
// instructions. Its CPU time in ns; the result is kept so nothing is cut.
inline uint64_t ReferenceWorkCpuNs()
{
    static uint32_t table[4096];
    const uint64_t start = BenchThreadCpuNs();
    uint32_t x = 0x12345678;
    for (int pass = 0; pass < 16; ++pass)
        for (uint32_t i = 0; i < 4096; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const uint32_t at = (i * 7 + (x & 63)) & 4095;
            table[at] += x & 0xFF;
            if (table[i] & 1) x += table[i];
        }
    asm volatile("" : : "r"(x), "r"(table) : "memory");
    return BenchThreadCpuNs() - start;
}

// The reference workload's CPU time over a round, sampled now and then in
// it ('Sample'), so that it sees the host as the round's work saw it.
class HostSpeed {
public:
    void Sample() { samples_.push_back(double(ReferenceWorkCpuNs())); }
    // The round's reference time: the median of its samples.
    double RoundNs()
    {
        const double median = Summarise(samples_).median;
        samples_.clear();
        return median;
    }

private:
    std::vector<double> samples_;
};

// A path against its baseline, as the calling thread's CPU time, in rounds
// that alternate the two: on a loaded host the wall clock counts other
// programs' turns, and alternating puts both sides under the same load.
// Each round gives one ratio; the median and the spread of the rounds are
// the figure.
namespace benchrounds {

inline double ThreadSeconds() { return double(BenchThreadCpuNs()) / 1e9; }

using ::Spread;
inline Spread SpreadOf(std::vector<double> v) { return Summarise(std::move(v)); }

// CPU seconds of 'repeat' calls of 'work'.
template <class Work>
double CpuSeconds(int repeat, Work&& work)
{
    const double start = ThreadSeconds();
    for (int i = 0; i < repeat; ++i) work();
    return ThreadSeconds() - start;
}

struct Comparison {
    Spread path, baseline;  // CPU seconds a call
    Spread ratio;           // path / baseline, round by round
};

// 'rounds' rounds of 'repeat' calls of each, after one warming call of each.
template <class Path, class Baseline>
Comparison Compare(int rounds, int repeat, Path&& path, Baseline&& baseline)
{
    path();
    baseline();
    std::vector<double> p, b, r;
    for (int i = 0; i < rounds; ++i) {
        const double tp = CpuSeconds(repeat, path) / repeat;
        const double tb = CpuSeconds(repeat, baseline) / repeat;
        p.push_back(tp);
        b.push_back(tb);
        r.push_back(tb > 0 ? tp / tb : 0);
    }
    return {SpreadOf(p), SpreadOf(b), SpreadOf(r)};
}

// One line: the path's and the baseline's CPU time a call (median) and the
// ratio's median and range, against the goal when there is one (0: none).
inline void PrintComparison(const char* what, const Comparison& c, int rounds, double goal)
{
    std::printf("  %-34s %10.1f us  baseline %10.1f us  ratio %6.2fx (%.2f-%.2f, %d rounds)", what,
                c.path.median * 1e6, c.baseline.median * 1e6, c.ratio.median, c.ratio.least, c.ratio.most, rounds);
    if (goal > 0) std::printf("  goal <= %.2fx: %s", goal, c.ratio.median <= goal ? "met" : "NOT met");
    std::printf("\n");
}

}  // namespace benchrounds
