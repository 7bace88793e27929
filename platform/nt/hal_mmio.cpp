// Mapped device registers. MmMapIoSpace reserves an inaccessible address
// range for each mapping, so every mapped register has a unique address and
// a driver that dereferences one directly instead of using the
// READ_/WRITE_REGISTER_ calls faults at once. The register calls find the
// mapping by the register's page: a two-level page directory indexed by the
// address, read without a lock, so an access costs two loads and no search
// however many mappings there are. A mapping lives until the machine's
// hardware is detached, so a reader that found it just before an unmap
// still reads valid memory (and reaches the device, as a late bus cycle
// would).
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "hal_private.h"

namespace {

struct Mapping {
    ULONG_PTR va;   // first mapped byte
    ULONG_PTR end;  // one past the last
    hw::PciFunction* function;
    int bar;
    ULONG barOffset;  // of 'va' inside the BAR
    void* reservation;
    SIZE_T reservationBytes;
};

// The machine's kernel is 32-bit: 2^20 pages, 1,024 leaves of 1,024 pages.
static_assert(sizeof(ULONG_PTR) == 4, "the page directory covers a 32-bit address space");
constexpr ULONG kLeafBits = 10;
constexpr ULONG kLeafPages = 1u << kLeafBits;
constexpr ULONG kLeaves = 1u << (32 - PAGE_SHIFT - kLeafBits);
using Leaf = std::array<std::atomic<const Mapping*>, kLeafPages>;

std::array<std::atomic<Leaf*>, kLeaves> directory{};
std::mutex updateLock;
std::vector<std::unique_ptr<Mapping>> mappings;  // every mapping made, unmapped ones too
std::vector<std::unique_ptr<Leaf>> leaves;

// Points every page of 'm' at 'to' (the mapping, or nullptr at its unmap).
void SetPages(const Mapping& m, const Mapping* to)
{
    for (ULONG_PTR page = m.va >> PAGE_SHIFT; page <= (m.end - 1) >> PAGE_SHIFT; ++page) {
        std::atomic<Leaf*>& slot = directory[page >> kLeafBits];
        Leaf* leaf = slot.load(std::memory_order_relaxed);
        if (leaf == nullptr) {
            leaves.push_back(std::make_unique<Leaf>());
            leaf = leaves.back().get();
            for (auto& entry : *leaf) entry.store(nullptr, std::memory_order_relaxed);
            slot.store(leaf, std::memory_order_release);
        }
        (*leaf)[page & (kLeafPages - 1)].store(to, std::memory_order_release);
    }
}

inline const Mapping& Find(volatile void* reg, int size, bool write)
{
    auto va = reinterpret_cast<ULONG_PTR>(reg);
    const ULONG_PTR page = va >> PAGE_SHIFT;
    if (const Leaf* leaf = directory[page >> kLeafBits].load(std::memory_order_acquire))
        if (const Mapping* m = (*leaf)[page & (kLeafPages - 1)].load(std::memory_order_acquire))
            if (va >= m->va && va + size <= m->end) return *m;
    // An access to no mapped register is a page fault in the kernel.
    KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, va, write, 0, static_cast<ULONG_PTR>(size));
}

uint32_t Read(volatile void* reg, int size)
{
    const Mapping& m = Find(reg, size, false);
    return m.function->MmioRead(m.bar, m.barOffset + static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(reg) - m.va),
                                size);
}

void Write(volatile void* reg, uint32_t value, int size)
{
    const Mapping& m = Find(reg, size, true);
    m.function->MmioWrite(m.bar, m.barOffset + static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(reg) - m.va), value,
                          size);
}

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T bytes, MEMORY_CACHING_TYPE /*cache*/)
{
    HalAperture aperture;
    if (bytes == 0 || !HalpFindAperture(physicalAddress.QuadPart, static_cast<ULONG>(bytes), &aperture)) {
        fprintf(stderr, "hal: no device aperture at %#llx (+%zu) to map\n",
                static_cast<unsigned long long>(physicalAddress.QuadPart), bytes);
        return nullptr;
    }
    SIZE_T pageOffset = physicalAddress.LowPart & (PAGE_SIZE - 1);
    SIZE_T reservationBytes = ROUND_TO_PAGES(pageOffset + bytes);
    void* reservation = mmap(nullptr, reservationBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) return nullptr;
    auto va = reinterpret_cast<ULONG_PTR>(reservation) + pageOffset;
    std::lock_guard<std::mutex> g(updateLock);
    mappings.push_back(std::make_unique<Mapping>(Mapping{va, va + bytes, aperture.function, aperture.bar,
                                                         physicalAddress.LowPart - aperture.base, reservation,
                                                         reservationBytes}));
    SetPages(*mappings.back(), mappings.back().get());
    return reinterpret_cast<PVOID>(va);
}

void MmUnmapIoSpace(PVOID base, SIZE_T /*bytes*/)
{
    std::lock_guard<std::mutex> g(updateLock);
    auto it = std::find_if(mappings.begin(), mappings.end(), [&](const std::unique_ptr<Mapping>& m) {
        return m->reservation != nullptr && m->va == reinterpret_cast<ULONG_PTR>(base);
    });
    if (it == mappings.end()) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(base), 0, 0, 1);
    Mapping& m = **it;
    SetPages(m, nullptr);
    munmap(m.reservation, m.reservationBytes);
    m.reservation = nullptr;  // its address range may be handed out again
}

void HalpResetMappings()
{
    std::lock_guard<std::mutex> g(updateLock);
    for (auto& m : mappings)
        if (m->reservation != nullptr) {
            SetPages(*m, nullptr);
            munmap(m->reservation, m->reservationBytes);
        }
    for (auto& slot : directory) slot.store(nullptr, std::memory_order_release);
    mappings.clear();
    leaves.clear();
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return static_cast<UCHAR>(Read(reg, 1)); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return static_cast<USHORT>(Read(reg, 2)); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return Read(reg, 4); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { Write(reg, value, 1); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { Write(reg, value, 2); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { Write(reg, value, 4); }
