// One FTP control connection on the host's sockets (RFC 959): log-in,
// commands and their replies, and passive data connections. Cancel ends
// any call blocked on it from another thread, by shutting its sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace wininet {

// A socket that one thread uses and any thread may cancel.
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host:port; false (with 'refused' telling a refusal from a
    // name that does not resolve) when it cannot, or when cancelled.
    bool Connect(const std::string& host, uint16_t port, bool* unresolved);
    // Bytes received, 0 at the peer's end, -1 on a failure or a cancel.
    long Receive(void* buffer, size_t size);
    bool SendAll(const std::string& bytes);
    // Waits up to 'milliseconds' for something to read.
    bool Readable(int milliseconds);
    void Cancel();
    void Close();
    bool Cancelled() const { return cancelled_.load(); }

private:
    std::atomic<int> fd_{-1};
    std::atomic<bool> cancelled_{false};
};

class FtpControl {
public:
    // Connects, reads the greeting and logs in; TYPE I. False with the
    // failure's error code (the layer's ERROR_ values) in *error.
    bool Open(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
              uint32_t* error);
    // Sends one command and reads its reply; the reply's code, or 0 when the
    // connection is gone.
    int Command(const std::string& line);
    // Reads the next reply (all its lines); its code, or 0.
    int Reply();
    // The last reply, every line with its CR LF.
    const std::string& LastReply() const { return reply_; }
    // Opens a passive data connection into 'data'; false when the server
    // refuses or the connection cannot be made.
    bool OpenData(Socket& data);
    void Cancel() { control_.Cancel(); }
    bool Cancelled() const { return control_.Cancelled(); }
    // QUIT, when the connection still stands, then closes it.
    void Quit();

private:
    bool ReadLine(std::string* line);
    Socket control_;
    std::string host_;
    std::string pending_;  // bytes received after the last whole line
    std::string reply_;
};

}  // namespace wininet
