// Graphics files: the reader base of the images the graphics loader and the
// graphics items take from files (Windows bitmaps, title files, plug-in
// images), the factory that picks a reader by the name's extension, and the
// line cache through which scrolls stream tall images a few lines at a time.
//
// Images are 32 bits a pixel once loaded. "Lines" count the picture from its
// top (display order); a reader stores its rows top-down or bottom-up
// (IsTopDown), and its ReadLines takes byte offsets in that stored order.
// Every size is computed in 64 bits: a reader refuses an image whose pixels
// would not fit in 32 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/user.h"

class CBoardConnection;

#pragma pack(push, 1)
struct GfxBitmapFileHeader {
    uint16_t type;  // "BM"
    uint32_t size;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t pixelOffset;
};
#pragma pack(pop)
static_assert(sizeof(GfxBitmapFileHeader) == 14);

// What a graphics file is for (GetUse, FitsUse).
enum : uint32_t { kGfxUseStill = 1, kGfxUseScroll = 2, kGfxUseCrawl = 3 };
// Which reader (slot 9).
enum : uint32_t { kGfxReaderBitmap = 0, kGfxReaderPlugin = 1, kGfxReaderTitle = 2 };

// The largest image any reader takes: its pixels fit in 32 bits, the sizes
// the board and the bitmap headers carry.
inline constexpr uint64_t kGfxMaxImageBytes = 0xFFFFFFFFu;

class CGfxFile {
public:
    enum State : uint32_t { kEmpty = 0, kHeaderRead = 1, kLoaded = 2 };
    enum CacheMode : uint32_t { kCacheNone = 0, kCacheRing = 1, kCacheWindow = 2 };
    // The direction lines are streamed in: from the top down, or from the
    // bottom up.
    enum Direction : uint32_t { kFromTop = 0, kFromBottom = 1 };

    // 'activeLines': the board's active lines per frame (L).
    CGfxFile(std::string name, uint32_t activeLines);
    virtual ~CGfxFile();
    CGfxFile(const CGfxFile&) = delete;
    CGfxFile& operator=(const CGfxFile&) = delete;

    virtual bool Open() = 0;
    virtual void Close() = 0;
    // The whole image into memory, 32 bits a pixel: state 2.
    virtual bool LoadImage() = 0;
    virtual bool ReadHeader(bool keepOpen) = 0;
    virtual bool GetUse(uint32_t* use, bool keepOpen) = 0;
    // 'bytes' bytes at 'offset' into the stored rows.
    virtual bool ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset) = 0;
    virtual bool IsTopDown() const = 0;
    // The line cache's buffer order: true, its lines bottom-up (the order a
    // bitmap is handed to the board); false, top-down.
    virtual bool CachesBottomUp() const = 0;
    virtual uint32_t ReaderKind() const = 0;

    // 1 when the header was read and the image fits the use on a board of
    // this file's active lines.
    bool FitsUse(uint32_t use) const;

    // ---- The line cache ----
    // Window: the lines from 'line' to min(line + L + extra, height) held
    // in a buffer of 2L lines; a window that already holds them is kept,
    // else it starts at 'line' (exact) or a margin above it.
    bool PrepareWindow(uint32_t direction, uint32_t line, bool exact, uint32_t extraLines);
    // The first and end line the window holds.
    uint32_t WindowFirst() const { return m_windowFirst; }
    uint32_t WindowEnd() const { return m_windowEnd; }
    // The address of the block of lines first … first + count − 1 in the
    // buffer (its lowest line first when the cache is bottom-up); null when
    // the window does not hold them all.
    const uint8_t* WindowLines(uint32_t first, uint32_t count) const;

    // Ring: lines streamed in 'direction' (the k-th streamed line is the
    // image's line k from the top or the bottom) in a ring of 6L lines;
    // the first 'lines' are read at once.
    bool StartRing(uint32_t direction, uint32_t lines);
    // Wants 'lines' more streamed lines and reads what is missing; a ring
    // never holds more than its size, so lines older than that are dropped.
    bool AdvanceRing(uint32_t lines);
    uint64_t RingWanted() const { return m_wanted; }
    uint64_t RingLoaded() const { return m_loaded; }
    // The address of streamed lines first … first + count − 1 within the
    // ring: null when not all loaded, or when the range would wrap.
    const uint8_t* RingLines(uint64_t first, uint32_t count) const;

    // Whether the blocks the cache hands out (WindowLines, RingLines) lie
    // bottom line first: the window by the reader's buffer order; the ring
    // in the order it streams, so bottom line first when it streams from
    // the bottom.
    bool CachedLinesBottomUp() const
    {
        return m_cacheMode == kCacheRing ? m_direction == kFromBottom : CachesBottomUp();
    }

    uint32_t RingLinesSize() const { return 6 * m_activeLines; }
    uint32_t WindowLinesSize() const { return 2 * m_activeLines; }

    State GetState() const { return m_state; }
    const std::string& Name() const { return m_name; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    uint32_t BitsPerPixel() const { return m_bitsPerPixel; }
    uint32_t Stride() const { return m_stride; }
    const uint8_t* FirstLine() const { return m_image.data(); }
    uint64_t ImageBytes() const { return uint64_t(m_stride) * m_height; }
    // The bitmap headers every reader fills: width, height, planes 1, bits
    // per pixel, no compression and the image's byte size.
    const GfxBitmapFileHeader& FileHeader() const { return m_fileHeader; }
    const BITMAPINFOHEADER& InfoHeader() const { return m_infoHeader; }
    uint32_t ActiveLines() const { return m_activeLines; }
    CacheMode GetCacheMode() const { return m_cacheMode; }

protected:
    // Sets width, height, bits and stride and fills the headers: false
    // (nothing changed) for a size that is not positive or whose pixels
    // do not fit in 32 bits.
    bool SetGeometry(uint64_t width, uint64_t height, uint32_t bits, uint64_t stride);
    // Frees the loaded image (state back to header read when one was).
    void ReleaseImage();

    std::string m_name;
    State m_state = kEmpty;
    uint32_t m_width = 0, m_height = 0, m_bitsPerPixel = 0, m_stride = 0;
    std::vector<uint8_t> m_image;
    GfxBitmapFileHeader m_fileHeader{};
    BITMAPINFOHEADER m_infoHeader{};

private:
    // Image line 'line' (from the top) into 'destination': one ReadLines.
    bool ReadImageLine(uint32_t line, uint8_t* destination);
    // The image line (from the top) of streamed line k.
    uint32_t StreamedLine(uint64_t k) const;

    const uint32_t m_activeLines;
    CacheMode m_cacheMode = kCacheNone;
    std::vector<uint8_t> m_cache;
    uint32_t m_direction = kFromTop;
    uint32_t m_windowFirst = 0, m_windowEnd = 0;
    uint32_t m_margin = 0;
    uint64_t m_loaded = 0, m_wanted = 0;
};

// The holder of a graphics file: owns the reader and keeps its name.
struct CGfxFileHolder {
    std::unique_ptr<CGfxFile> file;
    std::string name;
};

// The reader for 'name' by its extension (after the last '.', upper-cased):
// "BMP" the bitmap reader; an extension of the image-reader library's (when
// it loads) the plug-in reader; "KVT" the title reader (when the title
// library loads). The holder's earlier reader is destroyed first; 1 with
// the new one in the holder (its header read), 0 when no reader takes the
// name or reads its header.
int OpenGraphicsFile(const CBoardConnection& connection, const char* name, CGfxFileHolder* holder);
int OpenGraphicsFile(uint32_t activeLines, uint32_t standard, const char* name, CGfxFileHolder* holder);
