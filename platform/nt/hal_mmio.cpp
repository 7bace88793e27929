// Mapped device registers. MmMapIoSpace reserves an inaccessible address
// range for each mapping, so every mapped register has a unique address and
// a driver that dereferences one directly instead of using the
// READ_/WRITE_REGISTER_ calls faults at once. The register calls (inline in
// nt_hal.h) find the mapping by the register's page: a two-level page
// directory indexed by the address, read without a lock, so an access costs
// two loads and no search however many mappings there are, and then one
// call into the handler the device named for its BAR. A mapping lives until
// the machine's hardware is detached, so a reader that found it just before
// an unmap still reads valid memory (and reaches the device, as a late bus
// cycle would).
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "hal_private.h"

HAL_REGISTER_WINDOW** HalpRegisterDirectory[1u << (32 - PAGE_SHIFT - HAL_REGISTER_LEAF_BITS)];

void HalpRegisterFault(volatile void* reg, int size, bool write)
{
    KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(reg), write, 0,
                 static_cast<ULONG_PTR>(size));
}

namespace {

struct Mapping {
    HAL_REGISTER_WINDOW window;
    void* reservation;
    SIZE_T reservationBytes;
};

// The machine's kernel is 32-bit: 2^20 pages, 1,024 leaves of 1,024 pages.
static_assert(sizeof(ULONG_PTR) == 4, "the page directory covers a 32-bit address space");
constexpr ULONG kLeafPages = 1u << HAL_REGISTER_LEAF_BITS;
using Leaf = std::array<HAL_REGISTER_WINDOW*, kLeafPages>;

std::mutex updateLock;
std::vector<std::unique_ptr<Mapping>> mappings;  // every mapping made, unmapped ones too
std::vector<std::unique_ptr<Leaf>> leaves;

// Points every page of 'm' at 'to' (its window, or nullptr at its unmap).
void SetPages(const Mapping& m, HAL_REGISTER_WINDOW* to)
{
    for (ULONG_PTR page = m.window.Va >> PAGE_SHIFT; page <= (m.window.End - 1) >> PAGE_SHIFT; ++page) {
        HAL_REGISTER_WINDOW**& slot = HalpRegisterDirectory[page >> HAL_REGISTER_LEAF_BITS];
        HAL_REGISTER_WINDOW** leaf = slot;
        if (leaf == nullptr) {
            leaves.push_back(std::make_unique<Leaf>());
            leaves.back()->fill(nullptr);
            leaf = leaves.back()->data();
            __atomic_store_n(&slot, leaf, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&leaf[page & (kLeafPages - 1)], to, __ATOMIC_RELEASE);
    }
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
    const hw::RegisterPort port = aperture.function->Registers(aperture.bar);
    std::lock_guard<std::mutex> g(updateLock);
    mappings.push_back(std::make_unique<Mapping>(Mapping{{va, va + bytes, port.device, port.read, port.write,
                                                          aperture.bar, physicalAddress.LowPart - aperture.base},
                                                         reservation, reservationBytes}));
    SetPages(*mappings.back(), &mappings.back()->window);
    return reinterpret_cast<PVOID>(va);
}

void MmUnmapIoSpace(PVOID base, SIZE_T /*bytes*/)
{
    std::lock_guard<std::mutex> g(updateLock);
    auto it = std::find_if(mappings.begin(), mappings.end(), [&](const std::unique_ptr<Mapping>& m) {
        return m->reservation != nullptr && m->window.Va == reinterpret_cast<ULONG_PTR>(base);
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
    for (auto& slot : HalpRegisterDirectory) __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
    mappings.clear();
    leaves.clear();
}
