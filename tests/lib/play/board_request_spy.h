// A filter device over the simulated board driver's device: every request
// of the board's device stack passes through it unchanged, and each control
// request's code and input bytes (as the caller sent them) are logged first.
// For tests that must see which requests the library sent and what they
// said, with the board answering as it does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/kernel.h"
#include "platform/nt/nt_internal.h"

namespace requestspy {

struct Request {
    ULONG code;
    std::vector<uint8_t> input;

    // The u32 at a byte offset of the input (0 past its end).
    uint32_t Word(size_t offset) const
    {
        uint32_t w = 0;
        if (offset + 4 <= input.size()) std::memcpy(&w, input.data() + offset, 4);
        return w;
    }
};

inline std::mutex logLock;
inline std::vector<Request> log;
inline PDEVICE_OBJECT lower = nullptr;
inline PDEVICE_OBJECT filter = nullptr;
inline PFILE_OBJECT lowerFile = nullptr;
// A control request of this code whose first input word is 'failWord' fails
// without reaching the driver (code 0: none does).
inline ULONG failCode = 0;
inline uint32_t failWord = 0;

// A board reply changed before the caller sees it, for a board state the
// simulation does not reach: called with each buffered control request's
// code and output once the driver completed it (none while empty).
inline std::function<void(ULONG code, uint8_t* out, ULONG bytes)> patchReply;

inline NTSTATUS Patch(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status) && patchReply && irp->AssociatedIrp.SystemBuffer)
        patchReply(ULONG(uintptr_t(context)), static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer),
                   ULONG(irp->IoStatus.Information));
    return STATUS_SUCCESS;
}

inline NTSTATUS Pass(PDEVICE_OBJECT, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const void* bytes = (code & 3) == METHOD_BUFFERED ? irp->AssociatedIrp.SystemBuffer
                                                      : s->Parameters.DeviceIoControl.Type3InputBuffer;
    Request r{code, {}};
    if (bytes && in) r.input.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + in);
    const bool fail = failCode != 0 && code == failCode && r.Word(0) == failWord;
    {
        std::lock_guard<std::mutex> g(logLock);
        log.push_back(std::move(r));
    }
    if (fail) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    if (patchReply && (code & 3) == METHOD_BUFFERED) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Patch, reinterpret_cast<PVOID>(uintptr_t(code)), TRUE, FALSE, FALSE);
        return IoCallDriver(lower, irp);
    }
    return Pass(device, irp);
}

inline NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& major : driver->MajorFunction) major = Pass;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, lower->DeviceType, 0, FALSE, &filter);
    if (!NT_SUCCESS(status)) return status;
    filter->Flags |= lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!IoAttachDeviceToDeviceStack(filter, lower)) {
        IoDeleteDevice(filter);
        filter = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

inline void Clear()
{
    std::lock_guard<std::mutex> g(logLock);
    log.clear();
}

// Over the named device (the board driver's "\Device\Zar<n>"), logging
// from now on.
inline void Attach(const std::u16string& deviceName)
{
    static int made = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &lowerFile, &lower), STATUS_SUCCESS);
    PDRIVER_OBJECT driver;
    ASSERT_EQ(IoCreateDriver(u"RequestSpy" + std::u16string(1, char16_t(u'A' + made++ % 26)), DriverEntry, &driver),
              STATUS_SUCCESS);
    Clear();
}

inline void Detach()
{
    failCode = 0;
    patchReply = nullptr;
    if (filter) {
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
        filter = nullptr;
    }
    if (lowerFile) ObDereferenceObject(lowerFile);
    lowerFile = nullptr;
    lower = nullptr;
}

inline std::vector<Request> Log()
{
    std::lock_guard<std::mutex> g(logLock);
    return log;
}

inline std::vector<Request> Of(ULONG code)
{
    std::vector<Request> found;
    for (Request& r : Log())
        if (r.code == code) found.push_back(std::move(r));
    return found;
}

}  // namespace requestspy

namespace requestspy {

// Attached for a scope.
struct Scope {
    explicit Scope(const std::u16string& deviceName) { Attach(deviceName); }
    ~Scope() { Detach(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace requestspy
