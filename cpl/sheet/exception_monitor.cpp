#include "exception_monitor.h"

#include "platform/user/user.h"

namespace {

DWORD WINAPI ExceptionWorker(LPVOID argument)
{
    const CExceptionMonitor::Parameters p = *static_cast<CExceptionMonitor::Parameters*>(argument);
    const HANDLE waits[2] = {p.stop, p.semaphore};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) return 0;
        if (woke != WAIT_OBJECT_0 + 1) {
            char* text = nullptr;
            FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPSTR>(&text), 0, nullptr);
            MessageBoxA(nullptr, text ? text : "", "Error", MB_OK | MB_ICONINFORMATION);
            LocalFree(text);
            return 0;
        }
        // Taken off the queue; not used. The library releases the
        // semaphore once for each packet it stores, so a wake with nothing
        // to take means the semaphore no longer counts this queue's packets
        // (a handle the library closed, its number now naming another
        // object): waiting on it again would return at once, for ever.
        ZAR_EXCEPTION_PACKET packet{};
        if (ZarExGetExceptionPacket(p.board, &packet) != 0) return 0;
    }
}

}  // namespace

bool CExceptionMonitor::Start(ZAR_BOARD board)
{
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) {
        Stop();
        return false;
    }
    if (ZarExInitializeExceptionHandler(board, &semaphore_) != 0) {
        Stop();
        return false;
    }
    parameters_ = Parameters{board, stop_, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(semaphore_))};
    thread_ = CreateThread(nullptr, 0, ExceptionWorker, &parameters_, 0, nullptr);
    if (!thread_) {
        Stop();
        return false;
    }
    return true;
}

void CExceptionMonitor::Stop()
{
    if (thread_) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stop_) CloseHandle(stop_);
    stop_ = nullptr;
    semaphore_ = 0;
}
