// The interface of the two HD codec libraries ("hdc_dec.dll" and
// "hdc_enc.dll"), which come from outside the system: the service's HD
// engine loads them and the stand-ins implement them, and each side
// includes only this header of the other.
//
// HD_CODEC_CONTEXT: the 404-byte record the HD engine owns and hands by
// address to every call of the two libraries. Its layout is the interface
// with those libraries: every field is a 32-bit little-endian word
// (pointers are 32 bits in this i386 system). A plane set is three
// consecutive pointers: luma, Cb, Cr.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hd {

constexpr int kPlaneLines = 1080;
constexpr int kLumaWidth = 1440;   // bytes a luma line
constexpr int kChromaWidth = 480;  // bytes a Cb or Cr line (3:1:1)
constexpr uint32_t kLumaPlaneSize = kLumaWidth * kPlaneLines;      // 1,555,200
constexpr uint32_t kChromaPlaneSize = kChromaWidth * kPlaneLines;  // 518,400
constexpr uint32_t kCompressedFrameSize = 607488;                  // 1356 blocks of 448
constexpr uint32_t kContextTag = 312;

struct PlaneSet {
    uint8_t* luma;
    uint8_t* cb;
    uint8_t* cr;
};
static_assert(sizeof(PlaneSet) == 12);

struct HD_CODEC_CONTEXT {
    uint32_t tag;              // 0: 312
    uint32_t concealFlag;      // 4: 1 only during the decoder's concealment retry
    PlaneSet* concealPlanes;   // 8: during a retry, the previous plane set (at 324)
    uint32_t lines;            // 12: 1080
    uint32_t runFlag;          // 16: 1 before every core call
    uint32_t frameTag;         // 20: the caller's tag of the current core call
    uint32_t constant4096;     // 24
    uint32_t constant16384;    // 28
    uint32_t constant80000;    // 32: 0x80000
    uint8_t* workBuffer;       // 36: allocated with the size at 40
    uint32_t workSize;         // 40: set by the codec's init
    uint32_t compressedSize;   // 44: set by the codec's init (the engine adds 6144)
    uint32_t lumaSize;         // 48: encoder: engine; decoder: codec's init
    uint32_t chromaSize;       // 52
    uint8_t unused[256];       // 56 ... 311
    PlaneSet current;          // 312: what the next core call reads or writes
    PlaneSet previous;         // 324: decoder: the last decoded frame's planes
    PlaneSet spare;            // 336: decoder: one more (unaligned) set
    uint8_t* compressedAlloc;  // 348: as allocated
    uint8_t* compressed;       // 352: aligned to 2048
    uint8_t* planesAAlloc;     // 356
    uint8_t* planesA;          // 360: aligned to 2048
    uint8_t* planesBAlloc;     // 364: decoder only
    uint8_t* planesB;          // 368
    uint8_t* spareAlloc;       // 372: decoder only, backs the set at 336
    PlaneSet givenOut;         // 376: what GetHdCodecPlanes answers
    uint32_t lastFrameTag;     // 388
    uint32_t lastResult;       // 392: last init, core, end or outer-code result
    uint32_t encoder;          // 396: 1 encoder, 0 decoder
    uint32_t bandHeight;       // 400: lines a work band of the encoder kernels
};
static_assert(sizeof(HD_CODEC_CONTEXT) == 404);
static_assert(offsetof(HD_CODEC_CONTEXT, constant4096) == 24);
static_assert(offsetof(HD_CODEC_CONTEXT, workSize) == 40);
static_assert(offsetof(HD_CODEC_CONTEXT, chromaSize) == 52);
static_assert(offsetof(HD_CODEC_CONTEXT, current) == 312);
static_assert(offsetof(HD_CODEC_CONTEXT, previous) == 324);
static_assert(offsetof(HD_CODEC_CONTEXT, spare) == 336);
static_assert(offsetof(HD_CODEC_CONTEXT, compressedAlloc) == 348);
static_assert(offsetof(HD_CODEC_CONTEXT, spareAlloc) == 372);
static_assert(offsetof(HD_CODEC_CONTEXT, givenOut) == 376);
static_assert(offsetof(HD_CODEC_CONTEXT, lastFrameTag) == 388);
static_assert(offsetof(HD_CODEC_CONTEXT, bandHeight) == 400);

}  // namespace hd

// The libraries' entry points, exported under their stdcall-decorated names
// ("_HDC_decode_config@4", ...): the decoder library the four decode calls,
// the encoder library the four encode calls. The binding's slots take their
// types from these declarations, so both sides agree on every signature.
#define HD_CODEC_CALL __attribute__((stdcall))
extern "C" {
uint32_t HD_CODEC_CALL HDC_decode_config(const char* path);
uint32_t HD_CODEC_CALL HDC_decode_init_x2(hd::HD_CODEC_CONTEXT* context);
uint32_t HD_CODEC_CALL HDC_decode_core_x2(hd::HD_CODEC_CONTEXT* context, const uint8_t* frame, hd::PlaneSet* planes);
uint32_t HD_CODEC_CALL HDC_decode_end_x2(hd::HD_CODEC_CONTEXT* context);
uint32_t HD_CODEC_CALL HDC_encode_config(const char* path);
uint32_t HD_CODEC_CALL HDC_encode_init(hd::HD_CODEC_CONTEXT* context);
uint32_t HD_CODEC_CALL HDC_encode_core(hd::HD_CODEC_CONTEXT* context, hd::PlaneSet* planes, uint8_t* frame);
uint32_t HD_CODEC_CALL HDC_encode_end(hd::HD_CODEC_CONTEXT* context);
}
