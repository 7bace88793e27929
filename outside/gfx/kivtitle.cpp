// The outside title library "KivTitle.dll": title files read for the
// graphics loader. A title file here is a PNG picture; its kind follows its
// shape: 880 pixels wide or more a crawl (3), taller than a 625-line frame a
// scroll (2), else a still (1). Lines are handed bottom line first, 32 bits
// a pixel (blue, green, red, alpha).
//
// Information block (36 bytes, filled by KvtOpen): +0 its size, +4 the
// library's interface version, +12 kind, +16 bits per pixel, +20 image
// bytes, +24 width, +28 height.

#include <cctype>
#include <cstring>
#include <new>

#include "outside_image.h"
#include "platform/win32/win32.h"

#define KVT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kBlockBytes = 36;
constexpr uint32_t kInterfaceVersion = 1;
constexpr uint32_t kCrawlWidth = 880;
constexpr uint32_t kTallestFrame = 576;

struct Title {
    uint32_t magic = 0x4B565454;  // "TTVK"
    outsideimage::Picture picture;
};

Title* TitleOf(void* handle)
{
    auto* t = static_cast<Title*>(handle);
    return t && t->magic == 0x4B565454 ? t : nullptr;
}

void Put(void* block, uint32_t offset, uint32_t value) { std::memcpy(static_cast<uint8_t*>(block) + offset, &value, 4); }

// Named as the system names the library (its module name and version).
BOOL LibraryEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // namespace

ZAR_DLL_ENTRY("KivTitle", LibraryEntry);

// Nonzero when the library reads files of the extension (without its dot).
KVT_EXPORT int KvtQuery(const char* extension)
{
    if (!extension || std::strlen(extension) != 3) return 0;
    char upper[4] = {};
    for (int i = 0; i < 3; ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(extension[i])));
    return std::strcmp(upper, "KVT") == 0;
}

KVT_EXPORT void* KvtOpen(const char* name, void* block)
{
    if (!block) return nullptr;
    auto* t = new (std::nothrow) Title;
    if (!t) return nullptr;
    if (!outsideimage::ReadPicture(name, &t->picture)) {
        delete t;
        return nullptr;
    }
    const outsideimage::Picture& p = t->picture;
    const uint32_t kind = p.width >= kCrawlWidth ? 3 : p.height > kTallestFrame ? 2 : 1;
    std::memset(block, 0, kBlockBytes);
    Put(block, 0, kBlockBytes);
    Put(block, 4, kInterfaceVersion);
    Put(block, 12, kind);
    Put(block, 16, 32);
    Put(block, 20, uint32_t(p.pixels.size()));
    Put(block, 24, p.width);
    Put(block, 28, p.height);
    return t;
}

// 'lines' lines from line 'first' (counted from the bottom) of a picture
// 'width' pixels wide: 0 when they are not all there.
KVT_EXPORT int KvtRead(void* handle, void* destination, uint32_t width, uint32_t lines, uint32_t first)
{
    Title* t = TitleOf(handle);
    if (!t || !destination || width != t->picture.width || first > t->picture.height ||
        lines > t->picture.height - first)
        return 0;
    const size_t row = size_t(width) * 4;
    auto* out = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < lines; ++i) {
        const uint32_t top = t->picture.height - 1 - (first + i);
        std::memcpy(out + i * row, t->picture.pixels.data() + top * row, row);
    }
    return 1;
}

KVT_EXPORT void KvtClose(void* handle)
{
    Title* t = TitleOf(handle);
    if (!t) return;
    t->magic = 0;
    delete t;
}
