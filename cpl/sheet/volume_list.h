// The media volumes of the current board as the SCSI and Optimize Volume
// pages read them: at most 15 records, whatever count the driver reports,
// and each name read within its 256 UTF-16 units (a full-length name has
// no terminator).
#pragma once

#include <cstdint>
#include <string>

#include "include/zardll.h"
#include "include/zarfs.h"

inline constexpr uint32_t kPageVolumeRecords = 15;

struct PageVolumeList {
    uint32_t count = 0;  // the capacity going in; the driver's count coming back
    ZAR_VOLUME_INFO volumes[kPageVolumeRecords] = {};
};
static_assert(sizeof(PageVolumeList) == 8764);

// Asks for at most 15 records; false (list unchanged) when the call fails.
// 'listed' is the number of records filled.
bool QueryPageVolumes(ZAR_BOARD board, PageVolumeList* list, uint32_t* listed);

// The volume's name in the ANSI code page, at most 511 bytes.
std::string PageVolumeName(const ZAR_VOLUME_INFO& volume);
