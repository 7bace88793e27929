// One field of board lines into a self-contained board JPEG field through
// an outside M-JPEG codec, with the quality adjusted so that the field fits
// a byte budget. The codec is opened for each call and released at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zar_codec_driver.h"

class CMjpegCompressor {
public:
    // Where the codec's own output starts in the destination, and the bytes
    // the rewritten header takes before the codec's frame header.
    static constexpr uint32_t kCodecOutputOffset = 414;
    static constexpr uint32_t kFrameHeaderOffset = 574;
    static constexpr uint32_t kMaxQuality = 10000;

    // The codec libraries of codec choice 0 and of any other choice (null:
    // the two outside M-JPEG codec libraries).
    explicit CMjpegCompressor(const char* first = nullptr, const char* second = nullptr);
    ~CMjpegCompressor();
    CMjpegCompressor(const CMjpegCompressor&) = delete;
    CMjpegCompressor& operator=(const CMjpegCompressor&) = delete;

    // Compresses the source lines (format: a FOURCC) of a 720 x 248 (525
    // lines) or 720 x 288 (625 lines) field into the destination, which has
    // room for capacity bytes. size: the byte budget in, the field's length
    // out. quality: the running quality (1..10000) the caller keeps from
    // field to field; with rate control off the one pass runs at
    // fixedQuality. 0; -1 when the codec cannot be opened or configured,
    // refuses the field, or its output would not fit the destination or is
    // not laid out as a board field; 0x80070057 for an unknown format.
    int32_t CompressFrames(bool lines625, bool rateControl, uint32_t codec, DWORD format, uint32_t* quality,
                           uint32_t fixedQuality, const void* source, void* destination, uint32_t capacity,
                           uint32_t* size);

private:
    int32_t OpenCodec(uint32_t codec);
    void ReleaseCodec();

    std::string m_first, m_second;
    std::unique_ptr<CCodecDriver> m_driver;
};
