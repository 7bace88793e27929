// A machine booted once for a test program that links the library: its
// folder, the boot, optionally a drive, the stand-in board and the FPGA
// image files, then the library's application object made as its loader
// makes it, and all of it taken down in reverse at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/core/zar_app.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/fake_board.h"
#include "tests/support/folder_claim.h"

namespace librarymachine {

struct Options {
    std::string name;                  // the folder's prefix in the temporary directory
    std::vector<std::string> drivers;  // loaded at boot; empty: the machine's default
    int fakeBoard = -1;                // the stand-in board's number, or -1 for none
    bool fpgaImages = false;           // the FPGA image files installed before the boot
    uint64_t driveBlocks = 0;          // a drive at SCSI id 0 of this many blocks (its image in the folder), or 0
};

class Environment : public ::testing::Environment {
public:
    explicit Environment(Options options) : options_(std::move(options)) {}

    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / (options_.name + "-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        if (options_.fpgaImages) {
            ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers",
                                                      0, &why))
                << why;
        }
        embedded::MachineOptions machine;
        machine.folder = folder_;
        sim::BoardOptions board;
        if (options_.driveBlocks > 0) {
            sim::DriveConfig drive;
            drive.id = 0;
            drive.blocks = options_.driveBlocks;
            drive.image = folder_ + "/drive0.img";
            board.drives = {drive};
        }
        machine.pci = sim::BuildTopology(sim::BoardsLayout(1, 4, board)).topology;
        if (!options_.drivers.empty()) machine.drivers = options_.drivers;
        ASSERT_TRUE(embedded::BootMachine(machine, &why)) << why;
        if (options_.fakeBoard >= 0) {
            fakeboard::Install(uint32_t(options_.fakeBoard));
            fakeboard::SetFileSystemLink(true);
        }
        app_ = new CZarDll;
        ASSERT_TRUE(app_->InitInstance());
    }
    void TearDown() override
    {
        app_->ExitInstance();
        delete app_;
        embedded::ShutdownMachine();
        claim_.Release();
        std::filesystem::remove_all(folder_);
    }

private:
    Options options_;
    std::string folder_;
    FolderClaim claim_;
    CZarDll* app_ = nullptr;
};

// Registers the environment; call from a namespace-scope initialiser.
inline bool Register(Options options)
{
    ::testing::AddGlobalTestEnvironment(new Environment(std::move(options)));
    return true;
}

}  // namespace librarymachine
