// The export engine: a range of the board's video (or its live picture)
// handed to the application frame by frame through its callbacks, with the
// audio the application makes available in a named shared-memory object.
// A job lives on the export body's stack and runs the whole export before
// it returns; its one worker thread has ended before the job goes.
#pragma once

#include <cstdint>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarply.h"
#include "platform/gdi/gdi.h"
#include "platform/win32/win32.h"
#include "platform/winmm/mmsystem.h"

class CBoardConnection;

namespace zarapi {

// What the two requests ask, in one shape.
struct ExportSettings {
    bool live = false;
    uint32_t firstField = 0;
    uint32_t endField = 0;      // exclusive
    uint32_t startField = 0;
    uint32_t frameLimit = 0;    // live: 0 runs until stopped
    bool repeat = false;
    bool reCueWhenBehind = false;
    uint32_t flags = 0;         // ZAR_HPS_EXPORT_...
    HANDLE captureReady = nullptr;
    HANDLE abort = nullptr;
    HANDLE endEvent = nullptr;
    HANDLE runningEvent = nullptr;
    bool mono = false;
    bool eightBit = false;
    ZAR_HPS_EXPORT_OPEN open = nullptr;
    ZAR_HPS_EXPORT_FRAME_CALLBACK frame = nullptr;
    ZAR_HPS_EXPORT_AUDIO audio = nullptr;
    ZAR_HPS_EXPORT_END end = nullptr;
    uint32_t context = 0;
    ZAR_CUE_STREAMS cue{};      // a file export's cue request
    // Where the results go in the request (written before the end callback).
    uint32_t* framesOut = nullptr;
    uint32_t* samplesOut = nullptr;
    int32_t* resultOut = nullptr;
    uint32_t* reCuedOut = nullptr;  // a file export's only
};

class CHpsExport {
public:
    static constexpr uint32_t kBuffers = 16;
    // Sample frames at most in one audio block.
    static constexpr uint32_t kAudioBlockFrames = 4096;
    // The live audio object is a ring of this many sample frames; a worker
    // more than half of it behind skips ahead to a short lag.
    static constexpr uint64_t kLiveRingFrames = 0x28000;
    static constexpr uint64_t kLiveSkipAbove = 0x14000;
    static constexpr uint64_t kLiveLagAfterSkip = 8192;
    static constexpr uint32_t kAudioHeaderBytes = 84;

    explicit CHpsExport(CBoardConnection& connection);
    ~CHpsExport();
    CHpsExport(const CHpsExport&) = delete;
    CHpsExport& operator=(const CHpsExport&) = delete;

    // The bodies of ZarHpsExport and ZarHpsLiveExport: the request is
    // accessible at its size. They return the export's result.
    int32_t RunExport(ZAR_HPS_EXPORT& request);
    int32_t RunLiveExport(ZAR_HPS_LIVE_EXPORT& request);

private:
    int32_t Run(const ExportSettings& settings);
    int32_t Prepare();
    int32_t DescribeCapture();
    int32_t OpenAudio();
    int32_t StartCapture();
    int32_t Cue(uint32_t field);
    int32_t WaitForCapture();
    int32_t WaitForFrames(uint32_t index);
    int32_t ReCue(uint32_t index);
    int32_t FrameLoop();
    void Finish();
    bool Aborted() const;
    uint32_t FramesReady(uint32_t index) const;
    uint32_t FieldOfFrame(uint32_t index) const;

    static DWORD WINAPI AudioWorkerEntry(LPVOID job);
    DWORD AudioWorker();
    uint64_t AudioWritten() const;

    CBoardConnection& m_connection;
    ExportSettings m_settings;
    int32_t m_result = 0;
    uint32_t m_framesDelivered = 0;
    uint64_t m_samplesDelivered = 0;  // the worker's until it has ended
    bool m_reCued = false;

    // The board: its standard and audio rate.
    uint32_t m_lines = 486;
    double m_frameRate = 29.97;
    DWORD m_quantumMs = 16;      // the polls' sleep: a field period
    uint32_t m_sampleRate = 48000;
    DWORD m_granularity = 0x10000;

    // The job's own events.
    HANDLE m_audioAbort = nullptr;
    HANDLE m_audioDone = nullptr;   // signalled whenever the worker is not delivering
    HANDLE m_audioTick = nullptr;   // pulsed with each frame
    HANDLE m_audioStart = nullptr;
    HANDLE m_cueStop = nullptr;     // the cued group's stop event
    // Stop events of groups stopped for a re-cue: each cue keys a group of
    // its own, and the stopped group's worker may still look at its event.
    std::vector<HANDLE> m_stoppedCues;
    HANDLE m_framesEnded = nullptr; // the frame loop has ended: the worker drains and stops

    // The capture.
    BITMAPINFOHEADER m_header{};
    WAVEFORMATEX m_format{};
    ZAR_HPS_EXPORT_FRAME m_frame{};
    uint32_t m_pixelFormat = ZAR_HPS_FORMAT_BGR;
    uint32_t m_bufferBytes = 0;
    uint8_t* m_buffers[kBuffers] = {};
    uint32_t m_bufferList[kBuffers] = {};
    ZAR_HPS_RING_STATUS m_ring{};
    uint32_t m_ringBase = 0;        // the frame index the ring's buffer 0 holds since its (re-)start
    bool m_captureStarted = false;
    bool m_cued = false;
    uint32_t m_totalFrames = 0;
    bool m_unlimited = false;       // ends only when stopped, aborted or refused

    // The audio.
    HANDLE m_mapping = nullptr;
    const volatile uint8_t* m_audioHeader = nullptr;
    HANDLE m_worker = nullptr;
    uint32_t m_blockAlign = 4;
};

}  // namespace zarapi
