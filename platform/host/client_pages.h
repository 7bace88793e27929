// A client process's own memory as its machine host reaches it: any
// address of the client (stack, heap, static data, a mapped file), not only
// its arena. The client's memory thread serves reads and writes of its pages
// on a connection of its own; a page lock of the client's memory holds a
// host copy of the pages, kept in step with the client while it is locked.
#pragma once

#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace host {

class ClientPages {
public:
    // The connection the client's memory thread serves from now on.
    void Serve(int fd);
    // The connection is gone (or the client is): reads and writes fail
    // from now on, and copies keep what drivers wrote into them.
    void Lose();
    bool Serving() const;
    // Its memory thread failed an exchange (it stalled past its patience,
    // or its stream went out of step or ended) rather than being let go.
    bool Dropped() const;
    // Reads or writes the client's bytes; false when the client has no such
    // memory (unmapped, or not writable for a write) or is gone.
    bool Read(uintptr_t address, void* to, size_t length);
    bool Write(uintptr_t address, const void* from, size_t length);
    bool Writable(uintptr_t address, size_t length);
    // Copies of its pages held at the moment (their bytes, for the limits).
    size_t CopiedBytes() const { return copied; }
    std::atomic<size_t> copied{0};
    // Its copies are brought up to date by a thread of its own (its memory
    // thread's serving thread), not by the round of all clients: a client
    // slow to answer holds up only itself.
    std::atomic<int> syncedApart{0};

private:
    bool Exchange(uint16_t op, const void* request, size_t requestLength, void* reply, size_t replyLength);
    mutable std::mutex channelLock_;  // one exchange at a time
    std::condition_variable served_;  // the memory thread's connection came
    int fd_ = -1;
    int peer_ = 0;  // the client's process, whose stops are not counted against it
    bool lost_ = false;
    bool dropped_ = false;
};

// A page-aligned host copy of the client pages spanning [address, address +
// length) (for 'write' the pages must be writable in the client); null when
// the client has no such memory or a limit holds. The copy keeps 'owner'.
void* LockClientCopy(const std::shared_ptr<ClientPages>& owner, uintptr_t address, size_t length, bool write);
// Brings the copy up to date one last time and frees it.
void UnlockClientCopy(void* copy);
// Brings every copy of 'owner' (null: of every client whose copies are not
// synced apart) up to date both ways:
// what a driver wrote reaches the client, what the client wrote reaches the
// copy. A copy keeps running while the request stays pending.
void SyncClientCopies(const ClientPages* owner);
bool HasClientCopies(const ClientPages* owner);

// Copies are brought up to date at least once a field while they live, by
// a thread of the host's.
// 'alsoEvery' (if any) runs on the same thread after each round.
void StartCopySync(void (*alsoEvery)() = nullptr);
void StopCopySync();

// The limits (bytes of copies).
constexpr size_t kCopiesPerClient = 64u << 20;
constexpr size_t kCopiesAll = 256u << 20;

}  // namespace host
