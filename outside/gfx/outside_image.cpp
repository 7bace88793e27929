#include "outside_image.h"

#include <png.h>

#include "platform/win32/win32.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace outsideimage {

namespace {

// A file through the system's own file calls, so names are the machine's.
bool ReadWholeFile(const char* name, std::vector<uint8_t>* out)
{
    HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool good = GetFileSizeEx(f, &size) && size.QuadPart > 0 && uint64_t(size.QuadPart) <= kMaxFileBytes;
    if (good) {
        out->resize(size_t(size.QuadPart));
        DWORD got = 0;
        good = ReadFile(f, out->data(), DWORD(out->size()), &got, nullptr) && got == out->size();
    }
    CloseHandle(f);
    return good;
}

struct MemoryReader {
    const std::vector<uint8_t>* data;
    size_t at = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t bytes)
{
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (bytes > r->data->size() - r->at) png_error(png, "file ends early");
    std::memcpy(out, r->data->data() + r->at, bytes);
    r->at += bytes;
}

// Neither format packs pixels much tighter than about a thousand to one,
// so a picture far larger than that of its file is a damaged or hostile
// header: refused before its pixels are allocated.
constexpr uint64_t kMostPixelBytesPerFileByte = 4096;

bool SizeFits(uint32_t width, uint32_t height, size_t fileBytes)
{
    const uint64_t bytes = uint64_t(width) * height * 4;
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && bytes <= kMaxBytes &&
           bytes <= uint64_t(fileBytes) * kMostPixelBytesPerFileByte;
}

bool ReadPng(const std::vector<uint8_t>& file, Picture* out)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    Picture p;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    MemoryReader reader{&file};
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    p.width = png_get_image_width(png, info);
    p.height = png_get_image_height(png, info);
    if (!SizeFits(p.width, p.height, file.size())) png_error(png, "picture too large");
    // Every PNG as 8-bit BGRA.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(p.width) * 4) png_error(png, "unexpected row size");
    p.pixels.resize(size_t(p.width) * p.height * 4);
    rows.resize(p.height);
    for (uint32_t y = 0; y < p.height; ++y) rows[y] = p.pixels.data() + size_t(y) * p.width * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    *out = std::move(p);
    return true;
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Warnings are counted (and judged after the decode), not printed.
void OnJpegMessage(j_common_ptr info, int level)
{
    if (level < 0) info->err->num_warnings += 1;
}

bool ReadJpeg(const std::vector<uint8_t>& file, Picture* out)
{
    jpeg_decompress_struct d{};
    JpegError error{};
    d.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    error.manager.emit_message = OnJpegMessage;
    Picture p;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&d);
    if (!SizeFits(d.output_width, d.output_height, file.size()) || d.output_components != 4) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    p.width = d.output_width;
    p.height = d.output_height;
    p.pixels.resize(size_t(p.width) * p.height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = p.pixels.data() + size_t(d.output_scanline) * p.width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    // The decoder only warns of a file that ends early or of corrupt data,
    // and fills the missing part with grey: such a picture is damaged.
    const bool damaged = error.manager.num_warnings != 0;
    jpeg_destroy_decompress(&d);
    if (damaged) return false;
    *out = std::move(p);
    return true;
}

}  // namespace

bool ReadPicture(const char* name, Picture* out)
{
    std::vector<uint8_t> file;
    if (!name || !ReadWholeFile(name, &file) || file.size() < 8) return false;
    if (png_sig_cmp(file.data(), 0, 8) == 0) return ReadPng(file, out);
    if (file[0] == 0xFF && file[1] == 0xD8) return ReadJpeg(file, out);
    return false;
}

}  // namespace outsideimage
