// The task allocator: one IMalloc for the process, over the C heap with a
// size word in front of each block, so GetSize and DidAlloc can answer.
#include <cstdlib>
#include <cstring>

#include "objbase.h"

namespace {

// Two words ahead of the data keep 8-byte alignment: a mark and the size.
constexpr uint32_t kMark = 0x4D414C43;  // "CLAM"
struct Head {
    uint32_t mark;
    uint32_t size;
};
static_assert(sizeof(Head) == 8);

Head* HeadOf(void* block) { return static_cast<Head*>(block) - 1; }

class TaskAllocator final : public IMalloc {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMalloc) {
            *object = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The allocator lives as long as the process: references only count.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    void* Alloc(SIZE_T bytes) override
    {
        if (bytes > 0x7FFFFFF0) return nullptr;
        auto* head = static_cast<Head*>(std::malloc(sizeof(Head) + bytes));
        if (!head) return nullptr;
        *head = {kMark, uint32_t(bytes)};
        return head + 1;
    }
    void* Realloc(void* block, SIZE_T bytes) override
    {
        if (!block) return Alloc(bytes);
        if (bytes == 0) {
            Free(block);
            return nullptr;
        }
        if (bytes > 0x7FFFFFF0 || !DidAlloc(block)) return nullptr;
        auto* head = static_cast<Head*>(std::realloc(HeadOf(block), sizeof(Head) + bytes));
        if (!head) return nullptr;
        head->size = uint32_t(bytes);
        return head + 1;
    }
    void Free(void* block) override
    {
        if (!block) return;
        Head* head = HeadOf(block);
        head->mark = 0;
        std::free(head);
    }
    SIZE_T GetSize(void* block) override { return block && DidAlloc(block) ? HeadOf(block)->size : SIZE_T(-1); }
    int DidAlloc(void* block) override { return block && HeadOf(block)->mark == kMark ? 1 : 0; }
    void HeapMinimize() override {}
};

TaskAllocator& Allocator()
{
    static TaskAllocator* allocator = new TaskAllocator;
    return *allocator;
}

}  // namespace

HRESULT CoGetMalloc(DWORD, LPMALLOC* malloc)
{
    if (!malloc) return E_POINTER;
    *malloc = &Allocator();
    (*malloc)->AddRef();
    return S_OK;
}

void* CoTaskMemAlloc(SIZE_T bytes) { return Allocator().Alloc(bytes); }
void* CoTaskMemRealloc(void* block, SIZE_T bytes) { return Allocator().Realloc(block, bytes); }
void CoTaskMemFree(void* block) { Allocator().Free(block); }
