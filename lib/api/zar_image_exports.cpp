// The image exports that need no board: ZarYUVToRGB.

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/zardll.h"
#include "zar_export_frame.h"
#include "zar_pixel_converters.h"

namespace {

// Rows of width x bytes a pixel, each rounded up to a multiple of 4; 0 when
// the area does not fit the address space.
uint32_t AreaBytes(uint32_t width, uint32_t lines, uint32_t pixelBytes)
{
    const uint64_t row = (uint64_t(width) * pixelBytes + 3) & ~uint64_t(3);
    const uint64_t total = row * lines;
    return total > 0xFFFFFFFFu ? 0 : uint32_t(total);
}

}  // namespace

namespace zarbody {
int32_t ZarYUVToRGB(uint32_t width, uint32_t lines, const void* source, void* destination);
}

// 4:2:2 rows into 24-bit rows, written bottom-up as a bitmap keeps them.
int32_t zarbody::ZarYUVToRGB(uint32_t width, uint32_t lines, const void* source, void* destination)
{
    if (lines == 0) return ZAR_OK;
    const uint32_t sourceBytes = AreaBytes(width, lines, 2), destinationBytes = AreaBytes(width, lines, 3);
    if (sourceBytes == 0 || destinationBytes == 0 || IsBadReadPtr(source, sourceBytes) ||
        IsBadWritePtr(destination, destinationBytes))
        return ZAR_E_BAD_ARGUMENT;
    const uint32_t sourceRow = sourceBytes / lines, destinationRow = destinationBytes / lines;
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    if (width % 4 == 0) {
        for (uint32_t line = 0; line < lines; ++line)
            ConvertYuvFieldToRgb(in + size_t(line) * sourceRow, out + size_t(lines - 1 - line) * destinationRow,
                                 width * 2, 1);
        return ZAR_OK;
    }
    // The converter goes 4 pixels at a time: a row of any other width is
    // converted through a copy padded with its last pixel pair, whose
    // chroma then stands in for the missing next pair's, as at a row's end.
    const uint32_t pairs = (width + 1) / 2, paddedPairs = (pairs + 1) & ~1u;
    std::vector<uint8_t> paddedIn(size_t(paddedPairs) * 4), paddedOut(size_t(paddedPairs) * 2 * 3);
    for (uint32_t line = 0; line < lines; ++line) {
        std::memcpy(paddedIn.data(), in + size_t(line) * sourceRow, size_t(pairs) * 4);
        if (paddedPairs > pairs) std::memcpy(paddedIn.data() + size_t(pairs) * 4, paddedIn.data() + size_t(pairs - 1) * 4, 4);
        ConvertYuvFieldToRgb(paddedIn.data(), paddedOut.data(), paddedPairs * 4, 1);
        std::memcpy(out + size_t(lines - 1 - line) * destinationRow, paddedOut.data(), size_t(width) * 3);
    }
    return ZAR_OK;
}
