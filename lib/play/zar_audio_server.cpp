// The audio server: a cue's layout, buffers and prepare record, the states
// and the board's audio lock. The fillers and the status thread are in
// zar_audio_server_threads.cpp.
//
// The board driver plays the slots from its play DMA's DPC. It reads a
// slot only while the slot's position holds the sample it plays and the
// slot is valid for every source; when the play moves into another slot
// it writes the slot codes (6 the next slot in the play's direction, 5
// and 4 further ahead, 3 the slot now playing in scrub and vari mode, 2
// and 1 behind) and sets every source's event. From the codes and the
// position of the slot now playing, each filler works out which position
// a slot is to hold next.

#include "zar_audio_server.h"

#include <cmath>
#include <cstring>

#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_library_threads.h"
#include "zar_audio_item.h"
#include "zar_audio_stream.h"
#include "zar_frame_time.h"

namespace {

CAudioServer* servers[ZAR_DLL_MAX_BOARDS] = {};

constexpr uint32_t kSamplesNormal = 16384, kSamplesHalf = 8192;
constexpr uint32_t kBuffersScrub = 8, kBuffersNormal = 3;
constexpr uint32_t kGuardScrub = 16;
constexpr DWORD kFirstBuffersWait = 5000;  // ms
// A routing word naming a bit past a bank's four tracks: the source feeds
// none of that bank's tracks (0 would mean all of them).
constexpr uint32_t kRoutesNoTrack = 1u << 4;
// Lock modes: lock 0 alone, or both locks for a cue that plays the upper tracks.
constexpr uint32_t kLockFirst = 0, kLockBoth = 2;

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// How long a new cue or the server's end waits for the last status thread to return.
constexpr DWORD kThreadLeftWaitMs = 10000;

}  // namespace

int32_t ZAR_AUDIO_LAYOUT::ChannelOf(uint32_t track) const
{
    const uint32_t group = track / 4;
    if (track >= CAudioServer::kTracks || channels[group] == 0) return -1;
    if (channels[group] == 2 && track % 4 >= 2) return -1;  // a second pair has no place in two channels
    return int32_t(track % 4);
}

ZAR_AUDIO_LAYOUT ZarAudioLayout(uint32_t mask, bool scrubOrVari)
{
    ZAR_AUDIO_LAYOUT layout{};
    for (uint32_t g = 0; g < 2; ++g) {
        const bool low = mask & (0x03u << (4 * g)), high = mask & (0x0Cu << (4 * g));
        layout.channels[g] = high ? 4 : low ? 2 : 0;
    }
    if (scrubOrVari) {
        if (layout.channels[0] == 2 && layout.channels[1] == 4) layout.channels[0] = 4, layout.borrow[0] = 1;
        else if (layout.channels[0] == 4 && layout.channels[1] == 2) layout.channels[1] = 4, layout.borrow[1] = 1;
    }
    if (layout.channels[0] == 0) layout.channels[0] = 2;
    return layout;
}

// ---- the board's servers ----

CAudioServer* ZarAudioServer(uint32_t board) { return board < ZAR_DLL_MAX_BOARDS ? servers[board] : nullptr; }

void ZarCreateAudioServer(CBoardConnection* board)
{
    if (!board || board->m_board >= ZAR_DLL_MAX_BOARDS || servers[board->m_board]) return;
    servers[board->m_board] = new CAudioServer(board);
}

void ZarDeleteAudioServer(uint32_t board)
{
    if (board >= ZAR_DLL_MAX_BOARDS) return;
    delete servers[board];
    servers[board] = nullptr;
}

// ---- life ----

CAudioServer::CAudioServer(CBoardConnection* board)
    : m_owner(board), m_private(std::make_unique<CBoardConnection>(board->m_board))
{
    InitializeCriticalSection(&m_lock);
    for (HANDLE& e : m_trackEvents) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (auto& slot : m_doneEvents)
        for (HANDLE& e : slot) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_semaphore = CreateSemaphoreA(nullptr, 0, 32, nullptr);
    m_idleEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    m_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_effectsReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CAudioServer::~CAudioServer()
{
    if (m_state != kIdle) {
        if (!m_statusThread || WaitForSingleObject(m_statusLeft, 0) == WAIT_OBJECT_0)
            CleanUp();
        else
            Stop(true);
    }
    ForgetStatusThread();
    for (HANDLE e : m_trackEvents) CloseHandle(e);
    for (auto& slot : m_doneEvents)
        for (HANDLE e : slot) CloseHandle(e);
    for (HANDLE h : {m_semaphore, m_idleEvent, m_stopEvent, m_effectsReady})
        if (h) CloseHandle(h);
    DeleteCriticalSection(&m_lock);
}

ZAR_BOARD_SHARED* CAudioServer::Shared() const { return m_owner ? m_owner->m_pShared : nullptr; }

bool CAudioServer::Request(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength)
{
    DWORD bytes = 0;
    return SendDeviceRequest(m_private->m_hBoard, code, in, inLength, out, outLength, &bytes, nullptr) != 0;
}

uint32_t CAudioServer::State() const { return m_state; }
HANDLE CAudioServer::IdleEvent() const { return m_idleEvent; }
uint32_t CAudioServer::GroupKey() const { return m_groupKey; }
void CAudioServer::SetGroupKey(uint32_t key) { m_groupKey = key; }

// ---- the audio lock ----

uint32_t CAudioServer::AcquireAudioLock(CAudioStream* const upperTracks[4], DWORD timeoutMs, bool exclusive)
{
    // A lock this server holds for a cue that is ending is given back by its clean-up.
    const DWORD begin = GetTickCount();
    while (m_lockHeld) {
        if (GetTickCount() - begin >= timeoutMs) return 0;
        Sleep(1);  // a tick rather than a bare yield, so the machine's clock can move
    }
    bool both = false;
    for (int i = 0; i < 4; ++i) both = both || (upperTracks && upperTracks[i] && !upperTracks[i]->IsEmpty());
    if (!both && exclusive) both = Shared() && Shared()->AudioLockWord == 0;
    uint32_t request[3] = {both ? kLockBoth : kLockFirst, timeoutMs, 0};
    if (!Request(IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, request, sizeof request, request, sizeof request)) return 0;
    if (request[2] != 0) {
        m_lockHeld = true;
        m_lockExclusive = exclusive;
        m_lockMode = request[0];
    }
    return request[2];
}

void CAudioServer::ReleaseAudioLock()
{
    uint32_t request[2] = {m_lockMode, 0};
    Request(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, request, sizeof request, request, sizeof request);
    m_lockHeld = false;
    m_lockExclusive = false;
}

// ---- cue ----

int64_t CAudioServer::WrapPosition(int64_t p) const
{
    if (m_loop && m_loopLength > 0) {
        while (p >= m_out) p -= m_loopLength;
        while (p < m_in) p += m_loopLength;
        return p;
    }
    return p + int64_t(m_samplesPerBuffer) <= m_in || p >= m_out ? kUnused : p;
}

int32_t CAudioServer::Cue(CAudioStream* const streams[kTracks], const ZAR_CUE_STREAMS& cue, bool primeAtOnce)
{
    if (m_state != kIdle) Stop(true);
    ForgetStatusThread();
    DiscardStaleNotices();
    m_state = kPrepared;
    m_mask = 0;
    m_activeCount = 0;
    m_streamCount = 0;
    m_speedSetOnce = false;
    for (uint32_t t = 0; t < kTracks; ++t) {
        m_streams[t] = streams ? streams[t] : nullptr;
        if (!m_streams[t]) continue;
        ++m_streamCount;
        if (m_streams[t]->IsEmpty()) continue;
        m_mask |= 1u << t;
        m_tracks[m_activeCount++] = Track{m_streams[t], t, nullptr};
    }
    m_groupActive[0] = (m_mask & 0x0F) != 0;
    m_groupActive[1] = (m_mask & 0xF0) != 0;
    ZAR_BOARD_SHARED* shared = Shared();
    if (shared) shared->AudioTrackMasks[0] = m_mask;

    // Modes of the cue.
    m_scrub = cue.Mode == ZAR_CUE_MODE_AUDIO || cue.Mode == ZAR_CUE_MODE_VARI;
    m_vari = cue.Mode == ZAR_CUE_MODE_VARI;
    m_variTriple = m_vari && (cue.Flags & 0x30) != 0;
    m_variPairing = (cue.ClipStream[1] != 0 ? 2 : 0) + (cue.ClipStream[0] != 0 ? 1 : 0);
    m_loop = (cue.Flags & ZAR_CUE_FLAG_LOOP) != 0;
    m_halfSize = (cue.Flags & ZAR_CUE_FLAG_SHORT_QUEUE) != 0;
    m_fps24 = (cue.Flags & 0x40) != 0 || (shared && shared->Fps24Mode != 0);
    m_fieldDominance = cue.Unused212;
    m_cueWords[0] = cue.StartEvent;
    m_cueWords[1] = cue.StopEvent;
    m_layout = ZarAudioLayout(m_mask, m_scrub);

    // Rates and positions.
    m_rate = shared && shared->SampleRate ? shared->SampleRate : 48000;
    const double fps = m_fps24 ? kZarFrameRate24 : ZarBoardFrameRate(m_owner);
    m_samplesPerField = double(m_rate) / (2.0 * fps);
    m_samplesPerFrame = 2.0 * m_samplesPerField;
    m_speed = m_rate;
    auto sample = [&](int64_t field) { return int64_t(double(field) * m_samplesPerField + 0.5); };
    m_start = sample(cue.Start);
    m_in = m_loop || m_scrub ? sample(cue.In) : m_start;
    m_out = sample(cue.Out);
    m_current = m_start;
    m_loopLength = m_out - m_in;
    m_lastField = int64_t(cue.Out) - 1;

    ResetEvent(m_idleEvent);
    for (uint32_t k = 0; k < m_activeCount; ++k) {
        m_tracks[k].stream->Reference();
        m_tracks[k].stream->Prepare(m_rate, fps);
    }

    // Buffers: one for a range that fits, else a ring.
    m_oneShot = m_loopLength <= int64_t(kOneShotLimit);
    if (m_oneShot) {
        m_bufferCount = 1;
        m_samplesPerBuffer = m_loopLength > 0 ? uint32_t(m_loopLength) : 0;
    } else {
        m_bufferCount = m_scrub ? kBuffersScrub : kBuffersNormal;
        m_samplesPerBuffer = m_halfSize ? kSamplesHalf : kSamplesNormal;
    }
    m_guard = m_scrub ? kGuardScrub : 0;
    m_samplesWithGuards = m_samplesPerBuffer + 2 * m_guard;
    for (uint32_t g = 0; g < 2; ++g) m_groupSamples[g] = m_samplesWithGuards * m_layout.channels[g];
    for (uint32_t b = 0; b < kTracks; ++b) {
        m_buffers[b].clear();
        if (b < m_bufferCount) m_buffers[b].assign(size_t(m_groupSamples[0]) + m_groupSamples[1], 0);
    }

    // The exchange block, and where each slot starts.
    for (uint32_t k = 0; k < m_activeCount; ++k) SetEvent(m_trackEvents[k]);
    EnterCriticalSection(&m_lock);
    std::memset(&m_exchange, 0, sizeof m_exchange);
    for (uint32_t s = 0; s < kTracks; ++s) {
        m_exchange.Position[s] = kUnused;
        for (uint32_t k = 0; k < kTracks; ++k) {
            ResetEvent(m_doneEvents[s][k]);
            m_exchange.DoneEvent[s][k] = Address(m_doneEvents[s][k]);
            m_exchange.Filled[s][k] = kUnused;
        }
    }
    for (uint32_t k = 0; k < m_activeCount; ++k) m_exchange.SourceEvent[k] = Address(m_trackEvents[k]);
    const int64_t n = m_samplesPerBuffer;
    if (m_oneShot) {
        m_exchange.Position[0] = m_in;
    } else if (m_scrub) {
        // The play starts inside slot 1, half a slot in, with a slot each side.
        m_exchange.Position[1] = m_start - n / 2;
        m_exchange.Code[1] = 3;
        m_exchange.Position[2] = WrapPosition(m_loop && m_start - n / 2 + n >= m_out ? m_in : m_start - n / 2 + n);
        m_exchange.Code[2] = 6;
        m_exchange.Position[0] = WrapPosition(m_loop && m_start - n / 2 <= m_in ? m_out - n : m_start - n / 2 - n);
        m_exchange.Code[0] = 2;
    } else {
        m_exchange.Position[0] = m_start;
        m_exchange.Position[1] = WrapPosition(m_loop && m_start + n >= m_out ? m_in : m_start + n);
        m_exchange.Code[1] = 6;
        if (!m_halfSize) {
            const int64_t after = m_exchange.Position[1];
            m_exchange.Position[2] =
                after == kUnused ? kUnused : WrapPosition(m_loop && after + n >= m_out ? m_in : after + n);
            m_exchange.Code[2] = 5;
        }
    }
    LeaveCriticalSection(&m_lock);

    ResetEvent(m_stopEvent);
    ResetEvent(m_effectsReady);

    // The fillers, then the status thread.
    m_priority = THREAD_PRIORITY_NORMAL;
    for (uint32_t k = 0; k < m_activeCount; ++k)
        m_tracks[k].filler =
            CreateLibraryThread(FillerMain, new FillerStart{this, k}, 0, &m_tracks[k].fillerLeft);
    m_statusThread = CreateLibraryThread(StatusMain, this, 0, &m_statusLeft);

    // The prepare record.
    ZAR_DSRV_PREPARE& p = m_prepare;
    p = ZAR_DSRV_PREPARE{};
    p.ControlBlock = Address(&m_exchange);
    p.TrackMask = m_mask;
    p.Sources = m_activeCount;
    p.Slots = m_bufferCount;
    p.AddBankA = m_layout.borrow[0];
    p.AddBankB = m_layout.borrow[1];
    for (uint32_t b = 0; b < m_bufferCount; ++b) p.SlotBuffer[b] = Address(m_buffers[b].data());
    p.BankABytes = m_samplesPerBuffer * m_layout.channels[0] * 2;
    p.BankBBytes = m_samplesPerBuffer * m_layout.channels[1] * 2;
    p.BankAOffset = m_guard * m_layout.channels[0];
    p.BankBOffset = m_groupSamples[0] + m_guard * m_layout.channels[1];
    p.BankATracks = m_layout.channels[0];
    p.BankBTracks = m_layout.channels[1];
    for (uint32_t k = 0; k < m_activeCount; ++k) {
        const uint32_t track = m_tracks[k].number;
        for (uint32_t bank = 0; bank < 2; ++bank)
            p.Routing[bank][k] = bank == track / 4 ? 1u << (track % 4) : kRoutesNoTrack;
    }
    p.Geometry[0] = m_samplesPerBuffer;
    p.Geometry[1] = m_scrub && !m_oneShot ? 1 : 0;
    p.Geometry[2] = m_oneShot ? uint32_t(m_start - m_in) : m_scrub ? m_samplesPerBuffer / 2 : 0;
    p.LoopStart = m_in;
    p.LoopEnd = m_out;
    p.Start = m_start;
    p.NormalSpeed = m_rate;
    p.VariSpeed = m_scrub ? 1 : 0;
    p.SmallBuffers = m_halfSize ? 1 : 0;
    p.Loop = m_loop ? 1 : 0;
    p.BaseFilter = m_vari ? 2 : 1;
    p.Semaphore = Address(m_semaphore);
    p.PreRoll = m_vari ? uint32_t(m_samplesPerField * (m_variTriple ? 3 : 1)) : 0;

    if (!Request(IOCTL_ZAR_AUD_DSRV_PREP_PLAY, &p, sizeof p)) {
        Stop(true);
        return ZAR_E_DRIVER;
    }
    if (primeAtOnce) Prime();
    return ZAR_OK;
}

// ---- states ----

bool CAudioServer::WaitFirstBuffers()
{
    bool all = true;
    const DWORD begin = GetTickCount();
    for (uint32_t s = 0; s < m_bufferCount; ++s) {
        EnterCriticalSection(&m_lock);
        const bool used = m_exchange.Position[s] != kUnused;
        LeaveCriticalSection(&m_lock);
        if (!used) continue;
        for (uint32_t k = 0; k < m_activeCount; ++k) {
            const DWORD spent = GetTickCount() - begin;
            const DWORD left = spent >= kFirstBuffersWait ? 0 : kFirstBuffersWait - spent;
            all = WaitForSingleObject(m_doneEvents[s][k], left) == WAIT_OBJECT_0 && all;
        }
    }
    return all;
}

int32_t CAudioServer::Prime()
{
    if (m_state != kPrepared) return ZAR_E_DRIVER;
    // A slice still missing plays as silence; the driver says so (code 2).
    WaitFirstBuffers();
    if (!Request(IOCTL_ZAR_AUD_DSRV_INIT_BUFFERS, nullptr, 0)) return ZAR_E_DRIVER;
    m_state = kPrimed;
    return ZAR_OK;
}

int32_t CAudioServer::Start(const ZAR_AUDIO_PLAY_COMMAND& command)
{
    if (m_state == kPrepared) Prime();
    if (m_state != kPrimed) return ZAR_E_DRIVER;
    ZAR_AUDIO_PLAY_COMMAND play = command;
    if (!Request(IOCTL_ZAR_AUD_DSRV_START_PLAY, &play, sizeof play)) return ZAR_E_DRIVER;
    m_state = kPlaying;
    ApplyPriorities(true);
    return ZAR_OK;
}

int32_t CAudioServer::Stop(bool wait)
{
    const uint32_t state = m_state;
    if (state == kIdle) return ZAR_OK;
    if (state == kPrepared) Prime();
    if (state == kPrepared || state == kPrimed) {
        Request(IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, nullptr, 0);
        SetEvent(m_stopEvent);
    } else if (state == kPlaying) {
        // The driver ends the play and says so (code 1); when it cannot,
        // the status thread is told directly. One stop asks: a second at
        // once (a group's stop and its cue worker's) finds the play already
        // ending, fails, and would cut the status thread short before it
        // read where the driver stopped.
        uint32_t playing = kPlaying;
        if (m_state.compare_exchange_strong(playing, kStopping) && !Request(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0))
            SetEvent(m_stopEvent);
    }
    // Stopping, unless the status thread has meanwhile cleaned up.
    for (uint32_t now = m_state; now != kIdle && now != kStopping;)
        if (m_state.compare_exchange_weak(now, kStopping)) break;
    if (!m_statusThread) {
        CleanUp();
        return ZAR_OK;
    }
    if (wait) WaitForSingleObject(m_idleEvent, INFINITE);
    return ZAR_OK;
}

int32_t CAudioServer::SetSpeed(double speed, uint32_t rampMs)
{
    const uint32_t state = m_state;
    if (!m_scrub) return ZAR_E_DRIVER;
    if (state == kStopping) return ZAR_OK;
    if (state != kPrimed && state != kPlaying) return ZAR_E_DRIVER;
    if (state == kPrimed && m_speedSetOnce) return ZAR_E_DRIVER;
    const double samples = std::round(double(m_rate) * speed);  // half away from zero
    if (!std::isfinite(samples) || std::fabs(samples) > 2147483647.0) return ZAR_E_BAD_ARGUMENT;
    // The driver's modes: 1 at once, 2 a ramp to the new speed.
    int32_t request[2] = {int32_t(samples), state == kPlaying && rampMs != 0 ? 2 : 1};
    if (!Request(IOCTL_ZAR_AUD_DSRV_SET_SPEED, request, sizeof request)) return ZAR_E_DRIVER;
    if (state == kPrimed) m_speedSetOnce = true;
    m_speed = samples;
    if (state == kPlaying) ApplyPriorities(false);
    return ZAR_OK;
}

void CAudioServer::GetPosition(uint8_t time[14])
{
    std::memset(time, 0, 14);
    const uint32_t state = m_state;
    uint32_t status = 0, last = 0;
    int64_t position = m_current;
    if (state == kPlaying || state == kStopping) {
        uint32_t reply[4] = {};
        if (Request(IOCTL_ZAR_AUD_DSRV_GET_CURRENT_STATUS, reply, sizeof reply, reply, sizeof reply)) {
            status = reply[0];
            position = int64_t((uint64_t(reply[2]) << 32) | reply[1]);
            last = reply[3];
        }
    }
    if (!(m_samplesPerFrame > 0)) return;
    CFrameTime t = CFrameTime::FromDouble(double(position) / m_samplesPerFrame);
    const uint32_t whole = t.Whole();
    const uint16_t fraction = t.Fraction();
    std::memcpy(time, &status, 4);
    std::memcpy(time + 4, &whole, 4);
    std::memcpy(time + 8, &fraction, 2);
    std::memcpy(time + 10, &last, 4);
}

uint32_t CAudioServer::IsTrackBusy(uint32_t kind, uint32_t track) const
{
    const uint32_t state = m_state;
    if ((state != kPlaying && state != kStopping) || kind < 1 || kind > 15 || track >= kTracks) return 0;
    // No audio effect object attaches to the server yet: only kind 2 is busy.
    return kind == 2 ? 1 : 0;
}

int CAudioServer::PriorityForSpeed(double samplesPerSecond, uint32_t rate)
{
    const double speed = std::fabs(samplesPerSecond);
    if (speed <= 2.0 * rate) return THREAD_PRIORITY_TIME_CRITICAL;
    if (speed <= 5.0 * rate) return THREAD_PRIORITY_HIGHEST;
    if (speed <= 10.0 * rate) return THREAD_PRIORITY_ABOVE_NORMAL;
    return THREAD_PRIORITY_NORMAL;
}

void CAudioServer::ApplyPriorities(bool force)
{
    const int priority = PriorityForSpeed(m_speed, m_rate);
    if (!force && priority == m_priority) return;
    m_priority = priority;
    for (uint32_t k = 0; k < m_activeCount; ++k)
        if (m_tracks[k].filler) SetThreadPriority(m_tracks[k].filler, priority);
}

void CAudioServer::CleanUp()
{
    // The driver lets go of the block and the slots before they are freed;
    // both requests fail harmlessly when it already has.
    Request(IOCTL_ZAR_AUD_DSRV_STOP_PLAY, nullptr, 0);
    Request(IOCTL_ZAR_AUD_DSRV_UNPREP_PLAY, nullptr, 0);
    for (uint32_t k = 0; k < m_activeCount; ++k) {
        if (m_tracks[k].filler) CloseHandle(m_tracks[k].filler);
        m_tracks[k].filler = nullptr;
        if (m_tracks[k].fillerLeft) CloseHandle(m_tracks[k].fillerLeft);
        m_tracks[k].fillerLeft = nullptr;
        if (m_tracks[k].stream) m_tracks[k].stream->Release();
        m_tracks[k].stream = nullptr;
    }
    for (auto& buffer : m_buffers) std::vector<int16_t>().swap(buffer);
    // Idle last: a stop that waited for it may go on to free the server.
    if (m_lockHeld) ReleaseAudioLock();
    m_state = kIdle;
    SetEvent(m_idleEvent);
}

void CAudioServer::ForgetStatusThread()
{
    if (!m_statusThread) return;
    // Past its clean-up it only returns; one that hangs is not waited for forever.
    if (WaitForSingleObject(m_statusLeft, kThreadLeftWaitMs) != WAIT_OBJECT_0)
        OutputDebugStringA("ZarDll: an audio server's status thread did not return\n");
    CloseHandle(m_statusThread);
    CloseHandle(m_statusLeft);
    m_statusThread = nullptr;
    m_statusLeft = nullptr;
}
