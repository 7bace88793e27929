// The live export on a 625-line board: each exported frame is one frame of
// the moving input, its fields on the lines the board's output shows them
// on, in both pixel layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/nt/nt_zw.h"
#include "platform/win32/win32.h"
#include "sim/board.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/exported_lines.h"
#include "tools/zardll_bind.h"

namespace {

// Holds the machine's files, under a name keyed by process id so concurrent runs do not share a
// folder; it is removed at teardown.
std::string folder;
// The topology of the last boot; tests read its simulated input to compare against what the
// library exports.
sim::BuiltTopology hardware;
// The input repeats every kPatternFrames frames, so matching searches those 6 frames, that is 12
// fields.
constexpr int kPatternFrames = 6;
constexpr int kPatternStep = 40;

// Builds one board with the 625-line standard and a moving input; it is called once per boot so
// each boot gets fresh hardware.
sim::BuiltTopology Board625()
{
    sim::BoardOptions options;
    options.standard = 625;
    sim::BuiltTopology built = sim::BuildTopology(sim::BoardsLayout(1, 4, options));
    built.boards[0]->VideoIn().UseMovingTestPattern(kPatternFrames, kPatternStep);
    return built;
}

// The board driver takes its standard from the registry when it loads: the
// machine is booted once to write it, then again.
class Export625Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = (std::filesystem::temp_directory_path() / ("zardll-export-625-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        embedded::MachineOptions options;
        options.folder = folder;
        options.drivers = {"ZARKD", "ZARFSKD"};
        // Boot 0 writes Standard into the driver's parameters and shuts down; boot 1 loads the
        // driver again so it reads 625, and that machine stays up for the tests. hardware ends
        // holding the second boot's boards.
        for (int boot = 0; boot < 2; ++boot) {
            hardware = Board625();
            options.pci = hardware.topology;
            ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
            if (boot == 1) break;
            ULONG standard = 625;
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"ZARKD\\Parameters", u"Standard", REG_DWORD,
                                            &standard, sizeof standard),
                      STATUS_SUCCESS);
            embedded::ShutdownMachine();
        }
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
// Registering during static initialisation makes gtest run SetUp before the first test and
// TearDown after the last.
const bool registered = (::testing::AddGlobalTestEnvironment(new Export625Environment), true);

// The exports this file binds by name from the loaded library.
#define ZAR_CALLS(X) X(DcOpenEx) X(DcClose) X(HpsLiveExport) X(HpsCaptureImage)
struct ZarDll {
    ZARDLL_CALLS(ZAR_CALLS)
};

struct Frames {
    std::vector<std::vector<uint8_t>> images;
    ZAR_HPS_EXPORT_FRAME geometry{};
};
// The context carries the Frames address; each image is copied so it outlives the callback, and
// the geometry of the latest frame is kept for the checks.
int32_t OnFrame(uint32_t context, const void* image, ZAR_HPS_EXPORT_FRAME* frame)
{
    auto& seen = *reinterpret_cast<Frames*>(uintptr_t(context));
    const auto* bytes = static_cast<const uint8_t*>(image);
    seen.images.emplace_back(bytes, bytes + frame->Bytes);
    seen.geometry = *frame;
    return 0;
}

TEST(ZarDllExport625, EachLiveExportedFrameIsOneInputFrameWovenAsTheOutputShowsIt)
{
    ZarDll dll;
    ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
    // One pass in UYVY and one in the 24-bit layout, chosen by flags 0.
    for (const bool uyvy : {true, false}) {
        SCOPED_TRACE(uyvy ? "UYVY" : "24-bit");
        Frames seen;
        ZAR_HPS_LIVE_EXPORT r{};
        r.FrameCount = 4;
        r.Flags = uyvy ? uint32_t(ZAR_HPS_EXPORT_UYVY) : 0u;
        r.Frame = OnFrame;
        r.Context = uint32_t(uintptr_t(&seen));
        ASSERT_EQ(dll.HpsLiveExport(board, &r), ZAR_OK);
        ASSERT_EQ(seen.images.size(), 4u);
        // 576 lines: a whole 625-line frame, two fields of 288.
        EXPECT_EQ(seen.geometry.Height, 576u);
        ExpectOneInputFrameEach(hardware.boards[0]->VideoIn(), kPatternFrames, seen.images, seen.geometry.Height,
                                seen.geometry.Stride, uyvy);
    }
    dll.DcClose(board);
    FreeLibrary(dll.module);
}

// A still of one field at 625 lines holds a field of the input, whichever
// field the request comes in, for either field asked for (Source 1 and 2),
// in several requests that start at different points of the frame.
TEST(ZarDllExport625, AOneFieldStillHoldsAFieldOfTheInputWhicheverFieldItStartsIn)
{
    ZarDll dll;
    ASSERT_TRUE(dll.Load(ZARDLL_PATH));
    ZAR_BOARD board = nullptr;
    ASSERT_EQ(dll.DcOpenEx(0, &board), ZAR_OK);
    const sim::VideoFeed& feed = hardware.boards[0]->VideoIn();
    // One 625-line field: 720 by 288 pixels, UYVY at 2 bytes a pixel.
    constexpr uint32_t W = 720, H = 288;
    uint8_t* image = static_cast<uint8_t*>(VirtualAlloc(nullptr, W * H * 2, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (uint32_t source : {1u, 2u}) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            SCOPED_TRACE("source " + std::to_string(source) + ", attempt " + std::to_string(attempt));
            // Cleared each attempt so that a capture that writes nothing cannot pass on the
            // previous attempt's data.
            std::memset(image, 0, W * H * 2);
            ZAR_HPS_CAPTURE_IMAGE r{};
            r.Command = ZAR_HPS_CAPTURE_STILL;
            r.Source = source;
            r.PixelFormat = ZAR_HPS_FORMAT_UYVY;
            r.Width = W;
            r.Height = H;
            r.Contrast = 64;
            r.Brightness = 128;
            r.Saturation = 64;
            r.ImageBuffer = uint32_t(uintptr_t(image));
            ASSERT_EQ(dll.HpsCaptureImage(board, &r), ZAR_OK);
            // The nearest field of the input, by mean luma difference.
            double best = 1e9;
            // Every field of the repeating pattern, 2 * kPatternFrames = 12 in all; the best mean
            // over them is kept.
            for (uint64_t f = 0; f < uint64_t(2 * kPatternFrames); ++f) {
                const sim::VideoField& field = feed.Field(f);
                double sum = 0;
                int count = 0;
                for (uint32_t y = 4; y < H; y += 9)
                    for (uint32_t x = 0; x < W; x += 5, ++count)
                        sum += std::abs(int(image[size_t(y) * W * 2 + 2 * x + 1]) - int(field.Y()[y * W + x]));
                best = std::min(best, sum / count);
            }
            // A mean luma difference under 3 to the nearest field counts as holding that field.
            EXPECT_LT(best, 3.0) << "the still holds no field of the input";
            // Waits 7, 20, 33, 46, 59 and 72 ms across the attempts, so each request starts at a
            // different point of the frame.
            Sleep(DWORD(7 + 13 * attempt));
        }
    }
    VirtualFree(image, 0, MEM_RELEASE);
    dll.DcClose(board);
    FreeLibrary(dll.module);
}

}  // namespace
