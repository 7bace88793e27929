// RunParallel: threads made per call (P - 1 of them, at most as many as the
// handle table holds), handed items one at a time by an atomic index, joined
// all at once. The fan-out holds no lock.
#include "service/hd/hd_parallel.h"

#include <atomic>
#include <cfenv>

#include "platform/win32/win32.h"

namespace hd {

namespace {

constexpr int kMaxWorkers = 32;

std::atomic<int> processorOverride{0};

struct WorkRecord {
    std::atomic<LONG> next{0};
    int count = 0;
    WorkItem item = nullptr;
    pixosys::Image* image = nullptr;
    void* argument = nullptr;
    HANDLE threads[kMaxWorkers] = {};
};

void TakeItems(WorkRecord& work)
{
    // Every float-to-integer step of an item truncates, on whichever thread.
    std::fesetround(FE_TOWARDZERO);
    for (;;) {
        const int index = work.next.fetch_add(1);
        if (index >= work.count) return;
        if (work.image && work.image->CheckAbort()) return;
        work.item(work.image, work.argument, index);
    }
}

DWORD WINAPI Worker(LPVOID parameter)
{
    TakeItems(*static_cast<WorkRecord*>(parameter));
    return 0;
}

}  // namespace

int ProcessorCount()
{
    if (int n = processorOverride.load()) return n;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors ? int(info.dwNumberOfProcessors) : 1;
}

void SetProcessorCount(int count) { processorOverride = count > 0 ? count : 0; }

void RunParallel(WorkItem item, pixosys::Image* image, void* argument, int count)
{
    const int processors = ProcessorCount();
    if (processors < 2 || count < 2) {
        // Alone, the caller still runs its items truncating, as a worker
        // would: a conversion's result does not depend on how many
        // processors the machine has.
        const int rounding = std::fegetround();
        std::fesetround(FE_TOWARDZERO);
        for (int i = 0; i < count; ++i) {
            if (image && image->CheckAbort()) break;
            item(image, argument, i);
        }
        std::fesetround(rounding);
        return;
    }
    WorkRecord work;
    work.count = count;
    work.item = item;
    work.image = image;
    work.argument = argument;
    int made = 0;
    const int workers = processors - 1 < kMaxWorkers ? processors - 1 : kMaxWorkers;
    for (int k = 0; k < workers; ++k) {
        HANDLE h = CreateThread(nullptr, 0, Worker, &work, CREATE_SUSPENDED, nullptr);
        if (!h) break;  // fewer helpers: the caller takes what they leave
        SetThreadIdealProcessor(h, DWORD(k + 1));
        SetThreadPriority(h, THREAD_PRIORITY_LOWEST);
        ResumeThread(h);
        work.threads[made++] = h;
    }

    // The caller works as one of the workers, so its own rounding mode is
    // saved first and given back: its later conversions round as before.
    const int rounding = std::fegetround();
    HANDLE self = GetCurrentThread();
    SetThreadIdealProcessor(self, 0);
    const int priority = GetThreadPriority(self);
    if (priority != THREAD_PRIORITY_LOWEST) SetThreadPriority(self, THREAD_PRIORITY_LOWEST);
    TakeItems(work);
    std::fesetround(rounding);
    if (priority != THREAD_PRIORITY_LOWEST) SetThreadPriority(self, priority);
    SetThreadIdealProcessor(self, MAXIMUM_PROCESSORS);
    if (made > 0) WaitForMultipleObjects(DWORD(made), work.threads, TRUE, INFINITE);
    for (int k = 0; k < made; ++k) CloseHandle(work.threads[k]);
}

}  // namespace hd
