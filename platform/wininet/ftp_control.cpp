// The FTP client's sockets and protocol.
#include "ftp_control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wininet.h"

namespace wininet {

bool Socket::Connect(const std::string& host, uint16_t port, bool* unresolved)
{
    *unresolved = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        *unresolved = true;
        return false;
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(found);
        return false;
    }
    fd_ = fd;
    // A cancel shuts the socket down, which ends a connect in progress too.
    const bool connected = !cancelled_ && connect(fd, found->ai_addr, found->ai_addrlen) == 0 && !cancelled_;
    freeaddrinfo(found);
    return connected;
}

long Socket::Receive(void* buffer, size_t size)
{
    const int fd = fd_;
    if (fd < 0 || cancelled_) return -1;
    for (;;) {
        const ssize_t n = recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (cancelled_) return -1;
        return long(n);
    }
}

bool Socket::SendAll(const std::string& bytes)
{
    const int fd = fd_;
    size_t sent = 0;
    while (fd >= 0 && !cancelled_ && sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return sent == bytes.size() && !cancelled_;
}

bool Socket::Readable(int milliseconds)
{
    pollfd p{fd_, POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, milliseconds) > 0;
}

void Socket::Cancel()
{
    cancelled_ = true;
    const int fd = fd_;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void Socket::Close()
{
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
}

bool FtpControl::Open(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                      uint32_t* error)
{
    host_ = host;
    bool unresolved = false;
    if (!control_.Connect(host, port, &unresolved)) {
        *error = control_.Cancelled() ? ERROR_INTERNET_OPERATION_CANCELLED
                 : unresolved         ? ERROR_INTERNET_NAME_NOT_RESOLVED
                                      : ERROR_INTERNET_CANNOT_CONNECT;
        return false;
    }
    auto failed = [&](int code) {
        *error = control_.Cancelled() ? ERROR_INTERNET_OPERATION_CANCELLED
                 : code == 0          ? ERROR_INTERNET_CONNECTION_ABORTED
                                      : ERROR_INTERNET_EXTENDED_ERROR;
        return false;
    };
    int code = Reply();
    if (code != 220) return failed(code);
    code = Command("USER " + user);
    if (code == 331) code = Command("PASS " + password);
    if (code != 230) return failed(code);
    if ((code = Command("TYPE I")) != 200) return failed(code);
    return true;
}

bool FtpControl::ReadLine(std::string* line)
{
    for (;;) {
        const size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            *line = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return true;
        }
        // A reply line is short; a server sending megabytes without a line
        // end is not one to wait for.
        if (pending_.size() > 65536) return false;
        char buffer[1024];
        const long n = control_.Receive(buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, size_t(n));
    }
}

int FtpControl::Reply()
{
    reply_.clear();
    std::string line;
    if (!ReadLine(&line) || line.size() < 5) return 0;
    reply_ = line;
    const std::string code = line.substr(0, 3);
    if (line[3] == '-') {
        // A multi-line reply ends with its code and a space.
        do {
            if (!ReadLine(&line)) return 0;
            reply_ += line;
        } while (line.compare(0, 4, code + " ") != 0);
    }
    int value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

int FtpControl::Command(const std::string& line)
{
    if (line.find_first_of("\r\n") != std::string::npos) return 0;  // no smuggled commands
    if (!control_.SendAll(line + "\r\n")) return 0;
    return Reply();
}

bool FtpControl::OpenData(Socket& data)
{
    if (Command("PASV") != 227) return false;
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port; the address
    // is the control connection's, as a server behind an address
    // translation may name one the client cannot reach.
    const size_t open = reply_.find('(');
    unsigned h[4], p[2];
    if (open == std::string::npos ||
        std::sscanf(reply_.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6 ||
        p[0] > 255 || p[1] > 255)
        return false;
    bool unresolved = false;
    return data.Connect(host_, uint16_t(p[0] << 8 | p[1]), &unresolved);
}

// The reply to QUIT is not waited for: a close must not hang on a server
// that has stopped answering.
void FtpControl::Quit()
{
    if (!control_.Cancelled()) control_.SendAll("QUIT\r\n");
    control_.Close();
}

}  // namespace wininet
