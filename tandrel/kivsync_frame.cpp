// The time-code library's frame: the stream handle registry and the device
// request and sample write every export makes, each waited for and checked
// (a reply must fill the caller's record exactly).

#include <new>

#include "tandrel/kivsync_frame.h"

CStreamDeviceHandle::CStreamDeviceHandle(const char* path, DWORD access) : Path(path), Access(access)
{
    InitializeCriticalSection(&Issue);
    InitializeCriticalSection(&RecordInUse);
    Device = CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (Device == INVALID_HANDLE_VALUE) return;
    Event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (Event == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(Device);
        Device = INVALID_HANDLE_VALUE;
        SetLastError(error);
        return;
    }
    Overlapped.hEvent = Event;
}

CStreamDeviceHandle::~CStreamDeviceHandle()
{
    if (Device != INVALID_HANDLE_VALUE) CloseHandle(Device);
    if (Event != nullptr) CloseHandle(Event);
    DeleteCriticalSection(&RecordInUse);
    DeleteCriticalSection(&Issue);
}

CSyncLibraryApp::CSyncLibraryApp() { InitializeCriticalSection(&lock_); }

CSyncLibraryApp::~CSyncLibraryApp()
{
    for (auto& [handle, object] : registry_) ReleaseStream(object);
    registry_.clear();
    DeleteCriticalSection(&lock_);
}

HANDLE CSyncLibraryApp::OpenStream(const char* path, DWORD access)
{
    auto* object = new (std::nothrow) CStreamDeviceHandle(path, access);
    if (object == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE device = object->Device;
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        delete object;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    EnterCriticalSection(&lock_);
    registry_.insert({device, object});
    LeaveCriticalSection(&lock_);
    return device;
}

CStreamDeviceHandle* CSyncLibraryApp::LookupStream(HANDLE handle)
{
    EnterCriticalSection(&lock_);
    auto it = registry_.find(handle);
    CStreamDeviceHandle* object = it == registry_.end() ? nullptr : it->second;
    if (object != nullptr) InterlockedIncrement(&object->References);
    LeaveCriticalSection(&lock_);
    if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

void CSyncLibraryApp::ReleaseStream(CStreamDeviceHandle* object)
{
    if (object != nullptr && InterlockedDecrement(&object->References) == 0) delete object;
}

BOOL CSyncLibraryApp::CloseStream(HANDLE handle)
{
    CStreamDeviceHandle* looked = LookupStream(handle);
    if (looked == nullptr) return FALSE;
    ReleaseStream(looked);
    EnterCriticalSection(&lock_);
    auto it = registry_.find(handle);
    CStreamDeviceHandle* object = it == registry_.end() ? nullptr : it->second;
    if (object != nullptr) registry_.erase(it);
    LeaveCriticalSection(&lock_);
    if (object == nullptr) {
        // Another thread closed it meanwhile.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A request another thread has on the handle ends with the close; the
    // object goes when that thread lets it go. The close waits only for a
    // request being issued, never for one being waited for.
    EnterCriticalSection(&object->Issue);
    const HANDLE device = object->Device;
    object->Device = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&object->Issue);
    const BOOL closed = CloseHandle(device);
    const DWORD error = GetLastError();
    ReleaseStream(object);
    if (!closed) SetLastError(error);
    return closed;
}

namespace {

// The OVERLAPPED one call waits on: the handle's own record while no other
// call of the handle uses it, otherwise one made for the call alone. Each
// call so wakes only on its own completion, and calls of several threads can
// be in the driver together (a write waiting for a start, and the start).
class CallRecord {
public:
    explicit CallRecord(CStreamDeviceHandle* object) : object_(object)
    {
        if (TryEnterCriticalSection(&object->RecordInUse)) {
            shared_ = true;
            record_ = &object->Overlapped;
            *record_ = OVERLAPPED{};
            record_->hEvent = object->Event;
            return;
        }
        own_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (own_.hEvent != nullptr) record_ = &own_;
    }
    ~CallRecord()
    {
        if (shared_) LeaveCriticalSection(&object_->RecordInUse);
        else if (own_.hEvent != nullptr) CloseHandle(own_.hEvent);
    }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    OVERLAPPED* Get() const { return record_; }  // null: no event could be made

private:
    CStreamDeviceHandle* object_;
    bool shared_ = false;
    OVERLAPPED own_{};
    OVERLAPPED* record_ = nullptr;
};

// Issues one request on the object's device. The device handle is read and
// used under the object's issue lock, so a close from another thread cannot
// put its value out of use (and a new open reuse it) between the two; the
// request itself is asynchronous, so the lock is held only while it starts.
template <typename Issue>
BOOL IssueOn(CStreamDeviceHandle* object, Issue issue)
{
    EnterCriticalSection(&object->Issue);
    const HANDLE device = object->Device;
    BOOL done = FALSE;
    if (device == INVALID_HANDLE_VALUE) SetLastError(ERROR_INVALID_HANDLE);
    else done = issue(device);
    const DWORD error = GetLastError();
    LeaveCriticalSection(&object->Issue);
    SetLastError(error);
    return done;
}

}  // namespace

BOOL CSyncLibraryApp::SendRequest(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                                  DWORD* bytes)
{
    CStreamDeviceHandle* object = LookupStream(handle);
    if (object == nullptr) return FALSE;
    DWORD local = 0;
    DWORD* count = bytes != nullptr ? bytes : &local;
    BOOL done;
    DWORD error;
    {
        CallRecord record(object);
        OVERLAPPED* used = record.Get();
        if (used == nullptr) {
            done = FALSE;
        } else {
            HANDLE device = INVALID_HANDLE_VALUE;
            done = IssueOn(object, [&](HANDLE h) {
                device = h;
                return DeviceIoControl(h, code, in, inLength, out, outLength, count, used);
            });
            // The wait is on the record's own event: the device handle is
            // not used again, so a close meanwhile only ends the request.
            if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(device, used, count, TRUE);
        }
        error = GetLastError();
    }
    ReleaseStream(object);
    // A reply must fill the caller's record exactly.
    if (done && out != nullptr && *count != outLength) {
        done = FALSE;
        error = ERROR_INVALID_DATA;
    }
    if (!done) SetLastError(error);
    return done;
}

BOOL CSyncLibraryApp::WriteSamples(HANDLE handle, const void* buffer, DWORD bytes, OVERLAPPED* overlapped)
{
    CStreamDeviceHandle* object = LookupStream(handle);
    if (object == nullptr) return FALSE;
    DWORD written = 0;
    BOOL done;
    DWORD error;
    if (overlapped != nullptr) {
        // A caller with its own OVERLAPPED completes a pending write itself.
        done = IssueOn(object, [&](HANDLE h) { return WriteFile(h, buffer, bytes, &written, overlapped); });
        error = GetLastError();
    } else {
        CallRecord record(object);
        OVERLAPPED* used = record.Get();
        if (used == nullptr) {
            done = FALSE;
        } else {
            HANDLE device = INVALID_HANDLE_VALUE;
            done = IssueOn(object, [&](HANDLE h) {
                device = h;
                return WriteFile(h, buffer, bytes, &written, used);
            });
            if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(device, used, &written, TRUE);
        }
        error = GetLastError();
    }
    ReleaseStream(object);
    if (done && written != bytes) {
        done = FALSE;
        error = ERROR_WRITE_FAULT;
    }
    if (!done) SetLastError(error);
    return done;
}

namespace {

CSyncLibraryApp* gApp = nullptr;

// The library object lives from process attach to process detach; handles
// still open at the detach are closed with it.
BOOL KivSyncEntry(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH && gApp == nullptr) gApp = new (std::nothrow) CSyncLibraryApp;
    if (reason == DLL_PROCESS_ATTACH) return gApp != nullptr;
    if (reason == DLL_PROCESS_DETACH) {
        delete gApp;
        gApp = nullptr;
    }
    return TRUE;
}

}  // namespace

ZAR_DLL_ENTRY("KivSync", KivSyncEntry);

CSyncLibraryApp& KivSyncApp()
{
    // A call before the attach (a program's first call into the library
    // can be its first system call) makes the object then.
    if (gApp == nullptr) gApp = new CSyncLibraryApp;
    return *gApp;
}
