// The installable-codec interface of Video for Windows as a codec library
// and its caller see it: the library's DriverProc entry (standard calling
// convention), the open block, the compress and decompress records and the
// messages. Records are laid out as on the 32-bit system.
#pragma once

#include <cstdint>

#include "../gdi/gdi.h"
#include "../winmm/mmddk.h"

#if defined(__i386__)
#define ZAR_STDCALL __attribute__((stdcall))
#else
#define ZAR_STDCALL
#endif

constexpr DWORD ZarFourCC(char a, char b, char c, char d)
{
    return DWORD(uint8_t(a)) | DWORD(uint8_t(b)) << 8 | DWORD(uint8_t(c)) << 16 | DWORD(uint8_t(d)) << 24;
}

// The codec library's entry point, found by the name "DriverProc".
using CODEC_DRIVERPROC = LRESULT(ZAR_STDCALL*)(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM parameter1,
                                               LPARAM parameter2);

// Sent with DRV_OPEN as its second parameter.
struct ICOPEN {
    DWORD dwSize;      // 36
    DWORD fccType;     // "vidc"
    DWORD fccHandler;  // the codec's four-character code
    DWORD dwVersion;
    DWORD dwFlags;     // ICMODE_COMPRESS or ICMODE_DECOMPRESS
    LRESULT dwError;
    LPVOID pV1Reserved;
    LPVOID pV2Reserved;
    DWORD dnDevNode;
};

struct ICCOMPRESS {
    DWORD dwFlags;  // ICCOMPRESS_KEYFRAME
    BITMAPINFOHEADER* lpbiOutput;
    LPVOID lpOutput;
    BITMAPINFOHEADER* lpbiInput;
    LPVOID lpInput;
    LPDWORD lpckid;
    LPDWORD lpdwFlags;
    LONG lFrameNum;
    DWORD dwFrameSize;
    DWORD dwQuality;  // 0..10000
    BITMAPINFOHEADER* lpbiPrev;
    LPVOID lpPrev;
};

struct ICDECOMPRESS {
    DWORD dwFlags;
    BITMAPINFOHEADER* lpbiInput;
    LPVOID lpInput;
    BITMAPINFOHEADER* lpbiOutput;
    LPVOID lpOutput;
    DWORD ckid;
};

#if defined(__i386__)
static_assert(sizeof(ICOPEN) == 36);
static_assert(sizeof(ICCOMPRESS) == 48);
static_assert(sizeof(ICDECOMPRESS) == 24);
#endif

enum : DWORD {
    ICMODE_COMPRESS = 1,
    ICMODE_DECOMPRESS = 2,
    ICCOMPRESS_KEYFRAME = 1,
    ICTYPE_VIDEO = ZarFourCC('v', 'i', 'd', 'c'),
};

enum : UINT {
    ICM_COMPRESS_BEGIN = 0x4007,    // input and output descriptions
    ICM_COMPRESS = 0x4008,          // ICCOMPRESS and its size
    ICM_COMPRESS_END = 0x4009,
    ICM_DECOMPRESS_BEGIN = 0x400C,  // input and output descriptions
    ICM_DECOMPRESS = 0x400D,        // ICDECOMPRESS and its size
    ICM_DECOMPRESS_END = 0x400E,
    ICM_SETSTATE = 0x5001,          // state block and its size; answers the bytes taken
};
