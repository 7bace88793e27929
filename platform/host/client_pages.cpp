// A client's pages as the host reaches them. Under the emulator that runs
// every i386 program here, neither process_vm_readv/writev nor another
// process's /proc/N/mem works (the one is not carried, the other addresses
// the emulator's own memory), so the client serves its memory itself: its
// memory thread answers reads and writes over its own connection. A page
// lock holds a host copy; the copy is brought up to date both ways (a
// three-way merge against the bytes last seen on both sides) at least once
// a field, before every reply the host sends the client, and when the lock
// ends: a driver's write reaches the client, a client's write reaches the
// driver, and neither undoes the other's.
#include "client_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "host_protocol.h"
#include "host_server.h"

namespace host {

namespace {

constexpr uint16_t kReadPages = 1;   // {address, length} -> {status, bytes}
constexpr uint16_t kWritePages = 2;  // {address, bytes} -> {status}
constexpr uint16_t kProbeWritable = 3;  // {address, length} -> {status}, nothing written
constexpr size_t kPiece = 1u << 20;  // the most one message carries
// A client that runs this long without answering is taken for gone.
std::atomic<int> replyPatienceMs{30000};

// Whether the process is stopped (a debugger, a job control stop, a host
// too busy to let it run is not): its silence then is not its own.
bool Stopped(int pid)
{
    if (pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    const char* end = std::strrchr(text, ')');  // the name may hold anything
    return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

// A reply's patience counted only while the client's process could run.
class ClientPatience : public hostproto::Patience {
public:
    explicit ClientPatience(int pid) : pid_(pid) {}
    void Heard() override { silentMs_ = 0; }
    bool StillPatient(int silentMs) override
    {
        if (!Stopped(pid_)) silentMs_ += silentMs;
        return silentMs_ < replyPatienceMs.load();
    }

private:
    int pid_;
    int silentMs_ = 0;
};
constexpr size_t kPage = 4096;

}  // namespace

void ClientPages::Serve(int fd)
{
    // A request the client does not take in: the send gives up as the
    // reply's read does, its patience counted in slices only while the
    // client could run (a stopped client is not charged for its stop).
    timeval slice{0, hostproto::kSendSliceMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    ucred peer{};
    socklen_t n = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0) peer.pid = 0;
    {
        std::lock_guard<std::mutex> g(channelLock_);
        if (!lost_) {
            fd_ = fd;
            peer_ = peer.pid;
        }
    }
    served_.notify_all();
}

void ClientPages::Lose()
{
    {
        std::lock_guard<std::mutex> g(channelLock_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        fd_ = -1;
        lost_ = true;
    }
    served_.notify_all();
}

bool ClientPages::Serving() const
{
    std::lock_guard<std::mutex> g(channelLock_);
    return fd_ >= 0;
}

bool ClientPages::Dropped() const
{
    std::lock_guard<std::mutex> g(channelLock_);
    return dropped_;
}

bool ClientPages::Exchange(uint16_t op, const void* request, size_t requestLength, void* reply, size_t replyLength)
{
    std::unique_lock<std::mutex> g(channelLock_);
    // The memory thread connects just after the process's first call: a
    // request of that call may come first.
    served_.wait_for(g, std::chrono::milliseconds(replyPatienceMs.load()), [&] { return fd_ >= 0 || lost_; });
    if (fd_ < 0) return false;
    std::vector<uint8_t> body(static_cast<const uint8_t*>(request), static_cast<const uint8_t*>(request) + requestLength);
    // Every part of the reply comes within the patience of the one before
    // (the request's bytes leave as the client takes them, within the same),
    // or the client is taken for gone.
    ClientPatience patience(peer_);
    hostproto::CountedPatience counted(&patience);
    bool ok = hostproto::Send(fd_, op, body);
    // The reply's room is what this side asked for: held from the start,
    // the body is not moved and copied as its bytes come.
    body.reserve(4 + replyLength);
    uint16_t call = 0;
    ok = ok && hostproto::Receive(fd_, &call, &body, nullptr, replyPatienceMs.load()) && call == op && body.size() >= 4;
    if (!ok) {
        // The stream is out of step or the client is gone: no more exchanges.
        ::shutdown(fd_, SHUT_RDWR);
        fd_ = -1;
        lost_ = true;
        dropped_ = true;
        return false;
    }
    uint32_t status;
    std::memcpy(&status, body.data(), 4);
    if (status != 0 || body.size() != 4 + replyLength) return false;
    if (replyLength) std::memcpy(reply, body.data() + 4, replyLength);
    return true;
}

bool ClientPages::Read(uintptr_t address, void* to, size_t length)
{
    for (size_t done = 0; done < length;) {
        size_t n = std::min(kPiece, length - done);
        uint32_t request[2] = {uint32_t(address + done), uint32_t(n)};
        if (!Exchange(kReadPages, request, sizeof request, static_cast<uint8_t*>(to) + done, n)) return false;
        done += n;
    }
    return true;
}

bool ClientPages::Writable(uintptr_t address, size_t length)
{
    uint32_t request[2] = {uint32_t(address), uint32_t(length)};
    return Exchange(kProbeWritable, request, sizeof request, nullptr, 0);
}

bool ClientPages::Write(uintptr_t address, const void* from, size_t length)
{
    std::vector<uint8_t> request;
    for (size_t done = 0; done < length;) {
        size_t n = std::min(kPiece, length - done);
        request.resize(4 + n);
        uint32_t at = uint32_t(address + done);
        std::memcpy(request.data(), &at, 4);
        std::memcpy(request.data() + 4, static_cast<const uint8_t*>(from) + done, n);
        if (!Exchange(kWritePages, request.data(), request.size(), nullptr, 0)) return false;
        done += n;
    }
    return true;
}

// ---- Copies ----

struct PageCopy {
    std::shared_ptr<ClientPages> owner;
    uintptr_t address = 0;  // the client's, page-aligned
    size_t size = 0;
    bool write = false;
    bool unlocked = false;      // the lock ended: one last sync, then freed (with copiesLock)
    bool freed = false;         // (with syncLock)
    uint8_t* bytes = nullptr;   // what drivers see (page-aligned)
    std::vector<uint8_t> seen;  // what both sides held at the last sync
    std::mutex syncLock;

    // One sync: a byte a driver changed since the last goes to the client;
    // otherwise a byte the client changed comes into the copy.
    void Sync()
    {
        std::lock_guard<std::mutex> g(syncLock);
        if (freed) return;
        std::vector<uint8_t> now(bytes, bytes + size), client(size);
        if (!owner->Read(address, client.data(), size)) return;  // gone: the copy keeps its bytes
        size_t runStart = 0, runEnd = 0;  // driver-written bytes to send, gaps filled from the client
        bool inRun = false;
        auto flush = [&] {
            if (inRun && write) owner->Write(address + runStart, client.data() + runStart, runEnd - runStart);
            inRun = false;
        };
        for (size_t block = 0; block < size; block += 64) {
            size_t end = std::min(size, block + 64);
            bool driverSame = std::memcmp(&now[block], &seen[block], end - block) == 0;
            bool clientSame = std::memcmp(&client[block], &seen[block], end - block) == 0;
            if (driverSame && clientSame) continue;
            for (size_t i = block; i < end; i++) {
                if (now[i] != seen[i]) {
                    client[i] = seen[i] = now[i];
                    // Close gaps under a page: one message, the gap rewritten with the client's own bytes.
                    if (inRun && i - runEnd > kPage) flush();
                    if (!inRun) runStart = i, inRun = true;
                    runEnd = i + 1;
                } else if (client[i] != seen[i]) {
                    // Taken only if no driver wrote it since the snapshot.
                    uint8_t expected = now[i];
                    if (__atomic_compare_exchange_n(&bytes[i], &expected, client[i], false, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED))
                        seen[i] = client[i];
                }
            }
        }
        flush();
    }
};

namespace {

std::mutex copiesLock;
std::map<void*, std::shared_ptr<PageCopy>> copies;
std::atomic<size_t> copiedAll{0};

// 'size' more of a budget of 'limit', taken whole or not at all.
bool Take(std::atomic<size_t>& used, size_t size, size_t limit)
{
    size_t before = used.load();
    do {
        if (size > limit - std::min(before, limit)) return false;
    } while (!used.compare_exchange_weak(before, before + size));
    return true;
}

std::vector<std::shared_ptr<PageCopy>> CopiesOf(const ClientPages* owner)
{
    std::lock_guard<std::mutex> g(copiesLock);
    std::vector<std::shared_ptr<PageCopy>> list;
    for (auto& [at, copy] : copies)
        if (owner ? copy->owner.get() == owner : !copy->owner->syncedApart) list.push_back(copy);
    return list;
}

}  // namespace

void* LockClientCopy(const std::shared_ptr<ClientPages>& owner, uintptr_t address, size_t length, bool write)
{
    // A range past the top of the client's 32 bits, or longer than any
    // copy may be, is not memory it can have.
    if (!owner || length == 0 || length > kCopiesPerClient || uint64_t(address) + length > (uint64_t(1) << 32))
        return nullptr;
    // Locks that ended wrote into the client first: this copy starts from
    // what the driver last wrote there.
    if (HasClientCopies(owner.get())) SyncClientCopies(owner.get());
    uintptr_t first = address & ~uintptr_t(kPage - 1);
    size_t size = ((address + length + kPage - 1) & ~uintptr_t(kPage - 1)) - first;
    if (!Take(owner->copied, size, kCopiesPerClient)) return nullptr;
    if (!Take(copiedAll, size, kCopiesAll)) {
        owner->copied -= size;
        return nullptr;
    }
    auto copy = std::make_shared<PageCopy>();
    copy->owner = owner;
    copy->address = first;
    copy->size = size;
    copy->write = write;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool ok = at != MAP_FAILED;
    if (ok) {
        copy->bytes = static_cast<uint8_t*>(at);
        try {
            copy->seen.resize(size);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // The pages must be there, and writable for a write (asked without
    // writing: a client thread may be using the rest of a stack page).
    ok = ok && owner->Read(first, copy->bytes, size) && (!write || owner->Writable(first, size));
    if (!ok) {
        if (at != MAP_FAILED) ::munmap(at, size);
        owner->copied -= size;
        copiedAll -= size;
        return nullptr;
    }
    std::memcpy(copy->seen.data(), copy->bytes, size);
    std::lock_guard<std::mutex> g(copiesLock);
    copies[at] = copy;
    return at;
}

// A lock may end at raised IRQL (a request completed from a DPC): the
// last sync is left to the next one, which comes before any reply that
// could tell the client the request ended.
void UnlockClientCopy(void* at)
{
    std::lock_guard<std::mutex> g(copiesLock);
    auto it = copies.find(at);
    if (it != copies.end()) it->second->unlocked = true;
}

void SyncClientCopies(const ClientPages* owner)
{
    for (auto& copy : CopiesOf(owner)) {
        bool last;
        {
            std::lock_guard<std::mutex> g(copiesLock);
            last = copy->unlocked;
        }
        copy->Sync();
        if (!last) continue;
        {
            std::lock_guard<std::mutex> g(copiesLock);
            auto it = copies.find(copy->bytes);
            if (it == copies.end() || it->second != copy) continue;  // another sync freed it
            copies.erase(it);
        }
        std::lock_guard<std::mutex> g(copy->syncLock);
        copy->freed = true;
        ::munmap(copy->bytes, copy->size);
        copy->owner->copied -= copy->size;
        copiedAll -= copy->size;
    }
}

bool HasClientCopies(const ClientPages* owner) { return owner->CopiedBytes() != 0; }

namespace {

std::mutex syncThreadLock;
std::condition_variable syncStop;
bool syncStopping = false;
std::thread syncThread;

}  // namespace

void StartCopySync(void (*alsoEvery)())
{
    std::lock_guard<std::mutex> g(syncThreadLock);
    if (syncThread.joinable()) return;
    syncStopping = false;
    syncThread = std::thread([alsoEvery] {
        std::unique_lock<std::mutex> g(syncThreadLock);
        // 10 ms: under the shortest field (16.7 ms) of either standard.
        while (!syncStop.wait_for(g, std::chrono::milliseconds(10), [] { return syncStopping; })) {
            g.unlock();
            SyncClientCopies(nullptr);
            if (alsoEvery) alsoEvery();
            g.lock();
        }
    });
}

void StopCopySync()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(syncThreadLock);
        syncStopping = true;
        t = std::move(syncThread);
    }
    syncStop.notify_all();
    if (t.joinable()) t.join();
}

void SetMemoryReplyPatience(std::chrono::milliseconds patience) { replyPatienceMs = int(patience.count()); }

}  // namespace host
