// What the machine host's server and its handlers share: a client process
// and its connections, the host's limits, the context of a call and the
// decoding of its arguments, and the handlers' one signature.
//
// Each call of the table (platform/nt/nt_syscall.inc) has its handler
// On<Call>, written HOST_HANDLER(Call) { ... }: it gets the decoded request
// (q) and fills the reply (a), whose status is the call's, with the call's
// context (x) beside them. A handler returns false for a request that is
// malformed beyond what its fields say (the connection then ends); a call
// the kernel refuses is an answer like any other. The handlers live by
// family, one file each:
//   host_objects.cpp   handles: close, duplicate
//   host_sync.cpp      events, semaphores, mutants, waits, delays, APCs
//   host_time.cpp      time, the system's accounts, the event log
//   host_files.cpp     files and devices: opens, controls, reads and
//                      writes, their pending ends, queries, directories
//   host_sections.cpp  sections and their views
//   host_registry.cpp  the registry
//   host_drivers.cpp   loading and unloading drivers
//   host_threads.cpp   a client's threads
//   host_memory.cpp    a client's memory: its arena, its memory thread, and
//                      what of it the kernel may touch
// host_server.cpp keeps the connections, the dispatch, accept and watch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "call_area.h"
#include "client_pages.h"
#include "host_protocol.h"
#include "kernel.h"
#include "nt_internal.h"
#include "nt_syscall.h"

namespace host::serving {

using hostproto::ByteSpan;
using hostproto::Reader;
using hostproto::StatusBlock;
using hostproto::Writer;

// The longest a serving thread stays in the kernel before it looks at its
// connection again, in 100 ns units.
constexpr LONGLONG kSlice = 50 * 10000;

// What the host gives its clients, at most. Past a limit the call fails with
// a Windows status and the host goes on serving everyone else. The host's
// view of every client's memory and every serving thread's stack must fit
// in one 32-bit address space beside the machine (platform/HOSTMODE.txt).
constexpr int kMaxProcesses = 64;                 // client processes attached at once
constexpr int kMaxProcessesOfAProgram = 48;       // of one program (image name): room stays for others
constexpr NTSTATUS kQuotaExceeded = NTSTATUS(0xC0000044);  // STATUS_QUOTA_EXCEEDED (ERROR_NOT_ENOUGH_QUOTA)
constexpr int kMaxThreadsPerProcess = 64;         // CreateThread threads of one client running
constexpr int kMaxThreads = 256;                  // of all clients
constexpr int kMaxConnectionsPerProcess = 160;    // its threads, their waits for pending requests
constexpr int kMaxConnections = 640;              // a host thread each
// A connection is charged to its peer process (the system's word for who
// connected) from its first byte, and holds no thread until its hello is
// whole; it must be within this long of its accept. A few connections past
// the peer's limit are told so at their hello; any more are closed at once.
constexpr auto kHelloPatience = std::chrono::seconds(30);
constexpr int kRefusalsPerPeer = 16;
constexpr int kMaxGreetings = 640;                // connections not yet attached, of all peers
constexpr int kMaxPendingPerProcess = 64;         // asynchronous requests left pending
constexpr size_t kMaxPendingBytesPerProcess = 64u << 20;  // the host's copies those hold
constexpr size_t kMaxPendingBytes = 256u << 20;
// What a client's synchronous calls make the host hold beyond the call
// itself: the copies of a request a driver keeps (left pending), from then
// until its reply is taken, and a reply the client has not taken yet. A
// call with a large copied output is also counted while it runs, so that
// calls made at once cannot all pass before any is counted; when it ends
// only what its reply carries stays counted, until the client takes it.
// Past the client's room a call waits while its own running calls hold
// it (they end by themselves), and is refused, STATUS_QUOTA_EXCEEDED,
// when what drivers keep and unread replies hold leave no room. A client
// holding no more than the floor is never refused for the total, so the
// total that others hold never refuses an ordinary call.
constexpr size_t kUncountedCallBytes = 64u << 10;          // a call this small is never counted
constexpr size_t kMaxCallBytesPerProcess = 64u << 20;
constexpr size_t kMaxCallBytes = 256u << 20;               // of all clients
constexpr size_t kCallBytesFloor = 4u << 20;               // never refused for the total below this
// A serving thread runs the drivers as a kernel stack would; far less than
// the 8 MB a Linux thread gets by default.
constexpr size_t kServingStack = 1u << 20;
constexpr NTSTATUS kTooManyThreads = NTSTATUS(0xC0000129);  // STATUS_TOO_MANY_THREADS

// Each client process's shared memory: sealed memory files mapped here and,
// at the same address, in the client, from which its Win32 layer allocates.
// It starts with one piece and grows by more on the client's demand.
constexpr size_t kArenaFirst = 8u << 20;
constexpr size_t kArenaGrowth = 16u << 20;  // the least a later piece holds
constexpr size_t kArenaPerProcess = 256u << 20;
constexpr size_t kArenaAll = 1536u << 20;
constexpr int kArenaPieces = 16;  // the client keeps as many
constexpr size_t kArenaGranule = 1u << 20;

// How long a stopping host waits for a request the kernel keeps before it
// gives up on it (and keeps its memory for good).
constexpr auto kStopPatience = std::chrono::seconds(10);

// One piece of a client's arena. Its memory file is sealed: nobody, the
// client included, can shrink or grow it, so the host's mapping never
// faults under a driver.
struct ArenaPiece {
    uint8_t* base = nullptr;
    size_t size = 0;
    int fd = -1;
    ~ArenaPiece();
    bool Holds(uintptr_t address, size_t length) const
    {
        auto start = reinterpret_cast<uintptr_t>(base);
        return address >= start && length <= size && address - start <= size - length;
    }
};
using Arena = std::vector<std::shared_ptr<ArenaPiece>>;

// A new sealed piece of 'size' bytes, or null (no memory file, no address
// room, or the host's budget for client memory spent).
std::shared_ptr<ArenaPiece> MakeArenaPiece(size_t size);

// A device control, read or write of a client: the host's copies of its
// buffers and its status block, which live here until the request ends.
// One the kernel left pending on an asynchronous handle is kept under a
// token until a thread of the client awaits it (kAwaitRequest). It keeps
// the client's arena mapped, since the driver may be writing into it.
struct HeldRequest {
    HANDLE file = nullptr;
    std::vector<uint8_t> input, output;
    IO_STATUS_BLOCK iosb{};
    size_t (*back)(const HeldRequest&, NTSTATUS) = nullptr;  // the bytes of 'output' the reply carries
    ULONG code = 0, outLength = 0;
    bool outShared = false, hasOut = false, read = false;
    Arena arena;
    PKEVENT ended = nullptr;  // an asynchronous one's: the I/O manager sets it when it ends
    // The caller waits on the file: the host's event keeps the I/O manager
    // from signalling it, so the host does once the request has ended.
    PFILE_OBJECT signalsFile = nullptr;
    size_t Bytes() const { return input.capacity() + output.capacity(); }
    HeldRequest() = default;
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    ~HeldRequest()
    {
        if (ended) ObfDereferenceObject(ended);
        if (signalsFile) ObfDereferenceObject(signalsFile);
    }
};

// A request the kernel has finished with, once its reply is written: kept
// by the serving thread for its next request, so that a call's copies and
// their record are not made anew each call. A request the kernel may still
// touch, or one that holds much memory, goes.
void RecycleRequest(std::unique_ptr<HeldRequest> h);

// A status block the kernel did not write keeps this marker.
constexpr NTSTATUS kUnwritten = NTSTATUS(0x7FFFFFF0);

inline bool Unfinished(const HeldRequest& h)
{
    return __atomic_load_n(&h.iosb.Status, __ATOMIC_ACQUIRE) == kUnwritten;
}

// Requests whose client went while the kernel still had them: kept, with
// the memory they name, until they end (Watch lets them go).
void Orphan(std::unique_ptr<HeldRequest> h);
// Lets go of the orphans that ended; how many are left.
size_t ReleaseEndedOrphans();
// A stopping host keeps what is left of them for good.
void KeepOrphansForGood();

extern std::atomic<size_t> allPendingBytes;  // held by all clients' pending requests

struct ViewMirror;

struct ClientProcess {
    PEPROCESS process = nullptr;
    std::u16string image;  // the program's name, for its limit
    uint32_t token = 0;
    int connections = 0;  // not yet hung up (with 'lock')
    int threads = 0;      // CreateThread threads not ended (with 'lock')
    bool ended = false;
    mutable std::mutex arenaLock;  // guards 'arena'
    Arena arena;
    std::map<uint32_t, std::unique_ptr<HeldRequest>> held;  // pending, not awaited yet (with 'lock')
    KEVENT arrival;             // set when a request is held: its one waiter looks again
    int pending = 0;            // held or being awaited (with 'lock')
    size_t pendingBytes = 0;    // what those hold (with 'lock')
    // Its synchronous calls' copies that drivers keep and its replies not
    // taken, and the copies its large calls hold while they run (with 'lock').
    size_t callKept = 0;
    size_t callRunning = 0;
    uint32_t nextHeld = 1;
    // Its memory outside the arena, through its memory thread.
    std::shared_ptr<ClientPages> pages = std::make_shared<ClientPages>();
    // The read-only copies of sections others may write that its read-only
    // views map, one a section (host_sections.cpp).
    std::mutex mirrorLock;  // guards 'mirrors'
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<ViewMirror>> mirrors;  // by the section's file
    std::atomic<size_t> mirrorCount{0};
    std::atomic<size_t> mirrorBytes{0};  // their sizes together
    ClientProcess() { KeInitializeEvent(&arrival, SynchronizationEvent, FALSE); }
    ~ClientProcess()
    {
        // A request the kernel may still complete keeps its memory, and
        // the arena it may be writing into, until it ends.
        for (auto& [token, request] : held)
            if (Unfinished(*request)) Orphan(std::move(request));
        allPendingBytes -= pendingBytes;
    }
    // The pieces of the arena, for a request to keep.
    Arena Pieces() const
    {
        std::lock_guard<std::mutex> g(arenaLock);
        return arena;
    }
    bool InArena(uintptr_t address, size_t length) const
    {
        std::lock_guard<std::mutex> g(arenaLock);
        for (const auto& piece : arena)
            if (piece->Holds(address, length)) return true;
        return false;
    }
};

// Shared between the list and the watcher: a connection the watcher polls
// keeps its memory and its descriptor until the watcher is done with it, so
// a new connection can never take over either under the watcher.
struct Connection {
    int fd = -1;
    pid_t peer = 0;              // the process that connected, charged with it
    std::vector<uint8_t> hello;  // its first message's body, read before its thread runs
    std::shared_ptr<ClientProcess> owner;
    // Its call area, once the client offered one (set by its serving thread
    // with 'lock'; closed by whoever sees the connection end).
    std::unique_ptr<hostproto::CallArea> area;
    std::atomic<bool> hungUp{false};
    std::atomic<bool> done{false};  // its serving thread is finishing
    std::thread thread;
    // An asynchronous request its call is making is counted among its
    // owner's pending ones from the moment it was allowed (with 'lock').
    bool reserved = false;
    size_t reservedBytes = 0;
    // What its call and its reply take of its owner's room for synchronous
    // calls: its serving thread's alone, changed with 'lock' held as the
    // owner's sums change with them.
    size_t callKept = 0;
    size_t callRunning = 0;
    bool callRefused = false;  // its request was cancelled for want of room (its serving thread's)
    ~Connection()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Lets go of what the connection's call set aside for a request that did
// not stay pending.
void ReleaseReservedRequest(Connection* c);

// The room of a client's synchronous calls (call_budget.cpp), in the order
// a call takes it: a large call's copies while it runs (STATUS_SUCCESS, or
// the status it is refused with); the copies a driver keeps (false: no
// room, the request is to be cancelled); the reply's bytes until the client
// takes them; and that it took them (or the connection ended).
NTSTATUS RunningCallBytes(Connection* c, size_t bytes);
bool KeepRunningCallBytes(Connection* c);
void ReplyCallBytes(Connection* c, size_t bytes);
void ReplyTaken(Connection* c);
// What all clients' synchronous calls hold now (kept and unread, running).
size_t HeldCallBytes();
// Of those, what drivers keep and unread replies hold.
size_t KeptCallBytes();
// Whether the call's request was refused its room as its driver kept it,
// and so cancelled (asked once a call: the answer is then forgotten).
bool RefusedAtKeep(Connection* c);
// The connection the calling thread serves (null: none), for the kernel's
// question when a request it waits out itself is left pending; set up once
// as the server starts.
void ServingConnection(Connection* c);
void CountKeptRequests();

// Ends every connection of a client that is taken for gone while it still
// runs: its calls fail and it ends, rather than wait for what never comes.
void DropClient(ClientProcess* owner);

// The host's state, guarded by 'lock' where a member says so.
extern std::mutex lock;
extern std::atomic<bool> stopping;
extern std::map<uint32_t, std::shared_ptr<ClientProcess>> processes;

// A thread a client is making (CreateThread): its kernel thread waits for
// the connection the client's new thread opens with 'token'.
struct ThreadStart {
    std::shared_ptr<ClientProcess> owner;
    uint32_t token = 0;
    Connection* connection = nullptr;
    bool started = false, finished = false, abandoned = false;
};
extern std::map<uint32_t, std::shared_ptr<ThreadStart>> threadStarts;
extern std::condition_variable threadStarted;  // with 'lock'

// A new random token (a process's, a thread's); 'lock' held.
uint32_t NewToken();

inline bool Gone(const Connection* c) { return c->hungUp || stopping; }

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

struct CallMemory {
    std::vector<std::pair<uintptr_t, size_t>> copies;
};
extern thread_local CallMemory callMemory;

// Marks a copy of the current call's as the client's memory (until the
// next call).
template <typename T>
void Own(const T& data)
{
    if (!data.empty())
        callMemory.copies.emplace_back(reinterpret_cast<uintptr_t>(data.data()), data.size() * sizeof(data[0]));
}

// Marks one variable the call hands the kernel as the client's.
template <typename T>
T* Mine(T* variable)
{
    callMemory.copies.emplace_back(reinterpret_cast<uintptr_t>(variable), sizeof *variable);
    return variable;
}

inline void BeginCall() { callMemory.copies.clear(); }

extern std::map<PEPROCESS, std::weak_ptr<ClientProcess>> clientsByProcess;  // with 'lock'

// The kernel's filter of user memory for a client process, and the hooks
// that make a page lock outside its arena a copy of its pages.
bool ClientMemory(PEPROCESS process, const volatile void* address, SIZE_T length);
extern const MM_CLIENT_PAGES clientPageHooks;

// Brings the read-only copies of sections up to date with the sections:
// one client's (before every reply to it), or (null) those of the clients
// whose copies, with every smaller client's, come to at most
// kQuickMirrorBytes (the 10 ms round). The paced thread brings the other
// clients' copies up to date in turn, resting as long as it works, so
// large copies slow only their own clients' views.
constexpr size_t kQuickMirrorBytes = 4u << 20;
void SyncViewMirrors(ClientProcess* client);
void StartPacedMirrorSync();
void StopPacedMirrorSync();

// ---- Argument decoding ----

inline HANDLE HandleOf(uint32_t value) { return reinterpret_cast<HANDLE>(ULONG_PTR(value)); }
inline ULONG HandleValue(HANDLE h) { return ULONG(reinterpret_cast<ULONG_PTR>(h)); }

// What a handler has besides its request and reply: the connection, the
// memory file the reply carries, and what the reply's byte strings point
// into until it is written (a request's copies, a query's buffer).
struct CallContext {
    Connection* c = nullptr;
    int passFd = -1;
    int receivedFd = -1;  // the memory file the request carried (closed after the call unless taken)
    std::unique_ptr<HeldRequest> keep;
    std::vector<uint8_t> buffer;
    // A buffer of 'length' bytes for the kernel to write into, the client's for the call.
    uint8_t* Buffer(size_t length)
    {
        buffer.resize(length);
        Own(buffer);
        return buffer.data();
    }
};

// A client's object attributes, as the kernel takes them. The name lives in
// the request; kernel handles are never a client's to ask for.
struct KernelAttributes {
    UNICODE_STRING us{};
    OBJECT_ATTRIBUTES oa{};
    explicit KernelAttributes(hostproto::Attributes& a)
    {
        if (a.name.size() > 0x7FFF) a.name.clear();  // beyond a counted string: the kernel refuses the empty name
        Own(a.name);
        Mine(&us);
        Mine(&oa);
        us.Buffer = a.name.data();
        us.Length = us.MaximumLength = USHORT(a.name.size() * 2);
        InitializeObjectAttributes(&oa, a.hasName ? &us : nullptr, a.attributes & ~ULONG(OBJ_KERNEL_HANDLE),
                                   HandleOf(a.root), nullptr);
    }
    KernelAttributes(const KernelAttributes&) = delete;
    KernelAttributes& operator=(const KernelAttributes&) = delete;
    POBJECT_ATTRIBUTES Get() { return &oa; }
};

// A counted string over a request's text (at most a counted string's length).
struct KernelString {
    UNICODE_STRING us{};
    explicit KernelString(std::u16string& text)
    {
        Own(text);
        us.Buffer = text.data();
        us.Length = us.MaximumLength = USHORT(text.size() * 2);
    }
    PUNICODE_STRING Get() { return Mine(&us); }
};

// An open by name: the same for every kind of named object.
template <typename Call>
bool OpenNamed(NTSTATUS (*open)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES), typename Call::Request& q,
               typename Call::Reply& a)
{
    KernelAttributes attributes(q.attributes);
    HANDLE h = nullptr;
    a.status = open(Mine(&h), q.access, attributes.Get());
    a.handle = HandleValue(h);
    return true;
}

// A user APC a client queued, delivered to the serving thread's alertable
// wait (host_sync.cpp).
void DeliverApc(PVOID context, PVOID, PVOID);

// The kernel thread that serves a thread a client made (host_server.cpp).
ULONG RunClientThread(PVOID context);

// ---- The handlers ----

#define HOST_HANDLER(Name)                                              \
    bool On##Name([[maybe_unused]] ::host::serving::CallContext& x,     \
                  [[maybe_unused]] ::hostproto::Name##Call::Request& q, \
                  [[maybe_unused]] ::hostproto::Name##Call::Reply& a)

#define HOST_CALL(name, request, reply) HOST_HANDLER(name);
#include "../nt/nt_syscall.inc"
#undef HOST_CALL

}  // namespace host::serving
