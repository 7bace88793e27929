// The audio server: one per board and process, built at the board's first
// open. It streams up to eight audio streams of a cued group to the board's
// direct audio service through a small ring of host buffers, one filler
// thread per active track and a status thread that turns the driver's
// notifications into exception packets and the end of play.
//
// States: 0 idle -> (Cue) 1 prepared -> (Prime) 2 primed -> (Start)
// 3 playing -> (end, Stop) 4 stopping -> (the status thread's clean-up) 0.
#pragma once

#include <cstdint>

#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

class CAudioStream;
class CBoardConnection;

class CAudioServer {
public:
    enum : uint32_t { kIdle = 0, kPrepared = 1, kPrimed = 2, kPlaying = 3, kStopping = 4 };
    static constexpr uint32_t kTracks = 8;

    explicit CAudioServer(CBoardConnection* board);
    ~CAudioServer();
    CAudioServer(const CAudioServer&) = delete;
    CAudioServer& operator=(const CAudioServer&) = delete;

    // The board's audio lock for a group whose upper tracks (4-7) are
    // 'upperTracks'; the driver's result word (0: not granted).
    uint32_t AcquireAudioLock(CAudioStream* const upperTracks[4], DWORD timeoutMs, bool exclusive);
    void ReleaseAudioLock();

    // Prepares the tracks of a cue (streams by track, null for none); 0, or
    // -1 when the driver refused the preparation (the server is stopped).
    int32_t Cue(CAudioStream* const streams[kTracks], const ZAR_CUE_STREAMS& cue, bool primeAtOnce);
    int32_t Prime();
    int32_t Start(const ZAR_AUDIO_PLAY_COMMAND& command);
    int32_t Stop(bool wait);
    int32_t SetSpeed(double speed, uint32_t rampMs);
    // The 14-byte time record: status, whole frames, 16-bit fraction, the
    // driver's last word.
    void GetPosition(uint8_t time[14]);
    uint32_t IsTrackBusy(uint32_t kind, uint32_t track) const;

    uint32_t State() const;
    // Reset at a cue, set once the server has cleaned up: the event the
    // transport registers under the group.
    HANDLE IdleEvent() const;
    // The stop event of the group the server serves (0: the default group).
    uint32_t GroupKey() const;
    void SetGroupKey(uint32_t key);
};

// The server of a board opened in this process, or null.
CAudioServer* ZarAudioServer(uint32_t board);
