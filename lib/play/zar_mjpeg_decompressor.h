// One board JPEG field into uncompressed lines through the first outside
// M-JPEG codec, opened when the object is built and kept open for its life.
#pragma once

#include <cstdint>
#include <memory>

#include "zar_codec_driver.h"

class CMjpegDecompressor {
public:
    // Opens the codec (null: the first M-JPEG codec library).
    explicit CMjpegDecompressor(const char* libraryName = nullptr);
    ~CMjpegDecompressor();
    CMjpegDecompressor(const CMjpegDecompressor&) = delete;
    CMjpegDecompressor& operator=(const CMjpegDecompressor&) = delete;

    bool IsOpen() const { return m_opened != 0; }

    // The field's 720 x 248 (525 lines) or 720 x 288 (625 lines) pixels in
    // the format (a FOURCC) to the destination: 0; -1 when the codec is not
    // open or refuses the field; 0x80070057 for an unknown format.
    int32_t DecompressFrame(DWORD format, bool lines625, uint32_t jpegUnits, const void* jpeg, void* destination);

private:
    uint32_t m_opened = 0;
    std::unique_ptr<CCodecDriver> m_driver;
};
