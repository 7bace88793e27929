// The 256-byte info block of a KIV media file as the converters fill it: a
// small RIFF file of form "ZAR " in memory whose one chunk "KIVV" holds
// KIV_CLIP_SOURCE_INFO, the source tape (or clip) name and its start time
// code. The clip-file library carries the block without looking inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/win32.h"

inline constexpr size_t KIV_CLIP_INFO_BLOCK_SIZE = 256;
inline constexpr size_t KIV_CLIP_SOURCE_NAME_CHARS = 79;  // with its NUL, 80 bytes

#pragma pack(push, 1)
struct KIV_CLIP_SOURCE_INFO {
    uint8_t reserved0[12];
    uint32_t startTimecode;  // packed digits, see FormatPackedTimecode
    uint8_t reserved1[11];
    uint8_t fixedFieldSize;  // 1: every field took a fixed number of sectors
    uint8_t marks[4];        // four bytes 128
    uint8_t reserved2[4];
    char sourceName[80];     // ANSI, NUL-padded
};
#pragma pack(pop)
static_assert(sizeof(KIV_CLIP_SOURCE_INFO) == 116);
static_assert(offsetof(KIV_CLIP_SOURCE_INFO, startTimecode) == 12);
static_assert(offsetof(KIV_CLIP_SOURCE_INFO, fixedFieldSize) == 27);
static_assert(offsetof(KIV_CLIP_SOURCE_INFO, sourceName) == 36);

// Places one chunk of 'size' bytes in the block's RIFF memory file, making
// the RIFF when the block holds none; an existing chunk of the id must
// have that size and is overwritten in place. 0, or -1 when anything fails.
int PutClipInfoChunk(void* block, uint32_t chunkId, const void* data, uint32_t size);
// Clears the block and stores the source record: the name's first 79
// characters, byte 27 from the flag, bytes 28-31 128.
BOOL WriteClipSourceInfo(void* block, const char* name, BOOL fixedFieldSize);

// What a reader takes from a block: the source record's name and time code,
// found by the 8 bytes "ZAR KIVV" at offsets 0-127. A block from elsewhere
// need not hold a NUL after the name: at most 79 characters are taken, and
// never past the block's end.
struct ClipSourceInfo {
    bool found = false;
    std::string name;
    uint32_t startTimecode = 0;
};
ClipSourceInfo ReadClipSourceInfo(const void* block);

// The packed time code as HH:MM:SS:FF, ';' before the frames when bit 6
// (drop frame) is set.
std::string FormatPackedTimecode(uint32_t packed);
