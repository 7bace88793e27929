// Benchmark: the host time a field of a playing graphics crawl and scroll
// costs the load scheduler, against the field period: a crawl at 12 pixels
// a field loads a 256-pixel strip about every 21 fields; a scroll at three
// field lines a field streams six image lines through the line cache every
// field. Each item is loaded as for play, then advanced one field at a time.
//
//   gfx_motion_fields [fields]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/bench_board.h"
#include "bench/bench_host.h"
#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/effects/zar_gfx_motion.h"
#include "outside/fpga_images.h"

namespace {

using namespace gfxmotion;

// The same header as in the loader benchmark, always at 32 bits: a row of width * 4 bytes needs no
// padding at any width.
void WriteBitmap(const std::string& path, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> b(54 + size_t(width) * height * 4);
    auto put = [&b](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    b[0] = 'B';
    b[1] = 'M';
    put(2, uint32_t(b.size()));
    put(10, 54);
    put(14, 40);
    put(18, width);
    put(22, height);
    b[26] = 1;
    b[28] = 32;
    put(34, width * height * 4);
    for (size_t i = 54; i < b.size(); ++i) b[i] = uint8_t(i * 7);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The value is only ever subtracted from another reading, so the clock's epoch does not matter.
double Now() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Advances a loaded item a field at a time: mean and worst host ms a field.
template <class Item>
bool Measure(const char* what, Item& item, CBoardConnection& c, int fields)
{
    // The load for play stays outside the timing; each pass of the loop then moves the item on by
    // one field.
    if (item.LoadForPlay(&c, 0, 0) != ZAR_OK) {
        std::fprintf(stderr, "gfx_motion_fields: the %s did not load\n", what);
        return false;
    }
    double total = 0, worst = 0;
    for (int f = 0; f < fields; ++f) {
        const double start = Now();
        item.Advance(&c, 1, 0);
        const double ms = Now() - start;
        total += ms;
        worst = std::max(worst, ms);
    }
    // kFieldPeriod is multiplied by 1000 to give milliseconds, so the worst field can be printed
    // as a count of field periods.
    const double period = kFieldPeriod * 1000;
    std::printf("gfx_motion_fields: %s: %.3f ms a field on average (%.1f %% of the %.2f ms field), worst %.2f ms "
                "(%.1f fields)\n",
                what, total / fields, 100 * total / fields / period, period, worst, worst / period);
    std::fflush(stdout);
    item.UnloadBefore(&c, 0, nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fieldArgument = 0;
    if (!RangeArgument(argc, argv, 1, "fields", 1, 1000000, 200, &fieldArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[fields]"))
        return 2;
    const int fields = int(fieldArgument);
    PrintHowRun("gfx_motion_fields");
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("gfx_motion_fields-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    std::string why;
    // The FPGA image files must be in the machine's drivers folder before it boots.
    if (!fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0, &why)) {
        std::fprintf(stderr, "gfx_motion_fields: %s\n", why.c_str());
        return 1;
    }
    sim::BuiltTopology hardware = sim::BuildTopology(sim::BoardsLayout(1));
    embedded::MachineOptions options;
    options.folder = folder;
    options.pci = hardware.topology;
    options.drivers = {"ZARKD", "ZARFSKD"};
    if (!embedded::BootMachine(options, &why)) {
        std::fprintf(stderr, "gfx_motion_fields: the machine did not start: %s\n", why.c_str());
        return 1;
    }
    // The board is readied by a flex download and the post-FPGA init through a handle of its own,
    // which is closed before the library opens board 0.
    HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULONG flex[4] = {};
    DWORD bytes = 0;
    if (device == INVALID_HANDLE_VALUE ||
        !DeviceIoControl(device, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr) ||
        !DeviceIoControl(device, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
        std::fprintf(stderr, "gfx_motion_fields: the board could not be set up\n");
        return 1;
    }
    CloseHandle(device);
    auto* app = new CZarDll;
    ZAR_BOARD board = nullptr;
    // InitInstance must succeed before ZarDcOpen runs; the || stops at the first failure.
    if (!app->InitInstance() || ZarDcOpen(0, &board) != ZAR_OK) {
        std::fprintf(stderr, "gfx_motion_fields: board 0 did not open in the library\n");
        return 1;
    }
    CBoardConnection& c = *CBoardConnection::FromHandle(board);
    std::filesystem::create_directories(folder + "/drives/C/gfx");
    // The crawl strip is 4000 pixels wide, so at 12 pixels a field it takes about 333 fields to
    // cross; the scroll image is 2000 lines tall.
    WriteBitmap(folder + "/drives/C/gfx/crawl.bmp", 4000, 64);
    WriteBitmap(folder + "/drives/C/gfx/scroll.bmp", 720, 2000);

    int failed = 0;
    const char crawlName[] = "C:\\gfx\\crawl.bmp";
    const char scrollName[] = "C:\\gfx\\scroll.bmp";
    uint32_t key[7] = {};
    // Fills a fresh kRecordSize-byte record with zeros, then stores the name's address, the
    // direction, the level flag and the key's address, each as a 32-bit word.
    auto record = [&](const char* name, uint32_t direction, std::vector<uint8_t>& r) {
        r.assign(kRecordSize, 0);
        auto put = [&r](uint32_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); };
        put(kName, uint32_t(uintptr_t(name)));
        put(kDirection, direction);
        put(kLevelFlag, 1);
        put(kKey, uint32_t(uintptr_t(key)));
    };
    std::vector<uint8_t> r;
    record(crawlName, 4, r);
    const double speed = 12.0;
    std::memcpy(&r[kSpeed], &speed, 8);
    int32_t result = 0;
    // The constructor reports through result; Measure runs only when that is ZAR_OK, and the item
    // is released either way.
    CGfxEffectCrawlItem* crawl = new CGfxEffectCrawlItem(&result, &c, r.data());
    if (result != ZAR_OK || !Measure("crawl, 12 pixels a field", *crawl, c, fields)) ++failed;
    crawl->Release();

    // Because record zero-fills the buffer, the crawl's 8-byte speed is cleared before the
    // scroll's 4-byte mode goes at kSpeed.
    record(scrollName, 1, r);
    const uint32_t mode = 2;  // three field lines a field
    std::memcpy(&r[kSpeed], &mode, 4);
    CGfxEffectScrollItem* scroll = new CGfxEffectScrollItem(&result, &c, r.data());
    if (result != ZAR_OK || !Measure("scroll, 3 field lines a field", *scroll, c, fields)) ++failed;
    scroll->Release();

    ZarDcClose(board);
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
    return failed ? 1 : 0;
}
