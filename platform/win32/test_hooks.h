// Test hooks of the Win32 layer. None is set in the product: the machine
// then has its one processor and file reads go straight to the kernel.
#pragma once

#include "win32.h"

namespace w32::testhooks {

// The processor count GetSystemInfo reports; 0 restores the machine's one.
void SetProcessorCount(DWORD count);

// Told of each ReadFile and ReadFileEx before the read goes to the kernel,
// on the reading thread (so a watcher that waits there holds that read),
// and of each GetOverlappedResult that collects a finished overlapped read.
class FileReadWatcher {
public:
    virtual ~FileReadWatcher() = default;
    // 'request' is null for a synchronous read.
    virtual void Issuing(HANDLE file, const OVERLAPPED* request, DWORD bytes) = 0;
    virtual void Collected(HANDLE /*file*/, const OVERLAPPED* /*request*/) {}
};
// Null: none.
void WatchFileReads(FileReadWatcher* watcher);

}  // namespace w32::testhooks
