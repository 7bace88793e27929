// Test support of the HD engine: codec contexts whose planes live in the
// test, and pictures in any layout.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "outside/pixosys/pixosys.h"
#include "include/hd_codec.h"

namespace hdtest {

// A context with one plane set of its own, converted in bands of 'band' lines.
struct PlaneContext {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(hd::kLumaPlaneSize + 2 * hd::kChromaPlaneSize);
    hd::HD_CODEC_CONTEXT context{};
    explicit PlaneContext(int band = hd::kPlaneLines)
    {
        context.current = {bytes.data(), bytes.data() + hd::kLumaPlaneSize,
                           bytes.data() + hd::kLumaPlaneSize + hd::kChromaPlaneSize};
        context.bandHeight = uint32_t(band);
    }
    uint8_t* Luma(int line) { return context.current.luma + line * hd::kLumaWidth; }
    uint8_t* Cb(int line) { return context.current.cb + line * hd::kChromaWidth; }
    uint8_t* Cr(int line) { return context.current.cr + line * hd::kChromaWidth; }
};

// An image that frees itself at the end of the scope.
struct ImageRef {
    pixosys::Image* image;
    explicit ImageRef(pixosys::Image* i) : image(i) {}
    ImageRef(pixosys::Layout layout, int width, int height) : image(pixosys::MakeImage(layout, width, height)) {}
    ~ImageRef()
    {
        if (image) image->Release();
    }
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    pixosys::Image* operator->() const { return image; }
    pixosys::Image* get() const { return image; }
};

// Writes 16-bit (blue, green, red) through the image's writer, alpha full.
inline void Put(pixosys::Image* image, int x, int y, uint32_t b, uint32_t g, uint32_t r)
{
    const uint32_t v[4] = {b, g, r, 65535};
    image->WritePixel(x, y, v);
}

// Fills every pixel with 8-bit values (as 16-bit ones times 257) from the seed.
inline void Randomise8(pixosys::Image* image, unsigned seed)
{
    std::mt19937 random(seed);
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            Put(image, x, y, (random() & 255) * 257, (random() & 255) * 257, (random() & 255) * 257);
}

}  // namespace hdtest
