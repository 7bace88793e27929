// The service's shell: the command line, installing and removing through
// the service manager, the service entry and its control handlers, the
// console mode, status reports, the event source, and the worker that runs
// one request loop a board.
#include <cstdio>
#include <cstring>
#include <vector>

#include "include/zarsvc_msg.h"
#include "platform/win32/program_install.h"
#include "service/zar_service.h"

namespace zarsvc {

namespace {

// Used as the service's name and its display name at install, as the name the control handler is
// registered under, in the dispatcher table, and as the usage text's program name when argv is
// empty.
constexpr char kServiceName[] = "ZarService";
// Given to the service manager as the image path and also written as the event source's message
// file, where the REG_EXPAND_SZ type keeps %SystemRoot% unexpanded.
constexpr char kImagePath[] = "%SystemRoot%\\System32\\ZarService.exe";
constexpr char kProgramFile[] = "C:\\WINNT\\System32\\ZarService.exe";
// Milliseconds the service manager is told to allow after the START_PENDING report.
constexpr uint32_t kStartWaitHint = 20000;

// State shared by the status reporter and both control handlers; InitServiceContext resets all of
// it before each run.
struct ServiceContext {
    bool console = false;
    // Stays null in console mode, where reports are printed instead of sent.
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status{};
    // Next checkpoint for a pending state; service mode starts it at 1, while the reset leaves it
    // 0 in console mode.
    uint32_t nextCheckpoint = 0;
    // Taken from GetLastError after every SetServiceStatus call, whether it succeeded or not.
    uint32_t lastError = 0;
    bool stopped = false;  // STOPPED was reported
    bool quiet = false;    // console reports not printed
};

// The status record is written by the control handler and the worker: one
// lock keeps a late STOP_PENDING from following STOPPED.
std::mutex statusLock;
ServiceContext context;

// The state is read and the lock released before any ReportStatus call, because ReportStatus takes
// the same non-recursive mutex. On STOP the pending report goes out before the boards are
// signalled. The state is then re-reported, which moves a pending checkpoint on (STOP_PENDING 1,
// then 2). Any other control only re-reports the state it found.
void ServiceCtrlHandler(DWORD control)
{
    DWORD state;
    {
        std::lock_guard<std::mutex> g(statusLock);
        state = context.status.dwCurrentState;
    }
    if (control == SERVICE_CONTROL_STOP) {
        ReportStatus(SERVICE_STOP_PENDING, 0, 0, 0);
        StopAllDevices();
        state = SERVICE_STOP_PENDING;
    }
    ReportStatus(state, 0, 0, 0);
}

// Only Ctrl+C and Ctrl+Break are handled, by signalling every board so the console run winds down.
// Returning FALSE for other events leaves them to the next handler in the chain.
BOOL ConsoleCtrlHandler(DWORD ctrlType)
{
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return FALSE;
    StopAllDevices();
    return TRUE;
}

// The event source is added first so that a failed handler registration can be logged. If
// registration or the first report fails, the function returns with no STOPPED report. Otherwise
// the worker's two codes become the STOPPED report's Win32 and service-specific exit codes.
void ServiceMain(DWORD, LPSTR*)
{
    AddEventSource();
    if (!InitServiceContext(false)) return;
    if (!ReportStatus(SERVICE_START_PENDING, 0, 0, kStartWaitHint)) return;
    const WorkerResult result = RunServiceWorker();
    ReportStatus(SERVICE_STOPPED, result.win32, result.specific, 0);
}

void PrintUsage(const char* program)
{
    std::printf("Usage: %s </ | -><command>\n", program);
    std::printf("Where <command> is one of:\n");
    std::printf("i - Install the service\n");
    std::printf("r - Remove the service\n");
    std::printf("d - Debug the service\n");
    std::fflush(stdout);
}

}  // namespace

int ServiceProgramMain(int argc, char** argv)
{
    // Only a single argument starting with '-' or '/' selects a command, by its second character:
    // "/i" installs and "-d" runs in the console. "-x", or more than one argument, falls through
    // to the usage text.
    if (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '/') && argv[1][0] != 0) {
        switch (argv[1][1]) {
        case 'i': InstallService(); return 0;
        case 'r': RemoveService(); return 0;
        case 'd': DebugService(); return 0;
        default: break;
        }
    }
    PrintUsage(argc > 0 ? argv[0] : kServiceName);
    // With no arguments the main thread is handed to the service dispatcher, which blocks until
    // the service stops. Its failure, as when the program is started from a console, is not
    // checked, and main still returns 0.
    if (argc <= 1) {
        // The table entry takes a non-const name, so the constant is copied into a writable
        // buffer, terminating null included.
        char name[sizeof kServiceName];
        std::memcpy(name, kServiceName, sizeof name);
        const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);
    }
    return 0;
}

// The program file is copied into place before the service is created, so a failed copy leaves no
// service entry. The service runs in its own process and starts only on demand. The manager handle
// is closed on each path.
void InstallService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        std::printf("Unable to open the service control manager - error %u\n", unsigned(GetLastError()));
        return;
    }
    // The program goes where the image path names it, for the service
    // manager to start it there.
    if (!InstallOwnProgram(kProgramFile)) {
        std::printf("Unable to copy the program to %s - error %u\n", kProgramFile, unsigned(GetLastError()));
        CloseServiceHandle(manager);
        return;
    }
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       kImagePath, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) std::printf("Unable to create the service - error %u\n", unsigned(GetLastError()));
    else CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// STOP is sent first. When the control is refused, for example because the service is not running,
// deletion follows at once.
void RemoveService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        std::printf("Unable to open the service control manager - error %u\n", unsigned(GetLastError()));
        return;
    }
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (!service) {
        std::printf("Unable to open the service - error %u\n", unsigned(GetLastError()));
        CloseServiceHandle(manager);
        return;
    }
    SERVICE_STATUS status{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        std::printf("Stopping the service ");
        std::fflush(stdout);
        // A service that never stops is given up on, not waited for forever.
        for (uint32_t second = 0; second < kRemoveStopSeconds; ++second) {
            Sleep(1000);
            if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOP_PENDING) break;
            std::printf(".");
            std::fflush(stdout);
        }
        std::printf(status.dwCurrentState == SERVICE_STOPPED ? "\nstopped\n" : "\nstop failed\n");
    }
    // Deletion is tried even when the stop failed.
    if (!DeleteService(service)) std::printf("Unable to delete the service - error %u\n", unsigned(GetLastError()));
    std::fflush(stdout);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Runs the same worker as the service, but with console reporting; the worker's result is
// discarded.
void DebugService()
{
    AddEventSource();
    if (!InitServiceContext(true)) {
        std::printf("Unable to initialize service context\n");
        return;
    }
    RunServiceWorker();
}

// The whole context is reset under the lock, so no earlier STOPPED flag or checkpoint carries
// over. Quiet counts only in console mode, and a quiet console run installs no Ctrl+C handler, so
// it always succeeds. In service mode every later report needs the handle registered here.
bool InitServiceContext(bool console, bool quiet)
{
    std::lock_guard<std::mutex> g(statusLock);
    context = ServiceContext{};
    context.console = console;
    context.quiet = console && quiet;
    if (console) return quiet || SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE) != FALSE;
    context.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    context.nextCheckpoint = 1;
    context.statusHandle = RegisterServiceCtrlHandlerA(kServiceName, ServiceCtrlHandler);
    if (!context.statusHandle) {
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, ZARSVC_MSG_CTRL_HANDLER_FAILED);
        return false;
    }
    return true;
}

bool ReportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t serviceExitCode, uint32_t waitHint)
{
    std::lock_guard<std::mutex> g(statusLock);
    // Nothing follows STOPPED: the service manager may already have let go.
    if (context.stopped) return true;
    SERVICE_STATUS& s = context.status;
    // While starting, no control is accepted; every other state, STOPPED included, advertises
    // STOP.
    s.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : DWORD(SERVICE_ACCEPT_STOP);
    s.dwCurrentState = state;
    s.dwWin32ExitCode = win32ExitCode;
    s.dwServiceSpecificExitCode = serviceExitCode;
    s.dwWaitHint = waitHint;
    // Set before the console branch, so console runs also stop printing after STOPPED.
    context.stopped = state == SERVICE_STOPPED;
    // Pending states count up from nextCheckpoint, and RUNNING and STOPPED send 0 and restart the
    // count. A service run reports START_PENDING 1, RUNNING 0, STOP_PENDING 1, the handler's
    // re-report 2, then STOPPED 0.
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        s.dwCheckPoint = 0;
        context.nextCheckpoint = 1;
    } else {
        s.dwCheckPoint = context.nextCheckpoint++;
    }
    if (context.console) {
        if (context.quiet) return true;
        std::printf("SCM Status report: State             %u\n", unsigned(state));
        std::printf("                   Win32 exit code   %u\n", unsigned(win32ExitCode));
        std::printf("                   Service exit code %u\n", unsigned(serviceExitCode));
        std::printf("                   Wait hint         %u\n", unsigned(waitHint));
        std::printf("                   Checkpoint        %u\n", unsigned(s.dwCheckPoint));
        std::fflush(stdout);
        return true;
    }
    const BOOL ok = SetServiceStatus(context.statusHandle, &s);
    context.lastError = GetLastError();
    if (!ok) {
        ReportServiceEvent(EVENTLOG_ERROR_TYPE, ZARSVC_MSG_STATUS_REPORT_FAILED);
        return false;
    }
    return true;
}

// An existing key is left as it is, values included, and counts as success; only a newly created
// key gets its message file and supported types.
bool AddEventSource()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ZARSVC_EVENT_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return true;
    }
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, ZARSVC_EVENT_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD types = ZARSVC_EVENT_TYPES_SUPPORTED;
    // The byte count is the array's size, so the terminating null is stored with the string.
    const bool ok = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                                   reinterpret_cast<const BYTE*>(kImagePath), sizeof kImagePath) == ERROR_SUCCESS &&
                    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                   sizeof types) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// An event source is opened and closed around each report. The event carries only its identifier,
// with no strings or data, and it is dropped silently when no source can be registered.
void ReportServiceEvent(uint16_t type, uint32_t identifier)
{
    HANDLE source = RegisterEventSourceA(nullptr, ZARSVC_EVENT_SOURCE);
    if (!source) return;
    ReportEventA(source, type, 0, identifier, nullptr, 0, 0, nullptr, nullptr);
    DeregisterEventSource(source);
}

namespace {

// The board index travels by value in the thread parameter; the thread's exit code is the loop's
// service-specific result.
DWORD WINAPI DeviceThreadProc(LPVOID parameter)
{
    return RunRequestLoop(uint32_t(uintptr_t(parameter))).specific;
}

}  // namespace

// A nonzero Win32 code from startup ends the worker before RUNNING is reported, and the caller
// turns that code into the STOPPED report. Otherwise each board gets a request-loop thread. The
// startup result is returned only after all threads have ended and the process cleanup has run.
WorkerResult RunServiceWorker()
{
    const WorkerResult startup = InitializeService();
    if (startup.win32 != 0) return startup;
    ReportStatus(SERVICE_RUNNING, 0, startup.specific, 0);
    std::vector<HANDLE> threads;
    for (uint32_t index = 0; index < kMaxBoards; ++index) {
        // A board whose stop field tests false gets no loop thread.
        if (!Board(index).stop) continue;
        HANDLE thread =
            CreateThread(nullptr, 0, DeviceThreadProc, reinterpret_cast<LPVOID>(uintptr_t(index)), 0, nullptr);
        // A thread that cannot be created is logged as a warning, and that board runs no loop.
        if (!thread) {
            ReportServiceEvent(EVENTLOG_WARNING_TYPE, ZARSVC_MSG_THREAD_START_FAILED);
            continue;
        }
        threads.push_back(thread);
        std::printf("Started service for device %u\n", unsigned(index));
        std::fflush(stdout);
    }
    // More than the 64 handles one wait takes never happens: ten boards.
    if (!threads.empty()) WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
    CleanupProcess();
    return startup;
}

// Called on the service control thread or on the console handler thread while the board threads
// are running.
void StopAllDevices()
{
    // Each handle is read under the lock that its loop's cleanup closes it under.
    for (uint32_t index = 0; index < kMaxBoards; ++index) SignalStop(index);
}

}  // namespace zarsvc
