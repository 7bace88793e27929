// Benchmark: building DVE moves, against the field period at 29.97 frames
// a second and against the setters' own work. (1) A 10-second preset move
// (300 frames, 600 fields) of four kinds: a slide (a perspective set a
// field), a turn with a sine ripple (perspective and warp), a page turn
// (warp) and a trail fade (trail/shadow). (2) A 60-frame key-frame move
// animating the perspective, the key, the border and a sphere warp with
// the spline. The baseline of each is the same setter calls made bare, in
// the same process, with no curve, table or node work: the ratio says what
// the builders add to the register arithmetic they cannot avoid. Each
// figure is host time per build.
//
//   dve_moves [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_dve_key_frame_builder.h"
#include "lib/effects/zar_dve_settings.h"
#include "lib/effects/zar_dve_spline_families.h"
#include "lib/effects/zar_dve_static_builder.h"

namespace {

constexpr double kFieldMicroseconds = 1e6 / (2 * 30000.0 / 1001.0);

double Now()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Put(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }
void PutD(uint8_t* p, uint32_t offset, double v) { std::memcpy(p + offset, &v, 8); }

// A preset move of 'frames' frames with the plain blocks it needs.
struct Preset {
    Preset(uint32_t effect, uint32_t frames)
    {
        Put(record, dvestatic::kFrames, frames);
        Put(record, dvestatic::kEffect, effect);
        Put(record, dvestatic::kCurve, 1);
        Put(record, dvestatic::kStrength, 60);
        PutD(record, dvestatic::kRotation, 0.5);
        PutD(record, dvestatic::kCurlSize, 0.2);
        PutD(record, dvestatic::kStartAngle, 30);
        Put(record, dvestatic::kBorderMotion, uint32_t(uintptr_t(border)));
        Put(record, dvestatic::kKey, uint32_t(uintptr_t(key)));
        Put(record, dvestatic::kCropping, uint32_t(uintptr_t(cropping)));
    }
    alignas(8) uint8_t record[dvestatic::kRecordSize] = {};
    uint32_t border[14] = {}, key[7] = {}, cropping[5] = {};
};

// A key-frame list of 'frames' records: x, rx, the key level, the border
// width and a sphere's size keyed on every tenth frame.
struct KeyFrames {
    explicit KeyFrames(uint32_t frames) : records(frames * dvekf::kRecordSize)
    {
        for (uint32_t k = 0; k < frames; ++k) {
            uint8_t* r = records.data() + k * dvekf::kRecordSize;
            const bool keyed = k % 10 == 0 || k == frames - 1;
            Put(r, dvekf::kFlags,
                keyed ? dvekf::kFlagPerspective | dvekf::kFlagWarp | dvekf::kFlagKey | dvekf::kFlagBorder : 0);
            Put(r, dvekf::kPerspectiveMask, 1 | 8);
            Put(r, dvekf::kWarpMask, 1);
            Put(r, dvekf::kKeyMask, 1);
            Put(r, dvekf::kBorderMask, 1);
            for (uint32_t d : {6u, 7u, 8u, 11u}) PutD(r, dvekf::kPerspective + 8 * d, 1.0);
            PutD(r, dvekf::kPerspective, 0.01 * k);
            PutD(r, dvekf::kPerspective + 24, 3.0 * k);
            Put(r, dvekf::kWarp, 3);
            PutD(r, dvekf::kWarp + 4, 0.5 + 0.05 * k);
            PutD(r, dvekf::kWarp + 48, 2.0);
            Put(r, dvekf::kKey + 12, (k * 4) % 256);
            Put(r, dvekf::kBorder + 16, k % 120);
            Put(r, dvekf::kTrailShadow, 255);
        }
        original = records;
        Put(header, dvekflist::kCount, frames);
        Put(header, dvekflist::kRecords, uint32_t(uintptr_t(records.data())));
        Put(header, dvekflist::kInterpolation, 1);
    }
    std::vector<uint8_t> records, original;
    alignas(8) uint8_t header[dvekflist::kHeaderSize] = {};
};

// The same setter calls a preset move makes, bare: one set a field of its
// output kind (perspective, or perspective and warp, or warp, or trail).
void BareFields(CBoardConnection& c, uint32_t effect, uint32_t fields)
{
    ZAR_DVE_PERSPECTIVE p{};
    double d[16] = {};
    d[6] = d[7] = d[8] = d[11] = 1;
    ZAR_DVE_WARP w{};
    w.Words[0] = effect == 49 ? 1 : 6;
    auto* wb = reinterpret_cast<uint8_t*>(w.Words);
    if (effect == 49) {
        // A page of the preset's curl and angle; the travel moves d12.
        const double curl = 0.2, angle = 30, speed = 3;
        std::memcpy(wb + 4, &curl, 8);
        std::memcpy(wb + 20, &angle, 8);
        std::memcpy(wb + 48, &speed, 8);
        w.Words[10] = 60;
    }
    ZAR_DVE_TRAIL_SHADOW trail{};
    for (uint32_t f = 0; f < fields; ++f) {
        dve::SetFieldParity(f);
        const double t = double(f) / fields;
        if (effect == 69) {
            trail.Words[0] = uint32_t(255 * (1 - t));
            dve::SetTrailShadow(c, &trail);
            continue;
        }
        if (effect != 49) {
            d[0] = t;
            d[4] = 76 * t;
            std::memcpy(&p, d, sizeof p);
            dve::SetPerspective(c, &p);
        }
        if (effect != 0) {
            const double travel = 1.5 - 2 * t;
            std::memcpy(wb + (effect == 49 ? 12 : 28), effect == 49 ? &travel : &t, 8);
            if (dve::SetWarp(c, &w) != ZAR_OK) std::fprintf(stderr, "dve_moves: the bare warp was refused\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long runArgument = 0;
    if (!RangeArgument(argc, argv, 1, "runs", 1, 100000, 3, &runArgument) || !NoFurtherArguments(argc, argv, 1, "[runs]"))
        return 2;
    const int runs = int(runArgument);
    PrintHowRun("dve_moves");
    // The machine as the library's tests boot it: one board, ZARKD and the
    // media drive's driver, the board's programmes loaded, then the library.
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("dve_moves-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    std::string why;
    if (!fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0, &why)) {
        std::fprintf(stderr, "dve_moves: %s\n", why.c_str());
        return 1;
    }
    sim::BuiltTopology hardware = sim::BuildTopology(sim::BoardsLayout(1));
    embedded::MachineOptions options;
    options.folder = folder;
    options.pci = hardware.topology;
    options.drivers = {"ZARKD", "ZARFSKD"};
    if (!embedded::BootMachine(options, &why)) {
        std::fprintf(stderr, "dve_moves: the machine did not start: %s\n", why.c_str());
        return 1;
    }
    HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULONG flex[4] = {};
    DWORD bytes = 0;
    if (device == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(device, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr) ||
        !DeviceIoControl(device, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
        std::fprintf(stderr, "dve_moves: the board could not be set up\n");
        return 1;
    }
    CloseHandle(device);
    auto* app = new CZarDll;
    ZAR_BOARD board = nullptr;
    if (!app->InitInstance() || ZarDcOpen(0, &board) != ZAR_OK) {
        std::fprintf(stderr, "dve_moves: board 0 did not open in the library\n");
        return 1;
    }
    CBoardConnection& c = *CBoardConnection::FromHandle(board);
    std::printf("dve_moves: board 0 open\n");
    std::fflush(stdout);

    const struct {
        uint32_t effect;
        const char* what;
    } presets[] = {{0, "slide"}, {19, "turn with ripple"}, {49, "page turn"}, {69, "trail fade"}};
    const uint32_t frames = 300;
    for (const auto& p : presets) {
        Preset preset(p.effect, frames);
        double built = 1e300, bare = 1e300;
        size_t nodes = 0;
        for (int r = 0; r < runs; ++r) {
            CDveMoveNodes move;
            double start = Now();
            {
                dvemove::CaptureScope capture;
                if (BuildDveStaticMove(move, c, preset.record) != ZAR_OK) {
                    std::fprintf(stderr, "dve_moves: move %u failed\n", p.effect);
                    return 1;
                }
            }
            built = std::min(built, Now() - start);
            nodes = move.us.GetCount() + move.px.GetCount() + move.wp.GetCount() + move.ds.GetCount();
            start = Now();
            {
                dvemove::CaptureScope capture;
                BareFields(c, p.effect, 2 * frames);
            }
            bare = std::min(bare, Now() - start);
        }
        std::printf("dve_moves: preset %u (%s), 600 fields: %.1f ms a build (%zu nodes), %.1f us a field = %.3f field "
                    "periods; bare setters %.1f ms; ratio %.2f\n",
                    p.effect, p.what, built / 1000, nodes, built / 600, built / 600 / kFieldMicroseconds, bare / 1000,
                    built / bare);
        std::fflush(stdout);
    }

    KeyFrames list(60);
    double built = 1e300, bare = 1e300;
    size_t nodes = 0;
    for (int r = 0; r < runs; ++r) {
        list.records = list.original;
        CDveMoveNodes move;
        double start = Now();
        {
            dvemove::CaptureScope capture;
            if (BuildDveKeyFrameMove(move, c, list.header) != ZAR_OK) {
                std::fprintf(stderr, "dve_moves: the key-frame move failed\n");
                return 1;
            }
        }
        built = std::min(built, Now() - start);
        nodes = move.us.GetCount() + move.px.GetCount() + move.wp.GetCount() + move.ds.GetCount();
        // Bare: the perspective, warp, key and border set every field.
        start = Now();
        {
            dvemove::CaptureScope capture;
            const uint8_t* r0 = list.original.data();
            ZAR_DVE_PERSPECTIVE p;
            ZAR_DVE_WARP w;
            ZAR_DVE_KEY k;
            ZAR_DVE_BORDER b;
            std::memcpy(&p, r0 + dvekf::kPerspective, sizeof p);
            std::memcpy(&w, r0 + dvekf::kWarp, sizeof w);
            std::memcpy(&k, r0 + dvekf::kKey, sizeof k);
            std::memcpy(&b, r0 + dvekf::kBorder, sizeof b);
            for (uint32_t f = 0; f < 120; ++f) {
                dve::SetFieldParity(f);
                dve::SetPerspective(c, &p);
                dve::SetWarp(c, &w);
                dve::SetKey(c, &k);
                dve::SetBorder(c, &b);
            }
        }
        bare = std::min(bare, Now() - start);
    }
    std::printf("dve_moves: key-frame move, 60 frames (120 fields): %.1f ms a build (%zu nodes), %.1f us a field = "
                "%.3f field periods; bare setters %.1f ms; ratio %.2f\n",
                built / 1000, nodes, built / 120, built / 120 / kFieldMicroseconds, bare / 1000, built / bare);
    ZarDcClose(board);
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return 0;
}
