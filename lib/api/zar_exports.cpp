// The library's entry point and the exports of its frame. Each export
// holds the library's module state for the call, tests the caller's record
// at its fixed size and calls the body; nothing thrown crosses this line.

#include <utility>

#include "include/zardll.h"
#include "zar_app.h"
#include "zar_connection.h"
#include "zar_engine.h"
#include "zar_export_frame.h"
#include "zar_handles.h"
#include "zar_kept_until_unload.h"
#include "zar_library_threads.h"

namespace {

constexpr DWORD kUnloadThreadWaitMs = 10000;

// The module state for one export: the application object while the
// library is loaded and set up, or none (the export then fails).
class ModuleState {
public:
    ModuleState() : m_app(ZarApp()) {}
    explicit operator bool() const { return m_app != nullptr; }
    CZarDll* operator->() const { return m_app; }

private:
    CZarDll* m_app;
};

template <class Body>
int32_t Guarded(Body body)
{
    try {
        return body();
    } catch (...) {
        return ZAR_E_NO_MEMORY;  // the only thing the frame's bodies throw is a failed allocation
    }
}

bool Writable(void* record, size_t bytes) { return record && !IsBadWritePtr(record, bytes); }

int32_t Open(uint32_t board, ZAR_BOARD* handle, bool extended)
{
    if (!Writable(handle, sizeof *handle)) return ZAR_E_BAD_ARGUMENT;
    ModuleState app;
    if (!app) {
        *handle = ZAR_INVALID_BOARD;
        return ZAR_E_DRIVER;
    }
    return Guarded([&] { return app->DcOpen(board, handle, extended); });
}

// The application object the attach made, which the unload frees. Kept
// here as well as in the application's own pointer: a program that links
// the library may make an object of its own in its place, and the one made
// here must then still be found (at the process's exit it is left, as the
// process's memory goes with it).
CZarDll* attachedApp = nullptr;

BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        auto* app = new (std::nothrow) CZarDll;
        if (!app) return FALSE;
        if (!app->InitInstance()) {
            app->ExitInstance();
            delete app;
            return FALSE;
        }
        attachedApp = app;
        return TRUE;
    }
    case DLL_PROCESS_DETACH: {
        // At the process's exit its handles and memory go with it, and the
        // machine may already be gone: nothing is called then.
        if (reserved) return TRUE;
        // A group still playing ends first: its cue worker uses the
        // board's objects the application's instance frees.
        ZarEngine().StopPlayAtUnload();
        if (CZarDll* app = std::exchange(attachedApp, nullptr)) {
            app->ExitInstance();
            delete app;
        }
        // The threads were told to end; their code goes with this unload,
        // so each must have left it first. Bounded: a thread that hangs
        // must not hang the application's FreeLibrary as well.
        const bool threadsLeft = WaitForLibraryThreads(kUnloadThreadWaitMs);
        if (!threadsLeft) OutputDebugStringA("ZarDll: a thread of the library still runs as it unloads\n");
        FreeLibraryThreadsAtUnload();
        ReleaseThreadRequestEvent();
        // The library's code goes with this unload: the tables it kept for
        // the process's lifetime go too.
        CBoardConnection::FreeListAtUnload();
        CHandleObject::FreeTableAtUnload();
        // And the objects it kept until now, unless a thread still running
        // may use them: they are then left, as a process's exit leaves them.
        if (threadsLeft) FreeKeptAtUnload();
        return TRUE;
    }
    case DLL_THREAD_DETACH: ReleaseThreadRequestEvent(); return TRUE;
    default: return TRUE;
    }
}

}  // namespace

ZAR_DLL_ENTRY("ZarDll", DllMain);

// The exports below are each wrapped in the frame's trace.
#define ZAR_EXPAND_FRAME ZAR_DEFINE_TRACED
#include "zar_export_groups.h"
ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)

int32_t zarbody::ZarDcOpen(uint32_t board, ZAR_BOARD* handle) { return Open(board, handle, false); }

int32_t zarbody::ZarDcOpenEx(uint32_t board, ZAR_BOARD* handle) { return Open(board, handle, true); }

int32_t zarbody::ZarDcClose(ZAR_BOARD handle)
{
    ModuleState app;
    if (!app) return ZAR_E_BAD_HANDLE;
    return Guarded([&] { return app->DcClose(handle); });
}

int32_t zarbody::ZarDcInitialize(ZAR_BOARD handle, uint32_t mode)
{
    ModuleState app;
    if (!app) return ZAR_E_DRIVER;
    CBoardConnection* connection = CBoardConnection::EnterCallOn(handle);
    if (!connection) return ZAR_E_BAD_HANDLE;
    const int32_t result = Guarded([&] { return app->DcInitialize(*connection, mode); });
    connection->LeaveCall();
    return result;
}

int32_t zarbody::ZarDereferenceObject(uint32_t handle)
{
    ModuleState app;
    if (!app) return ZAR_E_BAD_HANDLE;
    return CHandleObject::DereferenceHandle(handle);
}

// One queue serves every board of the process: the board handle is not used.
int32_t zarbody::ZarExInitializeExceptionHandler(ZAR_BOARD, uint32_t* semaphore)
{
    if (!Writable(semaphore, sizeof *semaphore)) return ZAR_E_BAD_ARGUMENT;
    ModuleState app;
    if (!app) return ZAR_E_DRIVER;
    return Guarded([&] { return app->ExInitializeExceptionHandler(semaphore); });
}

int32_t zarbody::ZarExGetExceptionPacket(ZAR_BOARD, ZAR_EXCEPTION_PACKET* packet)
{
    if (!Writable(packet, sizeof *packet)) return ZAR_E_BAD_ARGUMENT;
    ModuleState app;
    if (!app) return ZAR_E_DRIVER;
    return app->ExGetExceptionPacket(packet);
}
