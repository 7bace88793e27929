// The clip stream: where a position falls, the per-field services with the
// built-in black field, the still-frame display and the cue.

#include "zar_clip_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_black_fields.h"
#include "zar_channel_context.h"
#include "zar_connection.h"
#include "zar_library_threads.h"
#include "zar_locked_registry.h"
#include "zar_transfer.h"
#include "zar_variplay.h"

namespace {

uint32_t Frame(uint32_t field) { return field & ~1u; }

// Per board and stream index: the transfer-done event and the running
// transfer thread. Written only by the cue path.
// Its lock guards the four tables; a transfer is waited for only after it
// is left.
struct TransferTableFields {
    HANDLE done[CClipStream::kMaxBoards][2] = {};
    HANDLE thread[CClipStream::kMaxBoards][2] = {};
    // The connection a transfer runs on and the stop event it watches, so
    // that closing that connection can end the transfer first.
    CBoardConnection* owner[CClipStream::kMaxBoards][2] = {};
    HANDLE stop[CClipStream::kMaxBoards][2] = {};
};
using TransferTables = CLockedRegistry<TransferTableFields>;

TransferTables& Tables() { return TransferTables::Get(); }  // threads may outlive static destruction

uint32_t UserAddress(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

const uint8_t* BlackFieldBuffer(uint32_t standard, uint32_t* bytes)
{
    // Disk requests name host memory a machine host can reach: VirtualAlloc's.
    struct Buffers {
        Buffers()
        {
            const uint8_t* tables[2] = {kBlackField525, kBlackField625};
            const uint32_t sizes[2] = {kBlackFieldBytes525, kBlackFieldBytes625};
            for (int i = 0; i < 2; ++i) {
                data[i] = static_cast<uint8_t*>(VirtualAlloc(nullptr, sizes[i], MEM_COMMIT, PAGE_READWRITE));
                if (data[i]) std::memcpy(data[i], tables[i], sizes[i]);
            }
        }
        ~Buffers()
        {
            for (uint8_t* buffer : data)
                if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
        }
        uint8_t* data[2] = {};
    };
    static Buffers* buffers = KeptUntilUnload(new Buffers);  // not freed at exit: requests may name it then
    uint8_t* const* const data = buffers->data;
    const int i = standard == 625 ? 1 : 0;
    *bytes = i ? kBlackFieldBytes625 : kBlackFieldBytes525;
    return data[i];
}

// ---- cursor ----

void ZAR_PLAY_CURSOR::Init(uint32_t rangeStart, uint32_t rangeEnd, uint32_t position, bool looping)
{
    start = rangeStart;
    end = rangeEnd;
    current = previous = position;
    loop = looping ? 1 : 0;
    wraps = 0;
}

uint32_t ZAR_PLAY_CURSOR::Next()
{
    const uint32_t position = current;
    previous = current;
    if (current + 1 < end) {
        ++current;
    } else if (loop) {
        current = start;
        ++wraps;
    } else {
        current = end;
    }
    return position;
}

bool ZAR_PLAY_CURSOR::Done() const { return !loop && (current >= end || Frame(current) == Frame(end)); }

// ---- entries ----

int32_t CClipStream::InsertClip(CClipItem* item, uint32_t position)
{
    if (!item || !item->File() || (item->File()->GetAccessMode() & GENERIC_READ) == 0) return -1;
    return InsertItem(item, position);
}

ZAR_FIELD_SPOT CClipStream::Locate(uint32_t position) const
{
    // The first entry whose end lies beyond the position's frame.
    auto found = std::upper_bound(m_entries.begin(), m_entries.end(), Frame(position),
                                  [](uint32_t p, const Entry& e) { return p < Frame(EntryEnd(e.position, e.item->Length())); });
    if (found == m_entries.end()) {
        if (m_entries.empty()) return {nullptr, 0};
        found = m_entries.end() - 1;  // past the last entry: only a held last frame answers
    }
    auto* item = static_cast<CClipItem*>(found->item);
    if (Frame(position) < Frame(found->position)) return {nullptr, 0};
    const uint32_t itemField = (Frame(position) - Frame(found->position)) | (position & 1);
    if (itemField >= item->Length() && !(item->Flags() & ZAR_CLIP_ITEM_HOLD_LAST)) return {nullptr, 0};
    return {item, itemField};
}

uint32_t CClipStream::Standard() const
{
    if (m_connection && m_connection->m_pShared && m_connection->m_pShared->Standard == 625) return 625;
    return 525;
}

bool CClipStream::In24FpsMode() const
{
    return m_connection && m_connection->m_pShared && m_connection->m_pShared->Fps24Mode == 1;
}

int32_t CClipStream::GetFieldNode(uint32_t position, ZAR_FIELD_LOCATION** node) const
{
    ZAR_FIELD_SPOT spot = Locate(position);
    if (!spot.item) return ZAR_E_DRIVER;
    return spot.item->GetFieldNode(spot.itemField, node);
}

uint32_t CClipStream::GetFieldSize(uint32_t position) const
{
    ZAR_FIELD_SPOT spot = Locate(position);
    if (spot.item) {
        // A held last frame answers for positions past the item's end.
        uint32_t field = spot.itemField;
        if (field >= spot.item->Length()) field = ((spot.item->Length() - 1) & ~1u) | (field & 1);
        const int32_t size = spot.item->GetFieldSize(field);
        return size > 0 ? uint32_t(size) : 0;
    }
    if (In24FpsMode()) return kUncompressedFieldSectors525;
    return BlackSectors();
}

bool CClipStream::LoadBlackField(uint32_t unit, uint32_t boardBlock) const
{
    uint32_t bytes = 0;
    const uint8_t* black = BlackFieldBuffer(Standard(), &bytes);
    if (!black || !m_connection) return false;
    ZAR_DISK_REQUEST request{};
    request.Operation = ZAR_DISK_OP_SDRAM_WRITE;
    request.TargetId = 255;
    request.BlockCount = BlackSectors();
    request.AccessMode = unit + 1;
    request.OwnsScsi = 1;
    request.ScsiStatus = 255;
    request.UserBuffer = UserAddress(black);
    request.UserBufferLength = bytes;
    request.SdramAddress = boardBlock * ZAR_JPEG_BLOCK_BYTES;
    request.JpegChannel = unit;
    DWORD returned = 0;
    return SendDeviceRequest(m_connection->m_hBoard, IOCTL_ZAR_DISK_REQUEST, &request, sizeof request, &request,
                             sizeof request, &returned, nullptr) != 0;
}

int32_t CClipStream::FieldToBoard(uint32_t position, uint32_t unit, uint32_t boardBlock) const
{
    ZAR_FIELD_SPOT spot = Locate(position);
    if (spot.item) {
        uint32_t field = spot.itemField;
        if (field >= spot.item->Length()) field = ((spot.item->Length() - 1) & ~1u) | (field & 1);
        return spot.item->FieldToBoard(field, boardBlock);
    }
    if (In24FpsMode()) return ZAR_E_DRIVER;
    return LoadBlackField(unit, boardBlock) ? ZAR_OK : ZAR_E_DRIVER;
}

int32_t CClipStream::ReadField(uint32_t position, void* buffer, uint32_t bytes) const
{
    ZAR_FIELD_SPOT spot = Locate(position);
    if (spot.item) {
        // A held last frame answers for positions past the item's end, as its size does.
        uint32_t field = spot.itemField;
        if (field >= spot.item->Length()) field = ((spot.item->Length() - 1) & ~1u) | (field & 1);
        return spot.item->ReadField(field, buffer, bytes);
    }
    uint32_t size = 0;
    const uint8_t* black = BlackFieldBuffer(Standard(), &size);
    if (!black || bytes < size) return ZAR_E_DRIVER;
    std::memcpy(buffer, black, size);
    return ZAR_OK;
}

// ---- still frames ----

int32_t CClipStream::ShowFrame(CBoardConnection* connection, uint32_t position, uint32_t unit, uint32_t fieldMode,
                               uint32_t stopFirst)
{
    if (unit > 1 || fieldMode > 2 || !connection) return ZAR_E_BAD_ARGUMENT;
    ZAR_CHANNEL_CONTEXT context(connection, unit);
    if (!context.QueryStatus()) return ZAR_E_DRIVER;
    uint32_t state = 0;
    context.StateWord(&state);
    if (stopFirst && state != 0 && uint32_t(state) != uint32_t(ZAR_VIDEO_HOLD)) {
        if (!context.IssueJpegCommand(ZAR_JPEG_CMD_INIT) || !context.QueryStatus()) return ZAR_E_DRIVER;
    }
    // The unit shows fields from its head of the play ring onwards.
    uint32_t head = 0;
    std::memcpy(&head, reinterpret_cast<const uint8_t*>(&context.Status()) + 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, SdramHead), 4);

    if (!IsEmpty()) {
        if (position & 1) return ZAR_E_DRIVER;
        uint32_t sectors[2] = {0, 0};
        uint32_t block = head;
        for (uint32_t p = 0; p < 2; ++p) {
            if ((p == 0 && fieldMode == 2) || (p == 1 && fieldMode == 1)) continue;
            const uint32_t field = position | p;
            if (!CZarFile::WaitFieldSyncMutex(connection->m_board)) return ZAR_E_DRIVER;
            sectors[p] = GetFieldSize(field);
            const int32_t result = FieldToBoard(field, unit, block % ZAR_JPEG_RING_BLOCKS);
            CZarFile::ReleaseFieldSyncMutex(connection->m_board);
            if (result != ZAR_OK) return result;
            block += sectors[p];
        }
        const uint32_t shown = fieldMode == 2 ? position | 1 : position;
        context.IssueJpegPlay(fieldMode, sectors[0], sectors[1], shown, stopFirst);
        return ZAR_OK;
    }
    if (In24FpsMode()) return ZAR_OK;
    if (!LoadBlackField(unit, head)) return ZAR_E_DRIVER;
    context.IssueJpegPlay(1, BlackSectors(), 0, position, stopFirst);
    return ZAR_OK;
}

// ---- cue ----

HANDLE CClipStream::TransferDoneEvent(uint32_t board, uint32_t index)
{
    if (board >= kMaxBoards || index > 1) return nullptr;
    TransferTables& t = Tables();
    EnterCriticalSection(&t.lock);
    HANDLE& event = t.done[board][index];
    if (!event) event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE result = event;
    LeaveCriticalSection(&t.lock);
    return result;
}

void CClipStream::EndTransfersOf(const CBoardConnection* connection, DWORD waitMs)
{
    // A close with no transfer ever cued makes no tables.
    if (!TransferTables::IfMade()) return;
    TransferTables& t = Tables();
    for (uint32_t board = 0; board < kMaxBoards; ++board)
        for (uint32_t index = 0; index < 2; ++index) {
            EnterCriticalSection(&t.lock);
            const bool owned = t.owner[board][index] == connection;
            HANDLE stop = owned ? t.stop[board][index] : nullptr;
            HANDLE done = owned ? t.done[board][index] : nullptr;
            if (owned) t.owner[board][index] = nullptr;
            LeaveCriticalSection(&t.lock);
            if (!done || WaitForSingleObject(done, 0) == WAIT_OBJECT_0) continue;
            SetEvent(stop);
            if (WaitForSingleObject(done, waitMs) != WAIT_OBJECT_0)
                OutputDebugStringA("ZarDll: a clip transfer did not end before its connection closed\n");
        }
}

void CClipStream::CloseTransferHandles(uint32_t board)
{
    if (board >= kMaxBoards || !TransferTables::IfMade()) return;
    TransferTables& t = Tables();
    EnterCriticalSection(&t.lock);
    for (uint32_t index = 0; index < 2; ++index) {
        for (HANDLE* h : {&t.done[board][index], &t.thread[board][index]}) {
            if (*h) CloseHandle(*h);
            *h = nullptr;
        }
        t.owner[board][index] = nullptr;
        t.stop[board][index] = nullptr;
    }
    LeaveCriticalSection(&t.lock);
}

HANDLE CClipStream::TransferThread(uint32_t board, uint32_t index)
{
    if (board >= kMaxBoards || index > 1) return nullptr;
    return Tables().thread[board][index];
}

int32_t CClipStream::Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& cue, uint32_t index, uint32_t render)
{
    if (!connection || index > 1 || connection->m_board >= kMaxBoards) return ZAR_E_BAD_ARGUMENT;
    HANDLE done = TransferDoneEvent(connection->m_board, index);
    if (!done) return ZAR_E_DRIVER;
    ResetEvent(done);

    // Codec 0 both records and plays: a play cued on it while it records
    // takes it (its transfer thread stops the unit), which ends that
    // recording, whoever made it. The cue still goes on, and says so. A
    // render leaves the record channel alone unless its target needs it.
    bool takesRecording = false;
    if (index == 0 && render == 0) {
        ZAR_CHANNEL_CONTEXT record(connection, 10);
        uint32_t state = 0;
        takesRecording = record.QueryStatus() && record.StateWord(&state) && state == uint32_t(ZAR_VIDEO_RECORD);
    }
    auto* params = new (std::nothrow) ZAR_TRANSFER_PARAMS{connection, this, index, cue, {}};
    if (!params) {
        SetEvent(done);
        return ZAR_E_NO_MEMORY;
    }
    if (cue.Mode == ZAR_CUE_MODE_FIRST_FRAME) {
        RunPlayTransfer(params);  // loads the first frame and ends; frees the block
        return ZAR_OK;
    }
    if (cue.Mode != ZAR_CUE_MODE_NORMAL && cue.Mode != ZAR_CUE_MODE_VARI) {
        delete params;
        SetEvent(done);
        return ZAR_E_BAD_ARGUMENT;
    }
    auto ready = std::make_shared<CTransferReady>();
    params->ready = ready;
    HANDLE thread = ready->Get() ? CreateLibraryThread(
                                       [](LPVOID p) -> DWORD {
                                           auto* transfer = static_cast<ZAR_TRANSFER_PARAMS*>(p);
                                           // Vari-play (mode 5) keeps a ring of fields about the
                                           // shown one instead of a queue ahead of it.
                                           if (transfer->cue.Mode == ZAR_CUE_MODE_VARI) RunVariPlayTransfer(transfer);
                                           else RunPlayTransfer(transfer);
                                           return 0;
                                       },
                                       params, CREATE_SUSPENDED)
                                 : nullptr;
    if (!thread) {
        delete params;
        SetEvent(done);
        return ZAR_E_DRIVER;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    TransferTables& t = Tables();
    EnterCriticalSection(&t.lock);
    HANDLE& slot = t.thread[connection->m_board][index];
    if (slot) CloseHandle(slot);  // a thread of an earlier cue, long ended
    slot = thread;
    t.owner[connection->m_board][index] = connection;
    const bool ownStop = cue.StopEvent != 0 && cue.StopEvent != 0xFFFFFFFF;
    t.stop[connection->m_board][index] = ownStop ? reinterpret_cast<HANDLE>(uintptr_t(cue.StopEvent))
                                                              : PlayDefaultStopEvent();
    LeaveCriticalSection(&t.lock);
    ResumeThread(thread);
    // The thread sets the ready event once it queued the first fields, or as it ends.
    if (WaitForSingleObject(ready->Get(), kCueWaitMs) != WAIT_OBJECT_0) return ZAR_E_DRIVER;
    // A thread that ended before its first fields were up: the cue failed.
    if (const int32_t failure = ready->failure.load(); failure != ZAR_OK) return failure;
    return takesRecording ? int32_t(ZAR_E_RECORDING_TAKEN) : int32_t(ZAR_OK);
}
