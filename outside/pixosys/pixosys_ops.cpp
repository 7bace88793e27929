// Whole-image operations of the Pixosys stand-in: fill, crop, field copy,
// resampling and field-dominance reversal.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "outside/pixosys/pixosys.h"

namespace pixosys {

namespace {

// Keys' cubic convolution kernel (a = -0.5): smooth, interpolating.
double Cubic(double x)
{
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

// The taps of one output position along an axis: source index and weight,
// the weights summing to 1. When shrinking the kernel widens, so every
// source sample contributes (no aliasing).
struct Taps {
    std::vector<int> first;       // first source index of each output
    std::vector<int> count;       // taps of each output
    std::vector<double> weights;  // count[i] weights from i * maxTaps
    int maxTaps = 0;
};

Taps MakeTaps(int from, int to, bool smooth)
{
    Taps taps;
    const double scale = double(from) / double(to);
    const double support = smooth ? 2.0 * std::max(scale, 1.0) : 0.5;
    taps.maxTaps = int(std::ceil(2.0 * support)) + 1;
    taps.first.resize(size_t(to));
    taps.count.resize(size_t(to));
    taps.weights.assign(size_t(to) * size_t(taps.maxTaps), 0.0);
    for (int i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        int lo = int(std::floor(centre - support)) + 1;
        int hi = int(std::floor(centre + support));
        if (!smooth) lo = hi = std::clamp(int(std::lround(centre)), 0, from - 1);
        lo = std::max(lo, 0);
        hi = std::min(hi, from - 1);
        hi = std::min(hi, lo + taps.maxTaps - 1);
        double* w = &taps.weights[size_t(i) * size_t(taps.maxTaps)];
        double sum = 0.0;
        for (int s = lo; s <= hi; ++s) {
            const double v = smooth ? Cubic((s - centre) / std::max(scale, 1.0)) : 1.0;
            w[s - lo] = v;
            sum += v;
        }
        if (sum == 0.0) {
            w[0] = 1.0;
            sum = 1.0;
            hi = lo;
        }
        for (int s = lo; s <= hi; ++s) w[s - lo] /= sum;
        taps.first[size_t(i)] = lo;
        taps.count[size_t(i)] = hi - lo + 1;
    }
    return taps;
}

}  // namespace

void Image::Fill(const uint32_t value[4])
{
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) WritePixel(x, y, value);
}

Image* Image::ImageCrop(int x, int y, int cropWidth, int cropHeight)
{
    return CropOfImage(this, x, y, cropWidth, cropHeight);
}

Image* Image::CopyField(int field)
{
    if (field != 0 && field != 1) return nullptr;
    const int lines = (height - field + 1) / 2;
    Image* image = MakeImage(layout, width, lines);
    if (!image) return nullptr;
    image->aspectX = aspectX;
    image->aspectY = aspectY;
    const size_t rowBytes = size_t(width) * size_t(pixelStride);
    for (int y = 0; y < lines; ++y) std::memcpy(image->rows[y], rows[2 * y + field], rowBytes);
    return image;
}

// Separable: along the lines first into a float work image of the new
// width, then down the columns, adding whole work lines at a time. Values
// stay on the 16-bit scale throughout. Quality below 50 takes the nearest
// sample instead.
Image* Image::ResizeOfImage(int newWidth, int newHeight, int filter, int quality)
{
    if (newWidth < 1 || newHeight < 1) return nullptr;
    Image* image = MakeImage(layout, newWidth, newHeight);
    if (!image) return nullptr;
    image->aspectX = aspectX;
    image->aspectY = aspectY;
    const bool smooth = filter != 0 && quality >= 50;
    const Taps across = MakeTaps(width, newWidth, smooth);
    const Taps down = MakeTaps(height, newHeight, smooth);
    const bool bytes = layout == Layout::Bgra8;

    const size_t workStride = size_t(newWidth) * 4;
    std::vector<float> work(workStride * size_t(height));
    std::vector<float> line(size_t(width) * 4);
    uint32_t px[4];
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float* v = &line[size_t(x) * 4];
            if (bytes) {
                for (int c = 0; c < 4; ++c) v[c] = float(rows[y][4 * x + c]) * 257.0f;
                continue;
            }
            ReadPixel(x, y, px);
            for (int c = 0; c < 4; ++c) v[c] = float(px[c]);
        }
        float* out = &work[workStride * size_t(y)];
        for (int x = 0; x < newWidth; ++x) {
            float sum[4] = {0, 0, 0, 0};
            const double* w = &across.weights[size_t(x) * size_t(across.maxTaps)];
            const float* s = &line[size_t(across.first[size_t(x)]) * 4];
            for (int t = 0; t < across.count[size_t(x)]; ++t, s += 4)
                for (int c = 0; c < 4; ++c) sum[c] += float(w[t]) * s[c];
            std::copy(sum, sum + 4, out + size_t(x) * 4);
        }
    }
    std::vector<float> sum(workStride);
    for (int y = 0; y < newHeight; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const double* w = &down.weights[size_t(y) * size_t(down.maxTaps)];
        for (int t = 0; t < down.count[size_t(y)]; ++t) {
            const float weight = float(w[t]);
            const float* s = &work[workStride * size_t(down.first[size_t(y)] + t)];
            for (size_t i = 0; i < workStride; ++i) sum[i] += weight * s[i];
        }
        for (int x = 0; x < newWidth; ++x) {
            const float* v = &sum[size_t(x) * 4];
            if (bytes) {
                for (int c = 0; c < 4; ++c)
                    image->rows[y][4 * x + c] = uint8_t(std::clamp(std::lround(v[c] / 257.0f), 0L, 255L));
                continue;
            }
            for (int c = 0; c < 4; ++c) px[c] = uint32_t(std::clamp(std::lround(v[c]), 0L, 65535L));
            image->WritePixel(x, y, px);
        }
    }
    return image;
}

void Image::ReverseFieldDominance()
{
    const size_t rowBytes = size_t(width) * size_t(pixelStride);
    for (int y = height - 1; y > 0; --y) std::memcpy(rows[y], rows[y - 1], rowBytes);
}

}  // namespace pixosys
