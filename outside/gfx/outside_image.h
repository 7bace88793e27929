// The pictures the title library and the image-reader library read: a PNG
// or a JPEG file decoded into 32-bit pixels (blue, green, red, alpha), top
// line first. Alpha is the PNG's own, else 255.
#pragma once

#include <cstdint>
#include <vector>

namespace outsideimage {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 4, top line first
};

// The largest picture either library takes: 16,384 pixels a side and
// 256 MB of pixels, so every size fits in 32 bits.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxBytes = 256u << 20;

inline constexpr uint64_t kMaxFileBytes = 64u << 20;

// The file 'name' (a path of the machine, read through the system's file
// calls). False, nothing kept, for a file that is neither, or is damaged.
bool ReadPicture(const char* name, Picture* out);

}  // namespace outsideimage
