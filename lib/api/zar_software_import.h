// Whether a board may import host images on the host: the first M-JPEG
// codec library must load, and the board's SoftwareImport setting must not
// switch it off.
#pragma once

#include <cstdint>

#include "lib/core/zar_mjpeg_codec_names.h"

namespace zarapi {

// True when the first M-JPEG codec library loads (it is unloaded again at once).
bool FirstMjpegCodecLoads();
// The DWORD SoftwareImport under the board's ZARKD Parameters key (board n
// > 0: Parameters<n>): on unless the value is there and 0; a key or value
// that cannot be read counts as on.
bool SoftwareImportOn(uint32_t board);

}  // namespace zarapi
