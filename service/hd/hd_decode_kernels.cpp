// Decoder kernels: planes to images, one image line an item. Luma is
// interpolated to four pixels a group of three samples, chroma linearly
// between samples sited at 4c + 1.5 (1920 columns); at 1440 columns luma
// is taken as it stands and a chroma sample serves three pixels. The
// integer kernels truncate the interpolated values before the matrix; the
// ends of a line repeat the end sample. Each item computes the line's
// Y, Cb, Cr and hands every pixel to one writer by layout.
#include <algorithm>
#include <cstring>
#include <vector>

#include "include/hd_codec.h"
#include "service/hd/hd_kernels.h"

namespace hd {

namespace {

using pixosys::Image;

template <typename T>
struct Samples {
    std::vector<T> y, cb, cr;  // one value a pixel of the image line
    explicit Samples(int width) : y(size_t(width)), cb(size_t(width)), cr(size_t(width)) {}
};

// 1920 interpolation; T int truncates each weighted eighth, double keeps it.
template <typename T>
void Interpolate1920(const PlaneSet& planes, int line, Samples<T>& out)
{
    const uint8_t* Y = planes.luma + line * kLumaWidth;
    auto luma = [&](int j) { return T(Y[std::clamp(j, 0, kLumaWidth - 1)]); };
    auto eighth = [](T weighted) {
        if constexpr (std::is_integral_v<T>) return T(weighted >> 3);
        else return weighted / 8.0;
    };
    for (int g = 0; g < kChromaWidth; ++g) {
        const T y0 = luma(3 * g), y1 = luma(3 * g + 1), y2 = luma(3 * g + 2);
        out.y[size_t(4 * g)] = eighth(7 * y0 + luma(3 * g - 1));
        out.y[size_t(4 * g + 1)] = eighth(3 * y0 + 5 * y1);
        out.y[size_t(4 * g + 2)] = eighth(5 * y1 + 3 * y2);
        out.y[size_t(4 * g + 3)] = eighth(7 * y2 + luma(3 * g + 3));
    }
    auto spread = [&](const uint8_t* C, std::vector<T>& to) {
        auto at = [&](int c) { return T(C[std::clamp(c, 0, kChromaWidth - 1)]); };
        for (int c = 0; c < kChromaWidth; ++c) {
            const T here = at(c), before = at(c - 1), after = at(c + 1);
            to[size_t(4 * c)] = eighth(3 * before + 5 * here);
            to[size_t(4 * c + 1)] = eighth(before + 7 * here);
            to[size_t(4 * c + 2)] = eighth(7 * here + after);
            to[size_t(4 * c + 3)] = eighth(5 * here + 3 * after);
        }
    };
    spread(planes.cb + line * kChromaWidth, out.cb);
    spread(planes.cr + line * kChromaWidth, out.cr);
}

template <typename T>
void Take1440(const PlaneSet& planes, int line, Samples<T>& out)
{
    const uint8_t* Y = planes.luma + line * kLumaWidth;
    const uint8_t* Cb = planes.cb + line * kChromaWidth;
    const uint8_t* Cr = planes.cr + line * kChromaWidth;
    for (int x = 0; x < kLumaWidth; ++x) {
        out.y[size_t(x)] = T(Y[x]);
        out.cb[size_t(x)] = T(Cb[x / 3]);
        out.cr[size_t(x)] = T(Cr[x / 3]);
    }
}

struct Rgb8 {
    uint8_t r, g, b;
    static constexpr uint8_t kOpaque = 255;
};
inline uint8_t Clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }
inline Rgb8 Matrix8(int y, int cb, int cr)
{
    const int Y = y - 16, Cb = cb - 128, Cr = cr - 128;
    return {Clamp8((76309 * Y + 117138 * Cr + 0x8000) >> 16),
            Clamp8((76309 * Y - 13951 * Cb - 34796 * Cr + 0x8000) >> 16),
            Clamp8((76309 * Y + 138438 * Cb + 0x8000) >> 16)};
}

struct Rgb16 {
    uint32_t r, g, b;
    static constexpr uint32_t kOpaque = 65535;
};
inline uint32_t Clamp16(int v) { return uint32_t(std::clamp(v, 0, 65535)); }
inline Rgb16 Matrix16(int y, int cb, int cr)
{
    const int Y = y - 16, Cb = cb - 128, Cr = cr - 128;
    return {Clamp16((76607 * Y + 117596 * Cr + 0x80) >> 8),
            Clamp16((76607 * Y - 14006 * Cb - 34932 * Cr + 0x80) >> 8),
            Clamp16((76607 * Y + 138979 * Cb + 0x80) >> 8)};
}

struct RgbF {
    float r, g, b;
    static constexpr float kOpaque = 1.0f;
};
inline RgbF MatrixFloat(double y, double cb, double cr)
{
    const double Y = (y - 16) / 219.0, Cb = cb - 128, Cr = cr - 128;
    return {float(Y + 0.007009375 * Cr), float(Y - 0.0008348214285714286 * Cb - 0.002082142857142857 * Cr),
            float(Y + 0.00828392857142857 * Cb)};
}

// Writers by layout: each pixel through the layout's matrix, stored as B,
// G, R and an opaque alpha, directly into the row 'Stride' bytes apart...
template <typename P, int Stride, auto Matrix, typename T>
void WriteRow(Image& image, int line, const Samples<T>& s)
{
    uint8_t* p = image.rows[line];
    auto put = [](uint8_t* at, P v) { std::memcpy(at, &v, sizeof v); };
    for (int x = 0; x < image.width; ++x, p += Stride) {
        const auto c = Matrix(s.y[size_t(x)], s.cb[size_t(x)], s.cr[size_t(x)]);
        put(p, P(c.b));
        put(p + sizeof(P), P(c.g));
        put(p + 2 * sizeof(P), P(c.r));
        put(p + 3 * sizeof(P), P(c.kOpaque));
    }
}

// ... or pixel by pixel through the image's writer.
template <typename P, void (Image::*Write)(int, int, const P[4]), auto Matrix, typename T>
void WriteEach(Image& image, int line, const Samples<T>& s)
{
    for (int x = 0; x < image.width; ++x) {
        const auto c = Matrix(s.y[size_t(x)], s.cb[size_t(x)], s.cr[size_t(x)]);
        const P v[4] = {P(c.b), P(c.g), P(c.r), P(c.kOpaque)};
        (image.*Write)(x, line, v);
    }
}

constexpr auto WriteBgra8 = WriteRow<uint8_t, 4, Matrix8, int>;
constexpr auto WriteBgra16 = WriteRow<uint16_t, 8, Matrix16, int>;
constexpr auto WriteFloat = WriteRow<float, 16, MatrixFloat, double>;
constexpr auto WriteInteger = WriteEach<uint32_t, &Image::WritePixel, Matrix16, int>;
constexpr auto WriteFloatAny = WriteEach<float, &Image::WritePixelFloat, MatrixFloat, double>;

template <typename T, typename Write>
void Decode1920(Image* image, void* planes, int line, Write write)
{
    Samples<T> s(1920);
    Interpolate1920(*static_cast<const PlaneSet*>(planes), line, s);
    write(*image, line, s);
}

template <typename T, typename Write>
void Decode1440(Image* image, void* planes, int line, Write write)
{
    Samples<T> s(kLumaWidth);
    Take1440(*static_cast<const PlaneSet*>(planes), line, s);
    write(*image, line, s);
}

}  // namespace

void DecodeHd1920Bgra8(Image* image, void* planes, int line) { Decode1920<int>(image, planes, line, WriteBgra8); }
void DecodeHd1920Bgra16(Image* image, void* planes, int line) { Decode1920<int>(image, planes, line, WriteBgra16); }
void DecodeHd1920Integer(Image* image, void* planes, int line) { Decode1920<int>(image, planes, line, WriteInteger); }
void DecodeHd1920Float(Image* image, void* planes, int line) { Decode1920<double>(image, planes, line, WriteFloat); }
void DecodeHd1920FloatAny(Image* image, void* planes, int line)
{
    Decode1920<double>(image, planes, line, WriteFloatAny);
}
void DecodeHd1440(Image* image, void* planes, int line) { Decode1440<int>(image, planes, line, WriteInteger); }
void DecodeHd1440Float(Image* image, void* planes, int line)
{
    Decode1440<double>(image, planes, line, WriteFloatAny);
}

}  // namespace hd
