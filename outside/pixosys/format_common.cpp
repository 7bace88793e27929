// Pieces every format uses: row access in BGRA bytes, the reader's new
// image, and patches of words already written.
#include <algorithm>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

extern double gPreferredAspect[2];

void ByteSink::PatchBe32(size_t at, uint32_t v)
{
    if (at + 4 > length_) return;
    for (int i = 0; i < 4; ++i) data_[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

void ByteSink::PatchLe32(size_t at, uint32_t v)
{
    if (at + 4 > length_) return;
    for (int i = 0; i < 4; ++i) data_[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void ReadRowBgra(const Image& image, int y, uint8_t* bgra)
{
    if (image.layout == Layout::Bgra8) {
        std::memcpy(bgra, image.rows[y], size_t(image.width) * 4);
        return;
    }
    uint32_t value[4];
    for (int x = 0; x < image.width; ++x, bgra += 4) {
        image.ReadPixel(x, y, value);
        for (int c = 0; c < 4; ++c) bgra[c] = uint8_t(std::min<uint32_t>(value[c], 65535) >> 8);
    }
}

// 32768 a side and 2^27 pixels (512 MiB of BGRA) bound what a header may
// ask for before a single pixel was checked to be there.
Image* NewReadImage(uint32_t width, uint32_t height)
{
    if (width < 1 || height < 1 || width > 32768 || height > 32768) return nullptr;
    if (uint64_t(width) * height > (uint64_t(1) << 27)) return nullptr;
    Image* image = MakeImage(Layout::Bgra8, int(width), int(height));
    if (!image) return nullptr;
    image->aspectX = gPreferredAspect[0];
    image->aspectY = gPreferredAspect[1];
    return image;
}

}  // namespace pixosys::formats
