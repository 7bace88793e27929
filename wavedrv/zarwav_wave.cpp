// wodMessage and widMessage: one wave-out device "Solvane Wave Out" and one
// wave-in device "Solvane Wave In". Each open device has a worker thread
// that alone touches its queue: it feeds the program's buffers to the
// kernel wave device in chunks of at most 8192 bytes, five at most in
// flight, with overlapped WriteFileEx/ReadFileEx whose completion routines
// run in its alertable waits, and returns each buffer once all its chunks
// are done, in the order they came.
//
// A header's 'reserved' word is the driver's while the header is queued:
// its chunks in flight (low 16 bits) and, in bit 31, that no more of it
// will be sent.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarwav_resample.h"
#include "zarwav_tables.h"

namespace {

// Program threads enter through ZarWavWaveMessage, which answers device counts and caps itself,
// builds or reuses an instance record in Open, and turns each queue and state change into a
// Command for that instance's worker. Command and Worker meet through the Code, Param and Result
// fields and the Command and Answer events, so Execute, Feed, ReturnDone and the completion
// routine ChunkDone all run on the worker and the queue needs no lock. After each command or
// completed transfer the worker calls Feed to send more and then ReturnDone to hand back finished
// headers. Records stay in the list after close, marked by an invalid File, until ZarWavWaveUnload
// frees them.
constexpr ULONG kChunkBytes = 8192;
// Counts program-buffer bytes, not converted ones: five full chunks make 40960, and Feed issues
// another chunk only while the sum is below it.
constexpr ULONG kMaxInFlight = 40960;
// ReturnDone tests both parts: a header leaves only with kSent set and a masked chunk count of
// zero.
constexpr DWORD_PTR kSent = 0x80000000, kChunksMask = 0xFFFF;
// Reported as dwFormats by Caps for wave-out and wave-in alike.
constexpr DWORD kOutFormats = 0xFFF;

enum ZARWAV_COMMAND : ULONG { kCmdAdd = 1, kCmdState = 2, kCmdBreakLoop = 5, kCmdClose = 6 };
// Sent on to the board through IOCTL_ZAR_WAVE_SET_STATE before Execute acts on them itself.
enum ZARWAV_STATE_VALUE : ULONG { kStatePause = 1, kStateRestart = 2, kStateStart = 3, kStateReset = 4 };

struct ZARWAV_INSTANCE;

// One overlapped transfer, allocated by Feed and deleted by ChunkDone, or by Feed at once when the
// device refuses it.
struct ZARWAV_CHUNK {
    OVERLAPPED Ov;  // first: the completion routine finds its chunk by it
    ZARWAV_INSTANCE* Instance;
    WAVEHDR* Header;
    ULONG Bytes;    // of the program's buffer
    // The converter's output, written in place of the program's bytes when a Converter exists; it
    // lives in the chunk so it outlasts the asynchronous write.
    std::vector<SHORT> Converted;
};

struct ZARWAV_INSTANCE {
    ZARWAV_INSTANCE* Next;
    UINT Id;
    BOOL Out;
    DWORD_PTR Callback, CallbackInstance;
    DWORD Flags;
    HANDLE Wave;
    HANDLE File;
    HANDLE Command, Answer, Thread;
    // Handoff from Command to the worker: Code and Param are filled before Command is set, and
    // Result is written before Answer is set.
    ULONG Code;
    DWORD_PTR Param;
    MMRESULT Result;
    PCMWAVEFORMAT Format;
    // Channels times bytes per sample, e.g. 4 for 16-bit stereo; Feed cuts every chunk to a
    // multiple of it.
    ULONG FrameBytes;
    ULONG BoardRate;
    // Head to Tail holds every queued header in order; Current is the next one to send from, at
    // byte Offset, and can run ahead of Head while earlier headers wait for their chunks.
    WAVEHDR *Head, *Tail, *Current;
    ULONG Offset;
    ULONG InFlight;
    // First header of the running loop and the passes still to play, set by Feed on
    // WHDR_BEGINLOOP.
    WAVEHDR* LoopFirst;
    ULONG LoopsLeft;
    // Feed sends nothing while this is false, as for paused output or stopped capture.
    BOOL Running;
    ZarWavConverter* Converter;
    CRITICAL_SECTION CommandLock;  // one command at a time from the program's threads; held while the worker answers, so never taken by the worker
};

// Every record Open has made, newest first; Open and Close change it under ZarWav.WaveLock.
ZARWAV_INSTANCE* instances;

void Callback(ZARWAV_INSTANCE* w, UINT message, DWORD_PTR param)
{
    // The callback-type bits ride in the high word of the open flags, which DriverCallback takes
    // as its flags.
    DriverCallback(w->Callback, HIWORD(w->Flags), reinterpret_cast<HDRVR>(w->Wave), message, w->CallbackInstance, param, 0);
}

// The first picks the code of the smallest listed rate not below the request, so 30000 gives 2
// like 32000; the second matches only exactly, so 30000 gives 0.
ULONG RateCodeUpTo(ULONG rate) { return rate <= 22050 ? 3 : rate <= 32000 ? 2 : rate <= 44100 ? 1 : 0; }
ULONG RateCodeOf(ULONG rate) { return rate == 22050 ? 3 : rate == 32000 ? 2 : rate == 44100 ? 1 : 0; }

bool FormatAccepted(BOOL out, const WAVEFORMATEX* f)
{
    if (f->wFormatTag != WAVE_FORMAT_PCM || (f->nChannels != 1 && f->nChannels != 2)) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
    // Wave-out takes any rate in range, since Open adds a converter; wave-in takes only the five
    // listed rates.
    if (out) return f->nSamplesPerSec >= 4000 && f->nSamplesPerSec <= 96000;
    for (ULONG r : {11025u, 22050u, 32000u, 44100u, 48000u})
        if (f->nSamplesPerSec == r) return true;
    return false;
}

// ---- the worker's side ----

void CALLBACK ChunkDone(DWORD error, DWORD bytes, LPOVERLAPPED ov)
{
    // For wave-in, bytes are added to dwBytesRecorded only on success, so a cancelled read counts
    // nothing.
    auto* chunk = reinterpret_cast<ZARWAV_CHUNK*>(ov);
    ZARWAV_INSTANCE* w = chunk->Instance;
    w->InFlight -= chunk->Bytes;
    if (chunk->Header != nullptr) {
        chunk->Header->reserved -= 1;
        if (!w->Out && error == 0) chunk->Header->dwBytesRecorded += bytes;
    }
    delete chunk;
}

void MarkSent(ZARWAV_INSTANCE* w, WAVEHDR* from, WAVEHDR* to)
{
    // Walks lpNext from 'from' and stops after 'to', so every header of a finished loop can leave
    // the queue.
    for (WAVEHDR* h = from; h != nullptr; h = h->lpNext) {
        h->reserved |= kSent;
        if (h == to) break;
    }
    (void)w;
}

// The current header is sent whole: on to the next, or back to the loop's
// first header while passes remain.
void NextHeader(ZARWAV_INSTANCE* w)
{
    WAVEHDR* h = w->Current;
    w->Offset = 0;
    // Inside a loop the headers are not marked sent one by one, since a later pass reads them
    // again; the last pass marks the whole run at once.
    if (w->LoopFirst != nullptr && (h->dwFlags & WHDR_ENDLOOP)) {
        // E.g. dwLoops 3: the end header sends Current back twice, LoopsLeft going from 3 to 2 to
        // 1, and the third time falls through.
        if (w->LoopsLeft > 1) {
            --w->LoopsLeft;
            w->Current = w->LoopFirst;
            return;
        }
        MarkSent(w, w->LoopFirst, h);
        w->LoopFirst = nullptr;
    } else if (w->LoopFirst == nullptr) {
        h->reserved |= kSent;
    }
    w->Current = h->lpNext;
}

// A chunk of wave-out data, converted when the stream is; an end of the
// program's data flushes the converter, whose guess the next chunk mends
// through the board's substitute request.
bool Convert(ZARWAV_INSTANCE* w, ZARWAV_CHUNK* chunk, const BYTE* data, ULONG bytes, bool last)
{
    std::vector<SHORT> substitute;
    // The converter takes whole frames only: bytes / FrameBytes.
    w->Converter->Convert(data, bytes / w->FrameBytes, last, chunk->Converted, substitute);
    if (substitute.empty()) return true;
    ULONG taken = 0;
    ZarWavRequest(w->File, IOCTL_ZAR_WAVE_SUBSTITUTE_DATA, substitute.data(), ULONG(substitute.size() * sizeof(SHORT)),
                  &taken, sizeof taken);
    // Zero taken means the board used none of the substitute, so the converter starts over and
    // converts this chunk afresh.
    if (taken != 0) return true;
    w->Converter->Restart();
    chunk->Converted.clear();
    w->Converter->Convert(data, bytes / w->FrameBytes, last, chunk->Converted, substitute);
    return true;
}

void Feed(ZARWAV_INSTANCE* w)
{
    while (w->Running && w->Current != nullptr && w->InFlight < kMaxInFlight) {
        WAVEHDR* h = w->Current;
        // A loop is noticed only at the start of a header, on wave-out, and not while another
        // runs, so a nested WHDR_BEGINLOOP starts nothing.
        if (w->Offset == 0 && w->Out && (h->dwFlags & WHDR_BEGINLOOP) && w->LoopFirst == nullptr) {
            w->LoopFirst = h;
            w->LoopsLeft = h->dwLoops;
        }
        ULONG left = h->dwBufferLength - w->Offset;
        ULONG take = left < kChunkBytes ? left : kChunkBytes;
        // E.g. 16-bit stereo, 10000 bytes: the first chunk takes 8192, the second the remaining
        // 1808, both multiples of 4.
        take -= take % w->FrameBytes;
        // Happens on an empty buffer or when less than a frame is left.
        if (take == 0) {
            NextHeader(w);
            continue;
        }
        auto* chunk = new ZARWAV_CHUNK{};
        chunk->Instance = w;
        chunk->Header = h;
        chunk->Bytes = take;
        BYTE* data = reinterpret_cast<BYTE*>(h->lpData) + w->Offset;
        // Only the true end of the stream flushes the converter: under a frame left here, no
        // header after it, and no loop running.
        const bool last = left - take < w->FrameBytes && (h->lpNext == nullptr) && w->LoopFirst == nullptr;
        BOOL issued;
        if (!w->Out) {
            issued = ReadFileEx(w->File, data, take, &chunk->Ov, ChunkDone);
        } else if (w->Converter != nullptr) {
            Convert(w, chunk, data, take, last);
            issued = WriteFileEx(w->File, chunk->Converted.data(), ULONG(chunk->Converted.size() * sizeof(SHORT)), &chunk->Ov,
                                 ChunkDone);
        } else {
            issued = WriteFileEx(w->File, data, take, &chunk->Ov, ChunkDone);
        }
        if (!issued) {
            // The device refused it: the data counts as gone, nothing waits for it.
            delete chunk;
        } else {
            // InFlight counts the program's bytes even when converted data, of another size, went
            // to the device.
            w->InFlight += take;
            h->reserved += 1;
        }
        w->Offset += take;
        // E.g. 16-bit mono in an 8193-byte buffer: after 8192 bytes under a frame remains, so the
        // odd byte is skipped and the header ends.
        if (w->Offset + w->FrameBytes > h->dwBufferLength) NextHeader(w);
    }
}

// Sent and finished headers leave the queue from its head.
void ReturnDone(ZARWAV_INSTANCE* w)
{
    // Stops at the first busy header, so buffers go back strictly in queue order even when later
    // ones finished first.
    while (w->Head != nullptr && (w->Head->reserved & kSent) && (w->Head->reserved & kChunksMask) == 0) {
        WAVEHDR* h = w->Head;
        w->Head = h->lpNext;
        if (w->Head == nullptr) w->Tail = nullptr;
        h->lpNext = nullptr;
        // reserved is cleared before the header goes back, since it is the driver's only while
        // queued.
        h->reserved = 0;
        h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        Callback(w, w->Out ? WOM_DONE : WIM_DATA, DWORD_PTR(h));
    }
}

void Drain(ZARWAV_INSTANCE* w)
{
    // CancelIo affects only this thread's I/O and completion routines run only in its alertable
    // waits, so this must run on the worker.
    CancelIo(w->File);
    // Sleeps alertably up to 1000 times 10 ms, letting ChunkDone bring InFlight to zero.
    for (int i = 0; w->InFlight != 0 && i < 1000; ++i) SleepEx(10, TRUE);
}

// Every queued header back to the program, done.
void ResetQueue(ZARWAV_INSTANCE* w)
{
    Drain(w);
    // Set to kSent with no chunks so ReturnDone hands every header back; this follows Drain so no
    // later ChunkDone changes the counts.
    for (WAVEHDR* h = w->Head; h != nullptr; h = h->lpNext) h->reserved = kSent;
    w->Current = nullptr;
    w->Offset = 0;
    w->LoopFirst = nullptr;
    ReturnDone(w);
    // A restarted converter keeps no samples of the old stream for the next one.
    if (w->Converter != nullptr) w->Converter->Restart();
}

// Wave-in stops: the buffer being filled comes back with what it holds;
// the others wait for the next start.
void StopCapture(ZARWAV_INSTANCE* w)
{
    Drain(w);
    bool partial = true;
    for (WAVEHDR* h = w->Head; h != nullptr; h = h->lpNext) {
        // Leading headers that hold data come back with it; from the first empty one on, each is
        // cleared for the next start.
        if (partial && h->dwBytesRecorded != 0) {
            h->reserved = kSent;
            continue;
        }
        partial = false;
        h->reserved = 0;
        h->dwBytesRecorded = 0;
    }
    w->Current = nullptr;
    // The first unsent header becomes the place to resume capture, from its start.
    for (WAVEHDR* h = w->Head; h != nullptr; h = h->lpNext)
        if (!(h->reserved & kSent)) {
            w->Current = h;
            break;
        }
    w->Offset = 0;
    ReturnDone(w);
}

MMRESULT Execute(ZARWAV_INSTANCE* w, ULONG code, DWORD_PTR param)
{
    switch (code) {
    case kCmdAdd: {
        auto* h = reinterpret_cast<WAVEHDR*>(param);
        h->lpNext = nullptr;
        h->reserved = 0;
        // Queue already set WHDR_INQUEUE and cleared WHDR_DONE before this reaches the worker.
        if (w->Tail != nullptr) w->Tail->lpNext = h;
        else w->Head = h;
        w->Tail = h;
        // Current is empty only when every queued header has been sent, so the new header is the
        // next to feed.
        if (w->Current == nullptr) {
            w->Current = h;
            w->Offset = 0;
        }
        return MMSYSERR_NOERROR;
    }
    case kCmdState: {
        ULONG state = ULONG(param);
        ZarWavRequest(w->File, IOCTL_ZAR_WAVE_SET_STATE, &state, sizeof state, nullptr, 0);
        if (state == kStateReset) {
            // The state goes to the board first; the worker's own queue and Running follow.
            w->Running = w->Out;  // a wave-out plays again at once, a wave-in waits for its start
            ResetQueue(w);
        } else if (w->Out) {
            w->Running = state != kStatePause;
        } else if (state == kStateStart) {
            w->Running = TRUE;
        } else {
            w->Running = FALSE;
            StopCapture(w);
        }
        return MMSYSERR_NOERROR;
    }
    case kCmdBreakLoop:
        // With one pass left the next WHDR_ENDLOOP ends the loop instead of jumping back; the pass
        // under way still finishes.
        if (w->LoopFirst != nullptr) w->LoopsLeft = 1;
        return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

void Worker(DWORD_PTR context)
{
    auto* w = reinterpret_cast<ZARWAV_INSTANCE*>(context);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // Open waits for this first Answer, so no command is sent before the worker is running.
    SetEvent(w->Answer);
    for (;;) {
        // Alertable, so ChunkDone runs here and the wait returns WAIT_IO_COMPLETION.
        DWORD wake = WaitForSingleObjectEx(w->Command, INFINITE, TRUE);
        if (wake == WAIT_OBJECT_0) {
            if (w->Code == kCmdClose && w->Head != nullptr) {
                // Buffers still queued would be lost: the program resets first.
                w->Result = WAVERR_STILLPLAYING;
                SetEvent(w->Answer);
                continue;
            }
            if (w->Code == kCmdClose) {
                w->Running = FALSE;
                ResetQueue(w);
                w->Result = MMSYSERR_NOERROR;
                SetEvent(w->Answer);
                return;
            }
            w->Result = Execute(w, w->Code, w->Param);
            SetEvent(w->Answer);
        } else if (wake != WAIT_IO_COMPLETION) {
            return;
        }
        // Runs after a command and after completions alike, so a freed slot is refilled at once.
        Feed(w);
        ReturnDone(w);
    }
}

MMRESULT Command(ZARWAV_INSTANCE* w, ULONG code, DWORD_PTR param = 0)
{
    // Serialises callers: the events are auto-reset, so only one caller may wait on Answer for a
    // given Result.
    EnterCriticalSection(&w->CommandLock);
    w->Code = code;
    w->Param = param;
    SetEvent(w->Command);
    WaitForSingleObject(w->Answer, INFINITE);
    MMRESULT result = w->Result;
    LeaveCriticalSection(&w->CommandLock);
    return result;
}

// ---- messages ----

ZARWAV_INSTANCE* FindInstance(UINT id, BOOL out)
{
    for (ZARWAV_INSTANCE* w = instances; w != nullptr; w = w->Next)
        if (w->Id == id && w->Out == out) return w;
    return nullptr;
}

void CloseInstanceHandles(ZARWAV_INSTANCE* w)
{
    if (w->File != INVALID_HANDLE_VALUE) CloseHandle(w->File);
    if (w->Command != nullptr) CloseHandle(w->Command);
    if (w->Answer != nullptr) CloseHandle(w->Answer);
    if (w->Thread != nullptr) CloseHandle(w->Thread);
    delete w->Converter;
    w->File = INVALID_HANDLE_VALUE;
    w->Command = w->Answer = w->Thread = nullptr;
    w->Converter = nullptr;
}

MMRESULT Open(BOOL out, UINT id, DWORD_PTR* user, const WAVEOPENDESC* desc, DWORD flags)
{
    if (desc == nullptr || desc->lpFormat == nullptr) return MMSYSERR_INVALPARAM;
    const WAVEFORMATEX& f = *desc->lpFormat;
    if (!FormatAccepted(out, &f)) return WAVERR_BADFORMAT;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    // Opening is refused while the shared state says the board is disabled.
    if (ZarWav.Shared->Enabled == 0) return MMSYSERR_ALLOCATED;
    EnterCriticalSection(&ZarWav.WaveLock);
    ZARWAV_INSTANCE* w = FindInstance(id, out);
    // A record with a valid File is already open; one with an invalid File is reused.
    if (w != nullptr && w->File != INVALID_HANDLE_VALUE) {
        LeaveCriticalSection(&ZarWav.WaveLock);
        return MMSYSERR_ALLOCATED;
    }
    if (w == nullptr) {
        w = static_cast<ZARWAV_INSTANCE*>(HeapAlloc(ZarWav.Heap, HEAP_ZERO_MEMORY, sizeof(ZARWAV_INSTANCE)));
        if (w == nullptr) {
            LeaveCriticalSection(&ZarWav.WaveLock);
            return MMSYSERR_NOMEM;
        }
        w->Id = id;
        w->Out = out;
        w->File = INVALID_HANDLE_VALUE;
        InitializeCriticalSection(&w->CommandLock);
        w->Next = instances;
        instances = w;
    }
    // E.g. output id 1 gives "\\.\ZarWaveOut1".
    const std::string name = std::string(out ? "\\\\.\\ZarWaveOut" : "\\\\.\\ZarWaveIn") + std::to_string(id);
    w->File = ZarWavOpenDevice(name.c_str(), GENERIC_READ | GENERIC_WRITE);
    const ZARWAV_SHARED_STATE& s = *ZarWav.Shared;
    // Output rounds up to a listed rate, or uses a forced rate; input needs an exact match, with
    // 11025 sharing the code of 22050.
    ULONG code = out ? (s.ForceRate ? RateCodeOf(s.ForcedRate) : RateCodeUpTo(f.nSamplesPerSec))
                     : (f.nSamplesPerSec == 11025 ? 3 : RateCodeOf(f.nSamplesPerSec));
    // The board reads the rate code in the second word; the third carries it too.
    ULONG request[3] = {0, code, code};
    bool granted = w->File != INVALID_HANDLE_VALUE &&
                   ZarWavRequest(w->File, out ? IOCTL_ZAR_WAVE_OPEN_FOR_PLAY : IOCTL_ZAR_WAVE_OPEN_FOR_RECORD, request,
                                 sizeof request, request, sizeof request) &&
                   request[0] != 0;
    if (!granted) {
        // Leaves the record in the list, closed, for a later Open.
        CloseInstanceHandles(w);
        LeaveCriticalSection(&ZarWav.WaveLock);
        return MMSYSERR_ALLOCATED;
    }
    w->Callback = desc->dwCallback;
    w->CallbackInstance = desc->dwInstance;
    w->Flags = flags;
    w->Wave = desc->hWave;
    w->Head = w->Tail = w->Current = w->LoopFirst = nullptr;
    w->InFlight = w->Offset = 0;
    w->Running = out;
    std::memcpy(&w->Format, &f, sizeof w->Format);
    w->FrameBytes = ULONG(f.nChannels) * f.wBitsPerSample / 8;
    w->BoardRate = ZarWavRateOfCode(request[2]);
    PCMWAVEFORMAT board = w->Format;
    // A converter is added only for output whose rate differs from the board's; the board then
    // gets 16-bit stereo at its own rate.
    if (out && f.nSamplesPerSec != w->BoardRate) {
        board = PCMWAVEFORMAT{{WAVE_FORMAT_PCM, 2, w->BoardRate, w->BoardRate * 4, 4}, 16};
        ULONG quality = s.Quality;
        // Strong downsampling drops quality by one step, e.g. 96000 on a 44100 board gives about
        // 0.46.
        if (double(w->BoardRate) / f.nSamplesPerSec < 0.9 && quality > 0) --quality;
        w->Converter = new ZarWavConverter(f.nSamplesPerSec, w->BoardRate, f.nChannels, f.wBitsPerSample / 8, quality);
    }
    ZarWavRequest(w->File, IOCTL_ZAR_WAVE_SET_FORMAT, &board, sizeof board, nullptr, 0);
    if (!out) ZarWavSendRouting(w->File, TRUE);
    w->Command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->Answer = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (w->Command == nullptr || w->Answer == nullptr || mmTaskCreate(Worker, &w->Thread, DWORD_PTR(w)) != 0) {
        CloseInstanceHandles(w);
        LeaveCriticalSection(&ZarWav.WaveLock);
        return MMSYSERR_NOMEM;
    }
    // Waits for the worker's first Answer while still holding WaveLock.
    WaitForSingleObject(w->Answer, INFINITE);
    LeaveCriticalSection(&ZarWav.WaveLock);
    *user = DWORD_PTR(w);
    Callback(w, out ? WOM_OPEN : WIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT Close(ZARWAV_INSTANCE* w)
{
    MMRESULT r = Command(w, kCmdClose);
    // WAVERR_STILLPLAYING comes back when buffers are still queued; the instance then stays open.
    if (r != MMSYSERR_NOERROR) return r;
    // The worker must have exited before CloseInstanceHandles closes its handle.
    WaitForSingleObject(w->Thread, INFINITE);
    Callback(w, w->Out ? WOM_CLOSE : WIM_CLOSE, 0);
    EnterCriticalSection(&ZarWav.WaveLock);
    if (!w->Out) ZarWavSendRouting(w->File, FALSE);
    CloseInstanceHandles(w);
    LeaveCriticalSection(&ZarWav.WaveLock);
    return MMSYSERR_NOERROR;
}

MMRESULT Queue(ZARWAV_INSTANCE* w, WAVEHDR* h, DWORD keep)
{
    if (h == nullptr) return MMSYSERR_INVALPARAM;
    // The keep mask drops the driver's own bits; wave-in's 0x13 also drops the loop flags, so
    // capture never loops.
    h->dwFlags &= keep;
    if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    h->dwFlags = (h->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    // ChunkDone adds to this, so it starts from zero for each queued capture.
    if (!w->Out) h->dwBytesRecorded = 0;
    return Command(w, kCmdAdd, DWORD_PTR(h));
}

MMRESULT Position(ZARWAV_INSTANCE* w, MMTIME* t, DWORD size)
{
    if (t == nullptr || size < sizeof(MMTIME)) return MMSYSERR_ERROR;
    ULONG pos[2] = {};
    ZarWavRequest(w->File, IOCTL_ZAR_WAVE_GET_POSITION, nullptr, 0, pos, sizeof pos);
    ULONG samples = pos[0], bytes = pos[1];
    if (w->Converter != nullptr) {
        // E.g. board 44100 and program 22050: ratio 2, so 44100 board samples report 22050, with
        // bytes as samples times FrameBytes.
        const double ratio = double(w->BoardRate) / w->Format.wf.nSamplesPerSec;
        samples = ULONG(samples / ratio + 0.5);
        bytes = samples * w->FrameBytes;
    }
    // Only TIME_BYTES is honoured; any other type is answered in samples with wType changed to
    // match.
    if (t->wType == TIME_BYTES) {
        t->u.cb = bytes;
    } else {
        t->wType = TIME_SAMPLES;
        t->u.sample = samples;
    }
    return MMSYSERR_NOERROR;
}

// The device to send a level change through: the open one, else the mixer's.
HANDLE LevelDevice(ZARWAV_INSTANCE* w, bool* temporary)
{
    *temporary = false;
    if (w != nullptr && w->File != INVALID_HANDLE_VALUE) return w->File;
    *temporary = true;
    return ZarWavOpenDevice("\\\\.\\ZarWaveMixer0", GENERIC_READ);
}

MMRESULT Volume(ZARWAV_INSTANCE* w, bool set, DWORD_PTR param)
{
    ZARWAV_LEVELS& wave = ZarWav.Shared->Mixer.Analog[kWave];
    if (!set) {
        if (param == 0) return MMSYSERR_INVALPARAM;
        *reinterpret_cast<DWORD*>(param) = DWORD(wave.Right * 257) << 16 | DWORD(wave.Left * 257);
        return MMSYSERR_NOERROR;
    }
    // Keeps the high byte of each 16-bit half: the low word is left, the high word right.
    wave.Left = UCHAR((param & 0xFFFF) >> 8);
    wave.Right = UCHAR((param >> 24) & 0xFF);
    bool temporary = false;
    // Without an open device a temporary mixer handle is used and closed afterwards.
    HANDLE device = LevelDevice(w, &temporary);
    ZarWavLevelsChanged(device);
    ZarWavAnnounce(device, 6);
    if (temporary && device != INVALID_HANDLE_VALUE) CloseHandle(device);
    return MMSYSERR_NOERROR;
}

template <typename CAPS>
MMRESULT Caps(BOOL out, DWORD_PTR param, DWORD size)
{
    if (param == 0) return MMSYSERR_INVALPARAM;
    CAPS caps{};
    caps.wMid = kZarWavMid;
    caps.wPid = kZarWavPid;
    caps.vDriverVersion = kZarWavVersion;
    const WCHAR* name = out ? kWaveOutName : kWaveInName;
    // At most 31 characters, so the zeroed caps leave the name terminated.
    for (size_t i = 0; i < 31 && name[i] != 0; ++i) caps.szPname[i] = name[i];
    caps.dwFormats = kOutFormats;
    caps.wChannels = 2;
    // Only the wave-out caps carry dwSupport, and the size test tells the two types apart.
    if constexpr (sizeof(CAPS) == sizeof(WAVEOUTCAPSW)) caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;
    // Copies no more than the caller's size.
    std::memcpy(reinterpret_cast<void*>(param), &caps, size < sizeof caps ? size : sizeof caps);
    return MMSYSERR_NOERROR;
}

}  // namespace

// The instances go with the library: a program that leaves devices open
// gets them closed (their workers stopped) rather than left running.
void ZarWavWaveUnload()
{
    while (ZARWAV_INSTANCE* w = instances) {
        instances = w->Next;
        if (w->File != INVALID_HANDLE_VALUE) {
            // The reset empties the queue, which the close command requires; CommandLock keeps
            // other callers out meanwhile.
            EnterCriticalSection(&w->CommandLock);
            w->Code = kCmdState;
            w->Param = kStateReset;
            SetEvent(w->Command);
            WaitForSingleObject(w->Answer, INFINITE);
            w->Code = kCmdClose;
            SetEvent(w->Command);
            WaitForSingleObject(w->Answer, INFINITE);
            WaitForSingleObject(w->Thread, INFINITE);
            LeaveCriticalSection(&w->CommandLock);
            CloseInstanceHandles(w);
        }
        DeleteCriticalSection(&w->CommandLock);
        HeapFree(ZarWav.Heap, 0, w);
    }
}

DWORD ZarWavWaveMessage(BOOL out, UINT id, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2)
{
    const UINT base = out ? 0 : WIDM_GETNUMDEVS - WODM_GETNUMDEVS;  // wave-in's messages are the same, moved by 47
    const UINT m = message - base;
    // With the driver disabled, the count is zero and everything else is unsupported.
    if (!ZarWav.Enabled || ZarWav.Shared == nullptr) return m == WODM_GETNUMDEVS ? DWORD(0) : DWORD(MMSYSERR_NOTSUPPORTED);
    const ZARWAV_SHARED_STATE& s = *ZarWav.Shared;
    // Wave-out offers OutPerMixer devices per board, wave-in one.
    const UINT count = out ? s.DeviceCount * s.OutPerMixer : s.DeviceCount;
    auto* w = reinterpret_cast<ZARWAV_INSTANCE*>(user);
    if (message == DRVM_INIT) return MMSYSERR_NOERROR;
    if (m == WODM_GETNUMDEVS) return count;
    if (id >= count) return MMSYSERR_BADDEVICEID;
    switch (m) {
    case WODM_GETDEVCAPS: return out ? Caps<WAVEOUTCAPSW>(out, param1, DWORD(param2)) : Caps<WAVEINCAPSW>(out, param1, DWORD(param2));
    case WODM_OPEN: return Open(out, id, reinterpret_cast<DWORD_PTR*>(user), reinterpret_cast<const WAVEOPENDESC*>(param1), DWORD(param2));
    }
    // Volume is handled before the handle check, so it works with no device open.
    if (out && m == WODM_GETVOLUME) return Volume(w, false, param1);
    if (out && m == WODM_SETVOLUME) return Volume(w, true, param1);
    if (w == nullptr) return MMSYSERR_INVALHANDLE;
    switch (m) {
    case WODM_CLOSE: return Close(w);
    // Prepare and unprepare are not handled here and so answer MMSYSERR_NOTSUPPORTED.
    case WODM_WRITE: return Queue(w, reinterpret_cast<WAVEHDR*>(param1), out ? 0x1F : 0x13);
    case WODM_GETPOS: return Position(w, reinterpret_cast<MMTIME*>(param1), DWORD(param2));
    }
    if (out) {
        switch (m) {
        case WODM_PAUSE: return Command(w, kCmdState, kStatePause);
        case WODM_RESTART: return Command(w, kCmdState, kStateRestart);
        case WODM_RESET: return Command(w, kCmdState, kStateReset);
        case WODM_BREAKLOOP: return Command(w, kCmdBreakLoop);
        default: return MMSYSERR_NOTSUPPORTED;
        }
    }
    // Wave-in's own commands are matched by their real message numbers.
    switch (message) {
    case WIDM_START: return Command(w, kCmdState, kStateStart);
    case WIDM_STOP: return Command(w, kCmdState, kStatePause);
    case WIDM_RESET: return Command(w, kCmdState, kStateReset);
    default: return MMSYSERR_NOTSUPPORTED;
    }
}
