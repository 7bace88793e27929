// The service's colour conversions between the board's 4:2:2 bytes
// (Cb Y Cr Y, BT.601 studio levels), 32-bit B G R A pictures and the HD
// codec's 3:1:1 planes (BT.709 studio levels, chroma offset 128).
#pragma once

#include <cstdint>

#include "outside/pixosys/pixosys.h"

namespace zarsvc {

// Pairs of pixels into B G R A (alpha 255).
void ConvertUyvyToBgra(const uint8_t* uyvy, pixosys::Image* picture);
// B G R A into pairs of pixels; with 'key', each pixel's alpha as a
// (128, A x 0.858824 + 16) pair into it too.
void ConvertBgraToUyvy(pixosys::Image* picture, uint8_t* uyvy, uint8_t* key);
// A grey picture of the alpha channel (alpha 255).
pixosys::Image* ConvertAlphaToGrey(pixosys::Image* picture);
// Each fill pixel's alpha from the key picture's grey.
void SetAlphaFromKey(pixosys::Image* fill, pixosys::Image* key);

// 1920 x 1080 HD planes (1440 luma, 480 Cb and 480 Cr bytes a line) to
// and from 4:2:2 bytes of 1920 pixels a line. The pair keeps studio black,
// white and neutral chroma within 1 over a round trip.
void ConvertHdPlanesToUyvy(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* uyvy);
void ConvertUyvyToHdPlanes(const uint8_t* uyvy, uint8_t* luma, uint8_t* cb, uint8_t* cr);

}  // namespace zarsvc
