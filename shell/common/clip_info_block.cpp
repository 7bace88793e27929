// The info block's RIFF memory file, written with the multimedia file I/O
// over the caller's block and read back by its chunk's fixed marker.
#include "clip_info_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/winmm/mmsystem.h"

namespace {

// Opens the caller's 256-byte block as a memory file over that buffer; the flags choose between
// using its contents and creating afresh.
HMMIO OpenBlock(void* block, DWORD flags)
{
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = static_cast<char*>(block);
    info.cchBuffer = LONG(KIV_CLIP_INFO_BLOCK_SIZE);
    return mmioOpenA(nullptr, &info, flags);
}

inline constexpr FOURCC kFormZar = mmioFOURCC('Z', 'A', 'R', ' ');
inline constexpr FOURCC kChunkKivv = mmioFOURCC('K', 'I', 'V', 'V');

}  // namespace

int PutClipInfoChunk(void* block, uint32_t chunkId, const void* data, uint32_t size)
{
    if (!block || (!data && size)) return -1;
    HMMIO file = OpenBlock(block, MMIO_READWRITE);
    if (!file) return -1;
    // Every failure after opening closes the memory file before returning -1.
    auto fail = [&file]() {
        if (file) mmioClose(file, 0);
        return -1;
    };
    MMCKINFO riff{};
    riff.fccType = kFormZar;
    MMCKINFO chunk{};
    bool newChunk = false;
    // Without a ZAR RIFF in the block, the block is zeroed and a new RIFF is started, so anything
    // it held is lost.
    if (mmioDescend(file, &riff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR) {
        mmioClose(file, 0);
        std::memset(block, 0, KIV_CLIP_INFO_BLOCK_SIZE);
        file = OpenBlock(block, MMIO_CREATE | MMIO_READWRITE);
        if (!file) return -1;
        riff = MMCKINFO{};
        riff.fccType = kFormZar;
        if (mmioCreateChunk(file, &riff, MMIO_CREATERIFF) != MMSYSERR_NOERROR) return fail();
        newChunk = true;
    } else {
        chunk.ckid = chunkId;
        if (mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR) {
            // An existing chunk of another size is not resized; the call gives -1 instead.
            if (chunk.cksize != size) return fail();
        } else {
            newChunk = true;
            // A failed search may stop anywhere: the new chunk goes at the
            // end of the RIFF's data.
            if (mmioSeek(file, LONG(riff.dwDataOffset + riff.cksize), SEEK_SET) < 0) return fail();
        }
    }
    if (newChunk) {
        chunk = MMCKINFO{};
        chunk.ckid = chunkId;
        chunk.cksize = size;
        if (mmioCreateChunk(file, &chunk, 0) != MMSYSERR_NOERROR) return fail();
        // Marks the RIFF dirty so that its ascent rewrites the RIFF's size to take in the new
        // chunk.
        riff.dwFlags |= MMIO_DIRTY;
    }
    if (mmioWrite(file, static_cast<const char*>(data), LONG(size)) != LONG(size)) return fail();
    // Chunk first, then RIFF: each ascent completes its own size word.
    if (mmioAscend(file, &chunk, 0) != MMSYSERR_NOERROR) return fail();
    if (mmioAscend(file, &riff, 0) != MMSYSERR_NOERROR) return fail();
    return mmioClose(file, 0) == MMSYSERR_NOERROR ? 0 : -1;
}

BOOL WriteClipSourceInfo(void* block, const char* name, BOOL fixedFieldSize)
{
    if (!block) return FALSE;
    // Clearing first means the block ends up holding only the KIVV chunk.
    std::memset(block, 0, KIV_CLIP_INFO_BLOCK_SIZE);
    KIV_CLIP_SOURCE_INFO record{};
    // At most 79 characters go into an 80-byte zeroed field, so byte 79 stays a NUL.
    if (name) std::strncpy(record.sourceName, name, KIV_CLIP_SOURCE_NAME_CHARS);
    record.fixedFieldSize = fixedFieldSize ? 1 : 0;
    std::memset(record.marks, 128, sizeof record.marks);
    return PutClipInfoChunk(block, kChunkKivv, &record, sizeof record) == 0;
}

ClipSourceInfo ReadClipSourceInfo(const void* block)
{
    ClipSourceInfo info;
    if (!block) return info;
    const auto* bytes = static_cast<const char*>(block);
    // A RIFF puts "ZAR " at 8 and its first chunk's id at 12, so a block written here matches at 8
    // and its record starts at 20.
    for (size_t at = 0; at < 128; ++at) {
        if (std::memcmp(bytes + at, "ZAR KIVV", 8) != 0) continue;
        const size_t record = at + 12;  // past the chunk's size word
        if (record + offsetof(KIV_CLIP_SOURCE_INFO, sourceName) > KIV_CLIP_INFO_BLOCK_SIZE) break;
        std::memcpy(&info.startTimecode, bytes + record + offsetof(KIV_CLIP_SOURCE_INFO, startTimecode), 4);
        const size_t name = record + offsetof(KIV_CLIP_SOURCE_INFO, sourceName);
        // The name is capped at 79 characters and at the block's end.
        const size_t room = std::min(KIV_CLIP_SOURCE_NAME_CHARS, KIV_CLIP_INFO_BLOCK_SIZE - name);
        info.name.assign(bytes + name, strnlen(bytes + name, room));
        info.found = true;
        break;
    }
    return info;
}

// Packed digits: hours tens in bits 28-29 and units in 24-27, down to frames tens in bits 4-5. For
// example, 0x01234500 gives 01:23:45:00.
std::string FormatPackedTimecode(uint32_t t)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u%u:%u%u:%u%u%c%u%u", (t >> 28) & 3, (t >> 24) & 15, (t >> 20) & 7,
                  (t >> 16) & 15, (t >> 12) & 7, (t >> 8) & 15, (t & 0x40) ? ';' : ':', (t >> 4) & 3, t & 15);
    return text;
}
