// The machine host's handlers of sections and their views.
//
// A client maps a section's memory file itself, so that its views, the
// drivers' and every other process's are the same pages. A view for reading
// only must stay so by every route, and a client (running as root) can open
// any descriptor it holds anew for writing through /proc/self/fd. So a
// read-only view is handed a file that no process can write:
//   - a section that is only ever read is sealed against writes when it is
//     made (the kernel's section layer), and its own file goes;
//   - a section others may write is mirrored: the host makes a copy of it
//     in a memory file of its own, maps it writable here once and then
//     seals it against every later write (F_SEAL_FUTURE_WRITE), so the
//     host's one mapping is the only way in. The host brings the copy up
//     to date every 10 ms and before every reply it sends the client, as it
//     does the copies of a client's locked pages. One copy a section and a
//     client, kept until the client ends.
#include "host_serving.h"
#include "host_server.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::serving {

namespace {

constexpr size_t kPage = 4096;
// Copies of sections a client's read-only views map, at most.
constexpr size_t kMirrorsPerClient = 64u << 20;
constexpr size_t kMirrorsAll = 256u << 20;
std::atomic<size_t> mirroredAll{0};

// The same memory file opened anew for reading only.
int ReadOnlyDuplicate(int fd)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

struct ViewMirror {
    const uint8_t* source = nullptr;  // the section, mapped for reading
    uint8_t* copy = nullptr;          // the mirror: the host's one writable mapping
    size_t size = 0;
    int fd = -1;  // the mirror's memory file, sealed against every later write
    std::vector<uint8_t> snapshot;  // the changed pages as the last sync read them
    std::vector<size_t> changed;    // those pages' offsets
    std::mutex syncLock;
    ~ViewMirror()
    {
        if (source) ::munmap(const_cast<uint8_t*>(source), size);
        if (copy) ::munmap(copy, size);
        if (fd >= 0) ::close(fd);
        if (copy) mirroredAll -= size;
    }
    // The section's changed pages into the copy. A writer publishes data
    // before the word that tells of it (a ring's count at its head): the
    // section is compared with the copy upwards, each changed page taken
    // into the snapshot as it is found, and the changed pages written into
    // the copy downwards, so a reader never finds the word before what it
    // tells of. Only what changed is copied: the cost is one read of both.
    void Sync()
    {
        std::lock_guard<std::mutex> g(syncLock);
        changed.clear();
        for (size_t start = 0; start < size; start += kPage) {
            size_t length = std::min(kPage, size - start);
            if (std::memcmp(copy + start, source + start, length) == 0) continue;
            std::memcpy(snapshot.data() + start, source + start, length);
            changed.push_back(start);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (size_t i = changed.size(); i-- > 0;) {
            size_t start = changed[i];
            std::memcpy(copy + start, snapshot.data() + start, std::min(kPage, size - start));
        }
    }
};

namespace {

// The mirror of the section whose file is 'sectionFd' for 'client', made on
// its first read-only view; null past the limits or without memory.
std::shared_ptr<ViewMirror> MirrorOf(ClientProcess& client, int sectionFd, size_t size, NTSTATUS* status)
{
    struct stat st {};
    if (::fstat(sectionFd, &st) != 0) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    const std::pair<uint64_t, uint64_t> key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    std::lock_guard<std::mutex> g(client.mirrorLock);
    auto it = client.mirrors.find(key);
    if (it != client.mirrors.end()) return it->second;
    size_t held = 0;
    for (const auto& [k, m] : client.mirrors) held += m->size;
    *status = STATUS_NO_MEMORY;
    // Each budget compared with what is left of it: no sum passes the type's top.
    if (size == 0 || size > kMirrorsPerClient - std::min(held, kMirrorsPerClient)) return nullptr;
    size_t before = mirroredAll.load();
    do {
        if (size > kMirrorsAll - std::min(before, kMirrorsAll)) return nullptr;
    } while (!mirroredAll.compare_exchange_weak(before, before + size));
    auto m = std::make_shared<ViewMirror>();
    m->size = size;
    void* source = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, sectionFd, 0);
    if (source != MAP_FAILED) m->source = static_cast<const uint8_t*>(source);
    m->fd = ::memfd_create("section-view", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* copy = MAP_FAILED;
    if (m->source && m->fd >= 0 && ::ftruncate(m->fd, off_t(size)) == 0)
        copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (copy == MAP_FAILED) {
        mirroredAll -= size;  // the destructor counts only a mapped copy
        return nullptr;
    }
    m->copy = static_cast<uint8_t*>(copy);
    try {
        m->snapshot.resize(size);
        m->changed.reserve((size + kPage - 1) / kPage);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    m->Sync();
    if (::fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    client.mirrors[key] = m;
    client.mirrorCount = client.mirrors.size();
    client.mirrorBytes = held + size;
    return m;
}

// A read-only view's file: the section's own when nobody may write it, else
// a mirror of it. Either way a file that no process can write.
NTSTATUS ReadOnlyViewFile(ClientProcess& client, HANDLE section, int* passFd)
{
    int sectionFd = -1;
    ULONGLONG size = 0;
    bool writable = false;
    NTSTATUS status = MmSectionFileWhole(section, &sectionFd, &size, &writable);
    if (!NT_SUCCESS(status)) return status;
    if (!writable) {
        *passFd = ReadOnlyDuplicate(sectionFd);
    } else if (auto m = MirrorOf(client, sectionFd, size > kMirrorsAll ? 0 : size_t(size), &status)) {
        *passFd = ReadOnlyDuplicate(m->fd);
    }
    ::close(sectionFd);
    if (*passFd >= 0) return STATUS_SUCCESS;
    return NT_SUCCESS(status) ? NTSTATUS(STATUS_INSUFFICIENT_RESOURCES) : status;
}

}  // namespace

namespace {

// The clients with read-only copies, smallest first, split: those whose
// copies, with every smaller client's, the 10 ms round brings up to date,
// and the rest, which the paced thread takes in turn.
void MirrorClients(std::vector<std::shared_ptr<ClientProcess>>* quick, std::vector<std::shared_ptr<ClientProcess>>* large)
{
    std::vector<std::pair<size_t, std::shared_ptr<ClientProcess>>> clients;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [token, p] : processes)
            if (p->mirrorCount) clients.emplace_back(p->mirrorBytes.load(), p);
    }
    std::stable_sort(clients.begin(), clients.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t round = 0;
    for (auto& [bytes, p] : clients) {
        if (bytes <= kQuickMirrorBytes - std::min(round, kQuickMirrorBytes)) {
            round += bytes;
            if (quick) quick->push_back(std::move(p));
        } else if (large) {
            large->push_back(std::move(p));
        }
    }
}

std::mutex pacedLock;
std::condition_variable pacedStop;
bool pacedStopping = false;
std::thread paced;

}  // namespace

void SyncViewMirrors(ClientProcess* client)
{
    if (!client) {
        std::vector<std::shared_ptr<ClientProcess>> clients;
        MirrorClients(&clients, nullptr);
        for (const auto& p : clients) SyncViewMirrors(p.get());
        return;
    }
    if (!client->mirrorCount) return;
    std::vector<std::shared_ptr<ViewMirror>> mirrors;
    {
        std::lock_guard<std::mutex> g(client->mirrorLock);
        for (const auto& [key, m] : client->mirrors) mirrors.push_back(m);
    }
    for (const auto& m : mirrors) m->Sync();
}

void StartPacedMirrorSync()
{
    std::lock_guard<std::mutex> g(pacedLock);
    if (paced.joinable()) return;
    pacedStopping = false;
    paced = std::thread([] {
        std::unique_lock<std::mutex> g(pacedLock);
        auto rest = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
        while (!pacedStop.wait_for(g, rest, [] { return pacedStopping; })) {
            g.unlock();
            auto start = std::chrono::steady_clock::now();
            std::vector<std::shared_ptr<ClientProcess>> clients;
            MirrorClients(nullptr, &clients);
            for (const auto& p : clients) SyncViewMirrors(p.get());
            clients.clear();
            // Rests as long as it worked: at most half a processor, however
            // large the copies.
            rest = std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                 std::chrono::steady_clock::now() - start);
            g.lock();
        }
    });
}

void StopPacedMirrorSync()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(pacedLock);
        pacedStopping = true;
        t = std::move(paced);
    }
    pacedStop.notify_all();
    if (t.joinable()) t.join();
}

HOST_HANDLER(CreateSection)
{
    KernelAttributes attributes(q.attributes);
    LARGE_INTEGER size;
    size.QuadPart = q.maximumSize;
    HANDLE h = nullptr;
    a.status = ::NtCreateSection(Mine(&h), q.access, attributes.Get(), q.hasMaximumSize ? Mine(&size) : nullptr,
                                 q.pageProtection, q.allocationAttributes, nullptr);
    a.handle = HandleValue(h);
    return true;
}

HOST_HANDLER(OpenSection)
{
    return OpenNamed<hostproto::OpenSectionCall>(::NtOpenSection, q, a);
}

// The client maps the section's memory file itself (for reading only, a
// file nobody can write: see above).
HOST_HANDLER(MapSection)
{
    SIZE_T size = q.viewSize;
    NTSTATUS s = MmSectionFileForView(HandleOf(q.section), q.protect, q.offset, &size, &x.passFd);
    if (NT_SUCCESS(s) && q.protect == PAGE_READONLY) {
        ::close(x.passFd);
        x.passFd = -1;
        s = ReadOnlyViewFile(*x.c->owner, HandleOf(q.section), &x.passFd);
    }
    a.status = s;
    a.viewSize = ULONG(NT_SUCCESS(s) ? size : 0);
    return true;
}

}  // namespace host::serving

namespace host {

bool MirrorsInQuickRound(uint32_t token)
{
    std::vector<std::shared_ptr<serving::ClientProcess>> quick;
    serving::MirrorClients(&quick, nullptr);
    return std::any_of(quick.begin(), quick.end(), [&](const auto& p) { return p->token == token; });
}

}  // namespace host
