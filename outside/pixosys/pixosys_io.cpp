// Image files in memory: the library's start and preferences, memory
// buffers, and the I/O object that picks a format by extension and runs
// its writer or reader over the buffer.
#include "outside/pixosys/pixosys_io.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "outside/pixosys/pixosys_formats.h"

namespace pixosys {

namespace {

struct Format {
    const char* extension;
    bool (*write)(const Image&, bool, formats::ByteSink&);
    Image* (*read)(const uint8_t*, size_t);
    uint32_t extraOption;  // 0: the format has none
    bool alphaOption;
};

constexpr Format kFormats[] = {
    {".TGA", formats::WriteTga, formats::ReadTga, OPTION_EXTRA, true},
    {".BMP", formats::WriteBmp, formats::ReadBmp, 0, true},
    {".IFF", formats::WriteIff, formats::ReadIff, OPTION_EXTRA, false},
    {".PIC", formats::WritePic, formats::ReadPic, OPTION_EXTRA, true},
    {".RAS", formats::WriteRas, formats::ReadRas, 0, true},
    {".RLA", formats::WriteRla, formats::ReadRla, OPTION_EXTRA, true},
    {".SGI", formats::WriteSgi, formats::ReadSgi, OPTION_EXTRA, true},
    {".TIF", formats::WriteTif, formats::ReadTif, OPTION_EXTRA_TIFF, true},
    {".VPB", formats::WriteVpb, formats::ReadVpb, 0, false},
};
constexpr int kFormatCount = int(sizeof kFormats / sizeof *kFormats);

int FormatOf(const char* extension)
{
    if (!extension) return -1;
    for (int i = 0; i < kFormatCount; ++i) {
        const char* a = kFormats[i].extension;
        const char* b = extension;
        while (*a && *b && std::toupper(static_cast<unsigned char>(*b)) == *a) ++a, ++b;
        if (!*a && !*b) return i;
    }
    return -1;
}

std::mutex gLock;
uint32_t* gStartCount = nullptr;

}  // namespace

namespace formats {
double gPreferredAspect[2] = {1.0, 1.0};
}

bool InitPixolib(uint32_t* state)
{
    if (!state) return false;
    std::lock_guard<std::mutex> hold(gLock);
    gStartCount = state;
    ++*state;
    return true;
}

void CleanupPixolib()
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gStartCount && *gStartCount > 0 && --*gStartCount == 0) gStartCount = nullptr;
}

void SetPrefDouble(uint32_t id, double value)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (!(value > 0.0)) return;  // an aspect must be positive
    if (id == PREF_ASPECT_X) formats::gPreferredAspect[0] = value;
    if (id == PREF_ASPECT_Y) formats::gPreferredAspect[1] = value;
}

MemIOBuffer* CreateMemIOBuffer(size_t capacity)
{
    auto* buffer = new (std::nothrow) MemIOBuffer;
    if (!buffer) return nullptr;
    buffer->data = new (std::nothrow) uint8_t[capacity ? capacity : 1];
    if (!buffer->data) {
        delete buffer;
        return nullptr;
    }
    buffer->capacity = capacity;
    return buffer;
}

void DestroyMemIOBuffer(MemIOBuffer* buffer)
{
    if (!buffer) return;
    delete[] buffer->data;
    delete buffer;
}

// The tags name what images made for the caller look like; every reader
// here makes four-channel 8-bit images, so none changes what it does.
PixolibImageIO::PixolibImageIO(const TagList&) {}

bool PixolibImageIO::SetFormat(MemIOBuffer* buffer, const char* extension)
{
    const int format = FormatOf(extension);
    if (!buffer || format < 0) return false;
    buffer_ = buffer;
    format_ = format;
    alpha_ = false;
    return true;
}

bool PixolibImageIO::SetFormatOption(uint32_t option, double value)
{
    if (format_ < 0 || option == 0) return false;
    const Format& format = kFormats[format_];
    if (option == OPTION_ALPHA && format.alphaOption) {
        alpha_ = value >= 0.5;
        return true;
    }
    // The extra option chooses between compressed and plain forms; the
    // writers here always write the plain one, which is what 0.0 asks.
    return option == format.extraOption;
}

bool PixolibImageIO::WriteImage(Image* image)
{
    if (!buffer_ || format_ < 0) return false;
    buffer_->length = 0;
    if (!image || image->width < 1 || image->height < 1) return false;
    formats::ByteSink out(buffer_->data, buffer_->capacity);
    if (!kFormats[format_].write(*image, alpha_, out) || !out.Ok()) return false;
    buffer_->length = out.Length();
    return true;
}

Image* PixolibImageIO::ReadImage()
{
    if (!buffer_ || format_ < 0 || buffer_->length > buffer_->capacity) return nullptr;
    return kFormats[format_].read(buffer_->data, buffer_->length);
}

}  // namespace pixosys
