// The bound entry points of the two HD codec libraries (process-wide, set
// once by BindHdCodec). All of them are stdcall, as the libraries export
// them.
#pragma once

#include <cstdint>

#include "service/hd/hd_codec_context.h"

namespace hd {

#define HD_CODEC_CALL __attribute__((stdcall))
struct CodecEntries {
    uint32_t(HD_CODEC_CALL* decodeConfig)(const char* path);
    uint32_t(HD_CODEC_CALL* decodeInit)(HD_CODEC_CONTEXT* context);
    uint32_t(HD_CODEC_CALL* decodeCore)(HD_CODEC_CONTEXT* context, const uint8_t* frame, PlaneSet* planes);
    uint32_t(HD_CODEC_CALL* decodeEnd)(HD_CODEC_CONTEXT* context);
    uint32_t(HD_CODEC_CALL* encodeConfig)(const char* path);
    uint32_t(HD_CODEC_CALL* encodeInit)(HD_CODEC_CONTEXT* context);
    uint32_t(HD_CODEC_CALL* encodeCore)(HD_CODEC_CONTEXT* context, PlaneSet* planes, uint8_t* frame);
    uint32_t(HD_CODEC_CALL* encodeEnd)(HD_CODEC_CONTEXT* context);
};

// The entries once bound; none before.
const CodecEntries* BoundCodec();

}  // namespace hd
