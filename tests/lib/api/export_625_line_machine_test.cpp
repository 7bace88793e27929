// The live export on a 625-line board: each exported frame is one frame of
// the moving input, its fields on the lines the board's output shows them
// on, in both pixel layouts.
#include <gtest/gtest.h>
#include <unistd.h>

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

std::string folder;
sim::BuiltTopology hardware;
constexpr int kPatternFrames = 6;
constexpr int kPatternStep = 40;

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
const bool registered = (::testing::AddGlobalTestEnvironment(new Export625Environment), true);

#define ZAR_CALLS(X) X(DcOpenEx) X(DcClose) X(HpsLiveExport)
struct ZarDll {
    ZARDLL_CALLS(ZAR_CALLS)
};

struct Frames {
    std::vector<std::vector<uint8_t>> images;
    ZAR_HPS_EXPORT_FRAME geometry{};
};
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
        EXPECT_EQ(seen.geometry.Height, 576u);
        ExpectOneInputFrameEach(hardware.boards[0]->VideoIn(), kPatternFrames, seen.images, seen.geometry.Height,
                                seen.geometry.Stride, uyvy);
    }
    dll.DcClose(board);
    FreeLibrary(dll.module);
}

}  // namespace
