// Benchmark: the node workers' host time while a group of node-fed effect
// streams plays, as an application drives them through the exports: eight
// audio tracks each with a level item and a pan item on their streams, a
// master fade, an M2 route, a mixer item on each mixer channel, both proc
// amps and the preview bus, every item changing its setting every field,
// cued as one group and played for some seconds of machine time. Each
// stream's worker wakes every 50 ms and feeds the board the nodes ahead of
// the field clock. Reported: the CPU time of the threads the cue and the
// play started (the workers), a 50 ms pass and a field, against the field
// period.
//
//   node_workers [seconds]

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
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/effects/zar_aud_effect_item.h"

namespace {

// Runs eighteen effect streams from node buffers as one cued group and measures the CPU time of
// the library threads that appear once the machine is up. A Group builds each item over a buffer
// holding one alternating record per field, places it alone on its own stream, and fills the cue
// request. main takes a thread snapshot, opens the board, and cues and plays the group. It samples
// every new thread's CPU clock every 100 ms until the machine clock has advanced the requested
// seconds, stops the play, and prints the difference per field and per 50 ms pass.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kTracks = 8;

// Returns the low 32 bits of an address, the form in which the item structures below are given
// their node buffers.
uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

class Group {
public:
    // fields is both each item's length in fields and the number of records in every node buffer.
    Group(ZAR_BOARD board, uint32_t fields) : board_(board), fields_(fields) {}
    ~Group()
    {
        // Releases every item and stream Place recorded, including an item whose stream could not
        // be made, because Place records the item before it tries the stream.
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
    }

    // Every stream made with its item at field 0 into the cue request.
    bool Build(ZAR_CUE_STREAMS* cue)
    {
        // levels_ feeds both the level and the pan items; 100 and 101 alternate, so for fields 0,
        // 1, 2 the values are 100, 101, 100.
        levels_.resize(fields_);
        for (uint32_t f = 0; f < fields_; ++f) levels_[f] = 100 + f % 2;  // a new node every field
        bytes_.resize(fields_);
        // One byte a field for the master fade, alternating 200 and 201.
        for (uint32_t f = 0; f < fields_; ++f) bytes_[f] = uint8_t(200 + f % 2);
        for (uint32_t t = 0; t < kTracks; ++t) {
            ZAR_AUD_LEVEL_ITEM level{0, fields_, Word(levels_.data()), 1, 0};
            ZAR_AUD_PAN_ITEM pan{0, fields_, Word(levels_.data()), 1};
            uint32_t item = 0;
            if (ZarAudCreateLevelItem(board_, &item, &level) != ZAR_OK) return false;
            // Place returns 0 on any failure, so the assignment both fills the cue slot and ends
            // Build with false.
            if (!(cue->AudioLevelStream[t] = Place(item, ZarAudCreateLevelStream, ZarAudLevelStreamInsertItem)))
                return false;
            if (ZarAudCreatePanItem(board_, &item, &pan) != ZAR_OK) return false;
            if (!(cue->AudioPanStream[t] = Place(item, ZarAudCreatePanStream, ZarAudPanStreamInsertItem)))
                return false;
        }
        // The four words are the buffer's address, 1, the length in fields and a zero; after the
        // create call the fourth word is read back as the new item's handle.
        ZAR_MIX_ITEM fade{{Word(bytes_.data()), 1, fields_, 0}};
        if (ZarMixCreateMasterFadeItem(board_, &fade) != ZAR_OK) return false;
        if (!(cue->MasterFadeStream = Place(fade.Words[3], ZarPlyCreateMasterFadeStream,
                                            ZarPlyMasterFadeStreamInsertItem)))
            return false;
        routes_.resize(fields_);
        // Only the first word of each routing record changes, 0 then 1, so the route differs every
        // field.
        for (uint32_t f = 0; f < fields_; ++f) routes_[f] = ZAR_M2_ROUTING{{f % 2, 0, 0, 0, 0}};
        ZAR_MIX_ITEM route{{Word(routes_.data()), 1, fields_, 0}};
        if (ZarMixCreateM2RouteItem(board_, &route) != ZAR_OK) return false;
        if (!(cue->M2RouteStream = Place(route.Words[3], ZarPlyCreateM2RouteStream, ZarPlyM2RouteStreamInsertItem)))
            return false;
        // One record a field, alternating.
        layers_.resize(size_t(fields_) * 9);
        for (uint32_t f = 0; f < fields_; ++f) {
            // Nine 32-bit words a field; only the eighth alternates, 0 then 1.
            const int32_t layer[9] = {1, 0, 0, 1, 2, 0, 0, int32_t(f % 2), 200};
            std::memcpy(&layers_[size_t(f) * 9], layer, sizeof layer);
        }
        amps_.resize(size_t(fields_) * 10);
        // Ten bytes a field, all zero except the fifth, which alternates 128 and 129.
        for (uint32_t f = 0; f < fields_; ++f) amps_[size_t(f) * 10 + 4] = uint8_t(128 + f % 2);
        previews_.resize(size_t(fields_) * 2);
        // Two words a field; the first alternates 0 and 1, the second stays 0.
        for (uint32_t f = 0; f < fields_; ++f) previews_[size_t(f) * 2] = f % 2;
        uint32_t mixer = 0, amp = 0;
        // Each of the two mixer channels and the two proc amps gets its own item and stream,
        // though both items of a kind read the same buffer.
        for (uint32_t c = 0; c < 2; ++c) {
            ZAR_MIX_ITEM layer{{Word(layers_.data()), 1, fields_, 0}};
            if (ZarMixCreateMixerItem(board_, &layer) != ZAR_OK) return false;
            if (!(mixer = Place(layer.Words[3], ZarPlyCreateMixerStream, ZarPlyMixerStreamInsertItem))) return false;
            cue->MixerStream[c] = mixer;
            ZAR_MIX_ITEM procAmp{{Word(amps_.data()), 1, fields_, 0}};
            if (ZarMixCreateProcAmpItem(board_, &procAmp) != ZAR_OK) return false;
            if (!(amp = Place(procAmp.Words[3], ZarPlyCreateProcAmpStream, ZarPlyProcAmpStreamInsertItem))) return false;
            cue->ProcAmpStream[c] = amp;
        }
        ZAR_MIX_ITEM preview{{Word(previews_.data()), 1, fields_, 0}};
        if (ZarMixCreatePreviewBusItem(board_, &preview) != ZAR_OK) return false;
        // Build succeeds only when this last stream is non-zero; every earlier slot was checked as
        // it was filled.
        return (cue->PreviewBusStream =
                    Place(preview.Words[3], ZarPlyCreatePreviewBusStream, ZarPlyPreviewBusStreamInsertItem)) != 0;
    }

private:
    // Creates a stream and inserts the item at field 0, returning the stream or 0 on failure; the
    // item and the stream are recorded for release in the order they exist.
    template <class Create, class Insert>
    uint32_t Place(uint32_t item, Create create, Insert insert)
    {
        handles_.push_back(item);
        uint32_t stream = 0;
        if (create(board_, &stream) != ZAR_OK) return 0;
        handles_.push_back(stream);
        ZAR_STREAM_ITEM entry{stream, item, 0};
        return insert(board_, &entry) == ZAR_OK ? stream : 0;
    }

    // The node buffers below are handed to the items by address, so main keeps the Group alive
    // until after the play is stopped.
    ZAR_BOARD board_;
    uint32_t fields_;
    std::vector<uint32_t> handles_, levels_;
    std::vector<uint8_t> bytes_, amps_;
    std::vector<int32_t> layers_;
    std::vector<uint32_t> previews_;
    std::vector<ZAR_M2_ROUTING> routes_;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 0;
    // Exit code 2 for a bad or an extra argument.
    if (!NumberArgument(argc, argv, 1, "seconds", 1, 60, 10, &seconds) || !NoFurtherArguments(argc, argv, 1, "[seconds]"))
        return 2;
    PrintHowRun("node_workers");
    // Pads the play by 120 fields and clears the low bit to make the count even: a quotient of 501
    // gives 621, which becomes 620.
    const uint32_t fields = (uint32_t(seconds / kFieldPeriod) + 120) & ~1u;  // longer than the play
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("node_workers-" + std::to_string(getpid()))).string();
    sim::BuiltTopology hardware;
    std::string why;
    if (!BootBenchMachine(folder, sim::BoardsLayout(1), {"ZARKD", "ZARFSKD"}, &hardware, &why)) {
        std::fprintf(stderr, "node_workers: the machine did not start: %s\n", why.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    int status = 1;
    // Every thread not in this snapshot is counted, so threads started by InitInstance or the
    // board's open count as well as those of the cue and the play.
    const std::set<int> machineThreads = ProcessThreads();
    auto* app = new CZarDll;
    ZAR_BOARD board = nullptr;
    if (!app->InitInstance() || ZarDcOpen(0, &board) != ZAR_OK) {
        std::fprintf(stderr, "node_workers: the board could not be opened\n");
    } else {
        {
            Group group(board, fields);
            ZAR_CUE_STREAMS cue{};
            // The out point equals the buffers' length, which runs 120 fields past the play.
            cue.Out = int32_t(fields);
            cue.Mode = ZAR_CUE_MODE_NORMAL;
            // Neither clip stream is used.
            cue.ClipStream[0] = cue.ClipStream[1] = kNone;
            const bool built = group.Build(&cue);
            std::map<int, int64_t> atStart, cpu;
            // Records each counted thread's latest CPU clock; a thread that ends keeps its last
            // reading in the map.
            auto sample = [&](std::map<int, int64_t>& into) {
                for (int tid : ProcessThreads())
                    if (!machineThreads.count(tid))
                        if (const int64_t ns = ThreadCpuNs(tid); ns >= 0) into[tid] = ns;
            };
            const bool cued = built && ZarPlyCueStreams(board, &cue) == ZAR_OK;
            // Sampled after the cue, so the part of a thread's CPU time spent before this point is
            // subtracted below.
            sample(atStart);
            const double machineStart = MachineSeconds();
            ZAR_PLAY_STREAMS play{ZAR_PLAY_MODE_START, {}};
            const bool started = cued && ZarPlyPlayStreams(board, &play) == ZAR_OK;
            // Sampling every 100 ms keeps a reading for workers that exit before the final sample.
            while (started && MachineSeconds() - machineStart < seconds) {
                Sleep(100);
                sample(cpu);
            }
            // The played time is taken before the last sample and the stop, so the stop's work is
            // not in the per-field divisor.
            const double played = MachineSeconds() - machineStart;
            sample(cpu);
            play.Mode = ZAR_PLAY_MODE_STOP;
            const bool stopped = started && ZarPlyPlayStreams(board, &play) == ZAR_OK;
            if (!stopped) {
                std::fprintf(stderr, "node_workers: the group did not play (built %d, cued %d, started %d)\n", built,
                             cued, started);
            } else {
                std::vector<int64_t> threads;
                // A thread first seen after the start sample has a baseline of 0, so all of its
                // time counts.
                for (const auto& [tid, ns] : cpu) threads.push_back(ns - (atStart.count(tid) ? atStart[tid] : 0));
                // Reverse iterators sort in descending order, the busiest thread first.
                std::sort(threads.rbegin(), threads.rend());
                int64_t total = 0;
                for (int64_t ns : threads) total += ns;
                // passes counts the 50 ms wakes in the played time; for example, 10 s gives 200.
                const double playedFields = played / kFieldPeriod, passes = played / 0.050;
                const double period = kFieldPeriod * 1e6;
                // For example, 50 ms of CPU in total over 500 fields and 200 passes gives 100 us a
                // field and 250 us a pass.
                const double fieldUs = double(total) / 1e3 / playedFields, passUs = double(total) / 1e3 / passes;
                std::printf("node_workers: %u tracks x 2 audio families, a fade, a route, 2 mixer channels, 2 proc "
                            "amps and the preview bus (%zu threads started), a node every field, played %.0f field "
                            "periods of machine time\n",
                            kTracks, threads.size(), playedFields);
                std::printf("  the workers' CPU: %8.2f us a 50 ms pass (all workers), %7.2f us a field = %5.2f%% of "
                            "the %.2f ms field period\n",
                            passUs, fieldUs, 100 * fieldUs / period, period / 1e3);
                std::printf("    each thread, the busiest first (us a field):");
                for (int64_t ns : threads) std::printf(" %.2f", double(ns) / 1e3 / playedFields);
                std::printf("\n");
                status = 0;
            }
        }
        // The Group's block has ended by now, so every handle has been dereferenced before the
        // board is closed.
        ZarDcClose(board);
    }
    app->ExitInstance();
    delete app;
    // The library's exit comes before the machine shuts down, and the folder is removed last.
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return status;
}
