// Wavefront RLA: a 740-byte big-endian header, a table of line offsets,
// then each line from the bottom as one run-length packet a channel (R, G,
// B, then the matte). The writer uses literal runs only, so a 720-pixel
// channel is 2 + 6 + 720 bytes whatever the picture (1064108 bytes for
// 720 x 486, 1417916 with the matte).
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

constexpr uint32_t kHeaderBytes = 740;

// Header offsets of the fields the reader and writer use.
enum : size_t {
    kWindow = 0,        // left, right, bottom, top (i16)
    kActiveWindow = 8,  // the same for the pixels stored
    kFrame = 16,
    kStorageType = 18,
    kChannels = 20,
    kMattes = 22,
    kAuxiliaries = 24,
    kRevision = 26,
    kGamma = 28,           // char[16]
    kChannelName = 580,    // char[32]
    kChannelBits = 658,    // then matte type, matte bits, aux type, aux bits
};

size_t PackedSize(size_t n)
{
    return n + (n + 127) / 128;
}

void PackLiteral(const uint8_t* s, size_t n, uint8_t* d)
{
    while (n > 0) {
        const size_t run = std::min<size_t>(n, 128);
        *d++ = uint8_t(-int(run));
        std::memcpy(d, s, run);
        d += run;
        s += run;
        n -= run;
    }
}

// A count byte c < 128 repeats the next byte c + 1 times; c >= 128 copies
// 256 - c literal bytes.
bool Unpack(const uint8_t* s, size_t n, uint8_t* d, size_t want)
{
    size_t got = 0;
    while (got < want) {
        if (n == 0) return false;
        const int count = int8_t(*s++);
        --n;
        if (count >= 0) {
            if (n == 0) return false;
            const size_t run = std::min<size_t>(size_t(count) + 1, want - got);
            std::memset(d + got, *s++, run);
            --n;
            got += run;
        } else {
            const size_t run = size_t(-count);
            if (run > n || run > want - got) return false;
            std::memcpy(d + got, s, run);
            s += run;
            n -= run;
            got += run;
        }
    }
    return true;
}

}  // namespace

bool WriteRla(const Image& image, bool alpha, ByteSink& out)
{
    if (image.width > 32767 || image.height > 32767) return false;
    const size_t start = out.Length();
    uint8_t* header = out.Reserve(kHeaderBytes);
    if (!header) return false;
    std::memset(header, 0, kHeaderBytes);
    auto put16 = [&](size_t at, uint32_t v) {
        header[at] = uint8_t(v >> 8);
        header[at + 1] = uint8_t(v);
    };
    for (size_t w : {size_t(kWindow), size_t(kActiveWindow)}) {
        put16(w + 0, 0);
        put16(w + 2, uint32_t(image.width - 1));
        put16(w + 4, 0);
        put16(w + 6, uint32_t(image.height - 1));
    }
    put16(kFrame, 1);
    put16(kStorageType, 0);  // 8-bit integers
    put16(kChannels, 3);
    put16(kMattes, alpha ? 1 : 0);
    put16(kRevision, 0xFFFE);
    std::memcpy(header + kGamma, "2.2", 3);
    std::memcpy(header + kChannelName, "rgb", 3);
    put16(kChannelBits, 8);
    put16(kChannelBits + 2, 0);  // matte: integers
    put16(kChannelBits + 4, 8);
    const size_t table = out.Length();
    out.Zeros(size_t(image.height) * 4);
    const size_t channel = PackedSize(size_t(image.width));
    std::vector<uint8_t> row(size_t(image.width) * 4), plane(size_t(image.width));
    for (int line = 0; line < image.height; ++line) {
        out.PatchBe32(table + size_t(line) * 4, uint32_t(out.Length() - start));
        ReadRowBgra(image, image.height - 1 - line, row.data());
        for (int c : {2, 1, 0, 3}) {
            if (c == 3 && !alpha) break;
            for (int x = 0; x < image.width; ++x) plane[size_t(x)] = row[size_t(x) * 4 + size_t(c)];
            out.Be16(uint32_t(channel));
            uint8_t* d = out.Reserve(channel);
            if (!d) return false;
            PackLiteral(plane.data(), plane.size(), d);
        }
    }
    return out.Ok();
}

Image* ReadRla(const uint8_t* data, size_t length)
{
    if (length < kHeaderBytes) return nullptr;
    auto get16 = [&](size_t at) { return int16_t(uint16_t(data[at] << 8 | data[at + 1])); };
    const int left = get16(kActiveWindow), right = get16(kActiveWindow + 2);
    const int bottom = get16(kActiveWindow + 4), top = get16(kActiveWindow + 6);
    const int channels = get16(kChannels), mattes = get16(kMattes);
    const int bits = get16(kChannelBits), matteBits = get16(kChannelBits + 4);
    if (right < left || top < bottom || channels < 1 || channels > 3 || mattes < 0 || mattes > 1) return nullptr;
    if (get16(kStorageType) != 0 || bits != 8 || (mattes && matteBits != 8)) return nullptr;
    const uint32_t width = uint32_t(right - left + 1), height = uint32_t(top - bottom + 1);
    if (uint64_t(height) * 4 > length - kHeaderBytes) return nullptr;
    Image* image = NewReadImage(width, height);
    if (!image) return nullptr;
    std::vector<uint8_t> plane(width);
    ByteSource in(data, length);
    for (uint32_t line = 0; line < height; ++line) {
        in.Seek(kHeaderBytes + size_t(line) * 4);
        in.Seek(in.Be32());
        uint8_t* d = RowBgra(image, int(height - 1 - line));
        for (int c = 0; c < channels + mattes; ++c) {
            const uint32_t n = in.Be16();
            const uint8_t* packed = in.Take(n);
            if (!packed || !Unpack(packed, n, plane.data(), width)) {
                image->Release();
                return nullptr;
            }
            // One channel is grey; the matte is always the fourth byte.
            const int slot = c == channels ? 3 : 2 - c;
            for (uint32_t x = 0; x < width; ++x) {
                d[x * 4 + uint32_t(slot)] = plane[x];
                if (channels == 1 && c == 0) d[x * 4] = d[x * 4 + 1] = plane[x];
            }
        }
        if (!mattes)
            for (uint32_t x = 0; x < width; ++x) d[x * 4 + 3] = 255;
    }
    return image;
}

}  // namespace pixosys::formats
