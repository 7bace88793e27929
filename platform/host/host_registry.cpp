// The machine host's handlers of the registry.
#include "host_serving.h"

#include <algorithm>
#include <cstring>

namespace host::serving {

HOST_HANDLER(CreateKey)
{
    if (q.className.size() > 0x7FFF) return false;
    KernelAttributes attributes(q.attributes);
    KernelString className(q.className);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    a.status = ::NtCreateKey(Mine(&h), q.access, attributes.Get(), q.titleIndex, q.hasClass ? className.Get() : nullptr,
                             q.createOptions, Mine(&disposition));
    a.handle = HandleValue(h);
    a.disposition = disposition;
    return true;
}

HOST_HANDLER(OpenKey)
{
    return OpenNamed<hostproto::OpenKeyCall>(::NtOpenKey, q, a);
}

HOST_HANDLER(DeleteKey)
{
    a.status = ::NtDeleteKey(HandleOf(q.key));
    return true;
}

HOST_HANDLER(FlushKey)
{
    a.status = ::NtFlushKey(HandleOf(q.key));
    return true;
}

// A query into the caller's buffer: what the kernel wrote goes back with
// the length it asked for. A large answer counts in the client's room while
// it is made and until the client reads it, as a device control's output
// does; one past the room is refused before it is made.
template <typename Reply, typename Query>
bool KeyQuery(CallContext& x, Reply& a, ULONG length, Query query)
{
    if (length > hostproto::kMaxBody) return false;
    const NTSTATUS refused = RunningCallBytes(x.c, length);
    if (!NT_SUCCESS(refused)) {
        a.status = ULONG(refused);
        a.resultLength = 0;
        a.info = ByteSpan();
        return true;
    }
    uint8_t* out = x.Buffer(length);
    ULONG needed = 0;
    NTSTATUS s = query(out, Mine(&needed));
    a.status = s;
    a.resultLength = needed;
    a.info = ByteSpan(out, NT_ERROR(s) ? 0 : std::min<size_t>(needed, length));
    return true;
}

HOST_HANDLER(QueryValueKey)
{
    if (q.valueName.size() > 0x7FFF) return false;
    KernelString name(q.valueName);
    return KeyQuery(x, a, q.length, [&](PVOID out, PULONG needed) {
        return ::NtQueryValueKey(HandleOf(q.key), name.Get(), KEY_VALUE_INFORMATION_CLASS(q.infoClass), out, q.length,
                                 needed);
    });
}

HOST_HANDLER(EnumerateKey)
{
    return KeyQuery(x, a, q.length, [&](PVOID out, PULONG needed) {
        return ::NtEnumerateKey(HandleOf(q.key), q.index, KEY_INFORMATION_CLASS(q.infoClass), out, q.length, needed);
    });
}

HOST_HANDLER(EnumerateValueKey)
{
    return KeyQuery(x, a, q.length, [&](PVOID out, PULONG needed) {
        return ::NtEnumerateValueKey(HandleOf(q.key), q.index, KEY_VALUE_INFORMATION_CLASS(q.infoClass), out, q.length,
                                     needed);
    });
}

HOST_HANDLER(QueryKey)
{
    return KeyQuery(x, a, q.length, [&](PVOID out, PULONG needed) {
        return ::NtQueryKey(HandleOf(q.key), KEY_INFORMATION_CLASS(q.infoClass), out, q.length, needed);
    });
}

HOST_HANDLER(SetValueKey)
{
    if (q.valueName.size() > 0x7FFF) return false;
    KernelString name(q.valueName);
    uint8_t* data = x.Buffer(q.data.size);
    if (q.data.size) std::memcpy(data, q.data.data, q.data.size);
    a.status = ::NtSetValueKey(HandleOf(q.key), name.Get(), q.titleIndex, q.type, data, q.data.size);
    return true;
}

HOST_HANDLER(DeleteValueKey)
{
    if (q.valueName.size() > 0x7FFF) return false;
    KernelString name(q.valueName);
    a.status = ::NtDeleteValueKey(HandleOf(q.key), name.Get());
    return true;
}

}  // namespace host::serving
