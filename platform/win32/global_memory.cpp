// Global memory blocks: what clipboard and drag-and-drop data travel in.
// Each handle is a small record owning its bytes; a handle this layer did
// not make is refused, never dereferenced.
#include <mutex>
#include <set>
#include <vector>

#include "w32_internal.h"

struct HGLOBAL__ {
    std::vector<uint8_t> bytes;
    int locks = 0;
};

namespace {

// Guards the set of live blocks; nothing is called while it is held.
std::mutex blocksLock;
std::set<HGLOBAL>& Blocks()
{
    static auto* blocks = new std::set<HGLOBAL>;
    return *blocks;
}

bool Live(HGLOBAL block)
{
    std::lock_guard<std::mutex> hold(blocksLock);
    return Blocks().count(block) != 0;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT, SIZE_T bytes)
{
    if (bytes > 0x7FFFFFF0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Always zeroed: a caller that did not ask for it cannot tell.
    auto* block = new HGLOBAL__;
    block->bytes.assign(bytes, 0);
    std::lock_guard<std::mutex> hold(blocksLock);
    Blocks().insert(block);
    return block;
}

LPVOID GlobalLock(HGLOBAL block)
{
    if (!Live(block)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++block->locks;
    return block->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL block)
{
    if (!Live(block)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (block->locks > 0) --block->locks;
    SetLastError(ERROR_SUCCESS);
    return block->locks > 0;
}

SIZE_T GlobalSize(HGLOBAL block) { return Live(block) ? block->bytes.size() : 0; }

HGLOBAL GlobalFree(HGLOBAL block)
{
    if (!block) return nullptr;
    {
        std::lock_guard<std::mutex> hold(blocksLock);
        if (!Blocks().erase(block)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return block;
        }
    }
    delete block;
    return nullptr;
}
