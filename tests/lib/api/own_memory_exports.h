// Exports whose records name the caller's own memory for the driver to read
// or write while the request runs: a track-control block on the library's
// stack, the optimiser's progress word in the library's data, a capture
// ring's buffer list and status block on its stack, a SCSI command's heap
// buffer. Each run says in one line what the caller got. The same code runs
// embedded and in a client process of a machine host (own_memory_client),
// so the two lines can be held side by side.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd_audio.h"
#include "platform/win32/win32.h"

namespace ownmemory {

inline std::string Said(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

constexpr uint32_t kTrack = 3;

// Pan and level of one track, as the board answers for it.
inline std::string TrackControl(ZAR_BOARD board)
{
    uint8_t control[180] = {};
    std::memcpy(control, &kTrack, 4);
    const int32_t got = ZarAudGetTrackControl(board, control);
    uint32_t words[3] = {};
    std::memcpy(words, control, sizeof words);
    return Said("get %d track %u pan %u level %u", int(got), unsigned(words[0]), unsigned(words[1]),
                unsigned(words[2]));
}

// Sets pan and level of the track, then reads them back.
inline std::string SetTrackControl(ZAR_BOARD board, uint32_t pan, uint32_t level)
{
    uint8_t control[180] = {};
    const uint32_t words[] = {kTrack, pan, level, 255};
    std::memcpy(control, words, sizeof words);
    const uint32_t mask = ZAR_TRACK_PAN | ZAR_TRACK_LEVEL;
    std::memcpy(control + 176, &mask, sizeof mask);
    const int32_t set = ZarAudSetTrackControl(board, control);
    return Said("set %d ", int(set)) + TrackControl(board);
}

// Four blocks of drive 0 read into a heap buffer: the command's result and
// the bytes' checksum (FNV-1a).
inline std::string ScsiRead(ZAR_BOARD board, uint32_t first)
{
    std::vector<uint8_t> heap(4 * 512, 0xEE);
    ZAR_SCSI_COMMAND command{};
    command.Operation = ZAR_SCSI_OP_READ;
    command.ScsiId = 0;
    command.FirstBlock = first;
    command.BlockCount = 4;
    command.Buffer = uint32_t(reinterpret_cast<uintptr_t>(heap.data()));
    const int32_t result = ZarScsiCommand(board, &command);
    uint32_t sum = 2166136261u;
    for (uint8_t b : heap) sum = (sum ^ b) * 16777619u;
    return Said("scsi %d sum %08x", int(result), unsigned(sum));
}

// What the live export's callbacks saw; the request's context names it.
struct LiveSeen {
    int opens = 0;
    int frames = 0;
    int ends = 0;
    uint32_t bytes = 0;
    int32_t endResult = 12345;
};

inline int32_t OnLiveOpen(uint32_t context, const void*, const void*, ZAR_HPS_EXPORT_FRAME*)
{
    reinterpret_cast<LiveSeen*>(uintptr_t(context))->opens++;
    return 0;
}

inline int32_t OnLiveFrame(uint32_t context, const void*, ZAR_HPS_EXPORT_FRAME* frame)
{
    auto* seen = reinterpret_cast<LiveSeen*>(uintptr_t(context));
    seen->frames++;
    seen->bytes = frame->Bytes;
    return 0;
}

inline void OnLiveEnd(uint32_t context, int32_t result)
{
    auto* seen = reinterpret_cast<LiveSeen*>(uintptr_t(context));
    seen->ends++;
    seen->endResult = result;
}

// Three frames of the board's input, as UYVY.
inline std::string LiveExport(ZAR_BOARD board)
{
    LiveSeen seen;
    ZAR_HPS_LIVE_EXPORT r{};
    r.FrameCount = 3;
    r.Flags = ZAR_HPS_EXPORT_UYVY;
    r.Context = uint32_t(reinterpret_cast<uintptr_t>(&seen));
    r.Open = OnLiveOpen;
    r.Frame = OnLiveFrame;
    r.End = OnLiveEnd;
    r.Result = 12345;
    const int32_t result = ZarHpsLiveExport(board, &r);
    return Said("live %d result %d delivered %u frames %d of %u bytes opens %d ends %d with %d", int(result),
                int(r.Result), unsigned(r.FramesDelivered), seen.frames, unsigned(seen.bytes), seen.opens, seen.ends,
                int(seen.endResult));
}

// A compaction of the volume at 'path', followed to its end through the
// progress the file system writes.
inline std::string Optimise(ZAR_BOARD board, const char* path)
{
    ZAR_OPTIMIZE_VOLUME request{0, path};
    const int32_t started = ZarOptimizeVolume(board, &request);
    ZAR_OPTIMIZE_PROGRESS progress{};
    for (int i = 0; i < 6000 && started == ZAR_OK && !progress.Ended; ++i) {
        Sleep(50);
        if (ZarQueryOptimizeProgress(board, &progress) != ZAR_OK) break;
    }
    return Said("optimise %d ended %u result %d total %u moved %u done %u", int(started), unsigned(progress.Ended),
                int(progress.Result), unsigned(progress.Total), unsigned(progress.Moved), unsigned(progress.Done));
}

}  // namespace ownmemory
