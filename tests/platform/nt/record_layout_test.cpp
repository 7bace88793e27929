// Records that hold a 64-bit member or a double, laid out as the system
// lays them out: a 64-bit member of an ordinary record on an 8-byte
// boundary and the record rounded to 8, where GCC's i386 default would put
// it on 4. Records the system packs (the I/O stack location, resource
// descriptors, the library's packed parameter blocks), the time-code
// states whose sizes leave the time on 4, and the media volume's entries as
// they lie on disk keep their own offsets. Each row is the record's size or
// the offset of a member at or after a 64-bit one, against the figure its
// documented table gives.
#include <gtest/gtest.h>

#include <cstddef>

#include "drivers/mediafs/zarfs_bodytable.h"
#include "drivers/mediafs/zarfs_cache.h"
#include "include/tandrelkd.h"
#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "platform/nt/nt_hal.h"
#include "platform/nt/nt_io.h"
#include "platform/nt/nt_user.h"

namespace {

struct Layout {
    const char* what;
    size_t actual;
    size_t expected;
};

#define SIZE(T, n) Layout{#T, sizeof(T), n}
#define AT(T, m, n) Layout{#T "." #m, offsetof(T, m), n}

const Layout kLayouts[] = {
    // The platform's own unions and the types that carry them.
    SIZE(LARGE_INTEGER, 8),
    Layout{"alignof(LARGE_INTEGER)", alignof(LARGE_INTEGER), 8},
    Layout{"alignof(LONGLONG)", alignof(LONGLONG), 8},
    Layout{"alignof(ULONGLONG)", alignof(ULONGLONG), 8},
    // File information as the media drive and the host's drives answer it.
    SIZE(FILE_BASIC_INFORMATION, 40),
    AT(FILE_BASIC_INFORMATION, LastWriteTime, 16),
    AT(FILE_BASIC_INFORMATION, FileAttributes, 32),
    SIZE(FILE_STANDARD_INFORMATION, 24),
    AT(FILE_STANDARD_INFORMATION, EndOfFile, 8),
    AT(FILE_STANDARD_INFORMATION, NumberOfLinks, 16),
    AT(FILE_STANDARD_INFORMATION, DeletePending, 20),
    AT(FILE_STANDARD_INFORMATION, Directory, 21),
    SIZE(FILE_POSITION_INFORMATION, 8),
    SIZE(FILE_END_OF_FILE_INFORMATION, 8),
    SIZE(FILE_ALL_INFORMATION, 104),
    AT(FILE_ALL_INFORMATION, Standard, 40),
    AT(FILE_ALL_INFORMATION, IndexNumber, 64),
    AT(FILE_ALL_INFORMATION, EaSize, 72),
    AT(FILE_ALL_INFORMATION, AccessFlags, 76),
    AT(FILE_ALL_INFORMATION, CurrentByteOffset, 80),
    AT(FILE_ALL_INFORMATION, Mode, 88),
    AT(FILE_ALL_INFORMATION, AlignmentRequirement, 92),
    AT(FILE_ALL_INFORMATION, Name, 96),
    SIZE(FILE_NETWORK_OPEN_INFORMATION, 56),
    AT(FILE_NETWORK_OPEN_INFORMATION, FileAttributes, 48),
    AT(FILE_DIRECTORY_INFORMATION, CreationTime, 8),
    AT(FILE_DIRECTORY_INFORMATION, FileAttributes, 56),
    AT(FILE_DIRECTORY_INFORMATION, FileName, 64),
    AT(FILE_FULL_DIR_INFORMATION, EaSize, 64),
    AT(FILE_FULL_DIR_INFORMATION, FileName, 68),
    AT(FILE_BOTH_DIR_INFORMATION, FileAttributes, 56),
    AT(FILE_BOTH_DIR_INFORMATION, ShortNameLength, 68),
    AT(FILE_BOTH_DIR_INFORMATION, ShortName, 70),
    AT(FILE_BOTH_DIR_INFORMATION, FileName, 94),
    SIZE(FILE_FS_VOLUME_INFORMATION, 24),
    AT(FILE_FS_VOLUME_INFORMATION, VolumeSerialNumber, 8),
    AT(FILE_FS_VOLUME_INFORMATION, VolumeLabel, 18),
    SIZE(FILE_FS_SIZE_INFORMATION, 24),
    AT(FILE_FS_SIZE_INFORMATION, SectorsPerAllocationUnit, 16),
    AT(FILE_FS_SIZE_INFORMATION, BytesPerSector, 20),
    SIZE(FILE_FS_FULL_SIZE_INFORMATION, 32),
    AT(FILE_FS_FULL_SIZE_INFORMATION, SectorsPerAllocationUnit, 24),
    // Registry and run-time accounts.
    AT(KEY_BASIC_INFORMATION, TitleIndex, 8),
    AT(KEY_BASIC_INFORMATION, Name, 16),
    AT(KEY_NODE_INFORMATION, ClassOffset, 12),
    AT(KEY_NODE_INFORMATION, Name, 24),
    AT(KEY_FULL_INFORMATION, SubKeys, 20),
    AT(KEY_FULL_INFORMATION, Class, 44),
    SIZE(SYSTEM_INTERRUPT_RUN_TIME, 64),
    AT(SYSTEM_INTERRUPT_RUN_TIME, Interrupts, 8),
    AT(SYSTEM_INTERRUPT_RUN_TIME, BoardEventCpuNs, 56),
    SIZE(SYSTEM_CONTROL_DISPATCH_RUN_TIME, 40),
    AT(SYSTEM_CONTROL_DISPATCH_RUN_TIME, Calls, 8),
    // Kernel records the drivers share with the I/O manager; the stack
    // location and the resource descriptors are packed to 4.
    SIZE(IO_STACK_LOCATION, 36),
    AT(IO_STACK_LOCATION, Parameters.Read.ByteOffset, 12),
    AT(IO_STACK_LOCATION, DeviceObject, 20),
    SIZE(CM_PARTIAL_RESOURCE_DESCRIPTOR, 16),
    AT(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Length, 12),
    SIZE(IO_ERROR_LOG_PACKET, 48),
    AT(IO_ERROR_LOG_PACKET, DeviceOffset, 32),
    AT(IO_ERROR_LOG_PACKET, DumpData, 40),
    // The media volume on disk, and the look-aside items that carry its
    // entries (the folder entry at 12).
    SIZE(ZAR_FILE_INFO, 1024),
    AT(ZAR_FILE_INFO, CreationTime, 8),
    AT(ZAR_FILE_INFO, VideoStreamValue, 16),
    AT(ZAR_FILE_INFO, FileSize, 40),
    AT(ZAR_FILE_INFO, FrameCount, 80),
    SIZE(ZARFS_VOLUME_ENTRY, 1024),
    AT(ZARFS_VOLUME_ENTRY, CreationTime, 8),
    AT(ZARFS_VOLUME_ENTRY, Checksum, 16),
    SIZE(ZARFS_DIR_ENTRY, 9216),
    AT(ZARFS_DIR_ENTRY, CreationTime, 8),
    AT(ZARFS_DIR_ENTRY, FileCount, 16),
    SIZE(ZARFS_FILE_CACHE_ITEM, 1036),
    SIZE(ZARFS_FOLDER_CACHE_ITEM, 9228),
    AT(ZARFS_FOLDER_CACHE_ITEM, Entry, 12),
    // A body-table object fills a 112-byte look-aside entry.
    SIZE(ZARFS_BT_OBJECT, 112),
    AT(ZARFS_BT_OBJECT, NextFlush, 12),
    AT(ZARFS_BT_OBJECT, Name, 20),
    // Board and library records.
    SIZE(ZAR_BOARD_SHARED, 4640),
    AT(ZAR_BOARD_SHARED, FrameRate, 3192),
    AT(ZAR_BOARD_SHARED, FirstActiveLine, 3200),
    AT(ZAR_BOARD_SHARED, PixelAspect, 3232),
    AT(ZAR_BOARD_SHARED, LineScale, 3240),
    AT(ZAR_BOARD_SHARED, OverBudget, 3248),
    SIZE(ZAR_DSRV_PREPARE, 208),
    AT(ZAR_DSRV_PREPARE, LoopStart, 156),
    AT(ZAR_DSRV_PREPARE, LoopEnd, 164),
    AT(ZAR_DSRV_PREPARE, Start, 172),
    AT(ZAR_DSRV_PREPARE, NormalSpeed, 180),
    AT(ZAR_DSRV_PREPARE, PreRoll, 204),
    AT(ZAR_VARIPLAY_BLOCK, Control.AudioFactor, 131436),
    AT(ZAR_VARIPLAY_BLOCK, Control.DisplayMode, 131444),
    SIZE(ZAR_HPS_EXPORT_AUDIO_BLOCK, 16),
    AT(ZAR_HPS_EXPORT_AUDIO_BLOCK, Frames, 8),
    SIZE(ZAR_RECORD_STATUS, 28),
    AT(ZAR_RECORD_STATUS, DataRate, 20),
    SIZE(ZAR_VARIPLAY_SPEED, 21),
    AT(ZAR_VARIPLAY_SPEED, Speed, 4),
    AT(ZAR_VARIPLAY_SPEED, Time, 12),
    AT(ZAR_VARIPLAY_SPEED, VerticalFilter, 20),
    SIZE(ZAR_AUDIO_MODIFY, 50),
    SIZE(ZAR_CLIP_ITEM_PARAMS, 42),
    AT(ZAR_CLIP_ITEM_PARAMS, Speed, 26),
    AT(ZAR_CLIP_ITEM_PARAMS, Repeat, 34),
    AT(ZAR_CLIP_ITEM_PARAMS, Flags, 38),
    // Time-code states: the time follows the 4-byte words directly.
    SIZE(TANDREL_TIMESTAMPED_SAMPLE, 28),
    AT(TANDREL_TIMESTAMPED_SAMPLE, Time, 20),
    SIZE(TANDREL_INPUT_STATE, 52),
    AT(TANDREL_INPUT_STATE, Time, 44),
    SIZE(TANDREL_OUTPUT_STATE, 44),
    AT(TANDREL_OUTPUT_STATE, Time, 36),
    SIZE(TANDREL_CLOCK_STATE, 32),
    AT(TANDREL_CLOCK_STATE, Time, 24),
};

#undef SIZE
#undef AT

TEST(RecordLayout, SizesAndOffsetsAreTheSystems)
{
    for (const Layout& l : kLayouts) EXPECT_EQ(l.actual, l.expected) << l.what;
}

}  // namespace
