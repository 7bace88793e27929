// The audio server: one per board and process, built at the board's first
// open. It streams up to eight audio streams of a cued group to the board's
// direct audio service through a small ring of host buffers, one filler
// thread per active track and a status thread that turns the driver's
// notifications into exception packets and the end of play.
//
// States: 0 idle -> (Cue) 1 prepared -> (Prime) 2 primed -> (Start)
// 3 playing -> (end, Stop) 4 stopping -> (the status thread's clean-up) 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "include/zarkd_audio.h"
#include "include/zarply.h"
#include "platform/win32/win32.h"

class CAudioStream;
class CBoardConnection;

// The block the server shares with the board driver (1,152 bytes, handles
// and positions as 32- and 64-bit words). The driver sets a source's event
// and writes the slot codes when the play moves into a slot; the fillers
// derive from the codes the position each slot is to hold, fill it and
// mark it valid for their source.
#pragma pack(push, 4)
struct ZAR_AUDIO_EXCHANGE {
    uint32_t SourceEvent[8];        // auto reset, one per active track in active-track order
    uint32_t DoneEvent[8][8];       // [slot][source], manual reset: set once the slice holds its position
    int64_t Position[8];            // stream sample each slot is to hold; kUnused for none
    uint32_t Code[8];               // fill priority the driver writes: 6 next, 5, 4 further ahead, 3 now, 2, 1 behind
    int64_t Filled[8][8];           // [slot][source]: the position last filled
    uint32_t Valid[8][8];           // [slot][source]: the slice holds the slot's position
};
#pragma pack(pop)
static_assert(sizeof(ZAR_AUDIO_EXCHANGE) == ZAR_DSRV_CONTROL_BYTES);
static_assert(offsetof(ZAR_AUDIO_EXCHANGE, DoneEvent) == 32);
static_assert(offsetof(ZAR_AUDIO_EXCHANGE, Position) == 288);
static_assert(offsetof(ZAR_AUDIO_EXCHANGE, Code) == 352);
static_assert(offsetof(ZAR_AUDIO_EXCHANGE, Valid) == 896);

// The channel layout of a cue's tracks in the server's buffers.
struct ZAR_AUDIO_LAYOUT {
    uint32_t channels[2];           // per group (tracks 0-3, 4-7): 2 or 4 in the buffers
    uint32_t borrow[2];             // a scrub or vari cue widens a group to the other's 4
    // The buffer channel of a track within its group; -1 for a track not played.
    int32_t ChannelOf(uint32_t track) const;
};
// The layout for a track mask (bit n = track n has items). A group whose
// second pair (2-3, 6-7) plays carries 4 channels, so each track keeps its
// own place in the board's bank; a group with no track still carries two
// silent channels, as the board's first bank must.
ZAR_AUDIO_LAYOUT ZarAudioLayout(uint32_t mask, bool scrubOrVari);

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
    // Whether the server plays the audio of vari-play stream 'index' in vari mode.
    bool FollowsVariPlay(uint32_t index) const { return State() != kIdle && m_vari && (m_variPairing & (index + 1)); }
    uint32_t Rate() const { return m_rate; }
    // Reset at a cue, set once the server has cleaned up: the event the
    // transport registers under the group.
    HANDLE IdleEvent() const;
    // The stop event of the group the server serves (0: the default group).
    uint32_t GroupKey() const;
    void SetGroupKey(uint32_t key);

    // What the last cue sent the driver, and its geometry.
    const ZAR_DSRV_PREPARE& PrepareRecord() const { return m_prepare; }
    bool OneShot() const { return m_oneShot; }
    uint32_t BufferCount() const { return m_bufferCount; }
    uint32_t SamplesPerBuffer() const { return m_samplesPerBuffer; }
    uint32_t ActiveTracks() const { return m_activeCount; }
    // Thread priority of the fillers at 'samplesPerSecond' against 'rate'.
    static int PriorityForSpeed(double samplesPerSecond, uint32_t rate);

    static constexpr int64_t kUnused = INT64_MAX;
    static constexpr uint32_t kOneShotLimit = 49152;   // samples: a range this short plays from one buffer

private:
    struct Track {
        CAudioStream* stream = nullptr;
        uint32_t number = 0;
        HANDLE filler = nullptr;
        HANDLE fillerLeft = nullptr;  // set once the filler has left the library's code
    };
    struct FillerStart {
        CAudioServer* server;
        uint32_t source;
    };

    static DWORD WINAPI FillerMain(LPVOID parameter);
    static DWORD WINAPI StatusMain(LPVOID parameter);
    void FillerLoop(uint32_t source);
    void FillOneShot(uint32_t source);
    // Fills one slot's slice for a source; false when nothing was left to fill.
    bool FillNext(uint32_t source);
    void ReadSlice(uint32_t source, int64_t position, int16_t* out, uint32_t stride);
    void ReadTrack(uint32_t source, int64_t first, uint32_t count, int16_t* out, uint32_t stride);
    // The slot positions that the driver's codes ask for, under m_lock.
    void FollowCodes();
    int64_t WrapPosition(int64_t position) const;
    bool WaitFirstBuffers();
    void StatusLoop();
    void PostTrackPacket(uint32_t kind, int64_t position, uint32_t track);
    void CleanUp();
    // Waits (bounded) for the last status thread to leave, and closes its handles.
    void ForgetStatusThread();
    // Drops the driver's notices of an earlier play that nobody read.
    void DiscardStaleNotices();
    void ApplyPriorities(bool force);
    bool Request(DWORD code, void* in, DWORD inLength, void* out = nullptr, DWORD outLength = 0);
    ZAR_BOARD_SHARED* Shared() const;

    CBoardConnection* m_owner;
    std::unique_ptr<CBoardConnection> m_private;
    bool m_lockHeld = false;
    bool m_lockExclusive = false;
    uint32_t m_lockMode = 0;
    bool m_groupActive[2] = {false, false};
    std::atomic<uint32_t> m_state{kIdle};
    ZAR_AUDIO_EXCHANGE m_exchange{};
    Track m_tracks[kTracks];
    uint32_t m_activeCount = 0;
    HANDLE m_trackEvents[kTracks] = {};
    HANDLE m_doneEvents[kTracks][kTracks] = {};   // [slot][source]
    HANDLE m_idleEvent = nullptr;
    ZAR_AUDIO_LAYOUT m_layout{};
    uint32_t m_mask = 0;
    uint32_t m_streamCount = 0;
    CAudioStream* m_streams[kTracks] = {};         // every track given a stream (a reference each)
    uint32_t m_rate = 48000;
    double m_speed = 0;                            // samples a second
    double m_samplesPerField = 0;
    double m_samplesPerFrame = 0;
    int64_t m_in = 0, m_out = 0, m_start = 0, m_current = 0, m_loopLength = 0;
    int64_t m_lastField = 0;
    uint32_t m_cueWords[2] = {0, 0};
    bool m_loop = false, m_scrub = false, m_vari = false, m_variTriple = false;
    uint32_t m_variPairing = 0;
    bool m_fps24 = false, m_halfSize = false, m_oneShot = false, m_speedSetOnce = false;
    uint32_t m_fieldDominance = 0;
    uint32_t m_bufferCount = 0;
    uint32_t m_guard = 0;                          // samples on each side
    uint32_t m_samplesPerBuffer = 0;
    uint32_t m_samplesWithGuards = 0;
    uint32_t m_groupSamples[2] = {0, 0};           // 16-bit samples of a group's part
    std::vector<int16_t> m_buffers[kTracks];
    HANDLE m_stopEvent = nullptr;
    HANDLE m_effectsReady = nullptr;
    HANDLE m_semaphore = nullptr;
    HANDLE m_statusThread = nullptr;
    // Set once the status thread has left the library's code: what it uses
    // is freed, and the library may unload, only then. Its end is not
    // waited for, since a process detach's loader lock holds that back.
    HANDLE m_statusLeft = nullptr;
    int m_priority = THREAD_PRIORITY_NORMAL;
    uint32_t m_groupKey = 0;
    ZAR_DSRV_PREPARE m_prepare{};
    CRITICAL_SECTION m_lock;  // guards the slot positions, fills and valid flags; no wait or request while held
};

// The server of a board opened in this process, or null.
CAudioServer* ZarAudioServer(uint32_t board);
// Built at a board's first open in the process, on the board's own
// connection, and deleted when the library lets the board go.
void ZarCreateAudioServer(CBoardConnection* board);
void ZarDeleteAudioServer(uint32_t board);
