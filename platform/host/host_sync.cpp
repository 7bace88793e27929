// The machine host's handlers of synchronisation objects (events,
// semaphores, mutants), of waits and delays, and of the user APCs the
// kernel delivers to a client thread's alertable wait.
#include "host_serving.h"

#include <algorithm>
#include <vector>

namespace host::serving {

// User APCs a client queued, as the kernel delivers them to the serving
// thread in an alertable wait: the reply to that wait carries them to the
// client thread, which runs them.
namespace {
thread_local hostproto::Apcs deliveredApcs;
}  // namespace

void DeliverApc(PVOID context, PVOID, PVOID)
{
    std::unique_ptr<hostproto::Apc> apc(static_cast<hostproto::Apc*>(context));
    deliveredApcs.push_back(*apc);
}

namespace {

// Handles of this process's own to the objects of 'handles', in 'held'
// (left empty when one of them is already gone).
void HoldObjects(const std::vector<HANDLE>& handles, std::vector<HANDLE>* held)
{
    for (HANDLE h : handles) {
        HANDLE mine = nullptr;
        if (!NT_SUCCESS(::NtDuplicateObject(NtCurrentProcess(), h, NtCurrentProcess(), &mine, 0, 0,
                                            DUPLICATE_SAME_ACCESS))) {
            for (HANDLE m : *held) ::NtClose(m);
            held->clear();
            return;
        }
        held->push_back(mine);
    }
}

// A wait in slices; the same status as one wait would give, or
// STATUS_THREAD_IS_TERMINATING when the client went away meanwhile.
template <typename WaitOnce>
NTSTATUS SlicedWait(const Connection* c, bool hasTimeout, LONGLONG timeout, WaitOnce once)
{
    if (hasTimeout && timeout == 0) {  // a test only
        LARGE_INTEGER t;
        t.QuadPart = 0;
        return once(Mine(&t));
    }
    LONGLONG remaining = -1;  // forever
    if (hasTimeout && timeout < 0) {
        remaining = timeout == INT64_MIN ? -1 : -timeout;
    } else if (hasTimeout) {  // an absolute system time: what is left of it
        LARGE_INTEGER now;
        ::NtQuerySystemTime(&now);
        if (timeout <= now.QuadPart) {
            LARGE_INTEGER t;
            t.QuadPart = 0;
            return once(Mine(&t));
        }
        remaining = timeout - now.QuadPart;
    }
    LARGE_INTEGER slice;
    Mine(&slice);  // once: a long wait must not grow the list
    for (;;) {
        slice.QuadPart = -(remaining >= 0 && remaining < kSlice ? remaining : kSlice);
        LARGE_INTEGER before, after;
        ::NtQuerySystemTime(&before);
        NTSTATUS s = once(&slice);
        if (s != STATUS_TIMEOUT) return s;
        if (Gone(c)) return STATUS_THREAD_IS_TERMINATING;
        ::NtQuerySystemTime(&after);
        if (remaining >= 0) {
            remaining -= std::max<LONGLONG>(after.QuadPart - before.QuadPart, -slice.QuadPart);
            if (remaining <= 0) return STATUS_TIMEOUT;
        }
    }
}

}  // namespace

HOST_HANDLER(CreateEvent)
{
    KernelAttributes attributes(q.attributes);
    HANDLE h = nullptr;
    a.status = ::NtCreateEvent(Mine(&h), q.access, attributes.Get(), EVENT_TYPE(q.type ? 1 : 0),
                               BOOLEAN(q.initialState != 0));
    a.handle = HandleValue(h);
    return true;
}

HOST_HANDLER(CreateSemaphore)
{
    KernelAttributes attributes(q.attributes);
    HANDLE h = nullptr;
    a.status = ::NtCreateSemaphore(Mine(&h), q.access, attributes.Get(), LONG(q.initialCount), LONG(q.maximumCount));
    a.handle = HandleValue(h);
    return true;
}

HOST_HANDLER(CreateMutant)
{
    KernelAttributes attributes(q.attributes);
    HANDLE h = nullptr;
    a.status = ::NtCreateMutant(Mine(&h), q.access, attributes.Get(), BOOLEAN(q.initialOwner != 0));
    a.handle = HandleValue(h);
    return true;
}

HOST_HANDLER(OpenEvent)
{
    return OpenNamed<hostproto::OpenEventCall>(::NtOpenEvent, q, a);
}

HOST_HANDLER(OpenSemaphore)
{
    return OpenNamed<hostproto::OpenSemaphoreCall>(::NtOpenSemaphore, q, a);
}

HOST_HANDLER(OpenMutant)
{
    return OpenNamed<hostproto::OpenMutantCall>(::NtOpenMutant, q, a);
}

HOST_HANDLER(SetEvent)
{
    LONG previous = 0;
    a.status = ::NtSetEvent(HandleOf(q.handle), Mine(&previous));
    a.previousState = ULONG(previous);
    return true;
}

HOST_HANDLER(ResetEvent)
{
    LONG previous = 0;
    a.status = ::NtResetEvent(HandleOf(q.handle), Mine(&previous));
    a.previousState = ULONG(previous);
    return true;
}

HOST_HANDLER(PulseEvent)
{
    LONG previous = 0;
    a.status = ::NtPulseEvent(HandleOf(q.handle), Mine(&previous));
    a.previousState = ULONG(previous);
    return true;
}

HOST_HANDLER(ReleaseSemaphore)
{
    LONG previous = 0;
    a.status = ::NtReleaseSemaphore(HandleOf(q.handle), LONG(q.releaseCount), Mine(&previous));
    a.previousCount = ULONG(previous);
    return true;
}

HOST_HANDLER(ReleaseMutant)
{
    LONG previous = 0;
    a.status = ::NtReleaseMutant(HandleOf(q.handle), Mine(&previous));
    a.previousCount = ULONG(previous);
    return true;
}

// The user APCs the kernel delivered to this serving thread, for its client
// thread to run.
hostproto::Apcs TakeDeliveredApcs()
{
    hostproto::Apcs apcs;
    apcs.swap(deliveredApcs);
    return apcs;
}

HOST_HANDLER(Wait)
{
    ULONG count = ULONG(q.handles.size());
    if (count > MAXIMUM_WAIT_OBJECTS) return false;
    std::vector<HANDLE> handles(count);
    Own(handles);
    for (ULONG i = 0; i < count; i++) handles[i] = HandleOf(q.handles[i]);
    // One wait holds its objects to its end, so a handle closed meanwhile
    // ends nothing: after the first slice (which checks the handles as
    // given) the slices wait on handles of the wait's own.
    // A single wait takes what only a single wait takes (the pseudo handles).
    bool single = q.single && count == 1;
    std::vector<HANDLE> held;
    NTSTATUS s = SlicedWait(x.c, q.hasTimeout != 0, q.timeout, [&](PLARGE_INTEGER t) {
        const HANDLE* waited = held.empty() ? handles.data() : held.data();
        NTSTATUS w = single ? ::NtWaitForSingleObject(*waited, BOOLEAN(q.alertable != 0), t)
                            : ::NtWaitForMultipleObjects(count, waited, q.waitAll ? WaitAll : WaitAny,
                                                         BOOLEAN(q.alertable != 0), t);
        if (w == STATUS_TIMEOUT && held.empty()) HoldObjects(handles, &held);
        return w;
    });
    for (HANDLE h : held) ::NtClose(h);
    a.status = ULONG(s);
    a.apcs = TakeDeliveredApcs();
    return true;
}

HOST_HANDLER(Delay)
{
    NTSTATUS s = SlicedWait(x.c, true, q.interval, [&](PLARGE_INTEGER t) {
        NTSTATUS d = ::NtDelayExecution(BOOLEAN(q.alertable != 0), t);
        return d == STATUS_SUCCESS ? STATUS_TIMEOUT : d;
    });
    a.status = ULONG(s == STATUS_TIMEOUT ? STATUS_SUCCESS : s);
    a.apcs = TakeDeliveredApcs();
    return true;
}

HOST_HANDLER(TestAlert)
{
    a.status = ::NtTestAlert();
    a.apcs = TakeDeliveredApcs();
    return true;
}

}  // namespace host::serving
