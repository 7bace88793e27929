// The machine host's handlers of loading and unloading drivers.
#include "host_serving.h"

namespace host::serving {

HOST_HANDLER(LoadDriver)
{
    if (q.driverServiceName.size() > 0x7FFF) return false;
    KernelString name(q.driverServiceName);
    a.status = ::NtLoadDriver(name.Get());
    return true;
}

HOST_HANDLER(UnloadDriver)
{
    if (q.driverServiceName.size() > 0x7FFF) return false;
    KernelString name(q.driverServiceName);
    a.status = ::NtUnloadDriver(name.Get());
    return true;
}

}  // namespace host::serving
