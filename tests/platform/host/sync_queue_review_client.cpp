// A client for the review's probes of a synchronous handle's queue:
//
//   queue N WHO    N threads each in a synchronous held request of the host
//                  test's device on one handle opened for synchronous I/O.
//                  The first goes at once ("first"); the others once the
//                  named event ReviewQueueGo is set, and they queue behind
//                  it ("queued"). Once ReviewQueueEnd is set, thread WHO (0
//                  the holder, 1 the first queued) is ended by
//                  TerminateThread ("terminated"); then each other thread
//                  prints "done V" or "failed E" as its request ends, and
//                  the client "all ended".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32_host.h"
#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_driver.h"

namespace {

DWORD WINAPI Pend(LPVOID context)
{
    ULONG value = 0;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(static_cast<HANDLE>(context), IOCTL_HT_PEND, nullptr, 0, &value, sizeof value, &returned,
                              nullptr);
    std::printf(ok ? "done %u\n" : "failed %u\n", ok ? value : GetLastError());
    return 0;
}

int Queue(int n, int who)
{
    HANDLE device = CreateFileA("\\\\.\\HostTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return std::printf("open error %u\n", GetLastError()), 1;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "ReviewQueueGo");
    HANDLE end = CreateEventA(nullptr, TRUE, FALSE, "ReviewQueueEnd");
    std::vector<HANDLE> threads;
    threads.push_back(CreateThread(nullptr, 0, Pend, device, 0, nullptr));
    std::printf("first\n");
    WaitForSingleObject(go, INFINITE);
    for (int i = 1; i < n; i++) {
        threads.push_back(CreateThread(nullptr, 0, Pend, device, 0, nullptr));
        if (!threads.back()) return std::printf("thread error %u\n", GetLastError()), 1;
    }
    std::printf("queued\n");
    WaitForSingleObject(end, INFINITE);
    if (!TerminateThread(threads[size_t(who)], 9)) return std::printf("terminate error %u\n", GetLastError()), 1;
    WaitForSingleObject(threads[size_t(who)], INFINITE);
    std::printf("terminated\n");
    WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
    std::printf("all ended\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string(argv[1]) == "queue" && w32host::IsClient())
        return Queue(std::atoi(argv[2]), std::atoi(argv[3]));
    return 2;
}
