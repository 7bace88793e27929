// The service's colour conversions; see zar_service_colour.h.
#include "service/zar_service_colour.h"

#include <cmath>

namespace zarsvc {

namespace {

// Each 3:1:1 line packs every group of four pixels into three luma bytes, one Cb and one Cr: 1920
// / 4 = 480 groups, and 480 x 3 = 1440 luma bytes.
constexpr int kHdWidth = 1920, kHdLines = 1080, kLumaLine = 1440, kChromaLine = 480;

// Values at or below 0 become 0 and at or above 255 become 255; the rest round to the nearest
// integer, halves away from zero: 254.6 gives 255.
uint8_t Clamp(double v)
{
    if (v <= 0) return 0;
    if (v >= 255) return 255;
    return uint8_t(std::lround(v));
}

// One studio-level pixel from one matrix to the other, through R'G'B' in
// 0 ... 1: luma 16 ... 235, chroma 16 ... 240 around 128.
struct Matrix {
    double kr, kb;
};
constexpr Matrix kBt601{0.299, 0.114}, kBt709{0.2126, 0.0722};

void Convert(const Matrix& from, const Matrix& to, double y, double cb, double cr, double* yo, double* cbo,
             double* cro)
{
    // Studio levels become E'Y in 0 ... 1 and colour differences in -0.5 ... 0.5. The source's
    // colour differences give back R' and B', and its luma equation solved for G' gives the third.
    // Black (16, 128, 128) yields R' = G' = B' = 0 and comes out as (16, 128, 128); luma 235
    // yields 1 and comes out as 235.
    const double ey = (y - 16) / 219, ecb = (cb - 128) / 224, ecr = (cr - 128) / 224;
    const double kgFrom = 1 - from.kr - from.kb;
    const double r = ey + 2 * (1 - from.kr) * ecr;
    const double b = ey + 2 * (1 - from.kb) * ecb;
    const double g = (ey - from.kr * r - from.kb * b) / kgFrom;
    const double ny = to.kr * r + (1 - to.kr - to.kb) * g + to.kb * b;
    *yo = 16 + 219 * ny;
    *cbo = 128 + 224 * (b - ny) / (2 * (1 - to.kb));
    *cro = 128 + 224 * (r - ny) / (2 * (1 - to.kr));
}

// The conversion is affine, so a table per input channel and value holds
// its share of each output in 1/65536 units: a pixel costs nine look-ups,
// not the arithmetic in floating point.
struct AffineTable {
    // share[i][v] is the change in each output when input i moves from its neutral value to v
    // while the other two stay neutral. Because the conversion is affine, the neutral output plus
    // the three changes gives the full result.
    int32_t share[3][256][3];  // [input channel][value][output channel]
    int32_t base[3];

    AffineTable(const Matrix& from, const Matrix& to)
    {
        const double neutral[3] = {16, 128, 128};
        double o0[3];
        Convert(from, to, neutral[0], neutral[1], neutral[2], &o0[0], &o0[1], &o0[2]);
        // The added 32768 is half of 65536, so the shift in Out rounds to the nearest value
        // instead of always rounding down.
        for (int k = 0; k < 3; ++k) base[k] = int32_t(std::lround(o0[k] * 65536)) + 32768;
        for (int i = 0; i < 3; ++i)
            for (int v = 0; v < 256; ++v) {
                double in[3] = {neutral[0], neutral[1], neutral[2]};
                in[i] = v;
                double o[3];
                Convert(from, to, in[0], in[1], in[2], &o[0], &o[1], &o[2]);
                for (int k = 0; k < 3; ++k) share[i][v][k] = int32_t(std::lround((o[k] - o0[k]) * 65536));
            }
    }
    uint8_t Out(int k, uint8_t y, uint8_t cb, uint8_t cr) const
    {
        // For example, base plus shares totalling 235.4 x 65536 + 32768 shifts down to 235.
        const int32_t v = (base[k] + share[0][y][k] + share[1][cb][k] + share[2][cr][k]) >> 16;
        return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
};

const AffineTable& HdToSd()
{
    // The table is built on first use, and the language runs that initialisation only once even
    // when several loops convert at the same time.
    static const AffineTable table(kBt709, kBt601);
    return table;
}
const AffineTable& SdToHd()
{
    static const AffineTable table(kBt601, kBt709);
    return table;
}

}  // namespace

void ConvertUyvyToBgra(const uint8_t* uyvy, pixosys::Image* picture)
{
    for (int y = 0; y < picture->height; ++y) {
        uint8_t* row = picture->rows[y];
        // Input lines are width x 2 bytes with no padding; output rows are reached through the
        // picture's row pointers and pixel stride.
        const uint8_t* in = uyvy + size_t(y) * picture->width * 2;
        for (int x = 0; x < picture->width; ++x) {
            // Pixels 2k and 2k + 1 share the Cb at byte 4k and the Cr at byte 4k + 2; each pixel's
            // luma is the odd byte after its chroma byte.
            const int pair = x & ~1;
            const double cb = in[2 * pair] - 128.0, cr = in[2 * pair + 2] - 128.0;
            // 1.164383 is 255 / 219, so luma 235 with neutral chroma gives 219 x 1.164383 = 255
            // (white), and luma 16 gives 0.
            const double luma = (in[2 * x + 1] - 16.0) * 1.164383;
            uint8_t* p = row + x * picture->pixelStride;
            p[picture->offsetB] = Clamp(luma + 2.018 * cb);
            p[picture->offsetG] = Clamp(luma - 0.813 * cr - 0.391 * cb);
            p[picture->offsetR] = Clamp(luma + 1.596 * cr);
            if (picture->offsetA >= 0) p[picture->offsetA] = 255;
        }
    }
}

void ConvertBgraToUyvy(pixosys::Image* picture, uint8_t* uyvy, uint8_t* key)
{
    for (int y = 0; y < picture->height; ++y) {
        const uint8_t* row = picture->rows[y];
        uint8_t* out = uyvy + size_t(y) * picture->width * 2;
        uint8_t* keyOut = key ? key + size_t(y) * picture->width * 2 : nullptr;
        for (int x = 0; x < picture->width; ++x) {
            const uint8_t* p = row + x * picture->pixelStride;
            const double r = p[picture->offsetR], g = p[picture->offsetG], b = p[picture->offsetB];
            const double a = picture->offsetA >= 0 ? p[picture->offsetA] : 255;
            // Even pixels write Cb and odd pixels write Cr, each computed from that pixel's own
            // colour without averaging the pair.
            out[2 * x] = (x & 1) == 0 ? Clamp(-0.148 * r - 0.291 * g + 0.439 * b + 128)
                                      : Clamp(0.439 * r - 0.368 * g - 0.071 * b + 128);
            out[2 * x + 1] = Clamp(0.257 * r + 0.504 * g + 0.098 * b + 16);
            if (keyOut) {
                keyOut[2 * x] = 128;
                // 0.858824 is 219 / 255, so alpha 255 gives 235 and alpha 0 gives 16, which are
                // studio white and black.
                keyOut[2 * x + 1] = Clamp(a * 0.858824 + 16);
            }
        }
    }
}

pixosys::Image* ConvertAlphaToGrey(pixosys::Image* picture)
{
    // Returns nullptr when the picture cannot be made. The loop below writes four bytes a pixel at
    // fixed offsets: B, G and R, then A.
    pixosys::Image* grey = pixosys::MakeImage(pixosys::Layout::Bgra8, picture->width, picture->height);
    if (!grey) return nullptr;
    for (int y = 0; y < picture->height; ++y)
        for (int x = 0; x < picture->width; ++x) {
            const uint8_t* p = picture->rows[y] + x * picture->pixelStride;
            // Without an alpha channel every pixel reads as opaque, so the grey picture comes out
            // white.
            const uint8_t a = picture->offsetA >= 0 ? p[picture->offsetA] : 255;
            uint8_t* q = grey->rows[y] + x * 4;
            q[0] = q[1] = q[2] = a;
            q[3] = 255;
        }
    return grey;
}

void SetAlphaFromKey(pixosys::Image* fill, pixosys::Image* key)
{
    if (fill->offsetA < 0) return;
    // Only the area that both pictures cover is written; a fill without alpha is left unchanged.
    for (int y = 0; y < fill->height && y < key->height; ++y)
        for (int x = 0; x < fill->width && x < key->width; ++x) {
            const uint8_t* k = key->rows[y] + x * key->pixelStride;
            // Takes the mean of the three channels, truncated: 235, 235 and 236 give 706 / 3 =
            // 235.
            const int sum = k[key->offsetB] + k[key->offsetG] + k[key->offsetR];
            fill->rows[y][x * fill->pixelStride + fill->offsetA] = uint8_t(sum / 3);
        }
}

void ConvertHdPlanesToUyvy(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* uyvy)
{
    const AffineTable& t = HdToSd();
    for (int y = 0; y < kHdLines; ++y) {
        const uint8_t* l = luma + size_t(y) * kLumaLine;
        const uint8_t* b = cb + size_t(y) * kChromaLine;
        const uint8_t* r = cr + size_t(y) * kChromaLine;
        uint8_t* out = uyvy + size_t(y) * kHdWidth * 2;
        for (int g = 0; g < kChromaLine; ++g) {
            for (int k = 0; k < 4; ++k) {
                const int x = 4 * g + k;
                // The fourth pixel of a group reuses the third luma sample, and all four pixels
                // take the group's single Cb and Cr.
                const uint8_t yl = l[3 * g + (k < 3 ? k : 2)];
                // Each pixel passes through the 709-to-601 table on its own, so its chroma byte is
                // the converted Cb for even x and the converted Cr for odd x.
                out[2 * x] = t.Out((x & 1) == 0 ? 1 : 2, yl, b[g], r[g]);
                out[2 * x + 1] = t.Out(0, yl, b[g], r[g]);
            }
        }
    }
}

void ConvertUyvyToHdPlanes(const uint8_t* uyvy, uint8_t* luma, uint8_t* cb, uint8_t* cr)
{
    const AffineTable& t = SdToHd();
    for (int y = 0; y < kHdLines; ++y) {
        const uint8_t* in = uyvy + size_t(y) * kHdWidth * 2;
        uint8_t* l = luma + size_t(y) * kLumaLine;
        uint8_t* b = cb + size_t(y) * kChromaLine;
        uint8_t* r = cr + size_t(y) * kChromaLine;
        for (int g = 0; g < kChromaLine; ++g) {
            const uint8_t* p = in + 8 * g;  // four pixels: Cb Y Cr Y Cb Y Cr Y
            // The fourth pixel's luma (p[7]) is dropped, which matches the reuse of the third
            // sample in the opposite direction.
            l[3 * g + 0] = t.Out(0, p[1], p[0], p[2]);
            l[3 * g + 1] = t.Out(0, p[3], p[0], p[2]);
            l[3 * g + 2] = t.Out(0, p[5], p[4], p[6]);
            // Cb averages the converted values of pixels 0 and 2, and Cr those of pixels 1 and 3,
            // with halves rounding up: 128 and 129 give 129.
            b[g] = uint8_t((t.Out(1, p[1], p[0], p[2]) + t.Out(1, p[5], p[4], p[6]) + 1) / 2);
            r[g] = uint8_t((t.Out(2, p[3], p[0], p[2]) + t.Out(2, p[7], p[4], p[6]) + 1) / 2);
        }
    }
}

}  // namespace zarsvc
