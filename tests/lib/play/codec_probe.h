// A test codec library for the codec loader and the M-JPEG wrappers: it
// records what it is sent, and its answers and output sizes are set by the
// test through the block CodecProbe() returns.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vfw/vfw_codec.h"

struct CodecProbeState {
    // What the codec saw.
    std::vector<UINT> messages;
    ICOPEN open{};
    std::vector<DWORD> qualities;      // of each ICM_COMPRESS
    std::vector<DWORD> outputRooms;    // the output description's size on entry to ICM_COMPRESS
    BITMAPINFOHEADER compressIn{}, compressOut{}, decompressIn{}, decompressOut{};
    // How it answers.
    LRESULT setStateAnswer = 16;
    LRESULT compressAnswer = 0;
    LRESULT decompressBeginAnswer = 0;
    LRESULT decompressAnswer = 0;
    // The output size of each ICM_COMPRESS by quality, from the test.
    DWORD (*sizeForQuality)(DWORD quality) = nullptr;
    uint8_t trailingFF = 0;  // 0xFF bytes that end each output

    void Reset() { *this = CodecProbeState{}; }
};

// DRV_OPEN answers 0 when the open block's flags are this.
inline constexpr DWORD kProbeRefusedFlags = 0xDEAD;

using CodecProbeAccessor = CodecProbeState* (*)();
