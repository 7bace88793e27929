// The library's threads and their left events.

#include "zar_library_threads.h"

#include "zar_locked_registry.h"

#include <vector>

namespace {

// Its lock guards the list only; the waits for the events are made on a
// copy, outside it.
struct LibraryThreadsFields {
    std::vector<HANDLE> left;  // one event a thread not yet seen to have left
};
using LibraryThreads = CLockedRegistry<LibraryThreadsFields>;

LibraryThreads& List() { return LibraryThreads::Get(); }

struct LibraryThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    HANDLE left;
};

DWORD WINAPI LibraryThreadMain(LPVOID parameter)
{
    const LibraryThreadStart start = *static_cast<LibraryThreadStart*>(parameter);
    delete static_cast<LibraryThreadStart*>(parameter);
    SetEventWhenThreadReturns(start.left);
    return start.routine(start.parameter);
}

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

HANDLE CreateLibraryThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, HANDLE* left)
{
    if (left) *left = nullptr;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) return nullptr;
    HANDLE copy = nullptr;
    if (left && !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS)) {
        CloseHandle(event);
        return nullptr;
    }
    auto* start = new LibraryThreadStart{routine, parameter, event};
    HANDLE thread = CreateThread(nullptr, 0, LibraryThreadMain, start, flags, nullptr);
    if (!thread) {
        delete start;
        CloseHandle(event);
        if (copy) CloseHandle(copy);
        return nullptr;
    }
    LibraryThreads& list = List();
    EnterCriticalSection(&list.lock);
    // Threads seen to have left are dropped as others start.
    std::erase_if(list.left, [](HANDLE e) { return Signalled(e) && CloseHandle(e); });
    list.left.push_back(event);
    LeaveCriticalSection(&list.lock);
    if (left) *left = copy;
    return thread;
}

bool WaitForLibraryThreads(DWORD ms)
{
    LibraryThreads& list = List();
    EnterCriticalSection(&list.lock);
    const std::vector<HANDLE> events = list.left;
    LeaveCriticalSection(&list.lock);
    const DWORD begin = GetTickCount();
    for (HANDLE event : events) {
        const DWORD spent = GetTickCount() - begin;
        if (WaitForSingleObject(event, spent < ms ? ms - spent : 0) != WAIT_OBJECT_0) return false;
    }
    return true;
}

void FreeLibraryThreadsAtUnload()
{
    LibraryThreads* made = LibraryThreads::IfMade();
    if (!made) return;
    // A thread still running past the unload's wait keeps its event: the
    // handle table it is in goes with the process.
    for (HANDLE event : made->left)
        if (Signalled(event)) CloseHandle(event);
    LibraryThreads::FreeAtUnload();
}

void DropLeftLibraryThreads()
{
    LibraryThreads* made = LibraryThreads::IfMade();
    if (!made) return;
    EnterCriticalSection(&made->lock);
    std::erase_if(made->left, [](HANDLE e) { return Signalled(e) && CloseHandle(e); });
    LeaveCriticalSection(&made->lock);
}
