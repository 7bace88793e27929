// Title files as graphics files, read through the outside title library
// "KivTitle.dll". Its information block (36 bytes, filled by KvtOpen): +12
// kind (1 still, 2 scroll, 3 crawl), +20 image bytes, +24 width, +28
// height. Pixels are 32 bits; rows are handed bottom line first.
//
// What the library hands back is checked before it is used (a fault inside
// it cannot be caught in this process): the kind, a positive size, and an
// image size of exactly width x height x 4, computed in 64 bits; reads go
// into buffers the library is told the size of.
#pragma once

#include <string>

#include "zar_gfx_file.h"

class CKvtFile : public CGfxFile {
public:
    CKvtFile(std::string name, uint32_t activeLines);
    ~CKvtFile() override;

    bool Open() override;
    void Close() override;
    bool LoadImage() override;
    bool ReadHeader(bool keepOpen) override;
    bool GetUse(uint32_t* use, bool keepOpen) override;
    // Whole lines of a scroll title only.
    bool ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset) override;
    bool IsTopDown() const override { return false; }
    bool CachesBottomUp() const override { return false; }
    uint32_t ReaderKind() const override { return kGfxReaderTitle; }

    uint32_t Kind() const { return m_kind; }

private:
    // 'lines' lines from line 'first' (bottom line first) through KvtRead.
    bool Read(uint8_t* destination, uint32_t lines, uint32_t first);

    void* m_title = nullptr;
    uint32_t m_kind = 0;
};

// Loads "KivTitle.dll" from 'folder', else from the system directory,
// reads its file version and binds KvtQuery, KvtOpen, KvtRead and
// KvtClose: 1, or 0 when the library cannot be loaded or lacks one of them.
int LoadKvtLibrary(const char* folder);
// True once the title library is bound (loaded at the first ask, from the
// library's own folder).
bool TitleLibraryReady();
// The title library's file version (MS, LS), 0 when not loaded.
void TitleLibraryVersion(uint32_t version[2]);
