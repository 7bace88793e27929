// A program's event source and its console control handlers: the records a
// service reports go to the machine's event log under the source's name;
// Ctrl+C and SIGTERM reach the handlers a console program set.
#include "eventsource.h"
#include "w32_internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct EventSource {
    std::u16string name;
};

std::mutex sourcesLock;
std::set<const EventSource*> sources;

EventSource* LiveSource(HANDLE h)
{
    std::lock_guard<std::mutex> g(sourcesLock);
    auto* source = static_cast<EventSource*>(h);
    return sources.count(source) ? source : nullptr;
}

std::mutex handlersLock;
std::vector<PHANDLER_ROUTINE> handlers;  // the last added last
bool signalsCaught = false;

// The handlers, the last added first, until one takes the event; none
// taking it ends the process as the signal would have.
void Dispatch(DWORD ctrl, int signal)
{
    std::vector<PHANDLER_ROUTINE> now;
    {
        std::lock_guard<std::mutex> g(handlersLock);
        now = handlers;
    }
    for (auto it = now.rbegin(); it != now.rend(); ++it)
        if ((*it)(ctrl)) return;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A signal handler may do almost nothing (no allocation, no thread start:
// the signal may have come in the middle of either): it writes the signal's
// number into a pipe, and a thread made with the first handler reads it and
// runs the handlers.
int signalPipe[2] = {-1, -1};

void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(signalPipe[1], &number, 1);
    errno = saved;
}

// A thread of the Win32 layer: the handlers may call into the machine.
DWORD WINAPI SignalWatcher(LPVOID)
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(signalPipe[0], &number, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return 0;
        const int signal = number;
        Dispatch(signal == SIGINT ? DWORD(CTRL_C_EVENT) : DWORD(CTRL_BREAK_EVENT), signal);
    }
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    if ((lpUNCServerName && *lpUNCServerName) || !lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* source = new EventSource{w32::AnsiToWide(lpSourceName)};
    std::lock_guard<std::mutex> g(sourcesLock);
    sources.insert(source);
    return source;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData)
{
    EventSource* source = LiveSource(hEventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> strings;
    for (WORD i = 0; i < wNumStrings; ++i) strings.push_back(lpStrings[i] ? w32::AnsiToWide(lpStrings[i]) : u"");
    NTSTATUS status = NtReportEvent(source->name, wType, wCategory, dwEventID, strings, lpRawData, dwDataSize);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog)
{
    std::lock_guard<std::mutex> g(sourcesLock);
    auto* source = static_cast<EventSource*>(hEventLog);
    if (!sources.erase(source)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete source;
    return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    if (!HandlerRoutine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(handlersLock);
    if (Add) {
        handlers.push_back(HandlerRoutine);
        if (!signalsCaught) {
            if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
                handlers.pop_back();
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            HANDLE watcher = CreateThread(nullptr, 0, SignalWatcher, nullptr, 0, nullptr);
            if (!watcher) {
                handlers.pop_back();
                return FALSE;
            }
            CloseHandle(watcher);
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
            // The program's threads made from here on leave the two signals
            // to the watcher: none of their calls into the machine is cut
            // short by one.
            sigset_t caught;
            sigemptyset(&caught);
            sigaddset(&caught, SIGINT);
            sigaddset(&caught, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &caught, nullptr);
            signalsCaught = true;
        }
        return TRUE;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if (*it == HandlerRoutine) {
            handlers.erase(std::next(it).base());
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
