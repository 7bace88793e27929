// Plug-in images as graphics files, read through the outside image-reader
// library "intsrc.dll" (the extensions ICG, VIC, VIS and VII). Its
// information block (52 bytes): +0 = 2 and +4 = 52 set before intOpen, the
// rest cleared; intOpen fills +12 kind (2 still, 3 crawl, 4 scroll), +24
// image bytes, +28 width, +32 height, +36 a value handed back to
// intReadData, +40 lines per read. Pixels are 32 bits, rows top line first.
//
// What the library hands back is checked before it is used: the kind, a
// positive size, an image size of exactly width x height x 4 (64 bits) and
// a positive read size; every read names a buffer that holds it.
#pragma once

#include <string>

#include "zar_gfx_file.h"

class CViiFile : public CGfxFile {
public:
    // 'standard': 525 or 625 (a 625-line board reads a frame-multiple
    // image a frame at a time).
    CViiFile(std::string name, uint32_t activeLines, uint32_t standard);
    ~CViiFile() override;

    bool Open() override;
    void Close() override {}
    bool LoadImage() override;
    bool ReadHeader(bool keepOpen) override;
    bool GetUse(uint32_t* use, bool keepOpen) override;
    // Whole lines of a scroll image only.
    bool ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset) override;
    bool IsTopDown() const override { return true; }
    bool CachesBottomUp() const override { return true; }
    uint32_t ReaderKind() const override { return kGfxReaderPlugin; }

    uint32_t Kind() const { return m_kind; }
    uint32_t LinesPerRead() const { return m_linesPerRead; }

private:
    bool Read(uint8_t* destination, uint32_t first, uint32_t lines);

    const uint32_t m_standard;
    void* m_plugin = nullptr;
    uint32_t m_kind = 0;
    uint32_t m_key = 0;
    uint32_t m_linesPerRead = 0;
};

// Loads "intsrc.dll" from 'folder', else by the system's search; reads its
// file version and binds intOpen, intReadData and intClose: 1, or 0.
int LoadImagePluginLibrary(const char* folder);
// True when the image-reader library is bound (loaded at the first ask)
// and takes the extension (upper case, without its dot).
bool ImagePluginTakesExtension(const std::string& extension);
void ImagePluginVersion(uint32_t version[2]);
