// Sun raster: a 32-byte big-endian header, then lines from the top padded
// to 16 bits: B G R at 24 bits, A B G R at 32 (1049792 and 1399712 bytes
// for 720 x 486). The reader also takes RGB-ordered and run-length
// encoded files, and 1- and 8-bit files with or without a colour map.
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

constexpr uint32_t kMagic = 0x59A66A95;
enum : uint32_t { kStandard = 1, kByteEncoded = 2, kRgbOrder = 3 };

// Run-length decoding: 0x80 n v repeats v n + 1 times, 0x80 0 is one 0x80.
bool Unpack(ByteSource& in, std::vector<uint8_t>& out, size_t want)
{
    out.clear();
    out.reserve(want);
    while (out.size() < want) {
        const uint32_t b = in.U8();
        if (!in.Ok()) return false;
        if (b != 0x80) {
            out.push_back(uint8_t(b));
            continue;
        }
        const uint32_t n = in.U8();
        if (n == 0) {
            out.push_back(0x80);
            continue;
        }
        const uint8_t v = uint8_t(in.U8());
        if (!in.Ok()) return false;
        out.insert(out.end(), std::min<size_t>(n + 1, want - out.size()), v);
    }
    return true;
}

}  // namespace

bool WriteRas(const Image& image, bool alpha, ByteSink& out)
{
    const uint64_t stride = (uint64_t(image.width) * (alpha ? 4 : 3) + 1) & ~uint64_t(1);
    const uint64_t bytes = stride * uint64_t(image.height);
    if (bytes > UINT32_MAX - 32) return false;
    out.Be32(kMagic);
    out.Be32(uint32_t(image.width));
    out.Be32(uint32_t(image.height));
    out.Be32(alpha ? 32 : 24);
    out.Be32(uint32_t(bytes));
    out.Be32(kStandard);
    out.Be32(0);  // no colour map
    out.Be32(0);
    std::vector<uint8_t> row(size_t(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(size_t(stride));
        if (!d) return false;
        d[stride - 1] = 0;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* s = &row[size_t(x) * 4];
            if (alpha) *d++ = s[3];
            *d++ = s[0];
            *d++ = s[1];
            *d++ = s[2];
        }
    }
    return out.Ok();
}

Image* ReadRas(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    if (in.Be32() != kMagic) return nullptr;
    const uint32_t width = in.Be32(), height = in.Be32(), depth = in.Be32();
    in.Be32();  // data length: often 0 in older files
    const uint32_t type = in.Be32(), mapType = in.Be32(), mapLength = in.Be32();
    if (!in.Ok() || (type != kStandard && type != kByteEncoded && type != kRgbOrder && type != 0)) return nullptr;
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return nullptr;
    // A colour map is three planes of red, green and blue.
    uint8_t map[3][256] = {};
    uint32_t mapEntries = 0;
    if (mapType == 1 && mapLength > 0) {
        mapEntries = std::min<uint32_t>(mapLength / 3, 256);
        const uint8_t* m = in.Take(mapLength);
        if (!m) return nullptr;
        for (int c = 0; c < 3; ++c) std::memcpy(map[c], m + c * (mapLength / 3), mapEntries);
    } else if (mapLength > 0 && !in.Take(mapLength)) {
        return nullptr;
    }
    Image* image = NewReadImage(width, height);
    if (!image) return nullptr;
    const uint64_t stride = ((uint64_t(width) * depth + 15) / 16) * 2;
    const uint64_t total = stride * height;
    std::vector<uint8_t> pixels;
    if (type == kByteEncoded) {
        if (!Unpack(in, pixels, size_t(total))) {
            image->Release();
            return nullptr;
        }
    } else {
        const uint8_t* p = total <= in.Left() ? in.Take(size_t(total)) : nullptr;
        if (!p) {
            image->Release();
            return nullptr;
        }
        pixels.assign(p, p + total);
    }
    const bool rgb = type == kRgbOrder;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = &pixels[size_t(stride * y)];
        uint8_t* d = RowBgra(image, int(y));
        for (uint32_t x = 0; x < width; ++x, d += 4) {
            uint32_t index = 0;
            switch (depth) {
            case 1: index = (s[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255; break;
            case 8: index = s[x]; break;
            case 24:
                d[0] = s[3 * x + (rgb ? 2 : 0)];
                d[1] = s[3 * x + 1];
                d[2] = s[3 * x + (rgb ? 0 : 2)];
                d[3] = 255;
                continue;
            default:
                d[3] = s[4 * x];
                d[0] = s[4 * x + (rgb ? 3 : 1)];
                d[1] = s[4 * x + 2];
                d[2] = s[4 * x + (rgb ? 1 : 3)];
                continue;
            }
            if (depth == 8 && index < mapEntries) {
                d[0] = map[2][index];
                d[1] = map[1][index];
                d[2] = map[0][index];
            } else {
                d[0] = d[1] = d[2] = uint8_t(index);  // grey, or black and white
            }
            d[3] = 255;
        }
    }
    return image;
}

}  // namespace pixosys::formats
