// The audio scrub: one a board. While the user jogs a stopped play list,
// each scrub request names a position and the streams; a worker reads a
// short burst of every audio track there, fades its ends and hands the
// bursts to the board's one-shot audio player. Requests that arrive while
// a burst plays wait in one pending slot, where only the newest is kept.
#pragma once

#include <cstdint>
#include <memory>

#include "include/zardll.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

class CAudioStream;
class CBoardConnection;
class CEffectStream;

// What the scrub export hands over: the caller's record and the objects
// its handles name (none: null), each holding one reference while the
// request waits or plays.
struct ZAR_AUDIO_SCRUB_REQUEST {
    ZAR_SCRUB_STREAMS streams;
    CAudioStream* audio[8];
    CEffectStream* level[8];
    CEffectStream* pan[8];
    CEffectStream* eq[8];
};
static_assert(sizeof(ZAR_AUDIO_SCRUB_REQUEST) == 320);

// The board as the scrub reaches it: its driver, its shared record and its
// one-shot play event. The scrub's own is a private connection of the
// board; tests put another in its place.
class CAudioScrubDevice {
public:
    virtual ~CAudioScrubDevice() = default;
    // One board-driver request; false when it failed.
    virtual bool Send(uint32_t code, void* in, DWORD inLength, void* out, DWORD outLength) = 0;
    virtual ZAR_BOARD_SHARED* Shared() = 0;
    // The connection the track effects show their frame on (may be null).
    virtual CBoardConnection* Connection() = 0;
    // The event the driver sets at the end of a one-shot play (manual reset).
    virtual HANDLE OneShotEvent() = 0;
};
// The device over a private connection of 'board'.
std::unique_ptr<CAudioScrubDevice> ZarOpenScrubDevice(uint32_t board);

class CAudioScrub {
public:
    // How long the worker asks for the board's audio lock. The lock is
    // asked once and not waited for: while the audio server or a recording
    // holds it the burst is dropped, and a jog's next request comes soon.
    static constexpr uint32_t kLockTimeoutMs = 0;
    // How long a burst may take to play before it is abandoned.
    static constexpr DWORD kBurstWaitMs = 5000;
    // Samples of each fade at a burst's ends.
    static constexpr uint32_t kFadeSamples = 70;

    explicit CAudioScrub(std::unique_ptr<CAudioScrubDevice> device);
    ~CAudioScrub();
    CAudioScrub(const CAudioScrub&) = delete;
    CAudioScrub& operator=(const CAudioScrub&) = delete;

    // Takes one reference on every object the request names and puts it in
    // the pending slot, dropping the one it replaces; starts the worker
    // when none runs. False when the worker could not be started (the
    // request is then not kept).
    bool Post(const ZAR_AUDIO_SCRUB_REQUEST& request);
    // Ends the worker; with 'wait' until it has left (bounded). False when
    // it still ran after the wait.
    bool Stop(bool wait);
    // The worker runs and has not been told to stop.
    bool IsBusy() const;

    // A burst's samples: rate x ms / 1000 rounded, at least 16, even. The
    // play buffer is sized 16 samples longer and the burst fills it from
    // the start of its first half on.
    static uint32_t BurstSamples(uint32_t rate, uint32_t milliseconds);
    // Fades the first and last 70 samples in from and out to silence; a
    // burst shorter than 70 is left as it is.
    static void FadeEdges(int16_t* samples, uint32_t count);

private:
    struct State;
    static DWORD WINAPI WorkerMain(LPVOID parameter);
    bool StopHeld(bool wait);

    mutable CRITICAL_SECTION m_control;  // the worker handles below
    std::shared_ptr<State> m_state;  // shared with the worker, which may outlive a bounded stop
    HANDLE m_worker = nullptr;
    HANDLE m_workerLeft = nullptr;  // set once the worker has left the library's code
};

// The scrub of a board opened in this process, or null. Built at the
// board's first open, once the board's audio events exist, and deleted
// when the library lets the board go.
CAudioScrub* ZarAudioScrub(uint32_t board);
void ZarCreateAudioScrub(uint32_t board);
void ZarDeleteAudioScrub(uint32_t board);

// The helpers the scrub shares with the transport: the play DMA size kept
// in the shared record and sent, and the four track masks of a scrub
// record (audio, level, pan, equaliser) kept and sent.
void ZarSetAudioDmaSize(CAudioScrubDevice& device, uint32_t value);
void ZarSetActiveTracks(CAudioScrubDevice& device, const ZAR_SCRUB_STREAMS& request);
