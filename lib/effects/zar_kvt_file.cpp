/*
 * Binds the outside title library once, under a lock, and reads title files through it as 32-bit
 * graphics files. Library() holds the one shared record of the bound entry points.
 * TitleLibraryReady loads at the first ask and remembers that it asked, so a failed load is not
 * tried again from there. CKvtFile opens a title into a handle and checks the information block
 * before taking its geometry; a bad block closes the handle again. It reads whole images or scroll
 * lines through guarded calls, so a fault inside the library counts as a failed call.
 */
#include "zar_kvt_file.h"

#include <cstring>
#include <mutex>
#include <new>

#include "lib/core/zar_kept_until_unload.h"
#include "platform/win32/fault_guard.h"
#include "zar_gfx_libraries.h"

namespace {

// Size of the block KvtOpen fills; Open reads words at offsets 12 to 28 within it.
constexpr uint32_t kBlockBytes = 36;
enum : uint32_t { kKindStill = 1, kKindScroll = 2, kKindCrawl = 3 };

using KvtQueryFn = int (*)(const char* extension);
using KvtOpenFn = void* (*)(const char* name, void* block);
using KvtReadFn = int (*)(void* title, void* destination, uint32_t width, uint32_t lines, uint32_t first);
using KvtCloseFn = void (*)(void* title);

struct TitleLibrary {
    std::mutex lock;
    // Set by every load attempt, whether it succeeds or not, so TitleLibraryReady does not retry
    // after a failure.
    bool asked = false;
    HMODULE module = nullptr;
    KvtQueryFn query = nullptr;
    KvtOpenFn open = nullptr;
    KvtReadFn read = nullptr;
    KvtCloseFn close = nullptr;
    // Filled only by a successful bind; it stays zero otherwise.
    uint32_t version[2] = {};
};

TitleLibrary& Library()
{
    // Kept until the library unloads. The title library it loaded stays
    // loaded then: no library is freed from within an unload.
    static TitleLibrary* library = KeptUntilUnload(new TitleLibrary);
    return *library;
}

// Copies through memcpy so that an unaligned offset is read without an unaligned access, in host
// byte order.
uint32_t Word(const uint8_t* block, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

}  // namespace

int LoadKvtLibrary(const char* folder)
{
    TitleLibrary& l = Library();
    std::lock_guard<std::mutex> hold(l.lock);
    l.asked = true;
    // Already bound: the call returns 1 without loading again.
    if (l.module) return 1;
    HMODULE module = gfxlibraries::Load(folder, "KivTitle.dll", true);
    if (!module) return 0;
    auto query = reinterpret_cast<KvtQueryFn>(reinterpret_cast<void*>(GetProcAddress(module, "KvtQuery")));
    auto open = reinterpret_cast<KvtOpenFn>(reinterpret_cast<void*>(GetProcAddress(module, "KvtOpen")));
    auto read = reinterpret_cast<KvtReadFn>(reinterpret_cast<void*>(GetProcAddress(module, "KvtRead")));
    auto close = reinterpret_cast<KvtCloseFn>(reinterpret_cast<void*>(GetProcAddress(module, "KvtClose")));
    // All four entry points are needed; if any is missing, the module is freed and l.module stays
    // null.
    if (!query || !open || !read || !close) {
        FreeLibrary(module);
        return 0;
    }
    gfxlibraries::FileVersion(module, l.version);
    l.query = query;
    l.open = open;
    l.read = read;
    l.close = close;
    l.module = module;
    return 1;
}

bool TitleLibraryReady()
{
    {
        TitleLibrary& l = Library();
        std::lock_guard<std::mutex> hold(l.lock);
        // The lock is dropped before LoadKvtLibrary, which takes it itself; std::mutex is not
        // recursive, so holding it here would deadlock.
        if (l.module) return true;
        if (l.asked) return false;
    }
    return LoadKvtLibrary(gfxlibraries::OwnFolder().c_str()) != 0;
}

void TitleLibraryVersion(uint32_t version[2])
{
    TitleLibrary& l = Library();
    std::lock_guard<std::mutex> hold(l.lock);
    version[0] = l.version[0];
    version[1] = l.version[1];
}

CKvtFile::CKvtFile(std::string name, uint32_t activeLines) : CGfxFile(std::move(name), activeLines) {}

CKvtFile::~CKvtFile() { Close(); }

bool CKvtFile::Open()
{
    if (m_title) return true;
    if (!TitleLibraryReady()) return false;
    uint8_t block[kBlockBytes] = {};
    // A title library that faults has failed the open: no handle is kept.
    const KvtOpenFn open = Library().open;
    m_title = w32::GuardedResult<void*>(nullptr, [&] { return open(m_name.c_str(), block); });
    if (!m_title) return false;
    // The block as the library left it: a kind it names, a positive size,
    // and pixels of exactly 4 bytes each.
    const uint32_t kind = Word(block, 12), bytes = Word(block, 20);
    // 64 bits keep width * height * 4 from wrapping: 65536 x 65536 x 4 is 2^34, which would be 0
    // in 32 bits.
    const uint64_t width = Word(block, 24), height = Word(block, 28);
    if (kind < kKindStill || kind > kKindCrawl || width * height * 4 != bytes ||
        !SetGeometry(width, height, 32, width * 4)) {
        Close();
        return false;
    }
    m_kind = kind;
    return true;
}

void CKvtFile::Close()
{
    if (!m_title) return;
    // A close that faults still lets go of the handle: it is not used again.
    const KvtCloseFn close = Library().close;
    void* const title = m_title;
    m_title = nullptr;
    w32::RunGuarded([&] { close(title); });
}

bool CKvtFile::ReadHeader(bool keepOpen)
{
    const bool good = Open();
    // Only the first good read moves the state on from empty; a file that is already loaded keeps
    // its state.
    if (good && m_state == kEmpty) m_state = kHeaderRead;
    if (!keepOpen) Close();
    return good;
}

bool CKvtFile::GetUse(uint32_t* use, bool keepOpen)
{
    // A header already read is not read again; m_kind then comes from that earlier open.
    if (m_state == kEmpty && !ReadHeader(keepOpen)) return false;
    if (m_kind < kKindStill || m_kind > kKindCrawl) return false;
    if (use) *use = m_kind;  // the title's kinds are the uses
    return true;
}

bool CKvtFile::LoadImage()
{
    ReleaseImage();
    if (!Open()) return false;
    try {
        m_image.assign(size_t(ImageBytes()), 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // Swapping with an empty vector also frees any capacity left from before.
        std::vector<uint8_t>().swap(m_image);
        return false;
    }
    if (!Read(m_image.data(), m_height, 0)) {
        ReleaseImage();
        return false;
    }
    m_state = kLoaded;
    return true;
}

bool CKvtFile::ReadLines(uint8_t* destination, uint64_t bytes, uint64_t offset)
{
    if (m_kind != kKindScroll || m_stride == 0 || bytes % m_stride || offset % m_stride || !Open()) return false;
    const uint64_t first = offset / m_stride, lines = bytes / m_stride;
    // Written as a subtraction so that first + lines cannot overflow; first equal to the height
    // with 0 lines passes.
    if (first > m_height || lines > m_height - first) return false;
    return Read(destination, uint32_t(lines), uint32_t(first));
}

// A read that faults in the title library has failed: 0, as the library's
// own failure.
bool CKvtFile::Read(uint8_t* destination, uint32_t lines, uint32_t first)
{
    const KvtReadFn read = Library().read;
    return w32::GuardedResult(0, [&] { return read(m_title, destination, m_width, lines, first); }) != 0;
}
