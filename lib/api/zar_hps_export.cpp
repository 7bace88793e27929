// The export engine. The scaler fills a ring of 16 frame buffers: for a file
// export paced by the play engine (the ring starts when the cued play
// reaches the start field and holds the play while the caller is behind),
// for a live export free-running. The caller's thread hands each frame to
// the frame callback once the ring is two frames ahead of it; a worker
// thread hands the audio the application writes into shared memory to the
// audio callback.

#include "zar_hps_export.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zar_connection.h"
#include "zar_engine.h"
#include "zar_library_threads.h"
#include "zar_shared.h"
#include "zar_still_capture.h"

namespace zarapi {

namespace {

constexpr DWORD kCaptureWaitMs = 30000;
constexpr DWORD kWorkerWaitMs = 30000;
constexpr uint32_t kPollQuanta = 100;
constexpr uint32_t kCountOffset = 48;  // the header's 64-bit count of sample frames written

HANDLE AsHandle(uint32_t value)
{
    return value == 0 || value == 0xFFFFFFFFu ? nullptr : reinterpret_cast<HANDLE>(uintptr_t(value));
}

bool IsSet(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Read the ring's words as the driver writes them, without a lock.
uint32_t Volatile(const uint32_t& word) { return *const_cast<const volatile uint32_t*>(&word); }

ZAR_HPS_CAPTURE_IMAGE CaptureRecord(uint32_t format, uint32_t lines)
{
    ZAR_HPS_CAPTURE_IMAGE r{};
    r.Command = ZAR_HPS_CAPTURE_STILL;
    r.Source = 3;  // both fields of a frame
    // The bridge writes a frame's parity-1 field through its first base at
    // both standards; order 2 puts that field on the picture's odd lines, so
    // an exported frame shows its parity-0 field on its top line at 625 lines
    // as at 525 (the board's own default at 625, order 1, weaves it the other
    // way round, a frame with its fields swapped line for line).
    r.FieldMode = 2;
    r.PixelFormat = format;
    // A 24-bit frame is a bitmap as its header describes it: last line first.
    r.BottomUp = format == ZAR_HPS_FORMAT_BGR ? 1 : 0;
    r.Width = 720;
    r.Height = lines;
    r.Contrast = 64;
    r.Brightness = 128;
    r.Saturation = 64;
    return r;
}

}  // namespace

CHpsExport::CHpsExport(CBoardConnection& connection) : m_connection(connection) {}

CHpsExport::~CHpsExport()
{
    for (uint8_t* buffer : m_buffers)
        if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
    for (HANDLE event : {m_audioAbort, m_audioDone, m_audioTick, m_audioStart, m_cueStop, m_framesEnded})
        if (event) CloseHandle(event);
    for (HANDLE event : m_stoppedCues) CloseHandle(event);
}

int32_t CHpsExport::RunExport(ZAR_HPS_EXPORT& request)
{
    ExportSettings s;
    std::memcpy(&s.cue, &request, sizeof s.cue);
    s.firstField = request.FirstField;
    s.endField = request.EndField;
    s.startField = request.StartField & ~1u;
    s.repeat = (request.CueFlags & ZAR_CUE_FLAG_LOOP) != 0;
    s.captureReady = AsHandle(request.CaptureReadyEvent);
    s.abort = AsHandle(request.AbortEvent);
    s.reCueWhenBehind = request.ReCueWhenBehind != 0;
    s.flags = request.ExportFlags;
    s.endEvent = AsHandle(request.EndEvent);
    s.runningEvent = AsHandle(request.RunningEvent);
    s.mono = request.Mono != 0;
    s.eightBit = request.EightBit != 0;
    s.open = request.Open;
    s.frame = request.Frame;
    s.audio = request.Audio;
    s.end = request.End;
    s.context = request.Context;
    s.framesOut = &request.FramesDelivered;
    s.samplesOut = &request.SamplesDelivered;
    s.resultOut = &request.Result;
    s.reCuedOut = &request.ReCued;
    return Run(s);
}

int32_t CHpsExport::RunLiveExport(ZAR_HPS_LIVE_EXPORT& request)
{
    ExportSettings s;
    s.live = true;
    s.frameLimit = request.FrameCount;
    s.flags = request.Flags;
    s.abort = AsHandle(request.AbortEvent);
    s.endEvent = AsHandle(request.EndEvent);
    s.runningEvent = AsHandle(request.RunningEvent);
    s.mono = request.Mono != 0;
    s.eightBit = request.EightBit != 0;
    s.open = request.Open;
    s.frame = request.Frame;
    s.audio = request.Audio;
    s.end = request.End;
    s.context = request.Context;
    s.framesOut = &request.FramesDelivered;
    s.samplesOut = &request.SamplesDelivered;
    s.resultOut = &request.Result;
    return Run(s);
}

int32_t CHpsExport::Run(const ExportSettings& settings)
{
    m_settings = settings;
    if (m_settings.runningEvent) ResetEvent(m_settings.runningEvent);
    if (m_settings.endEvent) ResetEvent(m_settings.endEvent);
    m_result = Prepare();
    if (m_result == ZAR_OK && !m_settings.live && m_settings.firstField >= m_settings.endField)
        m_result = ZAR_E_BAD_ARGUMENT;
    // A file export ends after its range's last frame unless it repeats; a
    // live one after its count, or, with a count of 0, only when stopped.
    m_totalFrames = m_settings.live ? m_settings.frameLimit : m_settings.endField / 2 - m_settings.firstField / 2;
    m_unlimited = m_settings.repeat || (m_settings.live && m_settings.frameLimit == 0);
    if (m_result == ZAR_OK) m_result = DescribeCapture();
    if (m_result == ZAR_OK && (m_settings.flags & ZAR_HPS_EXPORT_AUDIO_ON) && m_settings.audio) m_result = OpenAudio();
    // A range inside one frame holds no frame, nor does its repeat: it ends
    // with nothing captured.
    if (m_settings.live || m_totalFrames != 0) {
        if (m_result == ZAR_OK) m_result = StartCapture();
        if (m_result == ZAR_OK) m_result = WaitForCapture();
        if (m_result == ZAR_OK) m_result = FrameLoop();
    }
    Finish();
    return m_result;
}

int32_t CHpsExport::Prepare()
{
    if (!m_connection.m_pShared) return ZAR_E_DRIVER;
    const bool pal = m_connection.m_pShared->Standard == 625;
    m_lines = BoardActiveLines(m_connection).frame;
    m_frameRate = pal ? 25.0 : 29.97;
    m_quantumMs = DWORD(1000.0 / m_frameRate / 2);
    uint32_t code = 0;
    DWORD returned = 0;
    if (!SendDeviceRequest(m_connection.m_hBoard, IOCTL_ZAR_GET_AUDIO_STANDARDS, nullptr, 0, &code, sizeof code,
                           &returned, nullptr))
        return ZAR_E_DRIVER;
    m_sampleRate = SampleRateOfCode(code);
    if (m_sampleRate == 0) return ZAR_E_DRIVER;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    if (info.dwAllocationGranularity != 0) m_granularity = info.dwAllocationGranularity;

    m_audioAbort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_audioDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    m_audioTick = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_audioStart = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_cueStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_framesEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE event : {m_audioAbort, m_audioDone, m_audioTick, m_audioStart, m_cueStop, m_framesEnded})
        if (!event) return ZAR_E_DRIVER;
    return ZAR_OK;
}

int32_t CHpsExport::DescribeCapture()
{
    m_pixelFormat = (m_settings.flags & ZAR_HPS_EXPORT_UYVY) ? ZAR_HPS_FORMAT_UYVY : ZAR_HPS_FORMAT_BGR;
    ZAR_HPS_CAPTURE_IMAGE describe = CaptureRecord(m_pixelFormat, m_lines);
    describe.BitmapHeader = uint32_t(uintptr_t(&m_header));
    if (HpsCaptureImage(m_connection, &describe, 0) != ZAR_OK) return ZAR_E_DRIVER;

    const bool audio = (m_settings.flags & ZAR_HPS_EXPORT_AUDIO_ON) != 0;
    if (audio) {
        m_format.wFormatTag = WAVE_FORMAT_PCM;
        m_format.nChannels = m_settings.mono ? 1 : 2;
        m_format.nSamplesPerSec = m_sampleRate;
        m_format.wBitsPerSample = m_settings.eightBit ? 8 : 16;
        m_format.nBlockAlign = WORD(m_format.nChannels * m_format.wBitsPerSample / 8);
        m_format.nAvgBytesPerSec = m_sampleRate * m_format.nBlockAlign;
        m_format.cbSize = 0;
        m_blockAlign = m_format.nBlockAlign;
    }

    const uint32_t stride = CaptureStride(m_pixelFormat, 720);
    m_frame = {};
    m_frame.Field = m_settings.live ? 0 : m_settings.startField;
    m_frame.Width = 720;
    m_frame.Height = m_lines;
    m_frame.Stride = stride;
    m_frame.Bytes = stride * m_lines;
    if (m_settings.open && m_settings.open(m_settings.context, &m_header, audio ? &m_format : nullptr, &m_frame) != 0)
        return ZAR_E_DRIVER;

    // One spare line past each image; page-aligned and zero-filled.
    m_bufferBytes = stride * (m_lines + 1);
    for (uint32_t i = 0; i < kBuffers; ++i) {
        m_buffers[i] = static_cast<uint8_t*>(VirtualAlloc(nullptr, m_bufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!m_buffers[i]) return ZAR_E_NO_MEMORY;
        m_bufferList[i] = uint32_t(uintptr_t(m_buffers[i]));
    }
    return ZAR_OK;
}

int32_t CHpsExport::OpenAudio()
{
    const std::string name = BoardObjectName(m_settings.live ? "AudioLiveMemObject" : "AudioMemObject",
                                             m_connection.m_board);
    m_mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!m_mapping) return ZAR_E_DRIVER;
    m_audioHeader = static_cast<const volatile uint8_t*>(MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, kAudioHeaderBytes));
    if (!m_audioHeader) return ZAR_E_DRIVER;
    m_worker = CreateLibraryThread(AudioWorkerEntry, this, CREATE_SUSPENDED);
    if (!m_worker) return ZAR_E_DRIVER;
    SetThreadPriority(m_worker, THREAD_PRIORITY_HIGHEST);
    ResumeThread(m_worker);
    return ZAR_OK;
}

int32_t CHpsExport::StartCapture()
{
    ZAR_HPS_CAPTURE_IMAGE ring = CaptureRecord(m_pixelFormat, m_lines);
    ring.Command = ZAR_HPS_CAPTURE_RING;
    ring.RingCount = kBuffers;
    ring.RingBuffers = uint32_t(uintptr_t(m_bufferList));
    ring.RingStatus = uint32_t(uintptr_t(&m_ring));
    // A file export's ring waits for the play to reach the start field; a
    // live one runs at once and drops frames while the caller is behind.
    // A caller that takes frames as they come has the ring stop at the
    // bridge's first overflow, and the export cues again from there.
    ring.Value = m_settings.startField;
    ring.FreeRunning = m_settings.live ? 1 : 0;
    ring.Answer = !m_settings.live && m_settings.reCueWhenBehind ? 1 : 0;
    const uint32_t reportOverflows = (m_settings.flags & ZAR_HPS_EXPORT_REPORT_OVERFLOWS) ? 1 : 0;
    const int32_t started = HpsCaptureImage(m_connection, &ring, reportOverflows);
    if (started != ZAR_OK) return started;
    m_captureStarted = true;
    if (!m_settings.live) {
        const int32_t cued = Cue(m_settings.startField);
        if (cued != ZAR_OK) return cued;
    }
    if (m_settings.runningEvent) SetEvent(m_settings.runningEvent);
    return ZAR_OK;
}

int32_t CHpsExport::Cue(uint32_t field)
{
    // The group is keyed by the job's own stop event, so stopping it never
    // sets an event of the caller's.
    ZAR_CUE_STREAMS cue = m_settings.cue;
    cue.Start = field;
    cue.StopEvent = uint32_t(uintptr_t(m_cueStop));
    m_cued = true;
    return ZarEngine().CueStreams(m_connection, &cue);
}

bool CHpsExport::Aborted() const { return IsSet(m_settings.abort); }

uint32_t CHpsExport::FramesReady(uint32_t index) const
{
    const uint32_t filled = Volatile(m_ring.Filled);
    if (filled == 0xFFFFFFFFu) return 0;  // the ring has ended
    const uint32_t behind = index - m_ringBase;
    return filled > behind ? filled - behind : 0;
}

int32_t CHpsExport::WaitForCapture()
{
    if (m_settings.captureReady) {
        HANDLE events[2] = {m_settings.captureReady, m_settings.abort};
        const DWORD woke = WaitForMultipleObjects(m_settings.abort ? 2 : 1, events, FALSE, kCaptureWaitMs);
        if (woke != WAIT_OBJECT_0) return ZAR_EXPORT_ABORTED;
    }
    for (uint32_t polls = 0; FramesReady(m_ringBase) == 0; ++polls) {
        if (Aborted()) return ZAR_EXPORT_ABORTED;
        if (polls == kPollQuanta) return ZAR_EXPORT_NO_FRAMES;
        Sleep(m_quantumMs);
    }
    SetEvent(m_audioStart);
    return ZAR_OK;
}

int32_t CHpsExport::WaitForFrames(uint32_t index)
{
    // A frame is handed on once the ring is two ahead of it: the one after
    // it is being written, so this one is whole.
    for (uint32_t polls = 0; FramesReady(index) < 2;) {
        if (Aborted()) return ZAR_EXPORT_ABORTED;
        if (!m_settings.live && m_settings.reCueWhenBehind && Volatile(m_ring.Overflow) != 0) {
            const int32_t again = ReCue(index);
            if (again != ZAR_OK) return again;
            polls = 0;
            continue;
        }
        // Bounded like the first frame's wait: a ring that stopped filling
        // ends the export instead of holding the caller for ever.
        if (++polls > kPollQuanta) return ZAR_EXPORT_NO_FRAMES;
        Sleep(m_quantumMs);
    }
    return ZAR_OK;
}

int32_t CHpsExport::ReCue(uint32_t index)
{
    m_reCued = true;
    const uint32_t field = FieldOfFrame(index);
    ZarEngine().StopStreams(m_connection, m_cueStop);
    // The new cue gets a stop event of its own: the stopped group's cue
    // worker ends after the stop returns, and with the same event reset
    // and reused it would stop the new group (or take its registration).
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!fresh) return ZAR_E_DRIVER;
    m_stoppedCues.push_back(m_cueStop);
    m_cueStop = fresh;
    // The driver zeroes its own words at the re-arm; the caller's count
    // starts again with them.
    m_ring.Consumed = 0;
    ZAR_HPS_CAPTURE_IMAGE rearm{};
    rearm.Command = ZAR_HPS_CAPTURE_RING_REARM;
    rearm.Value = field;
    if (HpsCaptureImage(m_connection, &rearm, 0) != ZAR_OK) return ZAR_E_DRIVER;
    m_ringBase = index;
    const int32_t cued = Cue(field);
    if (cued != ZAR_OK) return cued;
    return WaitForCapture();
}

uint32_t CHpsExport::FieldOfFrame(uint32_t index) const
{
    if (m_settings.live) return 2 * index;
    // A repeating play wraps from the end field to the first.
    const uint32_t first = m_settings.firstField & ~1u;
    const uint32_t field = m_settings.startField + 2 * index;
    if (field < m_settings.endField || m_settings.endField <= first) return field;
    return first + (field - first) % (m_settings.endField - first);
}

int32_t CHpsExport::FrameLoop()
{
    for (uint32_t index = 0;; ++index) {
        if (!m_unlimited && index >= m_totalFrames) return ZAR_OK;
        const int32_t ready = WaitForFrames(index);
        if (ready != ZAR_OK) return ready;
        m_frame.Index = index;
        m_frame.Field = FieldOfFrame(index);
        const uint8_t* image = m_buffers[(index - m_ringBase) % kBuffers];
        if (m_settings.frame && m_settings.frame(m_settings.context, image, &m_frame) != 0) return ZAR_E_DRIVER;
        *const_cast<volatile uint32_t*>(&m_ring.Consumed) = index - m_ringBase + 1;
        m_framesDelivered = index + 1;
        if (m_worker) SetEvent(m_audioTick);
        if (Aborted()) return ZAR_EXPORT_ABORTED;
    }
}

void CHpsExport::Finish()
{
    if (m_worker) {
        if (m_result < 0) SetEvent(m_audioAbort);
        SetEvent(m_framesEnded);
        SetEvent(m_audioTick);
        WaitForSingleObject(m_audioDone, kWorkerWaitMs);
        SetEvent(m_audioAbort);
        // The worker reads the job: the job never goes before it has ended,
        // however long its callback keeps it.
        if (WaitForSingleObject(m_worker, kWorkerWaitMs) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "ZarDll: export: the audio callback has not returned in %u ms; waiting for it\n",
                         unsigned(kWorkerWaitMs));
            WaitForSingleObject(m_worker, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeThread(m_worker, &code);
        if (code != 0 && m_result == ZAR_OK) m_result = ZAR_E_DRIVER;
        CloseHandle(m_worker);
        m_worker = nullptr;
    }
    if (m_audioHeader) UnmapViewOfFile(const_cast<uint8_t*>(m_audioHeader));
    if (m_mapping) CloseHandle(m_mapping);
    m_audioHeader = nullptr;
    m_mapping = nullptr;

    if (m_captureStarted) {
        ZAR_HPS_CAPTURE_IMAGE stop{};
        stop.Command = ZAR_HPS_CAPTURE_RING_STOP;
        HpsCaptureImage(m_connection, &stop, 0);
    }
    if (m_cued) ZarEngine().StopStreams(m_connection, m_cueStop);

    if (m_settings.framesOut) *m_settings.framesOut = m_framesDelivered;
    if (m_settings.samplesOut) *m_settings.samplesOut = uint32_t(m_samplesDelivered);
    if (m_settings.resultOut) *m_settings.resultOut = m_result;
    if (m_settings.reCuedOut) *m_settings.reCuedOut = m_reCued ? 1 : 0;
    if (m_settings.end) m_settings.end(m_settings.context, m_result);
    for (uint8_t*& buffer : m_buffers) {
        if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
        buffer = nullptr;
    }
    if (m_settings.endEvent) SetEvent(m_settings.endEvent);
    if (m_settings.runningEvent) SetEvent(m_settings.runningEvent);
}

DWORD WINAPI CHpsExport::AudioWorkerEntry(LPVOID job) { return static_cast<CHpsExport*>(job)->AudioWorker(); }

uint64_t CHpsExport::AudioWritten() const
{
    // The writer's 64-bit count only grows; its halves are read until they agree.
    const volatile uint32_t* count = reinterpret_cast<const volatile uint32_t*>(m_audioHeader + kCountOffset);
    for (;;) {
        const uint32_t high = count[1];
        const uint32_t low = count[0];
        if (count[1] == high) return (uint64_t(high) << 32) | low;
    }
}

DWORD CHpsExport::AudioWorker()
{
    HANDLE startOrAbort[2] = {m_audioStart, m_audioAbort};
    if (WaitForMultipleObjects(2, startOrAbort, FALSE, kCaptureWaitMs) != WAIT_OBJECT_0) return 0;
    ResetEvent(m_audioDone);
    const bool live = m_settings.live;
    DWORD code = 0;
    uint64_t position = 0;
    for (;;) {
        if (IsSet(m_audioAbort)) break;
        const uint64_t written = AudioWritten();
        if (live && written > position + kLiveSkipAbove) position = written - kLiveLagAfterSkip;
        if (written > position) {
            const uint64_t slot = live ? position % kLiveRingFrames : position;
            uint64_t frames = std::min<uint64_t>(written - position, kAudioBlockFrames);
            if (live) frames = std::min(frames, kLiveRingFrames - slot);
            const uint64_t offset = kAudioHeaderBytes + slot * m_blockAlign;
            const uint64_t aligned = offset - offset % m_granularity;
            const uint32_t bytes = uint32_t(frames * m_blockAlign);
            void* view = MapViewOfFile(m_mapping, FILE_MAP_READ, DWORD(aligned >> 32), DWORD(aligned),
                                       SIZE_T(offset - aligned + bytes));
            if (!view) {
                code = 1;
                if (live) SetEvent(m_audioAbort);
                break;
            }
            ZAR_HPS_EXPORT_AUDIO_BLOCK block{m_samplesDelivered, uint32_t(frames), bytes};
            const int32_t stop =
                m_settings.audio(m_settings.context, static_cast<const uint8_t*>(view) + (offset - aligned), &block);
            UnmapViewOfFile(view);
            if (stop != 0) {
                if (live) SetEvent(m_audioAbort);
                break;
            }
            position += frames;
            m_samplesDelivered += frames;
            continue;
        }
        // Everything written has been handed on; once the frames have
        // ended that is all.
        if (IsSet(m_framesEnded)) break;
        HANDLE wake[2] = {m_audioAbort, m_audioTick};
        WaitForMultipleObjects(2, wake, FALSE, m_quantumMs);
    }
    SetEvent(m_audioDone);
    return code;
}

}  // namespace zarapi
