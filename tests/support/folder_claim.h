// A test's claim on the machine folder it boots in, as the demo, the host
// and the volume tool claim theirs: an exclusive lock on <folder>/host.lock
// holding this process's id, so that any of them started on the folder
// while the test runs refuses and names this process, and a test never
// boots on a folder one of them holds. Unlike a host's claim it ends with
// the test (the lock file goes with the folder), so one test program may
// boot machines in many folders one after another.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

class FolderClaim {
public:
    FolderClaim() = default;
    ~FolderClaim() { Release(); }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

    // False, with the holder in 'why', when another claim holds the folder.
    bool Claim(const std::string& folder, std::string* why)
    {
        Release();
        const std::string path = folder + "/host.lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            if (error != EWOULDBLOCK)
                *why = path + ": " + std::strerror(error);
            else
                *why = "the machine folder " + folder + " is served by process " +
                       (pid > 0 ? std::to_string(pid) : std::string("another process"));
            return false;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
            *why = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    void Release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};
