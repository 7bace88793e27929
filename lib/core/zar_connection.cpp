// Board connections, the process's list of them and the one device-request
// routine.

#include "zar_connection.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "zar_app.h"
#include "zar_locked_registry.h"

namespace {

// The process's connections; its lock guards the list only (no device
// request, wait or connection's own work while holding it).
struct ConnectionListFields {
    std::vector<CBoardConnection*> live;
};
using ConnectionList = CLockedRegistry<ConnectionListFields>;

ConnectionList& List() { return ConnectionList::Get(); }

// Each thread's event for the requests it waits for: the request clears it
// as it starts, so one event serves every request of the thread, and a
// request costs no event made and closed.
// An event is a handle of the process the thread ran in when it was made:
// a machine's thread lent to another process (and left there when that
// process ends) must neither use it nor close it by its number there,
// where the same number names another object. So the thread keeps one
// event for each process it asks in, and finds its own again when it
// comes back, rather than leaving it open for good and making another.
struct RequestEventOfProcess {
    DWORD process;
    HANDLE event;
};
constexpr size_t kRequestEventProcesses = 4;  // a thread lent further passes its oldest one over
thread_local RequestEventOfProcess requestEvents[kRequestEventProcesses] = {};

HANDLE RequestEvent()
{
    const DWORD process = GetCurrentProcessId();
    for (const RequestEventOfProcess& e : requestEvents)
        if (e.event && e.process == process) return e.event;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) return nullptr;
    for (size_t i = kRequestEventProcesses - 1; i > 0; --i) requestEvents[i] = requestEvents[i - 1];
    requestEvents[0] = {process, event};
    return event;
}

// Record stops of each process on each board (see CountRecordStop).
std::mutex recordStopsLock;
std::map<std::pair<DWORD, uint32_t>, uint32_t> recordStops;

}  // namespace

void ReleaseThreadRequestEvent()
{
    // Only the event of the process the thread ends in is its to close;
    // the others go with their processes.
    const DWORD process = GetCurrentProcessId();
    for (RequestEventOfProcess& e : requestEvents) {
        if (e.event && e.process == process) CloseHandle(e.event);
        e = {};
    }
}

static_assert(sizeof(HANDLE) == 4, "the board handle's head carries 32-bit handles");

std::string BoardObjectName(const char* prefix, uint32_t board)
{
    return std::string(prefix) + char('0' + board);
}

HANDLE OpenBoardDevice(const char* prefix, uint32_t board)
{
    return CreateFileA(BoardObjectName(prefix, board).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                       DWORD(FILE_FLAG_OVERLAPPED) | FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE CreateBoardAbortEvent(uint32_t board)
{
    CZarDll* app = ZarApp();
    return CreateEventA(app ? app->SecurityAttributes() : nullptr, TRUE, FALSE,
                        BoardObjectName(ZAR_ABORT_EVENT_PREFIX, board).c_str());
}

CBoardConnection::CBoardConnection(uint32_t board) : m_board(board)
{
    m_hBoard = OpenBoardDevice(kBoardDevicePrefix, board);
    m_hFileSystem = OpenBoardDevice(kFileSystemDevicePrefix, board);
    m_hIo = OpenBoardDevice(kIoDevicePrefix, board);
    m_hAbortEvent = CreateBoardAbortEvent(board);
    if (void* view = ZarSharedView()) m_pShared = ZarSharedBoard(view, board);
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    list.live.push_back(this);
    LeaveCriticalSection(&list.lock);
}

CBoardConnection::~CBoardConnection()
{
    Shut();
    TakeFromList(this);
    if (m_callsEnded) CloseHandle(m_callsEnded);
}

void CBoardConnection::Shut()
{
    if (m_shut.exchange(true)) return;
    delete m_attached;
    m_attached = nullptr;
    if (!m_ownsHandles) return;
    // Workers are asked to end and waited for: a thread stopped from
    // outside could hold the field-sync mutex, the SCSI bus or the audio
    // lock. The wait is bounded, so a worker that hangs costs the close
    // its time, not the caller's thread.
    if (!m_workers.empty() && m_hAbortEvent) {
        CountRecordStop(m_board);  // the owner's own close ends its takes
        SetEvent(m_hAbortEvent);
    }
    const DWORD begin = GetTickCount();
    for (HANDLE thread : m_workers) {
        auto left = std::find_if(m_workerLeft.begin(), m_workerLeft.end(),
                                 [thread](const auto& w) { return w.first == thread; });
        const DWORD spent = GetTickCount() - begin;
        if (WaitForSingleObject(left != m_workerLeft.end() ? left->second : thread,
                                spent < kWorkerEndWaitMs ? kWorkerEndWaitMs - spent : 0) != WAIT_OBJECT_0)
            OutputDebugStringA("ZarDll: a worker of a board connection did not end as it closed\n");
        CloseHandle(thread);
    }
    m_workers.clear();
    m_videoRecordThread = nullptr;
    for (const auto& w : m_workerLeft) CloseHandle(w.second);
    m_workerLeft.clear();
    for (HANDLE* h : {&m_hBoard, &m_hFileSystem, &m_hIo}) {
        if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }
    if (m_hAbortEvent) CloseHandle(m_hAbortEvent);
    m_hAbortEvent = nullptr;
}

void CBoardConnection::AddReference() { m_references.fetch_add(1); }

void CBoardConnection::Release()
{
    if (m_references.fetch_sub(1) == 1) delete this;
}

bool CBoardConnection::EnterCall()
{
    AddReference();
    m_calls.fetch_add(1);
    // Counted before the test: a close that marks the connection after it
    // sees this call and waits for it.
    if (!m_closed.load()) return true;
    LeaveCall();
    return false;
}

void CBoardConnection::LeaveCall()
{
    if (m_calls.fetch_sub(1) == 1 && m_closed.load() && m_callsEnded) SetEvent(m_callsEnded);
    Release();
}

void CBoardConnection::MarkClosed()
{
    if (!m_callsEnded) m_callsEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_closed.store(true);
    if (m_calls.load() == 0 && m_callsEnded) SetEvent(m_callsEnded);
}

bool CBoardConnection::WaitForCalls(DWORD ms)
{
    if (m_calls.load() == 0) return true;
    if (!m_callsEnded) return false;
    return WaitForSingleObject(m_callsEnded, ms) == WAIT_OBJECT_0 || m_calls.load() == 0;
}

void CBoardConnection::AddWorker(HANDLE thread, HANDLE left)
{
    m_workers.push_back(thread);
    if (left) m_workerLeft.emplace_back(thread, left);
}

void CBoardConnection::ForgetWorkerLeft(HANDLE thread)
{
    std::erase_if(m_workerLeft, [thread](const auto& w) { return w.first == thread && CloseHandle(w.second); });
}

CBoardConnection* CBoardConnection::FromHandle(ZAR_BOARD handle)
{
    auto* wanted = reinterpret_cast<CBoardConnection*>(handle);
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    const bool found = std::find(list.live.begin(), list.live.end(), wanted) != list.live.end() && wanted->m_handedOut;
    LeaveCriticalSection(&list.lock);
    return found ? wanted : nullptr;
}

CBoardConnection* CBoardConnection::EnterCallOn(ZAR_BOARD handle)
{
    auto* wanted = reinterpret_cast<CBoardConnection*>(handle);
    ConnectionList& list = List();
    // Entered under the list's lock, so a close that takes the connection
    // out of the list after this finds the call counted.
    EnterCriticalSection(&list.lock);
    const bool found = std::find(list.live.begin(), list.live.end(), wanted) != list.live.end() &&
                       wanted->m_handedOut && wanted->EnterCall();
    LeaveCriticalSection(&list.lock);
    return found ? wanted : nullptr;
}

CBoardConnection* CBoardConnection::FindAttached(uint32_t board)
{
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    auto it = std::find_if(list.live.begin(), list.live.end(),
                           [board](const CBoardConnection* c) { return c->m_board == board && c->m_attached; });
    CBoardConnection* found = it != list.live.end() ? *it : nullptr;
    LeaveCriticalSection(&list.lock);
    return found;
}

bool CBoardConnection::TakeHandedOut(ZAR_BOARD handle)
{
    auto* wanted = reinterpret_cast<CBoardConnection*>(handle);
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    auto it = std::find(list.live.begin(), list.live.end(), wanted);
    const bool found = it != list.live.end() && wanted->m_handedOut;
    if (found) list.live.erase(it);
    LeaveCriticalSection(&list.lock);
    return found;
}

bool CBoardConnection::TakeFromList(CBoardConnection* connection)
{
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    auto it = std::find(list.live.begin(), list.live.end(), connection);
    const bool found = it != list.live.end();
    if (found) list.live.erase(it);
    LeaveCriticalSection(&list.lock);
    return found;
}

CBoardConnection* CBoardConnection::TakeFirst()
{
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    CBoardConnection* first = list.live.empty() ? nullptr : list.live.front();
    if (first) list.live.erase(list.live.begin());
    LeaveCriticalSection(&list.lock);
    return first;
}

size_t CBoardConnection::CountInList()
{
    ConnectionList& list = List();
    EnterCriticalSection(&list.lock);
    const size_t n = list.live.size();
    LeaveCriticalSection(&list.lock);
    return n;
}

BOOL SendDeviceRequest(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                       LPDWORD returned, LPOVERLAPPED overlapped)
{
    if (overlapped) {
        if (DeviceIoControl(device, code, in, inLength, out, outLength, returned, overlapped)) return TRUE;
        return GetLastError() == ERROR_IO_PENDING;
    }
    uint32_t status = 0;
    return SendDeviceRequestStatus(device, code, in, inLength, out, outLength, returned, &status);
}

BOOL SendDeviceRequestStatus(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                             LPDWORD returned, uint32_t* status)
{
    // The record's status word is the driver's own: the last error keeps
    // only what the system makes of it.
    OVERLAPPED own{};
    *status = kRequestNotSent;
    own.hEvent = RequestEvent();
    if (!own.hEvent) return FALSE;
    BOOL ok = DeviceIoControl(device, code, in, inLength, out, outLength, returned, &own);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &own, returned, TRUE);
    *status = uint32_t(own.Internal);
    return ok;
}

void CBoardConnection::FreeListAtUnload()
{
    ConnectionList::FreeAtUnload();
}

void CBoardConnection::CountRecordStop(uint32_t board)
{
    std::lock_guard<std::mutex> hold(recordStopsLock);
    ++recordStops[{GetCurrentProcessId(), board}];
}

uint32_t CBoardConnection::RecordStops(uint32_t board)
{
    std::lock_guard<std::mutex> hold(recordStopsLock);
    const auto found = recordStops.find({GetCurrentProcessId(), board});
    return found == recordStops.end() ? 0 : found->second;
}
