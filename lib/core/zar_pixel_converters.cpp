// The line converters between board field lines and host images: scalar
// integer code whose results are the definition (Q15 on import, Q14 on
// export, arithmetic shifts that floor).

#include "zar_pixel_converters.h"

#include <algorithm>

namespace {

using Byte = uint8_t;

inline Byte Clamp255(int32_t v) { return Byte(std::clamp(v, 0, 255)); }

// Units of 'unitBytes' in a run of lines, counted with a native-width
// counter: a 64-bit counter on i386 costs every pass of the loop a register
// pair. The run is one buffer in memory, so its size fits.
inline size_t PixelCount(uint32_t lineBytes, uint32_t lines, uint32_t unitBytes)
{
    return size_t(uint64_t(lineBytes) * lines / unitBytes);
}

// Full-range RGB to studio luma, Q15.
inline Byte StudioLuma(int32_t r, int32_t g, int32_t b) { return Byte(((8417 * r + 16515 * g + 3208 * b + 16384) >> 15) + 16); }

// One host line of pixels Step bytes apart (B, G, R first) into a board
// fill line: chroma of each even pixel alone, both lumas.
template <uint32_t Step>
void RgbLineToYuv(const Byte* s, Byte* d, size_t pixels)
{
    // Each byte is read where it is used: i386 has too few registers to
    // hold both pixels' components, and spilling them costs more than
    // reading them again.
    for (size_t x = 0; x + 2 <= pixels; x += 2, s += 2 * Step, d += 4) {
        d[0] = Byte(((-4857 * s[2] - 9535 * s[1] + 14392 * s[0] + 16384) >> 15) + 128);
        d[1] = StudioLuma(s[2], s[1], s[0]);
        d[2] = Byte(((14392 * s[2] - 12051 * s[1] - 2340 * s[0] + 16384) >> 15) + 128);
        d[3] = StudioLuma(s[Step + 2], s[Step + 1], s[Step]);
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

// One pixel of a board line into B, G, R (+ alpha when Step is 4).
template <uint32_t Step>
inline void PutRgb(Byte* d, int32_t y, int32_t cb2, int32_t cr2, Byte alpha)
{
    d[0] = Clamp255((y + 16525 * cb2) >> 14);
    d[1] = Clamp255((y - 3209 * cb2 - 6660 * cr2) >> 14);
    d[2] = Clamp255((y + 13075 * cr2) >> 14);
    if (Step == 4) d[3] = alpha;
}

// A board fill run into B, G, R (+ alpha when Step is 4).
template <uint32_t Step>
void YuvToRgb(const Byte* s, Byte* d, uint32_t lineBytes, uint32_t lines, Byte alpha)
{
    const uint32_t groups = lineBytes / 4;
    for (uint32_t line = 0; line < lines; ++line) {
        for (uint32_t k = 0; k < groups; ++k, s += 4, d += 2 * Step) {
            const Chroma even = PixelChroma(s, false, false);
            const Chroma odd = PixelChroma(s, true, k + 1 == groups);
            PutRgb<Step>(d, StretchedLuma(s[1]), even.cb2, even.cr2, alpha);
            PutRgb<Step>(d + Step, StretchedLuma(s[3]), odd.cb2, odd.cr2, alpha);
        }
    }
}

// 4-byte host pixels whose alpha is byte 3 into a key line: 128, A.
void AlphaToKey(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const size_t pixels = PixelCount(lineBytes, lines, 4);
    for (size_t i = 0; i < pixels; ++i, s += 4, d += 2) {
        d[0] = 128;
        d[1] = s[3];
    }
}

}  // namespace

void ConvertBgraToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    RgbLineToYuv<4>(static_cast<const Byte*>(source), static_cast<Byte*>(destination), PixelCount(lineBytes, lines, 4));
}

void ConvertRgbToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    RgbLineToYuv<3>(static_cast<const Byte*>(source), static_cast<Byte*>(destination), PixelCount(lineBytes, lines, 3));
}

void ConvertUyvaToYuvField(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const size_t pairs = PixelCount(lineBytes, lines, 8);
    for (size_t i = 0; i < pairs; ++i, s += 8, d += 4) {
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
    const size_t pixels = PixelCount(lineBytes, lines, 3);
    for (size_t i = 0; i < pixels; ++i, s += 3, d += 2) {
        d[0] = 128;
        d[1] = Byte((9798 * s[2] + 19235 * s[1] + 3735 * s[0] + 16384) >> 15);
    }
}

void ConvertKeyField16(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const size_t pixels = PixelCount(lineBytes, lines, 2);
    for (size_t i = 0; i < pixels; ++i, s += 2, d += 2) {
        d[0] = 128;
        d[1] = s[1];
    }
}

void ConvertYuvFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines, uint8_t alpha)
{
    YuvToRgb<4>(static_cast<const Byte*>(source), static_cast<Byte*>(destination), lineBytes, lines, alpha);
}

void ConvertYuvFieldToRgb(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    YuvToRgb<3>(static_cast<const Byte*>(source), static_cast<Byte*>(destination), lineBytes, lines, 0);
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
    const size_t pixels = PixelCount(lineBytes, lines, 2);
    for (size_t i = 0; i < pixels; ++i, s += 2, d += 4) {
        const Byte k = Clamp255(StretchedLuma(s[1]) >> 14);
        d[0] = d[1] = d[2] = d[3] = k;
    }
}

void ConvertKeyFieldToUyva(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const size_t pixels = PixelCount(lineBytes, lines, 2);
    for (size_t i = 0; i < pixels; ++i, s += 2, d += 4) {
        d[0] = 128;
        d[1] = s[1];
        d[2] = 128;
        d[3] = s[1];
    }
}
