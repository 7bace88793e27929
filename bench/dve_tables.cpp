// Benchmark: the DVE's computed work against the field period at 29.97
// frames a second. (1) The reset's tables: the nine warp tables (tables 5
// and 6 in their 25 indices), the perspective reciprocal table, the border
// ramp and softness tables. (2) One perspective set: the three transforms
// from a record and both fields' coefficient blocks, with the automatic
// filter. The baseline of (2) is a plain 4 x 4 product chain of the same
// number of matrices, so the ratio says what the engine adds to the
// arithmetic it cannot avoid. Each figure is host time per run.
//
//   dve_tables [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_host.h"
#include "lib/effects/zar_dve_geometry.h"
#include "lib/effects/zar_dve_records.h"
#include "lib/effects/zar_dve_settings.h"

namespace {

constexpr double kFieldMicroseconds = 1e6 / (2 * 30000.0 / 1001.0);

double Now()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

volatile uint32_t sink;

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runArgument = 0;
    if (!RangeArgument(argc, argv, 1, "runs", 1, 100000, 20, &runArgument) || !NoFurtherArguments(argc, argv, 1, "[runs]"))
        return 2;
    const int runs = int(runArgument);
    PrintHowRun("dve_tables");

    // (1) The reset's tables.
    double start = Now();
    for (int r = 0; r < runs; ++r) {
        uint32_t bytes = 0;
        dve::BuildWarpTables([&bytes](uint32_t, uint32_t, const void* data, uint32_t) { bytes += static_cast<const uint8_t*>(data)[1]; });
        static uint16_t lut[kDvePerspectiveLutEntries];
        BuildDvePerspectiveLut(lut);
        uint8_t ramp[kDveRampTables * kDveRampEntries];
        BuildDveRampTables(ramp);
        uint32_t a[kDveSoftnessEntries], b[kDveSoftnessEntries];
        BuildDveSoftnessTables(DveStandardFor(false), a, b);
        sink = bytes + lut[100] + ramp[70] + b[3];
    }
    const double tables = (Now() - start) / runs;
    std::printf("dve_tables: reset tables %.0f us a reset = %.2f field periods\n", tables, tables / kFieldMicroseconds);

    // (2) One perspective set, many times.
    CDveGeometry engine;
    engine.SetDefaults();
    double d[16] = {0.1, -0.05, 0.2, 10, 20, 30, 0.8, 0.7, 1.5, 0.1, 0.05, 1.2, 2, 3, 4};
    ZAR_DVE_PERSPECTIVE record;
    std::memcpy(&record, d, sizeof record);
    DveVideoShape shape;
    const int sets = runs * 500;
    start = Now();
    for (int r = 0; r < sets; ++r) {
        reinterpret_cast<double*>(&record)[0] = 0.1 + r * 1e-6;
        engine.ComputeTransform(shape, record);
        engine.ComputeFieldCoefficients(shape, 0);
        uint32_t sum = uint32_t(engine.Coefficients()[0]);
        engine.ComputeFieldCoefficients(shape, 1);
        const auto& m = engine.Composed().Elements;
        uint32_t h = 0, v = 0;
        DveAutomaticFilter(m[0][0], m[0][1], m[1][0], m[1][1], &h, &v);
        sink = sum + uint32_t(engine.Coefficients()[8]) + h + v;
    }
    const double perspective = (Now() - start) / sets;

    // Baseline: five plain 4 x 4 products (B's factors, then M C B Q).
    double x[4][4], y[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) x[i][j] = y[i][j] = (i == j) + 0.01 * (i + j);
    start = Now();
    for (int r = 0; r < sets; ++r) {
        for (int k = 0; k < 5; ++k) {
            double z[4][4];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) z[i][j] = x[i][0] * y[0][j] + x[i][1] * y[1][j] + x[i][2] * y[2][j] + x[i][3] * y[3][j];
            std::memcpy(x, z, sizeof z);
            x[0][0] = 1 + r * 1e-9;
        }
        sink = uint32_t(x[1][2] * 1000);
    }
    const double baseline = (Now() - start) / sets;
    std::printf("dve_tables: perspective set %.2f us (both fields) = %.4f%% of a field period; "
                "plain products %.2f us, ratio %.1f\n",
                perspective, 100 * perspective / kFieldMicroseconds, baseline, perspective / baseline);
    return 0;
}
