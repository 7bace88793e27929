// One colour between 8-bit RGB and 8-bit studio-range Y, Cb, Cr. The
// mixer's colour fields, the DVE border preview, the graphics loader and
// the pattern frames convert through it, so its constants and rounding are
// those the board's other colour paths expect.
#pragma once

#include <cstdint>

class CColorSpace {
public:
    // From a colour value 0x00BBGGRR: R, G, B are taken and Y, Cb, Cr computed.
    explicit CColorSpace(uint32_t colour);
    // From studio-range Y, Cb, Cr: R, G, B are computed.
    CColorSpace(int32_t y, int32_t cb, int32_t cr);

    // Each 0 … 255.
    int32_t R = 0, G = 0, B = 0;
    int32_t Y = 0, Cb = 0, Cr = 0;
};
