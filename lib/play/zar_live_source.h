// The live source: a board that plays another process's frame ring as an
// endless clip. It builds the clip item over the ring and a clip stream for
// it, cues them looping, and keeps a thread that cues them again whenever
// the board stops playing. Its sound comes from another process's
// shared-memory WAVE ring, read through the sync object's alignment so that
// it goes with the pictures the board plays. A board connection holds at
// most one, and the live source of a board is found through any connection
// of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"
#include "zar_audio_obj_mem_file.h"
#include "zar_connection.h"
#include "zar_live_source_record.h"
#include "zar_live_source_sync.h"

class CAudioItem;
class CAudioStream;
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
    // The audio item's settings: ZAR_LIVE_AUDIO_..., each taking the words
    // of the audio modify block that follows (ZAR_AUDIO_MODIFY's layout).
    uint32_t AudioFlags;
    uint8_t Reserved36[22];
    uint32_t AudioWord58;    // reverse, 0 or 1, with ZAR_LIVE_AUDIO_WORD58
    uint32_t AudioWord62;    // quality, 0 to 2, with ZAR_LIVE_AUDIO_WORD62
    uint8_t Reserved66[12];
    uint32_t AudioValues[2]; // filter context and callback, with ZAR_LIVE_AUDIO_VALUES
    uint16_t Flags;          // ZAR_LIVE_...
    uint8_t Reserved88[2];
};
#pragma pack(pop)
static_assert(sizeof(ZAR_LIVE_SOURCE_ENABLE) == 90);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, Channel) == 20);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioWord58) == 58);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioValues) == 78);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, Flags) == 86);
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioWord58) - 36 == offsetof(ZAR_AUDIO_MODIFY, Reverse));
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioWord62) - 36 == offsetof(ZAR_AUDIO_MODIFY, Quality));
static_assert(offsetof(ZAR_LIVE_SOURCE_ENABLE, AudioValues) - 36 == offsetof(ZAR_AUDIO_MODIFY, FilterContext));

enum : uint32_t {
    ZAR_LIVE_AUDIO_WORD58 = ZAR_AUDIO_MODIFY_REVERSE,
    ZAR_LIVE_AUDIO_WORD62 = ZAR_AUDIO_MODIFY_QUALITY,
    ZAR_LIVE_AUDIO_VALUES = ZAR_AUDIO_MODIFY_FILTER,
};
static_assert(ZAR_LIVE_AUDIO_WORD58 == 16 && ZAR_LIVE_AUDIO_WORD62 == 32 && ZAR_LIVE_AUDIO_VALUES == 0x100);
enum : uint16_t {
    ZAR_LIVE_NO_AUDIO_PREPARE = 1,  // leaves out the board's audio set-up
    ZAR_LIVE_NO_AUDIO = 2,
};

class CSysLiveSource : public CConnectionAttachment, private CAudioLiveAlignment {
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
    // Track controls, codec output and source for the live sound.
    bool PrepareBoardAudio(const uint32_t tracks[2], uint32_t count);
    // Every live audio read goes through the sync object's alignment.
    bool AlignRead(uint64_t writer, uint32_t ringFrames, uint32_t rate, uint64_t* position,
                   uint32_t frames) override;
    // Lets go of the audio streams and items (after the play has stopped).
    void ReleaseAudio();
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
    // The audio part: one item and stream a used track, this object holding
    // a reference on each; the items' sources read through AlignRead.
    CAudioItem* m_audioItems[2] = {};
    CAudioStream* m_audioStreams[2] = {};
    ZAR_LIVE_RING_HEADER* m_ring = nullptr;  // the video ring's header, for the alignment
    HANDLE m_running = nullptr;
    HANDLE m_stopRequest = nullptr;
    HANDLE m_stopped = nullptr;
    HANDLE m_thread = nullptr;
    HANDLE m_threadLeft = nullptr;  // set once the keep-alive thread has left the library's code
    HANDLE m_threadStop = nullptr;
};
