// Stand-in of the HD decoder library "hdc_dec.dll": gathers the stream,
// decodes the three pictures into the planes. A picture whose bytes lie in
// a block the outer code marked as beyond correction (or that does not
// decode) makes the frame need concealment; in the engine's concealment
// retry such a picture's plane is taken from the conceal planes instead.
#include <turbojpeg.h>

#include "outside/hdc/hdc_stream.h"
#include "platform/win32/win32.h"

#define HDC_EXPORT extern "C" __attribute__((visibility("default"), stdcall))

namespace {

using hd::HD_CODEC_CONTEXT;
using hd::PlaneSet;

int quality = 0;  // the configuration is read for its form only

bool DecodePicture(tjhandle jpeg, const uint8_t* data, uint32_t bytes, uint8_t* plane, int width)
{
    int w = 0, h = 0, sampling = 0, colours = 0;
    if (tjDecompressHeader3(jpeg, data, bytes, &w, &h, &sampling, &colours) != 0) return false;
    if (w != width || h != hd::kPlaneLines) return false;
    return tjDecompress2(jpeg, data, bytes, plane, width, 0, hd::kPlaneLines, TJPF_GRAY, 0) == 0;
}

}  // namespace

HDC_EXPORT uint32_t HDC_decode_config(const char* path)
{
    return hdc::ReadConfiguration(path, quality) ? 0 : hdc::kFailed;
}

HDC_EXPORT uint32_t HDC_decode_init_x2(HD_CODEC_CONTEXT* context)
{
    if (!context || context->tag != hd::kContextTag) return hdc::kFailed;
    context->workSize = hdc::kWorkSize;
    context->compressedSize = hd::kCompressedFrameSize;
    context->lumaSize = hd::kLumaPlaneSize;
    context->chromaSize = hd::kChromaPlaneSize;
    return 0;
}

HDC_EXPORT uint32_t HDC_decode_core_x2(HD_CODEC_CONTEXT* context, const uint8_t* frame, PlaneSet* planes)
{
    if (!context || !frame || !planes || !context->workBuffer || context->workSize < hdc::kWorkSize)
        return hdc::kFailed;
    const bool concealing = context->concealFlag && context->concealPlanes;
    uint8_t* work = context->workBuffer;
    uint8_t* out[3] = {planes->luma, planes->cb, planes->cr};
    const uint32_t sizes[3] = {hd::kLumaPlaneSize, hd::kChromaPlaneSize, hd::kChromaPlaneSize};
    const int widths[3] = {hd::kLumaWidth, hd::kChromaWidth, hd::kChromaWidth};
    auto conceal = [&](int p) {
        const PlaneSet& from = *context->concealPlanes;
        const uint8_t* source[3] = {from.luma, from.cb, from.cr};
        std::memcpy(out[p], source[p], sizes[p]);
    };

    hdc::Header header{};
    hdc::Gather(frame, hdc::kHeaderBytes, reinterpret_cast<uint8_t*>(&header));
    const uint64_t total = uint64_t(header.bytes[0]) + header.bytes[1] + header.bytes[2] + hdc::kHeaderBytes;
    if (hdc::Marked(frame, 0, hdc::kHeaderBytes) || std::memcmp(header.magic, "HDC1", 4) != 0 ||
        total > uint64_t(hdc::kStreamCapacity)) {
        if (!concealing) return hdc::kNeedsConcealment;
        for (int p = 0; p < 3; ++p) conceal(p);
        return 0;
    }
    hdc::Gather(frame, int(total), work);
    tjhandle jpeg = tjInitDecompress();
    if (!jpeg) return hdc::kFailed;
    uint32_t result = 0;
    int at = hdc::kHeaderBytes;
    for (int p = 0; p < 3; ++p) {
        const int end = at + int(header.bytes[p]);
        const bool good = !hdc::Marked(frame, at, end) && DecodePicture(jpeg, work + at, header.bytes[p], out[p], widths[p]);
        if (!good) {
            if (!concealing) {
                result = hdc::kNeedsConcealment;
                break;
            }
            conceal(p);
        }
        at = end;
    }
    tjDestroy(jpeg);
    return result;
}

HDC_EXPORT uint32_t HDC_decode_end_x2(HD_CODEC_CONTEXT*) { return 0; }
