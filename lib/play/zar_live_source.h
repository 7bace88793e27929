// The live source: a board that plays another process's frame ring as an
// endless clip. It builds the clip item over the ring and a clip stream for
// it, cues them looping, and keeps a thread that cues them again whenever
// the board stops playing. A board connection holds at most one, and the
// live source of a board is found through any connection of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"
#include "zar_connection.h"
#include "zar_live_source_record.h"
#include "zar_live_source_sync.h"

class CClipItem;
class CClipStream;
struct ZAR_RECORD_ITEM;

#pragma pack(push, 1)
// ZarPlySysLiveSourceEnable.
struct ZAR_LIVE_SOURCE_ENABLE {
    uint32_t VideoRing;      // ANSI mapping name, not empty
    uint32_t AudioSource;    // ANSI mapping name, not empty when audio is used
    uint32_t Sync[3];        // as ZarPlySysLiveSourceSetSync
    uint32_t Channel;        // 0 or 1
    uint32_t FirstTrack;     // 0 to 7
    uint32_t SecondTrack;    // 0 to 7
    uint32_t AudioFlags;     // ZAR_LIVE_AUDIO_...
    uint8_t Reserved36[22];
    uint32_t AudioWord58;    // 0 or 1, with ZAR_LIVE_AUDIO_WORD58
    uint32_t AudioWord62;    // 0 to 2, with ZAR_LIVE_AUDIO_WORD62
    uint8_t Reserved66[12];
    uint32_t AudioValues[2]; // with ZAR_LIVE_AUDIO_VALUES
    uint16_t Flags;          // ZAR_LIVE_...
    uint8_t Reserved88[2];
};
#pragma pack(pop)
static_assert(sizeof(ZAR_LIVE_SOURCE_ENABLE) == 90);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, Channel) == 20);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioWord58) == 58);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioValues) == 78);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, Flags) == 86);

enum : uint32_t {
    ZAR_LIVE_AUDIO_WORD58 = 16,
    ZAR_LIVE_AUDIO_WORD62 = 32,
    ZAR_LIVE_AUDIO_VALUES = 0x100,
};
enum : uint16_t {
    ZAR_LIVE_NO_AUDIO_PREPARE = 1,  // leaves out the board's audio set-up
    ZAR_LIVE_NO_AUDIO = 2,
};

class CSysLiveSource : public CConnectionAttachment {
public:
    static constexpr DWORD kKeepAliveMs = 250;
    static constexpr DWORD kStopWaitMs = 1000;

    // The live source of this connection.
    static CSysLiveSource* Of(CBoardConnection* connection);
    // This connection's, else another connection's of the same board.
    static CSysLiveSource* Find(CBoardConnection* connection);

    // -1 when the board has a live source already; -2 for an out-of-range
    // record; -4 when it cannot be made; else the enabling's result (the
    // object is gone again when it fails).
    static int32_t Enable(CBoardConnection* connection, const void* record);
    // 0 when the board has none; -1 while a live recording runs.
    static int32_t Disable(CBoardConnection* connection);

    ~CSysLiveSource() override;

    ZAR_LIVE_SOURCE_STATUS Status() const { return m_sync.Status(); }
    void GetSync(uint32_t settings[3]) const { m_sync.GetSettings(settings); }
    void SetSync(const uint32_t settings[3]) { m_sync.SetSettings(settings); }
    // A record request on the board, before the record call looks at it:
    // 0 to go on, else the code the record call returns (-1 for a start
    // while a live recording runs).
    int32_t Record(const ZAR_RECORD_ITEM& request);
    // Records the fields this live source plays into the request's target
    // on a thread of 'connection': 0, or -1 when it does not start.
    int32_t StartRecording(CBoardConnection* connection, const ZAR_LIVE_RECORD_REQUEST& request)
    {
        return m_queue.StartRecording(connection, request);
    }
    bool Recording() const { return m_queue.Recording(); }
    // A board the live source drives reports the live recording.
    bool RecordStatus(ZAR_RECORD_STATUS* status) override
    {
        m_queue.FillRecordStatus(status);
        return true;
    }

    CSysLiveSourceSync& Sync() { return m_sync; }
    const ZAR_CUE_STREAMS& CueRequest() const { return m_cue; }

private:
    explicit CSysLiveSource(CBoardConnection* connection);
    int32_t Start(const ZAR_LIVE_SOURCE_ENABLE& record);
    int32_t StartVideo(const ZAR_LIVE_SOURCE_ENABLE& record);
    int32_t StartAudio(const ZAR_LIVE_SOURCE_ENABLE& record);
    int32_t Cue();
    bool BoardPlaying() const;
    void KeepAlive();
    static DWORD WINAPI KeepAliveThread(LPVOID parameter);
    // Stops the thread and the play and lets go of the streams and items.
    void Stop();

    CBoardConnection* m_connection;
    CSysLiveSourceSync m_sync;
    CSysLiveSourceRecord m_queue;
    ZAR_CUE_STREAMS m_cue{};
    uint32_t m_channel = 0;
    CClipItem* m_videoItem = nullptr;  // this object holds a reference on each
    CClipStream* m_videoStream = nullptr;
    HANDLE m_running = nullptr;
    HANDLE m_stopRequest = nullptr;
    HANDLE m_stopped = nullptr;
    HANDLE m_thread = nullptr;
    HANDLE m_threadLeft = nullptr;  // set once the keep-alive thread has left the library's code
    HANDLE m_threadStop = nullptr;
};
