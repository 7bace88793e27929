// The machine host's handlers of sections and their views.
#include "host_serving.h"

namespace host::serving {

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

// The client maps the section's memory file itself: its view and the
// drivers' and every other process's are the same pages.
HOST_HANDLER(MapSection)
{
    SIZE_T size = q.viewSize;
    NTSTATUS s = MmSectionFileForView(HandleOf(q.section), q.protect, q.offset, &size, &x.passFd);
    a.status = s;
    a.viewSize = ULONG(NT_SUCCESS(s) ? size : 0);
    return true;
}

}  // namespace host::serving
