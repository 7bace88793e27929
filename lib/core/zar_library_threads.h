// The threads the library starts, each with an event set once it has left
// the library's code. A thread's handle is signalled only after the
// libraries were told of its end, which the loader lock held by a process
// detach holds back; and an event the thread sets itself leaves its code
// still on the stack. Whoever frees what a thread uses, closes the board
// or lets the library unload waits for the left event instead.
#pragma once

#include "platform/win32/win32.h"

// CreateThread (flags as CreateThread's) through a start of the library's
// own that has the thread's left event set once 'routine' has returned.
// The thread joins the process-wide list the unload waits for; 'left',
// when given, receives a handle of its own to the event (the caller closes
// it). A thread that could not be made leaves 'left' null.
HANDLE CreateLibraryThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags, HANDLE* left = nullptr);

// Waits until every thread CreateLibraryThread made has left the library's
// code; false when one still ran after 'ms'.
bool WaitForLibraryThreads(DWORD ms);

// Frees the list when the library is unloaded, after the wait.
void FreeLibraryThreadsAtUnload();

// Closes the events of the threads seen to have left and drops them from
// the list, which stays in use (a test machine taken down under a loaded
// library: a handle kept past it would name another machine's object).
void DropLeftLibraryThreads();
