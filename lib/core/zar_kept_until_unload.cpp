// The objects the library keeps until it unloads.

#include "zar_kept_until_unload.h"

#include <mutex>

namespace {

struct Kept {
    void (*free)(void*);
    void* object;
    Kept* next;
};

// Plain globals with nothing to destroy: registrations may come while the
// process's statics are going.
std::mutex keptLock;
Kept* newestKept = nullptr;

Kept* TakeAll()
{
    std::lock_guard guard(keptLock);
    Kept* all = newestKept;
    newestKept = nullptr;
    return all;
}

}  // namespace

void KeepUntilUnload(void (*free)(void*), void* object)
{
    auto* kept = new Kept{free, object, nullptr};
    std::lock_guard guard(keptLock);
    kept->next = newestKept;
    newestKept = kept;
}

void FreeKeptAtUnload()
{
    // An object freed may make another on its way out: taken again until none is left.
    while (Kept* kept = TakeAll()) {
        while (kept) {
            Kept* next = kept->next;
            kept->free(kept->object);
            delete kept;
            kept = next;
        }
    }
}
