// A program's event source and its console control handlers: the records a
// service reports go to the machine's event log under the source's name;
// Ctrl+C and SIGTERM reach the handlers a console program set.
#include "eventsource.h"
#include "w32_internal.h"
#include "../nt/thread_fpu.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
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

void BlockConsoleSignals(int how)
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGTERM);
    pthread_sigmask(how, &caught, nullptr);
}

// The watcher waits on the pipe outside the machine for as long as the
// program runs, so it is no thread of the machine: one would keep a machine
// on the virtual clock from ever moving its time (a kernel thread, or the
// host's thread serving a client's thread, counts as running until it waits
// in the machine). The handlers, which call into the machine, run on a
// thread of their own that ends after them.
void SignalWatcher()
{
    BlockConsoleSignals(SIG_UNBLOCK);
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(signalPipe[0], &number, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        const int signal = number;
        const DWORD ctrl = signal == SIGINT ? DWORD(CTRL_C_EVENT) : DWORD(CTRL_BREAK_EVENT);
        try {
            std::thread handlers([ctrl, signal] {
                ntfpu::StartThread();  // the handlers are user code
                BlockConsoleSignals(SIG_BLOCK);
                Dispatch(ctrl, signal);
            });
            handlers.join();
        } catch (const std::system_error&) {
            Dispatch(ctrl, signal);  // no thread to be had: here, then
        }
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
            try {
                std::thread(SignalWatcher).detach();
            } catch (const std::system_error&) {
                ::close(signalPipe[0]);
                ::close(signalPipe[1]);
                handlers.pop_back();
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
            // The program's threads made from here on leave the two signals
            // to the watcher: none of their calls into the machine is cut
            // short by one.
            BlockConsoleSignals(SIG_BLOCK);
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
