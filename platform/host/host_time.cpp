// The machine host's handlers of time, the system's accounts and the event log.
#include "host_serving.h"

#include <algorithm>

namespace host::serving {

// Handlers that answer a client's queries of system time, tick count, performance counter and
// system information, and write its event-log reports, each passing the kernel's status back in
// the reply.
HOST_HANDLER(SystemTime)
{
    LARGE_INTEGER t{};
    a.status = ::NtQuerySystemTime(Mine(&t));
    a.systemTime = t.QuadPart;
    return true;
}

HOST_HANDLER(TickCount)
{
    a.status = STATUS_SUCCESS;
    a.ticks = ::NtGetTickCount();
    return true;
}

HOST_HANDLER(PerformanceCounter)
{
    LARGE_INTEGER counter{}, frequency{};
    a.status = ::NtQueryPerformanceCounter(Mine(&counter), Mine(&frequency));
    a.counter = counter.QuadPart;
    a.frequency = frequency.QuadPart;
    return true;
}

HOST_HANDLER(QuerySystemInformation)
{
    // A length over the protocol's body limit is refused before a buffer that large is taken.
    if (q.length > hostproto::kMaxBody) return false;
    uint8_t* out = x.Buffer(q.length);
    ULONG needed = 0;
    NTSTATUS s = ::NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS(q.infoClass), out, q.length, Mine(&needed));
    a.status = s;
    a.resultLength = needed;
    // An error status returns no bytes; otherwise the reported length is clipped to the buffer, so
    // needed 300 with length 256 returns 256 bytes.
    a.info = ByteSpan(out, NT_ERROR(s) ? 0 : std::min<size_t>(needed, q.length));
    return true;
}

HOST_HANDLER(ReportEvent)
{
    // More than 256 strings are refused outright.
    if (q.strings.size() > 256) return false;
    for (const auto& text : q.strings) Own(text);
    a.status = ::NtReportEvent(q.source, USHORT(q.type), USHORT(q.category), q.eventId, q.strings, q.data.data,
                               q.data.size);
    return true;
}

}  // namespace host::serving
