// The software update's download: a 64 MB file fetched from an anonymous
// FTP server on loopback (Debian's pyftpdlib) through the Internet layer
// ("WININET.DLL", loaded by name) and CFtpClient's read worker into a file
// of the machine, against curl fetching the same file from the same server.
// Both copies are checked against the served file. The ratio is
// CFtpClient / curl; curl runs natively, so under the emulator the ratio
// also holds the emulator's cost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "cpl/update/ftp_client.h"
#include "cpl/update/wininet_lib.h"
#include "platform/nt/machine.h"
#include "platform/win32/w32_host.h"

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    // Elapsed seconds since start, as a double.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server on a port the system chooses; its pid and port.
pid_t StartServer(const std::string& root, int* port)
{
    // The child's standard output goes into the pipe, and the parent reads the first integer the
    // server prints there as its port.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        if (FILE* quiet = std::fopen("/dev/null", "w")) dup2(fileno(quiet), 2);  // its log of each command
        execl("/usr/bin/python3", "/usr/bin/python3", FTP_SERVER_SCRIPT, "--root", root.c_str(), nullptr);
        // _exit keeps the forked copy from flushing the parent's stdio buffers or running its exit
        // handlers when exec fails.
        _exit(127);
    }
    // Closing the parent's write end lets fscanf see end of file if the child dies without
    // printing, instead of blocking.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    // A port of 0 tells main the server did not start.
    if (!out || std::fscanf(out, "%d", port) != 1) *port = 0;
    if (out) std::fclose(out);
    return pid;
}

std::string HostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, which never equals the served data of at least 1
    // MB.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long megabyteArgument = 0;
    if (!RangeArgument(argc, argv, 1, "megabytes", 1, 1024, 64, &megabyteArgument) ||
        !NoFurtherArguments(argc, argv, 1, "[megabytes]"))
        return 2;
    const size_t megabytes = megabyteArgument;
    PrintHowRun("update_download");
    // A folder per process id keeps concurrent runs apart, and any leftover folder is removed
    // first.
    const std::string base = (std::filesystem::temp_directory_path() / ("update-download-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/tree/ZAR");
    // megabytes << 20 bytes, for example 64 gives 67108864.
    std::string served(megabytes << 20, '\0');
    // Each byte is the low byte of i times the constant, shifted right by 13. For example, i = 1
    // gives 324027, whose low byte is 187.
    for (size_t i = 0; i < served.size(); ++i) served[i] = char((i * 2654435761u) >> 13);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(base + "/tree/ZAR/setup.exe", std::ios::binary) << served;

    int port = 0;
    const pid_t server = StartServer(base + "/tree", &port);
    if (server <= 0 || port == 0) {
        std::printf("update_download: the FTP server did not start\n");
        return 1;
    }
    w32host::StayEmbedded();
    nt::MachineOptions options;
    options.folder = base + "/machine";
    options.clock = nt::ClockMode::Real;
    options.loadDrivers = false;
    if (nt::Machine::Boot(options) != STATUS_SUCCESS) {
        std::printf("update_download: the machine did not boot\n");
        return 1;
    }
    ::setenv("ZAR_DLL_PATH", WININET_LIBRARY_DIR, 1);
    int failed = 0;
    // A failed bind skips the runs, but the cleanup below still runs.
    if (!WinInet().Bind()) {
        std::printf("update_download: WININET.DLL did not bind\n");
        failed = 1;
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::printf("update_download: %zu MB from %s/ZAR/setup.exe\n", megabytes, host.c_str());
    // At most three runs, stopping after the first failed one.
    for (int run = 0; run < 3 && !failed; ++run) {
        // A manual-reset event stays signalled, so each step below resets it first; otherwise the
        // next wait would return at once.
        HANDLE step = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CFtpClient client;
        auto start = std::chrono::steady_clock::now();
        // Once one step fails, the chained && skips the remaining steps, while the resets and
        // closes still run.
        bool ok = client.Connect(host, step) && WaitForSingleObject(step, INFINITE) == WAIT_OBJECT_0 && client.Connected();
        ResetEvent(step);
        ok = ok && client.FindFile("/ZAR/setup.exe", step) && WaitForSingleObject(step, INFINITE) == WAIT_OBJECT_0;
        const DWORD size = client.FoundSize();
        client.CloseFile();
        ResetEvent(step);
        ok = ok && client.OpenFile("/ZAR/setup.exe", step) && WaitForSingleObject(step, INFINITE) == WAIT_OBJECT_0 &&
             client.FileOpened();
        ResetEvent(step);
        // The machine's C:\setup.exe is read back on the host through DriveFolder('C') below.
        HANDLE local = CreateFileA("C:\\setup.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = ok && local != INVALID_HANDLE_VALUE && client.ReadToFile(local, step) &&
             WaitForSingleObject(step, INFINITE) == WAIT_OBJECT_0 && client.ReadCompleted();
        const DWORD bytes = client.BytesRead();
        client.CloseFile();
        if (local != INVALID_HANDLE_VALUE) CloseHandle(local);
        client.Close();
        CloseHandle(step);
        // The CFtpClient time covers everything from Connect to closing the event.
        const double ours = Since(start);

        const std::string curlCopy = base + "/curl-copy";
        // curl writes straight into the host folder and runs natively.
        const std::string command = "curl -s -o " + curlCopy + " ftp://" + host + "/ZAR/setup.exe";
        start = std::chrono::steady_clock::now();
        const int curlResult = std::system(command.c_str());
        const double curl = Since(start);

        // A copy counts as correct only if the size found, the bytes read and the content all
        // match the served file.
        const bool same = ok && size == served.size() && bytes == size &&
                          HostFile(nt::Machine::DriveFolder('C') + "/setup.exe") == served;
        const bool curlSame = curlResult == 0 && HostFile(curlCopy) == served;
        // Speed is megabytes divided by seconds, so 64 MB in 2 s prints 32.0 MB/s; a ratio above 1
        // means CFtpClient took longer than curl.
        std::printf("run %d: CFtpClient %.2f s (%.1f MB/s)%s; curl %.2f s (%.1f MB/s)%s; ratio %.2fx\n", run + 1, ours,
                    double(megabytes) / ours, same ? "" : " WRONG COPY", curl, double(megabytes) / curl,
                    curlSame ? "" : " WRONG COPY", ours / curl);
        if (!same || !curlSame) failed = 1;
    }
    WinInet().Free();
    nt::Machine::Shutdown();
    kill(server, SIGTERM);
    // Waiting on the killed server reaps it, so no zombie process is left behind.
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(base);
    return failed;
}
