// Stand-in of the HD encoder library "hdc_enc.dll": an intra codec of the
// three 8-bit planes, each a grayscale JPEG, with rate control: the
// quality steps down until the stream fits the frame's 593,928 bytes.
#include <turbojpeg.h>

#include "outside/hdc/hdc_stream.h"
#include "platform/win32/win32.h"

#define HDC_EXPORT extern "C" __attribute__((visibility("default"), stdcall))

namespace {

using hd::HD_CODEC_CONTEXT;
using hd::PlaneSet;

int startQuality = 92;
constexpr int kQualitySteps[] = {92, 85, 75, 60, 45, 30, 15, 5};

// The three pictures at one quality into the work buffer; their total
// size, or 0 when they do not fit (or the library failed).
int CompressAt(tjhandle jpeg, const PlaneSet& planes, int quality, uint8_t* work)
{
    const uint8_t* plane[3] = {planes.luma, planes.cb, planes.cr};
    const int widths[3] = {hd::kLumaWidth, hd::kChromaWidth, hd::kChromaWidth};
    hdc::Header header{{'H', 'D', 'C', '1'}, {0, 0, 0}};
    int used = hdc::kHeaderBytes;
    for (int p = 0; p < 3; ++p) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        if (tjCompress2(jpeg, plane[p], widths[p], 0, hd::kPlaneLines, TJPF_GRAY, &out, &size, TJSAMP_GRAY,
                        quality, 0) != 0) {
            tjFree(out);
            return 0;
        }
        const bool fits = used + long(size) <= hdc::kStreamCapacity;
        if (fits) std::memcpy(work + used, out, size);
        tjFree(out);
        if (!fits) return 0;
        header.bytes[p] = uint32_t(size);
        used += int(size);
    }
    std::memcpy(work, &header, sizeof header);
    return used;
}

}  // namespace

HDC_EXPORT uint32_t HDC_encode_config(const char* path)
{
    return hdc::ReadConfiguration(path, startQuality) ? 0 : hdc::kFailed;
}

HDC_EXPORT uint32_t HDC_encode_init(HD_CODEC_CONTEXT* context)
{
    if (!context || context->tag != hd::kContextTag) return hdc::kFailed;
    context->workSize = hdc::kWorkSize;
    context->compressedSize = hd::kCompressedFrameSize;
    return 0;
}

HDC_EXPORT uint32_t HDC_encode_core(HD_CODEC_CONTEXT* context, PlaneSet* planes, uint8_t* frame)
{
    if (!context || !planes || !frame || !context->workBuffer || context->workSize < hdc::kWorkSize)
        return hdc::kFailed;
    tjhandle jpeg = tjInitCompress();
    if (!jpeg) return hdc::kFailed;
    int used = 0;
    for (int quality : kQualitySteps) {
        if (quality > startQuality) continue;
        used = CompressAt(jpeg, *planes, quality, context->workBuffer);
        if (used) break;
    }
    tjDestroy(jpeg);
    if (!used) return hdc::kFailed;
    std::memset(frame, 0, hd::kCompressedFrameSize);
    hdc::Scatter(context->workBuffer, used, frame);
    return 0;
}

HDC_EXPORT uint32_t HDC_encode_end(HD_CODEC_CONTEXT*) { return 0; }
