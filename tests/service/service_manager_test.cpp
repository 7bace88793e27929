// ZarService.exe as the machine runs it: the program in client processes of
// a machine host with a board, installed, started and removed through the
// machine's service manager, and run in a console; its command line; and
// its event source, whose existing key it leaves alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "include/zarsvc_msg.h"
#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "platform/nt/machine.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tests/platform/host/board_machine_boot.h"
#include "tests/platform/host/child_process.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;

class ServiceHostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = hosttest::FreshMachineFolder("zarservice-host-");
        std::string why;
        ASSERT_TRUE(hosttest::BootBoardMachine(folder, {"ZARKD", "ZARFSKD"}, false, &hardware, &why)) << why;
        booted_ = true;
        ASSERT_TRUE(host::StartServer(folder, &why)) << why;
        // The service manager of this process starts programs in this machine.
        ::setenv("ZAR_MACHINE", folder.c_str(), 1);
    }
    void TearDown() override
    {
        host::StopServer();
        if (booted_) embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }

private:
    bool booted_ = false;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new ServiceHostEnvironment), true);

// Everything a run of the program printed, and its exit status.
struct ProgramRun {
    std::string output;
    int status;
};

ProgramRun RunProgram(const std::vector<std::string>& args)
{
    hosttest::Child child(ZARSERVICE_PATH, args, folder, true);
    ProgramRun run{{}, -1};
    if (!child.Started()) return run;
    // Its output has no empty line: one is the end of it.
    for (std::string line = child.Line(); !line.empty(); line = child.Line()) run.output += line + "\n";
    run.status = child.Wait();
    return run;
}

const char kUsage[] =
    " </ | -><command>\nWhere <command> is one of:\ni - Install the service\nr - Remove the service\nd - Debug the "
    "service\n";

DWORD StateOf(const char* name, SERVICE_STATUS* status)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    DWORD state = 0;
    if (service && QueryServiceStatus(service, status)) state = status->dwCurrentState;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return state;
}

// Starts the service and watches its reports until it runs: START_PENDING
// with the 20-second hint, no control taken and a check point that only
// climbs, then RUNNING with check point 0, taking STOP.
void StartAndWatch(SC_HANDLE service, SERVICE_STATUS* status)
{
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    std::vector<SERVICE_STATUS> pending;
    EXPECT_TRUE(hosttest::Eventually(
        [&] {
            if (!QueryServiceStatus(service, status)) return false;
            if (status->dwCurrentState == SERVICE_START_PENDING) pending.push_back(*status);
            return status->dwCurrentState == SERVICE_RUNNING || status->dwCurrentState == SERVICE_STOPPED;
        }));
    ASSERT_EQ(status->dwCurrentState, DWORD(SERVICE_RUNNING))
        << "exit codes " << status->dwWin32ExitCode << ", " << status->dwServiceSpecificExitCode;
    EXPECT_EQ(status->dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
    EXPECT_EQ(status->dwCheckPoint, 0u);
    EXPECT_EQ(status->dwWaitHint, 0u);
    EXPECT_EQ(status->dwWin32ExitCode, 0u);
    // The manager's own START_PENDING (check point 0) stands until the
    // program reports.
    while (!pending.empty() && pending.front().dwCheckPoint == 0) pending.erase(pending.begin());
    ASSERT_FALSE(pending.empty()) << "no START_PENDING report of the service was seen";
    DWORD last = 0;
    for (const SERVICE_STATUS& s : pending) {
        EXPECT_EQ(s.dwWaitHint, 20000u);
        EXPECT_EQ(s.dwControlsAccepted, 0u);
        EXPECT_GE(s.dwCheckPoint, std::max<DWORD>(last, 1)) << "check points only climb, from 1";
        last = s.dwCheckPoint;
    }
}

}  // namespace

TEST(ZarServiceProgram, TheCommandLinePrintsItsUsageAndStartsNoDispatcherOutsideTheManager)
{
    // An unknown command: the usage only. No argument at all: the usage,
    // then a dispatcher that fails outside the service manager. Both 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, std::vector<std::string>{}}) {
        const ProgramRun run = RunProgram(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.output.find(kUsage), std::string::npos) << run.output;
        EXPECT_EQ(run.output.rfind("Usage: ", 0), 0u) << run.output;
    }
}

TEST(ZarServiceProgram, InstalledStartedAndRemovedThroughTheServiceManager)
{
    // An event key of the machine's own is kept as it is.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ZARSVC_EVENT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD types = 1;
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(key);

    ProgramRun run = RunProgram({"-i"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "") << "an install prints nothing";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "drives/C/WINNT/system32/ZarService.exe"))
        << "the program at C:\\WINNT\\System32\\ZarService.exe";

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "ZarService", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    ASSERT_NO_FATAL_FAILURE(StartAndWatch(service, &status));

    // The program runs as a client process of the machine's host.
    EXPECT_GE(host::ClientProcessCount(), 1);

    key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ZARSVC_EVENT_KEY, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD kept = 0, size = sizeof kept, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&kept), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(kept, 1u) << "the existing event key was left alone";
    char file[64];
    size = sizeof file;
    EXPECT_NE(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // Any other control is answered with the state as it stands.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(status.dwCheckPoint, 0u);
    // A stop: the handler reports STOP_PENDING twice (check points 1 and 2),
    // unless the loops ended first, when STOPPED is the last word; then
    // STOPPED with the worker's codes and nothing after it.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    if (status.dwCurrentState == SERVICE_STOP_PENDING) {
        EXPECT_EQ(status.dwCheckPoint, 2u);
        EXPECT_EQ(status.dwWaitHint, 0u);
        EXPECT_EQ(status.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
    } else {
        EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    }
    EXPECT_TRUE(hosttest::Eventually(
        [&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << "not a program that ended without its report";
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);

    // Removing a stopped service says nothing.
    EXPECT_EQ(RunProgram({"/remove"}).output, "");
    SERVICE_STATUS gone{};
    EXPECT_EQ(StateOf("ZarService", &gone), 0u);
    CloseServiceHandle(service);

    // Removing the running service stops it first, a dot a second.
    EXPECT_EQ(RunProgram({"-i"}).status, 0);
    service = OpenServiceA(manager, "ZarService", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(StartAndWatch(service, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    run = RunProgram({"-r"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("Stopping the service ", 0), 0u) << run.output;
    const size_t end = run.output.find("\nstopped\n");
    ASSERT_NE(end, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find_first_not_of('.', 21), end) << run.output;
    EXPECT_EQ(end + 9, run.output.size()) << run.output;
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_EQ(OpenServiceA(manager, "ZarService", SERVICE_ALL_ACCESS), nullptr) << "removed";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}

TEST(ZarServiceProgram, DebugRunsTheLoopsInTheConsoleUntilACtrlCOrCtrlBreakEndsThemCleanly)
{
    // Ctrl+C (SIGINT) and Ctrl+Break (SIGTERM) each stop every loop; the
    // program then ends as the command line always does, with 0.
    const struct {
        const char* command;
        int signal;
    } runs[] = {{"-d", SIGINT}, {"/debug", SIGTERM}};
    for (const auto& r : runs) {
        const char* command = r.command;
        SCOPED_TRACE(command);
        hosttest::Child child(ZARSERVICE_PATH, {command}, folder, true);
        ASSERT_TRUE(child.Started());
        std::string output, line;
        do {
            line = child.Line();
            output += line + "\n";
        } while (!line.empty() && line.rfind("Started service for device 0", 0) != 0);
        ASSERT_NE(output.find("Started service for device 0"), std::string::npos) << output;
        // The status reports go to the console, the check point climbing
        // while the start is pending.
        EXPECT_NE(output.find("SCM Status report: State             2\n"), std::string::npos) << output;
        EXPECT_NE(output.find("                   Checkpoint        2\n"), std::string::npos) << output;
        EXPECT_NE(output.find("SCM Status report: State             4\n"), std::string::npos) << output;
        child.Signal(r.signal);
        std::string after;
        for (line = child.Line(); !line.empty(); line = child.Line()) after += line + "\n";
        EXPECT_EQ(child.Wait(), 0) << after;
        EXPECT_EQ(after, "") << "nothing more, no lost host";
    }
}
