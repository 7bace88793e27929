// The line converters between board field lines and host images: scalar
// integer code whose results are the definition (Q15 on import, Q14 on
// export, arithmetic shifts that floor).

#include "zar_pixel_converters.h"

#include <algorithm>

namespace {

using Byte = uint8_t;

inline Byte Clamp255(int32_t v) { return Byte(std::clamp(v, 0, 255)); }

// Full-range RGB to studio luma, Q15.
inline Byte StudioLuma(int32_t r, int32_t g, int32_t b) { return Byte(((8417 * r + 16515 * g + 3208 * b + 16384) >> 15) + 16); }

// One host line of pixels `step` bytes apart (B, G, R first) into a board
// fill line: chroma of each even pixel alone, both lumas.
void RgbLineToYuv(const Byte* s, Byte* d, uint32_t pixels, uint32_t step)
{
    for (uint32_t x = 0; x + 2 <= pixels; x += 2, s += 2 * step, d += 4) {
        const int32_t b0 = s[0], g0 = s[1], r0 = s[2];
        const int32_t b1 = s[step], g1 = s[step + 1], r1 = s[step + 2];
        d[0] = Byte(((-4857 * r0 - 9535 * g0 + 14392 * b0 + 16384) >> 15) + 128);
        d[1] = StudioLuma(r0, g0, b0);
        d[2] = Byte(((14392 * r0 - 12051 * g0 - 2340 * b0 + 16384) >> 15) + 128);
        d[3] = StudioLuma(r1, g1, b1);
    }
}

// Studio luma to full range (Q14 numerator before the shift).
inline int32_t StretchedLuma(int32_t y) { return 19073 * (y - 16) + 8192; }

// A board line's pixel x: its doubled chroma differences from 128. The odd
// pixel takes the mean of its group's chroma and the next group's, the last
// group of a line its own.
struct Chroma {
    int32_t cb2, cr2;  // doubled
};

inline Chroma PixelChroma(const Byte* group, bool odd, bool lastGroup)
{
    const Byte* next = lastGroup ? group : group + 4;
    if (!odd) return {2 * (group[0] - 128), 2 * (group[2] - 128)};
    return {group[0] + next[0] - 256, group[2] + next[2] - 256};
}

// A board fill run into B, G, R (+ alpha when step is 4).
void YuvToRgb(const Byte* s, Byte* d, uint32_t lineBytes, uint32_t lines, uint32_t step, Byte alpha)
{
    const uint32_t groups = lineBytes / 4;
    for (uint32_t line = 0; line < lines; ++line) {
        for (uint32_t k = 0; k < groups; ++k, s += 4) {
            for (uint32_t p = 0; p < 2; ++p, d += step) {
                const Chroma c = PixelChroma(s, p == 1, k + 1 == groups);
                const int32_t y = StretchedLuma(s[1 + 2 * p]);
                d[0] = Clamp255((y + 16525 * c.cb2) >> 14);
                d[1] = Clamp255((y - 3209 * c.cb2 - 6660 * c.cr2) >> 14);
                d[2] = Clamp255((y + 13075 * c.cr2) >> 14);
                if (step == 4) d[3] = alpha;
            }
        }
    }
}

// 4-byte host pixels whose alpha is byte 3 into a key line: 128, A.
void AlphaToKey(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 4;
    for (uint64_t i = 0; i < pixels; ++i, s += 4, d += 2) {
        d[0] = 128;
        d[1] = s[3];
    }
}

}  // namespace

void ConvertBgraToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    RgbLineToYuv(static_cast<const Byte*>(source), static_cast<Byte*>(destination),
                 uint32_t(uint64_t(lineBytes) * lines / 4), 4);
}

void ConvertRgbToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    RgbLineToYuv(static_cast<const Byte*>(source), static_cast<Byte*>(destination),
                 uint32_t(uint64_t(lineBytes) * lines / 3), 3);
}

void ConvertUyvaToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pairs = uint64_t(lineBytes) * lines / 8;
    for (uint64_t i = 0; i < pairs; ++i, s += 8, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[5];
    }
}

void ConvertBgraToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    AlphaToKey(source, destination, lineBytes, lines);
}

void ConvertUyvaToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    AlphaToKey(source, destination, lineBytes, lines);
}

void ConvertRgbToKeyField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 3;
    for (uint64_t i = 0; i < pixels; ++i, s += 3, d += 2) {
        d[0] = 128;
        d[1] = Byte((9798 * s[2] + 19235 * s[1] + 3735 * s[0] + 16384) >> 15);
    }
}

void ConvertKeyField16(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 2;
    for (uint64_t i = 0; i < pixels; ++i, s += 2, d += 2) {
        d[0] = 128;
        d[1] = s[1];
    }
}

void ConvertYuvFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines, uint8_t alpha)
{
    YuvToRgb(static_cast<const Byte*>(source), static_cast<Byte*>(destination), lineBytes, lines, 4, alpha);
}

void ConvertYuvFieldToRgb(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    YuvToRgb(static_cast<const Byte*>(source), static_cast<Byte*>(destination), lineBytes, lines, 3, 0);
}

void ConvertYuvFieldToUyva(const void* source, void* destination, uint32_t lineBytes, uint32_t lines, uint8_t alpha)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint32_t groups = lineBytes / 4;
    for (uint32_t line = 0; line < lines; ++line) {
        for (uint32_t k = 0; k < groups; ++k, s += 4, d += 8) {
            const Byte* next = k + 1 == groups ? s : s + 4;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = alpha;
            d[4] = Byte((s[0] + next[0]) >> 1);
            d[5] = s[3];
            d[6] = Byte((s[2] + next[2]) >> 1);
            d[7] = alpha;
        }
    }
}

void ConvertKeyFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 2;
    for (uint64_t i = 0; i < pixels; ++i, s += 2, d += 4) {
        const Byte k = Clamp255(StretchedLuma(s[1]) >> 14);
        d[0] = d[1] = d[2] = d[3] = k;
    }
}

void ConvertAlphaKeyFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 2;
    for (uint64_t i = 0; i < pixels; ++i, s += 2, d += 4) d[0] = d[1] = d[2] = d[3] = s[1];
}

void ConvertKeyFieldToUyva(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const uint64_t pixels = uint64_t(lineBytes) * lines / 2;
    for (uint64_t i = 0; i < pixels; ++i, s += 2, d += 4) {
        d[0] = 128;
        d[1] = s[1];
        d[2] = 128;
        d[3] = s[1];
    }
}
