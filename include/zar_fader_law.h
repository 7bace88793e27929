// The fader law every level of the system follows: the library's level
// conversion, the driver's gain table and the effect items' level nodes.
// Level 0 is off, 192 is unity (0 dB), 255 is +12.04 dB (gain 4).
#pragma once

#include <cmath>
#include <cstdint>

inline constexpr uint32_t ZAR_FADER_UNITY = 192;

inline double ZarFaderLevelDb(uint32_t level)
{
    constexpr double kFloor = 90.309, kExponent = 0.3598365;
    if (level == 0) return -kFloor;
    if (level >= 255) return 20.0 * std::log10(4.0);
    return level <= ZAR_FADER_UNITY ? kFloor * std::pow(level / 192.0, kExponent) - kFloor
                                    : kFloor - kFloor * std::pow((384.0 - level) / 192.0, kExponent);
}

// Exact at the ends: off is gain 0, not 10^(-90.309/20).
inline double ZarFaderLevelGain(uint32_t level)
{
    if (level == 0) return 0.0;
    if (level >= 255) return 4.0;
    return std::pow(10.0, ZarFaderLevelDb(level) / 20.0);
}
