// Windows bitmaps as graphics files: uncompressed, one plane, 24 or 32 bits
// a pixel, with a 40-byte information header (or a longer one whose first
// 40 bytes say so) or the 12-byte core form; rows bottom-up, each padded to
// 4 bytes. A 24-bit image is loaded as 32 bits (alpha 255). Width and height
// must be positive (a top-down bitmap is refused).
#pragma once

#include "zar_gfx_file.h"

class CDibFile : public CGfxFile {
public:
    CDibFile(std::string name, uint32_t activeLines);
    ~CDibFile() override;

    bool Open() override;
    void Close() override;
    bool LoadImage() override;
    bool ReadHeader(bool keepOpen) override;
    bool GetUse(uint32_t* use, bool keepOpen) override;
    bool ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset) override;
    bool IsTopDown() const override { return false; }
    bool CachesBottomUp() const override { return true; }
    uint32_t ReaderKind() const override { return kGfxReaderBitmap; }

private:
    bool ReadAt(uint64_t offset, void* destination, uint32_t bytes);
    bool LoadPixels();
    uint64_t FileBytes();

    HANDLE m_file = INVALID_HANDLE_VALUE;
    uint32_t m_pixelOffset = 0;
};
