// The outside image-reader library "intsrc.dll": PNG and JPEG pictures under
// the extensions ICG, VIC, VIS and VII. An image's kind follows its shape: 880
// pixels wide or more a crawl (3), taller than a 625-line frame a scroll
// (4), else a still (2). Lines are handed top line first, 32 bits a pixel
// (blue, green, red, alpha), in reads of at most the block's lines per read.
//
// Information block (52 bytes): the caller sets +0 = 2 (the block's form)
// and +4 = 52 (its size) and clears the rest; intOpen fills +12 kind, +16
// bits per pixel, +24 image bytes, +28 width, +32 height, +36 a key that
// intReadData must be given back, +40 lines per read.

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "outside_image.h"
#include "platform/win32/win32.h"

#define INT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kBlockForm = 2;
constexpr uint32_t kBlockBytes = 52;
constexpr uint32_t kPixelFormat32 = 2;
constexpr uint32_t kLinesPerRead = 64;
constexpr uint32_t kCrawlWidth = 880;
constexpr uint32_t kTallestFrame = 576;
constexpr uint32_t kMagic = 0x49534E54;  // "TNSI"

struct Image {
    uint32_t magic = kMagic;
    uint32_t kind = 0;
    uint32_t key = 0;
    outsideimage::Picture picture;
};

Image* ImageOf(void* handle)
{
    auto* i = static_cast<Image*>(handle);
    return i && i->magic == kMagic ? i : nullptr;
}

uint32_t Get(const void* block, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, 4);
    return v;
}
void Put(void* block, uint32_t offset, uint32_t value) { std::memcpy(static_cast<uint8_t*>(block) + offset, &value, 4); }

bool TakesName(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    if (!dot || std::strlen(dot + 1) != 3) return false;
    std::string ext;
    for (const char* c = dot + 1; *c; ++c) ext += char(std::toupper(static_cast<unsigned char>(*c)));
    return ext == "ICG" || ext == "VIC" || ext == "VIS" || ext == "VII";
}

// Named as the system names the library (its module name and version).
BOOL LibraryEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // namespace

ZAR_DLL_ENTRY("intsrc", LibraryEntry);

INT_EXPORT void* intOpen(const char* name, void* block)
{
    if (!name || !block || Get(block, 0) != kBlockForm || Get(block, 4) != kBlockBytes || !TakesName(name))
        return nullptr;
    auto* image = new (std::nothrow) Image;
    if (!image) return nullptr;
    if (!outsideimage::ReadPicture(name, &image->picture)) {
        delete image;
        return nullptr;
    }
    const outsideimage::Picture& p = image->picture;
    image->kind = p.width >= kCrawlWidth ? 3 : p.height > kTallestFrame ? 4 : 2;
    image->key = uint32_t(reinterpret_cast<uintptr_t>(image)) ^ 0x5A5A5A5A;
    Put(block, 12, image->kind);
    Put(block, 16, 32);
    Put(block, 24, uint32_t(p.pixels.size()));
    Put(block, 28, p.width);
    Put(block, 32, p.height);
    Put(block, 36, image->key);
    Put(block, 40, kLinesPerRead);
    return image;
}

// 'lines' lines from line 'first' (from the top) into 'destination', one
// every 'stride' bytes, within 'bytes': 0 when the arguments do not hold.
INT_EXPORT int intReadData(void* handle, uint32_t kind, uint32_t first, void* destination, uint32_t stride,
                           uint32_t bytes, uint32_t key, uint32_t lines, uint32_t format)
{
    Image* image = ImageOf(handle);
    if (!image || !destination || kind != image->kind || key != image->key || format != kPixelFormat32) return 0;
    const outsideimage::Picture& p = image->picture;
    const uint64_t row = uint64_t(p.width) * 4;
    if (stride < row || first > p.height || lines > p.height - first) return 0;
    if (lines > 0 && uint64_t(stride) * (lines - 1) + row > bytes) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < lines; ++i)
        std::memcpy(out + size_t(i) * stride, p.pixels.data() + size_t(first + i) * row, size_t(row));
    return 1;
}

INT_EXPORT void intClose(void* handle)
{
    Image* image = ImageOf(handle);
    if (!image) return;
    image->magic = 0;
    delete image;
}
