// The time-code library's frame: the stream handle registry and the device
// request and sample write every export makes, each waited for and checked
// (a reply must fill the caller's record exactly).

#include <new>

#include "tandrel/kivsync_frame.h"

CStreamDeviceHandle::CStreamDeviceHandle(const char* path, DWORD access) : Path(path), Access(access)
{
    InitializeCriticalSection(&Turn);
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
    DeleteCriticalSection(&Turn);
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
    // object goes when that thread lets it go. The close does not wait for
    // the handle's turn: that request may wait for ever.
    const BOOL closed = CloseHandle(object->Device);
    const DWORD error = GetLastError();
    object->Device = INVALID_HANDLE_VALUE;
    ReleaseStream(object);
    if (!closed) SetLastError(error);
    return closed;
}

BOOL CSyncLibraryApp::SendRequest(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                                  DWORD* bytes)
{
    CStreamDeviceHandle* object = LookupStream(handle);
    if (object == nullptr) return FALSE;
    DWORD local = 0;
    DWORD* count = bytes != nullptr ? bytes : &local;
    EnterCriticalSection(&object->Turn);
    BOOL done = DeviceIoControl(handle, code, in, inLength, out, outLength, count, &object->Overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(handle, &object->Overlapped, count, TRUE);
    DWORD error = GetLastError();
    LeaveCriticalSection(&object->Turn);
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
        // A caller with its own OVERLAPPED completes a pending write itself,
        // and the handle's record is not touched: no turn to wait for.
        done = WriteFile(handle, buffer, bytes, &written, overlapped);
        error = GetLastError();
    } else {
        EnterCriticalSection(&object->Turn);
        done = WriteFile(handle, buffer, bytes, &written, &object->Overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(handle, &object->Overlapped, &written, TRUE);
        error = GetLastError();
        LeaveCriticalSection(&object->Turn);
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
