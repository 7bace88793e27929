// The board's audio as the transport drives it: the audio streams of a
// cue request and the board's audio server. The transport reaches both
// only through this class, whose default forwards to the audio server of
// the board (none: the board plays no audio); tests put their own in its
// place.
#pragma once

#include <cstdint>

#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

class CAudioStream;
class CPlayStream;

class CTransportAudio {
public:
    virtual ~CTransportAudio() = default;

    // The audio stream a stream handle's object is, or null (another class).
    virtual CAudioStream* AudioStream(CPlayStream* stream) = 0;
    // False: the board has no audio server.
    virtual bool Present(uint32_t board) = 0;
    virtual uint32_t State(uint32_t board) = 0;
    virtual uint32_t GroupKey(uint32_t board) = 0;
    virtual void SetGroupKey(uint32_t board, uint32_t key) = 0;
    // The board's audio lock for a group; false when it was not granted.
    virtual bool Take(uint32_t board, CAudioStream* const upperTracks[4], DWORD timeoutMs) = 0;
    virtual void Release(uint32_t board) = 0;
    virtual int32_t Cue(uint32_t board, CAudioStream* const streams[8], const ZAR_CUE_STREAMS& request) = 0;
    virtual int32_t Prime(uint32_t board) = 0;
    virtual int32_t Start(uint32_t board, const ZAR_AUDIO_PLAY_COMMAND& command) = 0;
    virtual int32_t Stop(uint32_t board, bool wait) = 0;
    // -1 when the board has no audio server.
    virtual int32_t SetSpeed(uint32_t board, double speed, uint32_t rampMs) = 0;
    virtual void GetPosition(uint32_t board, uint8_t time[14]) = 0;
    virtual uint32_t IsTrackBusy(uint32_t board, uint32_t kind, uint32_t index) = 0;
    // Signalled once the server has cleaned up after play; null without a server.
    virtual HANDLE IdleEvent(uint32_t board) = 0;
};

CTransportAudio& TransportAudio();
// Puts another audio side in place (null: the board's own again).
void SetTransportAudio(CTransportAudio* audio);
