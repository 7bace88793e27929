// The test codec library of codec_probe.h. Built a second time without its
// DriverProc, as a library that is not a codec.
#include "codec_probe.h"

#include <cstring>

// Gives the two entry points C linkage and default visibility, so a loader can find CodecProbe and
// DriverProc by their plain names even in a build that hides other symbols.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The one block the whole library shares: DriverProc records into it and reads its answers from
// it, and CodecProbe hands the test a pointer to it.
CodecProbeState state;

}  // namespace

PROBE_EXPORT CodecProbeState* CodecProbe() { return &state; }

#ifndef CODEC_PROBE_WITHOUT_ENTRY
namespace {

// A field laid out as the board's codec writes one: 26 header bytes, a
// 134-byte quantisation-table segment, then the frame header.
void WriteField(uint8_t* out, DWORD size)
{
    // Every byte not set below stays 0x11, and each field starts with the two-byte marker. A field
    // shorter than 160 bytes gets nothing more, before its trailing 0xFF bytes.
    std::memset(out, 0x11, size);
    out[0] = 0xFF;
    out[1] = 0xD8;
    if (size >= 160) {
        // The segment runs from byte 26 to 159: these four marker and length bytes, then 130 table
        // bytes numbered 0 to 129.
        const uint8_t dqt[4] = {0xFF, 0xDB, 0x00, 0x84};
        std::memcpy(out + 26, dqt, 4);
        for (int i = 0; i < 130; ++i) out[30 + i] = uint8_t(i);
    }
    if (size >= 162) {
        out[160] = 0xFF;
        out[161] = 0xC0;
    }
    // The last trailingFF bytes become 0xFF, bounded by size. For example, size 20000 with
    // trailingFF 2 sets bytes 19998 and 19999.
    for (DWORD i = 0; i < state.trailingFF && i < size; ++i) out[size - 1 - i] = 0xFF;
}

}  // namespace

PROBE_EXPORT LRESULT ZAR_STDCALL DriverProc(DWORD_PTR, HDRVR, UINT message, LPARAM p1, LPARAM p2)
{
    // Every message is recorded before it is answered, so the test sees the full order of calls,
    // refused ones included.
    state.messages.push_back(message);
    switch (message) {
    case DRV_OPEN: {
        const auto* open = reinterpret_cast<const ICOPEN*>(p2);
        std::memcpy(&state.open, open, sizeof state.open);
        // A nonzero result is the opened driver's id. Flags equal to kProbeRefusedFlags make the
        // open fail with 0, after the block has still been copied.
        return open->dwFlags == kProbeRefusedFlags ? 0 : 0x5150;
    }
    case DRV_CLOSE: return 1;
    case ICM_SETSTATE: return state.setStateAnswer;
    case ICM_COMPRESS_BEGIN:
        state.compressIn = *reinterpret_cast<const BITMAPINFOHEADER*>(p1);
        state.compressOut = *reinterpret_cast<const BITMAPINFOHEADER*>(p2);
        return 0;
    case ICM_COMPRESS: {
        auto* c = reinterpret_cast<ICCOMPRESS*>(p1);
        // Quality and room are recorded before any answer, so they are kept even when
        // compressAnswer fails the call.
        state.qualities.push_back(c->dwQuality);
        state.outputRooms.push_back(c->lpbiOutput->biSizeImage);
        if (state.compressAnswer) return state.compressAnswer;
        const DWORD size = state.sizeForQuality ? state.sizeForQuality(c->dwQuality) : 20000;
        // With the default size of 20000 and a room of 16000, this returns -3 and writes nothing.
        if (size > c->lpbiOutput->biSizeImage) return -3;  // no room
        WriteField(static_cast<uint8_t*>(c->lpOutput), size);
        c->lpbiOutput->biSizeImage = size;
        return 0;
    }
    case ICM_DECOMPRESS_BEGIN:
        state.decompressIn = *reinterpret_cast<const BITMAPINFOHEADER*>(p1);
        state.decompressOut = *reinterpret_cast<const BITMAPINFOHEADER*>(p2);
        return state.decompressBeginAnswer;
    case ICM_DECOMPRESS: {
        const auto* d = reinterpret_cast<const ICDECOMPRESS*>(p1);
        // Only a successful answer fills the output, with two bytes per pixel of width times
        // height. A failing answer leaves it as it was.
        if (!state.decompressAnswer)
            std::memset(d->lpOutput, 0x42, size_t(d->lpbiOutput->biWidth) * d->lpbiOutput->biHeight * 2);
        return state.decompressAnswer;
    }
    default: return 0;
    }
}
#endif
