// A machine whose board's two drives make a media volume, and clips
// written straight onto it for tests of the volume's upkeep: the library
// places each field and the board's disk request writes bytes naming the
// clip and the field.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "include/zarkd.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tools/clip_file.h"
#include "tools/media_volumes.h"

namespace {

// Boots, in a new folder named for 'prefix' and this process, a machine
// with the FPGA image files and one board whose drives 0 and 1 (16,384
// blocks each) are formatted as the media volume "Media". 'hardware' must
// outlive the machine; 'booted' says whether it has to be shut down.
void BootMediaMachine(const std::string& prefix, bool virtualClock, std::string* folder,
                      sim::BuiltTopology* hardware, bool* booted)
{
    *booted = false;
    *folder = (std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(*folder);
    std::filesystem::create_directories(*folder);
    std::string why;
    ASSERT_TRUE(
        fpgaimages::InstallImageFiles(std::filesystem::path(*folder) / "drives/C/WINNT/system32/drivers", 0, &why))
        << why;
    sim::BoardOptions board;
    for (int id : {0, 1}) {
        sim::DriveConfig d;
        d.id = id;
        d.blocks = 16384;
        d.image = *folder + "/drive" + std::to_string(id) + ".img";
        board.drives.push_back(d);
    }
    *hardware = sim::BuildTopology(sim::BoardsLayout(1, 4, board));
    embedded::MachineOptions options;
    options.folder = *folder;
    options.pci = hardware->topology;
    options.virtualClock = virtualClock;
    options.drivers = {"ZARKD", "ZARFSKD"};
    ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    *booted = true;
    ASSERT_EQ(FormatMediaVolume(0, u"Media", {0, 1}), 0);
}

bool Disk(HANDLE board, uint32_t operation, uint32_t id, uint32_t first, uint32_t blocks, void* buffer)
{
    ZAR_DISK_REQUEST r{};
    r.Operation = operation;
    r.TargetId = id;
    r.FirstBlock = first;
    r.BlockCount = blocks;
    r.AccessMode = ZAR_DISK_ACCESS_STAGED;
    r.SdramAddress = 0x100000;
    r.UserBuffer = uint32_t(uintptr_t(buffer));
    r.UserBufferLength = blocks * 512;
    DWORD returned = 0;
    return DeviceIoControl(board, IOCTL_ZAR_DISK_REQUEST, &r, sizeof r, &r, sizeof r, &returned, nullptr) &&
           r.ScsiStatus == 0;
}

// A clip of 'frames' frames whose fields hold bytes naming the clip and the field.
std::string WriteClip(const std::string& name, uint32_t frames, int seed)
{
    ClipFile clip;
    std::string why;
    EXPECT_TRUE(clip.Create(name, frames * 2, 4, false, &why)) << why;
    HANDLE device = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    auto* field = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4 * 512, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (uint32_t k = 0; k < frames * 2; ++k) {
        // The library places the field and has the board write it; the
        // field's blocks are then written over with bytes of their own, so
        // a file mixed up with another would read back wrong.
        ClipFileField place{};
        bool room = true;
        EXPECT_TRUE(clip.Record(3, 0, k & 1, &place, &room, &why)) << why;
        EXPECT_TRUE(room);
        for (size_t i = 0; i < 3 * 512; ++i) field[i] = uint8_t(seed * 31 + k * 7 + i);
        EXPECT_TRUE(Disk(device, ZAR_DISK_OP_WRITE, place.drive, place.firstBlock, 3, field));
    }
    VirtualFree(field, 0, MEM_RELEASE);
    CloseHandle(device);
    EXPECT_TRUE(clip.Settle(&why)) << why;
    return clip.Path();
}

}  // namespace
