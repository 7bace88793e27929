// A program's event source and its console control handlers: the records a
// service reports go to the machine's event log under the source's name;
// Ctrl+C and SIGTERM reach the handlers a console program set.
#include "eventsource.h"
#include "w32_internal.h"

#include <csignal>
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

// A signal handler may do almost nothing: the handlers run on a thread.
void OnSignal(int signal)
{
    const DWORD ctrl = signal == SIGINT ? DWORD(CTRL_C_EVENT) : DWORD(CTRL_BREAK_EVENT);
    try {
        std::thread([ctrl, signal] { Dispatch(ctrl, signal); }).detach();
    } catch (...) {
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
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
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
