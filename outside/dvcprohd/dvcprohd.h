// The two exports of the DVCPro HD codec library "DVCProHD.DLL", found by
// name at run time (GetProcAddress). Pictures are 4:2:2 Cb Y Cr Y bytes of
// 1920 x 1080 (kinds 4 to 11) or 1280 x 720 (kinds 12 and 13); a compressed
// frame fits the carrier of an SD frame's lines, and its bytes 0, 2 and 4
// are never 0x80, which is how an empty carrier (black video) tells itself
// apart. Both answer 0 on success.
#pragma once

#include <cstdint>

namespace dvcprohd {

constexpr int32_t kVersion = 4;          // the only interface version
constexpr int32_t kPixelsCbYCrY = 2;     // the only pixel layout
constexpr uint32_t kCarrierBytes = 699840;  // 486 lines x 1440: fits either standard's carrier

// Compress(version, layout, kind, picture, carrier, &size): 'size' (may be
// null) receives the bytes used.
using CompressFunction = int32_t(__attribute__((stdcall)) *)(int32_t version, int32_t layout, int32_t kind,
                                                              const void* picture, void* carrier, uint32_t* size);
// Decompress(version, layout, kind, carrier, picture, reserved): 'reserved'
// is null.
using DecompressFunction = int32_t(__attribute__((stdcall)) *)(int32_t version, int32_t layout, int32_t kind,
                                                                const void* carrier, void* picture, uint32_t* reserved);

}  // namespace dvcprohd
