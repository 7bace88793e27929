// An outside graphics library that faults on request, built twice for the
// graphics-file fault test: as the title library (KVT_LIBRARY) and as the
// image-reader library. Each call goes on to the real library of the build
// (REAL_LIBRARY names its file), except that a file whose name holds
// "fault-open" faults in the open, and a file opened with "fault-read" or
// "fault-close" in its name faults in its reads or its close, after doing
// part of the work as a broken library would (half the destination
// written, the real handle closed).
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/win32/win32.h"

#define FAULTING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum class Fault { kNone, kRead, kClose };

struct Handle {
    void* real;
    Fault fault;
};

using OpenFn = void* (*)(const char* name, void* block);
using CloseFn = void (*)(void* handle);

template <typename Fn>
Fn Bound(const char* name)
{
    static HMODULE real = LoadLibraryA(REAL_LIBRARY);
    return real ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(real, name))) : nullptr;
}

// A load from an address nothing is mapped at, which the compiler may not
// remove or move.
__attribute__((noinline, no_sanitize("address", "undefined"))) void Crash()
{
    volatile uintptr_t nowhere = 16;
    (void)*reinterpret_cast<volatile uint32_t*>(nowhere);
}

void* Open(const char* openName, const char* name, void* block)
{
    if (name && std::strstr(name, "fault-open")) {
        std::memset(block, 0xA5, 16);  // a block half filled
        Crash();
    }
    void* real = Bound<OpenFn>(openName)(name, block);
    if (!real) return nullptr;
    const Fault fault = !name                             ? Fault::kNone
                        : std::strstr(name, "fault-read")  ? Fault::kRead
                        : std::strstr(name, "fault-close") ? Fault::kClose
                                                           : Fault::kNone;
    return new Handle{real, fault};
}

void Close(const char* closeName, void* handle)
{
    auto* h = static_cast<Handle*>(handle);
    Bound<CloseFn>(closeName)(h->real);
    const Fault fault = h->fault;
    delete h;
    if (fault == Fault::kClose) Crash();
}

// Before a faulting read: half the destination written.
void ReadFault(void* destination, size_t bytes)
{
    std::memset(destination, 0x5A, bytes / 2);
    Crash();
}

}  // namespace

#ifdef KVT_LIBRARY

using ReadFn = int (*)(void*, void*, uint32_t, uint32_t, uint32_t);

FAULTING_EXPORT int KvtQuery(const char* extension)
{
    return Bound<int (*)(const char*)>("KvtQuery")(extension);
}

FAULTING_EXPORT void* KvtOpen(const char* name, void* block) { return Open("KvtOpen", name, block); }

FAULTING_EXPORT int KvtRead(void* handle, void* destination, uint32_t width, uint32_t lines, uint32_t first)
{
    auto* h = static_cast<Handle*>(handle);
    if (h->fault == Fault::kRead) ReadFault(destination, size_t(width) * 4 * lines);
    return Bound<ReadFn>("KvtRead")(h->real, destination, width, lines, first);
}

FAULTING_EXPORT void KvtClose(void* handle) { Close("KvtClose", handle); }

#else

using ReadFn = int (*)(void*, uint32_t, uint32_t, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

FAULTING_EXPORT void* intOpen(const char* name, void* block) { return Open("intOpen", name, block); }

FAULTING_EXPORT int intReadData(void* handle, uint32_t kind, uint32_t first, void* destination, uint32_t stride,
                                uint32_t bytes, uint32_t key, uint32_t lines, uint32_t format)
{
    auto* h = static_cast<Handle*>(handle);
    if (h->fault == Fault::kRead) ReadFault(destination, bytes);
    return Bound<ReadFn>("intReadData")(h->real, kind, first, destination, stride, bytes, key, lines, format);
}

FAULTING_EXPORT void intClose(void* handle) { Close("intClose", handle); }

#endif
