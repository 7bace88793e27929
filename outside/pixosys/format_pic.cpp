// Softimage PIC: a 104-byte header, one channel packet for R G B and one
// for alpha when it is written, then every line from the top with each
// packet's channels uncompressed (1049868 bytes for 720 x 486, 1399792
// with alpha).
#include <vector>

#include "outside/pixosys/pixosys_formats.h"
#include "outside/pixosys/stb_readers.h"

namespace pixosys::formats {

namespace {

void BigEndianFloat(ByteSink& out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    out.Be32(bits);
}

}  // namespace

bool WritePic(const Image& image, bool alpha, ByteSink& out)
{
    if (image.width > 65535 || image.height > 65535) return false;
    out.Be32(0x5380F634);
    BigEndianFloat(out, 3.71f);
    out.Zeros(80);  // comment
    out.Bytes("PICT", 4);
    out.Be16(uint32_t(image.width));
    out.Be16(uint32_t(image.height));
    BigEndianFloat(out, 1.0f);  // pixel ratio
    out.Be16(3);                // both fields: a full frame
    out.Be16(0);
    // Packets: chained, bits a channel, uncompressed, channel mask.
    const uint8_t colour[4] = {uint8_t(alpha ? 1 : 0), 8, 0, 0xE0};
    out.Bytes(colour, 4);
    if (alpha) {
        const uint8_t matte[4] = {0, 8, 0, 0x10};
        out.Bytes(matte, 4);
    }
    std::vector<uint8_t> row(size_t(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(size_t(image.width) * (alpha ? 4 : 3));
        if (!d) return false;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* s = &row[size_t(x) * 4];
            *d++ = s[2];
            *d++ = s[1];
            *d++ = s[0];
        }
        if (alpha)
            for (int x = 0; x < image.width; ++x) *d++ = row[size_t(x) * 4 + 3];
    }
    return out.Ok();
}

Image* ReadPic(const uint8_t* data, size_t length)
{
    return ReadWithStb(data, length);
}

}  // namespace pixosys::formats
