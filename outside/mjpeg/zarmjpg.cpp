// The outside M-JPEG codec libraries "zarmjpg1.dll" and "zarmjpg2.dll": a
// Video for Windows installable codec over libjpeg. A field compresses to
// the board's layout: a start of image and a 24-byte application segment
// (26 bytes), one quantisation-table segment holding both tables (134
// bytes), the frame header, the scan; no Huffman tables, since the fields
// are coded with the typical ones (a decoder of the board's fields supplies
// them). Decompression takes such a field, with or without its tables.
//
// Formats: "UYVY" and "YUY2" (4:2:2, the values carried through as the
// JPEG's YCbCr), 32-bit and 24-bit BGR.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "platform/vfw/vfw_codec.h"

#define CODEC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kMjpg = ZarFourCC('M', 'J', 'P', 'G');
constexpr DWORD kUyvy = ZarFourCC('U', 'Y', 'V', 'Y');
constexpr DWORD kYuy2 = ZarFourCC('Y', 'U', 'Y', '2');
constexpr LRESULT kStateBytes = 16;
constexpr LRESULT kBadFormat = -2;
constexpr LRESULT kNoRoom = -3;
constexpr LRESULT kFailed = -100;

struct Codec {
    DWORD mode = 0;
};

struct ErrorExit {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void OnJpegError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->jump, 1); }

enum class Layout { Uyvy, Yuy2, Bgra, Bgr, Unknown };

Layout LayoutOf(const BITMAPINFOHEADER* h)
{
    if (h->biCompression == kUyvy && h->biBitCount == 16) return Layout::Uyvy;
    if (h->biCompression == kYuy2 && h->biBitCount == 16) return Layout::Yuy2;
    if (h->biCompression == 0 && h->biBitCount == 32) return Layout::Bgra;
    if (h->biCompression == 0 && h->biBitCount == 24) return Layout::Bgr;
    return Layout::Unknown;
}

// Offsets of Cb, Y0, Cr, Y1 in a 4-byte group of a 4:2:2 layout.
struct Group422 {
    int cb, y0, cr, y1;
};
Group422 GroupOf(Layout layout) { return layout == Layout::Uyvy ? Group422{0, 1, 2, 3} : Group422{1, 0, 3, 2}; }

// The field as libjpeg codes it, with its Huffman tables.
bool EncodeJpeg(const BITMAPINFOHEADER* in, const uint8_t* pixels, int quality, std::vector<uint8_t>* out)
{
    const Layout layout = LayoutOf(in);
    const JDIMENSION width = JDIMENSION(in->biWidth), height = JDIMENSION(in->biHeight < 0 ? -in->biHeight : in->biHeight);
    jpeg_compress_struct info{};
    ErrorExit error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    unsigned char* buffer = nullptr;
    unsigned long bytes = 0;
    std::vector<uint8_t> row(size_t(width) * 4);
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &bytes);
    info.image_width = width;
    info.image_height = height;
    const bool yuv = layout == Layout::Uyvy || layout == Layout::Yuy2;
    info.input_components = yuv ? 3 : layout == Layout::Bgra ? 4 : 3;
    info.in_color_space = yuv ? JCS_YCbCr : layout == Layout::Bgra ? JCS_EXT_BGRA : JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_YCbCr);
    info.write_JFIF_header = FALSE;
    info.optimize_coding = FALSE;  // the typical tables: the board's decoder assumes them
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 1;
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = size_t(width) * (in->biBitCount / 8);
    const Group422 g = GroupOf(layout);
    while (info.next_scanline < height) {
        const uint8_t* line = pixels + stride * info.next_scanline;
        JSAMPROW rows[1];
        if (yuv) {
            // 4:4:4 rows from the pairs: each pixel takes its pair's chroma.
            for (JDIMENSION x = 0; x + 1 < width; x += 2) {
                const uint8_t* group = line + x * 2;
                uint8_t* p = row.data() + x * 3;
                p[0] = group[g.y0];
                p[1] = p[4] = group[g.cb];
                p[2] = p[5] = group[g.cr];
                p[3] = group[g.y1];
            }
            rows[0] = row.data();
        } else {
            rows[0] = const_cast<uint8_t*>(line);
        }
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out->assign(buffer, buffer + bytes);
    std::free(buffer);
    return true;
}

// libjpeg's stream reshaped into the board's field layout.
bool ToBoardLayout(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* field)
{
    static const uint8_t kIdentity[24] = {0xFF, 0xE1, 0x00, 0x16, 'Z', 'a', 'r', 'M', 'J', 'P', 'G', 0,
                                          'f',  'i',  'e',  'l',  'd', 0,   0,   0,   0,   0,   0,   0};
    std::vector<uint8_t> tables = {0xFF, 0xDB, 0x00, 0x84};
    std::vector<uint8_t> frame;
    size_t at = 2, scan = 0;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xDA) {
            scan = at;
            break;
        }
        if (marker == 0xDB) tables.insert(tables.end(), jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length);
        if (marker == 0xC0) frame.assign(jpeg.begin() + at, jpeg.begin() + at + 2 + length);
        at += 2 + length;
    }
    if (!scan || tables.size() != 134 || frame.empty()) return false;
    field->assign({0xFF, 0xD8});
    field->insert(field->end(), kIdentity, kIdentity + sizeof kIdentity);
    field->insert(field->end(), tables.begin(), tables.end());
    field->insert(field->end(), frame.begin(), frame.end());
    field->insert(field->end(), jpeg.begin() + scan, jpeg.end());
    return true;
}

LRESULT Compress(ICCOMPRESS* c)
{
    if (LayoutOf(c->lpbiInput) == Layout::Unknown) return kBadFormat;
    const int quality = int(c->dwQuality / 100) < 1 ? 1 : int(c->dwQuality / 100) > 100 ? 100 : int(c->dwQuality / 100);
    std::vector<uint8_t> jpeg, field;
    if (!EncodeJpeg(c->lpbiInput, static_cast<const uint8_t*>(c->lpInput), quality, &jpeg)) return kFailed;
    if (!ToBoardLayout(jpeg, &field)) return kFailed;
    // The output description's size on entry is the room the caller has.
    if (field.size() > c->lpbiOutput->biSizeImage) return kNoRoom;
    std::memcpy(c->lpOutput, field.data(), field.size());
    c->lpbiOutput->biSizeImage = DWORD(field.size());
    return 0;
}

LRESULT Decompress(const ICDECOMPRESS* d)
{
    const Layout layout = LayoutOf(d->lpbiOutput);
    if (layout == Layout::Unknown || d->lpbiInput->biCompression != kMjpg) return kBadFormat;
    jpeg_decompress_struct info{};
    ErrorExit error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    const JDIMENSION width = JDIMENSION(d->lpbiOutput->biWidth);
    const JDIMENSION height = JDIMENSION(d->lpbiOutput->biHeight < 0 ? -d->lpbiOutput->biHeight : d->lpbiOutput->biHeight);
    std::vector<uint8_t> row;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return kFailed;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, static_cast<const unsigned char*>(d->lpInput), d->lpbiInput->biSizeImage);
    jpeg_read_header(&info, TRUE);
    const bool yuv = layout == Layout::Uyvy || layout == Layout::Yuy2;
    info.out_color_space = yuv ? JCS_YCbCr : layout == Layout::Bgra ? JCS_EXT_BGRA : JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height > height) {
        jpeg_destroy_decompress(&info);
        return kBadFormat;
    }
    row.resize(size_t(width) * info.output_components);
    const size_t stride = size_t(width) * (d->lpbiOutput->biBitCount / 8);
    auto* out = static_cast<uint8_t*>(d->lpOutput);
    const Group422 g = GroupOf(layout);
    while (info.output_scanline < info.output_height) {
        uint8_t* line = out + stride * info.output_scanline;
        JSAMPROW rows[1] = {yuv ? row.data() : line};
        jpeg_read_scanlines(&info, rows, 1);
        if (!yuv) continue;
        for (JDIMENSION x = 0; x + 1 < width; x += 2) {
            const uint8_t* p = row.data() + x * 3;
            uint8_t* group = line + x * 2;
            group[g.y0] = p[0];
            group[g.cb] = uint8_t((p[1] + p[4] + 1) / 2);
            group[g.cr] = uint8_t((p[2] + p[5] + 1) / 2);
            group[g.y1] = p[3];
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 0;
}

}  // namespace

CODEC_EXPORT LRESULT ZAR_STDCALL DriverProc(DWORD_PTR id, HDRVR, UINT message, LPARAM p1, LPARAM p2)
{
    auto* codec = reinterpret_cast<Codec*>(id);
    switch (message) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE: return 1;
    case DRV_OPEN: {
        const auto* open = reinterpret_cast<const ICOPEN*>(p2);
        if (!open) return 1;  // opened for configuration only
        if (open->fccType != ICTYPE_VIDEO || open->fccHandler != kMjpg) return 0;
        Codec* made = new (std::nothrow) Codec;
        if (made) made->mode = open->dwFlags;
        return LRESULT(made);
    }
    case DRV_CLOSE:
        delete codec;
        return 1;
    case ICM_SETSTATE: return p1 && p2 >= kStateBytes ? kStateBytes : 0;
    case ICM_COMPRESS_BEGIN:
        return LayoutOf(reinterpret_cast<const BITMAPINFOHEADER*>(p1)) == Layout::Unknown ? kBadFormat : 0;
    case ICM_COMPRESS: return codec && p1 ? Compress(reinterpret_cast<ICCOMPRESS*>(p1)) : kFailed;
    case ICM_DECOMPRESS_BEGIN:
        return LayoutOf(reinterpret_cast<const BITMAPINFOHEADER*>(p2)) == Layout::Unknown ? kBadFormat : 0;
    case ICM_DECOMPRESS: return codec && p1 ? Decompress(reinterpret_cast<const ICDECOMPRESS*>(p1)) : kFailed;
    case ICM_COMPRESS_END:
    case ICM_DECOMPRESS_END: return 0;
    default: return 0;
    }
}
