// Benchmark: the DVE's reset and one perspective set as the library runs
// them on a board with a DVE module, against the field period at 29.97
// frames a second. (1) The reset with its tables: the export ZarDcReset
// with flag 8 (the board's reset request, then the DVE reset), and the
// engine's DVE reset hook alone, which builds and sends the nine warp
// tables, the perspective reciprocal table and the ramp tables and sets
// every parameter group; beside them the reset a board's first open makes
// (the tables wait, nothing is sent) and the tables built with nothing sent.
// (2) One ZarDveSetPerspective: the three transforms, both fields'
// coefficient blocks with the automatic filter and the request that carries
// them; beside it the same computation with nothing sent. Each figure is
// host (wall) time a call and the calling thread's CPU time, the best of
// the runs' averages.
//
//   dve_reset [runs]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_engine.h"
#include "lib/effects/zar_dve_geometry.h"
#include "lib/effects/zar_dve_records.h"
#include "lib/effects/zar_dve_settings.h"

namespace {

constexpr double kFieldMicroseconds = 1e6 / (2 * 30000.0 / 1001.0);

double Now()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Cost {
    double wall = 1e300, cpu = 1e300;
};

// The best average of 'runs' runs of 'calls' calls of 'work'.
Cost Measure(int runs, int calls, const std::function<void(int)>& work)
{
    Cost best;
    for (int r = 0; r < runs; ++r) {
        const double wall = Now(), cpu = ThreadCpu();
        for (int i = 0; i < calls; ++i) work(i);
        best.wall = std::min(best.wall, (Now() - wall) / calls);
        best.cpu = std::min(best.cpu, (ThreadCpu() - cpu) / calls);
    }
    return best;
}

void Print(const char* what, const Cost& cost)
{
    std::printf("dve_reset: %-44s %10.1f us wall (%.3f field periods), %10.1f us CPU (%.3f)\n", what, cost.wall,
                cost.wall / kFieldMicroseconds, cost.cpu, cost.cpu / kFieldMicroseconds);
    std::fflush(stdout);
}

volatile uint32_t sink;

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runArgument = 0;
    if (!RangeArgument(argc, argv, 1, "runs", 1, 100000, 3, &runArgument) || !NoFurtherArguments(argc, argv, 1, "[runs]"))
        return 2;
    const int runs = int(runArgument);
    PrintHowRun("dve_reset");
    // One board with a DVE module, ZARKD, the board's programmes loaded,
    // then the library.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("dve_reset-" + std::to_string(getpid()))).string();
    sim::PciLayout layout = sim::BoardsLayout(1);
    for (sim::LayoutSlot& slot : layout.slots)
        if (slot.kind == sim::SlotKind::Board) slot.board.dvePresent = true;
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, layout, {"ZARKD"}, &hardware, &why)) {
        std::fprintf(stderr, "dve_reset: the machine did not start: %s\n", why.c_str());
        return 1;
    }
    HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULONG flex[4] = {};
    uint32_t dvePresent = 0;
    DWORD bytes = 0;
    if (device == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(device, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr) ||
        !DeviceIoControl(device, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr) ||
        !DeviceIoControl(device, IOCTL_ZAR_GET_DVE_STATE, nullptr, 0, &dvePresent, sizeof dvePresent, &bytes,
                         nullptr)) {
        std::fprintf(stderr, "dve_reset: the board could not be set up\n");
        return 1;
    }
    CloseHandle(device);
    if (!dvePresent) {
        std::fprintf(stderr, "dve_reset: the board reports no DVE module\n");
        return 1;
    }
    auto* app = new CZarDll;
    ZAR_BOARD board = nullptr;
    if (!app->InitInstance() || ZarDcOpen(0, &board) != ZAR_OK) {
        std::fprintf(stderr, "dve_reset: board 0 did not open in the library\n");
        return 1;
    }
    CBoardConnection& c = *CBoardConnection::FromHandle(board);
    std::printf("dve_reset: board 0 open, DVE fitted; %d runs; field period %.1f us\n", runs, kFieldMicroseconds);
    std::fflush(stdout);

    // (1) The reset.
    const int resets = 2;
    bool failed = false;
    Print("ZarDcReset flag 8 (board reset + DVE reset)",
          Measure(runs, resets, [&](int) { failed |= ZarDcReset(board, 8) != ZAR_OK; }));
    Print("engine's DVE reset hook, tables loaded", Measure(runs, resets, [&](int) { ZarEngine().ResetDve(c, 0); }));
    Print("first-open DVE reset, tables later", Measure(runs, resets, [&](int) { ZarEngine().ResetDve(c, 1); }));
    // The first-open reset leaves the capture flag set until a later reset.
    ZarEngine().ResetDve(c, 0);
    Print("the reset's tables built, nothing sent", Measure(runs, resets, [&](int) {
              uint32_t sum = 0;
              dve::BuildWarpTables(
                  [&sum](uint32_t, uint32_t, const void* data, uint32_t) { sum += static_cast<const uint8_t*>(data)[1]; });
              static uint16_t lut[kDvePerspectiveLutEntries];
              BuildDvePerspectiveLut(lut);
              static uint8_t ramp[kDveRampTables * kDveRampEntries];
              BuildDveRampTables(ramp);
              static uint32_t a[kDveSoftnessEntries], b[kDveSoftnessEntries];
              BuildDveSoftnessTables(DveStandardFor(false), a, b);
              sink = sum + lut[100] + ramp[70] + b[3];
          }));

    // (2) One perspective set with both field blocks: a picture turned,
    // scaled and moved, moved on a little every call.
    double d[16] = {0.1, -0.05, 0.2, 10, 20, 30, 0.8, 0.7, 1.5, 0.1, 0.05, 1.2, 2, 3, 4};
    ZAR_DVE_PERSPECTIVE record;
    const int sets = 200;
    Print("ZarDveSetPerspective (both field blocks)", Measure(runs, sets, [&](int i) {
              d[0] = 0.1 + i * 1e-4;
              std::memcpy(&record, d, sizeof record);
              failed |= ZarDveSetPerspective(board, &record) != ZAR_OK;
          }));
    CDveGeometry engine;
    engine.SetDefaults();
    DveVideoShape shape;
    Print("the same blocks computed, nothing sent", Measure(runs, sets * 10, [&](int i) {
              d[0] = 0.1 + i * 1e-5;
              std::memcpy(&record, d, sizeof record);
              engine.ComputeTransform(shape, record);
              engine.ComputeFieldCoefficients(shape, 0);
              uint32_t sum = uint32_t(engine.Coefficients()[0]);
              engine.ComputeFieldCoefficients(shape, 1);
              const auto& m = engine.Composed().Elements;
              uint32_t h = 0, v = 0;
              DveAutomaticFilter(m[0][0], m[0][1], m[1][0], m[1][1], &h, &v);
              sink = sum + uint32_t(engine.Coefficients()[8]) + h + v;
          }));
    if (failed) std::fprintf(stderr, "dve_reset: a call failed\n");
    ZarDcClose(board);
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return failed ? 1 : 0;
}
