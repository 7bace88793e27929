// Codec libraries that fail the engine in one way each, built per test
// folder so that LoadLibrary finds them next to the test program:
// FAKE_MISSING_END leaves the decoder's end entry out; FAKE_COMPRESSED_SIZE
// is the compressed size the init reports.
#include <cstdint>

#include "include/hd_codec.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default"), stdcall))

#ifdef FAKE_DECODER
FAKE_EXPORT uint32_t HDC_decode_config(const char*) { return 0; }
FAKE_EXPORT uint32_t HDC_decode_init_x2(hd::HD_CODEC_CONTEXT* c)
{
    c->workSize = 16;
    c->compressedSize = FAKE_COMPRESSED_SIZE;
    c->lumaSize = hd::kLumaPlaneSize;
    c->chromaSize = hd::kChromaPlaneSize;
    return 0;
}
FAKE_EXPORT uint32_t HDC_decode_core_x2(hd::HD_CODEC_CONTEXT*, const uint8_t*, hd::PlaneSet*) { return 0; }
#ifndef FAKE_MISSING_END
FAKE_EXPORT uint32_t HDC_decode_end_x2(hd::HD_CODEC_CONTEXT*) { return 0; }
#endif
#else
FAKE_EXPORT uint32_t HDC_encode_config(const char*) { return 0; }
FAKE_EXPORT uint32_t HDC_encode_init(hd::HD_CODEC_CONTEXT* c)
{
    c->workSize = 16;
    c->compressedSize = FAKE_COMPRESSED_SIZE;
    return 0;
}
FAKE_EXPORT uint32_t HDC_encode_core(hd::HD_CODEC_CONTEXT*, hd::PlaneSet*, uint8_t*) { return 0; }
FAKE_EXPORT uint32_t HDC_encode_end(hd::HD_CODEC_CONTEXT*) { return 0; }
#endif
