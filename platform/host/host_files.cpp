// The machine host's handlers of files and devices: opens, device and
// file-system controls, reads and writes (on the host's copies of the
// caller's buffers, or on its arena), their pending ends awaited by a thread
// of the client, information queries, directory listings and change
// notifications.
#include "host_serving.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace host::serving {

namespace {

// The caller learns of the end by waiting on the file: signal it.
void SignalFileOfEnded(const HeldRequest& h)
{
    if (!h.signalsFile || Unfinished(h)) return;
    h.signalsFile->FinalStatus = h.iosb.Status;
    KeSetEvent(&h.signalsFile->Event, 0, FALSE);
}

// Requests whose client went while the kernel still had them: kept, with
// the memory they name, until they end (Watch lets them go).
std::mutex orphanLock;
std::vector<std::unique_ptr<HeldRequest>> orphans;

}  // namespace

void Orphan(std::unique_ptr<HeldRequest> h)
{
    std::lock_guard<std::mutex> g(orphanLock);
    orphans.push_back(std::move(h));
}

// Lets go of the orphans that ended; how many are left.
size_t ReleaseEndedOrphans()
{
    std::lock_guard<std::mutex> g(orphanLock);
    for (auto it = orphans.begin(); it != orphans.end();) {
        if (Unfinished(**it)) {
            ++it;
            continue;
        }
        it = orphans.erase(it);
    }
    return orphans.size();
}

void KeepOrphansForGood()
{
    std::lock_guard<std::mutex> g(orphanLock);
    for (auto& orphan : orphans) (void)orphan.release();
    orphans.clear();
}

std::atomic<size_t> allPendingBytes{0};

namespace {
// The serving thread's request left from its last call, for its next.
thread_local std::unique_ptr<HeldRequest> spareRequest;
}  // namespace

void RecycleRequest(std::unique_ptr<HeldRequest> h)
{
    // The kernel wrote its status block and keeps nothing of it: no event or
    // file to signal, no arena held for a driver still writing.
    constexpr size_t kKeptBytes = 64u << 10;
    if (spareRequest || Unfinished(*h) || h->ended || h->signalsFile || !h->arena.empty() || h->Bytes() > kKeptBytes)
        return;
    h->file = nullptr;
    h->input.clear();
    h->output.clear();
    h->iosb = IO_STATUS_BLOCK{};
    h->back = nullptr;
    h->code = h->outLength = 0;
    h->outShared = h->hasOut = h->read = false;
    spareRequest = std::move(h);
}

void ReleaseReservedRequest(Connection* c)
{
    std::lock_guard<std::mutex> g(lock);
    if (!c->reserved) return;
    c->owner->pending--;
    c->owner->pendingBytes -= c->reservedBytes;
    allPendingBytes -= c->reservedBytes;
    c->reserved = false;
    c->reservedBytes = 0;
}

namespace {

// Waits for a request that the kernel left pending on an asynchronous
// handle: its completion writes the status block. A stopping host that
// waited long enough leaves it to the orphans (its memory kept) and
// answers STATUS_CANCELLED; *h is then null.
NTSTATUS AwaitRequest(const Connection* c, std::unique_ptr<HeldRequest>& h)
{
    std::chrono::steady_clock::time_point stopSeen{};
    LARGE_INTEGER slice, tick;
    slice.QuadPart = -kSlice;
    tick.QuadPart = -10000;
    Mine(&slice);
    Mine(&tick);
    while (Unfinished(*h)) {
        // A request with an event of the host's hears of its end there: the
        // file is signalled only for callers without one.
        NTSTATUS waited = h->ended ? KeWaitForSingleObject(h->ended, Executive, KernelMode, FALSE, &slice)
                                   : ::NtWaitForSingleObject(h->file, FALSE, &slice);
        // A client gone cancels its requests (process end); keep waiting for
        // that completion, since the status block is ours. A handle closed
        // meanwhile leaves only the status block to watch, and so does a
        // file object signalled by another of its requests.
        bool otherRequest = waited == STATUS_SUCCESS && Unfinished(*h);
        if (Gone(c) || NT_ERROR(waited) || otherRequest) ::NtDelayExecution(FALSE, &tick);
        if (stopping) {
            auto now = std::chrono::steady_clock::now();
            if (stopSeen == std::chrono::steady_clock::time_point{}) stopSeen = now;
            if (now - stopSeen > kStopPatience && Unfinished(*h)) {
                if (h->arena.empty()) h->arena = c->owner->Pieces();
                Orphan(std::move(h));
                return STATUS_CANCELLED;
            }
        }
    }
    SignalFileOfEnded(*h);
    return h->iosb.Status;
}

StatusBlock Block(const IO_STATUS_BLOCK& iosb)
{
    return StatusBlock{iosb.Status != kUnwritten, ULONG(iosb.Status), ULONG(iosb.Information)};
}


// The reply to a device control, read or write that ended (or failed at
// once): its status, no token, status block, and the bytes the kernel wrote
// into the host's copy of the caller's buffer (which the context keeps
// until the reply is written).
template <typename Reply>
void FinishRequest(CallContext& x, Reply& a, NTSTATUS s, std::unique_ptr<HeldRequest> h, uint32_t token = 0)
{
    a.status = ULONG(s);
    a.token = token;
    a.iosb = Block(h->iosb);
    a.output = ByteSpan(h->output.data(), h->back(*h, s));
    x.keep = std::move(h);
}

template <typename Reply>
void RefuseRequest(Reply& a, NTSTATUS status = STATUS_ACCESS_VIOLATION)
{
    a.status = ULONG(status);
    a.token = 0;
    a.iosb = StatusBlock{};
    a.output = ByteSpan();
}

// A new request of the client's, or a Windows status when it has as many
// pending as it may, or they hold as much memory as they may; a synchronous
// one, when its copies and the system buffer the I/O manager will make for
// it ('systemBytes') find no room among its client's synchronous calls.
std::unique_ptr<HeldRequest> NewRequest(Connection* c, size_t bytes, bool async, NTSTATUS* refused,
                                        size_t systemBytes = 0)
{
    if (!async) {
        *refused = RunningCallBytes(c, bytes + systemBytes);
        if (!NT_SUCCESS(*refused)) return nullptr;
    }
    if (async) {  // only these may stay pending
        std::lock_guard<std::mutex> g(lock);
        if (c->owner->pending >= kMaxPendingPerProcess) {
            *refused = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        if (c->owner->pendingBytes + bytes > kMaxPendingBytesPerProcess || allPendingBytes + bytes > kMaxPendingBytes) {
            *refused = STATUS_NO_MEMORY;
            return nullptr;
        }
        // Counted as pending at once, so that requests of the client's other
        // threads made meanwhile are judged with this one.
        c->owner->pending++;
        c->owner->pendingBytes += bytes;
        allPendingBytes += bytes;
        c->reserved = true;
        c->reservedBytes = bytes;
    }
    if (spareRequest) return std::move(spareRequest);
    try {
        return std::make_unique<HeldRequest>();
    } catch (const std::bad_alloc&) {
        ReleaseReservedRequest(c);
        *refused = STATUS_NO_MEMORY;
        return nullptr;
    }
}


// A request the kernel has finished with: its status block written, and the
// I/O manager's last step, which sets the request's own event, done.
bool EndedAlready(const HeldRequest& h) { return !Unfinished(h) && (!h.ended || KeReadStateEvent(h.ended)); }

// Issues a request whose buffers 'h' holds: for a synchronous caller it is
// waited out here; for an asynchronous one left pending, the reply is
// STATUS_PENDING and a token, and 'h' is kept for AwaitRequest.
template <typename Reply>
void RunRequest(CallContext& x, Reply& a, std::unique_ptr<HeldRequest> h, bool async, NTSTATUS s)
{
    Connection* c = x.c;
    if (s == STATUS_PENDING && async && EndedAlready(*h)) {
        // The driver completed it before it answered pending: the caller
        // finds its results in place when the call returns, as embedded.
        SignalFileOfEnded(*h);
        FinishRequest(x, a, s, std::move(h));
        return;
    }
    if (s == STATUS_PENDING && async) {
        // While the call runs its connection keeps the arena; from now on
        // the request does.
        h->arena = c->owner->Pieces();
        std::lock_guard<std::mutex> g(lock);
        ClientProcess& owner = *c->owner;
        uint32_t token = owner.nextHeld++;
        while (!token || owner.held.count(token)) token = owner.nextHeld++;
        // What was set aside when it was allowed becomes what it holds.
        if (c->reserved) {
            owner.pendingBytes -= c->reservedBytes;
            allPendingBytes -= c->reservedBytes;
        } else {
            owner.pending++;
        }
        c->reserved = false;
        c->reservedBytes = 0;
        owner.pendingBytes += h->Bytes();
        allPendingBytes += h->Bytes();
        owner.held[token] = std::move(h);
        KeSetEvent(&owner.arrival, 0, FALSE);
        RefuseRequest(a, STATUS_PENDING);
        a.token = token;
        return;
    }
    if (s == STATUS_PENDING) {
        // Waited out here for a caller without an event of its own; the
        // call still answers pending, as the kernel did, its results in
        // place by the time the caller sees it. The driver keeps the
        // copies: they count from now until the reply is taken, and one
        // past its client's room is ended (this request alone, not the
        // thread's others on the file) and refused.
        const bool kept = KeepRunningCallBytes(c);
        if (!kept) IoCancelThreadRequest(&h->iosb);
        NTSTATUS ended = AwaitRequest(c, h);
        if (!h) {
            RefuseRequest(a, ended);
            return;
        }
        if (!kept) RefusedAtKeep(c);
        if (!kept && ended == STATUS_CANCELLED) {
            RefuseRequest(a, kQuotaExceeded);
            x.keep = std::move(h);
            return;
        }
    } else if (RefusedAtKeep(c) && (s == STATUS_CANCELLED || s == kQuotaExceeded)) {
        // The kernel waited it out (a synchronous file object's request)
        // after it was cancelled for want of room, or refused it its turn
        // behind the file's request for the same.
        RefuseRequest(a, kQuotaExceeded);
        x.keep = std::move(h);
        return;
    }
    FinishRequest(x, a, s, std::move(h));
}

// An asynchronous request gets an event of its own, which the I/O manager
// sets when the request ends, so that one thread of the client awaits all
// of its requests (AwaitAny). The handle (the client's, for the call) is
// closed once the request is issued; the host keeps the event.
HANDLE AttachEndedEvent(HeldRequest& h, ULONG async)
{
    HANDLE e = nullptr;
    if (async == hostproto::kAsyncOnFile) {
        PVOID file = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(h.file, 0, IoFileObjectType, KernelMode, &file, nullptr)))
            h.signalsFile = static_cast<PFILE_OBJECT>(file);
    }
    if (!async || !NT_SUCCESS(::NtCreateEvent(Mine(&e), EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE)))
        return nullptr;
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(e, EVENT_MODIFY_STATE, ExEventObjectType, KernelMode, &object, nullptr))) {
        ::NtClose(e);
        return nullptr;
    }
    h.ended = static_cast<PKEVENT>(object);
    return e;
}

void Issued(HANDLE endedEvent)
{
    if (endedEvent) ::NtClose(endedEvent);
}

// What goes back of a device control's output: everything for the methods
// that hand the driver the caller's memory, however the request ended (the
// driver wrote into it as it went, and the copy started as the caller's
// own bytes); for a buffered one, the bytes the I/O manager copied back,
// which it does only when the status block tells of no error; nothing when
// the buffer is shared (it holds it already).
size_t ControlBack(const HeldRequest& h, NTSTATUS)
{
    if (!h.hasOut || h.outShared) return 0;
    if (METHOD_FROM_CTL_CODE(h.code) != METHOD_BUFFERED) return h.outLength;
    if (Unfinished(h) || NT_ERROR(h.iosb.Status)) return 0;
    return std::min<size_t>(h.iosb.Information, h.outLength);
}

// What goes back of a read: the bytes it brought, unless it failed (as its
// status block tells once written, else as the call answered).
size_t TransferBack(const HeldRequest& h, NTSTATUS s)
{
    const NTSTATUS outcome = Unfinished(h) ? s : h.iosb.Status;
    return h.read && !h.outShared && !NT_ERROR(outcome) ? std::min<size_t>(h.iosb.Information, h.output.size()) : 0;
}

// The system buffer the I/O manager makes for a device or file-system
// control beside the caller's buffers, by the code's method: the larger
// of both buffers for a buffered one, the input for a direct one.
size_t ControlSystemBytes(ULONG code, size_t inLength, size_t outLength)
{
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: return std::max(inLength, outLength);
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: return inLength;
    default: return 0;
    }
}

// The system buffer the I/O manager makes for a read, write or directory
// request of 'length' bytes on the file: the whole length when its device
// takes its transfers buffered, else none.
size_t TransferSystemBytes(HANDLE file, size_t length)
{
    PVOID object = nullptr;
    if (!length || !NT_SUCCESS(ObReferenceObjectByHandle(file, 0, IoFileObjectType, KernelMode, &object, nullptr)))
        return 0;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(object));
    const bool buffered = device && (device->Flags & DO_BUFFERED_IO);
    ObfDereferenceObject(object);
    return buffered ? length : 0;
}

// A directory listing or change notification: the kernel writes records
// into the caller's buffer (the host's copy, or the client's arena), and
// what it wrote goes back as a read's would.
std::unique_ptr<HeldRequest> DirectoryRequest(Connection* c, HANDLE file, uint32_t shared, uint32_t length,
                                              bool async, NTSTATUS* refused)
{
    auto h = NewRequest(c, shared ? 0 : length, async, refused, async ? 0 : TransferSystemBytes(file, length));
    if (!h) return nullptr;
    h->file = file;
    h->read = true;
    h->outShared = shared != 0;
    h->back = TransferBack;
    h->output.resize(shared ? 0 : length);
    Own(h->output);
    return h;
}

PVOID DirectoryBuffer(HeldRequest& h, uint32_t shared)
{
    if (shared) return reinterpret_cast<PVOID>(uintptr_t(shared));
    return h.output.empty() ? nullptr : h.output.data();
}

}  // namespace

HOST_HANDLER(CreateFile)
{
    KernelAttributes attributes(q.attributes);
    LARGE_INTEGER allocation;
    allocation.QuadPart = q.allocationSize;
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUnwritten;
    a.status = ::NtCreateFile(Mine(&h), q.access, attributes.Get(), Mine(&iosb),
                              q.hasAllocationSize ? Mine(&allocation) : nullptr, q.fileAttributes, q.shareAccess,
                              q.createDisposition, q.createOptions, nullptr, 0);
    a.handle = HandleValue(h);
    a.iosb = Block(iosb);
    return true;
}

// A device or file-system control: the kernel works on the host's copies of
// the caller's buffers, or on the client's arena for a buffer inside it.
template <typename Call>
bool ControlFile(CallContext& x, typename Call::Request& q, typename Call::Reply& a,
                 decltype(&::NtDeviceIoControlFile) control)
{
    Connection* c = x.c;
    if ((!q.outputShared && q.outputLength > hostproto::kMaxBody) || (q.output.size && q.output.size != q.outputLength) ||
        (q.inputShared && q.input.size) || (q.outputShared && q.output.size))
        return false;
    // A buffer in the client's arena is the client's own memory; any
    // other address the client names is refused.
    if ((q.inputShared && !c->owner->InArena(q.inputShared, q.inputSharedLength)) ||
        (q.outputShared && !c->owner->InArena(q.outputShared, q.outputLength))) {
        RefuseRequest(a);
        return true;
    }
    ULONG inLength = q.input.size;
    NTSTATUS refused;
    const size_t systemBytes =
        q.async ? 0 : ControlSystemBytes(q.code, q.inputShared ? q.inputSharedLength : inLength, q.outputLength);
    auto h = NewRequest(c, size_t(inLength) + (q.outputShared ? 0 : q.outputLength), q.async != 0, &refused,
                        systemBytes);
    if (!h) {
        RefuseRequest(a, refused);
        return true;
    }
    h->file = HandleOf(q.file);
    h->code = q.code;
    h->outLength = q.outputLength;
    h->outShared = q.outputShared != 0;
    h->hasOut = q.hasOutput != 0;
    h->back = ControlBack;
    h->input.assign(q.input.data, q.input.data + inLength);
    h->output.resize(q.outputShared ? 0 : q.outputLength);
    Own(h->input);
    Own(h->output);
    if (q.output.size) std::memcpy(h->output.data(), q.output.data, q.output.size);
    // An empty copy is no buffer, as when it was never allocated.
    PVOID inBuffer = q.inputShared                   ? reinterpret_cast<PVOID>(uintptr_t(q.inputShared))
                     : q.hasInput && inLength != 0 ? h->input.data()
                                                     : nullptr;
    if (q.inputShared) inLength = q.inputSharedLength;
    PVOID outBuffer = q.outputShared                       ? reinterpret_cast<PVOID>(uintptr_t(q.outputShared))
                      : q.hasOutput && !h->output.empty() ? h->output.data()
                                                          : nullptr;
    h->iosb.Status = kUnwritten;
    HANDLE endedEvent = AttachEndedEvent(*h, q.async);
    NTSTATUS s = control(h->file, endedEvent, nullptr, nullptr, &h->iosb, q.code, inBuffer, inLength, outBuffer,
                         q.outputLength);
    Issued(endedEvent);
    RunRequest(x, a, std::move(h), q.async != 0, s);
    return true;
}

HOST_HANDLER(DeviceIoControl)
{
    return ControlFile<hostproto::DeviceIoControlCall>(x, q, a, ::NtDeviceIoControlFile);
}

HOST_HANDLER(FsControlFile)
{
    return ControlFile<hostproto::FsControlFileCall>(x, q, a, ::NtFsControlFile);
}

// A read or write: on the host's copy of the caller's buffer, or on the
// client's arena for a buffer inside it.
template <typename Call>
bool Transfer(CallContext& x, typename Call::Request& q, typename Call::Reply& a, bool read)
{
    Connection* c = x.c;
    uint32_t length = q.length;
    if ((!q.shared && length > hostproto::kMaxBody) || (!read && !q.shared && q.data.size != length) ||
        ((read || q.shared) && q.data.size))
        return false;
    if (q.shared && !c->owner->InArena(q.shared, length)) {
        RefuseRequest(a);
        return true;
    }
    NTSTATUS refused;
    auto h = NewRequest(c, q.shared ? 0 : length, q.async != 0, &refused,
                        q.async ? 0 : TransferSystemBytes(HandleOf(q.file), length));
    if (!h) {
        RefuseRequest(a, refused);
        return true;
    }
    h->file = HandleOf(q.file);
    h->read = read;
    h->outShared = q.shared != 0;
    h->back = TransferBack;
    h->output.resize(q.shared ? 0 : length);
    Own(h->output);
    if (!read && !q.shared && length) std::memcpy(h->output.data(), q.data.data, length);
    PVOID buffer = q.shared             ? reinterpret_cast<PVOID>(uintptr_t(q.shared))
                   : h->output.empty() ? nullptr
                                       : h->output.data();
    LARGE_INTEGER offset;
    offset.QuadPart = q.offset;
    ULONG key = q.key;
    h->iosb.Status = kUnwritten;
    HANDLE endedEvent = AttachEndedEvent(*h, q.async);
    auto transfer = read ? ::NtReadFile : ::NtWriteFile;
    NTSTATUS s = transfer(h->file, endedEvent, nullptr, nullptr, &h->iosb, buffer, length,
                          q.hasOffset ? &offset : nullptr, q.hasKey ? &key : nullptr);
    Issued(endedEvent);
    RunRequest(x, a, std::move(h), q.async != 0, s);
    return true;
}

HOST_HANDLER(ReadFile)
{
    return Transfer<hostproto::ReadFileCall>(x, q, a, true);
}

HOST_HANDLER(WriteFile)
{
    return Transfer<hostproto::WriteFileCall>(x, q, a, false);
}

// A request left pending, awaited by a thread of its client.
HOST_HANDLER(AwaitRequest)
{
    Connection* c = x.c;
    std::unique_ptr<HeldRequest> h;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = c->owner->held.find(q.token);
        if (it != c->owner->held.end()) {
            h = std::move(it->second);
            c->owner->held.erase(it);
        }
    }
    if (!h) {
        RefuseRequest(a, STATUS_INVALID_PARAMETER);
        return true;
    }
    size_t bytes = h->Bytes();
    NTSTATUS s = AwaitRequest(c, h);
    if (h) {
        FinishRequest(x, a, s, std::move(h));
    } else {
        RefuseRequest(a, s);
    }
    std::lock_guard<std::mutex> g(lock);
    c->owner->pending--;
    c->owner->pendingBytes -= bytes;
    allPendingBytes -= bytes;
    return true;
}

// The first of the process's held requests to end, with its token, as
// AwaitRequest answers for one.
HOST_HANDLER(AwaitAny)
{
    Connection* c = x.c;
    ClientProcess& owner = *c->owner;
    for (;;) {
        std::unique_ptr<HeldRequest> ended;
        uint32_t token = 0;
        std::vector<PVOID> objects{&owner.arrival};
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = owner.held.begin(); it != owner.held.end(); ++it) {
                if (!Unfinished(*it->second)) {
                    token = it->first;
                    ended = std::move(it->second);
                    owner.held.erase(it);
                    break;
                }
                if (it->second->ended && objects.size() < MAXIMUM_WAIT_OBJECTS) {
                    ObfReferenceObject(it->second->ended);  // for the wait, whoever takes the request meanwhile
                    objects.push_back(it->second->ended);
                }
            }
        }
        if (ended) {
            for (size_t i = 1; i < objects.size(); i++) ObfDereferenceObject(objects[i]);
            SignalFileOfEnded(*ended);
            size_t bytes = ended->Bytes();
            NTSTATUS s = ended->iosb.Status;
            FinishRequest(x, a, s, std::move(ended), token);
            std::lock_guard<std::mutex> g(lock);
            owner.pending--;
            owner.pendingBytes -= bytes;
            allPendingBytes -= bytes;
            return true;
        }
        if (Gone(c)) {
            for (size_t i = 1; i < objects.size(); i++) ObfDereferenceObject(objects[i]);
            RefuseRequest(a, STATUS_THREAD_IS_TERMINATING);
            return true;
        }
        LARGE_INTEGER slice;
        slice.QuadPart = -kSlice;
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        KeWaitForMultipleObjects(ULONG(objects.size()), objects.data(), WaitAny, Executive, KernelMode, FALSE, &slice,
                                 blocks);
        for (size_t i = 1; i < objects.size(); i++) ObfDereferenceObject(objects[i]);
    }
}

// A query of a file's or volume's information into the caller's buffer.
template <typename Call>
bool QueryFile(CallContext& x, typename Call::Request& q, typename Call::Reply& a,
               NTSTATUS (*query)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG))
{
    if (q.length > hostproto::kMaxBody) return false;
    NTSTATUS refused = RunningCallBytes(x.c, q.length);
    if (!NT_SUCCESS(refused)) {
        a.status = ULONG(refused);
        a.iosb = StatusBlock{};
        a.info = ByteSpan();
        return true;
    }
    uint8_t* info = x.Buffer(q.length);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUnwritten;
    NTSTATUS s = query(HandleOf(q.file), Mine(&iosb), info, q.length, q.infoClass);
    if (RefusedAtKeep(x.c) && s == STATUS_CANCELLED) s = kQuotaExceeded;
    a.status = s;
    a.iosb = Block(iosb);
    a.info = ByteSpan(info, NT_ERROR(s) ? 0 : std::min<size_t>(iosb.Information, q.length));
    return true;
}

HOST_HANDLER(QueryInformationFile)
{
    return QueryFile<hostproto::QueryInformationFileCall>(
        x, q, a, [](HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length, ULONG infoClass) {
            return ::NtQueryInformationFile(file, iosb, info, length, FILE_INFORMATION_CLASS(infoClass));
        });
}

HOST_HANDLER(QueryVolumeInformationFile)
{
    return QueryFile<hostproto::QueryVolumeInformationFileCall>(
        x, q, a, [](HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length, ULONG infoClass) {
            return ::NtQueryVolumeInformationFile(file, iosb, info, length, FS_INFORMATION_CLASS(infoClass));
        });
}

HOST_HANDLER(SetInformationFile)
{
    uint8_t* info = x.Buffer(q.info.size);
    if (q.info.size) std::memcpy(info, q.info.data, q.info.size);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUnwritten;
    a.status = ::NtSetInformationFile(HandleOf(q.file), Mine(&iosb), info, q.info.size,
                                      FILE_INFORMATION_CLASS(q.infoClass));
    a.iosb = Block(iosb);
    return true;
}

HOST_HANDLER(FlushBuffersFile)
{
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUnwritten;
    a.status = ::NtFlushBuffersFile(HandleOf(q.file), Mine(&iosb));
    a.iosb = Block(iosb);
    return true;
}

HOST_HANDLER(CancelIoFile)
{
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUnwritten;
    a.status = ::NtCancelIoFile(HandleOf(q.file), Mine(&iosb));
    a.iosb = Block(iosb);
    return true;
}

HOST_HANDLER(DeleteFile)
{
    KernelAttributes attributes(q.attributes);
    a.status = ::NtDeleteFile(attributes.Get());
    return true;
}

HOST_HANDLER(QueryDirectoryFile)
{
    Connection* c = x.c;
    if ((!q.shared && q.length > hostproto::kMaxBody) || q.fileName.size() > 0x7FFF) return false;
    if (q.shared && !c->owner->InArena(q.shared, q.length)) {
        RefuseRequest(a);
        return true;
    }
    // The kernel keeps its own copy of the pattern for as long as the request lives.
    KernelString pattern(q.fileName);
    NTSTATUS refused;
    auto h = DirectoryRequest(c, HandleOf(q.file), q.shared, q.length, q.async != 0, &refused);
    if (!h) {
        RefuseRequest(a, refused);
        return true;
    }
    h->iosb.Status = kUnwritten;
    HANDLE endedEvent = AttachEndedEvent(*h, q.async);
    NTSTATUS s = ::NtQueryDirectoryFile(h->file, endedEvent, nullptr, nullptr, &h->iosb, DirectoryBuffer(*h, q.shared),
                                        q.length, FILE_INFORMATION_CLASS(q.infoClass),
                                        BOOLEAN(q.returnSingleEntry != 0), q.hasFileName ? pattern.Get() : nullptr,
                                        BOOLEAN(q.restartScan != 0));
    Issued(endedEvent);
    RunRequest(x, a, std::move(h), q.async != 0, s);
    return true;
}

// Left pending until a change below the directory, a cancel or the handle's
// cleanup: held under a token like any other request.
HOST_HANDLER(NotifyChangeDirectory)
{
    Connection* c = x.c;
    if (!q.shared && q.length > hostproto::kMaxBody) return false;
    if (q.shared && !c->owner->InArena(q.shared, q.length)) {
        RefuseRequest(a);
        return true;
    }
    NTSTATUS refused;
    auto h = DirectoryRequest(c, HandleOf(q.file), q.shared, q.length, q.async != 0, &refused);
    if (!h) {
        RefuseRequest(a, refused);
        return true;
    }
    h->iosb.Status = kUnwritten;
    HANDLE endedEvent = AttachEndedEvent(*h, q.async);
    NTSTATUS s = ::NtNotifyChangeDirectoryFile(h->file, endedEvent, nullptr, nullptr, &h->iosb,
                                               DirectoryBuffer(*h, q.shared), q.length, q.completionFilter,
                                               BOOLEAN(q.watchTree != 0));
    Issued(endedEvent);
    RunRequest(x, a, std::move(h), q.async != 0, s);
    return true;
}

}  // namespace host::serving
