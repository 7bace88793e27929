// Truevision TGA: written as an uncompressed true-colour image (type 2),
// rows from the top, B G R (A); an 18-byte header and nothing after the
// pixels, so a 720 x 486 picture is 1049778 bytes (1399698 with alpha).
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"
#include "outside/pixosys/stb_readers.h"

namespace pixosys::formats {

bool WriteTga(const Image& image, bool alpha, ByteSink& out)
{
    if (image.width > 65535 || image.height > 65535) return false;
    out.U8(0);  // no image id
    out.U8(0);  // no colour map
    out.U8(2);  // uncompressed true colour
    out.Zeros(5);
    out.Le16(0);  // x origin
    out.Le16(0);  // y origin
    out.Le16(uint32_t(image.width));
    out.Le16(uint32_t(image.height));
    out.U8(alpha ? 32 : 24);
    out.U8(0x20 | (alpha ? 8 : 0));  // top-left origin; alpha bits
    std::vector<uint8_t> row(size_t(image.width) * 4);
    const size_t bytes = alpha ? 4 : 3;
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(size_t(image.width) * bytes);
        if (!d) return false;
        if (alpha) {
            std::memcpy(d, row.data(), row.size());
            continue;
        }
        for (int x = 0; x < image.width; ++x, d += 3) std::memcpy(d, &row[size_t(x) * 4], 3);
    }
    return out.Ok();
}

namespace {

// stb_image reads past a short file's end as zeros; a file must hold every
// pixel its header promises. Run-length packets are walked to count them.
bool HoldsEveryPixel(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    const uint32_t idLength = in.U8(), mapType = in.U8(), type = in.U8();
    in.Le16();
    const uint32_t mapEntries = in.Le16(), mapBits = in.U8();
    in.Le32();
    const uint32_t width = in.Le16(), height = in.Le16(), bits = in.U8();
    in.U8();
    const uint64_t pixelBytes = (bits + 7) / 8;
    in.Take(idLength);
    if (mapType == 1) in.Take(size_t(mapEntries) * ((mapBits + 7) / 8));
    if (!in.Ok() || pixelBytes == 0) return false;
    uint64_t pixels = uint64_t(width) * height;
    if (type < 8) return pixels * pixelBytes <= in.Left();
    while (pixels > 0) {
        const uint32_t packet = in.U8();
        const uint64_t count = std::min<uint64_t>((packet & 0x7F) + 1, pixels);
        if (!in.Take(size_t((packet & 0x80 ? 1 : count) * pixelBytes))) return false;
        pixels -= count;
    }
    return true;
}

}  // namespace

Image* ReadTga(const uint8_t* data, size_t length)
{
    return HoldsEveryPixel(data, length) ? ReadWithStb(data, length) : nullptr;
}

}  // namespace pixosys::formats
