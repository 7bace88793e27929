// Windows bitmap: written bottom-up with a 40-byte information header;
// 24 bits a pixel, or 32 with three bit-field masks after the header and
// the alpha in each pixel's fourth byte (1049814 and 1399746 bytes for
// 720 x 486). Readers that honour only the masks see an opaque picture.
#include <cstdlib>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"
#include "outside/pixosys/stb_readers.h"

namespace pixosys::formats {

namespace {

constexpr uint32_t kFileHeader = 14, kInfoHeader = 40, kMasks = 12;

}  // namespace

bool WriteBmp(const Image& image, bool alpha, ByteSink& out)
{
    const uint32_t bits = alpha ? 32 : 24;
    const uint64_t stride = (uint64_t(image.width) * bits / 8 + 3) & ~uint64_t(3);
    const uint32_t offset = kFileHeader + kInfoHeader + (alpha ? kMasks : 0);
    const uint64_t size = offset + stride * uint64_t(image.height);
    if (size > UINT32_MAX) return false;
    out.Bytes("BM", 2);
    out.Le32(uint32_t(size));
    out.Le32(0);
    out.Le32(offset);
    out.Le32(kInfoHeader);
    out.Le32(uint32_t(image.width));
    out.Le32(uint32_t(image.height));  // positive: bottom-up
    out.Le16(1);
    out.Le16(bits);
    out.Le32(alpha ? 3 : 0);  // bit fields, or plain RGB
    out.Le32(uint32_t(stride * uint64_t(image.height)));
    out.Le32(2835);  // 72 dpi
    out.Le32(2835);
    out.Le32(0);
    out.Le32(0);
    if (alpha) {
        out.Le32(0x00FF0000);
        out.Le32(0x0000FF00);
        out.Le32(0x000000FF);
    }
    std::vector<uint8_t> row(size_t(image.width) * 4);
    for (int y = image.height - 1; y >= 0; --y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(size_t(stride));
        if (!d) return false;
        std::memset(d, 0, size_t(stride));
        if (alpha) std::memcpy(d, row.data(), row.size());
        else
            for (int x = 0; x < image.width; ++x) std::memcpy(d + 3 * x, &row[size_t(x) * 4], 3);
    }
    return out.Ok();
}

// Our own 32-bit form keeps its alpha, which stb_image would drop for want
// of an alpha mask; every other bitmap goes to stb_image.
Image* ReadBmp(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    const bool magic = in.U8() == 'B' && in.U8() == 'M';
    in.Le32();
    in.Le32();
    const uint32_t offset = in.Le32(), header = in.Le32(), width = in.Le32(), height = in.Le32();
    const uint32_t planes = in.Le16(), bits = in.Le16(), compression = in.Le32();
    in.Seek(kFileHeader + kInfoHeader);
    const uint32_t red = in.Le32(), green = in.Le32(), blue = in.Le32();
    const bool ours = magic && in.Ok() && header == kInfoHeader && planes == 1 && bits == 32 && compression == 3 &&
                      red == 0x00FF0000 && green == 0x0000FF00 && blue == 0x000000FF && int32_t(height) > 0;
    if (!ours) {
        // stb_image reads past a short file's end as zeros: uncompressed
        // pixels must all be there.
        const uint64_t rows = uint64_t(std::abs(int64_t(int32_t(height))));
        const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
        const bool plain = compression == 0 || compression == 3;
        if (!magic || (plain && header >= 40 && (offset > length || stride * rows > length - offset))) return nullptr;
        return ReadWithStb(data, length);
    }
    Image* image = NewReadImage(width, height);
    if (!image) return nullptr;
    const uint64_t stride = uint64_t(width) * 4;
    if (offset > length || stride * height > length - offset) {
        image->Release();
        return nullptr;
    }
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(RowBgra(image, int(height - 1 - y)), data + offset + stride * y, size_t(stride));
    return image;
}

}  // namespace pixosys::formats
