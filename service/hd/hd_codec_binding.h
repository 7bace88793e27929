// The bound entry points of the two HD codec libraries (process-wide, set
// once by BindHdCodec). All of them are stdcall, as the libraries export
// them.
#pragma once

#include <cstdint>

#include "include/hd_codec.h"

namespace hd {

struct CodecEntries {
    decltype(&HDC_decode_config) decodeConfig;
    decltype(&HDC_decode_init_x2) decodeInit;
    decltype(&HDC_decode_core_x2) decodeCore;
    decltype(&HDC_decode_end_x2) decodeEnd;
    decltype(&HDC_encode_config) encodeConfig;
    decltype(&HDC_encode_init) encodeInit;
    decltype(&HDC_encode_core) encodeCore;
    decltype(&HDC_encode_end) encodeEnd;
};

// The entries once bound; none before.
const CodecEntries* BoundCodec();

}  // namespace hd
