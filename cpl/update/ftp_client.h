// CFtpClient: the update check's anonymous FTP client over the bound
// Internet library. Each network call runs on a worker thread of its own so
// the dialogs stay responsive; a start returns once the call's handle exists
// (the library reports it through the status callback before it blocks),
// and the worker signals the caller's step event when the call ends.
// Closing a handle ends a call blocked on it; its worker is then joined.
//
// Starts run on one thread (the applet's user-interface thread), one at a
// time: the handle-created event and the last created handle are shared by
// the process, and one client is in use at a time.
#pragma once

#include <atomic>
#include <string>

#include "platform/wininet/wininet.h"

class CFtpClient {
public:
    CFtpClient();
    ~CFtpClient();
    CFtpClient(const CFtpClient&) = delete;
    CFtpClient& operator=(const CFtpClient&) = delete;

    // True when the worker was started; the outcome (connected, file opened,
    // found size, read completed) is read after 'stepEvent' is signalled.
    // A call that ends before the library made its handle leaves no handle
    // and its outcome false.
    bool Connect(const std::string& host, HANDLE stepEvent);
    bool FindFile(const std::string& remotePath, HANDLE stepEvent);
    bool OpenFile(const std::string& remotePath, HANDLE stepEvent);
    // 'limit' (bytes, 0 for none): a file longer than that is not read to
    // its end, and the read does not complete.
    bool ReadToFile(HANDLE localFile, HANDLE stepEvent, DWORD limit = 0);
    // Ends the find and file steps (their workers joined).
    void CloseFile();
    // Ends everything; the client can be connected again.
    void Close();

    static void StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD length);

    const std::string& Host() const { return m_host; }
    bool Connected() const { return m_connected; }
    bool FileOpened() const { return m_fileOpened; }
    bool ReadCompleted() const { return m_readCompleted; }
    // Read by the download dialog's timer while the read worker runs.
    DWORD BytesRead() const { return m_bytesRead.load(std::memory_order_relaxed); }
    DWORD FoundSize() const { return m_foundSize; }

private:
    struct Work;
    static DWORD WINAPI ConnectWorker(LPVOID work);
    static DWORD WINAPI OpenWorker(LPVOID work);
    static DWORD WINAPI FindWorker(LPVOID work);
    static DWORD WINAPI ReadWorker(LPVOID work);
    // Starts 'worker' and waits for its handle, or for its end when the
    // library makes none; false when no thread could be made.
    bool StartAndTakeHandle(LPTHREAD_START_ROUTINE worker, Work* work, HANDLE* thread, HINTERNET* handle);
    static void Join(HANDLE* thread);
    void CloseHandleOf(HINTERNET* handle);

    std::string m_host;
    HINTERNET m_internet = nullptr;
    HINTERNET m_connection = nullptr;
    HINTERNET m_file = nullptr;
    HINTERNET m_find = nullptr;
    HANDLE m_connectThread = nullptr;
    HANDLE m_openThread = nullptr;
    HANDLE m_readThread = nullptr;
    HANDLE m_findThread = nullptr;
    volatile BOOL m_connected = FALSE;
    volatile BOOL m_fileOpened = FALSE;
    volatile BOOL m_readCompleted = FALSE;
    std::atomic<DWORD> m_bytesRead{0};
    volatile DWORD m_foundSize = 0;
};
