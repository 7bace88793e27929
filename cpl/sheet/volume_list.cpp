/*
 * Reads the current board's media volumes into a fixed list of 15 records and turns a volume's
 * UTF-16 name into ANSI text for the pages.
 */
#include "volume_list.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/win32.h"

bool QueryPageVolumes(ZAR_BOARD board, PageVolumeList* list, uint32_t* listed)
{
    PageVolumeList fresh;
    // The driver reads count as the capacity and may report more volumes than fit, so 'listed' is
    // clamped to 15.
    fresh.count = kPageVolumeRecords;
    if (ZarDcQueryVolumeInfo(board, &fresh) != 0) return false;
    *list = fresh;
    *listed = std::min(fresh.count, kPageVolumeRecords);
    return true;
}

std::string PageVolumeName(const ZAR_VOLUME_INFO& volume)
{
    int units = 0;
    while (units < int(ZARFS_NAME_CHARS) && volume.Name[units]) ++units;
    if (units == 0) return {};
    char text[512] = {};
    const int bytes = WideCharToMultiByte(CP_ACP, 0, volume.Name, units, text,
                                          sizeof text - 1, nullptr, nullptr);
    return std::string(text, size_t(std::max(bytes, 0)));
}
