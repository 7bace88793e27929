// Benchmark: the library's host time a field while a group plays, as an
// application drives it through the exports: a clip file of compressed
// fields on an ordinary volume (C:) on a clip stream and two tone items on
// two audio streams, cued as one group and played for some seconds of
// machine time. Reported: the CPU time of the threads the cue and the play
// started (the clip stream's transfer thread, the audio server's fillers
// and status thread, the cue worker), sampled through the play from the
// kernel's per-thread clocks, a field, against the field period; the
// transfer thread's own account beside it, and the driver's interrupt and
// DPCs in the same run a field (the kernel's account of the board's vector;
// the audio's 5 ms interrupts make several a field).
// The work the exports do on the application's thread (the cue's set-up,
// the play and stop calls) is not in the figure.
//
//   play_group [seconds]

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "bench/bench_threads.h"
#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "include/zarkd_jpeg.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/play/zar_transfer.h"
#include "tests/lib/play/clip_fields.h"

namespace {

constexpr char kClipPath[] = "C:\\bench.kiv";
constexpr uint32_t kNone = 0xFFFFFFFF;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A stream holding a tone item of 'fields' at field 0; 0 when it failed.
uint32_t ToneStream(ZAR_BOARD board, uint32_t hz, uint32_t amplitude, uint32_t fields, std::vector<uint32_t>* handles)
{
    ZAR_AUDIO_ITEM_OPEN tone{};
    tone.SourceKind = ZAR_AUDIO_SOURCE_TONE;
    tone.Parameter[0] = hz;
    tone.Parameter[1] = amplitude;
    tone.Mask = ZAR_AUDIO_MODIFY_OUT;
    tone.Settings.OutField = fields;
    uint32_t item = 0, stream = 0;
    if (ZarPlyOpenAudioItem(board, &tone, &item) != ZAR_OK) return 0;
    handles->push_back(item);
    if (ZarPlyCreateAudioStream(board, &stream) != ZAR_OK) return 0;
    handles->push_back(stream);
    ZAR_STREAM_ITEM entry{stream, item, 0};
    return ZarPlyAudioStreamInsertItem(board, &entry) == ZAR_OK ? stream : 0;
}

// Opens board 0 as an application does (a board's first open needs the
// file-system driver too), with the codecs set as a board's initialisation
// leaves them and both tracks at unity.
bool OpenBoard(ZAR_BOARD* board)
{
    // The simulated board plays at 48 kHz whatever its standard: that rate is chosen.
    uint32_t standard = 0;
    if (ZarDcOpen(0, board) != ZAR_OK || ZarDcSetAudioStandards(*board, &standard) != ZAR_OK) return false;
    HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    ZAR_JPEG_COMMAND reset{};
    reset.Command = ZAR_JPEG_CMD_RESET;
    reset.Channel = 2;
    DWORD bytes = 0;
    const bool ok = DeviceIoControl(device, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset, sizeof reset, &bytes,
                                    nullptr);
    CloseHandle(device);
    for (uint32_t track = 0; ok && track < 2; ++track) {
        uint8_t control[180] = {};
        const uint32_t words[] = {track, 0, ZAR_AUDIO_LEVEL_UNITY, 0};
        std::memcpy(control, words, sizeof words);
        const uint32_t mask = ZAR_TRACK_LEVEL;
        std::memcpy(control + 176, &mask, sizeof mask);
        if (ZarAudSetTrackControl(*board, control) != ZAR_OK) return false;
    }
    uint32_t source = 5;
    return ok && ZarAudSetSource(*board, &source) == ZAR_OK;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 0;
    if (!NumberArgument(argc, argv, 1, "seconds", 1, 60, 10, &seconds) || !NoFurtherArguments(argc, argv, 1, "[seconds]"))
        return 2;
    PrintHowRun("play_group");
    const uint32_t clipFields = (uint32_t(seconds / kFieldPeriod) + 120) & ~1u;  // longer than the play
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("play_group-" + std::to_string(getpid()))).string();
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "play_group: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int status = 1;
    // Every thread the library starts from here on is counted, from the play's start.
    const std::set<int> machineThreads = ProcessThreads();
    auto* app = new CZarDll;
    uint32_t semaphore = 0;
    ZAR_BOARD board = nullptr;
    std::vector<uint32_t> handles;
    std::vector<std::vector<uint8_t>> fields;
    for (uint32_t k = 0; k < clipFields; ++k) fields.push_back(clipfields::WideNumberedField(k % 4096));
    ZAR_CLIP_ITEM_OPEN open{};
    open.Path = Word(kClipPath);
    uint32_t clipStream = 0;
    if (!app->InitInstance() || app->ExInitializeExceptionHandler(&semaphore) != ZAR_OK || !OpenBoard(&board) ||
        !clipfields::WriteClipFile(kClipPath, fields) || ZarPlyOpenClipItem(board, &open) != ZAR_OK ||
        ZarPlyCreateClipStream(board, &clipStream) != ZAR_OK) {
        std::fprintf(stderr, "play_group: the board, the clip file or its item could not be made\n");
    } else {
        handles.push_back(open.Item);
        handles.push_back(clipStream);
        ZAR_STREAM_ITEM entry{clipStream, open.Item, 0};
        ZAR_CUE_STREAMS cue{};
        cue.Out = int32_t(clipFields);
        cue.Mode = ZAR_CUE_MODE_NORMAL;
        cue.ClipStream[0] = clipStream;
        cue.ClipStream[1] = kNone;
        cue.AudioStream[0] = ToneStream(board, 1000, 12000, clipFields, &handles);
        cue.AudioStream[1] = ToneStream(board, 1500, 6000, clipFields, &handles);

        // The library's threads: CPU time at the play's start and the last read since.
        std::map<int, int64_t> atStart, cpu;
        auto sample = [&](std::map<int, int64_t>& into) {
            for (int tid : ProcessThreads())
                if (!machineThreads.count(tid))
                    if (const int64_t ns = ThreadCpuNs(tid); ns >= 0) into[tid] = ns;
        };
        std::vector<machineinspect::InterruptRunTime> runBefore, runAfter;
        ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
        const bool cued = cue.AudioStream[0] && cue.AudioStream[1] &&
                          ZarPlyClipStreamInsertItem(board, &entry) == ZAR_OK && ZarPlyCueStreams(board, &cue) == ZAR_OK;
        sample(atStart);
        machineinspect::ReadInterruptRunTimes(&runBefore);
        const double machineStart = MachineSeconds();
        const bool started = cued && ZarPlyPlayStreams(board, &play) == ZAR_OK;
        ZAR_PLAY_STATUS playing{1, 0, 0, 0, 0, 0};
        while (started && MachineSeconds() - machineStart < seconds) {
            Sleep(100);
            sample(cpu);
        }
        const double playedFields = (MachineSeconds() - machineStart) / kFieldPeriod;
        const bool stillPlaying = started && ZarPlyGetPlayStatus(board, &playing) == ZAR_OK && playing.Playing == 1;
        sample(cpu);
        machineinspect::ReadInterruptRunTimes(&runAfter);
        play.Mode = ZAR_PLAY_MODE_STOP;
        const bool stopped = started && ZarPlyPlayStreams(board, &play) == ZAR_OK;
        const ZAR_TRANSFER_END transfer = LastTransferEnd(0, 0);
        if (!stillPlaying || !stopped || transfer.reason != ZAR_END_STOPPED) {
            std::fprintf(stderr,
                         "play_group: the group did not play through (cued %d, started %d, playing %u, stopped %d, "
                         "transfer end %u)\n",
                         cued, started, playing.Playing, stopped, transfer.reason);
        } else {
            // Each thread's CPU time through the play, the busiest first.
            std::vector<int64_t> threads;
            for (const auto& [tid, ns] : cpu) threads.push_back(ns - (atStart.count(tid) ? atStart[tid] : 0));
            std::sort(threads.rbegin(), threads.rend());
            int64_t total = 0;
            for (int64_t ns : threads) total += ns;
            machineinspect::InterruptRunTime driver;
            for (const auto& v : machineinspect::RunTimesBetween(runBefore, runAfter))
                if (v.vector != 0 && v.interrupts > driver.interrupts) driver = v;
            const double period = kFieldPeriod * 1e6;
            const double allUs = double(total) / 1e3 / playedFields;
            const double transferUs = double(transfer.cpuNs) / 1e3 / playedFields;
            const double driverUs = double(driver.interruptCpuNs + driver.dpcCpuNs) / 1e3 / playedFields;
            std::printf("play_group: a clip stream from C: and two tone tracks played as one group for %.0f field "
                        "periods of machine time (position %u at the end)\n",
                        playedFields, playing.Position);
            std::printf("  the library's threads (transfer, audio fillers and status, cue worker): %7.2f us CPU a "
                        "field = %5.2f%% of the %.2f ms field period\n",
                        allUs, 100 * allUs / period, period / 1e3);
            std::printf("    each thread seen, the busiest first (us a field):");
            for (int64_t ns : threads) std::printf(" %.2f", double(ns) / 1e3 / playedFields);
            std::printf("\n    the transfer thread's own account (its whole life, the cue's first loads included): "
                        "%.2f us\n",
                        transferUs);
            std::printf("  the driver's interrupt and DPCs in the same run: %7.2f us CPU a field = %5.2f%% "
                        "(%llu interrupts)\n",
                        driverUs, 100 * driverUs / period, static_cast<unsigned long long>(driver.interrupts));
            status = 0;
        }
    }
    for (uint32_t handle : handles) ZarDereferenceObject(handle);
    if (board) ZarDcClose(board);
    // The library's exit ends its threads (the board's preview) while the
    // machine still runs.
    app->ExitInstance();
    delete app;
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}
