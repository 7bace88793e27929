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

// TurboJPEG's compressor and decompressor for fields of one geometry, made
// once, as the codecs keep theirs.
class Library {
public:
    explicit Library(const sim::VideoGeometry& g)
        : c_(tjInitCompress()),
          d_(tjInitDecompress()),
          buffer_(tjBufSize(sim::VideoGeometry::kWidth, g.codecLines, TJSAMP_422))
    {}
    ~Library()
    {
        tjDestroy(c_);
        tjDestroy(d_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Compresses 'in' at 'quality'; the stream stays in the buffer until the
    // next call. Its size, 0 when the library refused.
    unsigned long Compress(const sim::VideoField& in, int quality)
    {
        const unsigned char* planes[3] = {in.Y(), in.Cb(), in.Cr()};
        unsigned char* out = buffer_.data();
        unsigned long size = buffer_.size();
        if (tjCompressFromYUVPlanes(c_, planes, sim::VideoGeometry::kWidth, strides_, in.Lines(), TJSAMP_422, &out,
                                    &size, quality, kFlags | TJFLAG_NOREALLOC) != 0)
            return 0;
        return size;
    }
    const Stream& Buffer() const { return buffer_; }

    // Decompresses a stream into 'out' (of the stream's geometry); false
    // when the library refuses it.
    bool Decompress(const unsigned char* stream, unsigned long size, sim::VideoField& out)
    {
        unsigned char* planes[3] = {out.Y(), out.Cb(), out.Cr()};
        return tjDecompressToYUVPlanes(d_, stream, size, planes, sim::VideoGeometry::kWidth, strides_, out.Lines(),
                                       kFlags) == 0;
    }
    bool Decompress(const Stream& s, sim::VideoField& out) { return Decompress(s.data(), s.size(), out); }

private:
    int strides_[3] = {sim::VideoGeometry::kWidth, sim::VideoGeometry::kChromaWidth,
                       sim::VideoGeometry::kChromaWidth};
    tjhandle c_;
    tjhandle d_;
    Stream buffer_;
};

// Compresses every field 'passes' times; the seconds it took. 'streams'
// gets each field's stream.
inline double EncodeSeconds(Library& library, const std::vector<const sim::VideoField*>& fields, int quality,
                            int passes, std::vector<Stream>* streams = nullptr)
{
    if (streams) streams->assign(fields.size(), {});
    const double start = ThreadSeconds();
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < fields.size(); ++i) {
            const unsigned long size = library.Compress(*fields[i], quality);
            if (streams && pass == passes - 1)
                (*streams)[i].assign(library.Buffer().begin(), library.Buffer().begin() + long(size));
        }
    }
    return ThreadSeconds() - start;
}

// Decompresses every stream 'passes' times into 'out'; the seconds it took.
inline double DecodeSeconds(Library& library, const std::vector<Stream>& streams, sim::VideoField& out, int passes)
{
    const double start = ThreadSeconds();
    for (int pass = 0; pass < passes; ++pass)
        for (const Stream& s : streams) library.Decompress(s, out);
    return ThreadSeconds() - start;
}

// Each field compressed and a stream decompressed after it, 'passes' times:
// a field of a board that records while it plays. The seconds it took.
inline double BothSeconds(Library& library, const std::vector<const sim::VideoField*>& fields, int quality,
                          const std::vector<Stream>& streams, sim::VideoField& out, int passes)
{
    const double start = ThreadSeconds();
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < fields.size(); ++i) {
            library.Compress(*fields[i], quality);
            library.Decompress(streams[i % streams.size()], out);
        }
    }
    return ThreadSeconds() - start;
}

}  // namespace bare
