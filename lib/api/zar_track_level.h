// The level multiplier of the board's audio tracks: one request that sets
// the multiplier of one track or of all eight. The audio export and the
// board's first set-up send it.
#pragma once

#include <cstdint>

class CBoardConnection;

namespace zarapi {

inline constexpr int32_t kAllTracks = -1;

// 'track' 0-7 or kAllTracks; 'factor' 0..128. False for a value out of
// range (nothing is sent) or a request that fails.
bool SendTrackLevelMultipliers(CBoardConnection& connection, int32_t track, double factor);
// True for the track and factor the request takes.
bool TrackLevelMultiplierValid(int32_t track, double factor);

}  // namespace zarapi
