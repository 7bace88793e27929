// The live source's recording part: the queue between the ring reader
// (appending as fields go to the board) and a live recording's thread
// (taking them in order and writing them into a clip).

#include "zar_live_source_record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "include/zardll.h"
#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "include/zarply.h"
#include "lib/core/zar_kept_until_unload.h"
#include "lib/core/zar_library_threads.h"
#include "zar_app.h"
#include "zar_clip_item.h"
#include "zar_clip_stream.h"
#include "zar_connection.h"
#include "zar_field_thread.h"
#include "zar_local_file.h"
#include "zar_system_file.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSideFileEvery = 10;
constexpr uint32_t kMaxBoards = 10;

enum : uint32_t {
    kPacketEnd = 0,
    kPacketNoRoom = 4,
    kPacketWriteFailed = 5,
};

struct LiveEnds {
    std::mutex lock;  // guards the entries only
    ZAR_LIVE_RECORD_END ends[kMaxBoards] = {};
};

LiveEnds& Ends()
{
    static LiveEnds* table = KeptUntilUnload(new LiveEnds);
    return *table;
}

void Post(uint32_t kind, uint32_t position, uint32_t board)
{
    CZarDll* app = ZarApp();
    if (!app) return;
    ZAR_EXCEPTION_PACKET packet{};
    packet.Kind = kind;
    packet.Field = position;
    packet.One = 1;
    packet.Item = board;
    app->PostExceptionPacket(packet);
}

bool BoardFieldCounter(CBoardConnection* c, uint32_t* counter)
{
    ZAR_PLAYLIST_STATUS status{};
    status.Kind = 1;
    status.Index = 0;
    DWORD returned = 0;
    if (!SendDeviceRequest(c->m_hBoard, IOCTL_ZAR_JPEG_GET_PLAYLIST_STATUS, &status, sizeof status, &status,
                           sizeof status, &returned, nullptr))
        return false;
    std::memcpy(counter, status.State + 40 - 8, sizeof *counter);
    return true;
}

}  // namespace

// A running live recording: the thread's parameter and its own state.
struct CSysLiveSourceRecord::LiveRecording {
    CSysLiveSourceRecord* part;
    CBoardConnection* connection;
    ZAR_LIVE_RECORD_REQUEST request;
    HANDLE started;
    bool loop = false;
    bool sideFile = false;
    bool substitute = false;
    uint32_t pass = 0;  // entries taken, counted from the record position (decimation)
    bool hasPrevious = false;
    ZAR_LIVE_RECORD_ENTRY previous{};  // the entry written last: a smaller stand-in for one that does not fit
    // An ordinary-volume clip is written a frame at a time: the first
    // field's bytes are copied, as the ring slot they lie in is the
    // writer's again once the reader has moved on.
    bool holding = false;
    std::vector<uint8_t> held;
    ZAR_LIVE_RECORD_END end{};
};

CSysLiveSourceRecord::~CSysLiveSourceRecord()
{
    EndRecording();
    if (m_event) CloseHandle(m_event);
}

int32_t CSysLiveSourceRecord::Init(uint32_t entries)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (entries == 0) return ZAR_E_NO_MEMORY;
    if (!m_event) m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!m_event) return ZAR_E_NO_MEMORY;
    m_entries.assign(entries, ZAR_LIVE_RECORD_ENTRY{});
    m_write = m_read = m_lapped = 0;
    return ZAR_OK;
}

void CSysLiveSourceRecord::Append(const ZAR_LIVE_RECORD_ENTRY& entry)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_entries.empty()) return;
        m_entries[m_write % m_entries.size()] = entry;
        ++m_write;
    }
    SetEvent(m_event);
}

bool CSysLiveSourceRecord::Take(ZAR_LIVE_RECORD_ENTRY* entry)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_entries.empty() || m_read == m_write) return false;
    const uint32_t size = uint32_t(m_entries.size());
    if (m_write - m_read > size) {
        // The oldest entries were overwritten before they were taken.
        m_lapped += m_write - m_read - size;
        m_read = m_write - size;
    }
    *entry = m_entries[m_read % size];
    ++m_read;
    return true;
}

void CSysLiveSourceRecord::Clear()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_write = m_read = 0;
}

uint32_t CSysLiveSourceRecord::WriteCounter() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_write;
}

uint32_t CSysLiveSourceRecord::Lapped() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lapped;
}

bool CSysLiveSourceRecord::Recording() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_left != nullptr && WaitForSingleObject(m_left, 0) == WAIT_TIMEOUT;
}

void CSysLiveSourceRecord::FillRecordStatus(ZAR_RECORD_STATUS* status) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    *status = ZAR_RECORD_STATUS{};
    status->Fields = m_running ? m_position : 0;
    status->VideoRecording = m_running ? 1 : 0;
    status->DataRate = m_running ? m_dataRate : 0.0;
}

ZAR_LIVE_RECORD_END CSysLiveSourceRecord::LastEnd(uint32_t board)
{
    if (board >= kMaxBoards) return {};
    std::lock_guard<std::mutex> hold(Ends().lock);
    return Ends().ends[board];
}

int32_t CSysLiveSourceRecord::StartRecording(CBoardConnection* connection, const ZAR_LIVE_RECORD_REQUEST& request)
{
    if (!connection || (!request.item && !request.stream)) return ZAR_E_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_entries.empty()) return ZAR_E_DRIVER;
        if (m_left) {
            if (WaitForSingleObject(m_left, 0) == WAIT_TIMEOUT) return ZAR_E_DRIVER;  // one at a time
            CloseHandle(m_left);
            m_left = nullptr;
        }
    }
    if (!m_end) m_end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto* r = new (std::nothrow) LiveRecording;
    if (!m_end || !r) {
        delete r;
        return ZAR_E_NO_MEMORY;
    }
    ResetEvent(m_end);
    r->part = this;
    r->connection = connection;
    r->request = request;
    r->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE started = nullptr;
    if (!r->started || !DuplicateHandle(GetCurrentProcess(), r->started, GetCurrentProcess(), &started, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS)) {
        if (r->started) CloseHandle(r->started);
        delete r;
        return ZAR_E_DRIVER;
    }
    if (request.stream)
        request.stream->Reference();
    else
        request.item->Reference();
    HANDLE left = nullptr;
    HANDLE thread = CreateLibraryThread(RecordThread, r, CREATE_SUSPENDED, &left);
    HANDLE own = nullptr;
    if (!thread || !DuplicateHandle(GetCurrentProcess(), left, GetCurrentProcess(), &own, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS)) {
        if (thread) {
            // Never resumed: ended by its abort before it has looked at anything.
            SetEvent(m_end);
            ResumeThread(thread);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            CloseHandle(left);
        } else {
            if (request.stream)
                request.stream->Release();
            else
                request.item->Release();
            CloseHandle(r->started);
            delete r;
        }
        CloseHandle(started);
        return ZAR_E_DRIVER;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_left = own;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    connection->AddWorker(thread, left);
    ResumeThread(thread);
    const bool reported = WaitForSingleObject(started, kStartedWaitMs) == WAIT_OBJECT_0;
    CloseHandle(started);
    if (reported) return ZAR_OK;
    EndRecording();
    return ZAR_E_DRIVER;
}

void CSysLiveSourceRecord::EndRecording()
{
    HANDLE left;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        left = m_left;
        m_left = nullptr;
    }
    if (left) {
        SetEvent(m_end);
        WaitForSingleObject(left, INFINITE);
        CloseHandle(left);
    }
    if (m_end) CloseHandle(m_end);
    m_end = nullptr;
}

DWORD WINAPI CSysLiveSourceRecord::RecordThread(LPVOID parameter)
{
    auto* r = static_cast<LiveRecording*>(parameter);
    CSysLiveSourceRecord* part = r->part;
    part->Finish(*r, part->Record(*r));
    delete r;
    return 0;
}

int32_t CSysLiveSourceRecord::Record(LiveRecording& r)
{
    const ZAR_LIVE_RECORD_REQUEST& q = r.request;
    CBoardConnection* c = r.connection;
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_SUSPEND);
    r.loop = (q.flags & ZAR_RECORD_FLAG_LOOP) != 0;
    r.sideFile = (q.flags & ZAR_RECORD_FLAG_SIDE_FILE) && q.item && q.item->CreateSideFile() == 1;
    r.substitute = (q.flags & ZAR_RECORD_FLAG_SUBSTITUTE) && !(q.flags & ZAR_RECORD_FLAG_DECIMATE);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_position = r.loop ? q.loopStart : q.in;
        m_written = 0;
        r.pass = m_position;
        // Started without a trigger, it records from the moment the record
        // call returns: a status asked for then does not say it has ended.
        m_running = q.trigger == nullptr;
    }
    SetEvent(r.started);
    CloseHandle(r.started);
    r.started = nullptr;

    HANDLE abort = c->m_hAbortEvent;
    HANDLE ends[2] = {m_end, abort};
    const DWORD endCount = abort ? 2 : 1;
    if (q.trigger) {
        HANDLE wait[3] = {q.trigger, m_end, abort};
        if (WaitForMultipleObjects(endCount + 1, wait, FALSE, INFINITE) != WAIT_OBJECT_0) return ZAR_OK;
    }
    if (int32_t found = FindFirstEntry(c); found != ZAR_OK) return found;

    for (;;) {
        if (WaitForMultipleObjects(endCount, ends, FALSE, 0) != WAIT_TIMEOUT) return ZAR_OK;
        ZAR_LIVE_RECORD_ENTRY entry;
        if (!Take(&entry)) {
            HANDLE wait[3] = {m_event, m_end, abort};
            // A wait that fails would return at once every time round: the
            // recording ends rather than spin and starve every other thread.
            if (WaitForMultipleObjects(endCount + 1, wait, FALSE, kQueueWaitMs) == WAIT_FAILED) return ZAR_E_DRIVER;
            continue;
        }
        uint32_t position;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            position = m_position;
        }
        // After a lapped queue the next entry may be of the other parity:
        // a field is never written at a place of the other parity.
        if ((entry.field ^ position) & 1) {
            ++r.end.wrongParity;
            continue;
        }
        const uint32_t pass = r.pass++;
        if ((q.flags & ZAR_RECORD_FLAG_DECIMATE) && q.divisor > 1 && (pass / 2) % q.divisor != 0) continue;
        if (int32_t result = WriteEntry(r, entry); result != ZAR_OK) {
            Post(kPacketWriteFailed, position, c->m_board);
            return result;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            position = ++m_position;
            ++m_written;
            // With the loop flag the frame of the out field wraps to the frame of the in field.
            if (r.loop && (position & ~1u) == (q.out & ~1u)) m_position = (q.in & ~1u) | (position & 1);
        }
        ++r.end.written;
        if (!r.loop && (position & ~1u) >= (q.out & ~1u)) return ZAR_OK;
    }
}

int32_t CSysLiveSourceRecord::FindFirstEntry(CBoardConnection* c)
{
    uint32_t counter = 0;
    if (!BoardFieldCounter(c, &counter)) return ZAR_E_DRIVER;
    counter = (counter + 1) & ~1u;
    std::lock_guard<std::mutex> hold(m_lock);
    m_lapped = 0;
    const uint32_t size = uint32_t(m_entries.size());
    bool found = false;
    for (uint32_t back = 1; back <= size && back <= m_write; ++back) {
        const uint32_t at = m_write - back;
        if (m_entries[at % size].field <= counter) {
            m_read = at;
            found = true;
            break;
        }
    }
    if (!found) {
        m_read = m_write >= 2 ? m_write - 2 : 0;
        if (m_read < m_write && (m_entries[m_read % size].field & 1)) ++m_read;
    }
    m_running = true;
    return ZAR_OK;
}

int32_t CSysLiveSourceRecord::CheckPlace(LiveRecording& r, CClipItem* item, uint32_t itemField,
                                         ZAR_LIVE_RECORD_ENTRY* entry)
{
    const int32_t checked = item->CheckFieldWrite(itemField, entry->sectors);
    if (checked == ZAR_OK) return ZAR_OK;
    if (checked != ZAR_E_NO_ROOM) return checked;
    uint32_t position;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        position = m_position;
    }
    Post(kPacketNoRoom, position, r.connection->m_board);
    if (!r.substitute) return checked;
    ++r.end.substituted;
    if (r.hasPrevious && r.previous.sectors < entry->sectors) {
        const int32_t again = item->CheckFieldWrite(itemField, r.previous.sectors);
        if (again == ZAR_OK) {
            *entry = r.previous;
            return ZAR_OK;
        }
        if (again != ZAR_E_NO_ROOM) return again;
    }
    // Recorded empty: played from the built-in empty field.
    *entry = ZAR_LIVE_RECORD_ENTRY{0, entry->key, 0, entry->data, 0};
    return item->CheckFieldWrite(itemField, 0);
}

int32_t CSysLiveSourceRecord::WriteEntry(LiveRecording& r, const ZAR_LIVE_RECORD_ENTRY& taken)
{
    const ZAR_LIVE_RECORD_REQUEST& q = r.request;
    CBoardConnection* c = r.connection;
    const double frameRate = c->m_pShared ? c->m_pShared->FrameRate : 0.0;
    uint32_t position, written;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_dataRate = double(taken.sectors) * 1024.0 * frameRate;
        position = m_position;
        written = m_written;
    }
    CClipItem* item = q.item;
    uint32_t itemField = position;
    if (q.stream) {
        const ZAR_FIELD_SPOT spot = q.stream->Locate(position);
        if (!spot.item) return ZAR_E_DRIVER;
        item = spot.item;
        itemField = spot.itemField;
    }
    ZAR_LIVE_RECORD_ENTRY entry = taken;
    if (int32_t placed = CheckPlace(r, item, itemField, &entry); placed != ZAR_OK) return ZAR_E_DRIVER;

    CZarFile* file = item->File();
    if (auto* local = dynamic_cast<CZarLocalFile*>(file)) {
        if (r.sideFile && written % kSideFileEvery == 0) {
            const uint32_t left = q.out - q.in > written ? q.out - q.in - written : 0;
            local->AppendSideFile(itemField, q.in, q.out, r.loop ? kSideFileEvery : std::min(kSideFileEvery, left));
        }
        ZAR_FIELD_LOCATION* node = nullptr;
        if (item->GetFieldNode(itemField, &node) != ZAR_OK || !node) return ZAR_E_DRIVER;
        if (node->used != 0) {
            // The disks are the play's too: they are held for one write at a time.
            CBoardDisks disks(c);
            if (disks.Hold() != ZAR_OK || local->WriteFieldFromBoard(*node, entry.key, entry.boardAddress) != ZAR_OK)
                return ZAR_E_DRIVER;
        }
        if (r.sideFile) local->SetSideFileField(itemField, entry.sectors);
    } else if (auto* system = dynamic_cast<CZarSystemFile*>(file)) {
        const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(entry.data));
        const uint32_t bytes = entry.sectors * kSector;
        if ((position & 1) == 0) {
            r.held.assign(data, data + (data ? bytes : 0));
            r.holding = true;
        } else {
            if (!r.holding) return ZAR_E_DRIVER;
            r.holding = false;
            if (system->WriteFrameFields(itemField, r.held.data(), data) != ZAR_OK) return ZAR_E_DRIVER;
        }
    } else {
        return ZAR_E_DRIVER;
    }
    if (entry.sectors != 0) {
        r.previous = entry;
        r.hasPrevious = true;
    }
    return ZAR_OK;
}

void CSysLiveSourceRecord::Finish(LiveRecording& r, int32_t result)
{
    CBoardConnection* c = r.connection;
    uint32_t position;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        position = m_position;
        m_running = false;
        m_write = m_read = 0;
        m_dataRate = 0.0;
        r.end.lapped = m_lapped;
        m_lapped = 0;
    }
    if (r.started) {
        // Ended before it started (never resumed): the starter is told all the same.
        SetEvent(r.started);
        CloseHandle(r.started);
    }
    if (r.sideFile && r.request.item && r.request.item->File()) r.request.item->File()->DeleteSideFile();
    if (r.request.stream)
        r.request.stream->Release();
    else
        r.request.item->Release();
    Post(kPacketEnd, position, c->m_board);
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_RESUME);
    r.end.result = result;
    if (c->m_board < kMaxBoards) {
        std::lock_guard<std::mutex> hold(Ends().lock);
        Ends().ends[c->m_board] = r.end;
    }
}
