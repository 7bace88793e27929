// The TGA, BMP and Softimage PIC readers come from stb_image (Debian's
// libstb-dev): every variant of those formats, compressed or not.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_ONLY_PIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

#include "outside/pixosys/stb_readers.h"

namespace pixosys::formats {

Image* ReadWithStb(const uint8_t* data, size_t length)
{
    if (length > size_t(INT32_MAX)) return nullptr;
    int width = 0, height = 0, channels = 0;
    stbi_uc* rgba = stbi_load_from_memory(data, int(length), &width, &height, &channels, 4);
    if (!rgba) return nullptr;
    Image* image = NewReadImage(uint32_t(width), uint32_t(height));
    if (image) {
        const stbi_uc* p = rgba;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = RowBgra(image, y);
            for (int x = 0; x < width; ++x, p += 4, row += 4) {
                row[0] = p[2];
                row[1] = p[1];
                row[2] = p[0];
                row[3] = p[3];
            }
        }
    }
    stbi_image_free(rgba);
    return image;
}

}  // namespace pixosys::formats
