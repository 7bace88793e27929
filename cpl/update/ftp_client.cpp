/*
 * Runs each WinInet FTP step (connect, find, open, read) on a worker thread of its own so the
 * calling thread keeps running. A start waits until the library reports the step's new handle
 * through the status callback, stores that handle in the client and returns; the worker sets the
 * caller's step event when its call ends, and the caller then reads the outcome fields. Closing a
 * stored handle ends a call blocked on it, and Join then waits for its worker. The event and the
 * last-handle value are shared by the process, so only one start may run at a time.
 */
#include "ftp_client.h"

#include <cstring>
#include <new>

#include "wininet_lib.h"

namespace {

// Shared by every client's starts (one start at a time): set by the status
// callback when the library has made a request's handle.
HANDLE handleCreated = nullptr;
// Written by the status callback, read by the starting thread once the event is set.
volatile DWORD lastCreatedHandle = 0;

// Every request passes this context, so the library reports each new handle
// while the request is still running.
constexpr DWORD_PTR kContext = 1;
// Join waits in 10-second slices, with no overall limit.
constexpr DWORD kJoinMs = 10000;
constexpr DWORD kReadBuffer = 4096;

// Turns the DWORD the callback reports back into a handle.
HINTERNET AsHandle(DWORD value) { return reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(value)); }

}  // namespace

// What a worker is given; it takes ownership when it starts.
struct CFtpClient::Work {
    CFtpClient* client;
    char path[MAX_PATH];  // the host, or the remote path
    // Used only by the read worker; the other starts pass null.
    HANDLE localFile;
    // Set by the worker when its call ends, whether it succeeded or not.
    HANDLE stepEvent;
    DWORD limit;  // of a read, 0 for none
};

CFtpClient::CFtpClient()
{
    // Manual-reset, so it stays set until StartAndTakeHandle resets it for the next start.
    if (!handleCreated) handleCreated = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    lastCreatedHandle = 0;
}

CFtpClient::~CFtpClient() { Close(); }

void CFtpClient::StatusCallback(HINTERNET, DWORD_PTR, DWORD status, LPVOID information, DWORD length)
{
    // Only handle-created reports carrying at least a DWORD count; every other status is ignored.
    if (status != INTERNET_STATUS_HANDLE_CREATED || !information || length < sizeof(DWORD)) return;
    DWORD handle = 0;
    std::memcpy(&handle, information, sizeof handle);
    lastCreatedHandle = handle;
    SetEvent(handleCreated);
}

bool CFtpClient::StartAndTakeHandle(LPTHREAD_START_ROUTINE worker, Work* work, HANDLE* thread, HINTERNET* handle)
{
    // Close destroys the event, so a later start makes it again.
    if (!handleCreated) handleCreated = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!handleCreated) {
        // The worker owns 'work' only once it runs, so on this failure the caller frees it.
        delete work;
        return false;
    }
    // Reset before the thread starts so an earlier report cannot be taken for this one.
    ResetEvent(handleCreated);
    *thread = CreateThread(nullptr, 0, worker, work, 0, nullptr);
    if (!*thread) {
        delete work;
        return false;
    }
    // A request the library makes no handle for (a bad name) ends without
    // the report: the worker's end answers then.
    const HANDLE waits[2] = {handleCreated, *thread};
    // Whichever comes first counts. Example: a bad host name makes no handle, the worker ends,
    // WAIT_OBJECT_0 + 1 returns and the stored handle stays null.
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    *handle = which == WAIT_OBJECT_0 ? AsHandle(lastCreatedHandle) : nullptr;
    return true;
}

bool CFtpClient::Connect(const std::string& host, HANDLE stepEvent)
{
    CWinInetLib& net = WinInet();
    if (!net.IsBound() || m_connectThread) return false;
    m_internet = net.pInternetOpen("Software Update", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!m_internet) return false;
    // Set before the connect so the handles made under this session are reported.
    net.pInternetSetStatusCallback(m_internet, &CFtpClient::StatusCallback);
    m_connected = FALSE;
    // The path was zeroed and strncpy copies at most MAX_PATH - 1 characters, so it always ends
    // with a terminator; longer names are cut.
    auto* work = new Work{this, {}, nullptr, stepEvent, 0};
    std::strncpy(work->path, host.c_str(), MAX_PATH - 1);
    // On failure the session is closed, so Connect can be called again.
    if (!StartAndTakeHandle(&CFtpClient::ConnectWorker, work, &m_connectThread, &m_connection)) {
        net.pInternetCloseHandle(m_internet);
        m_internet = nullptr;
        return false;
    }
    m_host = host;
    return true;
}

bool CFtpClient::OpenFile(const std::string& remotePath, HANDLE stepEvent)
{
    // A step whose thread handle is still held cannot start again; CloseFile clears it.
    if (!WinInet().IsBound() || m_openThread) return false;
    m_fileOpened = FALSE;
    auto* work = new Work{this, {}, nullptr, stepEvent, 0};
    std::strncpy(work->path, remotePath.c_str(), MAX_PATH - 1);
    return StartAndTakeHandle(&CFtpClient::OpenWorker, work, &m_openThread, &m_file);
}

bool CFtpClient::FindFile(const std::string& remotePath, HANDLE stepEvent)
{
    if (!WinInet().IsBound() || m_findThread) return false;
    m_foundSize = 0;
    auto* work = new Work{this, {}, nullptr, stepEvent, 0};
    std::strncpy(work->path, remotePath.c_str(), MAX_PATH - 1);
    return StartAndTakeHandle(&CFtpClient::FindWorker, work, &m_findThread, &m_find);
}

bool CFtpClient::ReadToFile(HANDLE localFile, HANDLE stepEvent, DWORD limit)
{
    if (!WinInet().IsBound() || m_readThread) return false;
    m_bytesRead = 0;
    m_readCompleted = FALSE;
    auto* work = new Work{this, {}, localFile, stepEvent, limit};
    // The read makes no new handle, so its thread starts without waiting for a report.
    m_readThread = CreateThread(nullptr, 0, &CFtpClient::ReadWorker, work, 0, nullptr);
    if (!m_readThread) {
        delete work;
        return false;
    }
    // The dialogs keep drawing while the transfer runs.
    SetThreadPriority(m_readThread, THREAD_PRIORITY_BELOW_NORMAL);
    return true;
}

DWORD WINAPI CFtpClient::ConnectWorker(LPVOID parameter)
{
    // Copies the work and frees it at once, so the worker owns it from its first line.
    const Work work = *static_cast<Work*>(parameter);
    delete static_cast<Work*>(parameter);
    CFtpClient& client = *work.client;
    // No user name: the server is logged on to anonymously.
    HINTERNET connection = WinInet().pInternetConnect(client.m_internet, work.path, 0, nullptr, nullptr,
                                                     INTERNET_SERVICE_FTP, 0, kContext);
    // The start keeps the connection handle from the callback; the return value only records
    // success.
    client.m_connected = connection != nullptr;
    SetEvent(work.stepEvent);
    return 0;
}

DWORD WINAPI CFtpClient::OpenWorker(LPVOID parameter)
{
    const Work work = *static_cast<Work*>(parameter);
    delete static_cast<Work*>(parameter);
    CFtpClient& client = *work.client;
    HINTERNET file = WinInet().pFtpOpenFile(client.m_connection, work.path, GENERIC_READ,
                                           FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, kContext);
    client.m_fileOpened = file != nullptr;
    SetEvent(work.stepEvent);
    return 0;
}

DWORD WINAPI CFtpClient::FindWorker(LPVOID parameter)
{
    const Work work = *static_cast<Work*>(parameter);
    delete static_cast<Work*>(parameter);
    CFtpClient& client = *work.client;
    WIN32_FIND_DATAA found{};
    // Only the low 32 bits of the size are kept; a file not found leaves 0.
    if (WinInet().pFtpFindFirstFile(client.m_connection, work.path, &found, INTERNET_FLAG_RELOAD, kContext))
        client.m_foundSize = found.nFileSizeLow;
    SetEvent(work.stepEvent);
    return 0;
}

DWORD WINAPI CFtpClient::ReadWorker(LPVOID parameter)
{
    const Work work = *static_cast<Work*>(parameter);
    delete static_cast<Work*>(parameter);
    CFtpClient& client = *work.client;
    bool completed = false;
    // When the buffer cannot be allocated the read ends at once, not completed.
    if (char* buffer = new (std::nothrow) char[kReadBuffer]) {
        for (;;) {
            DWORD count = 0;
            if (!WinInet().pInternetReadFile(client.m_file, buffer, kReadBuffer, &count)) break;
            // A successful read of 0 bytes is the end of the file and the only way to complete.
            if (count == 0) {
                completed = true;
                break;
            }
            // Example: limit 10000 with 8192 already read leaves 1808; a 4096-byte chunk exceeds
            // it, so the read stops uncompleted and that chunk is not written.
            if (work.limit != 0 && count > work.limit - client.m_bytesRead.load(std::memory_order_relaxed)) break;
            DWORD written = 0;
            if (!WriteFile(work.localFile, buffer, count, &written, nullptr) || written < count) break;
            // Counted only after the write succeeds, so BytesRead never exceeds what was written.
            client.m_bytesRead.fetch_add(count, std::memory_order_relaxed);
        }
        delete[] buffer;
    }
    // The outcome is stored before the event is set, so the caller reads it after its wait.
    client.m_readCompleted = completed;
    SetEvent(work.stepEvent);
    return 0;
}

void CFtpClient::Join(HANDLE* thread)
{
    if (!*thread) return;
    // Closing the handle ended the blocked call, so the worker ends; it uses
    // the client until then, so it is waited for to its end.
    while (WaitForSingleObject(*thread, kJoinMs) == WAIT_TIMEOUT) {
    }
    CloseHandle(*thread);
    *thread = nullptr;
}

void CFtpClient::CloseHandleOf(HINTERNET* handle)
{
    if (!*handle) return;
    if (WinInet().IsBound()) WinInet().pInternetCloseHandle(*handle);
    *handle = nullptr;
}

void CFtpClient::CloseFile()
{
    // Each handle is closed before its thread is joined, so a worker blocked on it returns; the
    // read worker uses m_file, so it is joined after that handle closes.
    CloseHandleOf(&m_find);
    Join(&m_findThread);
    CloseHandleOf(&m_file);
    Join(&m_openThread);
    Join(&m_readThread);
    m_fileOpened = FALSE;
}

void CFtpClient::Close()
{
    // Closes from the inside out: the file steps, then the connection, then the session.
    CloseFile();
    CloseHandleOf(&m_connection);
    Join(&m_connectThread);
    CloseHandleOf(&m_internet);
    // Destroys the event shared by the process; the next start makes a new one.
    if (handleCreated) CloseHandle(handleCreated);
    handleCreated = nullptr;
    lastCreatedHandle = 0;
}
