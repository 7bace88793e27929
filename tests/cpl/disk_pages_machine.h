// The drives of the disk pages' tests on board 0: ids 0 and 1 (16,384
// blocks each) make the media volume "Media"; id 2 is a narrow, slower
// drive nobody formatted; id 3 holds more than 4 GB.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_media_files.h"
#include "cpl/sheet/board_context.h"
#include "cpl/sheet/volume_list.h"
#include "drivers/mediafs/zarfs_format.h"
#include "platform/com/objbase.h"
#include "platform/win32/win32.h"
#include "sim/drive_config.h"

namespace diskpages {

inline std::vector<sim::DriveConfig> Drives()
{
    std::vector<sim::DriveConfig> drives(4);
    for (int id = 0; id < 4; ++id) {
        drives[size_t(id)].id = id;
        drives[size_t(id)].blocks = 16384;
    }
    drives[2].wide = false;
    drives[2].minPeriod = 25;
    drives[2].vendor = "NARROW";
    drives[3].blocks = 9000000;  // 4.608 GB
    drives[3].product = "BIG DISK";
    return drives;
}

// Formats drives 0 and 1 as "Media" unless a volume of that name exists.
inline void EnsureMediaVolume()
{
    PageVolumeList list;
    uint32_t listed = 0;
    ASSERT_TRUE(QueryPageVolumes(Board().current, &list, &listed));
    for (uint32_t i = 0; i < listed; ++i)
        if (PageVolumeName(list.volumes[i]) == "Media") return;
    ZAR_VOLUME_INFO record{};
    std::memcpy(record.Name, u"Media", sizeof u"Media");
    record.DriveCount = 2;
    record.ScsiIds[0] = 0;
    record.ScsiIds[1] = 1;
    ASSERT_EQ(ZarDcFormatVolume(Board().current, &record), 0);
}

// The drive-map control's server registered (its library sits beside
// ZARWAV.dll, where ZAR_DLL_PATH points) and COM started on this thread.
inline void RegisterDriveMap()
{
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    HMODULE server = LoadLibraryA("KivShared.dll");
    ASSERT_NE(server, nullptr);
    auto entry = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(server, "DllRegisterServer")));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), S_OK);
    FreeLibrary(server);
}

// The image of board 0's drive 'id' in the machine that
// appletmachine::Register(machine, ...) made for this test program.
inline std::string DriveImage(const std::string& machine, int id)
{
    return (std::filesystem::temp_directory_path() / (machine + "-" + std::to_string(getpid())) /
            ("drive" + std::to_string(id) + ".img"))
        .string();
}

// Damages the entry of the file 'path' on its volume's first drive as
// 'change' says, with a checksum that passes: the file system is locked
// with its volume cache dropped while the image is rewritten, and its
// unlock reads the volumes from the drives again as at start-up, so what
// it still offers is what a damaged drive would give. The entry block.
inline uint32_t DamageFileEntry(const std::string& image, const std::string& path,
                                const std::function<void(ZAR_FILE_INFO&)>& change)
{
    ZAR_FILE_LOCATION where{};
    EXPECT_EQ(ZarGetFileLocation(Board().current, path.c_str(), &where), 0) << path;
    if (where.EntryBlock == 0) return 0;
    EXPECT_EQ(ZarLockFileSystem(Board().current, 1), 0);
    const int fd = ::open(image.c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << image;
    ZAR_FILE_INFO entry{};
    const off_t at = off_t(where.EntryBlock) * ZARFS_BLOCK;
    EXPECT_EQ(::pread(fd, &entry, sizeof entry, at), ssize_t(sizeof entry));
    change(entry);
    ZarFsHwSetChecksum(&entry, ZarFsEntryFile);
    EXPECT_EQ(::pwrite(fd, &entry, sizeof entry, at), ssize_t(sizeof entry));
    ::close(fd);
    EXPECT_EQ(ZarUnlockFileSystem(Board().current), 0);
    return where.EntryBlock;
}

}  // namespace diskpages
