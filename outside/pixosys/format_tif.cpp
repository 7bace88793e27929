// TIFF: written little-endian as one uncompressed strip of interleaved
// R G B (A) bytes with a small first directory (unassociated alpha when
// written); read through libtiff, so any TIFF it knows is read.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

namespace {

enum : uint32_t { kShort = 3, kLong = 4, kRational = 5 };

struct Entry {
    uint32_t tag, type, count, value;
};

// libtiff's reader over a span of memory.
struct Span {
    const uint8_t* data;
    toff_t length;
    toff_t position;
};

tmsize_t SpanRead(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* span = static_cast<Span*>(handle);
    const toff_t left = span->position < span->length ? span->length - span->position : 0;
    const toff_t n = std::min<toff_t>(toff_t(size), left);
    std::memcpy(buffer, span->data + span->position, size_t(n));
    span->position += n;
    return tmsize_t(n);
}

tmsize_t SpanWrite(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t SpanSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* span = static_cast<Span*>(handle);
    const toff_t base = whence == SEEK_CUR ? span->position : whence == SEEK_END ? span->length : 0;
    span->position = base + offset;
    return span->position;
}

int SpanClose(thandle_t)
{
    return 0;
}

toff_t SpanSize(thandle_t handle)
{
    return static_cast<Span*>(handle)->length;
}

// Messages of a file we cannot read are not the caller's business: a
// failed read says enough.
void Quiet(const char*, const char*, va_list) {}

}  // namespace

bool WriteTif(const Image& image, bool alpha, ByteSink& out)
{
    const uint32_t samples = alpha ? 4 : 3;
    const uint64_t bytes = uint64_t(image.width) * uint64_t(image.height) * samples;
    const uint32_t entries = alpha ? 14 : 13;
    const uint32_t directoryEnd = 8 + 2 + entries * 12 + 4;
    const uint32_t bitsAt = directoryEnd, xResAt = bitsAt + samples * 2, yResAt = xResAt + 8, pixelsAt = yResAt + 8;
    if (bytes > UINT32_MAX - pixelsAt) return false;
    out.Bytes("II", 2);
    out.Le16(42);
    out.Le32(8);
    const Entry directory[] = {
        {256, kLong, 1, uint32_t(image.width)},
        {257, kLong, 1, uint32_t(image.height)},
        {258, kShort, samples, bitsAt},  // bits a sample
        {259, kShort, 1, 1},             // no compression
        {262, kShort, 1, 2},             // RGB
        {273, kLong, 1, pixelsAt},       // the strip
        {277, kShort, 1, samples},
        {278, kLong, 1, uint32_t(image.height)},  // one strip
        {279, kLong, 1, uint32_t(bytes)},
        {282, kRational, 1, xResAt},
        {283, kRational, 1, yResAt},
        {284, kShort, 1, 1},  // interleaved
        {296, kShort, 1, 2},  // inches
        {338, kShort, 1, 2},  // the fourth sample is unassociated alpha
    };
    out.Le16(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const Entry& e = directory[i];
        out.Le16(e.tag);
        out.Le16(e.type);
        out.Le32(e.count);
        if (e.type == kShort && e.count == 1) {
            out.Le16(e.value);
            out.Le16(0);
        } else {
            out.Le32(e.value);
        }
    }
    out.Le32(0);  // no next directory
    for (uint32_t s = 0; s < samples; ++s) out.Le16(8);
    for (int r = 0; r < 2; ++r) {
        out.Le32(72);
        out.Le32(1);
    }
    std::vector<uint8_t> row(size_t(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        ReadRowBgra(image, y, row.data());
        uint8_t* d = out.Reserve(size_t(image.width) * samples);
        if (!d) return false;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* s = &row[size_t(x) * 4];
            *d++ = s[2];
            *d++ = s[1];
            *d++ = s[0];
            if (alpha) *d++ = s[3];
        }
    }
    return out.Ok();
}

Image* ReadTif(const uint8_t* data, size_t length)
{
    TIFFSetErrorHandler(Quiet);
    TIFFSetWarningHandler(Quiet);
    Span span{data, toff_t(length), 0};
    TIFF* tif = TIFFClientOpen("memory", "rm", &span, SpanRead, SpanWrite, SpanSeek, SpanClose, SpanSize, nullptr,
                               nullptr);
    if (!tif) return nullptr;
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    Image* image = NewReadImage(width, height);
    uint16_t bits = 0, photometric = 0, planar = PLANARCONFIG_CONTIG, samples = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // Plain 8-bit RGB(A) lines are read as they are: libtiff's RGBA reader
    // would premultiply an unassociated alpha and change the colours.
    if (image && bits == 8 && photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG &&
        (samples == 3 || samples == 4) && !TIFFIsTiled(tif)) {
        std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
        bool ok = line.size() >= size_t(width) * samples;
        for (uint32_t y = 0; ok && y < height; ++y) {
            ok = TIFFReadScanline(tif, line.data(), y, 0) == 1;
            uint8_t* d = RowBgra(image, int(y));
            for (uint32_t x = 0; ok && x < width; ++x, d += 4) {
                const uint8_t* s = &line[size_t(x) * samples];
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = samples == 4 ? s[3] : 255;
            }
        }
        TIFFClose(tif);
        if (!ok) {
            image->Release();
            return nullptr;
        }
        return image;
    }
    std::vector<uint32_t> raster;
    if (image) {
        raster.resize(size_t(width) * height);
        if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            image->Release();
            image = nullptr;
        }
    }
    TIFFClose(tif);
    if (!image) return nullptr;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* d = RowBgra(image, int(y));
        const uint32_t* s = &raster[size_t(y) * width];
        for (uint32_t x = 0; x < width; ++x, d += 4) {
            d[0] = uint8_t(TIFFGetB(s[x]));
            d[1] = uint8_t(TIFFGetG(s[x]));
            d[2] = uint8_t(TIFFGetR(s[x]));
            d[3] = uint8_t(TIFFGetA(s[x]));
        }
    }
    return image;
}

}  // namespace pixosys::formats
