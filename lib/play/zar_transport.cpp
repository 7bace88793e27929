// The cue and play transport.
//
// Locks: the stream group registry's own lock, never held while waiting;
// waits on a group's events are made outside it. The cue worker and the
// stop both wait for a group: the stop within kStopWaitMs, the worker
// without a bound only while the group plays (the stop event ends that
// wait) and within kStopWaitMs once the stop came.

#include "zar_transport.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_kept_until_unload.h"
#include "lib/core/zar_library_threads.h"
#include "zar_app.h"
#include "zar_audio_scrub.h"
#include "zar_audio_server.h"
#include "zar_channel_context.h"
#include "zar_clip_stream.h"
#include "zar_connection.h"
#include "zar_cue_program.h"
#include "zar_effect_stream.h"
#include "zar_handles.h"
#include "zar_record.h"
#include "zar_stream_groups.h"
#include "zar_transfer.h"
#include "zar_transport_audio.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Words of a channel status block the record status reads.
constexpr uint32_t kVideoPositionOffset = 4;
constexpr uint32_t kAudioPositionOffset = 380;
constexpr uint32_t kEntriesWrittenOffset = 1016;

bool Given(uint32_t handle) { return handle != 0 && handle != kAllOnes; }
bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
HANDLE AsHandle(uint32_t value) { return reinterpret_cast<HANDLE>(uintptr_t(value)); }
uint32_t AsWord(HANDLE handle) { return uint32_t(reinterpret_cast<uintptr_t>(handle)); }

// The stop event of a group key: the key itself, or the default one for 0.
HANDLE StopEventOf(uint32_t key) { return key ? AsHandle(key) : PlayDefaultStopEvent(); }

bool SendBoard(CBoardConnection& c, uint32_t code, void* block, uint32_t bytes)
{
    DWORD returned = 0;
    return SendDeviceRequest(c.m_hBoard, code, block, bytes, block, bytes, &returned, nullptr) != 0;
}

// ---- The effect stream slots of a cue request ----
// Offsets into ZAR_CUE_STREAMS; a scrub request has the same slots 20 bytes
// earlier. The channel is the stream's index within its kind.
struct EffectSlot {
    uint32_t offset;
    ZarEffectKind kind;
    uint32_t channel;
};
constexpr uint32_t kScrubShift =
    offsetof(ZAR_CUE_STREAMS, GraphicsStream) - offsetof(ZAR_SCRUB_STREAMS, GraphicsStream);
static_assert(offsetof(ZAR_CUE_STREAMS, M2RouteStream) - offsetof(ZAR_SCRUB_STREAMS, M2RouteStream) == kScrubShift);

constexpr EffectSlot Slot(uint32_t offset, ZarEffectKind kind, uint32_t channel = 0) { return {offset, kind, channel}; }
constexpr uint32_t Track(uint32_t first, uint32_t t) { return first + 4 * t; }
constexpr uint32_t kLevel = offsetof(ZAR_CUE_STREAMS, AudioLevelStream);
constexpr uint32_t kPan = offsetof(ZAR_CUE_STREAMS, AudioPanStream);
constexpr uint32_t kEq = offsetof(ZAR_CUE_STREAMS, AudioEqStream);

constexpr EffectSlot kProcAmpSlots[2] = {
    Slot(offsetof(ZAR_CUE_STREAMS, ProcAmpStream), ZarEffectKind::kProcAmp, 0),
    Slot(offsetof(ZAR_CUE_STREAMS, ProcAmpStream) + 4, ZarEffectKind::kProcAmp, 1),
};
constexpr EffectSlot kMixerSlots[2] = {
    Slot(offsetof(ZAR_CUE_STREAMS, MixerStream), ZarEffectKind::kMixer, 0),
    Slot(offsetof(ZAR_CUE_STREAMS, MixerStream) + 4, ZarEffectKind::kMixer, 1),
};
constexpr EffectSlot kGraphicsSlots[2] = {
    Slot(offsetof(ZAR_CUE_STREAMS, GraphicsStream), ZarEffectKind::kGraphics, 0),
    Slot(offsetof(ZAR_CUE_STREAMS, GraphicsStream) + 4, ZarEffectKind::kGraphics, 1),
};
constexpr EffectSlot kWipe = Slot(offsetof(ZAR_CUE_STREAMS, WipeStream), ZarEffectKind::kWipe);
constexpr EffectSlot kMasterFade = Slot(offsetof(ZAR_CUE_STREAMS, MasterFadeStream), ZarEffectKind::kMasterFade);
constexpr EffectSlot kPreviewBus = Slot(offsetof(ZAR_CUE_STREAMS, PreviewBusStream), ZarEffectKind::kPreviewBus);
constexpr EffectSlot kM2Route = Slot(offsetof(ZAR_CUE_STREAMS, M2RouteStream), ZarEffectKind::kM2Route);
constexpr EffectSlot kDve = Slot(offsetof(ZAR_CUE_STREAMS, DveStream), ZarEffectKind::kDve);

EffectSlot LevelSlot(uint32_t t) { return Slot(Track(kLevel, t), ZarEffectKind::kAudioLevel, t); }
EffectSlot PanSlot(uint32_t t) { return Slot(Track(kPan, t), ZarEffectKind::kAudioPan, t); }
EffectSlot EqSlot(uint32_t t) { return Slot(Track(kEq, t), ZarEffectKind::kAudioEq, t); }

// Every effect slot, for the class checks.
std::vector<EffectSlot> AllEffectSlots()
{
    std::vector<EffectSlot> slots = {kProcAmpSlots[0], kProcAmpSlots[1], kMixerSlots[0], kMixerSlots[1],
                                     kGraphicsSlots[0], kGraphicsSlots[1], kWipe, kMasterFade, kPreviewBus, kM2Route,
                                     kDve};
    for (uint32_t t = 0; t < 8; ++t) {
        slots.push_back(LevelSlot(t));
        slots.push_back(PanSlot(t));
        slots.push_back(EqSlot(t));
    }
    return slots;
}

uint32_t Word(const void* record, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// The streams a request names, looked up and kept alive while the body
// runs; each looked up once.
class StreamLookups {
public:
    StreamLookups() = default;
    StreamLookups(const StreamLookups&) = delete;
    StreamLookups& operator=(const StreamLookups&) = delete;
    ~StreamLookups()
    {
        for (CHandleObject* object : m_held) object->EndLookup();
    }

    // The stream of a handle of class T, or null (unknown or another class).
    template <class T>
    T* Find(uint32_t handle)
    {
        CHandleObject* object = nullptr;
        if (!CHandleObject::LookupHandle(handle, &object)) return nullptr;
        m_held.push_back(object);
        return dynamic_cast<T*>(object);
    }
    CEffectStream* Effect(uint32_t handle, ZarEffectKind kind)
    {
        CEffectStream* stream = Find<CEffectStream>(handle);
        return stream && stream->Kind() == kind ? stream : nullptr;
    }
    CAudioStream* Audio(uint32_t handle)
    {
        CPlayStream* stream = Find<CPlayStream>(handle);
        return stream ? TransportAudio().AudioStream(stream) : nullptr;
    }

private:
    std::vector<CHandleObject*> m_held;
};

// ---- The cue workers' left events ----

// By group key. A stop returns once the group's streams ended, while its
// cue worker still ends the group; the caller may then close the board or
// unload the library, so the stop also waits for the worker to leave.
class CCueWorkersLeft {
public:
    void Add(uint32_t key, HANDLE left, const CBoardConnection* connection)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        DropLeft();
        m_left.push_back({key, left, connection});
    }
    // The keys of the groups whose workers still run on 'connection'.
    std::vector<uint32_t> KeysOn(const CBoardConnection* connection)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        DropLeft();
        std::vector<uint32_t> keys;
        for (const Worker& w : m_left)
            if (w.connection == connection && std::find(keys.begin(), keys.end(), w.key) == keys.end())
                keys.push_back(w.key);
        return keys;
    }
    // Waits for the group's workers to leave, bounded by 'ms' in all.
    void Wait(uint32_t key, DWORD ms)
    {
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            for (const Worker& w : m_left)
                if (w.key == key) events.push_back(w.left);
        }
        const DWORD begin = GetTickCount();
        for (HANDLE left : events) {
            const DWORD spent = GetTickCount() - begin;
            WaitForSingleObject(left, spent < ms ? ms - spent : 0);
        }
        std::lock_guard<std::mutex> hold(m_lock);
        DropLeft();
    }
    // Stops the group of every worker still running and waits for them all,
    // bounded by 'ms' in all.
    void StopAll(DWORD ms)
    {
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            DropLeft();
            for (const Worker& w : m_left) {
                SetEvent(StopEventOf(w.key));
                events.push_back(w.left);
            }
        }
        const DWORD begin = GetTickCount();
        for (HANDLE left : events) {
            const DWORD spent = GetTickCount() - begin;
            WaitForSingleObject(left, spent < ms ? ms - spent : 0);
        }
        std::lock_guard<std::mutex> hold(m_lock);
        DropLeft();
    }

private:
    struct Worker {
        uint32_t key;
        HANDLE left;
        const CBoardConnection* connection;  // compared, never read through
    };
    void DropLeft()
    {
        std::erase_if(m_left, [](const Worker& w) { return Signalled(w.left) && CloseHandle(w.left); });
    }
    // Guards m_left; the stop events are set under it, and the waits are made on a copy, outside it.
    std::mutex m_lock;
    std::vector<Worker> m_left;
};

CCueWorkersLeft& CueWorkersLeft()
{
    static CCueWorkersLeft workers;
    return workers;
}

// ---- The registry's groups ----

// Sets the group's stop event, stops the board's audio when it serves the
// group and waits for the group's streams: 0 once every one ended (the
// group is removed), -1 when one still plays after kStopWaitMs (the ended
// ones are dropped, the others stay registered).
int32_t StopGroup(CBoardConnection& c, uint32_t key)
{
    SetEvent(StopEventOf(key));
    CTransportAudio& audio = TransportAudio();
    if (audio.State(c.m_board) != CAudioServer::kIdle && audio.GroupKey(c.m_board) == key) audio.Stop(c.m_board, false);
    if (CAudioScrub* scrub = ZarAudioScrub(c.m_board); scrub && scrub->IsBusy()) scrub->Stop(true);
    CStreamGroups& groups = CStreamGroups::Instance();
    const std::vector<HANDLE> left = groups.Wait(key, kStopWaitMs);
    if (left.empty()) {
        groups.Remove(key);
        CueWorkersLeft().Wait(key, kStopWaitMs);
        return ZAR_OK;
    }
    for (HANDLE event : groups.Events(key))
        if (Signalled(event)) groups.RemoveEvent(event);
    OutputDebugStringA("ZarDll: a stream of a stopped group did not end\n");
    return ZAR_E_DRIVER;
}

// Whether the stream of a done event still plays in an older group: that
// group is stopped first.
int32_t StopOlderGroup(CBoardConnection& c, HANDLE doneEvent)
{
    uint32_t key = 0;
    if (!CStreamGroups::Instance().StillPlaying(doneEvent, &key)) return ZAR_OK;
    return StopGroup(c, key);
}

// ---- The cue worker ----

// Who decides whether the cue waited long enough: the worker once it is
// ready, or the cue once it gave up on it. Owned by both.
struct CueReadiness {
    enum : int { kPending, kReady, kAbandoned };
    CEventHandle event{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<int> state{kPending};
};

struct CueWorkerBlock {
    CBoardConnection* connection;
    ZAR_CUE_STREAMS request;  // all-ones handles made 0
    HANDLE start;
    HANDLE stop;
    uint32_t key;
    uint32_t render;
    std::shared_ptr<CueReadiness> ready;
};

class CueWorker {
public:
    explicit CueWorker(CueWorkerBlock& b) : m_b(b), m_c(*b.connection), m_board(b.connection->m_board) {}

    void Run()
    {
        CTransportAudio& audio = TransportAudio();
        const bool primed = audio.State(m_board) == CAudioServer::kPrimed && audio.GroupKey(m_board) == m_b.key;
        m_modules = CueModules(m_b.request, primed);
        const ZAR_CUE_PROGRAM program = BuildCueProgram(m_b.request, m_modules, m_b.render);
        for (ZAR_ENABLE_MASK_REQUEST enable : program.enables) {
            DWORD returned = 0;
            SendDeviceRequest(m_c.m_hBoard, IOCTL_ZAR_PLY_SET_ENABLE_MASK, &enable, sizeof enable, nullptr, 0,
                              &returned, nullptr);
        }
        int expected = CueReadiness::kPending;
        if (!m_b.ready->state.compare_exchange_strong(expected, CueReadiness::kReady)) {
            // The cue gave up on this worker and reported its failure: the
            // group it cued is stopped rather than left waiting.
            EndOnStop();
            return;
        }
        SetEvent(m_b.ready->event.Get());

        HANDLE both[2] = {m_b.start, m_b.stop};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
            EndOnStop();
            return;
        }
        for (const ZAR_MODULE_COMMAND& command : program.commands) Send(command);
        SetEvent(PlayStartedEvent());
        WaitForEnd();
    }

private:
    void Send(const ZAR_MODULE_COMMAND& command)
    {
        // Results are not looked at: a module that did not start shows in the play status.
        if (command.code == ZAR_MODULE_COMMAND::kAudioServerStart) {
            ZAR_AUDIO_PLAY_COMMAND audio;
            std::memcpy(&audio, command.bytes.data(), sizeof audio);
            TransportAudio().Start(m_board, audio);
            return;
        }
        std::vector<uint8_t> bytes = command.bytes;
        SendBoard(m_c, command.code, bytes.data(), uint32_t(bytes.size()));
    }

    // Until every stream of the group has ended, or the stop came.
    void WaitForEnd()
    {
        CStreamGroups& groups = CStreamGroups::Instance();
        std::vector<HANDLE> events = groups.Events(m_b.key);
        while (!events.empty()) {
            std::vector<HANDLE> waits = {m_b.stop};
            waits.insert(waits.end(), events.begin(), events.end());
            const DWORD woke = WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0) {
                EndOnStop();
                return;
            }
            if (woke == WAIT_FAILED) break;
            // What is left of the group: a stream cued into another group meanwhile has left it.
            events = groups.Events(m_b.key);
            std::erase_if(events, [](HANDLE e) { return Signalled(e); });
        }
        groups.Remove(m_b.key);
        Finish();
    }

    void EndOnStop()
    {
        if (!Signalled(m_b.stop)) SetEvent(m_b.stop);
        CTransportAudio& audio = TransportAudio();
        if (audio.State(m_board) != CAudioServer::kIdle && audio.GroupKey(m_board) == m_b.key)
            audio.Stop(m_board, false);
        CStreamGroups& groups = CStreamGroups::Instance();
        if (!groups.Wait(m_b.key, kStopWaitMs).empty()) {
            // A stream that did not end: the group has not finished, and the
            // stop that waits for it reports it.
            OutputDebugStringA("ZarDll: a cue worker's group did not end after its stop\n");
            return;
        }
        groups.Remove(m_b.key);
        Finish();
    }

    void Finish()
    {
        if (m_b.render && m_modules.audio && m_c.m_hAbortEvent) SetEvent(m_c.m_hAbortEvent);
        if (Given(m_b.request.DoneEvent)) SetEvent(AsHandle(m_b.request.DoneEvent));
    }

    CueWorkerBlock& m_b;
    CBoardConnection& m_c;
    uint32_t m_board;
    ZAR_CUE_MODULES m_modules;
};

DWORD WINAPI CueWorkerThread(LPVOID parameter)
{
    std::unique_ptr<CueWorkerBlock> block(static_cast<CueWorkerBlock*>(parameter));
    CueWorker(*block).Run();
    return 0;
}

// Starts the cue worker and waits for it to be ready: 0, or -1 when it
// could not start or was not ready in time (it then stops the group).
int32_t StartCueWorker(CBoardConnection& c, const ZAR_CUE_STREAMS& request, uint32_t key, uint32_t render)
{
    auto ready = std::make_shared<CueReadiness>();
    if (!ready->event.Get()) return ZAR_E_DRIVER;
    HANDLE start = Given(request.StartEvent) ? AsHandle(request.StartEvent) : PlayDefaultStartEvent();
    if (!Given(request.StartEvent)) ResetEvent(start);
    auto* block = new CueWorkerBlock{&c, request, start, StopEventOf(key), key, render, ready};
    HANDLE left = nullptr;
    HANDLE thread = CreateLibraryThread(CueWorkerThread, block, CREATE_SUSPENDED, &left);
    if (!thread) {
        delete block;
        return ZAR_E_DRIVER;
    }
    CueWorkersLeft().Add(key, left, &c);
    SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
    ResumeThread(thread);
    CloseHandle(thread);
    if (WaitForSingleObject(ready->event.Get(), kCueReadyWaitMs) == WAIT_OBJECT_0) return ZAR_OK;
    int expected = CueReadiness::kPending;
    if (ready->state.compare_exchange_strong(expected, CueReadiness::kAbandoned)) return ZAR_E_DRIVER;
    return ZAR_OK;  // it got ready as the wait ended
}

// The level, pan and equaliser track masks of a cue, kept with the active
// tracks' mask and sent to the board.
void SetTrackEffectMasks(CBoardConnection& c, const ZAR_CUE_STREAMS& r)
{
    uint32_t masks[4] = {0, TrackMask(r.AudioLevelStream), TrackMask(r.AudioPanStream), TrackMask(r.AudioEqStream)};
    if (c.m_pShared) {
        masks[0] = c.m_pShared->AudioTrackMasks[0];
        for (uint32_t i = 1; i < 4; ++i) c.m_pShared->AudioTrackMasks[i] = masks[i];
    }
    DWORD returned = 0;
    SendDeviceRequest(c.m_hBoard, IOCTL_ZAR_AUD_SET_TRACK_MASKS, masks, sizeof masks, nullptr, 0, &returned, nullptr);
}

void CommitScrubList(CBoardConnection& c)
{
    ZAR_SCRUB_LIST_NODE commit{ZAR_SCRUB_COMMIT, 0};
    DWORD returned = 0;
    SendDeviceRequest(c.m_hBoard, IOCTL_ZAR_SCRUB_LIST_SET_NODE, &commit, sizeof commit, nullptr, 0, &returned,
                      nullptr);
}

bool ValidCueRequest(const ZAR_CUE_STREAMS& r)
{
    static constexpr uint32_t kModes[] = {ZAR_CUE_MODE_NORMAL, ZAR_CUE_MODE_FIRST_FRAME, ZAR_CUE_MODE_AUDIO,
                                          ZAR_CUE_MODE_VARI};
    bool modeKnown = false;
    for (uint32_t mode : kModes) modeKnown |= r.Mode == mode;
    return modeKnown && r.In >= 0 && r.Out >= 0 && r.In <= r.Out && r.Start < uint32_t(r.Out);
}

// The body of a cue once its request was checked and its handles made 0.
class Cue {
public:
    Cue(CBoardConnection& c, ZAR_CUE_STREAMS& r, uint32_t render)
        : m_c(c), m_r(r), m_render(render), m_key(r.StopEvent), m_audio(TransportAudio())
    {
    }

    int32_t Run()
    {
        if (int32_t result = Resolve(); result != ZAR_OK) return result;
        if (int32_t result = StopOlderGroups(); result != ZAR_OK) return result;
        TakeAudio();
        if (m_r.Mode != ZAR_CUE_MODE_AUDIO) {
            if (int32_t result = CueStreams(); result != ZAR_OK) {
                if (m_audioTaken) m_audio.Stop(m_c.m_board, true);
                return result;
            }
        }
        if (m_audioTaken) m_audio.Prime(m_c.m_board);
        if (Given(m_r.DoneEvent)) ResetEvent(AsHandle(m_r.DoneEvent));
        if (m_render == 0 || m_audioTaken) {
            if (StartCueWorker(m_c, m_r, m_key, m_render) != ZAR_OK) return ZAR_E_DRIVER;
        }
        // One code answers the cue. Audio that could not be taken is the
        // caller's own group playing without its sound, the warning every
        // caller of a cue is told to look for, so it comes first; a
        // recording the cue ended is told to its owner in any case (its
        // stop and end packet say it was cut), and to this caller only
        // when nothing else went amiss.
        if (m_audioRefused) return ZAR_E_AUDIO_NOT_TAKEN;
        return m_recordingTaken ? int32_t(ZAR_E_RECORDING_TAKEN) : int32_t(ZAR_OK);
    }

private:
    // Every given handle known and of its slot's class.
    int32_t Resolve()
    {
        for (uint32_t i = 0; i < 2; ++i)
            if (Given(m_r.ClipStream[i]) && !(m_clip[i] = m_lookups.Find<CClipStream>(m_r.ClipStream[i])))
                return ZAR_E_BAD_HANDLE;
        for (uint32_t t = 0; t < 8; ++t)
            if (Given(m_r.AudioStream[t]) && !(m_audioStreams[t] = m_lookups.Audio(m_r.AudioStream[t])))
                return ZAR_E_BAD_HANDLE;
        for (const EffectSlot& slot : AllEffectSlots()) {
            const uint32_t handle = Word(&m_r, slot.offset);
            if (!Given(handle)) continue;
            CEffectStream* stream = m_lookups.Effect(handle, slot.kind);
            if (!stream) return ZAR_E_BAD_HANDLE;
            m_effects.push_back({slot, stream});
        }
        return ZAR_OK;
    }

    CEffectStream* EffectAt(const EffectSlot& slot) const
    {
        for (const auto& e : m_effects)
            if (e.slot.offset == slot.offset) return e.stream;
        return nullptr;
    }

    // A stream still playing in another group has that group stopped first.
    int32_t StopOlderGroups()
    {
        std::vector<HANDLE> done;
        for (uint32_t i = 0; i < 2; ++i)
            if (m_clip[i]) done.push_back(CClipStream::TransferDoneEvent(m_c.m_board, i));
        for (const auto& e : m_effects) done.push_back(e.stream->WorkerEvent(e.slot.channel));
        bool anyAudio = false;
        for (CAudioStream* s : m_audioStreams) anyAudio |= s != nullptr;
        if (anyAudio) done.push_back(m_audio.IdleEvent(m_c.m_board));
        for (HANDLE event : done)
            if (int32_t result = StopOlderGroup(m_c, event); result != ZAR_OK) return result;
        // The stop of an older group may have set this cue's own stop event.
        HANDLE stop = StopEventOf(m_key);
        if (m_key == 0 || Signalled(stop)) ResetEvent(stop);
        ResetEvent(PlayStartedEvent());
        return ZAR_OK;
    }

    void TakeAudio()
    {
        bool any = false;
        for (CAudioStream* s : m_audioStreams) any |= s != nullptr;
        if (!any) return;
        const uint32_t board = m_c.m_board;
        if (m_audio.State(board) != CAudioServer::kIdle)
            m_audio.Stop(board, true);
        else if (CAudioScrub* scrub = ZarAudioScrub(board); scrub && scrub->IsBusy())
            scrub->Stop(true);  // it gives the audio lock back as it ends
        if (!m_audio.Take(board, &m_audioStreams[4], kAudioTakeWaitMs)) {
            // No audio for this cue (a board without an audio server, or the
            // audio held elsewhere): everything else is cued all the same.
            m_audioRefused = true;
            return;
        }
        if (m_audio.Cue(board, m_audioStreams, m_r) != ZAR_OK) {
            m_audio.Release(board);
            m_audioRefused = true;
            return;
        }
        m_audio.SetGroupKey(board, m_key);
        CStreamGroups::Instance().Add(m_key, m_audio.IdleEvent(board));
        m_audioTaken = true;
    }

    // One stream's cue; a stream with nothing to cue is passed over.
    int32_t CueEffect(const EffectSlot& slot)
    {
        CEffectStream* stream = EffectAt(slot);
        if (!stream) return ZAR_OK;
        const int32_t result = stream->Cue(&m_c, m_r, &TransportCueState(), m_render, slot.channel);
        if (result == ZAR_E_NOTHING_TO_CUE) return ZAR_OK;
        if (result != ZAR_OK) return result;
        CStreamGroups::Instance().Add(m_key, stream->WorkerEvent(slot.channel));
        return ZAR_OK;
    }

    int32_t CueStreams()
    {
        CStreamGroups& groups = CStreamGroups::Instance();
        for (uint32_t i = 0; i < 2; ++i) {
            if (m_clip[i]) {
                int32_t result = m_clip[i]->Cue(&m_c, m_r, i, m_render);
                // The stream is cued; its caller learns whose recording it ended.
                if (result == ZAR_E_RECORDING_TAKEN) m_recordingTaken = true, result = ZAR_OK;
                if (result != ZAR_OK && result != ZAR_E_NOTHING_TO_CUE) return result;
                if (result == ZAR_OK) groups.Add(m_key, CClipStream::TransferDoneEvent(m_c.m_board, i));
            }
            if (int32_t result = CueEffect(kProcAmpSlots[i]); result != ZAR_OK) return result;
        }
        SetTrackEffectMasks(m_c, m_r);
        std::vector<EffectSlot> order;
        for (uint32_t t = 0; t < 8; ++t) order.push_back(LevelSlot(t));
        for (uint32_t t = 0; t < 8; ++t) order.push_back(PanSlot(t));
        for (uint32_t t = 0; t < 8; ++t) order.push_back(EqSlot(t));
        for (const EffectSlot& slot : {kMixerSlots[0], kMixerSlots[1], kWipe, kMasterFade, kPreviewBus, kM2Route, kDve})
            order.push_back(slot);
        for (const EffectSlot& slot : order)
            if (int32_t result = CueEffect(slot); result != ZAR_OK) return result;
        if (m_render == 0) CommitScrubList(m_c);
        for (const EffectSlot& slot : kGraphicsSlots)
            if (int32_t result = CueEffect(slot); result != ZAR_OK) return result;
        return ZAR_OK;
    }

    struct CuedEffect {
        EffectSlot slot;
        CEffectStream* stream;
    };

    CBoardConnection& m_c;
    ZAR_CUE_STREAMS& m_r;
    uint32_t m_render;
    uint32_t m_key;
    CTransportAudio& m_audio;
    StreamLookups m_lookups;
    CClipStream* m_clip[2] = {};
    CAudioStream* m_audioStreams[8] = {};
    std::vector<CuedEffect> m_effects;
    bool m_audioTaken = false;
    bool m_audioRefused = false;
    bool m_recordingTaken = false;  // a clip stream's cue took the recording codec
};

uint32_t StatusWord(const ZAR_PLAYLIST_STATUS& s, uint32_t offset)
{
    return Word(&s, offset);
}

}  // namespace

namespace {

// The transport's events of the process, each made at its first use (manual
// reset, not set) and kept while the library is loaded.
enum TransportEvent { kDefaultStart, kStarted, kDefaultStop, kTransportEvents };
HANDLE g_transportEvents[kTransportEvents] = {};

std::mutex& TransportEventsLock()
{
    static auto* lock = KeptUntilUnload(new std::mutex);
    return *lock;
}

HANDLE TransportEventOf(TransportEvent which)
{
    std::lock_guard guard(TransportEventsLock());
    HANDLE& event = g_transportEvents[which];
    if (!event) event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return event;
}

}  // namespace

HANDLE PlayDefaultStartEvent() { return TransportEventOf(kDefaultStart); }

HANDLE PlayStartedEvent() { return TransportEventOf(kStarted); }

HANDLE PlayDefaultStopEvent() { return TransportEventOf(kDefaultStop); }

void CloseTransportEvents()
{
    std::lock_guard guard(TransportEventsLock());
    for (HANDLE& event : g_transportEvents) {
        if (event) CloseHandle(event);
        event = nullptr;
    }
}

ZAR_CUE_STATE& TransportCueState()
{
    static ZAR_CUE_STATE state{};
    return state;
}

int32_t PlyCueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request, uint32_t render)
{
    if (!request) return ZAR_E_BAD_ARGUMENT;
    ZAR_CUE_STREAMS r = *request;
    if (!ValidCueRequest(r)) return ZAR_E_BAD_ARGUMENT;
    if (Given(r.StopEvent)) {
        // A stop event already set would end the group before it starts.
        if (WaitForSingleObject(AsHandle(r.StopEvent), 0) != WAIT_TIMEOUT) return ZAR_E_BAD_ARGUMENT;
    } else {
        ResetEvent(PlayDefaultStopEvent());
    }
    uint32_t* words = reinterpret_cast<uint32_t*>(&r);
    for (size_t i = 5; i < sizeof r / 4; ++i)
        if (words[i] == kAllOnes) words[i] = 0;
    if (r.Mode == ZAR_CUE_MODE_VARI && (r.Flags & ZAR_CUE_FLAG_VARI_DVE) && r.DveStream) return ZAR_E_BAD_ARGUMENT;
    return Cue(connection, r, render).Run();
}

int32_t PlyPlayStreams(CBoardConnection& connection, const ZAR_PLAY_STREAMS* request)
{
    if (request->Mode == ZAR_PLAY_MODE_STOP) return PlyStopStreams(connection);
    if (request->Mode == ZAR_PLAY_MODE_START) {
        SetEvent(PlayDefaultStartEvent());
        Sleep(100);
    }
    return ZAR_OK;
}

int32_t PlyStopStreams(CBoardConnection& connection) { return StopGroup(connection, 0); }

void StopCueWorkersAtUnload() { CueWorkersLeft().StopAll(kStopWaitMs); }

void EndPlayOnConnection(CBoardConnection& connection)
{
    // Each group stopped as the application's stop would: its cue worker,
    // clip transfers, effect workers and audio end, each wait bounded.
    for (uint32_t key : CueWorkersLeft().KeysOn(&connection)) StopGroup(connection, key);
    CClipStream::EndTransfersOf(&connection, kStopWaitMs);
}

int32_t PlyStopStreamsEx(CBoardConnection& connection, HANDLE stopEvent)
{
    const uint32_t key = AsWord(stopEvent);
    return StopGroup(connection, Given(key) ? key : 0);
}

int32_t PlyScrubStreams(CBoardConnection& connection, const ZAR_SCRUB_STREAMS* request)
{
    ZAR_SCRUB_STREAMS r = *request;
    if (r.AudioScrubLength > 720) return ZAR_E_BAD_ARGUMENT;
    StreamLookups lookups;
    CClipStream* clip[2] = {};
    for (uint32_t i = 0; i < 2; ++i)
        if (Given(r.ClipStream[i]) && !(clip[i] = lookups.Find<CClipStream>(r.ClipStream[i]))) return ZAR_E_BAD_HANDLE;
    bool audio = false;
    for (uint32_t t = 0; t < 8; ++t) {
        if (!Given(r.AudioStream[t])) continue;
        if (!lookups.Audio(r.AudioStream[t])) return ZAR_E_BAD_HANDLE;
        audio = true;
    }
    const auto effect = [&](const EffectSlot& slot, CEffectStream** stream) {
        const uint32_t handle = Word(&r, slot.offset - kScrubShift);
        *stream = Given(handle) ? lookups.Effect(handle, slot.kind) : nullptr;
        return !Given(handle) || *stream;
    };
    for (const EffectSlot& slot : AllEffectSlots()) {
        CEffectStream* stream;
        if (!effect(slot, &stream)) return ZAR_E_BAD_HANDLE;
    }

    for (uint32_t i = 0; i < 2; ++i) {
        if (!clip[i]) continue;
        const int32_t result = clip[i]->ShowFrame(&connection, r.Position, i, r.FieldMode, 1);
        if (result != ZAR_OK && result != ZAR_E_NOTHING_TO_CUE) return result;
    }
    const ZAR_EFFECT_FRAME frame{r.Position, r.FieldMode};
    const auto show = [&](const EffectSlot& slot) -> int32_t {
        CEffectStream* stream = nullptr;
        effect(slot, &stream);
        if (!stream) return ZAR_OK;
        const int32_t result = stream->ShowFrame(&connection, frame, slot.channel);
        return result == ZAR_E_NOTHING_TO_CUE ? int32_t(ZAR_OK) : result;
    };
    for (const EffectSlot& slot : {kMixerSlots[0], kMixerSlots[1], kMasterFade, kProcAmpSlots[0], kProcAmpSlots[1],
                                   kGraphicsSlots[0], kGraphicsSlots[1], kDve, kWipe})
        if (int32_t result = show(slot); result != ZAR_OK) return result;
    // With sound, the board's audio scrub plays the tracks and shows their
    // effects; without, the track effects show their frame here.
    CAudioScrub* scrub = ZarAudioScrub(connection.m_board);
    if (audio && r.AudioScrubLength != 0 && scrub) {
        ZAR_AUDIO_SCRUB_REQUEST burst{};
        burst.streams = r;
        for (uint32_t t = 0; t < 8; ++t) {
            burst.audio[t] = Given(r.AudioStream[t]) ? lookups.Audio(r.AudioStream[t]) : nullptr;
            effect(LevelSlot(t), &burst.level[t]);
            effect(PanSlot(t), &burst.pan[t]);
            effect(EqSlot(t), &burst.eq[t]);
        }
        if (!scrub->Post(burst)) return ZAR_E_DRIVER;
    } else {
        for (uint32_t t = 0; t < 8; ++t)
            for (const EffectSlot& slot : {LevelSlot(t), PanSlot(t), EqSlot(t)})
                if (int32_t result = show(slot); result != ZAR_OK) return result;
    }
    for (const EffectSlot& slot : {kPreviewBus, kM2Route})
        if (int32_t result = show(slot); result != ZAR_OK) return result;
    CommitScrubList(connection);
    return ZAR_OK;
}

int32_t PlyGetPlayStatus(CBoardConnection& connection, ZAR_PLAY_STATUS* status)
{
    const uint32_t kind = status->Kind;
    if (kind == 0 || kind > 15 || kind == 13) return ZAR_E_BAD_ARGUMENT;
    ZAR_PLAYLIST_STATUS s{};
    s.Kind = kind;
    s.Index = status->Index;
    if (!SendBoard(connection, IOCTL_ZAR_JPEG_GET_PLAYLIST_STATUS, &s, sizeof s)) return ZAR_E_DRIVER;
    const bool playing = StatusWord(s, 52) == uint32_t(ZAR_VIDEO_PLAY);
    if (kind == 1) {
        status->Counter = StatusWord(s, 244);
        status->Zero = 0;
    }
    if (kind == 1 || kind == 9) {
        status->Playing = playing ? 1 : 0;
        status->Position = playing ? StatusWord(s, StatusWord(s, 284) ? 36 : 40) : StatusWord(s, 24);
    } else if (kind == 2 || (kind >= 10 && kind <= 12)) {
        status->Position = StatusWord(s, 8);
        status->Playing = playing ? 1 : 0;
    } else {
        status->Position = StatusWord(s, 40);
        status->Playing = playing ? 1 : 0;
    }
    status->Playing |= TransportAudio().IsTrackBusy(connection.m_board, kind, status->Index);
    return ZAR_OK;
}

int32_t PlyGetRecordStatus(CBoardConnection& connection, ZAR_RECORD_STATUS* status)
{
    ZAR_RECORD_STATUS out{};
    // The live source may be attached to another connection of the board.
    CBoardConnection* driving = connection.m_attached ? &connection : CBoardConnection::FindAttached(connection.m_board);
    if (driving && driving->m_attached && driving->m_attached->RecordStatus(&out)) {
        *status = out;
        return ZAR_OK;
    }
    // Read before the channel: see below.
    const uint32_t kept = RecordOwnerWord(&connection);
    ZAR_CHANNEL_CONTEXT video(&connection, 10), audio(&connection, 100);
    if (!video.QueryStatus() || !audio.QueryStatus()) return ZAR_E_DRIVER;
    uint32_t videoState = 0, audioState = 0, audioSecond = 0;
    video.StateWord(&videoState);
    audio.StateWord(&audioState);
    audio.SecondPositionWord(&audioSecond);
    out.VideoRecording = videoState == uint32_t(ZAR_VIDEO_RECORD) ? 1 : 0;
    out.AudioRecording = audioState == uint32_t(ZAR_VIDEO_RECORD) && audioSecond != 65 ? 1 : 0;
    // The record channel's position runs three fields ahead of what was
    // recorded; the fields it published bound it.
    const auto recorded = [](uint32_t position, uint32_t limit) {
        const uint32_t fields = position > 3 ? position - 3 : 0;
        return fields < limit ? fields : limit;
    };
    const ZAR_RECORDER_COUNTERS counters = RecorderCounters(connection.m_board);
    if (out.VideoRecording || !out.AudioRecording) {
        out.Fields = recorded(video.StatusWord(kVideoPositionOffset), video.StatusWord(kEntriesWrittenOffset));
        // A field the board dropped, or the clip did not keep, was not
        // recorded: the board's last video recording tells every process
        // what its clip kept, so a recording that lost fields shows fewer.
        // It speaks while it runs and after it ended, until the board
        // records again. A recording the channel runs although the library's
        // last take had ended when the word was read (a library take marks
        // the word running before its record command) was started past
        // this library, by a direct client of the board: the last take's
        // count says nothing of it or of what it keeps, so the word is
        // retired, unless a library take has claimed it since.
        bool keptSpeaks = (kept & ZAR_RECORD_KEPT_VALID) != 0;
        if (keptSpeaks && !(kept & ZAR_RECORD_KEPT_RUNNING) && out.VideoRecording) {
            ZAR_RECORD_OWNER_REQUEST retire{};
            retire.Operation = ZAR_RECORD_OWNER_RETIRE;
            retire.Expected = kept;
            AskRecordOwner(&connection, &retire);
            keptSpeaks = false;
        }
        // A connection that has recorded is told of its own take, running
        // or ended: the count is what its clip kept, whatever the channel
        // records now (another process's take, which may have reset the
        // channel's position). Offset 4 is not the take's: it says whether
        // the board's record channel records, for whoever asks. Only a
        // recording started past this library since the take ended (the
        // word retired) speaks instead, as the board's count.
        const CBoardConnection::OwnTake own = CBoardConnection::UnpackTake(connection.m_ownTake.load());
        if (own.started && (own.running || keptSpeaks)) {
            out.Fields = own.kept;
        } else if (keptSpeaks && (kept & ZAR_RECORD_KEPT_LENT)) {
            // A capture or a render has the channel: it records no take,
            // and the last take's count stands.
            out.Fields = kept & ZAR_RECORD_KEPT_FIELDS;
        } else if (keptSpeaks && !(kept & ZAR_RECORD_KEPT_RUNNING) && !out.VideoRecording) {
            out.Fields = kept & ZAR_RECORD_KEPT_FIELDS;
        } else if (keptSpeaks) {
            out.Fields = std::min(out.Fields, kept & ZAR_RECORD_KEPT_FIELDS);
        } else if (counters.running) {
            out.Fields = std::min(out.Fields, counters.kept);
        }
    } else {
        out.Fields = recorded(audio.StatusWord(kAudioPositionOffset), 0xFFFFFFFF);
    }
    if (out.VideoRecording && counters.running) {
        out.Reference = counters.reference;
        out.Quantiser = counters.quantiser & 0xFF;
        const double frameRate = connection.m_pShared ? connection.m_pShared->FrameRate : 0.0;
        out.DataRate = double(counters.size) * frameRate * 1024.0;
    }
    *status = out;
    return ZAR_OK;
}

int32_t PlySetSmoothScrubSpeed(CBoardConnection& connection, double speed, uint32_t timeMs)
{
    if (!(speed >= -100.0 && speed <= 100.0) || timeMs > 30000) return ZAR_E_BAD_ARGUMENT;
    return TransportAudio().SetSpeed(connection.m_board, speed, timeMs);
}

int32_t PlyGetSmoothScrubStatus(CBoardConnection& connection, void* record14)
{
    if (!record14 || IsBadWritePtr(record14, 14)) return ZAR_E_BAD_ARGUMENT;
    uint8_t time[14];
    TransportAudio().GetPosition(connection.m_board, time);
    std::memcpy(record14, time, sizeof time);
    return ZAR_OK;
}

int32_t JpgLoadData(CBoardConnection& connection, const ZAR_JPG_LOAD_DATA* request)
{
    const ZAR_JPG_LOAD_DATA r = *request;
    const void* data = reinterpret_cast<const void*>(uintptr_t(r.Buffer));
    if (r.Unit > 1 || r.Length == 0 || r.Length % 512 != 0 || !data || IsBadReadPtr(data, r.Length))
        return ZAR_E_BAD_ARGUMENT;
    ZAR_CHANNEL_CONTEXT unit(&connection, r.Unit);
    if (!unit.QueryStatus()) return ZAR_E_DRIVER;
    uint32_t state = 0;
    unit.StateWord(&state);
    if (state != 0 && state != uint32_t(ZAR_VIDEO_HOLD)) {
        // Stopped first; the unit's state read again so that the load below starts it.
        if (!unit.IssueJpegCommand(ZAR_JPEG_CMD_INIT) || !unit.QueryStatus()) return ZAR_E_DRIVER;
    }
    ZAR_DISK_REQUEST load{};
    load.Operation = ZAR_DISK_OP_JPEG_FIELD_WRITE;
    load.TargetId = 255;
    load.BlockCount = r.Length / 512;
    load.AccessMode = r.Unit + 1;
    load.UserBuffer = r.Buffer;
    load.UserBufferLength = r.Length;
    load.JpegChannel = r.Unit;
    // A copy between host and board memory writes its status only when it fails.
    load.ScsiStatus = 0;
    if (!SendBoard(connection, IOCTL_ZAR_DISK_REQUEST, &load, sizeof load) || load.ScsiStatus != 0)
        return ZAR_E_DRIVER;
    unit.IssueJpegPlay(1, r.Length / 512, 0, 0, 0);
    return ZAR_OK;
}
