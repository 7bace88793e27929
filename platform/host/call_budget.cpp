// The room of clients' synchronous calls: what the host holds for a call
// past the call itself (copies a driver keeps, replies not taken yet), per
// client and in all, so that one client cannot take the host's memory from
// the others (platform/HOSTMODE.txt, "Limits").
#include "host_server.h"
#include "host_serving.h"

#include <algorithm>
#include <utility>

namespace host::serving {

namespace {

// Of all clients (with 'lock').
size_t allKept = 0;
size_t allRunning = 0;

// How long a call waits for room before it looks again, in 100 ns units.
constexpr LONGLONG kRoomLook = 10 * 10000;

// Whether 'bytes' more fit beside 'held' within 'limit', compared with what
// is left of it, so that no sum near the top of 32 bits wraps.
bool Fits(size_t held, size_t bytes, size_t limit) { return bytes <= limit - std::min(held, limit); }

// Whether 'bytes' more fit the client's room and the total beside what is
// held: a client within the floor is never kept out by the total.
bool Room(size_t own, size_t all, size_t bytes)
{
    return Fits(own, bytes, kMaxCallBytesPerProcess) &&
           (Fits(all, bytes, kMaxCallBytes) || Fits(own, bytes, kCallBytesFloor));
}

// Counts 'bytes' more of one kind for the connection's call ('lock' held).
void Take(size_t& own, size_t& all, size_t& connection, size_t bytes)
{
    own += bytes;
    all += bytes;
    connection += bytes;
}

// Lets go of what the connection's call holds of one kind ('lock' held).
void Give(size_t& own, size_t& all, size_t& connection)
{
    own -= connection;
    all -= connection;
    connection = 0;
}

}  // namespace

NTSTATUS RunningCallBytes(Connection* c, size_t bytes)
{
    if (bytes <= kUncountedCallBytes) return STATUS_SUCCESS;
    LARGE_INTEGER look;
    look.QuadPart = -kRoomLook;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            ClientProcess& owner = *c->owner;
            // What drivers keep and unread replies hold go only when the
            // client lets them: no room there is a refusal.
            if (!Room(owner.callKept, allKept, bytes)) return kQuotaExceeded;
            // Running calls end by themselves: their room comes back.
            if (Room(owner.callKept + owner.callRunning, allKept + allRunning, bytes)) {
                Take(owner.callRunning, allRunning, c->callRunning, bytes);
                return STATUS_SUCCESS;
            }
        }
        if (Gone(c)) return kQuotaExceeded;
        KeDelayExecutionThread(KernelMode, FALSE, &look);
    }
}

bool KeepRunningCallBytes(Connection* c)
{
    std::lock_guard<std::mutex> g(lock);
    ClientProcess& owner = *c->owner;
    const size_t bytes = c->callRunning;
    Give(owner.callRunning, allRunning, c->callRunning);
    if (!bytes) return true;
    if (!Room(owner.callKept, allKept, bytes)) {
        // Cancelled and refused; its copies stay counted until it ended,
        // since its driver holds them until it lets the request go.
        c->callRefused = true;
        Take(owner.callKept, allKept, c->callKept, bytes);
        return false;
    }
    Take(owner.callKept, allKept, c->callKept, bytes);
    return true;
}

bool RefusedAtKeep(Connection* c) { return std::exchange(c->callRefused, false); }

namespace {
thread_local Connection* servingConnection = nullptr;

// The kernel asks as a driver leaves pending a request that the system call
// waits out itself (a synchronous file object's), and as a call waits its
// turn on a synchronous file object: the serving thread's.
bool KeepSynchronousRequest()
{
    Connection* c = servingConnection;
    return !c || KeepRunningCallBytes(c);
}
}  // namespace

void ServingConnection(Connection* c) { servingConnection = c; }

// A call that waits its turn on a synchronous handle behind a request its
// driver keeps waits as long as that one is kept: its copies count as kept
// from then on, and one past the room is refused before it is made.
void CountKeptRequests()
{
    IoSetSynchronousPendingHook(KeepSynchronousRequest);
    IoSetSynchronousQueueHook(KeepSynchronousRequest);
}

void ReplyCallBytes(Connection* c, size_t bytes)
{
    if (!c->callRunning && !c->callKept && bytes <= kUncountedCallBytes) return;  // the usual call
    std::lock_guard<std::mutex> g(lock);
    ClientProcess& owner = *c->owner;
    Give(owner.callRunning, allRunning, c->callRunning);
    Give(owner.callKept, allKept, c->callKept);
    // Its room was the call's while it ran: counted now whatever is left.
    if (bytes > kUncountedCallBytes) Take(owner.callKept, allKept, c->callKept, bytes);
}

void ReplyTaken(Connection* c)
{
    c->callRefused = false;
    if (!c->callRunning && !c->callKept) return;
    std::lock_guard<std::mutex> g(lock);
    ClientProcess& owner = *c->owner;
    Give(owner.callRunning, allRunning, c->callRunning);
    Give(owner.callKept, allKept, c->callKept);
}

size_t HeldCallBytes()
{
    std::lock_guard<std::mutex> g(lock);
    return allKept + allRunning;
}

size_t KeptCallBytes()
{
    std::lock_guard<std::mutex> g(lock);
    return allKept;
}

}  // namespace host::serving

namespace host {

size_t SynchronousCallBytes() { return serving::HeldCallBytes(); }

size_t KeptSynchronousCallBytes() { return serving::KeptCallBytes(); }

}  // namespace host
