// Encoder kernels: images to planes. Each item fetches its image lines into
// per-channel line buffers (directly through the row pointers for the
// common layouts, through the image's reader for the others) and runs one
// shared filter and matrix over them, so every layout of a family gives the
// same planes for the same picture.
//
// 1920 columns: per group of four pixels, three luma samples filtered
// (1, 7, 3) / 11, (1, 1) / 2, (3, 7, 1) / 11 and one chroma sample filtered
// (1, 3, 5, 7, 7, 5, 3, 1) / 32; 1440 columns: luma as it stands, chroma
// (1, 1, 2) / 4 over three pixels. Luma carries the bits below the shift
// from sample to sample through the band.
#include <cstring>
#include <vector>

#include "include/hd_codec.h"
#include "service/hd/hd_kernels.h"

namespace hd {

namespace {

using pixosys::Image;

struct IntegerMatrix {
    int y[3], cb[3], cr[3];  // R, G, B coefficients
    int shift;
};
constexpr IntegerMatrix kMatrix8 = {{2991, 10064, 1016}, {-1648, -5548, 7196}, {7219, -6557, -661}, 14};
constexpr IntegerMatrix kMatrix16 = {{2980, 10024, 1012}, {-1641, -5527, 7168}, {7191, -6532, -658}, 22};

constexpr double kFloatY[3] = {762829.2096, 2566206.2592, 259060.5312};
constexpr double kFloatCb[3] = {-420216.832, -1414791.168, 1835008.0};
constexpr double kFloatCr[3] = {1840880.0256, -1672059.2896, -168453.7344};

// One image line a channel, with the end pixels repeated twice beyond each
// end, so the filters read their neighbours without a bounds test.
constexpr int kPad = 2;
template <typename T>
struct Line {
    std::vector<T> r, g, b;
    explicit Line(int width)
        : r(size_t(width + 2 * kPad)), g(size_t(width + 2 * kPad)), b(size_t(width + 2 * kPad))
    {
    }
    void RepeatEnds(int width)
    {
        for (std::vector<T>* c : {&r, &g, &b}) {
            T* v = c->data() + kPad;
            v[-1] = v[-2] = v[0];
            v[width] = v[width + 1] = v[width - 1];
        }
    }
};

// One image line into the channel buffers: directly from the row of a
// layout that keeps B, G, R first in each pixel, 'Stride' bytes apart...
template <typename P, int Stride, typename T>
void FetchRow(const Image& image, int y, Line<T>& line)
{
    const uint8_t* p = image.rows[y];
    // Each channel read just before it is stored, as the compiler keeps
    // the loop in registers best that way.
    auto channel = [](const uint8_t* at) {
        P v;
        std::memcpy(&v, at, sizeof v);
        return T(v);
    };
    for (int x = 0; x < image.width; ++x, p += Stride) {
        line.b[size_t(x + kPad)] = channel(p);
        line.g[size_t(x + kPad)] = channel(p + sizeof(P));
        line.r[size_t(x + kPad)] = channel(p + 2 * sizeof(P));
    }
}

// ... or pixel by pixel through the image's reader.
template <typename P, void (Image::*Read)(int, int, P[4]) const, typename T>
void FetchRead(const Image& image, int y, Line<T>& line)
{
    P v[4];
    for (int x = 0; x < image.width; ++x) {
        (image.*Read)(x, y, v);
        line.b[size_t(x + kPad)] = T(v[0]);
        line.g[size_t(x + kPad)] = T(v[1]);
        line.r[size_t(x + kPad)] = T(v[2]);
    }
}

constexpr auto FetchBgra8 = FetchRow<uint8_t, 4, int>;
constexpr auto FetchBgra16 = FetchRow<uint16_t, 8, int>;
constexpr auto FetchFloat = FetchRow<float, 16, double>;
constexpr auto FetchInteger = FetchRead<uint32_t, &Image::ReadPixel, int>;
constexpr auto FetchFloatAny = FetchRead<float, &Image::ReadPixelFloat, double>;

// The per-channel filters of one group; the integer forms divide as the
// kernels must (rounded thirds of eleven, halves and 32nds truncated).
struct Filtered {
    int y0, y1, y2, c;
};
inline Filtered Filter1920(const std::vector<int>& line, int x)
{
    const int* s = line.data() + kPad;
    auto at = [s](int i) { return s[i]; };
    const int s0 = at(x), s1 = at(x + 1), s2 = at(x + 2), s3 = at(x + 3);
    Filtered f;
    f.y0 = DivideBy11(at(x - 1) + 7 * s0 + 3 * s1);
    f.y1 = (s1 + s2) >> 1;
    f.y2 = DivideBy11(3 * s2 + 7 * s3 + at(x + 4));
    f.c = (at(x - 2) + 3 * at(x - 1) + 5 * s0 + 7 * s1 + 7 * s2 + 5 * s3 + 3 * at(x + 4) + at(x + 5)) >> 5;
    return f;
}

struct FilteredF {
    double y0, y1, y2, c;
};
inline FilteredF Filter1920(const std::vector<double>& line, int x)
{
    const double* s = line.data() + kPad;
    auto at = [s](int i) { return s[i]; };
    const double s0 = at(x), s1 = at(x + 1), s2 = at(x + 2), s3 = at(x + 3);
    FilteredF f;
    f.y0 = (at(x - 1) + 7 * s0 + 3 * s1) / 11.0;
    f.y1 = (s1 + s2) / 2.0;
    f.y2 = (3 * s2 + 7 * s3 + at(x + 4)) / 11.0;
    f.c = (at(x - 2) + 3 * at(x - 1) + 5 * s0 + 7 * s1 + 7 * s2 + 5 * s3 + 3 * at(x + 4) + at(x + 5)) / 32.0;
    return f;
}

// Luma with its carry: the bits below the shift go on to the next sample.
struct LumaCarry {
    int carry = 0;
    int Next(int sum, int shift)
    {
        const int total = sum + carry;
        carry = total & ((1 << shift) - 1);
        return 16 + (total >> shift);
    }
};

inline uint8_t Clamp1To254(int v) { return uint8_t(v < 1 ? 1 : (v > 254 ? 254 : v)); }

struct IntegerPixel {
    const IntegerMatrix& m;
    int Y(int r, int g, int b) const { return m.y[0] * r + m.y[1] * g + m.y[2] * b; }
    uint8_t Cb(int r, int g, int b) const { return uint8_t(128 + ((m.cb[0] * r + m.cb[1] * g + m.cb[2] * b) >> m.shift)); }
    uint8_t Cr(int r, int g, int b) const { return uint8_t(128 + ((m.cr[0] * r + m.cr[1] * g + m.cr[2] * b) >> m.shift)); }
    uint8_t Luma(LumaCarry& carry, int r, int g, int b) const { return uint8_t(carry.Next(Y(r, g, b), m.shift)); }
};

struct FloatPixel {
    static int Sum(const double k[3], double r, double g, double b) { return int(k[0] * r + k[1] * g + k[2] * b); }
    uint8_t Cb(double r, double g, double b) const { return Clamp1To254(128 + (Sum(kFloatCb, r, g, b) >> 14)); }
    uint8_t Cr(double r, double g, double b) const { return Clamp1To254(128 + (Sum(kFloatCr, r, g, b) >> 14)); }
    uint8_t Luma(LumaCarry& carry, double r, double g, double b) const
    {
        return Clamp1To254(carry.Next(Sum(kFloatY, r, g, b), 14));
    }
};

// Where the image lies on the planes: centred, its first line on an even
// plane line; what lies outside gets luma 0 and chroma 128.
struct Placement {
    int top, left;
    Placement(const Image& image, int planeColumns)
    {
        top = ((kPlaneLines - image.height) / 2) & ~1;
        left = (planeColumns - image.width) / 2;
    }
};

void FillLine(HD_CODEC_CONTEXT& c, int line)
{
    std::memset(c.current.luma + line * kLumaWidth, 0, kLumaWidth);
    std::memset(c.current.cb + line * kChromaWidth, 128, kChromaWidth);
    std::memset(c.current.cr + line * kChromaWidth, 128, kChromaWidth);
}

template <typename T, typename Fetch, typename Pixel>
void Encode1920(Image* image, void* argument, int band, Fetch fetch, Pixel pixel)
{
    auto& c = *static_cast<HD_CODEC_CONTEXT*>(argument);
    const int h = int(c.bandHeight);
    const int first = band * h;
    const int end = first + h < kPlaneLines ? first + h : kPlaneLines;
    const Placement at(*image, 1920);
    Line<T> line(image->width);
    LumaCarry carry;
    for (int plane = first; plane < end; ++plane) {
        const int y = plane - at.top;
        if (y < 0 || y >= image->height) {
            FillLine(c, plane);
            continue;
        }
        fetch(*image, y, line);
        line.RepeatEnds(image->width);
        uint8_t* luma = c.current.luma + plane * kLumaWidth;
        uint8_t* cb = c.current.cb + plane * kChromaWidth;
        uint8_t* cr = c.current.cr + plane * kChromaWidth;
        for (int g = 0; g < kChromaWidth; ++g) {
            const int x = 4 * g - at.left;  // the group's first image column
            if (x < 0 || x + 3 >= image->width) {
                luma[3 * g] = luma[3 * g + 1] = luma[3 * g + 2] = 0;
                cb[g] = cr[g] = 128;
                continue;
            }
            const auto r = Filter1920(line.r, x);
            const auto gr = Filter1920(line.g, x);
            const auto b = Filter1920(line.b, x);
            luma[3 * g] = pixel.Luma(carry, r.y0, gr.y0, b.y0);
            luma[3 * g + 1] = pixel.Luma(carry, r.y1, gr.y1, b.y1);
            luma[3 * g + 2] = pixel.Luma(carry, r.y2, gr.y2, b.y2);
            cb[g] = pixel.Cb(r.c, gr.c, b.c);
            cr[g] = pixel.Cr(r.c, gr.c, b.c);
        }
    }
}

}  // namespace

void EncodeHd1920Bgra8(Image* image, void* context, int band)
{
    Encode1920<int>(image, context, band, FetchBgra8, IntegerPixel{kMatrix8});
}

void EncodeHd1920Bgra16(Image* image, void* context, int band)
{
    Encode1920<int>(image, context, band, FetchBgra16, IntegerPixel{kMatrix16});
}

void EncodeHd1920Integer(Image* image, void* context, int band)
{
    Encode1920<int>(image, context, band, FetchInteger, IntegerPixel{kMatrix16});
}

void EncodeHd1920Float(Image* image, void* context, int band)
{
    Encode1920<double>(image, context, band, FetchFloat, FloatPixel{});
}

void EncodeHd1920FloatAny(Image* image, void* context, int band)
{
    Encode1920<double>(image, context, band, FetchFloatAny, FloatPixel{});
}

void EncodeHd1440(Image* image, void* context, int band)
{
    auto& c = *static_cast<HD_CODEC_CONTEXT*>(context);
    const int h = int(c.bandHeight);
    const int first = band * h;
    const int end = first + h < kPlaneLines ? first + h : kPlaneLines;
    const Placement at(*image, kLumaWidth);
    const IntegerPixel pixel{kMatrix16};
    Line<int> line(image->width);
    LumaCarry carry;
    for (int plane = first; plane < end; ++plane) {
        const int y = plane - at.top;
        if (y < 0 || y >= image->height) {
            FillLine(c, plane);
            continue;
        }
        FetchInteger(*image, y, line);
        uint8_t* luma = c.current.luma + plane * kLumaWidth;
        uint8_t* cb = c.current.cb + plane * kChromaWidth;
        uint8_t* cr = c.current.cr + plane * kChromaWidth;
        for (int j = 0; j < kLumaWidth; ++j) {
            const size_t x = size_t(j - at.left);
            const size_t k = x + kPad;
            luma[j] = x < size_t(image->width) ? pixel.Luma(carry, line.r[k], line.g[k], line.b[k]) : 0;
        }
        for (int k = 0; k < kChromaWidth; ++k) {
            const int x = 3 * k - at.left;
            if (x < 0 || x + 2 >= image->width) {
                cb[k] = cr[k] = 128;
                continue;
            }
            auto mix = [&](const std::vector<int>& s) {
                const int* v = s.data() + kPad + x;
                return (v[0] + v[1] + 2 * v[2]) >> 2;
            };
            const int r = mix(line.r), g = mix(line.g), b = mix(line.b);
            cb[k] = pixel.Cb(r, g, b);
            cr[k] = pixel.Cr(r, g, b);
        }
    }
}

}  // namespace hd
