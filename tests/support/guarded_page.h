// One readable and writable page with an unmapped page right after it, for
// tests of records that end at a page's last byte: a read past the end
// faults, whatever the allocator happens to map next to a lone page.
#pragma once

#include <cstdint>
#include <sys/mman.h>

namespace testsupport {

class GuardedPage {
public:
    static constexpr size_t kSize = 4096;
    GuardedPage()
    {
        void* both = ::mmap(nullptr, 2 * kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (both == MAP_FAILED) return;
        if (::mprotect(both, kSize, PROT_READ | PROT_WRITE) != 0) {
            ::munmap(both, 2 * kSize);
            return;
        }
        page_ = static_cast<uint8_t*>(both);
    }
    ~GuardedPage()
    {
        if (page_) ::munmap(page_, 2 * kSize);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    uint8_t* Start() const { return page_; }  // null when the pages could not be made
    uint8_t* End() const { return page_ + kSize; }

private:
    uint8_t* page_ = nullptr;
};

}  // namespace testsupport
