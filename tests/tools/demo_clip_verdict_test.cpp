// The demo's clip section when it cannot do its job: a volume with no room
// for the take, a drive that is not there. The section fails a check that
// names the cause instead of printing it as a plain fact and returning,
// so that the summary cannot say it passed; and the machine still shuts
// down after it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/board/zar_driver.h"
#include "include/zarfs.h"
#include "outside/fpga_images.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tests/support/machine_fixture.h"
#include "tools/demo_clip.h"
#include "tools/demo_verdict.h"

namespace {

class DemoClipVerdict : public MachineFixture {
protected:
    // The drives of the board's SCSI bus: none, or one of 'blocks' blocks.
    virtual std::vector<sim::DriveConfig> Drives() = 0;

    sim::DriveConfig Drive(uint64_t blocks)
    {
        sim::DriveConfig drive;
        drive.id = 0;
        drive.blocks = blocks;
        drive.image = Folder() + "/drive0.img";
        return drive;
    }

    void Configure(nt::MachineOptions& options) override
    {
        sim::BoardOptions board;
        board.drives = Drives();
        built_ = sim::BuildTopology(sim::BoardsLayout(1, 4, board));
        options.pci = built_.topology;
        options.loadDrivers = false;
    }

    void SetUp() override
    {
        MachineFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"EventLog\\System")),
                  STATUS_SUCCESS);
        ASSERT_EQ(InstallDriver(u"ZARKD", "ZARKD.sys"), STATUS_SUCCESS);
        ASSERT_EQ(InstallDriver(u"ZARFSKD", "ZARFSKD.sys"), STATUS_SUCCESS);
        std::string error;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(Folder()) / "drives/C/WINNT/system32/drivers",
                                                  0, &error))
            << error;
        ASSERT_EQ(LoadDriver(u"ZARKD"), STATUS_SUCCESS);
        HANDLE board =
            CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
        ULONG flex[4] = {};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(board, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes,
                                    nullptr));
        EXPECT_TRUE(DeviceIoControl(board, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr));
        ZAR_DISK_REQUEST scan{};
        scan.Operation = ZAR_DISK_OP_SCAN;
        scan.OwnsScsi = 1;
        DeviceIoControl(board, IOCTL_ZAR_DISK_REQUEST, &scan, sizeof scan, &scan, sizeof scan, &bytes, nullptr);
        CloseHandle(board);
        // The media drive over the board's drives, where there are any.
        if (!Drives().empty()) {
            ASSERT_EQ(LoadDriver(u"ZARFSKD"), STATUS_SUCCESS);
        }
    }

    // The section run under a section of the verdicts of its own: its
    // output, and the checks it failed.
    std::string RunSection(int* failed)
    {
        verdict::SetMachineFolder(Folder());
        verdict::BeginSection("clip");
        const int before = verdict::FailedChecks();
        testing::internal::CaptureStdout();
        ShowClip({0, built_.boards[0].get(), Folder()});
        std::string out = testing::internal::GetCapturedStdout();
        *failed = verdict::FailedChecks() - before;
        return out;
    }

    // The check that failed, as the section printed it.
    static std::string FailedLine(const std::string& out)
    {
        const size_t at = out.find("CHECK FAILED");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    }

    sim::BuiltTopology built_;
};

class NoDrive : public DemoClipVerdict {
    std::vector<sim::DriveConfig> Drives() override { return {}; }
};

class SmallVolume : public DemoClipVerdict {
    // Room for the volume's entries and a few hundred fields, not the take's.
    std::vector<sim::DriveConfig> Drives() override { return {Drive(6000)}; }
};

TEST_F(NoDrive, TheClipSectionFailsNamingTheDriveThatIsNotReady)
{
    int failed = 0;
    const std::string out = RunSection(&failed);
    EXPECT_GE(failed, 1) << out;
    EXPECT_NE(FailedLine(out).find("drive 0 is ready for the clip"), std::string::npos) << out;
    EXPECT_NE(FailedLine(out).find("not ready"), std::string::npos) << out;
}

TEST_F(SmallVolume, TheClipSectionFailsNamingAVolumeWithNoRoomForTheTake)
{
    HANDLE control =
        CreateFileA("\\\\.\\ZarFsDevice0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    ZAR_VOLUME_INFO volume{};
    std::memcpy(volume.Name, u"Tiny", 8);
    volume.DriveCount = 1;
    for (uint32_t& id : volume.ScsiIds) id = ZARFS_NO_DRIVE;
    volume.ScsiIds[0] = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_ZARFS_FORMAT_VOLUME, &volume, sizeof volume, &volume, sizeof volume,
                                &bytes, nullptr))
        << GetLastError();
    CloseHandle(control);
    ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Tiny\\Clips", nullptr)) << GetLastError();

    int failed = 0;
    const std::string out = RunSection(&failed);
    EXPECT_EQ(failed, 1) << out;
    EXPECT_NE(FailedLine(out).find("the clip file is made with room for the take"), std::string::npos) << out;
    EXPECT_NE(FailedLine(out).find("no room"), std::string::npos) << out;
    // The next ordinary use: the drive still takes a file, and the machine
    // shuts down (at the fixture's end) with nothing left open.
    HANDLE next = CreateFileA("P:\\KIV\\Tiny\\Clips\\next.kiv", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(next);
}

}  // namespace
