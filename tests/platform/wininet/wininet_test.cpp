// The Internet layer against a real FTP server on loopback (Debian's
// pyftpdlib, run by Debian's python3): a file found and read whole, the
// handle-created report, missing files and servers, a transfer the server
// aborts, and a close from another thread ending a blocked read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/wininet/wininet.h"
#include "tests/platform/wininet/ftp_server.h"

using ftptest::FtpServer;

namespace {

// Returns n bytes from a Mersenne Twister seeded with 'seed', so the same (n, seed) always gives
// the same content and a test can compare what it reads with what it put.
std::string Bytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    // Each char keeps only the low 8 bits of a 32-bit draw, so zero and CR/LF bytes occur and only
    // a binary transfer gives them back unchanged.
    for (char& c : s) c = char(random());
    return s;
}

// What the status callback saw: (handle, context, status, reported handle).
struct Report {
    HINTERNET handle;
    DWORD_PTR context;
    DWORD status;
    DWORD_PTR reported;
};
// Global because Callback is a plain function with no room for a fixture; SetUp empties it so each
// test sees only its own reports.
std::vector<Report> reports;
void Callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length)
{
    // The reported handle is read only when 'info' is at least an INTERNET_ASYNC_RESULT; for a
    // shorter report it stays 0.
    const DWORD_PTR reported = length >= sizeof(INTERNET_ASYNC_RESULT) ? static_cast<INTERNET_ASYNC_RESULT*>(info)->dwResult : 0;
    reports.push_back({handle, context, status, reported});
}

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        reports.clear();
        session_ = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_TRUE(session_);
    }
    void TearDown() override { InternetCloseHandle(session_); }
    HINTERNET Connect(const FtpServer& server, DWORD_PTR context = 0)
    {
        return InternetConnectA(session_, server.Name().c_str(), 0, nullptr, nullptr, INTERNET_SERVICE_FTP,
                                INTERNET_FLAG_PASSIVE, context);
    }
    // Reads to the end in 1000-byte pieces; false when a read fails.
    static bool ReadAll(HINTERNET file, std::string* into)
    {
        char buffer[1000];
        for (;;) {
            DWORD read = 0;
            // A failed read returns false with what came before it already appended, so a caller
            // can count the bytes delivered before the failure.
            if (!InternetReadFile(file, buffer, sizeof buffer, &read)) return false;
            // A successful read of zero bytes is the file's end.
            if (read == 0) return true;
            into->append(buffer, read);
        }
    }
    HINTERNET session_ = nullptr;
};

}  // namespace

TEST_F(Session, AFileIsFoundWithItsSizeAndReadWholeAndEachNewHandleIsReportedFirst)
{
    FtpServer server;
    ASSERT_GT(server.Port(), 0) << "the FTP server did not start";
    // 70,000 bytes takes 70 full reads of 1000 plus a final zero-length read, so the read loop and
    // end-of-file are both exercised.
    const std::string installer = Bytes(70000, 1);
    server.Put("ZAR/setup.exe", installer);
    InternetSetStatusCallback(session_, Callback);

    HINTERNET connection = Connect(server, 7);
    ASSERT_TRUE(connection) << GetLastError();
    WIN32_FIND_DATAA found{};
    HINTERNET find = FtpFindFirstFileA(connection, "/ZAR/setup.exe", &found, INTERNET_FLAG_RELOAD, 8);
    ASSERT_TRUE(find);
    EXPECT_EQ(found.nFileSizeLow, 70000u);
    EXPECT_STREQ(found.cFileName, "setup.exe");
    InternetCloseHandle(find);
    HINTERNET file = FtpOpenFileA(connection, "/ZAR/setup.exe", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 9);
    ASSERT_TRUE(file);
    std::string read;
    ASSERT_TRUE(ReadAll(file, &read));
    EXPECT_EQ(read, installer);
    EXPECT_TRUE(InternetCloseHandle(file));

    // The connection serves another transfer; a call without a context is
    // not reported.
    HINTERNET again = FtpOpenFileA(connection, "/ZAR/setup.exe", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_TRUE(again);
    read.clear();
    EXPECT_TRUE(ReadAll(again, &read));
    EXPECT_EQ(read.size(), installer.size());

    // Contexts 7, 8 and 9 each gave one report; the second open with context 0 gave none, hence
    // exactly three.
    ASSERT_EQ(reports.size(), 3u);
    const HINTERNET made[3] = {connection, find, file};
    // Pairs i with context 7 + i: i = 0 is the connection (7), 1 the find handle (8), 2 the first
    // file (9).
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[size_t(i)].status, DWORD(INTERNET_STATUS_HANDLE_CREATED));
        EXPECT_EQ(reports[size_t(i)].context, DWORD_PTR(7 + i));
        EXPECT_EQ(reports[size_t(i)].handle, made[i]);
        EXPECT_EQ(reports[size_t(i)].reported, reinterpret_cast<DWORD_PTR>(made[i]));
    }
    EXPECT_TRUE(InternetCloseHandle(connection));
    // 'again' was still open when its connection closed; closing it now fails with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(InternetCloseHandle(again)) << "closed with its connection";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Session, MissingFilesAndServersFailWithTheirErrors)
{
    FtpServer server;
    ASSERT_GT(server.Port(), 0);
    HINTERNET connection = Connect(server);
    ASSERT_TRUE(connection);
    WIN32_FIND_DATAA found{};
    EXPECT_FALSE(FtpFindFirstFileA(connection, "/ZAR/ZAR.upd", &found, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_FALSE(FtpOpenFileA(connection, "/ZAR/ZAR.upd", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
    // The refusal comes as an extended error; the server's own reply is fetched next.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_EXTENDED_ERROR));
    char reply[256];
    DWORD error = 0, length = sizeof reply;
    ASSERT_TRUE(InternetGetLastResponseInfoA(&error, reply, &length));
    // Only the three-digit FTP reply code is checked, not the server's wording.
    EXPECT_EQ(std::string(reply, 3), "550");
    EXPECT_FALSE(FtpOpenFileA(connection, "/ZAR/x", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0)) << "reads only";
    // The connection still serves after the refusals.
    server.Put("ZAR/ZAR.upd", "[Header]\r\n");
    HINTERNET file = FtpOpenFileA(connection, "/ZAR/ZAR.upd", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_TRUE(file) << GetLastError();
    InternetCloseHandle(file);

    // port_ keeps the stopped server's port, so Connect aims at a port nothing listens on.
    server.Stop();
    EXPECT_FALSE(Connect(server));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_CANNOT_CONNECT));
    // Port 0 in the name is refused as a parameter before any connection is tried.
    EXPECT_FALSE(InternetConnectA(session_, "127.0.0.1:0", 0, nullptr, nullptr, INTERNET_SERVICE_FTP, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Session, ATransferTheServerAbortsFailsItsRead)
{
    // The test expects this server to end the transfer after 1000 bytes, well short of the 50,000
    // put.
    FtpServer server({"--cut", "1000"});
    ASSERT_GT(server.Port(), 0);
    server.Put("ZAR/setup.exe", Bytes(50000, 2));
    HINTERNET connection = Connect(server);
    ASSERT_TRUE(connection);
    HINTERNET file = FtpOpenFileA(connection, "/ZAR/setup.exe", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_TRUE(file);
    std::string read;
    EXPECT_FALSE(ReadAll(file, &read));
    // Exactly the 1000 delivered bytes came through before the failed read.
    EXPECT_EQ(read.size(), 1000u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_EXTENDED_ERROR));
}

TEST_F(Session, ClosingAHandleEndsAReadBlockedOnItInAnotherThread)
{
    // The server sends the first 3,000 bytes and then nothing: once they
    // are in, the reader's next read can only wait.
    constexpr size_t kSent = 3000;
    // A 1 MiB file is far more than kSent, so the reader never reaches the file's end.
    FtpServer server({"--stall", std::to_string(kSent)});
    ASSERT_GT(server.Port(), 0);
    server.Put("ZAR/setup.exe", Bytes(1 << 20, 3));
    HINTERNET connection = Connect(server);
    ASSERT_TRUE(connection);
    HINTERNET file = FtpOpenFileA(connection, "/ZAR/setup.exe", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_TRUE(file);
    // Atomics, because the reader thread writes them while this thread polls 'got'.
    std::atomic<bool> result{true};
    std::atomic<DWORD> error{0};
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        char buffer[1000];
        for (;;) {
            DWORD read = 0;
            if (!InternetReadFile(file, buffer, sizeof buffer, &read)) {
                error = GetLastError();
                result = false;
                return;
            }
            if (read == 0) return;
            got += read;
        }
    });
    while (got.load() < kSent) std::this_thread::yield();
    EXPECT_TRUE(InternetCloseHandle(file));
    reader.join();
    EXPECT_FALSE(result.load()) << "the read ended as its handle closed, not with the file's end";
    // Cancelled when the read was waiting; a thread held up between its
    // reads comes back to a closed handle instead.
    EXPECT_TRUE(error.load() == DWORD(ERROR_INTERNET_OPERATION_CANCELLED) || error.load() == DWORD(ERROR_INVALID_HANDLE))
        << error.load();
    // No byte beyond the stall point arrived.
    EXPECT_EQ(got.load(), kSent);
}

TEST_F(Session, ClosingAFindHandleEndsAQueryTheServerLeavesUnanswered)
{
    // The test relies on this server never answering the query that FtpFindFirstFileA waits on.
    FtpServer server({"--mute-size"});
    ASSERT_GT(server.Port(), 0);
    server.Put("ZAR/setup.exe", Bytes(100, 4));
    HINTERNET connection = Connect(server);
    ASSERT_TRUE(connection);
    // Static, because the callback is a captureless lambda that can't reach locals; reset since a
    // static keeps its value across runs.
    static std::atomic<DWORD_PTR> created{0};
    created = 0;
    InternetSetStatusCallback(session_, [](HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD) {
        if (status == INTERNET_STATUS_HANDLE_CREATED) created = static_cast<INTERNET_ASYNC_RESULT*>(info)->dwResult;
    });
    // Starts at a non-null value, so the later check for nullptr shows FtpFindFirstFileA really
    // returned null.
    HINTERNET found = reinterpret_cast<HINTERNET>(1);
    DWORD error = 0;
    std::thread finder([&] {
        WIN32_FIND_DATAA data{};
        found = FtpFindFirstFileA(connection, "/ZAR/setup.exe", &data, INTERNET_FLAG_RELOAD, 1);
        error = GetLastError();
    });
    // The handle is reported before the query waits for its reply.
    while (created.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(InternetCloseHandle(reinterpret_cast<HINTERNET>(created.load())));
    finder.join();
    EXPECT_EQ(found, nullptr);
    // The blocked query ends cancelled by the close, not with a reply.
    EXPECT_EQ(error, DWORD(ERROR_INTERNET_OPERATION_CANCELLED));
}
