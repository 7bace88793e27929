// The per-channel tables of the node-fed effect streams.

#include "zar_effect_channels.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "include/zarkd.h"
#include "zar_connection.h"
#include "zar_kept_until_unload.h"

namespace {

// Every class's table, for CloseBoardHandles; kept until the unload.
std::mutex& TablesLock()
{
    static std::mutex* lock = KeptUntilUnload(new std::mutex);
    return *lock;
}
std::vector<CEffectChannels*>& Tables()
{
    static auto* tables = KeptUntilUnload(new std::vector<CEffectChannels*>);
    return *tables;
}

}  // namespace

// Slots are indexed board x channelsPerBoard + channel: with 8 channels a board, board 2 channel 3
// is slot 19. No events are made here; SlotOf makes them on first use. The table joins the
// registry under TablesLock so that CloseBoardHandles can reach it.
CEffectChannels::CEffectChannels(uint32_t streamId, uint32_t channelsPerBoard, DWORD readyWait)
    : m_streamId(streamId),
      m_channelsPerBoard(channelsPerBoard),
      m_readyWait(readyWait),
      m_slots(size_t(ZAR_DLL_MAX_BOARDS) * channelsPerBoard)
{
    InitializeCriticalSection(&m_tableLock);
    std::lock_guard guard(TablesLock());
    Tables().push_back(this);
}

CEffectChannels::~CEffectChannels()
{
    {
        std::lock_guard guard(TablesLock());
        std::vector<CEffectChannels*>& tables = Tables();
        // Erase-remove takes out every entry for this table, so CloseBoardHandles never walks a
        // destroyed table.
        tables.erase(std::remove(tables.begin(), tables.end(), this), tables.end());
    }
    // Only events that were actually made are closed; slots never used still hold null.
    for (Slot& slot : m_slots)
        for (HANDLE h : {slot.stop, slot.ready, slot.done})
            if (h) CloseHandle(h);
    DeleteCriticalSection(&m_tableLock);
}

CEffectChannels::Slot* CEffectChannels::SlotOf(uint32_t board, uint32_t channel)
{
    // The range is checked before indexing, so a bad board or channel gets null rather than a read
    // past m_slots.
    if (board >= ZAR_DLL_MAX_BOARDS || channel >= m_channelsPerBoard) return nullptr;
    Slot& slot = m_slots[board * m_channelsPerBoard + channel];
    EnterCriticalSection(&m_tableLock);
    // Each event is made at most once, under the lock, so concurrent callers do not create
    // duplicates. Done starts signalled, so a wait on a channel with no worker returns at once.
    if (!slot.stop) slot.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!slot.ready) slot.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!slot.done) slot.done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // When one creation fails, the events already made stay stored, and a later call retries only
    // the missing ones.
    const bool made = slot.stop && slot.ready && slot.done;
    LeaveCriticalSection(&m_tableLock);
    return made ? &slot : nullptr;
}

HANDLE CEffectChannels::DoneEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->done : nullptr;
}

HANDLE CEffectChannels::StopEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->stop : nullptr;
}

HANDLE CEffectChannels::ReadyEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->ready : nullptr;
}

HANDLE CEffectChannels::WorkerThread(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return nullptr;
    // The worker word is read under the lock because StoreWorkerThread and CloseBoardHandles write
    // it from other threads.
    EnterCriticalSection(&m_tableLock);
    HANDLE worker = slot->worker;
    LeaveCriticalSection(&m_tableLock);
    return worker;
}

void CEffectChannels::StoreWorkerThread(uint32_t board, uint32_t channel, HANDLE thread)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return;
    EnterCriticalSection(&m_tableLock);
    slot->worker = thread;
    LeaveCriticalSection(&m_tableLock);
}

int32_t CEffectChannels::Start(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return ZAR_E_DRIVER;
    HANDLE worker = WorkerThread(board, channel);
    // A channel whose worker was never stored, or was cleared by CloseBoardHandles, fails here.
    if (!worker) return ZAR_E_DRIVER;
    // Both events are reset before the resume. Otherwise a stop left from an earlier run would end
    // the new worker, or a stale ready would end the wait early.
    ResetEvent(slot->stop);
    ResetEvent(slot->ready);
    ResumeThread(worker);
    // A worker that never gets its first pass out must not hang the caller.
    if (WaitForSingleObject(slot->ready, m_readyWait) == WAIT_OBJECT_0) return ZAR_OK;
    // On timeout the stop event is set, so a worker that gets going late is told to end.
    SetEvent(slot->stop);
    OutputDebugStringA(("effect stream " + std::to_string(m_streamId) + ", board " + std::to_string(board) +
                        " channel " + std::to_string(channel) + ": the channel's worker was not ready within " +
                        std::to_string(m_readyWait) + " ms\n")
                           .c_str());
    return ZAR_E_DRIVER;
}

void CEffectChannels::SignalReady(uint32_t board, uint32_t channel)
{
    if (HANDLE ready = ReadyEvent(board, channel)) SetEvent(ready);
}

void CEffectChannels::Stop(uint32_t board, uint32_t channel)
{
    if (HANDLE stop = StopEvent(board, channel)) SetEvent(stop);
}

void CEffectChannels::CloseBoardHandles(uint32_t board)
{
    if (board >= ZAR_DLL_MAX_BOARDS) return;
    // Holding TablesLock keeps every table in the registry while it is walked. Each table's own
    // lock then keeps SlotOf from making events into a slot while that slot is cleared.
    std::lock_guard guard(TablesLock());
    for (CEffectChannels* table : Tables()) {
        EnterCriticalSection(&table->m_tableLock);
        for (uint32_t channel = 0; channel < table->m_channelsPerBoard; ++channel) {
            Slot& slot = table->m_slots[board * table->m_channelsPerBoard + channel];
            // The worker handle is closed and nulled along with the events. The next SlotOf then
            // makes fresh events, and Start gives ZAR_E_DRIVER until a new worker is stored.
            for (HANDLE* h : {&slot.worker, &slot.stop, &slot.ready, &slot.done}) {
                if (*h) CloseHandle(*h);
                *h = nullptr;
            }
        }
        LeaveCriticalSection(&table->m_tableLock);
    }
}

namespace {

// A class's table is kept until the library unloads: never torn down at
// exit, as a worker may still be leaving.
CEffectChannels& Table(CEffectChannels*& table, uint32_t streamId, uint32_t channelsPerBoard)
{
    // This runs only from the function-local static initialiser in each accessor, so each class's
    // table is made once, even when threads call the accessor at the same time.
    if (!table) table = KeptUntilUnload(new CEffectChannels(streamId, channelsPerBoard));
    return *table;
}

// There is one count for all classes; CountEffectWorker adds the signed delta.
std::atomic<int32_t> g_runningWorkers{0};

}  // namespace

// Each accessor has its own table. For example, MixerEffectChannels() makes one with stream id 5
// and 2 channels a board on its first call, then returns that table every time.
#define ZAR_EFFECT_CHANNELS(name, streamId, channels)              \
    CEffectChannels& name()                                        \
    {                                                              \
        static CEffectChannels* table = nullptr;                   \
        static CEffectChannels& made = Table(table, streamId, channels); \
        return made;                                               \
    }
ZAR_EFFECT_CHANNELS(AudLevelEffectChannels, 10, 8)
ZAR_EFFECT_CHANNELS(AudPanEffectChannels, 11, 8)
ZAR_EFFECT_CHANNELS(AudEqEffectChannels, 12, 8)
ZAR_EFFECT_CHANNELS(MixerEffectChannels, 5, 2)
ZAR_EFFECT_CHANNELS(MasterFadeEffectChannels, 7, 1)
ZAR_EFFECT_CHANNELS(ProcAmpEffectChannels, 9, 2)
ZAR_EFFECT_CHANNELS(PreviewBusEffectChannels, 14, 1)
ZAR_EFFECT_CHANNELS(M2RouteEffectChannels, 15, 1)
#undef ZAR_EFFECT_CHANNELS

void CountEffectWorker(int32_t delta) { g_runningWorkers.fetch_add(delta); }

int32_t RunningEffectWorkers() { return g_runningWorkers.load(); }

bool SendAudioEffectPlayCommand(CBoardConnection& connection)
{
    uint8_t command[32] = {};
    DWORD returned = 0;
    // The zeroed buffer is both input and output. Only the success of the request is returned; the
    // reply bytes and the returned count are ignored.
    return SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_AUDFX_PLAY_COMMAND, command, sizeof command, command,
                             sizeof command, &returned, nullptr) != FALSE;
}
