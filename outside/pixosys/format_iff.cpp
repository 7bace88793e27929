// IFF ILBM: written as 24 uncompressed bit planes a line (red, green, blue,
// least significant bit first) after the FORM, BMHD and BODY headers
// (1049808 bytes for 720 x 486; the format carries no alpha here). The
// reader also takes ByteRun1 bodies, 32 planes (alpha), a mask plane, and
// 1 to 8 planes through the colour map.
#include <algorithm>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

size_t PlaneBytes(uint32_t width)
{
    return ((size_t(width) + 15) / 16) * 2;
}

// ByteRun1: n 0..127 copies n + 1 bytes, -1..-127 repeats the next byte
// 1 - n times, -128 does nothing.
bool UnpackRow(ByteSource& in, uint8_t* out, size_t want)
{
    size_t got = 0;
    while (got < want) {
        const int n = int8_t(in.U8());
        if (!in.Ok()) return false;
        if (n >= 0) {
            const uint8_t* p = in.Take(size_t(n) + 1);
            if (!p || size_t(n) + 1 > want - got) return false;
            std::memcpy(out + got, p, size_t(n) + 1);
            got += size_t(n) + 1;
        } else if (n != -128) {
            const uint8_t v = uint8_t(in.U8());
            if (!in.Ok() || size_t(1 - n) > want - got) return false;
            std::memset(out + got, v, size_t(1 - n));
            got += size_t(1 - n);
        }
    }
    return true;
}

}  // namespace

bool WriteIff(const Image& image, bool, ByteSink& out)
{
    if (image.width > 65535 || image.height > 65535) return false;
    const size_t planeBytes = PlaneBytes(uint32_t(image.width));
    const uint64_t body = uint64_t(planeBytes) * 24 * uint64_t(image.height);
    if (body > UINT32_MAX - 48) return false;
    out.Bytes("FORM", 4);
    out.Be32(uint32_t(40 + body));
    out.Bytes("ILBM", 4);
    out.Bytes("BMHD", 4);
    out.Be32(20);
    out.Be16(uint32_t(image.width));
    out.Be16(uint32_t(image.height));
    out.Be16(0);  // position
    out.Be16(0);
    out.U8(24);  // planes
    out.U8(0);   // no mask
    out.U8(0);   // no compression
    out.U8(0);
    out.Be16(0);  // transparent colour
    out.U8(1);    // pixel aspect 1:1
    out.U8(1);
    out.Be16(uint32_t(image.width));  // page
    out.Be16(uint32_t(image.height));
    out.Bytes("BODY", 4);
    out.Be32(uint32_t(body));
    std::vector<uint8_t> row(size_t(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(planeBytes * 24);
        if (!d) return false;
        std::memset(d, 0, planeBytes * 24);
        for (int plane = 0; plane < 24; ++plane) {
            const size_t channel = size_t(2 - plane / 8);  // R, G, B in BGRA bytes
            const int bit = plane % 8;
            uint8_t* p = d + planeBytes * size_t(plane);
            for (int x = 0; x < image.width; ++x)
                if (row[size_t(x) * 4 + channel] >> bit & 1) p[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    return out.Ok();
}

Image* ReadIff(const uint8_t* data, size_t length)
{
    ByteSource in(data, length);
    const uint8_t* form = in.Take(4);
    const uint32_t formSize = in.Be32();
    const uint8_t* kind = in.Take(4);
    if (!form || !kind || std::memcmp(form, "FORM", 4) || std::memcmp(kind, "ILBM", 4)) return nullptr;
    const size_t end = std::min<size_t>(length, size_t(std::min<uint64_t>(uint64_t(formSize) + 8, SIZE_MAX)));
    uint32_t width = 0, height = 0, planes = 0, masking = 0, compression = 0;
    bool header = false;
    uint8_t palette[256][3] = {};
    while (in.Ok() && in.Position() + 8 <= end) {
        const uint8_t* id = in.Take(4);
        const uint32_t size = in.Be32();
        const size_t at = in.Position();
        if (!id || size > end - at) return nullptr;
        if (!std::memcmp(id, "BMHD", 4) && size >= 20) {
            width = in.Be16();
            height = in.Be16();
            in.Take(4);
            planes = in.U8();
            masking = in.U8();
            compression = in.U8();
            header = true;
        } else if (!std::memcmp(id, "CMAP", 4)) {
            const uint8_t* p = in.Take(size);
            if (p) std::memcpy(palette, p, std::min<size_t>(size, sizeof palette));
        } else if (!std::memcmp(id, "BODY", 4)) {
            const bool known = planes == 24 || planes == 32 || (planes >= 1 && planes <= 8);
            if (!header || !known || compression > 1) return nullptr;
            Image* image = NewReadImage(width, height);
            if (!image) return nullptr;
            const size_t planeBytes = PlaneBytes(width);
            const uint32_t stored = planes + (masking == 1 ? 1 : 0);
            std::vector<uint8_t> row(planeBytes * stored);
            ByteSource body(data + at, size);
            for (uint32_t y = 0; y < height; ++y) {
                bool ok = true;
                if (compression == 0) {
                    const uint8_t* p = body.Take(row.size());
                    ok = p != nullptr;
                    if (ok) std::memcpy(row.data(), p, row.size());
                } else {
                    ok = UnpackRow(body, row.data(), row.size());
                }
                if (!ok) {
                    image->Release();
                    return nullptr;
                }
                uint8_t* d = RowBgra(image, int(y));
                for (uint32_t x = 0; x < width; ++x, d += 4) {
                    uint32_t value = 0;
                    for (uint32_t plane = 0; plane < planes; ++plane)
                        value |= uint32_t(row[planeBytes * plane + x / 8] >> (7 - x % 8) & 1) << plane;
                    if (planes <= 8) {
                        d[0] = palette[value][2];
                        d[1] = palette[value][1];
                        d[2] = palette[value][0];
                        d[3] = 255;
                    } else {
                        d[2] = uint8_t(value);
                        d[1] = uint8_t(value >> 8);
                        d[0] = uint8_t(value >> 16);
                        d[3] = planes == 32 ? uint8_t(value >> 24) : 255;
                    }
                }
            }
            return image;
        }
        in.Seek(at + size + (size & 1));  // chunks are padded to even lengths
    }
    return nullptr;
}

}  // namespace pixosys::formats
