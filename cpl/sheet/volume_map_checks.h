// The Optimize Volume page's checks of a volume's media files as its map
// scan finds them, and the arithmetic of its progress display. Apart from
// the page, so the benchmark of the map scan runs the same code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zardll.h"

// One range given to the map, as the range check sees it.
struct MapRange {
    int32_t type;
    uint32_t start;
    uint32_t size;
};

// The checks of one file's location against a drive of 'driveSize' blocks:
// true when something in it cannot be right.
bool FileLocationHasProblem(const ZAR_FILE_LOCATION& where, uint32_t driveSize);
// The checks of all ranges, sorted by start: no range starts inside the one
// before, no end passes 32 bits, the last ends by the allocator's top
// (firstDirBlock + 1). Sorts 'ranges'.
bool RangeListHasProblem(std::vector<MapRange>& ranges, uint32_t firstDirBlock);

// What a progress tick shows: per-mille values of the current file and the
// whole run, and the file's "folder\name".
struct OptimizeProgressView {
    uint32_t current = 0;
    uint32_t total = 0;
    std::string file;
};
OptimizeProgressView ViewOfProgress(const ZAR_OPTIMIZE_PROGRESS& progress);
std::string PercentText(uint32_t perMille);  // "%3.1f%%"
