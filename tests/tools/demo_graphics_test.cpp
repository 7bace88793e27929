// The demo's graphics section on a board used for graphics alone (no drive
// on its SCSI bus, so no media volume): the bitmap and the pattern land in
// store A, the still plays, and the crawl, streamed from the graphics store,
// is seen moving on the programme some ten fields after its first picture.
// The machine runs on its virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/pci_layouts.h"
#include "tools/demo_graphics.h"
#include "tools/demo_verdict.h"

namespace {

namespace fs = std::filesystem;

TEST(DemoGraphics, OnABoardWithoutDrivesTheCrawlMovesAndEveryCheckPasses)
{
    const fs::path folder = fs::temp_directory_path() / ("demo-graphics-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string why;
    ASSERT_TRUE(fpgaimages::InstallImageFiles(folder / "drives/C/WINNT/system32/drivers", 0, &why)) << why;
    sim::BuiltTopology hardware = sim::BuildTopology(sim::BoardsLayout(1));
    ASSERT_EQ(hardware.boards.size(), 1u);
    ASSERT_EQ(hardware.boards[0]->Drive(0), nullptr) << "the board is to have no drive";
    embedded::MachineOptions options;
    options.folder = folder.string();
    options.pci = hardware.topology;
    options.virtualClock = true;
    options.drivers = {"ZARKD", "ZARFSKD"};
    ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    ::setenv("ZAR_DLL_PATH", ZAR_LIBRARY_DIR, 1);

    verdict::SetMachineFolder(folder);
    verdict::BeginSection("graphics");
    const int failedBefore = verdict::FailedChecks();
    testing::internal::CaptureStdout();
    ShowGraphics({0, hardware.boards[0].get(), folder.string()});
    const std::string printed = testing::internal::GetCapturedStdout();
    const int failed = verdict::FailedChecks() - failedBefore;
    embedded::ShutdownMachine();
    fs::remove_all(folder);

    EXPECT_NE(printed.find("the crawl has moved left by 8 pixels a field: ok"), std::string::npos) << printed;
    EXPECT_NE(printed.find("a still item plays from a graphics stream"), std::string::npos) << printed;
    EXPECT_EQ(failed, 0) << printed;
}

}  // namespace
