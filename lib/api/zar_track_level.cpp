// The track level multiplier request; see zar_track_level.h.

#include "zar_track_level.h"

#include <cmath>

#include "include/zarkd.h"
#include "zar_connection.h"

namespace zarapi {

bool TrackLevelMultiplierValid(int32_t track, double factor)
{
    return track >= kAllTracks && track <= 7 && factor >= 0.0 && factor <= 128.0;
}

bool SendTrackLevelMultipliers(CBoardConnection& connection, int32_t track, double factor)
{
    if (!TrackLevelMultiplierValid(track, factor)) return false;
    // Eight multipliers in Q16 and the mask of the tracks they are for.
    uint32_t request[9] = {};
    const uint32_t q16 = static_cast<uint32_t>(std::lround(factor * 65536.0));
    for (int i = 0; i < 8; ++i) request[i] = q16;
    request[8] = track < 0 ? 0xFFu : 1u << track;
    DWORD returned = 0;
    return SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_AUD_SET_TRACK_LEVEL_MULT, request, sizeof request, nullptr,
                             0, &returned, nullptr) != FALSE;
}

}  // namespace zarapi
