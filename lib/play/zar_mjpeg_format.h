// What the M-JPEG codec wrappers share: the field geometry, the codec's
// state block and the image descriptions of the pixel formats they pass.
#pragma once

#include <cstdint>

#include "platform/vfw/vfw_codec.h"

namespace mjpeg {

inline constexpr LONG kFieldWidth = 720;
// The JPEG field is taller than a 525-line field's 243 active lines.
inline constexpr LONG FieldHeight(bool lines625) { return lines625 ? 288 : 248; }

inline constexpr DWORD kMjpg = ZarFourCC('M', 'J', 'P', 'G');
inline constexpr DWORD kUyvy = ZarFourCC('U', 'Y', 'V', 'Y');
inline constexpr DWORD kYuy2 = ZarFourCC('Y', 'U', 'Y', '2');
inline constexpr DWORD kBgra = ZarFourCC('B', 'G', 'R', 'A');
inline constexpr DWORD kBgr = 0x00524742;
inline constexpr DWORD kUyva = ZarFourCC('U', 'Y', 'V', 'A');

inline constexpr int32_t kUnknownFormat = int32_t(0x80070057);

// Sent with ICM_SETSTATE; the codec answers with the bytes it took (16).
struct CodecState {
    DWORD fourcc = kMjpg;
    DWORD setting = 8500;
    DWORD reserved[2] = {};
};
static_assert(sizeof(CodecState) == 16);

struct PixelFormat {
    WORD bitCount;
    DWORD compression;
    DWORD pixelBytes;
};

// False for a format the wrappers do not describe.
inline bool DescribeFormat(DWORD format, PixelFormat* out)
{
    switch (format) {
    case kUyvy: *out = {16, kUyvy, 2}; return true;
    case kYuy2: *out = {16, kYuy2, 2}; return true;
    case kBgra: *out = {32, 0, 4}; return true;
    case kBgr: *out = {24, 0, 3}; return true;
    // 4:4:4 with alpha: no caller passes it; described as 32-bit pixels.
    case kUyva: *out = {32, kUyva, 4}; return true;
    default: return false;
    }
}


}  // namespace mjpeg
