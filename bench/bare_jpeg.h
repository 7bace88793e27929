// Bare libjpeg-turbo (TurboJPEG, planar 4:2:2) on the board's fields: the
// plain baseline the simulated codecs are measured against.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "sim/video_io.h"

namespace bare {

using Stream = std::vector<unsigned char>;

// The codecs transform with libjpeg's accurate integer DCT. Below quality 96
// TurboJPEG picks the fast, less accurate one unless asked, which is less
// work than the codecs do and no baseline for them.
inline constexpr int kFlags = TJFLAG_ACCURATEDCT;

// The libjpeg quality whose table scaling equals a codec scale (1/64 units
// of the loaded tables, which are libjpeg's quality-50 tables).
inline int QualityForScale(double scale)
{
    const double percent = scale * 100.0 / 64.0;
    const long quality = percent <= 100 ? std::lround((200 - percent) / 2) : std::lround(5000 / percent);
    return int(std::clamp(quality, 1L, 100L));
}

// The calling thread's CPU time: on a loaded host the wall clock counts
// other programs' turns, and both sides of the comparison run on one thread.
inline double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Compresses every field 'passes' times; the seconds it took. 'streams'
// gets each field's stream.
inline double EncodeSeconds(const std::vector<const sim::VideoField*>& fields, int quality, int passes,
                         std::vector<Stream>* streams = nullptr)
{
    const int lines = fields[0]->Lines();
    int strides[3] = {sim::VideoGeometry::kWidth, sim::VideoGeometry::kChromaWidth,
                      sim::VideoGeometry::kChromaWidth};
    tjhandle c = tjInitCompress();
    Stream buffer(tjBufSize(sim::VideoGeometry::kWidth, lines, TJSAMP_422));
    if (streams) streams->assign(fields.size(), {});
    const double start = ThreadSeconds();
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < fields.size(); ++i) {
            const unsigned char* planes[3] = {fields[i]->Y(), fields[i]->Cb(), fields[i]->Cr()};
            unsigned char* out = buffer.data();
            unsigned long size = buffer.size();
            tjCompressFromYUVPlanes(c, planes, sim::VideoGeometry::kWidth, strides, lines, TJSAMP_422, &out, &size,
                                    quality, kFlags | TJFLAG_NOREALLOC);
            if (streams && pass == passes - 1) (*streams)[i].assign(buffer.begin(), buffer.begin() + long(size));
        }
    }
    const double seconds = ThreadSeconds() - start;
    tjDestroy(c);
    return seconds;
}

// Decompresses every stream 'passes' times into a field of geometry 'g';
// the seconds it took.
inline double DecodeSeconds(const std::vector<Stream>& streams, const sim::VideoGeometry& g, int passes)
{
    sim::VideoField out(g);
    unsigned char* planes[3] = {out.Y(), out.Cb(), out.Cr()};
    int strides[3] = {sim::VideoGeometry::kWidth, sim::VideoGeometry::kChromaWidth,
                      sim::VideoGeometry::kChromaWidth};
    tjhandle d = tjInitDecompress();
    const double start = ThreadSeconds();
    for (int pass = 0; pass < passes; ++pass)
        for (const Stream& s : streams)
            tjDecompressToYUVPlanes(d, s.data(), s.size(), planes, sim::VideoGeometry::kWidth, strides, out.Lines(),
                                    kFlags);
    const double seconds = ThreadSeconds() - start;
    tjDestroy(d);
    return seconds;
}

// Decompresses one stream into 'out' (of the stream's geometry); false when
// the library refuses it.
inline bool Decode(const unsigned char* stream, unsigned long size, sim::VideoField& out)
{
    unsigned char* planes[3] = {out.Y(), out.Cb(), out.Cr()};
    int strides[3] = {sim::VideoGeometry::kWidth, sim::VideoGeometry::kChromaWidth,
                      sim::VideoGeometry::kChromaWidth};
    tjhandle d = tjInitDecompress();
    const int result =
        tjDecompressToYUVPlanes(d, stream, size, planes, sim::VideoGeometry::kWidth, strides, out.Lines(), kFlags);
    tjDestroy(d);
    return result == 0;
}

}  // namespace bare
