// The machine host's handlers of handles: close and duplicate.
#include "host_serving.h"

namespace host::serving {

HOST_HANDLER(Close)
{
    a.status = ::NtClose(HandleOf(q.handle));
    return true;
}

HOST_HANDLER(DuplicateObject)
{
    HANDLE target = nullptr;
    a.status = ::NtDuplicateObject(HandleOf(q.sourceProcess), HandleOf(q.sourceHandle), HandleOf(q.targetProcess),
                                   q.wantsTarget ? Mine(&target) : nullptr, q.access, q.attributes, q.options);
    a.targetHandle = HandleValue(target);
    return true;
}

}  // namespace host::serving
