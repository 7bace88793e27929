// A board connection: the board handle the exports take and return. It
// holds the three device handles of one board, the board's record in the
// shared section, the board's record-abort event and the worker threads
// that run on the board's behalf. Every driver request of the library
// goes through SendDeviceRequest; the handle it is given decides which of
// the three drivers (whose control codes overlap) receives it.
//
// Lifetime. A connection given to the application is closed by ZarDcClose
// but freed only when nothing uses it: the opener's reference, one for
// each call running on it and one for each object (item, stream, file)
// made on it (CConnectionHold) keep it. The close marks it closed (no call
// or object lookup enters it any more), ends the play that runs on it,
// waits (bounded) for the calls still running and then shuts it: workers
// ended, devices closed. An object of a closed board keeps only the
// memory; the library refuses it (-9).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "include/zardll.h"
#include "platform/win32/win32.h"

struct ZAR_RECORD_STATUS;

// An object a connection owns and deletes with itself (a live source).
class CConnectionAttachment {
public:
    virtual ~CConnectionAttachment() = default;
    // A live source that drives the board reports its own recording in the
    // record status: true when it filled the record.
    virtual bool RecordStatus(ZAR_RECORD_STATUS*) { return false; }
};

class CBoardConnection {
public:
    // Opens the three devices (a device that does not open leaves its
    // handle invalid) and the abort event, and joins the process's list.
    explicit CBoardConnection(uint32_t board);
    // Shuts the connection (when the close did not) and leaves the
    // process's list.
    ~CBoardConnection();
    CBoardConnection(const CBoardConnection&) = delete;
    CBoardConnection& operator=(const CBoardConnection&) = delete;

    ZAR_BOARD AsHandle() { return reinterpret_cast<ZAR_BOARD>(this); }
    // The connection of a handle this process was given and has not
    // closed, or null (the handle is never read through before that).
    static CBoardConnection* FromHandle(ZAR_BOARD handle);
    // As FromHandle, with a call entered on the connection (LeaveCall ends
    // it): the connection then outlives a close made meanwhile.
    static CBoardConnection* EnterCallOn(ZAR_BOARD handle);

    // ---- Lifetime ----
    // A reference beside the construction's; Release drops one, and the
    // last one deletes the connection (one made with new).
    void AddReference();
    void Release();
    // One call running on the connection (an export on its handle, a
    // lookup of an object made on it), holding a reference: false, and
    // nothing held, once the connection is closed.
    bool EnterCall();
    void LeaveCall();
    // No call or object lookup enters the connection after this.
    void MarkClosed();
    bool Closed() const { return m_closed.load(); }
    LONG CallsRunning() const { return m_calls.load(); }
    // Waits until no call runs on the connection, at most 'ms'; false when
    // one still does.
    bool WaitForCalls(DWORD ms);
    // Deletes the attachment, ends the workers (abort event, a bounded wait)
    // and closes the devices and the abort event; once.
    void Shut();
    // Takes a connection given to the application out of the list; false
    // when the handle is not one (closed before, never this process's, or
    // the library's own connection of a board).
    static bool TakeHandedOut(ZAR_BOARD handle);
    // Takes the connection out of the process's list; false when it was not in it.
    static bool TakeFromList(CBoardConnection* connection);
    static size_t CountInList();
    // Any connection of the list, taken out of it; null when it is empty.
    static CBoardConnection* TakeFirst();
    // A connection of the board in the list that has an attachment, or null.
    static CBoardConnection* FindAttached(uint32_t board);
    // Frees the list itself when the library is unloaded (FreeLibrary),
    // after the last connection was taken out of it.
    static void FreeListAtUnload();

    // A worker thread of this connection, ended with it. The thread watches
    // the abort event. With 'left' (CreateLibraryThread's, the connection
    // then owns it) the close waits for that rather than the thread's end,
    // which the unload's loader lock would hold back.
    void AddWorker(HANDLE thread, HANDLE left = nullptr);
    // Closes the left event of a worker whose end was seen (its handle is
    // then gone from m_workers).
    void ForgetWorkerLeft(HANDLE thread);

    // The public head (ZAR_BOARD_CONNECTION_HEAD): board number, devices.
    uint32_t m_board;
    HANDLE m_hBoard = INVALID_HANDLE_VALUE;
    HANDLE m_hFileSystem = INVALID_HANDLE_VALUE;
    HANDLE m_hIo = INVALID_HANDLE_VALUE;
    // The rest is the library's own.
    ZAR_BOARD_SHARED* m_pShared = nullptr;
    HANDLE m_hAbortEvent = nullptr;
    std::vector<HANDLE> m_workers;
    std::vector<std::pair<HANDLE, HANDLE>> m_workerLeft;  // a worker's thread, its left event
    HANDLE m_videoRecordThread = nullptr;  // the last video record thread started (one of m_workers)
    // The record-abort event is the board's, shared by every process: a
    // record stop counts for its process and board before it sets the
    // event, so that a record thread tells a stop of its own process
    // (through any of its connections) from another process's.
    static void CountRecordStop(uint32_t board);
    static uint32_t RecordStops(uint32_t board);  // of the calling process
    // This connection's last video take, as its record thread keeps it: what
    // the record status of this connection speaks for once it has one.
    struct OwnTake {
        bool started;
        bool running;
        uint32_t kept;  // fields moved into its clip so far
    };
    std::atomic<uint64_t> m_ownTake{0};  // an OwnTake packed by PackTake
    static uint64_t PackTake(OwnTake t)
    {
        return (t.started ? 1ull << 33 : 0) | (t.running ? 1ull << 32 : 0) | t.kept;
    }
    static OwnTake UnpackTake(uint64_t v) { return {(v >> 33 & 1) != 0, (v >> 32 & 1) != 0, uint32_t(v)}; }
    uint32_t m_openedByExtendedCall = 0;
    uint32_t m_ownsHandles = 1;
    CConnectionAttachment* m_attached = nullptr;
    bool m_handedOut = false;  // given to the application by an open

    // How long the shut waits for all the workers together.
    static constexpr DWORD kWorkerEndWaitMs = 10000;

private:
    std::atomic<LONG> m_references{1};  // the construction's (the opener's) and the holders'
    std::atomic<LONG> m_calls{0};       // calls running on the connection
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_shut{false};
    HANDLE m_callsEnded = nullptr;      // manual reset: set once closed with no call running
};

// A reference on the connection an object was made on, for as long as the
// object lives: a plain connection pointer in every other respect (null
// for an object made on none).
class CConnectionHold {
public:
    CConnectionHold(CBoardConnection* connection = nullptr) : m_connection(connection) { Take(); }
    CConnectionHold(const CConnectionHold& other) : m_connection(other.m_connection) { Take(); }
    CConnectionHold& operator=(const CConnectionHold& other)
    {
        if (other.m_connection != m_connection) {
            CBoardConnection* old = m_connection;
            m_connection = other.m_connection;
            Take();
            if (old) old->Release();
        }
        return *this;
    }
    ~CConnectionHold()
    {
        if (m_connection) m_connection->Release();
    }
    operator CBoardConnection*() const { return m_connection; }
    CBoardConnection* operator->() const { return m_connection; }
    CBoardConnection* Get() const { return m_connection; }

private:
    void Take()
    {
        if (m_connection) m_connection->AddReference();
    }
    CBoardConnection* m_connection;
};

// "<prefix><digit>": the name of one of a board's devices or named objects.
std::string BoardObjectName(const char* prefix, uint32_t board);
// Opens a device of a board as a connection does; INVALID_HANDLE_VALUE when
// it is not there.
HANDLE OpenBoardDevice(const char* prefix, uint32_t board);
inline constexpr char kBoardDevicePrefix[] = "\\\\.\\KIVZAR";
inline constexpr char kFileSystemDevicePrefix[] = "\\\\.\\ZarFsDevice";
inline constexpr char kIoDevicePrefix[] = "\\\\.\\ZARIO";

// The board's record-abort event KIVZARRECEVENTABORT<n>: manual reset,
// shared by every process.
HANDLE CreateBoardAbortEvent(uint32_t board);

// One device request. With the caller's overlapped record it returns at
// once (a pending request counts as success; the caller waits on its
// record); without one it waits until the driver completes the request.
// Nonzero on success; on failure the last error says why.
BOOL SendDeviceRequest(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                       LPDWORD returned, LPOVERLAPPED overlapped);
// As SendDeviceRequest without an overlapped record, also giving the status
// the request ended with: the driver's own, or the system's when it never
// reached the driver (a bad handle), or kRequestNotSent when no request
// could be made. For the requests whose refusals carry their reason in it.
inline constexpr uint32_t kRequestNotSent = 0xFFFFFFFFu;
BOOL SendDeviceRequestStatus(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                             LPDWORD returned, uint32_t* status);
// Closes the calling thread's request event (as the thread or the library goes).
void ReleaseThreadRequestEvent();
