// Decoding through stb_image, for the formats it reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys::formats {

// A new Bgra8 image, or none when stb_image cannot read the bytes.
Image* ReadWithStb(const uint8_t* data, size_t length);

}  // namespace pixosys::formats
