// A client program for the synchronous-watch probes: N threads each wait in
// a synchronous change notification on one folder handle opened for
// synchronous I/O (the second and later queue behind the first in the
// handle's lock), then the client ends them one way, given on its command
// line, and prints what each wait ended with:
//
//   close DIR N     another thread closes the handle once all N wait:
//                   "watching", then "changed STATUS" for each wait (in any
//                   order), then "closed"
//   exit DIR N      the main thread ends the process once all N wait
//                   (exit, not a kill): "watching", then nothing
//   change DIR N    once all N wait, files are made in DIR one at a time
//                   until every wait ended: "watching", "changed STATUS"
//                   for each wait, then "done"
//   pend N          N threads each in a synchronous held request of the
//                   host test's device on one handle opened for
//                   synchronous I/O (the second and later queue behind the
//                   first): "pending", then "done V" or "failed E" for each
//                   as it ends, then "done"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/w32_host.h"
#include "platform/win32/w32_seam.h"
#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_driver.h"

namespace {

HANDLE OpenFolder(const char* path)
{
    std::u16string full(path, path + std::strlen(path));
    UNICODE_STRING name{USHORT(full.size() * 2), USHORT(full.size() * 2), full.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE folder = nullptr;
    NTSTATUS s = NtCreateFile(&folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                              FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(s)) std::printf("open %#x\n", static_cast<unsigned>(s));
    return NT_SUCCESS(s) ? folder : nullptr;
}

std::atomic<int> started{0};

DWORD WINAPI Watch(LPVOID context)
{
    static UCHAR buffers[16][256];
    static std::atomic<int> next{0};
    UCHAR* buffer = buffers[next++ % 16];
    IO_STATUS_BLOCK iosb{};
    started++;
    NTSTATUS s = NtNotifyChangeDirectoryFile(static_cast<HANDLE>(context), nullptr, nullptr, nullptr, &iosb, buffer,
                                             256, 0x1 | 0x2, FALSE);
    std::printf("changed %#x\n", static_cast<unsigned>(s));
    return 0;
}

DWORD WINAPI Pend(LPVOID context)
{
    ULONG value = 0;
    DWORD returned = 0;
    started++;
    BOOL ok = DeviceIoControl(static_cast<HANDLE>(context), IOCTL_HT_PEND, nullptr, 0, &value, sizeof value, &returned,
                              nullptr);
    std::printf(ok ? "done %u\n" : "failed %u\n", ok ? value : GetLastError());
    return 0;
}

int PendMany(int n)
{
    HANDLE device = CreateFileA("\\\\.\\HostTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return std::printf("open error %u\n", GetLastError()), 1;
    std::vector<HANDLE> threads;
    for (int i = 0; i < n; i++) {
        threads.push_back(CreateThread(nullptr, 0, Pend, device, 0, nullptr));
        if (!threads.back()) return std::printf("thread error %u\n", GetLastError()), 1;
    }
    while (started.load() < n) Sleep(1);
    std::printf("pending\n");
    WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
    std::printf("done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && std::string(argv[1]) == "pend" && w32host::IsClient()) return PendMany(std::atoi(argv[2]));
    if (argc != 4 || !w32host::IsClient()) return 2;
    const std::string how = argv[1];
    const int n = std::atoi(argv[3]);
    HANDLE folder = OpenFolder(argv[2]);
    if (!folder) return 1;
    std::vector<HANDLE> threads;
    for (int i = 0; i < n; i++) {
        threads.push_back(CreateThread(nullptr, 0, Watch, folder, 0, nullptr));
        if (!threads.back()) return std::printf("thread error %u\n", GetLastError()), 1;
    }
    while (started.load() < n) Sleep(1);
    // Each has gone into its call (the first into the file system's wait,
    // the others into the handle's lock); a while more to be in there
    // before they are ended under them (a change needs no such wait: one
    // is made after another until every wait has ended).
    if (how != "change") Sleep(1000);
    std::printf("watching\n");
    if (how == "exit") {
        std::exit(0);
    } else if (how == "close") {
        CloseHandle(folder);
        WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
        std::printf("closed\n");
        return 0;
    } else if (how == "change") {
        std::string made = std::string(argv[2]) + "\\Probe " + std::to_string(GetCurrentProcessId());
        // A Win32 path of the same folder: the native prefix off.
        if (made.rfind("\\??\\", 0) == 0) made = made.substr(4);
        // A change at a time until every wait has ended (a wait that
        // queued behind another asks only once that one ended).
        for (int i = 0; i < 100; i++) {
            HANDLE f = CreateFileA((made + " " + std::to_string(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                   nullptr);
            if (f == INVALID_HANDLE_VALUE) return std::printf("make error %u\n", GetLastError()), 1;
            CloseHandle(f);
            if (WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 200) == WAIT_OBJECT_0) break;
        }
        WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
        std::printf("done\n");
        return 0;
    }
    return 2;
}
