// The engine's operations over a codec context: creation with the buffers
// the codec asked for, encoding an image through the plane kernels and the
// encoder, the outer code and the carrier frame, and the way back with the
// decoder's concealment retry.
#include "service/hd/hd_engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "service/hd/hd_carrier.h"
#include "service/hd/hd_codec_binding.h"
#include "service/hd/hd_kernels.h"
#include "service/hd/hd_parallel.h"
#include "service/hd/hd_resample.h"

namespace hd {

namespace {

using pixosys::Image;

constexpr uint32_t kFrameSlack = 6144;
constexpr uintptr_t kAlignment = 2048;
constexpr uint32_t kNeedsConcealment = 0x10010000;
// The last tag of a decoder that has decoded nothing (tag 0, whose
// predecessor this would be, is tested apart).
constexpr uint32_t kNoFrameTag = 0xFFFFFFFF;
// A size the codec reports beyond this is taken for a fault, not a wish.
constexpr uint32_t kLargestBuffer = 0x10000000;

uint8_t* Aligned(uint8_t* p)
{
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kAlignment - 1) & ~(kAlignment - 1));
}

PlaneSet SetIn(uint8_t* buffer, uint32_t lumaSize, uint32_t chromaSize)
{
    return {buffer, buffer + lumaSize, buffer + lumaSize + chromaSize};
}

void FreeBuffers(HD_CODEC_CONTEXT* c)
{
    std::free(c->workBuffer);
    std::free(c->compressedAlloc);
    std::free(c->planesAAlloc);
    std::free(c->planesBAlloc);
    std::free(c->spareAlloc);
    std::free(c);
}

uint32_t EndCodec(HD_CODEC_CONTEXT* c)
{
    const CodecEntries* codec = BoundCodec();
    return c->encoder ? codec->encodeEnd(c) : codec->decodeEnd(c);
}

// The buffers after a successful init; false when one cannot be had or
// the codec's sizes cannot serve the engine.
bool Allocate(HD_CODEC_CONTEXT* c, bool encoder)
{
    if (c->workSize > kLargestBuffer || c->compressedSize > kLargestBuffer) return false;
    // The kernels always fill whole 1440 x 1080 and 480 x 1080 planes.
    if (c->lumaSize < kLumaPlaneSize || c->chromaSize < kChromaPlaneSize || c->lumaSize > kLargestBuffer ||
        c->chromaSize > kLargestBuffer)
        return false;
    c->workBuffer = static_cast<uint8_t*>(std::calloc(1, c->workSize ? c->workSize : 1));
    const uint32_t compressedBytes = c->compressedSize + kFrameSlack;
    c->compressedAlloc = static_cast<uint8_t*>(std::calloc(1, compressedBytes));
    const uint32_t planeBytes = c->lumaSize + 2 * c->chromaSize;
    c->planesAAlloc = static_cast<uint8_t*>(std::calloc(1, planeBytes + kFrameSlack));
    if (!c->workBuffer || !c->compressedAlloc || !c->planesAAlloc) return false;
    c->compressed = Aligned(c->compressedAlloc);
    // Packing, unpacking and the outer code always touch a whole carried
    // frame: a codec asking for less would have the engine overrun it.
    if (c->compressedAlloc + compressedBytes - c->compressed < ptrdiff_t(kCompressedFrameSize)) return false;
    c->planesA = Aligned(c->planesAAlloc);
    c->current = SetIn(c->planesA, c->lumaSize, c->chromaSize);
    c->givenOut = c->current;
    if (!encoder) {
        c->planesBAlloc = static_cast<uint8_t*>(std::calloc(1, planeBytes + kFrameSlack));
        c->spareAlloc = static_cast<uint8_t*>(std::calloc(1, planeBytes));
        if (!c->planesBAlloc || !c->spareAlloc) return false;
        c->planesB = Aligned(c->planesBAlloc);
        c->previous = SetIn(c->planesB, c->lumaSize, c->chromaSize);
        c->spare = SetIn(c->spareAlloc, c->lumaSize, c->chromaSize);
    }
    return true;
}

bool IsLayout(const Image& i, int bits, int r, int g, int b, int a)
{
    return i.bitsPerPixel == bits && i.offsetR == r && i.offsetG == g && i.offsetB == b && i.offsetA == a;
}

WorkItem Encoder1920For(const Image& i)
{
    if (IsLayout(i, 32, 2, 1, 0, 3)) return EncodeHd1920Bgra8;
    if (IsLayout(i, 64, 4, 2, 0, 6)) return EncodeHd1920Bgra16;
    if (i.bitsPerPixel == 32 || i.bitsPerPixel == 64) return EncodeHd1920Integer;
    if (i.offsetR == 8 && i.offsetG == 4 && i.offsetB == 0 && i.offsetA == 12) return EncodeHd1920Float;
    return EncodeHd1920FloatAny;
}

WorkItem DecoderFor(const Image& i)
{
    if (i.width == kLumaWidth) return i.bitsPerPixel == 128 ? DecodeHd1440Float : DecodeHd1440;
    if (IsLayout(i, 32, 2, 1, 0, 3)) return DecodeHd1920Bgra8;
    if (IsLayout(i, 64, 4, 2, 0, 6)) return DecodeHd1920Bgra16;
    if (i.bitsPerPixel == 32 || i.bitsPerPixel == 64) return DecodeHd1920Integer;
    if (i.offsetR == 8 && i.offsetG == 4 && i.offsetB == 0 && i.offsetA == 12) return DecodeHd1920Float;
    return DecodeHd1920FloatAny;
}

bool SquarePixels(const Image& i)
{
    const double tolerance = std::ldexp(1.0, -23);
    return std::fabs(i.aspectX - 1.0) <= tolerance && std::fabs(i.aspectY - 1.0) <= tolerance;
}

// Brings an image of any size and shape to 1440 x 1080 anamorphic pixels:
// resampled to keep its display shape, then cut or padded. Takes over the
// reference to 'image'; the one it answers is the caller's to release.
Image* ToAnamorphic(Image* image)
{
    const double ratio = image->aspectX / image->aspectY;
    if (image->width == kLumaWidth && image->height == kPlaneLines && ratio >= 1.3332 && ratio <= 1.3334)
        return image;
    const double W = image->width * image->aspectX, H = image->height * image->aspectY;
    int width = kLumaWidth, height = kPlaneLines;
    // Rounded to the nearest, ties to even, in the thread's own rounding.
    if (16 * H < 9 * W) height = int(std::nearbyint(1920 * H / W));
    else width = int(std::nearbyint(810 * W / H));
    if (width != image->width || height != image->height) {
        Image* resized = ResizeHdImage(image, width, height);
        image->Release();
        if (!resized) return nullptr;
        image = resized;
        image->aspectX = 4.0 / 3.0;
        image->aspectY = 1.0;
    }
    if (image->width != kLumaWidth || image->height != kPlaneLines) {
        const int x = (image->width - kLumaWidth) / 2;
        const int y = ((image->height - kPlaneLines) / 2) & ~1;
        Image* cut = Image::CropOfImage(image, x, y, kLumaWidth, kPlaneLines);
        image->Release();
        if (!cut) return nullptr;
        image = cut;
        image->aspectX = 4.0 / 3.0;
        image->aspectY = 1.0;
    }
    return image;
}

void FillBlack(const PlaneSet& planes, const HD_CODEC_CONTEXT& c)
{
    std::memset(planes.luma, 16, c.lumaSize);
    std::memset(planes.cb, 128, c.chromaSize);
    std::memset(planes.cr, 128, c.chromaSize);
}

}  // namespace

HD_CODEC_CONTEXT* CreateHdCodecContext(int encoder)
{
    const CodecEntries* codec = BoundCodec();
    if (!codec) return nullptr;
    auto* c = static_cast<HD_CODEC_CONTEXT*>(std::calloc(1, sizeof(HD_CODEC_CONTEXT)));
    if (!c) return nullptr;
    c->tag = kContextTag;
    c->lines = kPlaneLines;
    c->constant4096 = 4096;
    c->constant16384 = 16384;
    c->constant80000 = 0x80000;
    if (encoder) {
        c->lumaSize = kLumaPlaneSize;
        c->chromaSize = kChromaPlaneSize;
    }
    const uint32_t result = encoder ? codec->encodeInit(c) : codec->decodeInit(c);
    if (result != 0) {
        std::free(c);
        return nullptr;
    }
    c->encoder = encoder ? 1 : 0;
    if (!Allocate(c, encoder != 0)) {
        EndCodec(c);
        FreeBuffers(c);
        return nullptr;
    }
    // No frame decoded yet: no tag may find a neighbour in it.
    c->lastFrameTag = kNoFrameTag;
    c->lastResult = 0;
    return c;
}

void DestroyHdCodecContext(HD_CODEC_CONTEXT* context)
{
    if (!context) return;
    context->lastResult = EndCodec(context);
    FreeBuffers(context);
}

void GetHdCodecPlanes(HD_CODEC_CONTEXT* context, uint8_t** luma, uint8_t** cb, uint8_t** cr)
{
    const PlaneSet none{nullptr, nullptr, nullptr};
    const PlaneSet& set = context ? context->givenOut : none;
    if (luma) *luma = set.luma;
    if (cb) *cb = set.cb;
    if (cr) *cr = set.cr;
}

uint8_t* EncodeHdImage(Image* image, uint32_t frameTag, HD_CODEC_CONTEXT* context, int format)
{
    const CodecEntries* codec = BoundCodec();
    if (!IsCarrierFormat(format) || !context || !codec || !context->encoder) return nullptr;
    Image* working = nullptr;
    if (image) {
        image->AddReference();
        working = image;
        const int processors = ProcessorCount();
        context->bandHeight = uint32_t((kPlaneLines + processors - 1) / processors);
        WorkItem kernel = EncodeHd1440;
        if (working->width == 1920 && working->height == kPlaneLines && SquarePixels(*working)) {
            kernel = Encoder1920For(*working);
        } else {
            working = ToAnamorphic(working);
            if (!working) return nullptr;
        }
        const int bands = int((kPlaneLines + context->bandHeight - 1) / context->bandHeight);
        RunParallel(kernel, working, context, bands);
        if (working->CheckAbort()) {
            working->Release();
            return nullptr;
        }
    }
    context->runFlag = 1;
    context->frameTag = frameTag;
    const uint32_t result = codec->encodeCore(context, &context->current, context->compressed);
    context->lastResult = result;
    if (result == 0) OuterEncode(context->compressed);
    if (working) working->Release();
    return result == 0 ? context->compressed : nullptr;
}

int PackHdFrame(HD_CODEC_CONTEXT* context, uint8_t* sdFrame, int format)
{
    if (!context || !context->compressed) return 0;
    return PackCarrier(context->compressed, sdFrame, format) ? 1 : 0;
}

int UnpackHdFrame(const uint8_t* sdFrame, HD_CODEC_CONTEXT* context, int format)
{
    if (!context || !context->compressed) return 0;
    return UnpackCarrier(sdFrame, context->compressed, format) ? 1 : 0;
}

int CorrectHdFrame(HD_CODEC_CONTEXT* context)
{
    if (!context || !context->compressed) return 0;
    context->lastResult = OuterCheck(context->compressed);
    return context->lastResult == 0 ? 1 : 0;
}

int DecodeHdImage(Image* image, uint32_t frameTag, HD_CODEC_CONTEXT* context, int format)
{
    const CodecEntries* codec = BoundCodec();
    if (!IsCarrierFormat(format) || !context || !codec || context->encoder) return 0;
    context->runFlag = 1;
    context->frameTag = frameTag;
    context->concealFlag = 0;
    uint32_t result = codec->decodeCore(context, context->compressed, &context->current);
    if (result == kNeedsConcealment) {
        context->concealFlag = 1;
        context->concealPlanes = &context->previous;
        // Only the frame just before may stand in; after a gap, or before
        // any frame was decoded, black.
        if (frameTag == 0 || context->lastFrameTag != frameTag - 1) FillBlack(context->previous, *context);
        result = codec->decodeCore(context, context->compressed, &context->current);
        context->concealFlag = 0;
    }
    context->lastResult = result;
    if (result != 0) return 0;
    if (image) {
        // The kernels write 1440 or 1920 pixels of each line, of at most
        // 1080 plane lines: any other image would be written past its end.
        if ((image->width != kLumaWidth && image->width != 1920) || image->height > kPlaneLines) return 0;
        RunParallel(DecoderFor(*image), image, &context->current, image->height);
        if (image->CheckAbort()) return 0;
    }
    // The planes just decoded are handed out and kept for concealment; the
    // next decode writes into the other buffer.
    context->givenOut = context->current;
    const bool inA = context->current.luma == context->planesA;
    context->current = SetIn(inA ? context->planesB : context->planesA, context->lumaSize, context->chromaSize);
    context->previous = context->givenOut;
    context->lastFrameTag = frameTag;
    return 1;
}

}  // namespace hd
