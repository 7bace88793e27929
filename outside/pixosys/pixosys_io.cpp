// Image files in memory: the formats' table and the I/O object. The format
// readers and writers are being written; until they land every write and
// read fails cleanly.
#include "outside/pixosys/pixosys_io.h"

#include <cctype>
#include <cstring>
#include <new>

namespace pixosys {

namespace {

constexpr const char* kExtensions[] = {".TGA", ".BMP", ".PIC", ".RAS", ".RLA", ".SGI", ".TIF", ".IFF", ".VPB"};

int FormatOf(const char* extension)
{
    if (!extension) return -1;
    for (int i = 0; i < int(sizeof kExtensions / sizeof *kExtensions); ++i) {
        const char* a = kExtensions[i];
        const char* b = extension;
        while (*a && *b && std::toupper(static_cast<unsigned char>(*b)) == *a) ++a, ++b;
        if (!*a && !*b) return i;
    }
    return -1;
}

double gAspect[2] = {1.0, 1.0};

}  // namespace

bool InitPixolib(uint32_t* state)
{
    if (!state) return false;
    ++*state;
    return true;
}

void CleanupPixolib() {}

void SetPrefDouble(uint32_t id, double value)
{
    if (id == PREF_ASPECT_X) gAspect[0] = value;
    if (id == PREF_ASPECT_Y) gAspect[1] = value;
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
    if (format_ < 0) return false;
    if (option == OPTION_ALPHA) {
        alpha_ = value >= 0.5;
        return true;
    }
    return option == OPTION_EXTRA || option == OPTION_EXTRA_TIFF;
}

bool PixolibImageIO::WriteImage(Image*)
{
    if (buffer_) buffer_->length = 0;
    return false;
}

Image* PixolibImageIO::ReadImage()
{
    return nullptr;
}

}  // namespace pixosys
