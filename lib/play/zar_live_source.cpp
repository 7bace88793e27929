// The live source's life: enabling builds the ring's clip item and stream
// and the audio ring's items and streams and cues them together; a
// keep-alive thread cues again whenever the board stops playing; disabling
// stops all of it and lets the objects go.

#include "zar_live_source.h"

#include <cstring>
#include <new>
#include <string>

#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_library_threads.h"
#include "zar_audio_item.h"
#include "zar_audio_stream.h"
#include "zar_clip_stream.h"
#include "zar_create_records.h"
#include "zar_live_source_file.h"
#include "zar_transport.h"

namespace {

constexpr size_t kMaxName = 260;
constexpr uint32_t kTracks = 8;
constexpr uint32_t kLiveCueFlags = ZAR_CUE_FLAG_LOOP | ZAR_CUE_FLAG_SHORT_QUEUE;

// What the record's audio flags take from its audio modify block.
constexpr uint32_t kLiveAudioSettings = ZAR_LIVE_AUDIO_WORD58 | ZAR_LIVE_AUDIO_WORD62 | ZAR_LIVE_AUDIO_VALUES;
// A record that names no tracks (and takes no reverse word) plays on 2 and 3.
constexpr uint32_t kDefaultTracks[2] = {2, 3};
// The board's set-up for the live sound.
constexpr uint8_t kLiveLevel = ZAR_AUDIO_LEVEL_UNITY;
constexpr uint8_t kLiveTrim = 255;
constexpr uint8_t kPanCentre = 128, kPanLeft = 0, kPanRight = 255;
constexpr size_t kCodecBytes = 22;
constexpr size_t kCodecPcmOut = 12;      // u16, AC'97 volume form
constexpr size_t kCodecMask = 18;        // u32, which settings the write stores
constexpr uint32_t kCodecMaskPcmOut = 0x20;
constexpr uint16_t kCodecKeptBits = 0x60E0;
constexpr uint16_t kCodecUnmutedUnity = 0x0808;
constexpr uint32_t kSourcePlayback = 5;

bool ReadName(uint32_t word, std::string* name)
{
    const char* s = reinterpret_cast<const char*>(uintptr_t(word));
    if (!s || IsBadStringPtrA(s, kMaxName)) return false;
    const size_t length = strnlen(s, kMaxName);
    if (length == kMaxName) return false;
    *name = std::string(s, length);
    return !name->empty();
}

// The values the record may hold, tested before anything is built.
bool RecordInRange(const ZAR_LIVE_SOURCE_ENABLE& r)
{
    std::string name;
    if (r.Channel > 1 || !ReadName(r.VideoRing, &name)) return false;
    if (r.Flags & ZAR_LIVE_NO_AUDIO) return true;
    if (!ReadName(r.AudioSource, &name)) return false;
    if (r.FirstTrack >= kTracks || r.SecondTrack >= kTracks) return false;
    if ((r.AudioFlags & ZAR_LIVE_AUDIO_WORD58) && r.AudioWord58 > 1) return false;
    if ((r.AudioFlags & ZAR_LIVE_AUDIO_WORD62) && r.AudioWord62 > 2) return false;
    return true;
}

}  // namespace

CSysLiveSource::CSysLiveSource(CBoardConnection* connection) : m_connection(connection), m_sync(connection) {}

CSysLiveSource::~CSysLiveSource() { Stop(); }

CSysLiveSource* CSysLiveSource::Of(CBoardConnection* connection)
{
    return connection ? dynamic_cast<CSysLiveSource*>(connection->m_attached) : nullptr;
}

CSysLiveSource* CSysLiveSource::Find(CBoardConnection* connection)
{
    if (!connection) return nullptr;
    if (CSysLiveSource* own = Of(connection)) return own;
    return Of(CBoardConnection::FindAttached(connection->m_board));
}

int32_t CSysLiveSource::Enable(CBoardConnection* connection, const void* record)
{
    if (Find(connection) || connection->m_attached) return ZAR_E_DRIVER;
    ZAR_LIVE_SOURCE_ENABLE r;
    std::memcpy(&r, record, sizeof r);
    if (!RecordInRange(r)) return ZAR_E_BAD_ARGUMENT;
    auto* live = new (std::nothrow) CSysLiveSource(connection);
    if (!live) return ZAR_E_NO_MEMORY;
    const int32_t result = live->Start(r);
    if (result != ZAR_OK) {
        delete live;
        return result;
    }
    connection->m_attached = live;
    return ZAR_OK;
}

int32_t CSysLiveSource::Disable(CBoardConnection* connection)
{
    CSysLiveSource* live = Find(connection);
    if (!live) return ZAR_OK;
    if (live->Recording()) return ZAR_E_DRIVER;
    live->m_connection->m_attached = nullptr;
    delete live;
    return ZAR_OK;
}

int32_t CSysLiveSource::Record(const ZAR_RECORD_ITEM& request)
{
    // One live recording at a time: the queue has one reader.
    return request.Command != ZAR_RECORD_STOP && Recording() ? ZAR_E_DRIVER : ZAR_OK;
}

int32_t CSysLiveSource::Start(const ZAR_LIVE_SOURCE_ENABLE& r)
{
    int32_t result = StartVideo(r);
    if (result != ZAR_OK) return result;
    if (!(r.Flags & ZAR_LIVE_NO_AUDIO) && (result = StartAudio(r)) != ZAR_OK) return result;
    m_sync.Enable(r.Sync, r.Channel);

    m_running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_stopRequest = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_threadStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_running || !m_stopRequest || !m_stopped || !m_threadStop) return ZAR_E_NO_MEMORY;
    m_cue.Mode = ZAR_CUE_MODE_NORMAL;
    m_cue.Flags = kLiveCueFlags;
    m_cue.StartEvent = uint32_t(uintptr_t(m_running));
    m_cue.StopEvent = uint32_t(uintptr_t(m_stopRequest));
    m_cue.DoneEvent = uint32_t(uintptr_t(m_stopped));
    if ((result = Cue()) != ZAR_OK) return result;
    SetEvent(m_running);
    m_thread = CreateLibraryThread(KeepAliveThread, this, CREATE_SUSPENDED, &m_threadLeft);
    if (!m_thread) return ZAR_E_NO_MEMORY;
    SetThreadPriority(m_thread, THREAD_PRIORITY_ABOVE_NORMAL);
    ResumeThread(m_thread);
    return ZAR_OK;
}

int32_t CSysLiveSource::StartVideo(const ZAR_LIVE_SOURCE_ENABLE& r)
{
    std::string ring;
    if (!ReadName(r.VideoRing, &ring)) return ZAR_E_BAD_ARGUMENT;
    m_channel = r.Channel;
    auto* item = new CClipItem(m_connection);
    int32_t result = item->CreateLiveSource(&m_sync, &m_queue, ring, CSysLiveSourceVideoFile::kEndlessFrames);
    if (result != ZAR_OK) {
        item->Release();
        return result;
    }
    m_videoItem = item;
    m_videoStream = new CClipStream(m_connection);
    if ((result = m_videoStream->InsertClip(item, 0)) != ZAR_OK) return result;
    for (uint32_t& s : m_cue.ClipStream) s = 0;
    m_cue.ClipStream[m_channel] = m_videoStream->Handle();
    m_cue.In = 0;
    m_cue.Out = int32_t(item->Length());
    m_cue.Start = 0;
    return ZAR_OK;
}

int32_t CSysLiveSource::StartAudio(const ZAR_LIVE_SOURCE_ENABLE& r)
{
    auto* file = dynamic_cast<CSysLiveSourceVideoFile*>(m_videoItem->File());
    if (!file) return ZAR_E_DRIVER;
    m_ring = file->Header();

    ZAR_AUDIO_ITEM_OPEN open{};
    open.SourceKind = ZAR_AUDIO_SOURCE_MEMORY;
    open.Parameter[0] = r.AudioSource;
    open.Parameter[1] = 1;  // live: an endless ring another process writes
    open.Mask = r.AudioFlags & kLiveAudioSettings;
    std::memcpy(&open.Settings, reinterpret_cast<const uint8_t*>(&r) + offsetof(ZAR_LIVE_SOURCE_ENABLE, Reserved36),
                sizeof open.Settings);
    const bool named = r.FirstTrack != 0 || r.SecondTrack != 0 || (r.AudioFlags & ZAR_LIVE_AUDIO_WORD58);
    const uint32_t tracks[2] = {named ? r.FirstTrack : kDefaultTracks[0], named ? r.SecondTrack : kDefaultTracks[1]};

    // One item a track: a stereo ring plays its left channel on the first
    // track and its right on the second.
    uint32_t count = 0;
    for (uint32_t i = 0; i < 2; ++i) {
        if (i == 1 && tracks[0] == tracks[1]) return ZAR_E_BAD_ARGUMENT;
        auto* item = new CAudioItem(m_connection);
        m_audioItems[i] = item;
        const int32_t result = item->Open(open, 0);
        if (result != ZAR_OK) return result;
        auto* source = static_cast<CAudioObjMemFile*>(item->Source());
        source->SetChannel(i);
        source->SetAlignment(this);
        ++count;
        if (!source->Format().stereo) break;
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_audioStreams[i] = new CAudioStream(m_connection);
        const int32_t result = m_audioStreams[i]->InsertItem(m_audioItems[i], 0);
        if (result != ZAR_OK) return result;
        m_cue.AudioStream[tracks[i]] = m_audioStreams[i]->Handle();
    }
    if (!(r.Flags & ZAR_LIVE_NO_AUDIO_PREPARE) && !PrepareBoardAudio(tracks, count)) return ZAR_E_DRIVER;
    return ZAR_OK;
}

bool CSysLiveSource::PrepareBoardAudio(const uint32_t tracks[2], uint32_t count)
{
    HANDLE board = m_connection->m_hBoard;
    DWORD returned = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ZAR_AUDIO_TRACK_CONTROL control{};
        control.Pan = count == 1 ? kPanCentre : i == 0 ? kPanLeft : kPanRight;
        control.Level = kLiveLevel;
        control.Trim = kLiveTrim;
        uint32_t request[3] = {tracks[i], uint32_t(uintptr_t(&control)), ZAR_TRACK_PAN | ZAR_TRACK_LEVEL | ZAR_TRACK_TRIM};
        if (!SendDeviceRequest(board, IOCTL_ZAR_AUD_SET_TRACK_CONTROL, request, sizeof request, nullptr, 0, &returned,
                               nullptr))
            return false;
    }
    // The codec's PCM output unmuted at unity, its other bits as they were.
    uint8_t codec[kCodecBytes] = {};
    if (!SendDeviceRequest(board, IOCTL_ZAR_AUD_GET_CODEC, nullptr, 0, codec, sizeof codec, &returned, nullptr))
        return false;
    uint16_t pcmOut = 0;
    std::memcpy(&pcmOut, codec + kCodecPcmOut, sizeof pcmOut);
    pcmOut = uint16_t((pcmOut & kCodecKeptBits) | kCodecUnmutedUnity);
    std::memcpy(codec + kCodecPcmOut, &pcmOut, sizeof pcmOut);
    std::memcpy(codec + kCodecMask, &kCodecMaskPcmOut, sizeof kCodecMaskPcmOut);
    if (!SendDeviceRequest(board, IOCTL_ZAR_AUD_SET_CODEC, codec, sizeof codec, nullptr, 0, &returned, nullptr))
        return false;
    uint32_t source = kSourcePlayback;
    if (!SendDeviceRequest(board, IOCTL_ZAR_AUD_SET_SOURCE, &source, sizeof source, nullptr, 0, &returned, nullptr))
        return false;
    if (m_connection->m_pShared) m_connection->m_pShared->AudioSource = source;
    return true;
}

bool CSysLiveSource::AlignRead(uint64_t writer, uint32_t ringFrames, uint32_t rate, uint64_t* position,
                               uint32_t frames)
{
    return m_sync.AlignAudio(writer, ringFrames, rate, position, frames, m_ring, ZarBoardFrameRate(m_connection)) != 0;
}

void CSysLiveSource::ReleaseAudio()
{
    // A source that a stream still holds must not call into this object.
    for (CAudioItem*& item : m_audioItems) {
        if (!item) continue;
        if (auto* source = dynamic_cast<CAudioObjMemFile*>(item->Source())) source->SetAlignment(nullptr);
    }
    for (CAudioStream*& stream : m_audioStreams) {
        if (stream) stream->Release();
        stream = nullptr;
    }
    for (CAudioItem*& item : m_audioItems) {
        if (item) item->Release();
        item = nullptr;
    }
    for (uint32_t& s : m_cue.AudioStream) s = 0;
    m_ring = nullptr;
}

int32_t CSysLiveSource::Cue() { return PlyCueStreams(*m_connection, &m_cue); }

bool CSysLiveSource::BoardPlaying() const
{
    ZAR_PLAYLIST_STATUS status{};
    status.Kind = 1;
    status.Index = m_channel;
    DWORD returned = 0;
    if (!SendDeviceRequest(m_connection->m_hBoard, IOCTL_ZAR_JPEG_GET_PLAYLIST_STATUS, &status, sizeof status, &status,
                           sizeof status, &returned, nullptr))
        return false;
    uint32_t state = 0;
    std::memcpy(&state, status.State + 52 - 8, sizeof state);
    return state == uint32_t(ZAR_VIDEO_PLAY);
}

void CSysLiveSource::KeepAlive()
{
    while (WaitForSingleObject(m_threadStop, kKeepAliveMs) == WAIT_TIMEOUT) {
        if (BoardPlaying()) continue;
        // The cue again uses the same stop event as its group key: the old
        // group and its worker are gone before the events are cleared, or
        // a late worker would set the stop again (and the new cue refuse)
        // or remove the new cue's group as its own.
        PlyStopStreamsEx(*m_connection, m_stopRequest);
        ResetEvent(m_running);
        ResetEvent(m_stopRequest);
        ResetEvent(m_stopped);
        // A cue that failed is tried again at the next look: given up, the
        // board would stay stopped for as long as the source is enabled.
        if (Cue() != ZAR_OK) continue;
        SetEvent(m_running);
    }
}

DWORD WINAPI CSysLiveSource::KeepAliveThread(LPVOID parameter)
{
    static_cast<CSysLiveSource*>(parameter)->KeepAlive();
    return 0;
}

void CSysLiveSource::Stop()
{
    // A live recording reads the queue and the ring's slots: it ends first
    // (a closing connection takes its live source before its workers).
    m_queue.EndRecording();
    if (m_thread) {
        // The thread uses this object: it is waited for however long a cue
        // it is running takes. Its left event, not its end: a stop in the
        // library's process detach holds the loader lock its end waits for.
        SetEvent(m_threadStop);
        WaitForSingleObject(m_threadLeft, INFINITE);
        CloseHandle(m_threadLeft);
        m_threadLeft = nullptr;
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_running && WaitForSingleObject(m_running, 0) == WAIT_OBJECT_0) {
        SetEvent(m_stopRequest);
        WaitForSingleObject(m_stopped, kStopWaitMs);
    }
    ReleaseAudio();
    // The transfer thread reads the ring through the sync object and queue
    // this object owns: they go only once it has ended, however long its
    // stop takes. On a loaded host that can be longer than the wait for the
    // stopped event above, and freed under it the thread read freed memory.
    if (m_videoStream) {
        WaitForSingleObject(CClipStream::TransferDoneEvent(m_connection->m_board, m_channel), INFINITE);
        m_videoStream->Release();
        m_videoStream = nullptr;
    }
    if (m_videoItem) {
        m_videoItem->Release();
        m_videoItem = nullptr;
    }
    for (HANDLE* event : {&m_running, &m_stopRequest, &m_stopped, &m_threadStop}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
    m_sync.Disable();
}
