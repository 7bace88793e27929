// SGI image: a 512-byte big-endian header, then the channels one after the
// other (R, G, B, then A), each with its lines from the bottom, one byte a
// sample (1050272 bytes for 720 x 486, 1400192 with alpha). The reader
// also takes run-length encoded and 16-bit files, and 1 to 4 channels.
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

constexpr uint32_t kMagic = 474, kHeaderBytes = 512;

// One line of one channel; RLE counts are in samples: bit 7 set copies the
// count's samples, clear repeats the next sample.
bool UnpackLine(const uint8_t* data, size_t length, size_t at, uint32_t bytes, uint32_t bpc, std::vector<uint16_t>& out)
{
    ByteSource in(data, length);
    in.Seek(at);
    size_t got = 0;
    auto sample = [&] { return bpc == 1 ? in.U8() : in.Be16(); };
    while (got < out.size()) {
        const uint32_t code = sample();
        if (!in.Ok()) return false;
        const size_t count = code & 0x7F;
        if (count == 0) break;
        if (count > out.size() - got) return false;
        if (code & 0x80) {
            for (size_t i = 0; i < count; ++i) out[got++] = uint16_t(sample());
        } else {
            const uint16_t v = uint16_t(sample());
            std::fill_n(out.begin() + std::ptrdiff_t(got), count, v);
            got += count;
        }
        if (!in.Ok() || in.Position() - at > bytes + 2) return false;
    }
    return got == out.size();
}

}  // namespace

bool WriteSgi(const Image& image, bool alpha, ByteSink& out)
{
    if (image.width > 65535 || image.height > 65535) return false;
    const int channels = alpha ? 4 : 3;
    out.Be16(kMagic);
    out.U8(0);  // verbatim
    out.U8(1);  // one byte a sample
    out.Be16(3);
    out.Be16(uint32_t(image.width));
    out.Be16(uint32_t(image.height));
    out.Be16(uint32_t(channels));
    out.Be32(0);    // smallest sample
    out.Be32(255);  // largest
    out.Zeros(4);
    out.Zeros(80);  // name
    out.Be32(0);    // normal colours
    out.Zeros(404);
    std::vector<uint8_t> row(size_t(image.width) * 4);
    const size_t plane = size_t(image.width) * size_t(image.height);
    uint8_t* d = out.Reserve(plane * size_t(channels));
    if (!d) return false;
    static constexpr int kOrder[4] = {2, 1, 0, 3};  // R G B A in BGRA bytes
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        const size_t line = size_t(image.height - 1 - y) * size_t(image.width);
        for (int c = 0; c < channels; ++c) {
            uint8_t* p = d + plane * size_t(c) + line;
            for (int x = 0; x < image.width; ++x) p[x] = row[size_t(x) * 4 + size_t(kOrder[c])];
        }
    }
    return out.Ok();
}

Image* ReadSgi(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    if (in.Be16() != kMagic) return nullptr;
    const uint32_t storage = in.U8(), bpc = in.U8(), dimension = in.Be16();
    const uint32_t width = in.Be16(), height = dimension >= 2 ? in.Be16() : (in.Be16(), 1);
    uint32_t channels = in.Be16();
    if (dimension < 3) channels = 1;
    if (!in.Ok() || storage > 1 || (bpc != 1 && bpc != 2) || dimension < 1 || dimension > 3 || channels < 1)
        return nullptr;
    channels = std::min<uint32_t>(channels, 4);
    Image* image = NewReadImage(width, height);
    if (!image) return nullptr;
    std::vector<uint16_t> line(width);
    const uint64_t planeBytes = uint64_t(width) * height * bpc;
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t y = 0; y < height; ++y) {
            bool ok = true;
            if (storage == 0) {
                const uint64_t at = kHeaderBytes + planeBytes * c + uint64_t(y) * width * bpc;
                ok = at + uint64_t(width) * bpc <= length;
                for (uint32_t x = 0; ok && x < width; ++x) {
                    const uint8_t* p = data + at + uint64_t(x) * bpc;
                    line[x] = bpc == 1 ? p[0] : uint16_t(p[0] << 8 | p[1]);
                }
            } else {
                // Offset and length tables follow the header, lines by channel.
                const uint64_t index = uint64_t(c) * height + y, tableBytes = uint64_t(height) * channels * 4;
                ok = kHeaderBytes + 2 * tableBytes <= length;
                if (ok) {
                    const uint8_t* o = data + kHeaderBytes + index * 4;
                    const uint8_t* n = o + tableBytes;
                    const uint32_t at = uint32_t(o[0]) << 24 | o[1] << 16 | o[2] << 8 | o[3];
                    const uint32_t bytes = uint32_t(n[0]) << 24 | n[1] << 16 | n[2] << 8 | n[3];
                    ok = UnpackLine(data, length, at, bytes, bpc, line);
                }
            }
            if (!ok) {
                image->Release();
                return nullptr;
            }
            uint8_t* d = RowBgra(image, int(height - 1 - y));
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t v = bpc == 1 ? uint8_t(line[x]) : uint8_t(line[x] >> 8);
                if (channels < 3 && c == 0) d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = v;
                else if (channels == 2 && c == 1) d[4 * x + 3] = v;
                else d[4 * x + (c == 3 ? 3 : 2 - c)] = v;
            }
        }
    if (channels == 1 || channels == 3)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) RowBgra(image, int(y))[4 * x + 3] = 255;
    return image;
}

}  // namespace pixosys::formats
