// The machine host's server.
//
// Threads: one accepts connections; each connection (one client thread) is
// served by its own host thread, which the kernel adopts and which runs in
// the client's NT process, so handles, waits and requests are that
// process's; one watcher notices connections that hang up. A client process
// ends when its last connection hangs up, even while its threads' requests
// are pending in a driver (SIGKILL included): the watcher terminates the NT
// process, which cancels those requests and closes its handles.
//
// Buffers cross by value (the request carries what the call reads, the
// reply what it wrote, and the kernel works on the serving thread's copies)
// or, inside the client's shared memory (its arena, mapped at the same
// address here and in the client), by reference: the kernel then works on
// the client's own pages, so a driver's later writes are the client's at once.
// A serving thread waits in short slices so that it leaves a wait whose
// client is gone.
//
// This file keeps the connections, the dispatch of calls to their handlers,
// accept and watch; the handlers live by family (host_serving.h).
#include "host_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_serving.h"
#include "../nt/clock.h"
#include "../nt/thread_fpu.h"

namespace host::serving {

std::mutex lock;
std::atomic<bool> stopping{false};
std::map<uint32_t, std::shared_ptr<ClientProcess>> processes;
std::map<uint32_t, std::shared_ptr<ThreadStart>> threadStarts;
std::condition_variable threadStarted;

namespace {

int listenFd = -1;
int acceptWake[2] = {-1, -1};  // wakes the acceptor (stop)
int wakeRead = -1, wakeWrite = -1;  // wakes the watcher
bool running = false;
std::string socketPath;
std::thread acceptor, watcher;
std::vector<std::shared_ptr<Connection>> connections;
std::map<pid_t, int> peerConnections;  // with 'lock': each peer process's connections, attached or not
int endingProcesses = 0;  // with 'lock': ended clients whose handles are still being closed
std::atomic<long long> helloPatienceMs{std::chrono::milliseconds(kHelloPatience).count()};

// Lets go of a connection charged to 'peer' ('lock' held).
void Discharge(pid_t peer)
{
    auto it = peerConnections.find(peer);
    if (it != peerConnections.end() && --it->second <= 0) peerConnections.erase(it);
}

void Wake()
{
    char c = 1;
    (void)!::write(wakeWrite, &c, 1);
}

// Ends a client process once: requests cancelled, handles closed (the
// drivers' cleanup and close run), the process object signalled.
void EndProcess(const std::shared_ptr<ClientProcess>& p)
{
    PEPROCESS process;
    {
        std::lock_guard<std::mutex> g(lock);
        if (p->ended) return;
        p->ended = true;
        process = p->process;
        processes.erase(p->token);
        endingProcesses++;
    }
    p->pages->Lose();  // nothing waits on a client that is gone
    PsTerminateUserProcess(process, STATUS_SUCCESS);
    ObfDereferenceObject(process);
    std::lock_guard<std::mutex> g(lock);
    endingProcesses--;
}

void HangUp(Connection* c)
{
    std::shared_ptr<ClientProcess> owner;
    {
        std::lock_guard<std::mutex> g(lock);
        if (c->hungUp.exchange(true)) return;
        if (c->area) c->area->Close();  // its serving thread ends now
        owner = c->owner;
        if (!owner || --owner->connections > 0) return;
    }
    EndProcess(owner);
}

}  // namespace

void DropClient(ClientProcess* owner)
{
    std::vector<std::shared_ptr<Connection>> its;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& c : connections)
            if (c->owner.get() == owner && !c->hungUp) {
                ::shutdown(c->fd, SHUT_RDWR);  // a thread of it waiting for a reply learns now
                its.push_back(c);
            }
    }
    for (const auto& c : its) HangUp(c.get());
}

// A hello comes first or never: the connection's attach answers it (Serve).
HOST_HANDLER(Hello) { return false; }

// A thread's end is the connection's, seen before any handler (ServeCalls).
HOST_HANDLER(ExitThread) { return false; }

// The client's call area for this connection: taken when it is a sealed
// memory file of the area's size; the reply still goes on the socket, and
// the next call comes through the area.
HOST_HANDLER(UseCallArea)
{
    a.status = ULONG(STATUS_INVALID_PARAMETER);
    if (x.c->area || x.receivedFd < 0) return true;
    auto area = hostproto::CallArea::Map(x.receivedFd, hostproto::CallArea::kHost);
    if (!area) return true;
    std::lock_guard<std::mutex> g(lock);
    if (x.c->hungUp) area->Close();  // the watcher saw the end before the area was there
    x.c->area = std::move(area);
    a.status = ULONG(STATUS_SUCCESS);
    return true;
}

namespace {

// ---- Dispatch ----

// Each call and its request and reply, as the host's trace shows them
// (ZAR_HOST_TRACE set): one line a call, once it is answered.
bool Tracing()
{
    static const bool on = [] {
        const char* v = std::getenv("ZAR_HOST_TRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

template <typename Call>
void Trace(const typename Call::Request& q, const typename Call::Reply& a)
{
    std::string request = hostproto::Describe(q), reply = hostproto::Describe(a);
    std::fprintf(stderr, "host: %lu %s(%s) -> %s\n", static_cast<unsigned long>(::NtGetCurrentThreadId()),
                 Call::kName, request.c_str(), reply.c_str());
}

// Decodes a call's request, runs its handler and writes its reply.
template <typename Call, bool (*Handler)(CallContext&, typename Call::Request&, typename Call::Reply&)>
bool RunCall(CallContext& x, Reader& r, Writer& w)
{
    typename Call::Request q;
    if (!hostproto::Decode(r, q)) return false;
    typename Call::Reply a;
    if (!Handler(x, q, a)) return false;
    if (Tracing()) Trace<Call>(q, a);
    hostproto::Encode(w, a);
    return true;
}

using CallRunner = bool (*)(CallContext&, Reader&, Writer&);

// The handlers by call number, from the table: a call without its handler
// does not build.
const CallRunner callRunners[hostproto::kCallLimit] = {
    nullptr,
#define HOST_CALL(name, request, reply) &RunCall<hostproto::name##Call, On##name>,
#include "../nt/nt_syscall.inc"
#undef HOST_CALL
};

// Runs one request; false when the body is malformed (the connection then
// ends). An unknown call number gets STATUS_INVALID_SYSTEM_SERVICE.
bool Execute(Connection* c, uint16_t call, Reader& r, Writer& w, int* passFd, int receivedFd)
{
    if (call == hostproto::kCallNone || call >= hostproto::kCallLimit) {
        w.U32(ULONG(STATUS_INVALID_SYSTEM_SERVICE));
        return true;
    }
    CallContext x;
    x.c = c;
    x.receivedFd = receivedFd;
    bool ok = callRunners[call](x, r, w);
    *passFd = x.passFd;
    // The reply is written: the request's copies serve the thread's next one.
    if (x.keep) RecycleRequest(std::move(x.keep));
    if (!ok && *passFd >= 0) {
        ::close(*passFd);
        *passFd = -1;
    }
    return ok;
}

// A new client process's first piece of shared memory. Without it (no
// memory file, no address room) the process still works, its buffers all
// crossing by value.
void MakeArena(ClientProcess* p)
{
    if (auto piece = MakeArenaPiece(kArenaFirst)) p->arena.push_back(std::move(piece));
}

// The reply to a hello, from the thread that will serve the connection.
// A process's first connection also gets its arena's memory file.
void HelloReply(const ClientProcess& owner, bool first, Writer& w, int* passFd)
{
    hostproto::HelloCall::Reply a;
    a.status = ULONG(STATUS_SUCCESS);
    a.processToken = owner.token;
    a.processId = ::NtGetCurrentProcessId();
    a.threadId = ::NtGetCurrentThreadId();
    std::shared_ptr<ArenaPiece> piece;
    if (first) {
        std::lock_guard<std::mutex> g(owner.arenaLock);
        if (!owner.arena.empty()) piece = owner.arena.front();
    }
    if (piece) {
        a.arenaAddress = ULONG(reinterpret_cast<uintptr_t>(piece->base));
        a.arenaSize = ULONG(piece->size);
        *passFd = ::fcntl(piece->fd, F_DUPFD_CLOEXEC, 0);
    }
    hostproto::Encode(w, a);
}

// A hello the host answers with a refusal: the client learns why.
void RefuseHello(int fd, NTSTATUS status)
{
    hostproto::HelloCall::Reply a;
    a.status = ULONG(status);
    Writer w;
    hostproto::Encode(w, a);
    hostproto::Send(fd, hostproto::kHello, w.Body());
}

// The first message of a connection: which process it belongs to, and for
// a thread the client made with CreateThread, which thread (*threadToken).
// False when the hello is broken or names no process; *refusal is then set
// when a limit refused it and the client is to be told.
bool Attach(Connection* c, const std::vector<uint8_t>& body, uint32_t* threadToken, bool* first, NTSTATUS* refusal)
{
    *refusal = STATUS_SUCCESS;
    hostproto::HelloCall::Request hello;
    if (!hostproto::Decode(body, hello)) return false;
    uint32_t token = hello.processToken;
    *threadToken = hello.threadToken;
    const std::u16string& image = hello.image;
    if (hello.version != hostproto::kVersion || image.size() > hostproto::kMaxImageName || (*threadToken && !token)) return false;
    std::shared_ptr<ClientProcess> owner;
    *first = token == 0;
    if (token == 0) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (processes.size() >= size_t(kMaxProcesses) || connections.size() > size_t(kMaxConnections)) {
                *refusal = STATUS_INSUFFICIENT_RESOURCES;
                return false;
            }
            // One program that starts itself again and again does not lock
            // every other program out.
            if (std::count_if(processes.begin(), processes.end(), [&](const auto& entry) {
                    return entry.second->image == image;
                }) >= kMaxProcessesOfAProgram) {
                *refusal = kQuotaExceeded;
                return false;
            }
        }
        std::string name = NtNarrow(image);
        PEPROCESS p = PsCreateUserProcess(name.empty() ? "client" : name);
        if (!p) {
            *refusal = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        }
        ObfReferenceObject(p);
        owner = std::make_shared<ClientProcess>();
        owner->process = p;
        owner->image = image;
        MakeArena(owner.get());
        std::lock_guard<std::mutex> g(lock);
        owner->token = NewToken();
        while (processes.count(owner->token)) owner->token++;
        processes[owner->token] = owner;
        // An ended client's entry stays (its memory is nobody's) until
        // its process object may have been reused.
        std::erase_if(clientsByProcess, [](const auto& entry) { return entry.second.expired(); });
        clientsByProcess[p] = owner;
    } else {
        std::lock_guard<std::mutex> g(lock);
        auto it = processes.find(token);
        if (it == processes.end()) return false;
        owner = it->second;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if (owner->ended) return false;
        // A thread's connection past the limits is refused, not the process.
        if (!*first && (owner->connections >= kMaxConnectionsPerProcess || connections.size() > size_t(kMaxConnections))) {
            *refusal = STATUS_INSUFFICIENT_RESOURCES;
            return false;
        }
        owner->connections++;
        c->owner = owner;
    }
    Wake();  // the watcher looks at this connection from now on
    return true;
}

bool ClientThere(void* c) { return !Gone(static_cast<Connection*>(c)); }

// How often a serving thread idle in its call area looks whether the host
// stops; a client's hang-up closes the area and wakes it at once.
constexpr int kIdleLookMs = 1000;

// The connection's next request, from its call area or its socket (with
// the memory file it carries); false when the connection ended.
bool ReceiveCall(Connection* c, hostproto::CallArea* area, uint16_t* call, std::vector<uint8_t>* body,
                 int* receivedFd)
{
    using hostproto::CallArea;
    if (!area) return hostproto::Receive(c->fd, call, body, receivedFd);
    switch (area->Await(call, body, kIdleLookMs, ClientThere, c)) {
    case CallArea::kRequest:
        return true;
    case CallArea::kRequestOnSocket:
        return hostproto::Receive(c->fd, call, body, receivedFd);
    default:
        return false;
    }
}

// The reply to a request that came with 'area' in use: in the area where it
// fits and carries no file, else on the socket.
bool SendReply(Connection* c, hostproto::CallArea* area, uint16_t call, const std::vector<uint8_t>& body, int passFd)
{
    using hostproto::CallArea;
    if (!area) return hostproto::Send(c->fd, call, body, passFd);
    if (passFd < 0 && body.size() <= CallArea::Room())
        return area->Post(CallArea::kReply, call, body.data(), body.size());
    // Told first: a long message fills the socket before the client reads it.
    return area->Post(CallArea::kReplyOnSocket) && hostproto::Send(c->fd, call, body, passFd);
}

// Serves an attached connection's calls until it ends or, for a client's
// own thread, until that thread exits (*exitCode then holds its code).
void ServeCalls(Connection* c, ULONG* exitCode)
{
    uint16_t call;
    std::vector<uint8_t> body;
    Writer w;  // one reply after another in the same room
    // A wait this thread serves that the machine ends is the client
    // thread's wake: the machine's time waits until the client thread has
    // run, which its next request shows (or its end).
    nt::ClockServeClient(true);
    ServingConnection(c);
    struct Unmark {
        ~Unmark()
        {
            nt::ClockServeClient(false);
            ServingConnection(nullptr);
        }
    } unmark;
    for (;;) {
        // The area this request came by is the one its reply goes by: the
        // call that sets it up is answered on the socket.
        hostproto::CallArea* area = c->area.get();
        int receivedFd = -1;
        const bool received = !stopping && ReceiveCall(c, area, &call, &body, &receivedFd);
        nt::ClockClientRan();
        if (!received) return;
        w.Clear();
        int passFd = -1;
        Reader r(body.data(), body.size());
        bool exiting = call == hostproto::kExitThread;
        bool ok;
        if (exiting) {
            hostproto::ExitThreadCall::Request q;
            ok = hostproto::Decode(r, q);
            *exitCode = q.exitCode;
            hostproto::Encode(w, hostproto::ExitThreadCall::Reply{});
        } else if (::PsThreadSafePoint() == STATUS_THREAD_TERMINATE_PENDING) {
            // A call is a safe point of the client's thread: suspended, it
            // stopped above until resumed; terminated, it ends here.
            w.U32(ULONG(STATUS_THREAD_TERMINATE_PENDING));
            ok = true;
        } else {
            BeginCall();
            try {
                ok = Execute(c, call, r, w, &passFd, receivedFd);
            } catch (const std::bad_alloc&) {
                // The host's memory ran short for this call: it fails alone.
                w = Writer();
                w.U32(ULONG(STATUS_NO_MEMORY));
                ok = true;
            }
            ReleaseReservedRequest(c);  // one that did not stay pending
        }
        // From now until the client takes it, the reply is what the call holds.
        ReplyCallBytes(c, w.Body().size());
        if (receivedFd >= 0) ::close(receivedFd);  // a handler that keeps it maps it
        // What drivers wrote into copies of this client's pages is there
        // before the reply releases the thread (a wait, an event's set).
        if (ok && HasClientCopies(c->owner->pages.get())) SyncClientCopies(c->owner->pages.get());
        if (ok) SyncViewMirrors(c->owner.get());
        // A malformed message ends the connection; the host goes on.
        bool sent = ok && SendReply(c, area, call, w.Body(), passFd);
        ReplyTaken(c);
        w.Clear();  // a large reply's room goes back now, not at the next call
        if (passFd >= 0) ::close(passFd);
        if (!sent || exiting) return;
        if (body.capacity() > (1u << 20)) std::vector<uint8_t>().swap(body);  // a large message's room goes back
    }
}

}  // namespace

// A thread the client made: a kernel thread of the client's NT process
// (so its handle, id, exit code, suspension and APCs are the kernel's),
// which serves the connection the client's new thread opens with its
// token; the routine itself runs in the client. The kernel thread's exit
// code is the one the client's routine returned.
ULONG RunClientThread(PVOID context)
{
    std::shared_ptr<ThreadStart> start(std::move(*static_cast<std::shared_ptr<ThreadStart>*>(context)));
    delete static_cast<std::shared_ptr<ThreadStart>*>(context);
    Connection* c;
    {
        std::unique_lock<std::mutex> g(lock);
        while (!start->connection && !start->abandoned && !stopping && !start->owner->ended)
            threadStarted.wait_for(g, std::chrono::milliseconds(50));
        if (!start->connection) {
            start->abandoned = true;
            threadStarts.erase(start->token);
            start->owner->threads--;
            return ULONG(STATUS_THREAD_IS_TERMINATING);
        }
        start->started = true;
        c = start->connection;
    }
    ULONG exitCode = ULONG(STATUS_THREAD_IS_TERMINATING);
    if (::PsThreadSafePoint() == STATUS_THREAD_TERMINATE_PENDING) {
        // Terminated before it ever ran: the client's thread never runs its routine.
        RefuseHello(c->fd, STATUS_THREAD_IS_TERMINATING);
    } else {
        Writer w;
        int passFd = -1;
        HelloReply(*c->owner, false, w, &passFd);
        try {
            if (hostproto::Send(c->fd, hostproto::kHello, w.Body())) ServeCalls(c, &exitCode);
        } catch (const std::bad_alloc&) {
            // No room for a message: the connection ends, the host goes on.
        }
    }
    {
        std::lock_guard<std::mutex> g(lock);
        start->finished = true;
        start->owner->threads--;
    }
    threadStarted.notify_all();
    return exitCode;
}

namespace {

// The connection's process, referenced: it outlives the calls this thread
// runs in it, even when the watcher ends it meanwhile. Null once it ended.
PEPROCESS ReferenceOwner(Connection* c)
{
    std::lock_guard<std::mutex> g(lock);
    if (c->owner->ended) return nullptr;
    ObfReferenceObject(c->owner->process);
    return c->owner->process;
}

void Serve(Connection* c)
{
    ntfpu::StartThread();  // the client's calls run here as on its own thread
    PEPROCESS process = nullptr;
    uint32_t threadToken = 0;
    bool first = false, attached = false;
    NTSTATUS refusal = STATUS_SUCCESS;
    try {
        // The acceptor read the hello whole before this thread was made.
        attached = !stopping && Attach(c, c->hello, &threadToken, &first, &refusal);
    } catch (const std::bad_alloc&) {
        refusal = STATUS_NO_MEMORY;
    }
    if (!attached && refusal != STATUS_SUCCESS) RefuseHello(c->fd, refusal);
    if (attached && threadToken) {
        // The kernel thread made for it serves it; this one waits until it
        // has, or until the client went before that thread ever ran.
        std::unique_lock<std::mutex> g(lock);
        auto it = threadStarts.find(threadToken);
        if (it != threadStarts.end() && it->second->owner == c->owner && !it->second->abandoned) {
            auto start = it->second;
            threadStarts.erase(it);
            start->connection = c;
            threadStarted.notify_all();
            while (!start->finished && !(start->started ? false : Gone(c)))
                threadStarted.wait_for(g, std::chrono::milliseconds(50));
            if (!start->started) start->abandoned = true;
        }
    } else if (attached && (process = ReferenceOwner(c)) != nullptr) {
        PsSetThreadProcess(KeGetCurrentThread(), process);
        Writer w;
        int passFd = -1;
        HelloReply(*c->owner, first, w, &passFd);
        bool sent = hostproto::Send(c->fd, hostproto::kHello, w.Body(), passFd);
        if (passFd >= 0) ::close(passFd);
        ULONG exitCode;
        try {
            if (sent) ServeCalls(c, &exitCode);
        } catch (const std::bad_alloc&) {
            // No room for a message: the connection ends, the host goes on.
        }
        PsSetThreadProcess(KeGetCurrentThread(), nullptr);
        ObfDereferenceObject(process);
    }
    ::shutdown(c->fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> g(lock);
        if (c->area) c->area->Close();  // a client thread waiting in it learns now
    }
    if (attached) {
        HangUp(c);
    } else {
        c->hungUp = true;
    }
    c->done = true;
    Wake();  // the watcher lets go of it
}

// Joins the serving threads that finished (lock held).
void Reap()
{
    for (auto it = connections.begin(); it != connections.end();) {
        if (!(*it)->done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        Discharge((*it)->peer);
        it = connections.erase(it);
    }
}

// A connection not yet attached: charged to its peer, it holds no thread,
// only its hello's bytes as they come, until the hello is whole or its time
// is up.
struct Greeting {
    int fd = -1;
    pid_t peer = 0;
    std::chrono::steady_clock::time_point deadline;
    bool refuse = false;  // past its peer's limit: told so at its hello
    size_t have = 0;
    uint8_t message[sizeof(hostproto::Header) + hostproto::kMaxHelloBody];
    const hostproto::Header& Head() const { return *reinterpret_cast<const hostproto::Header*>(message); }
};

enum class Heard { kMore, kWhole, kBroken };

// Takes everything that came of a greeting's hello without waiting, header
// and body alike: a header that is not a hello's, or promises more than a
// hello holds, is a broken stream. A descriptor sent with it is closed.
Heard Hear(Greeting& g)
{
    const size_t headerSize = sizeof(hostproto::Header);
    for (;;) {
        size_t want = g.have < headerSize ? headerSize - g.have : headerSize + g.Head().length - g.have;
        iovec io{g.message + g.have, want};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n;
        do n = ::recvmsg(g.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); n > 0 && c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
                int got;
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                ::close(got);
            }
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Heard::kMore;
        if (n <= 0) return Heard::kBroken;
        g.have += size_t(n);
        if (g.have < headerSize) continue;  // the rest of the header may be there already
        if (g.Head().call != hostproto::kHello || g.Head().length > hostproto::kMaxHelloBody) return Heard::kBroken;
        if (g.have == headerSize + g.Head().length) return Heard::kWhole;
    }
}

// A new connection, charged to its peer from now on; null when it is
// closed at once (not the owner's, or past every limit).
std::unique_ptr<Greeting> Greet(int fd, size_t greeting)
{
    ucred peer{};
    socklen_t n = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(lock);
    Reap();
    int& charged = peerConnections[peer.pid];
    // Far past the limits nobody is even told: nothing is kept to tell them.
    if (greeting >= size_t(kMaxGreetings) || charged >= kMaxConnectionsPerProcess + kRefusalsPerPeer) {
        if (charged == 0) peerConnections.erase(peer.pid);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<Greeting> hello;
    try {
        hello = std::make_unique<Greeting>();
    } catch (const std::bad_alloc&) {
        if (charged == 0) peerConnections.erase(peer.pid);
        ::close(fd);
        return nullptr;
    }
    hello->fd = fd;
    hello->peer = peer.pid;
    hello->refuse = charged >= kMaxConnectionsPerProcess;
    hello->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(helloPatienceMs.load());
    charged++;
    return hello;
}

// A greeting with its hello whole: a thread serves it from now on, or it
// is told why not.
void Admit(std::unique_ptr<Greeting> hello)
{
    NTSTATUS refusal = hello->refuse ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> g(lock);
        Reap();
        if (refusal == STATUS_SUCCESS && connections.size() >= size_t(kMaxConnections))
            refusal = STATUS_INSUFFICIENT_RESOURCES;
        if (refusal == STATUS_SUCCESS && !stopping) {
            try {
                auto c = std::make_shared<Connection>();
                const uint8_t* body = hello->message + sizeof(hostproto::Header);
                c->hello.assign(body, body + hello->Head().length);
                c->peer = hello->peer;
                connections.reserve(connections.size() + 1);  // the push below cannot fail then
                // The connection's from its thread's first moment; still the
                // greeting's to close if no thread can be had.
                c->fd = hello->fd;
                try {
                    c->thread = std::thread(Serve, c.get());
                } catch (...) {
                    c->fd = -1;
                    throw;
                }
                hello->fd = -1;
                connections.push_back(std::move(c));
                return;
            } catch (const std::exception&) {
                // No memory or no thread to be had: this connection ends.
                refusal = STATUS_NO_MEMORY;
            }
        }
        Discharge(hello->peer);
    }
    if (refusal != STATUS_SUCCESS) {
        hostproto::HelloCall::Reply a;
        a.status = ULONG(refusal);
        Writer w;
        hostproto::Encode(w, a);
        hostproto::Header h{uint32_t(w.Body().size()), hostproto::kHello, 0};
        std::vector<uint8_t> message(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h + 1));
        message.insert(message.end(), w.Body().begin(), w.Body().end());
        // A few bytes into an empty socket: told at once, or not at all.
        (void)!::send(hello->fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::close(hello->fd);
}

// Accepts connections and hears their hellos, all on this one thread: a
// connection that says nothing holds a descriptor and a hello's room for
// at most its patience, never a thread.
void Accept()
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Greeting>> greetings;
    std::vector<pollfd> fds;
    auto drop = [&](size_t i) {
        ::close(greetings[i]->fd);
        {
            std::lock_guard<std::mutex> g(lock);
            Discharge(greetings[i]->peer);
        }
        greetings.erase(greetings.begin() + ptrdiff_t(i));
    };
    for (;;) {
        fds.assign({{listenFd, POLLIN, 0}, {acceptWake[0], POLLIN, 0}});
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& g : greetings) {
            fds.push_back({g->fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g->deadline - now).count() + 1;
            left = std::max<long long>(0, std::min<long long>(left, 60000));
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (stopping) break;
        // What came is heard before any time is up: a host that looked late
        // still takes a hello that came in time.
        for (size_t i = greetings.size(); i-- > 0;) {
            if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            switch (Hear(*greetings[i])) {
            case Heard::kMore:
                break;
            case Heard::kBroken:
                drop(i);
                break;
            case Heard::kWhole: {
                auto whole = std::move(greetings[i]);
                greetings.erase(greetings.begin() + ptrdiff_t(i));
                Admit(std::move(whole));
                break;
            }
            }
        }
        // A greeting past its time is heard once more first: bytes that came
        // since the poll are in time too.
        const auto late = Clock::now();
        for (size_t i = greetings.size(); i-- > 0;) {
            if (greetings[i]->deadline > late) continue;
            if (Hear(*greetings[i]) != Heard::kWhole) {
                drop(i);
                continue;
            }
            auto whole = std::move(greetings[i]);
            greetings.erase(greetings.begin() + ptrdiff_t(i));
            Admit(std::move(whole));
        }
        if (fds[0].revents & POLLIN) {
            try {
                greetings.reserve(greetings.size() + 1);  // the push below cannot fail then
            } catch (const std::bad_alloc&) {
                continue;  // no room even to listen: the connection waits in the backlog
            }
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A full table makes room: the oldest waiting connection of the
            // peer that holds the most goes, so that no set of silent peers
            // locks a newcomer out (an honest one says hello at once).
            if (greetings.size() >= size_t(kMaxGreetings)) {
                std::map<pid_t, int> waiting;
                pid_t most = 0;
                for (const auto& g : greetings)
                    if (++waiting[g->peer] > waiting[most] || !most) most = g->peer;
                for (size_t i = 0; i < greetings.size(); i++)
                    if (greetings[i]->peer == most) {
                        drop(i);
                        break;
                    }
            }
            if (auto hello = Greet(fd, greetings.size())) greetings.push_back(std::move(hello));
        }
    }
    while (!greetings.empty()) drop(greetings.size() - 1);
}

// Notices connections whose client went away while their serving thread is
// busy in the kernel, and ends the processes left without one.
void Watch()
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Connection>> watched;
        try {
            std::lock_guard<std::mutex> g(lock);
            fds.reserve(connections.size() + 1);
            watched.reserve(connections.size());
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // memory short: look again soon
            continue;
        }
        fds.push_back({wakeRead, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& c : connections)
                if (!c->hungUp && c->owner && fds.size() < fds.capacity()) {
                    fds.push_back({c->fd, POLLRDHUP, 0});
                    watched.push_back(c);
                }
        }
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        if (stopping) break;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            (void)!::read(wakeRead, buf, sizeof buf);
        }
        // An ended client's memory and socket go as soon as it is noticed.
        {
            std::lock_guard<std::mutex> g(lock);
            Reap();
        }
        ReleaseEndedOrphans();
        for (size_t i = 0; i < watched.size(); i++)
            if (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR)) HangUp(watched[i].get());
    }
}

}  // namespace

uint32_t NewToken()
{
    uint32_t t = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::read(fd, &t, sizeof t);
        ::close(fd);
    }
    if (!t) t = uint32_t(::getpid()) * 2654435761u ^ uint32_t(processes.size() + 1);
    return t ? t : 1;
}

}  // namespace host::serving

namespace host {

using namespace serving;

namespace {

// This process's claim on a machine folder: an exclusive lock on
// <folder>/host.lock, which names the process holding it. The system lets
// go of it when the process ends, however it ends.
int claimFd = -1;
std::string claimedFolder;

// The pid a machine host of the folder wrote into its host.pid, or 0.
long HostPidOf(const std::string& folder)
{
    char text[32] = {};
    int fd = ::open((folder + "/host.pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Publishes the machine's time, for whoever watches the machine from
// outside on the real clock (a test, a script): <folder>/machine.time holds
// the nanoseconds since the machine booted (0 before it boots), brought up
// to date ten times a second on this process's own thread. A machine whose
// time stands there is one that stopped moving (a stopped host, a hung
// clock), however busy its threads are.
void PublishMachineTime(const std::string& folder)
{
    const int fd = ::open((folder + "/machine.time").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;  // nothing to publish in: watchers see the output only
    // The thread takes no process signal: one sent to the host (its stop
    // signal, waited for by its main thread) must never find this thread
    // the one with it unblocked and end the process by its default action.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread([fd] {
            uint64_t last = ~uint64_t(0);
            for (;;) {
                const uint64_t now = nt::ClockRunning() ? nt::ClockNow() : 0;
                if (now != last) {
                    char text[32];
                    const int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(now));
                    if (n > 0) (void)!::pwrite(fd, text, size_t(n), 0);
                    last = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool ClaimFolder(const std::string& folder, std::string* why, bool* heldByAnother)
{
    const std::string path = folder + "/host.lock";
    if (heldByAnother) *heldByAnother = false;
    if (claimFd >= 0) {
        struct stat held, named;
        if (::fstat(claimFd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return true;
        *why = "this process already serves " + claimedFolder;
        if (heldByAnother) *heldByAnother = true;
        return false;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        char text[32] = {};
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (error != EWOULDBLOCK) {
            *why = path + ": " + std::strerror(error);
            return false;
        }
        if (heldByAnother) *heldByAnother = true;
        if (pid > 0 && HostPidOf(folder) == pid) {
            *why = "the machine folder " + folder + " is served by process " + std::to_string(pid) +
                   ", its machine host: ./zar machine stop --folder " + folder + " stops it";
        } else if (pid > 0) {
            *why = "the machine folder " + folder + " is served by process " + std::to_string(pid);
        } else {
            *why = "the machine folder " + folder + " is served by another process";
        }
        return false;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        *why = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    claimFd = fd;
    claimedFolder = folder;
    PublishMachineTime(folder);
    return true;
}

bool StartServer(const std::string& folder, std::string* why)
{
    if (running) {
        *why = "the server already runs";
        return false;
    }
    if (!ClaimFolder(folder, why)) return false;
    // Every thread made from now on, the serving threads and the kernel
    // threads clients make included, gets a kernel-sized stack, so that
    // hundreds of them fit in the host's address space.
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        size_t stack = 0;
        if (pthread_attr_getstacksize(&defaults, &stack) == 0 && (stack == 0 || stack > kServingStack) &&
            pthread_attr_setstacksize(&defaults, kServingStack) == 0)
            pthread_setattr_default_np(&defaults);
        pthread_attr_destroy(&defaults);
    }
    socketPath = folder + "/" + hostproto::kSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        *why = "the socket path is too long: " + socketPath;
        return false;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socketPath.c_str());  // a dead host's: the claim says nobody serves the folder
    mode_t old = ::umask(0077);  // the owner's only, from its first moment
    int bound = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    int pipeFds[2];
    if (bound != 0 || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(acceptWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = socketPath + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    MmSetUserRangeFilter(ClientMemory);
    CountKeptRequests();
    MmSetClientPages(&clientPageHooks);
    StartCopySync([] { SyncViewMirrors(nullptr); });
    StartPacedMirrorSync();
    listenFd = fd;
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    stopping = false;
    running = true;
    try {
        acceptor = std::thread(Accept);
        watcher = std::thread(Watch);
    } catch (const std::system_error& e) {
        *why = std::string("no thread to serve with: ") + e.what();
        stopping = true;
        char c = 1;
        (void)!::write(acceptWake[1], &c, 1);
        if (acceptor.joinable()) acceptor.join();
        StopCopySync();
        StopPacedMirrorSync();
        ::close(listenFd);
        for (int pipeFd : {wakeRead, wakeWrite, acceptWake[0], acceptWake[1]}) ::close(pipeFd);
        listenFd = wakeRead = wakeWrite = acceptWake[0] = acceptWake[1] = -1;
        ::unlink(socketPath.c_str());
        running = false;
        return false;
    }
    return true;
}

void StopServer()
{
    if (!running) return;
    stopping = true;
    Wake();
    char c = 1;
    (void)!::write(acceptWake[1], &c, 1);
    acceptor.join();
    watcher.join();
    std::vector<std::shared_ptr<ClientProcess>> live;
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : connections) {
            ::shutdown(c->fd, SHUT_RDWR);
            if (c->area) c->area->Close();
        }
        for (auto& [token, p] : processes) live.push_back(p);
    }
    // Ending the processes cancels what their serving threads wait for.
    for (auto& p : live) EndProcess(p);
    live.clear();
    for (auto& c : connections) c->thread.join();
    connections.clear();
    StopCopySync();
    StopPacedMirrorSync();
    // Requests the kernel still has (a transfer that cannot be cancelled)
    // keep the memory they name: waited for a while, then kept for good,
    // so the machine's shutdown never runs under a mapping taken away.
    auto deadline = std::chrono::steady_clock::now() + kStopPatience;
    while (ReleaseEndedOrphans() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KeepOrphansForGood();
    ::close(listenFd);
    for (int fd : {wakeRead, wakeWrite, acceptWake[0], acceptWake[1]}) ::close(fd);
    acceptWake[0] = acceptWake[1] = -1;
    ::unlink(socketPath.c_str());
    listenFd = wakeRead = wakeWrite = -1;
    running = false;
}

bool ServerRunning() { return running; }

void SetHelloPatience(std::chrono::milliseconds patience) { helloPatienceMs = patience.count(); }

int ClientProcessCount()
{
    std::lock_guard<std::mutex> g(lock);
    return int(processes.size());
}

int EndingClientCount()
{
    std::lock_guard<std::mutex> g(lock);
    return endingProcesses;
}

int ConnectionCount()
{
    std::lock_guard<std::mutex> g(lock);
    int open = 0;
    for (const auto& c : connections) open += !c->hungUp;
    return open;
}

}  // namespace host
