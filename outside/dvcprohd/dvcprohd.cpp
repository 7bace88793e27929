// Stand-in of the DVCPro HD codec library "DVCProHD.DLL": an intra codec of
// the 4:2:2 HD picture over libjpeg-turbo, with rate control: the quality
// steps down until the frame fits the carrier. The carrier holds a 16-byte
// header ('D', 'V', 'H', '1', the kind, three zero bytes, the JPEG's byte
// count, width and height) and the JPEG of the three planes.
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "outside/dvcprohd/dvcprohd.h"

#define DVCPROHD_EXPORT extern "C" __attribute__((visibility("default"), stdcall))

namespace {

constexpr uint32_t kHeaderBytes = 16;
constexpr int kQualitySteps[] = {92, 85, 75, 60, 45, 30, 15, 5, 1};

enum : int32_t { kOk = 0, kBadArguments = 1, kBadKind = 2, kDoesNotFit = 3, kBadData = 4, kCodecFailed = 5 };

struct Size {
    int width, height;
};

bool SizeOfKind(int32_t kind, Size& size)
{
    if (kind < 4 || kind > 13) return false;
    size = kind >= 12 ? Size{1280, 720} : Size{1920, 1080};
    return true;
}

// Cb Y Cr Y bytes to and from the three planes of 4:2:2.
struct Planes {
    explicit Planes(const Size& s)
        : width(s.width), height(s.height), y(size_t(s.width) * size_t(s.height)), cb(y.size() / 2), cr(y.size() / 2)
    {
    }
    void Split(const uint8_t* picture)
    {
        const size_t pairs = y.size() / 2;
        for (size_t i = 0; i < pairs; ++i, picture += 4) {
            cb[i] = picture[0];
            y[2 * i] = picture[1];
            cr[i] = picture[2];
            y[2 * i + 1] = picture[3];
        }
    }
    void Join(uint8_t* picture) const
    {
        const size_t pairs = y.size() / 2;
        for (size_t i = 0; i < pairs; ++i, picture += 4) {
            picture[0] = cb[i];
            picture[1] = y[2 * i];
            picture[2] = cr[i];
            picture[3] = y[2 * i + 1];
        }
    }
    int width, height;
    std::vector<uint8_t> y, cb, cr;
};

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

DVCPROHD_EXPORT int32_t DVCProHD_Compress(int32_t version, int32_t layout, int32_t kind, const void* picture,
                                          void* carrier, uint32_t* size)
{
    if (version != dvcprohd::kVersion || layout != dvcprohd::kPixelsCbYCrY || !picture || !carrier) return kBadArguments;
    Size frame;
    if (!SizeOfKind(kind, frame)) return kBadKind;
    Planes planes(frame);
    planes.Split(static_cast<const uint8_t*>(picture));
    const unsigned char* sources[3] = {planes.y.data(), planes.cb.data(), planes.cr.data()};
    tjhandle jpeg = tjInitCompress();
    if (!jpeg) return kCodecFailed;
    int32_t result = kDoesNotFit;
    auto* out = static_cast<uint8_t*>(carrier);
    for (int quality : kQualitySteps) {
        unsigned char* stream = nullptr;
        unsigned long bytes = 0;
        if (tjCompressFromYUVPlanes(jpeg, sources, frame.width, nullptr, frame.height, TJSAMP_422, &stream, &bytes,
                                    quality, TJFLAG_FASTDCT) != 0) {
            tjFree(stream);
            result = kCodecFailed;
            break;
        }
        const bool fits = bytes <= dvcprohd::kCarrierBytes - kHeaderBytes;
        if (fits) {
            const uint8_t header[8] = {'D', 'V', 'H', '1', uint8_t(kind), 0, 0, 0};
            std::memcpy(out, header, 8);
            Put32(out + 8, uint32_t(bytes));
            out[12] = uint8_t(frame.width);
            out[13] = uint8_t(frame.width >> 8);
            out[14] = uint8_t(frame.height);
            out[15] = uint8_t(frame.height >> 8);
            std::memcpy(out + kHeaderBytes, stream, bytes);
            if (size) *size = kHeaderBytes + uint32_t(bytes);
            result = kOk;
        }
        tjFree(stream);
        if (fits) break;
    }
    tjDestroy(jpeg);
    return result;
}

DVCPROHD_EXPORT int32_t DVCProHD_Decompress(int32_t version, int32_t layout, int32_t kind, const void* carrier,
                                            void* picture, uint32_t*)
{
    if (version != dvcprohd::kVersion || layout != dvcprohd::kPixelsCbYCrY || !picture || !carrier) return kBadArguments;
    Size frame;
    if (!SizeOfKind(kind, frame)) return kBadKind;
    const auto* in = static_cast<const uint8_t*>(carrier);
    const uint32_t bytes = Get32(in + 8);
    if (std::memcmp(in, "DVH1", 4) != 0 || in[4] != kind || bytes == 0 || bytes > dvcprohd::kCarrierBytes - kHeaderBytes ||
        (in[12] | in[13] << 8) != frame.width || (in[14] | in[15] << 8) != frame.height)
        return kBadData;
    tjhandle jpeg = tjInitDecompress();
    if (!jpeg) return kCodecFailed;
    int width = 0, height = 0, subsampling = 0, colours = 0;
    int32_t result = kBadData;
    Planes planes(frame);
    unsigned char* targets[3] = {planes.y.data(), planes.cb.data(), planes.cr.data()};
    if (tjDecompressHeader3(jpeg, in + kHeaderBytes, bytes, &width, &height, &subsampling, &colours) == 0 &&
        width == frame.width && height == frame.height && subsampling == TJSAMP_422 &&
        tjDecompressToYUVPlanes(jpeg, in + kHeaderBytes, bytes, targets, width, nullptr, height, 0) == 0) {
        planes.Join(static_cast<uint8_t*>(picture));
        result = kOk;
    }
    tjDestroy(jpeg);
    return result;
}
