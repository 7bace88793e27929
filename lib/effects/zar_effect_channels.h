// What the node-fed effect streams keep for each board channel they feed,
// in tables the whole process shares, one table a stream class (board x
// channels a board + channel): the channel's worker thread, its stop event,
// its ready event and its done event. The streams run the workers and call
// these operations; the transport waits on the done events.
//
// 'm_tableLock' guards the creation of a slot's objects and the
// worker-thread word. A start hands the channel to a new worker and waits
// until the worker has written its first pass and said so through the
// ready event; that wait is bounded, so a worker that never gets there
// costs its caller an error, not its thread.
#pragma once

#include <cstdint>
#include <vector>

#include "include/zardll.h"
#include "platform/win32/win32.h"

class CBoardConnection;

class CEffectChannels {
public:
    static constexpr DWORD kReadyWait = 5000;  // ms

    // streamId: the id the class's end-of-play packets carry on its channel
    // 0 (10 level, 11 pan, 12 equaliser, 5 mixer, ...); channelsPerBoard: 8 for the audio
    // tracks, 2 for the mixer, 1 for most.
    CEffectChannels(uint32_t streamId, uint32_t channelsPerBoard, DWORD readyWait = kReadyWait);
    ~CEffectChannels();
    CEffectChannels(const CEffectChannels&) = delete;
    CEffectChannels& operator=(const CEffectChannels&) = delete;

    uint32_t StreamId() const { return m_streamId; }
    uint32_t ChannelCount() const { return m_channelsPerBoard; }

    // Made at the first use: a manual-reset event, signalled, unnamed; reset
    // while a worker runs. Null for a board or channel out of range.
    HANDLE DoneEvent(uint32_t board, uint32_t channel);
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

    // Closes a board's events and worker-thread handles in every class's
    // table, once no worker plays on it; the next use makes new ones. For
    // a test program, whose machine (and with it the process's handles) is
    // replaced under the library between tests.
    static void CloseBoardHandles(uint32_t board);

private:
    struct Slot {
        HANDLE worker = nullptr;
        HANDLE stop = nullptr;
        HANDLE ready = nullptr;
        HANDLE done = nullptr;
    };
    // The slot with its events made; null out of range or when they cannot be made.
    Slot* SlotOf(uint32_t board, uint32_t channel);

    uint32_t m_streamId;
    uint32_t m_channelsPerBoard;
    DWORD m_readyWait;
    CRITICAL_SECTION m_tableLock;  // guards the slots' events and workers as they are made and stored; no wait or request while held
    std::vector<Slot> m_slots;
};

// The tables of the stream classes.
CEffectChannels& AudLevelEffectChannels();
CEffectChannels& AudPanEffectChannels();
CEffectChannels& AudEqEffectChannels();
CEffectChannels& MixerEffectChannels();
CEffectChannels& MasterFadeEffectChannels();
CEffectChannels& ProcAmpEffectChannels();
CEffectChannels& PreviewBusEffectChannels();
CEffectChannels& M2RouteEffectChannels();

// The effect workers running in the process, of every class. Workers count
// themselves in and out from their own threads, so the count is atomic.
void CountEffectWorker(int32_t delta);
int32_t RunningEffectWorkers();

// The play command the audio effect streams share: a zeroed 32-byte
// audio-effect play command to the board. False when the request fails.
bool SendAudioEffectPlayCommand(CBoardConnection& connection);
