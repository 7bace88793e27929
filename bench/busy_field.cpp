// Benchmark: one field with every unit of the board busy at once, the
// driver's share of the field period at 525 lines (16.68 ms): both JPEG
// channels (0 recording, 1 playing back what it recorded), eight audio
// tracks from the data server at 1.9x with the 16-tap filter on every frame,
// every effect channel taking a node a field (a scrub entry committed now
// and then), the time-code chip's interrupt, and a continuous 360 x 243
// BGRA capture. An idle field of the same board is given beside it.
//
// The board is reached only through its control codes (bench_jpeg.h,
// bench_audio.h, bench_effects.h), so it runs as a client of a machine host
// too. The driver's work is all of its CPU time in the fields, from the
// kernel's accounts: its interrupt routine, the DPCs it queued, and its
// dispatch of every control code it was sent meanwhile (the field waits
// among them). The simulated board's own work on the driver's thread stays
// apart, timed by the kernel on the thread's CPU clock: the events that came
// due in the driver's stalls, and the data the board's DMA moved inside a
// register access of the driver (a transfer's bytes move when it ends, at
// whatever looks at it first). The bus cycles themselves stay counted. The
// share with that work counted in is printed beside it.
//
// Load: CPU time leaves out the time a busy host keeps the threads waiting,
// but not that a shared core and its caches run them slower. So each round
// also runs a fixed reference workload now and then on this thread; the
// round's driver time is scaled by the reference's least time in the run
// over its time in that round, which takes out the slow-down that the
// round's share of the host put on both. Both figures are printed.
//
//   busy_field [rounds of 200 fields]

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstdlib>

#include "bench/bench_audio.h"
#include "bench/bench_board.h"
#include "bench/bench_effects.h"
#include "bench/bench_host.h"
#include "bench/bench_jpeg.h"
#include "bench/bench_rounds.h"

namespace {

constexpr LONG kSpeed = 91200;  // 1.9x: the filter runs on every output frame

// A continuous capture into 'buffer' (360 x 243 BGRA), or its stop.
bool Capture(BenchMachine& machine, void* buffer, bool start)
{
    ZAR_HPS_CAPTURE_REQUEST r{};
    if (start) {
        r.Kind = 1;
        r.Fields = 1;
        r.Width = 360;
        r.Height = 243;
        r.Pitch = 360 * 4;
        r.BufferSize = 360 * 243 * 4;
        r.BufferAddress = ULONG(reinterpret_cast<ULONG_PTR>(buffer));
        r.Contrast = 64;
        r.Brightness = 128;
        r.Saturation = 64;
    } else {
        r.Kind = 2;
    }
    return machine.Control(IOCTL_ZAR_HPS_CAPTURE, start ? "the continuous capture" : "the capture's stop", &r,
                           sizeof r, &r, sizeof r);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long rounds = 0;
    // Every round's costs are kept until the end.
    if (!RangeArgument(argc, argv, 1, "rounds of 200 fields", 1, 100000, 5, &rounds) ||
        !NoFurtherArguments(argc, argv, 1, "[rounds of 200 fields]"))
        return 2;
    PrintHowRun("busy_field");
    BenchMachine machine("zar-bench-busy");
    if (!machine.Start("busy_field", benchfx::BoardWithDve())) return 1;
    HANDLE device = machine.Board();

    // The idle field, then the JPEG channels (they set the board up: FPGA
    // download, time-code chip and field interrupt on).
    BenchJpegChannels jpeg(machine);
    FieldsCost idle;
    if (!MeasureIdleThenStart(machine, jpeg, benchfx::kChunk, "busy_field", &idle)) return 1;
    AudioFeed audio;
    if (!audio.Start(device, kSpeed)) return 1;
    void* preview = VirtualAlloc(nullptr, 360 * 243 * 4, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (preview == nullptr || !Capture(machine, preview, true)) return 1;
    BenchEffects effects(machine);
    if (!effects.Start()) return 1;

    // The effect channels take their first nodes with the measured fields.
    bool ok = true;
    for (uint32_t f = 0; f < 60 && ok; ++f) ok = machine.NextField() && jpeg.Service();
    std::vector<FieldsCost> costs;
    std::vector<double> referenceNs;
    HostSpeed speedOfHost;
    for (uint32_t r = 0; r < rounds && ok; ++r) {
        costs.push_back(MeasureFields([&] {
            ok = effects.Refill();
            for (uint32_t f = 0; f < benchfx::kChunk && ok; ++f) {
                if (f % 20 == 0) speedOfHost.Sample();
                ok = machine.NextField() && jpeg.Service();
            }
        }));
        referenceNs.push_back(speedOfHost.RoundNs());
    }
    LONG speed = 0;
    const bool audioRunning = ok && audio.Status(device, &speed);
    int32_t recordState = 0, playState = 0;
    uint32_t dropped = 0;
    const bool states = jpeg.ChannelState(0, &recordState, &dropped) && jpeg.ChannelState(1, &playState, &dropped);
    effects.Stop();
    audio.Stop(device);
    Capture(machine, preview, false);
    jpeg.Stop();
    VirtualFree(preview, 0, MEM_RELEASE);
    if (!ok || !states) return 1;

    const double period = kFieldPeriod * 1e6;
    const double leastReference = *std::min_element(referenceNs.begin(), referenceNs.end());
    std::vector<double> shares, rawShares, withBoard, isr, dpc, dispatch, waits, boardEvents, calls;
    for (size_t r = 0; r < costs.size(); ++r) {
        const FieldsCost& c = costs[r];
        // The field wait is this program's pacing, standing in for the
        // field clock a real client waits on; its dispatch is given apart.
        const double all = c.DriverCpuMicroseconds() + c.DispatchCpuMicroseconds(0, IOCTL_ZAR_SYNCHRONIZE_EXECUTION);
        rawShares.push_back(100.0 * all / period);
        shares.push_back(100.0 * all * (leastReference / referenceNs[r]) / period);
        isr.push_back(c.IsrCpuMicroseconds());
        dpc.push_back(c.DpcCpuMicroseconds());
        dispatch.push_back(c.DispatchCpuMicroseconds());
        waits.push_back(c.DispatchCpuMicroseconds(IOCTL_ZAR_SYNCHRONIZE_EXECUTION));
        boardEvents.push_back(c.BoardEventCpuMicroseconds() + c.DispatchBoardEventCpuMicroseconds());
        const double boardInCounted =
            c.BoardEventCpuMicroseconds() + c.DispatchBoardEventCpuMicroseconds(IOCTL_ZAR_SYNCHRONIZE_EXECUTION);
        withBoard.push_back(100.0 * (all + boardInCounted) * (leastReference / referenceNs[r]) / period);
        calls.push_back(c.fields ? double(c.DispatchCalls()) / c.fields : 0);
    }
    const Spread share = Summarise(shares), raw = Summarise(rawShares), reference = Summarise(referenceNs);
    std::printf("every unit busy: %lu rounds of %u fields, 525 lines; JPEG channel 0 recording, 1 playing; eight "
                "tracks at %.2fx (%s); every effect channel (%u scrub entries); time code; continuous capture\n",
                rounds, benchfx::kChunk, speed / 48000.0, audioRunning ? "running" : "NOT running", effects.scrubs);
    std::printf("  the driver's CPU a field, median of the rounds (the kernel's accounts): ZarIsr %.2f us + DPCs %.2f "
                "us + dispatch of %.1f control codes %.2f us (the field wait's %.2f us of it) = %.2f us\n",
                Summarise(isr).median, Summarise(dpc).median, Summarise(calls).median, Summarise(dispatch).median,
                Summarise(waits).median, Summarise(isr).median + Summarise(dpc).median + Summarise(dispatch).median);
    // The control codes that cost most, over all rounds.
    std::vector<machineinspect::ControlDispatchRunTime> byCode;
    for (const FieldsCost& c : costs)
        for (const machineinspect::ControlDispatchRunTime& d : c.dispatched) {
            auto same = std::find_if(byCode.begin(), byCode.end(), [&](const auto& b) { return b.code == d.code; });
            if (same == byCode.end()) byCode.push_back(d);
            else {
                same->calls += d.calls;
                same->cpuNs += d.cpuNs;
            }
        }
    std::sort(byCode.begin(), byCode.end(), [](const auto& a, const auto& b) { return a.cpuNs > b.cpuNs; });
    double allFields = 0;
    for (const FieldsCost& c : costs) allFields += c.fields;
    std::printf("  the dispatch by control code, CPU a field (calls a field):");
    for (size_t i = 0; i < byCode.size() && i < 6; ++i)
        std::printf(" 0x%06x %.1f us (%.2f)", byCode[i].code, double(byCode[i].cpuNs) / 1e3 / allFields,
                    double(byCode[i].calls) / allFields);
    std::printf("\n");
    const Spread board = Summarise(withBoard);
    std::printf("  the simulated board's own work on the driver's thread, not counted above: %.2f us CPU (its events "
                "due in the driver's stalls, and its DMA moving data inside the driver's register accesses); the "
                "share with it counted in (the field wait's left out): median %.3f%% (%.3f-%.3f%%)\n",
                Summarise(boardEvents).median, board.median, board.least, board.most);
    std::printf("  reference workload a sample: median %.0f us CPU, %.0f-%.0f over the rounds (the rounds' driver "
                "time scaled by %.0f / the round's)\n",
                reference.median / 1e3, reference.least / 1e3, reference.most / 1e3, leastReference / 1e3);
    std::printf("  the driver's share of the %.2f ms field period, the field wait left out: median %.3f%% (range "
                "%.3f-%.3f%% over %zu rounds); unscaled CPU time %.3f%% (%.3f-%.3f%%); host load %s; goal <= 5%%: %s\n",
                period / 1e3, share.median, share.least, share.most, share.rounds, raw.median, raw.least, raw.most,
                HostLoad().c_str(), share.median <= 5.0 ? "met" : "NOT met");
    std::printf("  an idle field of the same board: %.2f us CPU (ZarIsr + DPCs %.2f, dispatch %.2f)\n",
                idle.AllDriverCpuMicroseconds(), idle.DriverCpuMicroseconds(), idle.DispatchCpuMicroseconds());
    if (!machine.Client())
        std::printf("  host time a field, the simulated board's work included: %.0f us busy (median), %.0f us idle\n",
                    Summarise([&] {
                        std::vector<double> h;
                        for (const FieldsCost& c : costs) h.push_back(c.HostMicroseconds());
                        return h;
                    }())
                        .median,
                    idle.HostMicroseconds());
    if (recordState < 0 || playState < 0)
        std::printf("  a JPEG channel went into error: a codec missed a field%s\n",
                    machine.Client() ? " (on the real clock: the host fell behind real time)" : "");
    return audioRunning ? 0 : 1;
}
