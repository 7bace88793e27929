// The key-frame DVE builder: a list of key-frame records, one a frame of
// the move, interpolated over every field by the spline families and
// turned field by field into DVE nodes with the ordinary DVE setters
// (capturing, so nothing reaches the board). The caller's records are
// rewritten with the interpolated values of their frames.
#pragma once

#include <cstdint>

#include "include/zardll.h"
#include "zar_dve_move_nodes.h"

class CBoardConnection;

// The caller's 60-byte list header: name, N records, the records, the
// interpolation (1 spline, 0 linear), the tension and the end mode.
namespace dvekflist {
enum : uint32_t {
    kHeaderSize = 60,
    kName = 0,
    kCount = 4,
    kRecords = 8,
    kInterpolation = 12,
    kTension = 16,  // double
    kEndMode = 24,
};
}  // namespace dvekflist

// The end mode that turns the trail/shadow off at the last field.
constexpr uint32_t kDveEndTrailOff = 20;

// Holds a warp block within its type's limits before the warp setter sees
// it: bounds, integers below 0 raised to 0, and phase doubles wrapped into
// 0 … 1 by their floor.
void DveClampWarp(ZAR_DVE_WARP& warp);

// Under the DVE lock with the capture flag set. 0; ZAR_E_BAD_ARGUMENT for
// a header, record list, interpolation, tension or end mode that is not
// valid, for fewer than two records, and for a strobe freeze (mode 3)
// whose interval is 0; ZAR_E_NO_MEMORY when a curve's table cannot be
// had; or the first failing setter's result (the nodes made so far stay).
int32_t BuildDveKeyFrameMove(CDveMoveNodes& move, CBoardConnection& connection, const void* header);
