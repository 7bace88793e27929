// Media files made straight through the media file system's control codes
// on P: (their space allocated and settled; the frames are not written),
// for the benchmarks and tests that need a volume holding files.
#pragma once

#include <cstdint>
#include <string>

#include "bench/bench_mediafs.h"

// A file of 'frames' frames and 'dataBlocks' data blocks in 'path' on a
// volume striped over 'drives' drives; false when a step failed.
inline bool MakeMediaFile(Drive& drive, const std::string& path, uint32_t frames, uint32_t dataBlocks,
                          uint32_t drives = 2)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const uint32_t tableBlocks = (frames * 8 + 511) / 512;
    ZARFS_ALLOCATE_VIDEO_SPACE space{};
    space.DataBlocks = dataBlocks;
    space.TableBlocks = tableBlocks;
    bool ok = drive.FileControl(IOCTL_ZARFS_ALLOCATE_VIDEO_SPACE, file, &space) && space.Result == 0;
    if (ok) {
        ZARFS_UPDATE_VIDEO_FILE update{};
        update.FrameCount = frames;
        update.Video = {space.TableBlocksOut, space.DataBlocksOut, tableBlocks, dataBlocks, dataBlocks * drives, 0};
        update.Parts = ZARFS_UPDATE_VIDEO;
        ok = drive.FileControl(IOCTL_ZARFS_UPDATE_VIDEO_FILE, file, &update);
    }
    CloseHandle(file);
    return ok;
}
