// What the audio level, pan and equaliser effect streams keep for each
// board channel they feed (board x 8 + channel, eight channels a board), in
// tables the whole process shares: the channel's worker thread, its stop
// event, its ready event and its busy event. The three streams differ only
// in their tables and their effect kind; the streams run the workers and
// call these operations.
//
// 'm_tableLock' guards the creation of a slot's objects and the
// worker-thread word. A start hands the channel to a new worker and waits
// until the worker has written its first pass and said so through the
// ready event; that wait is bounded, so a worker that never gets there
// costs its caller an error, not its thread.
#pragma once

#include <cstdint>

#include "include/zardll.h"
#include "platform/win32/win32.h"

class CBoardConnection;

class CAudEffectChannels {
public:
    static constexpr uint32_t kChannelsPerBoard = 8;
    static constexpr DWORD kReadyWait = 5000;  // ms

    // Effect kind 10 (level), 11 (pan) or 12 (equaliser).
    explicit CAudEffectChannels(uint32_t effectKind, DWORD readyWait = kReadyWait);
    ~CAudEffectChannels();
    CAudEffectChannels(const CAudEffectChannels&) = delete;
    CAudEffectChannels& operator=(const CAudEffectChannels&) = delete;

    uint32_t EffectKind() const { return m_effectKind; }
    uint32_t ChannelCount() const { return kChannelsPerBoard; }

    // Made at the first use: a manual-reset event, signalled, unnamed.
    // Null for a board or channel out of range.
    HANDLE BusyEvent(uint32_t board, uint32_t channel);
    HANDLE WorkerThread(uint32_t board, uint32_t channel);
    void StoreWorkerThread(uint32_t board, uint32_t channel, HANDLE thread);
    // Manual reset; set tells the channel's worker to halt the channel and end.
    HANDLE StopEvent(uint32_t board, uint32_t channel);
    // Manual reset; set by the worker once its first pass is on the board.
    HANDLE ReadyEvent(uint32_t board, uint32_t channel);

    // Resets the stop and ready events, resumes the stored worker and waits
    // for it to be ready, at most the wait given at construction. ZAR_OK
    // once it is; ZAR_E_DRIVER when it was not ready in time (with one debug
    // line saying which channel; the worker is then told to stop), or for a
    // channel out of range or without a stored worker.
    int32_t Start(uint32_t board, uint32_t channel);
    // The worker's word that its first pass is written.
    void SignalReady(uint32_t board, uint32_t channel);
    // Sets the channel's stop event.
    void Stop(uint32_t board, uint32_t channel);

private:
    struct Slot {
        HANDLE worker = nullptr;
        HANDLE stop = nullptr;
        HANDLE ready = nullptr;
        HANDLE busy = nullptr;
    };
    // The slot with its events and lock made; null out of range or when
    // they cannot be made.
    Slot* SlotOf(uint32_t board, uint32_t channel);

    uint32_t m_effectKind;
    DWORD m_readyWait;
    CRITICAL_SECTION m_tableLock;  // guards the slots' events and workers as they are made and stored; no wait or request while held
    Slot m_slots[ZAR_DLL_MAX_BOARDS * kChannelsPerBoard];
};

// The three streams' tables.
CAudEffectChannels& AudLevelEffectChannels();
CAudEffectChannels& AudPanEffectChannels();
CAudEffectChannels& AudEqEffectChannels();

// The play command the three share: a zeroed 32-byte audio-effect play
// command to the board. False when the request fails.
bool SendAudioEffectPlayCommand(CBoardConnection& connection);
