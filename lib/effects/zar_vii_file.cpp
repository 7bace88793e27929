/*
 * Reads plug-in images through an outside library that is bound once per process. The library
 * record is shared by every file and guarded by one mutex. CViiFile::Open passes an information
 * block to the library's open call, checks what comes back, and keeps the handle. LoadImage and
 * ReadLines then pull lines in reads no larger than the library allows. Every call into the
 * library runs guarded, so a fault inside it counts as a failure.
 */
#include "zar_vii_file.h"

#include <cstring>
#include <mutex>
#include <new>

#include "lib/core/zar_kept_until_unload.h"
#include "platform/win32/fault_guard.h"
#include "zar_gfx_libraries.h"

namespace {

constexpr uint32_t kBlockForm = 2;
constexpr uint32_t kBlockBytes = 52;
constexpr uint32_t kPixelFormat32 = 2;
enum : uint32_t { kKindStill = 2, kKindCrawl = 3, kKindScroll = 4 };

using IntOpenFn = void* (*)(const char* name, void* block);
using IntReadDataFn = int (*)(void* image, uint32_t kind, uint32_t first, void* destination, uint32_t stride,
                              uint32_t bytes, uint32_t key, uint32_t lines, uint32_t format);
using IntCloseFn = void (*)(void* image);

// 'asked' records that a load was tried, so a failed load is not repeated by PluginReady. 'module'
// is set only once all three entry points are bound.
struct PluginLibrary {
    std::mutex lock;
    bool asked = false;
    HMODULE module = nullptr;
    IntOpenFn open = nullptr;
    IntReadDataFn read = nullptr;
    IntCloseFn close = nullptr;
    uint32_t version[2] = {};
};

PluginLibrary& Library()
{
    // Kept until the library unloads. The plug-in library it loaded stays
    // loaded then: no library is freed from within an unload.
    static PluginLibrary* library = KeptUntilUnload(new PluginLibrary);
    return *library;
}

bool PluginReady()
{
    {
        PluginLibrary& l = Library();
        std::lock_guard<std::mutex> hold(l.lock);
        if (l.module) return true;
        if (l.asked) return false;
    }
    return LoadImagePluginLibrary(gfxlibraries::OwnFolder().c_str()) != 0;
}

// Each call into the image-reader library counts a fault inside it as the
// call's failure: no handle from an open, 0 from a read.
void* GuardedOpen(const char* name, uint8_t* block)
{
    const IntOpenFn open = Library().open;
    return w32::GuardedResult<void*>(nullptr, [&] { return open(name, block); });
}

void GuardedClose(void* image)
{
    const IntCloseFn close = Library().close;
    w32::RunGuarded([&] { close(image); });
}

// Reads four bytes through memcpy, so the offset needs no alignment. The bytes are taken in host
// order.
uint32_t Word(const uint8_t* block, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

}  // namespace

int LoadImagePluginLibrary(const char* folder)
{
    PluginLibrary& l = Library();
    std::lock_guard<std::mutex> hold(l.lock);
    // Set before the attempt, so a failure here also stops later automatic attempts.
    l.asked = true;
    if (l.module) return 1;
    HMODULE module = gfxlibraries::Load(folder, "intsrc.dll", false);
    if (!module) return 0;
    auto open = reinterpret_cast<IntOpenFn>(reinterpret_cast<void*>(GetProcAddress(module, "intOpen")));
    auto read = reinterpret_cast<IntReadDataFn>(reinterpret_cast<void*>(GetProcAddress(module, "intReadData")));
    auto close = reinterpret_cast<IntCloseFn>(reinterpret_cast<void*>(GetProcAddress(module, "intClose")));
    // All three entry points are needed. Otherwise the module is freed and 'module' stays null.
    if (!open || !read || !close) {
        FreeLibrary(module);
        return 0;
    }
    gfxlibraries::FileVersion(module, l.version);
    l.open = open;
    l.read = read;
    l.close = close;
    // Stored last, so a non-null module means every pointer above is set.
    l.module = module;
    return 1;
}

bool ImagePluginTakesExtension(const std::string& extension)
{
    // The four the library reads; asked only of a library that loads.
    const bool named = extension == "ICG" || extension == "VIC" || extension == "VIS" || extension == "VII";
    // Because of the short-circuit, the library is loaded only for one of these four extensions.
    return named && PluginReady();
}

void ImagePluginVersion(uint32_t version[2])
{
    PluginLibrary& l = Library();
    std::lock_guard<std::mutex> hold(l.lock);
    version[0] = l.version[0];
    version[1] = l.version[1];
}

CViiFile::CViiFile(std::string name, uint32_t activeLines, uint32_t standard)
    : CGfxFile(std::move(name), activeLines), m_standard(standard)
{
}

CViiFile::~CViiFile()
{
    if (m_plugin) GuardedClose(m_plugin);
}

bool CViiFile::Open()
{
    // Opening again reuses the handle that is already held.
    if (m_plugin) return true;
    if (!PluginReady()) return false;
    uint8_t block[kBlockBytes] = {};
    // The form and size words at +0 and +4 go in before the call; the rest of the block stays
    // zero.
    std::memcpy(block, &kBlockForm, 4);
    std::memcpy(block + 4, &kBlockBytes, 4);
    m_plugin = GuardedOpen(m_name.c_str(), block);
    if (!m_plugin) return false;
    const uint32_t kind = Word(block, 12), bytes = Word(block, 24);
    const uint64_t width = Word(block, 28), height = Word(block, 32);
    uint32_t linesPerRead = Word(block, 40);
    // Width and height are 64-bit, so the product cannot wrap. For example, 720 × 486 × 4 must
    // equal exactly 1,399,680 bytes. Any failure closes the handle and leaves the file unopened.
    if (kind < kKindStill || kind > kKindScroll || width * height * 4 != bytes || linesPerRead == 0 ||
        !SetGeometry(width, height, 32, width * 4)) {
        GuardedClose(m_plugin);
        m_plugin = nullptr;
        return false;
    }
    // A 625-line board reads an image of whole frames a frame at a time.
    const uint32_t lines = ActiveLines();
    // For example, with 288 active lines and a height of 864, each read covers 288 lines, whatever
    // the library proposed.
    if (m_standard == 625 && lines != 0 && height % lines == 0) linesPerRead = lines;
    m_kind = kind;
    m_key = Word(block, 36);
    m_linesPerRead = linesPerRead;
    return true;
}

bool CViiFile::ReadHeader(bool)
{
    if (!Open()) return false;
    // A file that is already loaded keeps its state.
    if (m_state == kEmpty) m_state = kHeaderRead;
    return true;
}

bool CViiFile::GetUse(uint32_t* use, bool keepOpen)
{
    if (m_state == kEmpty && !ReadHeader(keepOpen)) return false;
    uint32_t found;
    switch (m_kind) {
    case kKindStill: found = kGfxUseStill; break;
    case kKindScroll: found = kGfxUseScroll; break;
    case kKindCrawl: found = kGfxUseCrawl; break;
    default: return false;
    }
    if (use) *use = found;
    return true;
}

// Lines first … first + lines − 1 in reads of at most the library's size.
bool CViiFile::Read(uint8_t* destination, uint32_t first, uint32_t lines)
{
    // 100 lines with 40 per read go as 40, 40 and 20. A failed read returns at once, and lines
    // already written stay in the buffer.
    while (lines > 0) {
        const uint32_t n = lines < m_linesPerRead ? lines : m_linesPerRead;
        const uint64_t bytes = uint64_t(n) * m_stride;
        const IntReadDataFn read = Library().read;
        if (!w32::GuardedResult(0, [&] {
                return read(m_plugin, m_kind, first, destination, m_stride, uint32_t(bytes), m_key, n,
                            kPixelFormat32);
            }))
            return false;
        // The buffer advances by one stride per line, so rows are packed with no gap.
        destination += bytes;
        first += n;
        lines -= n;
    }
    return true;
}

bool CViiFile::LoadImage()
{
    // Any earlier image is dropped before opening and sizing the new one.
    ReleaseImage();
    if (!Open()) return false;
    try {
        m_image.assign(size_t(ImageBytes()), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // The swap gives back the vector's capacity, not just its size.
        std::vector<uint8_t>().swap(m_image);
        return false;
    }
    if (!Read(m_image.data(), 0, m_height)) {
        ReleaseImage();
        return false;
    }
    m_state = kLoaded;
    return true;
}

bool CViiFile::ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset)
{
    if (m_kind != kKindScroll || m_stride == 0 || bytes % m_stride || offset % m_stride || !Open()) return false;
    const uint64_t first = offset / m_stride, lines = bytes / m_stride;
    // Written as a subtraction so that first + lines cannot overflow.
    if (first > m_height || lines > m_height - first) return false;
    return Read(destination, uint32_t(first), uint32_t(lines));
}
