// One frame compressed by the board's record codec into host buffers
// (ZarJpgCaptureData): the record channel (10) is reset, the codec told to
// capture, and the first two compressed fields it publishes, one frame's
// first and second field, are moved from the board's memory (each from its
// parity's bank) into the caller's two buffers.
//
// The 52-byte ZAR_JPG_CAPTURE_DATA, as this library reads it (u32 words;
// the capture command's a, b, c, d are +4, +0, +8, +12):
//   +0   b: the rate mode (op 64's +48): 0 fixed quantiser, 1 and 2
//        controlled, 3 unconstrained, 255 from the field count
//   +4   a: the out point in fields (op 64's +40), the capture starting at
//        field 0: 1 ends it by itself after the first frame, 0xFFFFFFFF runs
//        until stopped; 0 gives no whole frame
//   +8   c: the codec channel word, 0..31, sent as the fixed quantiser
//        (op 64's +52, whose range it is)
//   +12  d: the upper size of each field in 512-byte blocks (op 64's +56
//        and +60)
//   +16  a 32-bit float the capture does not read
//   +20, +24  the buffers of the first and the second field
//   +28, +32  not read
//   +36, +40  pointers to the two size words: in, a buffer's capacity in
//        bytes; out, the bytes of the field put there (when a field would
//        not fit its buffer: the bytes it needs, and nothing is written)
//   +44, +48  not read
#pragma once

#include <cstdint>

#include "include/zardll.h"

class CBoardConnection;

// 0; -2 for a channel word above 31 or a buffer or size word the caller
// cannot write at its size; -1 when the board refused a step, published
// no field in time, dropped one, published two that are not one frame's
// first and second field, or a field did not fit its buffer.
int32_t CaptureJpegFrame(CBoardConnection& connection, ZAR_JPG_CAPTURE_DATA* record);
