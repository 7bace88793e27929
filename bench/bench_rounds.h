// A path against its baseline, as the calling thread's CPU time, in rounds
// that alternate the two: on a loaded host the wall clock counts other
// programs' turns, and alternating puts both sides under the same load.
// Each round gives one ratio; the median and the spread of the rounds are
// the figure.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace benchrounds {

inline double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The median, least and greatest of a set of figures.
struct Spread {
    double median = 0, least = 0, greatest = 0;
};

inline Spread SpreadOf(std::vector<double> v)
{
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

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
                c.path.median * 1e6, c.baseline.median * 1e6, c.ratio.median, c.ratio.least, c.ratio.greatest, rounds);
    if (goal > 0) std::printf("  goal <= %.2fx: %s", goal, c.ratio.median <= goal ? "met" : "NOT met");
    std::printf("\n");
}

}  // namespace benchrounds
