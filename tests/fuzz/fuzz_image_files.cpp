// The image-file readers of the frame files (TGA, BMP, IFF, PIC, RAS, RLA,
// SGI, TIFF, VPB, and the general reader): the input's first byte picks the
// reader, the rest is the file.
#include <cstddef>
#include <cstdint>

#include "outside/pixosys/pixosys_formats.h"
#include "outside/pixosys/stb_readers.h"

namespace {

using Reader = pixosys::Image* (*)(const uint8_t*, size_t);
constexpr Reader kReaders[] = {
    pixosys::formats::ReadTga, pixosys::formats::ReadBmp, pixosys::formats::ReadIff, pixosys::formats::ReadPic,
    pixosys::formats::ReadRas, pixosys::formats::ReadRla, pixosys::formats::ReadSgi, pixosys::formats::ReadTif,
    pixosys::formats::ReadVpb, pixosys::formats::ReadWithStb,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const Reader read = kReaders[data[0] % (sizeof kReaders / sizeof kReaders[0])];
    if (pixosys::Image* image = read(data + 1, size - 1)) {
        // Every row the reader made is there to be read.
        uint32_t value[4];
        for (int y = 0; y < image->height; ++y) image->ReadPixel(image->width - 1, y, value);
        image->Release();
    }
    return 0;
}
