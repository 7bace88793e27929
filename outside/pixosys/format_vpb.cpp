// VPB, this library's own video-page layout: a 32-byte little-endian
// header ("VPB1", width, height, data offset, data bytes, layout 1) and
// the picture as 4:2:2 Cb Y Cr Y at studio levels (ITU-R BT.601), two
// bytes a pixel, lines from the top; an odd width repeats its last pixel.
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

constexpr uint32_t kHeaderBytes = 32, kLayoutCbYCrY = 1;

uint8_t Clamp(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

}  // namespace

bool WriteVpb(const Image& image, bool, ByteSink& out)
{
    const uint32_t pairs = uint32_t(image.width + 1) / 2;
    const uint64_t bytes = uint64_t(pairs) * 4 * uint64_t(image.height);
    if (bytes > UINT32_MAX - kHeaderBytes) return false;
    out.Bytes("VPB1", 4);
    out.Le32(uint32_t(image.width));
    out.Le32(uint32_t(image.height));
    out.Le32(kHeaderBytes);
    out.Le32(uint32_t(bytes));
    out.Le32(kLayoutCbYCrY);
    out.Zeros(8);
    std::vector<uint8_t> row(size_t(pairs) * 8);
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        if (image.width & 1) std::memcpy(&row[size_t(image.width) * 4], &row[size_t(image.width - 1) * 4], 4);
        uint8_t* d = out.Reserve(size_t(pairs) * 4);
        if (!d) return false;
        for (uint32_t p = 0; p < pairs; ++p, d += 4) {
            int cb = 0, cr = 0;
            for (int i = 0; i < 2; ++i) {
                const uint8_t* s = &row[(size_t(p) * 2 + size_t(i)) * 4];
                const int r = s[2], g = s[1], b = s[0];
                d[1 + 2 * i] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
                cb += -38 * r - 74 * g + 112 * b;
                cr += 112 * r - 94 * g - 18 * b;
            }
            d[0] = Clamp(((cb + 256) >> 9) + 128);
            d[2] = Clamp(((cr + 256) >> 9) + 128);
        }
    }
    return out.Ok();
}

Image* ReadVpb(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    const uint8_t* magic = in.Take(4);
    const uint32_t width = in.Le32(), height = in.Le32(), offset = in.Le32(), bytes = in.Le32(), layout = in.Le32();
    if (!magic || std::memcmp(magic, "VPB1", 4) || layout != kLayoutCbYCrY || offset < kHeaderBytes) return nullptr;
    const uint64_t pairs = (uint64_t(width) + 1) / 2;
    if (offset > length || pairs * 4 * height > std::min<uint64_t>(bytes, length - offset)) return nullptr;
    Image* image = NewReadImage(width, height);
    if (!image) return nullptr;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = data + offset + pairs * 4 * y;
        uint8_t* d = RowBgra(image, int(y));
        for (uint32_t x = 0; x < width; ++x, d += 4) {
            const uint8_t* pair = s + (x / 2) * 4;
            const int c = 298 * (pair[1 + 2 * (x & 1)] - 16), u = pair[0] - 128, v = pair[2] - 128;
            d[2] = Clamp((c + 409 * v + 128) >> 8);
            d[1] = Clamp((c - 100 * u - 208 * v + 128) >> 8);
            d[0] = Clamp((c + 516 * u + 128) >> 8);
            d[3] = 255;
        }
    }
    return image;
}

}  // namespace pixosys::formats
