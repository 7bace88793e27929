/*
 * Implements the reader base shared by every graphics file, plus the factory that picks a reader
 * by extension and reads its header. A reader's SetGeometry fills the sizes and bitmap headers.
 * Its line cache then serves lines in one of two modes that share one buffer: a window of 2L
 * lines, or a ring of 6L lines. A refill takes each line from the loaded image when memory holds
 * it, else from the file through ReadLines. When it has to open the file, it closes the file again
 * before returning.
 */
#include "zar_gfx_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "lib/core/zar_connection.h"
#include "zar_dib_file.h"
#include "zar_kvt_file.h"
#include "zar_vii_file.h"

namespace {

// FitsUse's limits: a crawl is at least 880 pixels wide and at most 256 lines tall; stills and
// scrolls are exactly 720 wide.
constexpr uint32_t kCrawlMinWidth = 880;
constexpr uint32_t kCrawlMaxHeight = 256;
constexpr uint32_t kFrameWidth = 720;
// 54 bytes: the 14-byte file header plus the 40-byte info header, also used as the pixel offset.
constexpr uint64_t kHeadersBytes = sizeof(GfxBitmapFileHeader) + sizeof(BITMAPINFOHEADER);

// A buffer of 'bytes' bytes, or false when it cannot be had (a size past
// the address space included).
bool Allocate(std::vector<uint8_t>* buffer, uint64_t bytes)
{
    // Refusing zero here also makes a cache of zero active lines fail, before any allocation.
    if (bytes == 0 || bytes > kGfxMaxImageBytes || bytes > buffer->max_size()) return false;
    try {
        buffer->assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        buffer->clear();
        return false;
    }
    return true;
}

}  // namespace

CGfxFile::CGfxFile(std::string name, uint32_t activeLines) : m_name(std::move(name)), m_activeLines(activeLines) {}

CGfxFile::~CGfxFile() = default;

bool CGfxFile::SetGeometry(uint64_t width, uint64_t height, uint32_t bits, uint64_t stride)
{
    // Whatever its depth now, a loaded image has 4 bytes a pixel: that size
    // and the stored one must both fit beside the bitmap headers.
    const uint64_t limit = kGfxMaxImageBytes - kHeadersBytes;
    // All checks run before any member is written, so a refused size leaves the file as it was.
    // For 720x576 at 24 bits with stride 2160, the stride test is 2160 >= 720*3, and 720*576*4 =
    // 1,658,880 bytes.
    if (width == 0 || height == 0 || width > limit || height > limit || stride < width * (bits / 8) ||
        width * height * 4 > limit || stride * height > limit)
        return false;
    m_width = uint32_t(width);
    m_height = uint32_t(height);
    m_bitsPerPixel = bits;
    m_stride = uint32_t(stride);
    m_fileHeader = {};
    m_fileHeader.type = 0x4D42;  // "BM"
    m_fileHeader.pixelOffset = uint32_t(kHeadersBytes);
    // stride*height was bounded above, so this sum fits 32 bits.
    m_fileHeader.size = uint32_t(kHeadersBytes + stride * height);
    m_infoHeader = {};
    m_infoHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_infoHeader.biWidth = LONG(m_width);
    m_infoHeader.biHeight = LONG(m_height);
    m_infoHeader.biPlanes = 1;
    m_infoHeader.biBitCount = WORD(bits);
    m_infoHeader.biCompression = BI_RGB;
    m_infoHeader.biSizeImage = uint32_t(stride * height);
    return true;
}

void CGfxFile::ReleaseImage()
{
    // Swapping with an empty vector frees the capacity too, not just the contents.
    std::vector<uint8_t>().swap(m_image);
    if (m_state == kLoaded) m_state = kHeaderRead;
}

bool CGfxFile::FitsUse(uint32_t use) const
{
    if (m_state == kEmpty) return false;
    const uint64_t lines = m_activeLines;
    switch (use) {
    case kGfxUseStill:
        // With L = 576, a still must be 720x576 and a scroll 720 wide with an even height of at
        // least 1152. Any other use value fits.
        return m_width == kFrameWidth && m_height == lines && m_height % 2 == 0;
    case kGfxUseScroll:
        return m_width == kFrameWidth && m_height >= 2 * lines && m_height % 2 == 0;
    case kGfxUseCrawl:
        return m_width >= kCrawlMinWidth && m_height <= kCrawlMaxHeight;
    default:
        return true;
    }
}

// ---- The line cache ----

bool CGfxFile::ReadImageLine(uint32_t line, uint8_t* destination)
{
    if (line >= m_height) return false;
    const uint64_t row = IsTopDown() ? line : m_height - 1 - line;
    // A loaded image answers from memory: its stride may no longer be the
    // stored one (a 24-bit bitmap is held at 32 bits).
    if (m_state == kLoaded && m_image.size() >= (row + 1) * m_stride) {
        std::memcpy(destination, m_image.data() + row * m_stride, m_stride);
        return true;
    }
    return ReadLines(destination, m_stride, row * m_stride);
}

bool CGfxFile::PrepareWindow(uint32_t direction, uint32_t line, bool exact, uint32_t extraLines)
{
    if (m_state == kEmpty || line >= m_height || m_activeLines == 0) return false;
    const uint64_t size = WindowLinesSize();
    // The first window call sizes the buffer at 2L lines, so with L = 576 the margin is
    // (1152-576)/2 = 288.
    if (m_cacheMode != kCacheWindow) {
        if (!Allocate(&m_cache, uint64_t(m_stride) * size)) return false;
        m_cacheMode = kCacheWindow;
        m_margin = uint32_t((size - m_activeLines) / 2);
        m_windowFirst = m_windowEnd = 0;
    }
    m_direction = direction;
    const uint64_t wantedEnd = std::min<uint64_t>(uint64_t(line) + m_activeLines + extraLines, m_height);
    // The window is kept when it already covers line through wantedEnd, and nothing is read.
    if (m_windowEnd > m_windowFirst && m_windowFirst <= line && m_windowEnd >= wantedEnd) return true;
    const uint32_t first = exact ? line : line > m_margin ? line - m_margin : 0;
    const auto end = uint32_t(std::min<uint64_t>(first + size, m_height));
    // The window is emptied first, so a failed read leaves it holding nothing rather than a mix.
    m_windowFirst = m_windowEnd = 0;
    bool good = m_state == kLoaded || Open();
    for (uint32_t n = first; good && n < end; ++n) {
        const uint32_t slot = CachesBottomUp() ? end - 1 - n : n - first;
        good = ReadImageLine(n, m_cache.data() + uint64_t(slot) * m_stride);
    }
    Close();
    if (!good) return false;
    m_windowFirst = first;
    m_windowEnd = end;
    return true;
}

const uint8_t* CGfxFile::WindowLines(uint32_t first, uint32_t count) const
{
    if (m_cacheMode != kCacheWindow || count == 0 || first < m_windowFirst || first > m_windowEnd ||
        count > m_windowEnd - first)
        return nullptr;
    // A bottom-up block starts at the slot of its last line, first+count-1, which is
    // windowEnd-(first+count).
    const uint32_t slot = CachesBottomUp() ? m_windowEnd - (first + count) : first - m_windowFirst;
    return m_cache.data() + uint64_t(slot) * m_stride;
}

uint32_t CGfxFile::StreamedLine(uint64_t k) const
{
    return m_direction == kFromBottom ? uint32_t(m_height - 1 - k) : uint32_t(k);
}

bool CGfxFile::StartRing(uint32_t direction, uint32_t lines)
{
    if (m_state == kEmpty || m_activeLines == 0) return false;
    if (m_cacheMode != kCacheRing) {
        if (!Allocate(&m_cache, uint64_t(m_stride) * RingLinesSize())) return false;
        m_cacheMode = kCacheRing;
    }
    m_direction = direction;
    m_loaded = m_wanted = 0;
    return AdvanceRing(lines);
}

bool CGfxFile::AdvanceRing(uint32_t lines)
{
    if (m_cacheMode != kCacheRing) return false;
    const uint64_t size = RingLinesSize();
    m_wanted = std::min<uint64_t>(m_wanted + lines, m_height);
    // With a ring of 3456 lines, wanting 5000 from empty skips to loaded 1544, so only the last
    // 3456 are read.
    if (m_wanted - m_loaded > size) m_loaded = m_wanted - size;
    if (m_loaded == m_wanted) return true;
    bool good = m_state == kLoaded || Open();
    for (; good && m_loaded < m_wanted; ++m_loaded)
        good = ReadImageLine(StreamedLine(m_loaded), m_cache.data() + (m_loaded % size) * m_stride);
    Close();
    return good;
}

const uint8_t* CGfxFile::RingLines(uint64_t first, uint32_t count) const
{
    const uint64_t size = RingLinesSize();
    const uint64_t oldest = m_loaded > size ? m_loaded - size : 0;
    if (m_cacheMode != kCacheRing || count == 0 || first < oldest || first + count > m_loaded) return nullptr;
    const uint64_t slot = first % size;
    // A range that crosses the buffer's end is refused. With size 3456, first 3450 and count 10
    // gives null.
    if (slot + count > size) return nullptr;
    return m_cache.data() + slot * m_stride;
}

// ---- The factory ----

int OpenGraphicsFile(uint32_t activeLines, uint32_t standard, const char* name, CGfxFileHolder* holder)
{
    if (!holder) return 0;
    // The holder is emptied before any check, so every failure below leaves it empty.
    holder->file.reset();
    holder->name.clear();
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot) return 0;
    std::string extension;
    for (const char* c = dot + 1; *c; ++c) extension += char(std::toupper(static_cast<unsigned char>(*c)));
    std::unique_ptr<CGfxFile> file;
    // Extensions are tested in this order, so "BMP" always gets the bitmap reader even if the
    // plug-in also takes it.
    if (extension == "BMP")
        file = std::make_unique<CDibFile>(name, activeLines);
    else if (ImagePluginTakesExtension(extension))
        file = std::make_unique<CViiFile>(name, activeLines, standard);
    else if (extension == "KVT" && TitleLibraryReady())
        file = std::make_unique<CKvtFile>(name, activeLines);
    if (!file || !file->ReadHeader(false)) return 0;
    holder->file = std::move(file);
    holder->name = name;
    return 1;
}

int OpenGraphicsFile(const CBoardConnection& connection, const char* name, CGfxFileHolder* holder)
{
    // With no shared area, the result is 0 and the holder is left untouched.
    if (!connection.m_pShared) return 0;
    return OpenGraphicsFile(connection.m_pShared->FrameLines, connection.m_pShared->Standard, name, holder);
}
