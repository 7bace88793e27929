// Clip data for tests and benchmarks that play clips on a simulated board:
// compressed fields of the board's layout drawn from a luma profile, fields
// that carry their own number in three bands, and a clip file with a fill
// stream only, written as an application would write one to a volume.
#pragma once

#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/play/zar_clip_format.h"
#include "platform/win32/win32.h"
#include "sim/video_io.h"

namespace clipfields {

inline constexpr int kLines = 248;  // the field the codec programme describes at 525 lines

// A compressed field of the board's layout whose luma at column x is
// luma(x) on every line, with neutral chroma.
template <class Luma>
std::vector<uint8_t> CompressedField(Luma luma)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = 720;
    c.image_height = kLines;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, 75, TRUE);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.raw_data_in = TRUE;
    c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> y(720 * 8), chroma(360 * 8, 128);
    for (int line = 0; line < 8; ++line)
        for (int x = 0; x < 720; ++x) y[line * 720 + x] = luma(x);
    JSAMPROW ry[8], rc[8];
    for (int i = 0; i < 8; ++i) {
        ry[i] = &y[i * 720];
        rc[i] = &chroma[i * 360];
    }
    JSAMPARRAY planes[3] = {ry, rc, rc};
    while (c.next_scanline < c.image_height) jpeg_write_raw_data(&c, planes, 8);
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buffer, buffer + size);
    free(buffer);
    jpeg_destroy_compress(&c);
    return out;
}

// Field k numbered in three bands (k / 256, (k / 16) % 16, k % 16 from
// the left), each at luma 16 + 10 x its digit: 4,096 fields.
inline std::vector<uint8_t> WideNumberedField(uint32_t k)
{
    return CompressedField([k](int x) {
        const uint32_t digit = x < 240 ? k / 256 : x < 480 ? (k / 16) % 16 : k % 16;
        return uint8_t(16 + 10 * digit);
    });
}

// 'count' wide-numbered fields from number 'first' on.
inline std::vector<std::vector<uint8_t>> WideNumberedFields(uint32_t first, uint32_t count)
{
    std::vector<std::vector<uint8_t>> fields;
    for (uint32_t k = 0; k < count; ++k) fields.push_back(WideNumberedField(first + k));
    return fields;
}

// The number a wide-numbered field shows (as decoded onto the board's output).
inline int WideFieldNumber(const sim::VideoField& field)
{
    auto digit = [&field](int x) { return int(std::lround((field.Y()[100 * 720 + x] - 16) / 10.0)); };
    return digit(100) * 256 + digit(360) * 16 + digit(600);
}

// A clip file of the fields (an even count) with a fill stream only, each
// field padded to whole sectors; false when the file could not be written.
inline bool WriteClipFile(const char* path, const std::vector<std::vector<uint8_t>>& fields)
{
    const uint32_t frames = uint32_t(fields.size() / 2);
    uint64_t dataSectors = 0;
    std::vector<uint16_t> index(size_t(frames) * 4, 0);  // a field's sectors and its padding
    for (size_t f = 0; f < fields.size(); ++f) {
        index[f * 2] = uint16_t((fields[f].size() + kiv::kSector - 1) / kiv::kSector);
        dataSectors += index[f * 2];
    }
    const kiv::Layout layout = kiv::ComputeLayout(false, frames, dataSectors, 0);
    std::vector<uint8_t> bytes(size_t(layout.end), 0);
    std::memcpy(bytes.data(), "KIV0", 4);
    const uint32_t words[] = {kiv::kHeaderBytes, 4, uint32_t(layout.fillDataHeader)};
    std::memcpy(&bytes[4], words, sizeof words);
    kiv::WriteChunkHeader(&bytes[kiv::kInfoChunkOffset], kiv::kInfoChunkBytes, kiv::kInfo, 0);
    kiv::WriteFormatChunk(&bytes[kiv::kFillFormatOffset], 0, false, 0, frames);
    kiv::WriteChunkHeader(&bytes[layout.fillIndexHeader], layout.indexBytes + kiv::kChunkHeaderBytes, kiv::kIndex, 0);
    std::memcpy(&bytes[layout.fillIndexHeader + kiv::kChunkHeaderBytes], index.data(), index.size() * 2);
    kiv::WriteChunkHeader(&bytes[layout.fillDataHeader], kiv::kChunkHeaderBytes + dataSectors * kiv::kSector,
                          kiv::kData, 0);
    uint64_t at = layout.fillData;
    for (size_t f = 0; f < fields.size(); ++f) {
        std::memcpy(&bytes[at], fields[f].data(), fields[f].size());
        at += uint64_t(index[f * 2]) * kiv::kSector;
    }
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(h);
    return ok;
}

}  // namespace clipfields
