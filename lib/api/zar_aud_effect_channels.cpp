// The per-channel tables of the audio effect streams.

#include "zar_aud_effect_channels.h"

#include <string>

#include "include/zarkd.h"
#include "zar_connection.h"

// Every slot handle starts null through the Slot member initialisers, and the lock exists before
// any slot is touched. readyWait is the millisecond bound that Start waits.
CAudEffectChannels::CAudEffectChannels(uint32_t effectKind, DWORD readyWait)
    : m_effectKind(effectKind), m_readyWait(readyWait)
{
    InitializeCriticalSection(&m_tableLock);
}

// Only the three events that were actually created are closed here; the stored worker handle is
// left as it is.
CAudEffectChannels::~CAudEffectChannels()
{
    for (Slot& slot : m_slots)
        for (HANDLE h : {slot.stop, slot.ready, slot.busy})
            if (h) CloseHandle(h);
    DeleteCriticalSection(&m_tableLock);
}

// The range check runs before the lock is taken. The index is board × 8 + channel, so board 2,
// channel 3 is slot 19. Events are made under the lock so that two callers cannot both create the
// same one. If a creation fails, the events already made are kept and a later call retries the
// missing ones.
CAudEffectChannels::Slot* CAudEffectChannels::SlotOf(uint32_t board, uint32_t channel)
{
    if (board >= ZAR_DLL_MAX_BOARDS || channel >= kChannelsPerBoard) return nullptr;
    Slot& slot = m_slots[board * kChannelsPerBoard + channel];
    EnterCriticalSection(&m_tableLock);
    if (!slot.stop) slot.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!slot.ready) slot.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!slot.busy) slot.busy = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const bool made = slot.stop && slot.ready && slot.busy;
    LeaveCriticalSection(&m_tableLock);
    return made ? &slot : nullptr;
}

HANDLE CAudEffectChannels::BusyEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->busy : nullptr;
}

HANDLE CAudEffectChannels::StopEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->stop : nullptr;
}

HANDLE CAudEffectChannels::ReadyEvent(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    return slot ? slot->ready : nullptr;
}

HANDLE CAudEffectChannels::WorkerThread(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return nullptr;
    // The worker is read under the lock because StoreWorkerThread writes it from other threads.
    EnterCriticalSection(&m_tableLock);
    HANDLE worker = slot->worker;
    LeaveCriticalSection(&m_tableLock);
    return worker;
}

void CAudEffectChannels::StoreWorkerThread(uint32_t board, uint32_t channel, HANDLE thread)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return;
    EnterCriticalSection(&m_tableLock);
    slot->worker = thread;
    LeaveCriticalSection(&m_tableLock);
}

int32_t CAudEffectChannels::Start(uint32_t board, uint32_t channel)
{
    Slot* slot = SlotOf(board, channel);
    if (!slot) return ZAR_E_DRIVER;
    HANDLE worker = WorkerThread(board, channel);
    if (!worker) return ZAR_E_DRIVER;
    // Both events are reset before the worker resumes, so a stop or ready left over from an
    // earlier run cannot end the new worker or satisfy the wait at once. ResumeThread only starts
    // the thread if it was stored suspended.
    ResetEvent(slot->stop);
    ResetEvent(slot->ready);
    ResumeThread(worker);
    // A worker that never gets its first pass out must not hang the caller.
    if (WaitForSingleObject(slot->ready, m_readyWait) == WAIT_OBJECT_0) return ZAR_OK;
    // Setting stop on a timeout makes a worker that reaches its first pass late end instead of
    // running unseen.
    SetEvent(slot->stop);
    OutputDebugStringA(("audio effect " + std::to_string(m_effectKind) + ", board " + std::to_string(board) +
                        " channel " + std::to_string(channel) + ": the channel's worker was not ready within " +
                        std::to_string(m_readyWait) + " ms\n")
                           .c_str());
    return ZAR_E_DRIVER;
}

void CAudEffectChannels::SignalReady(uint32_t board, uint32_t channel)
{
    if (HANDLE ready = ReadyEvent(board, channel)) SetEvent(ready);
}

void CAudEffectChannels::Stop(uint32_t board, uint32_t channel)
{
    if (HANDLE stop = StopEvent(board, channel)) SetEvent(stop);
}

CAudEffectChannels& AudLevelEffectChannels()
{
    // The three tables differ only in effect kind (10, 11, 12); each uses the default 5000 ms
    // ready wait.
    static auto* channels = new CAudEffectChannels(10);  // lives as the process does: never torn down at exit
    return *channels;
}

CAudEffectChannels& AudPanEffectChannels()
{
    static auto* channels = new CAudEffectChannels(11);  // lives as the process does: never torn down at exit
    return *channels;
}

CAudEffectChannels& AudEqEffectChannels()
{
    static auto* channels = new CAudEffectChannels(12);  // lives as the process does: never torn down at exit
    return *channels;
}

bool SendAudioEffectPlayCommand(CBoardConnection& connection)
{
    // The one zeroed buffer serves as both input and output; only the request's success is
    // returned, and the bytes returned are not read.
    uint8_t command[32] = {};
    DWORD returned = 0;
    return SendDeviceRequest(connection.m_hBoard, IOCTL_ZAR_AUDFX_PLAY_COMMAND, command, sizeof command, command,
                             sizeof command, &returned, nullptr) != FALSE;
}
