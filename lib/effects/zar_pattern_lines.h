// The library's line resources 210 … 258: one video line each (RCDATA,
// 4,320 bytes: 720 little-endian 16-bit Y samples, then 720 Cb, then 720
// Cr, 10-bit studio-range values). The pattern frames build their test
// patterns from them.
#pragma once

#include <cstdint>

#include "platform/user/user.h"

inline constexpr uint32_t kLineSamples = 720;
inline constexpr uint32_t kLineResourceBytes = 3 * kLineSamples * 2;  // 4,320
inline constexpr uint32_t kFirstLineResource = 210;
inline constexpr uint32_t kLastLineResource = 258;

// Expands line 'id' into Y[720], Cb[720], Cr[720] (in that order); false
// for an id outside 210 … 258.
bool BuildLineResource(uint32_t id, uint16_t* samples);

// The module the line resources belong to (the library's), with the lines
// registered as its RCDATA resources the first time it is asked for.
HINSTANCE LineResourceModule();
