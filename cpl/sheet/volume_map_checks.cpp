/*
 * Checks a media file's block locations and the map's ranges for values that cannot be right, and
 * turns an optimize progress record into per-mille values, a percent text and a "folder\name"
 * string. Each check answers true at the first problem it finds, and the range check sorts its
 * input in place.
 */
#include "volume_map_checks.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/win32.h"

namespace {

// The largest table block count the location check accepts.
constexpr uint32_t kMaxIndexBlocks = 0x2000000;

// Start set and start + size past the drive (in 64 bits).
bool Beyond(uint32_t start, uint32_t size, uint32_t drive) { return start && uint64_t(start) + size > drive; }

std::string Narrow(const char16_t* text, size_t units)
{
    size_t n = 0;
    while (n < units && text[n]) ++n;
    std::string out;
    if (n == 0) return out;
    char buffer[1024] = {};
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, int(n), buffer, sizeof buffer - 1, nullptr, nullptr);
    return std::string(buffer, size_t(std::max(bytes, 0)));
}

}  // namespace

bool FileLocationHasProblem(const ZAR_FILE_LOCATION& w, uint32_t driveSize)
{
    // A data block count with its top bit set reads as negative and is refused.
    if (int32_t(w.VideoDataBlocks) < 0) return true;
    if (w.VideoTableBlocks > kMaxIndexBlocks) return true;
    // Video data and its table come as a pair: exactly one of them set is a problem.
    if ((w.VideoDataFirst != 0) != (w.VideoTableFirst != 0)) return true;
    if (w.AlphaDataFirst && int32_t(w.AlphaDataBlocks) < 0) return true;
    if (w.AlphaTableFirst && w.AlphaTableBlocks > kMaxIndexBlocks) return true;
    // The entry must be set and span exactly two blocks.
    if (w.EntryBlock == 0 || w.EntryBlocks != 2) return true;
    return Beyond(w.VideoDataFirst, w.VideoDataBlocks, driveSize) ||
           Beyond(w.VideoTableFirst, w.VideoTableBlocks, driveSize) ||
           Beyond(w.AlphaDataFirst, w.AlphaDataBlocks, driveSize) ||
           Beyond(w.AlphaTableFirst, w.AlphaTableBlocks, driveSize) ||
           Beyond(w.EntryBlock, w.EntryBlocks, driveSize);
}

bool RangeListHasProblem(std::vector<MapRange>& ranges, uint32_t firstDirBlock)
{
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const MapRange& a, const MapRange& b) { return a.start < b.start; });
    uint64_t previousEnd = 0;
    for (const MapRange& r : ranges) {
        const uint64_t end = uint64_t(r.start) + r.size;
        // Example: {start 10, size 5} then {start 12, size 3}: 12 is below the previous end 15, so
        // the overlap is reported.
        if (r.start < previousEnd || end > 0xFFFFFFFFull) return true;
        previousEnd = end;
    }
    // An empty list ends at 0 and passes; otherwise the last end may be at most firstDirBlock + 1.
    return previousEnd > uint64_t(firstDirBlock) + 1;
}

OptimizeProgressView ViewOfProgress(const ZAR_OPTIMIZE_PROGRESS& p)
{
    // The file system counts the current move in percent of its blocks; a
    // move at 100 % is already among the moved blocks, so it is not added
    // again.
    OptimizeProgressView view;
    const uint32_t percent = std::min<uint32_t>(p.Done, 100);
    view.current = percent * 10;
    // Example: Done 50 with Blocks 400 counts 200 blocks of the current move; Done 100 counts 0.
    const uint64_t currentBlocks = percent == 100 ? 0 : uint64_t(p.Blocks) * percent / 100;
    // Example: 200 current plus Moved 300 over Total 1000 gives 500 per mille; a Total of 0
    // divides by 1, and the result is capped at 1000.
    view.total = uint32_t(std::min<uint64_t>((currentBlocks + p.Moved) * 1000 / std::max<uint32_t>(p.Total, 1), 1000));
    view.file = Narrow(p.Folder, 260) + "\\" + Narrow(p.File, 260);
    return view;
}

std::string PercentText(uint32_t perMille)
{
    char text[16];
    // Example: 1000 gives "100.0%", 5 gives "0.5%".
    std::snprintf(text, sizeof text, "%3.1f%%", perMille * 0.1);
    return text;
}
