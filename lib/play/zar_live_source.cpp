// The live source's life: enabling builds the ring's clip item and stream
// and cues them; a keep-alive thread cues again whenever the board stops
// playing; disabling stops all of it and lets the objects go.

#include "zar_live_source.h"

#include <cstring>
#include <new>
#include <string>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/api/zar_library_threads.h"
#include "zar_clip_stream.h"
#include "zar_create_records.h"
#include "zar_live_source_file.h"
#include "zar_transport.h"

namespace {

constexpr size_t kMaxName = 260;
constexpr uint32_t kTracks = 8;
constexpr uint32_t kLiveCueFlags = ZAR_CUE_FLAG_LOOP | ZAR_CUE_FLAG_SHORT_QUEUE;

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

int32_t CSysLiveSource::StartAudio(const ZAR_LIVE_SOURCE_ENABLE&)
{
    // The live audio plays through audio items, which this library does not
    // build yet; only a live source without audio can be enabled.
    return ZAR_E_DRIVER;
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
        SetEvent(m_stopRequest);
        WaitForSingleObject(m_stopped, kStopWaitMs);
        ResetEvent(m_running);
        ResetEvent(m_stopRequest);
        ResetEvent(m_stopped);
        if (Cue() != ZAR_OK) return;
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
    // The transfer thread reads the ring through the sync object and queue
    // this object owns: they go only once it has ended.
    if (m_videoStream) {
        WaitForSingleObject(CClipStream::TransferDoneEvent(m_connection->m_board, m_channel), kStopWaitMs);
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
