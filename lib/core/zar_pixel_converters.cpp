// The line converters between board field lines and host images: scalar
// integer code whose results are the definition (Q15 on import, Q14 on
// export, arithmetic shifts that floor).

#include "zar_pixel_converters.h"

#include <algorithm>
#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define ZAR_PIXEL_SSE2 1
#endif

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

// Runs put(s, d) for each of 'units' units (a pixel, or a pixel pair) of In
// bytes in and Out bytes out, two units a pass, stepping the pointers to an
// end pointer. Counted one unit a pass, the compiler stores through base +
// index * scale, and on this host's processor that alone made the key loops
// take about 1.4 times as long as the same loop stepping pointers; two
// units a pass also halve the loop's own instructions, which is what the
// emulator pays for.
template <uint32_t In, uint32_t Out, class Put>
inline void EachUnitTwoAPass(const Byte* s, Byte* d, size_t units, Put put)
{
    for (Byte* const pairsEnd = d + Out * (units & ~size_t(1)); d != pairsEnd; s += 2 * In, d += 2 * Out) {
        put(s, d);
        put(s + In, d + Out);
    }
    if (units & 1) put(s, d);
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

// One group of a board line (two pixels) into B, G, R (+ alpha).
template <uint32_t Step>
inline void GroupToRgb(const Byte* s, Byte* d, bool lastGroup, Byte alpha)
{
    const Chroma even = PixelChroma(s, false, false);
    const Chroma odd = PixelChroma(s, true, lastGroup);
    PutRgb<Step>(d, StretchedLuma(s[1]), even.cb2, even.cr2, alpha);
    PutRgb<Step>(d + Step, StretchedLuma(s[3]), odd.cb2, odd.cr2, alpha);
}

// One group of a board line into Cb, Y, Cr, A twice, the odd pixel's chroma
// the mean of its group's and the next group's.
inline void GroupToUyva(const Byte* s, Byte* d, bool lastGroup, Byte alpha)
{
    const Byte* next = lastGroup ? s : s + 4;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = alpha;
    d[4] = Byte((s[0] + next[0]) >> 1);
    d[5] = s[3];
    d[6] = Byte((s[2] + next[2]) >> 1);
    d[7] = alpha;
}

inline Byte KeyToFullRange(Byte key) { return Clamp255(StretchedLuma(key) >> 14); }

// The export converters run four groups (eight pixels) at a time with SSE2
// where the processor has it; the same integer arithmetic, so the same
// bytes. The groups of a line that have no four full groups after them (the
// last group takes its own chroma) go the scalar way. SetPixelConverterSimd
// lets a benchmark or test pick a path.
std::atomic<int> simdChoice{-1};  // -1 the default, else 0 or 1 as set

#ifdef ZAR_PIXEL_SSE2
bool SimdUsable()
{
    static const bool present = __builtin_cpu_supports("sse2");
    const int choice = simdChoice.load(std::memory_order_relaxed);
    return present && choice != 0;
}

// Four groups at s (and the four after each, for the odd pixels' chroma)
// into eight B, G, R, A pixels.
__attribute__((target("sse2"))) inline void FourGroupsToBgra(const Byte* s, Byte* d, __m128i alpha)
{
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    const __m128i c = _mm_and_si128(v, low);          // Cb, Cr of each group
    const __m128i cn = _mm_and_si128(n, low);         // of the next group
    const __m128i y = _mm_sub_epi16(_mm_srli_epi16(v, 8), _mm_set1_epi16(16));  // luma - 16, pixel order
    const __m128i even = _mm_sub_epi16(_mm_add_epi16(c, c), _mm_set1_epi16(256));
    const __m128i odd = _mm_sub_epi16(_mm_add_epi16(c, cn), _mm_set1_epi16(256));
    // (cb2, cr2) of each pixel, and (luma - 16, 1), as 16-bit pairs.
    const __m128i chroma[2] = {_mm_unpacklo_epi32(even, odd), _mm_unpackhi_epi32(even, odd)};
    const __m128i one = _mm_set1_epi16(1);
    const __m128i luma[2] = {_mm_unpacklo_epi16(y, one), _mm_unpackhi_epi16(y, one)};
    const __m128i kLuma = _mm_set1_epi32(8192 << 16 | 19073);
    const __m128i kB = _mm_set1_epi32(16525);
    const __m128i kG = _mm_set1_epi32(int32_t(uint32_t(uint16_t(-6660)) << 16 | uint16_t(-3209)));
    const __m128i kR = _mm_set1_epi32(13075 << 16);
    __m128i b[2], g[2], r[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i base = _mm_madd_epi16(luma[h], kLuma);
        b[h] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(chroma[h], kB)), 14);
        g[h] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(chroma[h], kG)), 14);
        r[h] = _mm_srai_epi32(_mm_add_epi32(base, _mm_madd_epi16(chroma[h], kR)), 14);
    }
    // Saturating packs clamp to 0-255 as the scalar code does.
    const __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(b[0], b[1]), _mm_setzero_si128());
    const __m128i g8 = _mm_packus_epi16(_mm_packs_epi32(g[0], g[1]), _mm_setzero_si128());
    const __m128i r8 = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_setzero_si128());
    const __m128i bg = _mm_unpacklo_epi8(b8, g8), ra = _mm_unpacklo_epi8(r8, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(bg, ra));
}

template <uint32_t Step>
__attribute__((target("sse2"))) void YuvToRgbSimd(const Byte* s, Byte* d, uint32_t lineBytes, uint32_t lines,
                                                  Byte alpha)
{
    const uint32_t groups = lineBytes / 4;
    const __m128i alphas = _mm_set1_epi8(char(alpha));
    alignas(16) Byte pixels[32];
    for (uint32_t line = 0; line < lines; ++line) {
        uint32_t k = 0;
        for (; k + 4 < groups; k += 4, s += 16, d += 8 * Step) {
            if (Step == 4) {
                FourGroupsToBgra(s, d, alphas);
            } else {
                FourGroupsToBgra(s, pixels, alphas);
                for (int p = 0; p < 8; ++p) {
                    d[3 * p] = pixels[4 * p];
                    d[3 * p + 1] = pixels[4 * p + 1];
                    d[3 * p + 2] = pixels[4 * p + 2];
                }
            }
        }
        for (; k < groups; ++k, s += 4, d += 2 * Step) GroupToRgb<Step>(s, d, k + 1 == groups, alpha);
    }
}

__attribute__((target("sse2"))) void YuvToUyvaSimd(const Byte* s, Byte* d, uint32_t lineBytes, uint32_t lines,
                                                   Byte alpha)
{
    const uint32_t groups = lineBytes / 4;
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i alphas = _mm_set1_epi16(alpha);
    for (uint32_t line = 0; line < lines; ++line) {
        uint32_t k = 0;
        for (; k + 4 < groups; k += 4, s += 16, d += 32) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
            const __m128i c = _mm_and_si128(v, low);
            const __m128i mean = _mm_srli_epi16(_mm_add_epi16(c, _mm_and_si128(n, low)), 1);
            const __m128i y = _mm_srli_epi16(v, 8);
            // Low bytes Cb, Cr, mean Cb, mean Cr; high bytes Y0, A, Y1, A.
            const __m128i lowBytes[2] = {_mm_unpacklo_epi32(c, mean), _mm_unpackhi_epi32(c, mean)};
            const __m128i highBytes[2] = {_mm_unpacklo_epi16(y, alphas), _mm_unpackhi_epi16(y, alphas)};
            for (int h = 0; h < 2; ++h)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * h),
                                 _mm_or_si128(lowBytes[h], _mm_slli_epi16(highBytes[h], 8)));
        }
        for (; k < groups; ++k, s += 4, d += 8) GroupToUyva(s, d, k + 1 == groups, alpha);
    }
}

// Eight key pixels (2 bytes each) at a time; the rest one by one.
__attribute__((target("sse2"))) void KeyToBgraSimd(const Byte* s, Byte* d, size_t pixels)
{
    const __m128i kLuma = _mm_set1_epi32(8192 << 16 | 19073);
    const __m128i one = _mm_set1_epi16(1);
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8, s += 16, d += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i key = _mm_sub_epi16(_mm_srli_epi16(v, 8), _mm_set1_epi16(16));
        const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(key, one), kLuma), 14);
        const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(key, one), kLuma), 14);
        const __m128i k8 = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
        const __m128i k16 = _mm_unpacklo_epi8(k8, k8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(k16, k16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(k16, k16));
    }
    for (; i < pixels; ++i, s += 2, d += 4) d[0] = d[1] = d[2] = d[3] = KeyToFullRange(s[1]);
}

__attribute__((target("sse2"))) void KeyToUyvaSimd(const Byte* s, Byte* d, size_t pixels)
{
    const __m128i keyBytes = _mm_set1_epi16(int16_t(0xFF00)), chroma = _mm_set1_epi16(128);
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8, s += 16, d += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i words = _mm_or_si128(_mm_and_si128(v, keyBytes), chroma);  // 128, key a pixel
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(words, words));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(words, words));
    }
    for (; i < pixels; ++i, s += 2, d += 4) {
        d[0] = 128;
        d[1] = s[1];
        d[2] = 128;
        d[3] = s[1];
    }
}
#else
bool SimdUsable() { return false; }
#endif

// A board fill run into B, G, R (+ alpha when Step is 4).
template <uint32_t Step>
void YuvToRgb(const Byte* s, Byte* d, uint32_t lineBytes, uint32_t lines, Byte alpha)
{
#ifdef ZAR_PIXEL_SSE2
    if (SimdUsable()) return YuvToRgbSimd<Step>(s, d, lineBytes, lines, alpha);
#endif
    const uint32_t groups = lineBytes / 4;
    for (uint32_t line = 0; line < lines; ++line)
        for (uint32_t k = 0; k < groups; ++k, s += 4, d += 2 * Step) GroupToRgb<Step>(s, d, k + 1 == groups, alpha);
}

// 4-byte host pixels whose alpha is byte 3 into a key line: 128, A.
void AlphaToKey(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    EachUnitTwoAPass<4, 2>(s, d, PixelCount(lineBytes, lines, 4), [](const Byte* p, Byte* o) {
        o[0] = 128;
        o[1] = p[3];
    });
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
    EachUnitTwoAPass<8, 4>(s, d, PixelCount(lineBytes, lines, 8), [](const Byte* p, Byte* o) {
        o[0] = p[0];
        o[1] = p[1];
        o[2] = p[2];
        o[3] = p[5];
    });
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
    EachUnitTwoAPass<2, 2>(s, d, PixelCount(lineBytes, lines, 2), [](const Byte* p, Byte* o) {
        o[0] = 128;
        o[1] = p[1];
    });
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
#ifdef ZAR_PIXEL_SSE2
    if (SimdUsable()) return YuvToUyvaSimd(s, d, lineBytes, lines, alpha);
#endif
    const size_t lineGroupBytes = lineBytes / 4 * 4;
    for (uint32_t line = 0; line < lines; ++line)
        for (const Byte* const lineEnd = s + lineGroupBytes; s != lineEnd; s += 4, d += 8)
            GroupToUyva(s, d, s + 4 == lineEnd, alpha);
}

void ConvertKeyFieldToBgra(const void* source, void* destination, uint32_t lineBytes, uint32_t lines)
{
    const Byte* s = static_cast<const Byte*>(source);
    Byte* d = static_cast<Byte*>(destination);
    const size_t pixels = PixelCount(lineBytes, lines, 2);
#ifdef ZAR_PIXEL_SSE2
    if (SimdUsable()) return KeyToBgraSimd(s, d, pixels);
#endif
    for (size_t i = 0; i < pixels; ++i, s += 2, d += 4) d[0] = d[1] = d[2] = d[3] = KeyToFullRange(s[1]);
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
    const size_t pixels = PixelCount(lineBytes, lines, 2);
#ifdef ZAR_PIXEL_SSE2
    if (SimdUsable()) return KeyToUyvaSimd(s, d, pixels);
#endif
    EachUnitTwoAPass<2, 4>(s, d, pixels, [](const Byte* p, Byte* o) {
        o[0] = 128;
        o[1] = p[1];
        o[2] = 128;
        o[3] = p[1];
    });
}

bool SetPixelConverterSimd(bool enabled)
{
    const bool before = SimdUsable();
    simdChoice.store(enabled ? 1 : 0);
    return before;
}

bool PixelConverterSimdInUse() { return SimdUsable(); }
