// The DVE moves computed from a few numbers rather than key frames, each
// shifting the picture by a fraction of a line or pixel a field with the
// precomputed position nodes: the vari-speed move, which puts a field of
// a clip played off speed on the lines of the slot it is shown in; and the
// scroll and crawl moves, which add the fractional part of a graphics
// item's vertical or horizontal travel while the graphics moves whole
// lines or pixels, with a trail/shadow fade in and out.
//
// Both start from a neutral DVE (no warp, border, pixel effect or freeze,
// the full picture, the caller's key) and run under the DVE lock with the
// capture flag set; they also write into the shared position-node tables,
// so two never run at once.
#pragma once

#include <cstdint>

#include "zar_dve_move_nodes.h"

class CBoardConnection;

// The vari-speed move's vertical shift, in frame lines (-1 … 1), for an
// output field of parity 'outputParity' showing a source field of parity
// 'sourceParity'; 'mode' bit 0 picks the whole-line placement.
double DveVariSpeedLevel(bool pal, uint32_t outputParity, uint32_t sourceParity, uint32_t mode);

// The vari-speed move over the clip item 'clipHandle': 0; ZAR_E_BAD_HANDLE
// when the handle names no clip item; ZAR_E_BAD_ARGUMENT when the key block
// is not readable at 28 bytes; ZAR_E_DRIVER when the board's position
// tables were never built; or the first failing setter's result. Sets the
// clip item's flag 0x20 when its file is an application callback.
int32_t BuildDveVariSpeedMove(CDveMoveNodes& move, CBoardConnection& connection, uint32_t clipHandle,
                              const void* keyBlock, uint8_t filter, uint32_t mode);

// The scroll and crawl parameter record, by offset.
namespace dveshift {
enum : uint32_t {
    kRecordSize = 52,
    kName = 0,
    kMotion = 4,      // 1, 2 scroll; 3, 4 crawl; else no motion
    kEnabled = 8,     // must not be 0
    kFirstField = 24, // S
    kFadeIn = 28,     // F
    kDelay = 32,      // D
    kFadeOut = 36,    // G
    kLevel = 44,      // L, 0 … 255
    kKey = 48,        // pointer to a 28-byte key block
};
// The clip item's flag of a callback clip played through a vari-speed move.
constexpr uint32_t kClipFlagVariSpeedCallback = 0x20;
// Word 8 of the record is 0.
constexpr int32_t kNotEnabled = -54;
}  // namespace dveshift

// The scroll or crawl move of an item 'length' fields long whose motion
// ends at field 'motionEnd', moving 'speed' lines or pixels a field: 0;
// ZAR_E_BAD_ARGUMENT for a record or key block that is not readable or a
// level past 255; -54 when the record's word 8 is 0; ZAR_E_DRIVER without
// the board's position tables; or the first failing setter's result.
int32_t BuildDveShiftMove(CDveMoveNodes& move, CBoardConnection& connection, const void* record, uint32_t length,
                          uint32_t motionEnd, double speed);
