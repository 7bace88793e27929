// The frame of the time-code library: the library object with its registry
// of the stream handles it opened, and the two routines every export goes
// through (one device request, one sample write), each waited for.
#pragma once

#include <map>
#include <string>

#include "include/kivsync.h"
#include "win32.h"

// One open stream device: its handle (also the caller's stream handle and
// the registry key), the path it was opened by, the access, and the
// OVERLAPPED record and event its requests use. A call of another thread
// while the record is in use waits on a record of its own, so no call wakes
// on another's completion and none waits for a call it may be waiting for.
class CStreamDeviceHandle {
public:
    CStreamDeviceHandle(const char* path, DWORD access);
    virtual ~CStreamDeviceHandle();
    CStreamDeviceHandle(const CStreamDeviceHandle&) = delete;
    CStreamDeviceHandle& operator=(const CStreamDeviceHandle&) = delete;

    HANDLE Device = INVALID_HANDLE_VALUE;
    std::string Path;
    DWORD Access;
    OVERLAPPED Overlapped{};
    HANDLE Event = nullptr;
    CRITICAL_SECTION RecordInUse;  // held by the one call using Overlapped
    CRITICAL_SECTION Issue;        // held while Device is read and a request started on it
    LONG References = 1;    // the registry's, and one for each call using it
};

// The library object: one a process, made when the library loads.
class CSyncLibraryApp {
public:
    CSyncLibraryApp();
    ~CSyncLibraryApp();

    HANDLE OpenStream(const char* path, DWORD access);
    // The object with a reference for the caller, given back by
    // ReleaseStream: it stays alive while the caller uses it, though
    // another thread closes the handle meanwhile.
    CStreamDeviceHandle* LookupStream(HANDLE handle);
    void ReleaseStream(CStreamDeviceHandle* object);
    BOOL CloseStream(HANDLE handle);
    BOOL SendRequest(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* bytes);
    BOOL WriteSamples(HANDLE handle, const void* buffer, DWORD bytes, OVERLAPPED* overlapped);

private:
    CRITICAL_SECTION lock_;  // guards the registry; never held across a request
    std::map<HANDLE, CStreamDeviceHandle*> registry_;
};

CSyncLibraryApp& KivSyncApp();
