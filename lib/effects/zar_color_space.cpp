// RGB and studio-range Y, Cb, Cr: every result is truncated toward zero and
// then clamped, with the half added beforehand, so the conversion rounds.

#include "zar_color_space.h"

namespace {

int32_t Byte(double value)
{
    const auto truncated = static_cast<int64_t>(value);  // toward zero
    if (truncated < 0) return 0;
    if (truncated > 255) return 255;
    return static_cast<int32_t>(truncated);
}

}  // namespace

CColorSpace::CColorSpace(uint32_t colour)
    : R(int32_t(colour & 0xFF)), G(int32_t((colour >> 8) & 0xFF)), B(int32_t((colour >> 16) & 0xFF))
{
    Y = Byte(0.256788 * R + 0.504129 * G + 0.097906 * B + 16.499999999);
    Cb = Byte(0.439216 * B - (0.148223 * R + 0.290993 * G) + 128.499999999);
    Cr = Byte(0.439216 * R - 0.367789 * G - 0.071427 * B + 128.499999999);
}

CColorSpace::CColorSpace(int32_t y, int32_t cb, int32_t cr) : Y(y), Cb(cb), Cr(cr)
{
    const double luma = (y - 16) * 1.164383;
    B = Byte(2.017231 * (cb - 128) + luma + 0.499999999);
    R = Byte(1.596027 * (cr - 128) + luma + 0.499999999);
    G = Byte(luma - 0.812967 * (cr - 128) - 0.391762 * (cb - 128) + 0.499999999);
}
