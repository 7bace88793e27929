// An anonymous, read-only FTP server on loopback for the tests: Debian's
// pyftpdlib run by Debian's python3 (ftp_server.py), serving a temporary
// tree with a "ZAR" folder, on a port the system chooses; stopped with the
// object. FTP_SERVER_SCRIPT names the script (set by the test's build).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ftptest {

// The server: a child process serving a temporary tree, stopped with the
// fixture.
class FtpServer {
public:
    explicit FtpServer(const std::vector<std::string>& options = {})
    {
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("ftp-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(root_ / "ZAR");
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        std::vector<std::string> arguments = {"/usr/bin/python3", FTP_SERVER_SCRIPT, "--root", root_.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        FILE* out = fdopen(pipeFds[0], "r");
        if (out && std::fscanf(out, "%d", &port_) != 1) port_ = 0;
        if (out) std::fclose(out);
    }
    ~FtpServer()
    {
        Stop();
        std::filesystem::remove_all(root_);
    }
    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // "127.0.0.1:port", as the layer takes a server name.
    std::string Name() const { return "127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    void Put(const std::string& path, const std::string& bytes) const
    {
        std::ofstream(root_ / path, std::ios::binary) << bytes;
    }
    void Remove(const std::string& path) const { std::filesystem::remove(root_ / path); }

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace ftptest
