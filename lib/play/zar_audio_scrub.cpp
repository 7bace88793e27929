// The audio scrub's worker, its pending slot and the board services it
// uses.
//
// Locks: the process-wide scrub mutex guards the pending slot of every
// scrub object (held only to copy a request in or out; no driver request
// is made while it is held). Each object's control section guards its
// worker handles across Post, Stop and IsBusy, which application threads
// and the transport call; a Stop may wait for the worker while holding
// it, and the worker never takes it. The board's audio lock, asked of the driver,
// is held by the worker from a burst's first request to its last.

#include "zar_audio_scrub.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_library_threads.h"
#include "zar_audio_stream.h"
#include "zar_effect_stream.h"

namespace {

constexpr uint32_t kLockFirstTracks = 0, kLockBothGroups = 2;
constexpr uint32_t kSmallestBurst = 16;
constexpr uint32_t kDmaGuardSamples = 16;
constexpr double kFadeStep = 0.014285714285714285;
// How long Stop waits for the worker: longer than a burst's own wait.
constexpr DWORD kStopWaitMs = 10000;
constexpr uint32_t kAllTracks = 0xFFFFFFFFu;

uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

bool Given(uint32_t handle) { return handle != 0 && handle != 0xFFFFFFFFu; }

// The one mutex of the process's scrub objects, made by the first.
HANDLE ScrubMutex()
{
    static const HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    return mutex;
}

class CScrubMutexHold {
public:
    CScrubMutexHold() { WaitForSingleObject(ScrubMutex(), INFINITE); }
    ~CScrubMutexHold() { ReleaseMutex(ScrubMutex()); }
    CScrubMutexHold(const CScrubMutexHold&) = delete;
    CScrubMutexHold& operator=(const CScrubMutexHold&) = delete;
};

template <class F>
void ForEachObject(const ZAR_AUDIO_SCRUB_REQUEST& r, F f)
{
    for (uint32_t t = 0; t < 8; ++t) {
        if (r.audio[t]) f(static_cast<CHandleObject*>(r.audio[t]));
        if (r.level[t]) f(static_cast<CHandleObject*>(r.level[t]));
        if (r.pan[t]) f(static_cast<CHandleObject*>(r.pan[t]));
        if (r.eq[t]) f(static_cast<CHandleObject*>(r.eq[t]));
    }
}

void TakeReferences(const ZAR_AUDIO_SCRUB_REQUEST& r)
{
    ForEachObject(r, [](CHandleObject* o) { o->Reference(); });
}

void DropReferences(const ZAR_AUDIO_SCRUB_REQUEST& r)
{
    ForEachObject(r, [](CHandleObject* o) { o->Release(); });
}

class CControlHold {
public:
    explicit CControlHold(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~CControlHold() { LeaveCriticalSection(&m_section); }
    CControlHold(const CControlHold&) = delete;
    CControlHold& operator=(const CControlHold&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

bool Plays(const CAudioStream* stream) { return stream && !stream->IsEmpty(); }

// The scrub's own device: a private connection of the board and the
// board's one-shot play event, opened by its name.
class CBoardScrubDevice final : public CAudioScrubDevice {
public:
    explicit CBoardScrubDevice(uint32_t board)
        : m_connection(board),
          m_oneShot(OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                               BoardObjectName(ZAR_AUDIO_DMA_EVENT_PREFIXES[ZAR_AUDIO_EVENT_ONE_SHOT_PLAY], board)
                                   .c_str()))
    {
    }
    ~CBoardScrubDevice() override
    {
        if (m_oneShot) CloseHandle(m_oneShot);
    }
    bool Send(uint32_t code, void* in, DWORD inLength, void* out, DWORD outLength) override
    {
        DWORD returned = 0;
        return SendDeviceRequest(m_connection.m_hBoard, code, in, inLength, out, outLength, &returned, nullptr) !=
               FALSE;
    }
    ZAR_BOARD_SHARED* Shared() override { return m_connection.m_pShared; }
    CBoardConnection* Connection() override { return &m_connection; }
    HANDLE OneShotEvent() override { return m_oneShot; }

private:
    CBoardConnection m_connection;
    HANDLE m_oneShot;
};

}  // namespace

std::unique_ptr<CAudioScrubDevice> ZarOpenScrubDevice(uint32_t board)
{
    return std::make_unique<CBoardScrubDevice>(board);
}

// ---- the boards' scrubs ----

namespace {
CAudioScrub* scrubs[ZAR_DLL_MAX_BOARDS] = {};
}

CAudioScrub* ZarAudioScrub(uint32_t board) { return board < ZAR_DLL_MAX_BOARDS ? scrubs[board] : nullptr; }

void ZarCreateAudioScrub(uint32_t board)
{
    if (board >= ZAR_DLL_MAX_BOARDS || scrubs[board]) return;
    scrubs[board] = new CAudioScrub(ZarOpenScrubDevice(board));
}

void ZarDeleteAudioScrub(uint32_t board)
{
    if (board >= ZAR_DLL_MAX_BOARDS) return;
    delete scrubs[board];
    scrubs[board] = nullptr;
}

// ---- board services ----

void ZarSetAudioDmaSize(CAudioScrubDevice& device, uint32_t value)
{
    uint32_t size = value & 0x7FFFFFFFu;
    if (ZAR_BOARD_SHARED* shared = device.Shared()) shared->AudioPlayDmaSize = size;
    device.Send(IOCTL_ZAR_AUD_CALC_PLAY_DMA_SIZE, &size, sizeof size, &size, sizeof size);
}

void ZarSetActiveTracks(CAudioScrubDevice& device, const ZAR_SCRUB_STREAMS& request)
{
    const uint32_t* groups[4] = {request.AudioStream, request.AudioLevelStream, request.AudioPanStream,
                                 request.AudioEqStream};
    uint32_t masks[4] = {};
    for (uint32_t g = 0; g < 4; ++g)
        for (uint32_t t = 0; t < 8; ++t)
            if (Given(groups[g][t])) masks[g] |= 1u << t;
    // The board's first group always plays: upper tracks alone bring track 0.
    if (masks[0] != 0 && (masks[0] & 0x0F) == 0) masks[0] |= 1;
    if (ZAR_BOARD_SHARED* shared = device.Shared())
        for (uint32_t g = 0; g < 4; ++g) shared->AudioTrackMasks[g] = masks[g];
    device.Send(IOCTL_ZAR_AUD_SET_ACTIVE_TRACK_MASK, masks, sizeof masks, nullptr, 0);
}

// ---- bursts ----

uint32_t CAudioScrub::BurstSamples(uint32_t rate, uint32_t milliseconds)
{
    uint32_t samples = uint32_t(double(rate) * milliseconds * 0.001 + 0.5);
    if (samples < kSmallestBurst) samples = kSmallestBurst;
    return samples & ~1u;
}

void CAudioScrub::FadeEdges(int16_t* samples, uint32_t count)
{
    if (count < kFadeSamples) return;
    // The gain is accumulated by addition, and each product truncated, as
    // the board's own fades are.
    double gain = 0;
    for (uint32_t i = 0; i < kFadeSamples; ++i, gain += kFadeStep) samples[i] = int16_t(samples[i] * gain);
    gain = 0;
    for (uint32_t i = 0; i < kFadeSamples; ++i, gain += kFadeStep)
        samples[count - 1 - i] = int16_t(samples[count - 1 - i] * gain);
}

// ---- the object ----

struct CAudioScrub::State {
    explicit State(std::unique_ptr<CAudioScrubDevice> d)
        : device(std::move(d)),
          newRequest(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          stop(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~State()
    {
        CloseHandle(newRequest);
        CloseHandle(stop);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void Run();
    void Play(const ZAR_AUDIO_SCRUB_REQUEST& request);

    std::unique_ptr<CAudioScrubDevice> device;
    HANDLE newRequest;
    HANDLE stop;
    // Under the scrub mutex.
    ZAR_AUDIO_SCRUB_REQUEST pending{};
    bool hasPending = false;
    // The worker's own.
    std::vector<int16_t> burst;
    uint32_t burstMs = 0, burstRate = 0;
    ZAR_AUDIO_WAVE_DATA wave{};
};

CAudioScrub::CAudioScrub(std::unique_ptr<CAudioScrubDevice> device)
    : m_state(std::make_shared<State>(std::move(device)))
{
    InitializeCriticalSection(&m_control);
    ScrubMutex();
}

CAudioScrub::~CAudioScrub()
{
    Stop(true);
    if (m_worker) CloseHandle(m_worker);
    if (m_workerLeft) CloseHandle(m_workerLeft);
    DeleteCriticalSection(&m_control);
}

bool CAudioScrub::Post(const ZAR_AUDIO_SCRUB_REQUEST& request)
{
    CControlHold control(m_control);
    // A worker told to stop takes no more requests: let it end first.
    if (m_worker && WaitForSingleObject(m_state->stop, 0) == WAIT_OBJECT_0 && !StopHeld(true)) return false;
    if (!m_worker) {
        ResetEvent(m_state->newRequest);
        ResetEvent(m_state->stop);
        auto* hold = new std::shared_ptr<State>(m_state);
        HANDLE left = nullptr;
        HANDLE worker = CreateLibraryThread(WorkerMain, hold, CREATE_SUSPENDED, &left);
        if (!worker) {
            delete hold;
            return false;
        }
        SetThreadPriority(worker, THREAD_PRIORITY_ABOVE_NORMAL);
        m_worker = worker;
        m_workerLeft = left;
        ResumeThread(worker);
    }
    {
        CScrubMutexHold hold;
        if (m_state->hasPending) DropReferences(m_state->pending);
        m_state->pending = request;
        m_state->hasPending = true;
        TakeReferences(m_state->pending);
    }
    SetEvent(m_state->newRequest);
    return true;
}

bool CAudioScrub::Stop(bool wait)
{
    CControlHold control(m_control);
    return StopHeld(wait);
}

bool CAudioScrub::StopHeld(bool wait)
{
    if (!m_worker) return true;
    if (WaitForSingleObject(m_workerLeft, 0) != WAIT_OBJECT_0) {
        SetEvent(m_state->stop);
        if (!wait) return true;
        if (WaitForSingleObject(m_workerLeft, kStopWaitMs) != WAIT_OBJECT_0) return false;
    }
    CloseHandle(m_worker);
    CloseHandle(m_workerLeft);
    m_worker = m_workerLeft = nullptr;
    return true;
}

bool CAudioScrub::IsBusy() const
{
    CControlHold control(m_control);
    return m_worker && WaitForSingleObject(m_workerLeft, 0) != WAIT_OBJECT_0 &&
           WaitForSingleObject(m_state->stop, 0) != WAIT_OBJECT_0;
}

DWORD WINAPI CAudioScrub::WorkerMain(LPVOID parameter)
{
    std::unique_ptr<std::shared_ptr<State>> hold(static_cast<std::shared_ptr<State>*>(parameter));
    (*hold)->Run();
    return 0;
}

void CAudioScrub::State::Run()
{
    wave.Reserved0 = 1;
    for (;;) {
        // The stop event first: it wins when both are set.
        HANDLE events[2] = {stop, newRequest};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        ZAR_AUDIO_SCRUB_REQUEST request;
        bool taken;
        {
            // The event is reset with the slot emptied, so a request posted
            // right after is never left waiting behind a reset.
            CScrubMutexHold hold;
            request = pending;
            taken = hasPending;
            std::memset(&pending, 0, sizeof pending);
            hasPending = false;
            ResetEvent(newRequest);
        }
        if (!taken) continue;
        Play(request);
        DropReferences(request);
    }
    burst.clear();
    burst.shrink_to_fit();
    CScrubMutexHold hold;
    if (hasPending) DropReferences(pending);
    std::memset(&pending, 0, sizeof pending);
    hasPending = false;
}

void CAudioScrub::State::Play(const ZAR_AUDIO_SCRUB_REQUEST& r)
{
    const ZAR_SCRUB_STREAMS& s = r.streams;
    uint32_t mode = kLockFirstTracks;
    for (uint32_t t = 4; t < 8; ++t)
        if (Plays(r.audio[t])) mode = kLockBothGroups;
    uint32_t lock[3] = {mode, kLockTimeoutMs, 0};
    if (!device->Send(IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock) || lock[2] == 0) return;

    ZarSetActiveTracks(*device, s);
    const ZAR_EFFECT_FRAME frame{s.Position, s.FieldMode};
    for (uint32_t t = 0; t < 8; ++t)
        for (CEffectStream* effect : {r.level[t], r.pan[t], r.eq[t]})
            if (effect) effect->ShowFrame(device->Connection(), frame, t);

    const ZAR_BOARD_SHARED* shared = device->Shared();
    const uint32_t rate = shared ? shared->SampleRate : 0;
    if (burst.empty() || burstMs != s.AudioScrubLength || burstRate != rate) {
        burst.assign(BurstSamples(rate, s.AudioScrubLength), 0);
        burstMs = s.AudioScrubLength;
        burstRate = rate;
    }
    const uint32_t samples = uint32_t(burst.size());
    ZarSetAudioDmaSize(*device, samples + kDmaGuardSamples);
    const uint32_t halfSamples = (samples + kDmaGuardSamples) / 2;

    uint32_t all = kAllTracks;
    device->Send(IOCTL_ZAR_AUD_CLEAR_TRACK, &all, sizeof all, nullptr, 0);
    for (uint32_t t = 0; t < 8; ++t) {
        CAudioStream* stream = r.audio[t];
        if (!Plays(stream)) continue;
        // At the board's rate from the position's sample; what no item
        // covers is silence. A track's read or send that fails leaves only
        // that track silent.
        stream->Prepare(rate);
        const int64_t first = stream->FieldToSample(s.Position);
        stream->Read(first, samples, burst.data(), 1, true, nullptr);
        FadeEdges(burst.data(), samples);
        // The burst runs on from the buffer's first half into its second;
        // the driver takes one half a request, so each gets its own part.
        wave.Track = t;
        for (uint32_t half = 0, at = 0; half < 2 && at < samples; ++half) {
            const uint32_t part = std::min(samples - at, halfSamples);
            wave.Half = half;
            wave.ByteCount = part * sizeof(int16_t);
            wave.Samples = Address(burst.data() + at);
            device->Send(IOCTL_ZAR_AUD_PUT_WAVE_DATA, &wave, sizeof wave, nullptr, 0);
            at += part;
        }
    }

    // The one-shot event is manual reset and the driver only sets it: left
    // set, every later burst would seem to end at once and the next start
    // would find the play DMA still busy.
    HANDLE done = device->OneShotEvent();
    if (done) ResetEvent(done);
    if (device->Send(IOCTL_ZAR_AUD_PLAY_DMA_BUFFER, nullptr, 0, nullptr, 0) && done) {
        // A stop ends the wait too: the lock is still given back below.
        HANDLE events[2] = {done, stop};
        WaitForMultipleObjects(2, events, FALSE, kBurstWaitMs);
    }
    uint32_t release[2] = {mode, 0};
    device->Send(IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, sizeof release, release, sizeof release);
}
