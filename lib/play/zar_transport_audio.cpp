// The transport's audio side over the boards' audio servers.

#include "zar_transport_audio.h"

#include <cstring>

#include "zar_audio_server.h"

#include "zar_audio_stream.h"

namespace {

// Each method looks the board's audio server up again on every call, so a server that comes or
// goes between calls is followed. Without one, the reads give neutral values (kIdle, key 0, not
// busy, null event, a zeroed time), Stop gives ZAR_OK, Take gives false, and Cue, Prime, Start and
// SetSpeed give ZAR_E_DRIVER.
class CBoardAudio final : public CTransportAudio {
public:
    CAudioStream* AudioStream(CPlayStream* stream) override
    {
        return dynamic_cast<CAudioStream*>(stream);
    }
    bool Present(uint32_t board) override { return ZarAudioServer(board) != nullptr; }
    uint32_t State(uint32_t board) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->State() : CAudioServer::kIdle;
    }
    uint32_t GroupKey(uint32_t board) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->GroupKey() : 0;
    }
    void SetGroupKey(uint32_t board, uint32_t key) override
    {
        if (CAudioServer* s = ZarAudioServer(board)) s->SetGroupKey(key);
    }
    bool Take(uint32_t board, CAudioStream* const upperTracks[4], DWORD timeoutMs) override
    {
        CAudioServer* s = ZarAudioServer(board);
        // The lock counts as granted only when AcquireAudioLock returns nonzero.
        return s && s->AcquireAudioLock(upperTracks, timeoutMs, false) != 0;
    }
    void Release(uint32_t board) override
    {
        if (CAudioServer* s = ZarAudioServer(board)) s->ReleaseAudioLock();
    }
    int32_t Cue(uint32_t board, CAudioStream* const streams[8], const ZAR_CUE_STREAMS& request) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->Cue(streams, request, false) : ZAR_E_DRIVER;
    }
    int32_t Prime(uint32_t board) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->Prime() : ZAR_E_DRIVER;
    }
    int32_t Start(uint32_t board, const ZAR_AUDIO_PLAY_COMMAND& command) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->Start(command) : ZAR_E_DRIVER;
    }
    int32_t Stop(uint32_t board, bool wait) override
    {
        CAudioServer* s = ZarAudioServer(board);
        // With no server, nothing on the board can be playing audio, so there is nothing to stop
        // and the stop reports success.
        return s ? s->Stop(wait) : ZAR_OK;
    }
    int32_t SetSpeed(uint32_t board, double speed, uint32_t rampMs) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->SetSpeed(speed, rampMs) : ZAR_E_DRIVER;
    }
    void GetPosition(uint32_t board, uint8_t time[14]) override
    {
        if (CAudioServer* s = ZarAudioServer(board))
            s->GetPosition(time);
        else
            std::memset(time, 0, 14);
    }
    uint32_t IsTrackBusy(uint32_t board, uint32_t kind, uint32_t index) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->IsTrackBusy(kind, index) : 0;
    }
    HANDLE IdleEvent(uint32_t board) override
    {
        CAudioServer* s = ZarAudioServer(board);
        return s ? s->IdleEvent() : nullptr;
    }
};

// The default audio side is a static object, so the fallback never has to be created or freed.
CBoardAudio boardAudio;
CTransportAudio* current = &boardAudio;

}  // namespace

CTransportAudio& TransportAudio() { return *current; }
// The object passed in is only pointed to, never deleted here. The caller keeps it alive for as
// long as it is in place.
void SetTransportAudio(CTransportAudio* audio) { current = audio ? audio : &boardAudio; }
