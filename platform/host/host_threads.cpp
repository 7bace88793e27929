// The machine host's handlers of a client's threads: made as kernel threads
// of its NT process, resumed, suspended, ended, and their APCs queued.
#include "host_serving.h"

namespace host::serving {

// Handlers that turn a client's thread requests into kernel calls on the handle it names, and put
// the NT status and any outputs into the reply. CreateThread counts the new thread against a
// per-process and a machine-wide limit under the shared lock. It then registers a ThreadStart
// under a fresh token and starts a kernel thread running RunClientThread with a heap-held shared
// pointer to that ThreadStart. If the start fails, the registration and the count are both undone.
// QueueApc hands DeliverApc a heap copy of the client's routine and arguments, and frees it here
// only when queuing fails.
HOST_HANDLER(CreateThread)
{
    Connection* c = x.c;
    auto start = std::make_shared<ThreadStart>();
    start->owner = c->owner;
    {
        std::lock_guard<std::mutex> g(lock);
        int all = 0;
        // The machine-wide total is summed afresh over every process's thread count on each call.
        for (const auto& [token, p] : processes) all += p->threads;
        if (c->owner->threads >= kMaxThreadsPerProcess || all >= kMaxThreads) {
            // A limit reached is a status in the reply, not a refused request: no thread is made
            // and no count changes.
            a.status = ULONG(kTooManyThreads);
            return true;
        }
        c->owner->threads++;
        start->token = NewToken();
        while (threadStarts.count(start->token) || !start->token) start->token++;
        threadStarts[start->token] = start;
    }
    HANDLE h = nullptr;
    CLIENT_ID cid{};
    auto* context = new std::shared_ptr<ThreadStart>(start);
    NTSTATUS s = PsCreateUserThread(PsGetCurrentProcess(), RunClientThread, context, Mine(&h), Mine(&cid),
                                    BOOLEAN(q.suspended != 0));
    if (!NT_SUCCESS(s)) {
        delete context;
        std::lock_guard<std::mutex> g(lock);
        threadStarts.erase(start->token);
        c->owner->threads--;
    }
    a.status = s;
    a.handle = HandleValue(h);
    a.threadId = HandleValue(cid.UniqueThread);
    // A failed create's token was already erased from threadStarts, so zero is sent in its place.
    a.threadToken = NT_SUCCESS(s) ? start->token : 0;
    return true;
}

HOST_HANDLER(ResumeThread)
{
    ULONG count = 0;
    a.status = ::NtResumeThread(HandleOf(q.thread), Mine(&count));
    a.suspendCount = count;
    return true;
}

HOST_HANDLER(SuspendThread)
{
    ULONG previous = 0;
    a.status = ::NtSuspendThread(HandleOf(q.thread), Mine(&previous));
    a.previousSuspendCount = previous;
    return true;
}

HOST_HANDLER(TerminateThread)
{
    a.status = ::NtTerminateThread(HandleOf(q.thread), NTSTATUS(q.exitStatus));
    return true;
}

HOST_HANDLER(GetExitCodeThread)
{
    ULONG code = 0;
    a.status = ::NtGetExitCodeThread(HandleOf(q.thread), Mine(&code));
    a.exitCode = code;
    return true;
}

HOST_HANDLER(SetThreadPriority)
{
    a.status = ::NtSetThreadPriority(HandleOf(q.thread), LONG(q.priority));
    return true;
}

HOST_HANDLER(QueueApc)
{
    auto* apc = new hostproto::Apc{q.routine, q.context, q.arg1, q.arg2};
    NTSTATUS s = ::NtQueueApcThread(HandleOf(q.thread), DeliverApc, apc, nullptr, nullptr);
    if (!NT_SUCCESS(s)) delete apc;
    a.status = s;
    return true;
}

}  // namespace host::serving
