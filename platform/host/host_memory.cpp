// The machine host's handlers of a client's memory: the pieces of its arena,
// its memory thread's connection, and which user memory the kernel may
// touch for a client process.
#include "host_serving.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host::serving {

namespace {
std::atomic<size_t> arenaBytes{0};  // all pieces mapped now
}  // namespace

ArenaPiece::~ArenaPiece()
{
    if (base) {
        ::munmap(base, size);
        arenaBytes -= size;
    }
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<ArenaPiece> MakeArenaPiece(size_t size)
{
    // Taken from the budget only whole: a sum that could pass the type's
    // top is never formed.
    size_t before = arenaBytes.load();
    do {
        if (size > kArenaAll - std::min(before, kArenaAll)) return nullptr;
    } while (!arenaBytes.compare_exchange_weak(before, before + size));
    auto piece = std::make_shared<ArenaPiece>();
    piece->fd = ::memfd_create("client-arena", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* at = MAP_FAILED;
    if (piece->fd >= 0 && ::ftruncate(piece->fd, off_t(size)) == 0 &&
        ::fcntl(piece->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, piece->fd, 0);
    if (at == MAP_FAILED) {
        arenaBytes -= size;
        return nullptr;
    }
    piece->base = static_cast<uint8_t*>(at);
    piece->size = size;
    return piece;
}

// One more piece of a client's arena, when VirtualAlloc finds no room in
// what it has: at least 'wanted' bytes, within the client's and the host's
// budgets. The reply carries the piece's memory file.
HOST_HANDLER(GrowArena)
{
    ClientProcess& owner = *x.c->owner;
    // Rounded in 64 bits: a request near the top of 32 does not wrap to a
    // small piece; one the budget cannot hold is refused.
    const uint64_t rounded = (uint64_t(q.wanted) + kArenaGranule - 1) / kArenaGranule * kArenaGranule;
    const size_t size = rounded > kArenaPerProcess ? 0 : std::max<size_t>(kArenaGrowth, size_t(rounded));
    std::shared_ptr<ArenaPiece> piece;
    {
        std::lock_guard<std::mutex> g(owner.arenaLock);
        size_t have = 0;
        for (const auto& p : owner.arena) have += p->size;
        if (q.wanted && size && owner.arena.size() < size_t(kArenaPieces) &&
            size <= kArenaPerProcess - std::min(have, kArenaPerProcess))
            piece = MakeArenaPiece(size);
        if (piece) owner.arena.push_back(piece);
    }
    if (!piece) {
        a.status = ULONG(STATUS_NO_MEMORY);
        return true;
    }
    a.status = ULONG(STATUS_SUCCESS);
    a.address = ULONG(reinterpret_cast<uintptr_t>(piece->base));
    a.size = ULONG(piece->size);
    x.passFd = ::fcntl(piece->fd, F_DUPFD_CLOEXEC, 0);
    return true;
}

// The client's memory thread: this connection carries the host's reads and
// writes of the client's pages from now on, until either side goes. The
// serving thread brings the client's copies of locked pages up to date
// every 10 ms meanwhile, so that a client slow to answer holds up only
// itself; the connection then ends without a reply.
HOST_HANDLER(ServeMemory)
{
    auto pages = x.c->owner->pages;
    // Apart from the round before the first exchange can make a copy: the
    // round never syncs one of this client's, whose reply may stall.
    pages->syncedApart++;
    pages->Serve(x.c->fd);
    while (!Gone(x.c) && pages->Serving()) {
        if (HasClientCopies(pages.get())) SyncClientCopies(pages.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A client whose memory thread stopped answering while it still holds
    // its other connections would wait for ever for what its locked pages
    // never show: it is ended instead.
    const bool dropped = pages->Dropped();
    pages->Lose();
    pages->syncedApart--;  // what is left is the round's, which fails it at once
    if (dropped) DropClient(x.c->owner.get());
    return false;
}

// ---- What is a client's memory here ----
//
// A client's addresses mean nothing in the host, except in its arena. So
// that a pointer a client hides in a request's data (a neither-method
// structure naming a buffer) can never make a driver read or write the
// host's own memory, a probe or page lock of user memory for a client
// process succeeds only inside that process's arena or the copies the
// serving thread made for the call it runs: its buffers, and each of the
// few variables the call hands the kernel (a handle or status block to
// write). The serving thread's stack as a whole is never the client's:
// it holds the host's return addresses.

thread_local CallMemory callMemory;

std::map<PEPROCESS, std::weak_ptr<ClientProcess>> clientsByProcess;  // with 'lock'

bool ClientMemory(PEPROCESS process, const volatile void* address, SIZE_T length)
{
    // The call's own copies first: the usual case, and it needs no lock.
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    for (const auto& [low, size] : callMemory.copies)
        if (start >= low && length <= size && start - low <= size - length) return true;
    std::shared_ptr<ClientProcess> client;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = clientsByProcess.find(process);
        if (it == clientsByProcess.end()) return true;  // not a client: the host's own processes
        client = it->second.lock();
    }
    return client && client->InArena(start, length);
}

std::shared_ptr<ClientPages> PagesOf(PEPROCESS process)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = clientsByProcess.find(process);
    if (it == clientsByProcess.end()) return nullptr;
    auto client = it->second.lock();
    return client && !client->ended ? client->pages : nullptr;
}

// A page lock of a client's memory outside its arena: a host copy of its
// pages (client_pages.h).
const MM_CLIENT_PAGES clientPageHooks = {
    [](PEPROCESS process, PVOID address, SIZE_T length, bool write) -> PVOID {
        return LockClientCopy(PagesOf(process), reinterpret_cast<uintptr_t>(address), length, write);
    },
    [](PVOID copy) { UnlockClientCopy(copy); },
};

}  // namespace host::serving
