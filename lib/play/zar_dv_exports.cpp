// The digital-I/O option's DV exports: the tape deck's AV/C commands, DV
// AVI files captured from and played out through the DV port, and the
// option's still capture. The port is reached through the option's device
// (the connection's I/O handle); a transfer lends it a pool of frame
// buffers and follows it by its status every 30 ms.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/zario.h"
#include "lib/api/zar_export_frame.h"
#include "lib/api/zar_still_capture.h"
#include "lib/core/zar_connection.h"
#include "lib/core/zar_caller_text.h"
#include "lib/core/zar_option.h"
#include "zar_dv_avi_file.h"

namespace {

using dvavi::CDvAviFile;

constexpr uint32_t kPoolFrames = 48;
constexpr DWORD kTick = 30;
constexpr DWORD kStartWait = 30000;
constexpr uint32_t kPrepareTries = 1000;

// The command word a worker waits on.
enum : uint32_t { kStopPlay = 1, kStopCapture = 2, kAbort = 16 };

bool HasDv(const CBoardConnection& c) { return c.m_pShared && (c.m_pShared->Capabilities & ZAR_CAP_DV); }
bool Pal(const CBoardConnection& c) { return c.m_pShared && c.m_pShared->Standard == 625; }

// ---- ZarIoDvVcrCommand ----

struct VcrCommand {
    uint32_t command;
    uint8_t ctype, opcode, operand;
};
constexpr VcrCommand kVcrCommands[] = {
    {1, 1, 0xD0, 0x7F}, {2, 0, 0xC4, 0x60}, {3, 0, 0xC2, 0x75}, {4, 0, 0xC3, 0x75},
    {5, 0, 0xC3, 0x7D}, {6, 0, 0xC4, 0x75}, {7, 0, 0xC4, 0x65}, {8, 0, 0xC3, 0x30},
    {9, 0, 0xC3, 0x40}, {10, 0, 0xC3, 0x30}, {11, 0, 0xC3, 0x40}, {131, 0, 0xC2, 0x7D},
};

int32_t DoZarIoDvVcrCommand(const ExportCall& call, void* record)
{
    if (!HasDv(*call.connection)) return ZAR_E_NOT_CAPABLE;
    auto* words = static_cast<uint32_t*>(record);
    const VcrCommand* found = nullptr;
    for (const VcrCommand& c : kVcrCommands)
        if (c.command == words[0]) found = &c;
    if (found == nullptr) return ZAR_E_DRIVER;
    uint8_t operand = found->operand;
    // The speed steps: 16 and above run at the fastest step.
    if (words[0] == 8 || words[0] == 9) operand = uint8_t(operand + (words[1] < 16 ? words[1] : 15));
    uint8_t frame[33] = {ZARIO_AVC_FRAME_KIND, found->ctype, ZARIO_AVC_TAPE_SUBUNIT, found->opcode, operand};
    if (!SendOptionRequest(*call.connection, IOCTL_ZARIO_DV_FCP_COMMAND, frame, sizeof frame)) return ZAR_E_DRIVER;
    const uint8_t response = frame[1] & 0x0F;
    if (response != ZARIO_AVC_ACCEPTED && response != ZARIO_AVC_STABLE) return ZAR_E_DRIVER;
    words[2] = uint32_t(frame[3]) << 8 | frame[4];
    return ZAR_OK;
}

// ---- The DV port ----

struct DvPool {
    std::vector<std::unique_ptr<uint8_t[]>> frames;
    bool Register(CBoardConnection& c, uint32_t count)
    {
        ZARIO_DV_BUFFER_TABLE table{};
        table.Count = count;
        for (uint32_t i = 0; i < count; ++i) {
            frames.emplace_back(new uint8_t[dvavi::kFrameBytes625]());
            table.Address[i] = uint32_t(uintptr_t(frames.back().get()));
        }
        return SendOptionRequest(c, IOCTL_ZARIO_DV_BUFFER_TABLE, &table, sizeof table);
    }
    uint8_t* Frame(uint32_t k) { return frames[k % frames.size()].get(); }
};

bool PortControl(CBoardConnection& c, uint32_t command, uint32_t frameBytes, uint32_t frames = 0)
{
    ZARIO_DV_CONTROL control{command, frameBytes, frames, {}};
    return SendOptionRequest(c, IOCTL_ZARIO_DV_CONTROL, &control, sizeof control);
}

bool PortStatus(CBoardConnection& c, uint32_t taken, bool last, ZARIO_DV_STATUS* status)
{
    *status = {};
    status->Taken = taken;
    status->LastFrame = last ? 1 : 0;
    return SendOptionRequest(c, IOCTL_ZARIO_DV_STATUS, status, sizeof *status);
}

void PortRelease(CBoardConnection& c) { SendOptionRequest(c, IOCTL_ZARIO_DV_RELEASE, nullptr, 0); }

// Before a transfer: the codec settings written back, the port prepared
// (the option may still be starting: tried again, yielding between tries,
// a bounded number of times), the option's input routed for a capture.
bool PreparePort(CBoardConnection& c, bool capture)
{
    ZAR_DV_CODEC codec{};
    if (!SendOptionRequest(c, IOCTL_ZARIO_GET_DV_CODEC, &codec, sizeof codec) ||
        !SendOptionRequest(c, IOCTL_ZARIO_SET_DV_CODEC, &codec, sizeof codec))
        return false;
    uint32_t tries = 0;
    while (!SendOptionRequest(c, IOCTL_ZARIO_DV_PREPARE_PORT, nullptr, 0)) {
        if (++tries == kPrepareTries) return false;
        Sleep(0);
    }
    if (!capture) return true;
    ZAR_VIN_MODE mode{};
    std::memcpy(&mode, c.m_pShared->VinMode, sizeof mode);
    mode.Source = 8;  // the DV port
    return SendOptionRequest(c, IOCTL_ZARIO_SET_VIDEO_INPUT_MODE, &mode, sizeof mode);
}

// ---- A file and its worker ----

struct DvAviRun {
    // A reference held for the file's life: a worker may still send through
    // it after the handle that opened the file was closed (its requests then
    // fail and the worker ends). When the library itself goes, it has
    // deleted every connection: a run left open then drops nothing.
    CBoardConnection* connection = nullptr;
    bool abandoned = false;
    void Use(CBoardConnection& c)
    {
        c.AddReference();
        if (connection != nullptr) connection->Release();
        connection = &c;
    }
    std::unique_ptr<CDvAviFile> file;
    ZAR_CUE_STREAMS cue{};
    HANDLE worker = nullptr;
    DWORD workerId = 0;
    // Set by a close whose worker had not ended: the file is finished when
    // the run goes, which is when the worker lets go of it.
    bool finishAtEnd = false;
    HANDLE started = nullptr;
    HANDLE command = nullptr;
    std::atomic<uint32_t> commandWord{0};
    std::atomic<bool> workerReady{false};
    // Frames the port captured into a full pool and lost: the file misses
    // them, and its close says so.
    std::atomic<uint32_t> dropped{0};

    ~DvAviRun()
    {
        StopWorker();
        if (finishAtEnd && file && file->Writing()) file->Finish();
        if (started) CloseHandle(started);
        if (command) CloseHandle(command);
        if (connection != nullptr && !abandoned) connection->Release();
    }
    void Signal(uint32_t word)
    {
        commandWord = word;
        SetEvent(command);
    }
    // Polls the worker's end every 10 ms, at most 300 times; false when it
    // is still running. A worker holds its own reference to the run, so one
    // that outlasts the wait (blocked in a driver request) still finds its
    // run and file when it goes on.
    bool WaitWorker()
    {
        if (worker == nullptr) return true;
        // The run going on its worker's own thread: the worker is ending.
        if (workerId == GetCurrentThreadId()) {
            CloseHandle(worker);
            worker = nullptr;
            return true;
        }
        DWORD code = STILL_ACTIVE;
        for (int i = 0; i < 300 && GetExitCodeThread(worker, &code) && code == STILL_ACTIVE; ++i) Sleep(10);
        if (code == STILL_ACTIVE) return false;
        CloseHandle(worker);
        worker = nullptr;
        return true;
    }
    bool StopWorker()
    {
        if (worker == nullptr) return true;
        Signal(kAbort);
        return WaitWorker();
    }
    bool WorkerRunning()
    {
        DWORD code = 0;
        return worker != nullptr && GetExitCodeThread(worker, &code) && code == STILL_ACTIVE;
    }
};

// The frames a cue plays: from its in point to its out point (never past
// the file's last frame), again from the in point when it loops.
struct CueFrames {
    uint32_t first, end;
    bool loop;
    uint32_t next;
    bool Next(uint32_t* frame)
    {
        if (next >= end) {
            if (!loop || first >= end) return false;
            next = first;
        }
        *frame = next++;
        return true;
    }
};

// A worker's context: its reference to the run, let go when it ends.
using RunReference = std::shared_ptr<DvAviRun>;

DWORD WINAPI PlaybackWorker(LPVOID context)
{
    const std::unique_ptr<RunReference> hold(static_cast<RunReference*>(context));
    DvAviRun& run = **hold;
    CBoardConnection& c = *run.connection;
    CDvAviFile& file = *run.file;
    const uint32_t total = file.Frames();
    const uint32_t in = run.cue.In > 0 ? uint32_t(run.cue.In) / 2 : 0;
    const uint32_t out = run.cue.Out > 0 ? uint32_t(run.cue.Out) / 2 : total;
    CueFrames frames{in, out < total ? out : total, (run.cue.Flags & ZAR_CUE_FLAG_LOOP) != 0, in};
    DvPool pool;
    if (!pool.Register(c, kPoolFrames)) return 1;
    uint32_t put = 0, frame = 0;
    bool last = false;
    auto fill = [&](uint32_t done) {
        while (!last && put < done + kPoolFrames) {
            if (!frames.Next(&frame)) {
                last = true;
                break;
            }
            if (!file.ReadFrame(frame, pool.Frame(put))) std::memset(pool.Frame(put), 0, file.FrameSize());
            ++put;
        }
    };
    fill(0);
    if (!PortControl(c, ZARIO_DV_PREPARE_PLAYBACK, file.FrameSize())) {
        PortRelease(c);
        return 1;
    }
    run.workerReady = true;
    SetEvent(run.started);
    WaitForSingleObject(run.command, INFINITE);
    if (run.commandWord == kStopPlay && PortControl(c, ZARIO_DV_PLAY, file.FrameSize())) {
        ZARIO_DV_STATUS status{};
        while (run.commandWord != kAbort) {
            if (!PortStatus(c, put, last, &status) || status.State != ZARIO_DV_RUNNING) break;
            fill(status.Done);
            Sleep(kTick);
        }
    }
    PortControl(c, ZARIO_DV_STOP, file.FrameSize());
    PortRelease(c);
    return 0;
}

DWORD WINAPI CaptureWorker(LPVOID context)
{
    const std::unique_ptr<RunReference> hold(static_cast<RunReference*>(context));
    DvAviRun& run = **hold;
    CBoardConnection& c = *run.connection;
    CDvAviFile& file = *run.file;
    const uint32_t wanted = file.Frames();
    DvPool pool;
    if (!pool.Register(c, kPoolFrames)) return 1;
    if (!PortControl(c, ZARIO_DV_CAPTURE, file.FrameSize(), wanted)) {
        PortRelease(c);
        return 1;
    }
    run.workerReady = true;
    SetEvent(run.started);
    WaitForSingleObject(run.command, INFINITE);
    if (run.commandWord == kStopCapture && PortControl(c, ZARIO_DV_PLAY, file.FrameSize())) {
        uint32_t written = 0, dropped = 0;
        bool full = false;
        ZARIO_DV_STATUS status{};
        while (run.commandWord != kAbort && written < wanted && !full) {
            Sleep(kTick);
            if (!PortStatus(c, written, false, &status)) break;
            // The port counts for this transfer; a file may take more than one.
            if (status.Dropped > dropped) run.dropped += status.Dropped - dropped;
            dropped = status.Dropped;
            while (written < status.Done && written < wanted) {
                const CDvAviFile::Append a = file.AppendFrame(pool.Frame(written));
                if (a != CDvAviFile::Append::Written) {
                    full = true;  // the file holds what fits; it is finished at close
                    break;
                }
                ++written;
            }
        }
    }
    PortControl(c, ZARIO_DV_STOP, file.FrameSize());
    PortRelease(c);
    return 0;
}

// Starts a worker suspended at time-critical priority, resumes it and
// waits for it to be ready: -1 when it is not within 30 s.
int32_t StartWorker(const std::shared_ptr<DvAviRun>& shared, LPTHREAD_START_ROUTINE routine)
{
    DvAviRun& run = *shared;
    if (run.WorkerRunning() || !run.WaitWorker()) return ZAR_E_DRIVER;
    ResetEvent(run.started);
    ResetEvent(run.command);
    run.commandWord = 0;
    run.workerReady = false;
    auto* reference = new RunReference(shared);
    run.worker = CreateThread(nullptr, 0, routine, reference, CREATE_SUSPENDED, &run.workerId);
    if (run.worker == nullptr) {
        delete reference;
        return ZAR_E_DRIVER;
    }
    SetThreadPriority(run.worker, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(run.worker);
    HANDLE waits[2] = {run.started, run.worker};
    WaitForMultipleObjects(2, waits, FALSE, kStartWait);
    if (!run.workerReady) {
        run.StopWorker();
        return ZAR_E_DRIVER;
    }
    return ZAR_OK;
}

// The open files of each board by handle.
struct BoardFiles {
    uint32_t nextHandle = 1;
    std::map<uint32_t, std::shared_ptr<DvAviRun>> runs;
};
// The runs of every board; those still open when the library's statics go
// are stopped and abandoned with it.
struct AllFiles : std::map<uint32_t, BoardFiles> {
    ~AllFiles()
    {
        for (auto& board : *this)
            for (auto& run : board.second.runs) run.second->abandoned = true;
    }
};
std::mutex g_filesLock;  // guards g_files; no worker is waited for while held
AllFiles g_files;

// A run found is shared with the caller: a close from another thread
// meanwhile takes it out of the map without destroying it under the caller.
std::shared_ptr<DvAviRun> FindRun(uint32_t board, uint32_t handle)
{
    std::lock_guard<std::mutex> hold(g_filesLock);
    auto& runs = g_files[board].runs;
    auto it = runs.find(handle);
    return it == runs.end() ? nullptr : it->second;
}

std::shared_ptr<DvAviRun> TakeRun(uint32_t board, uint32_t handle)
{
    std::lock_guard<std::mutex> hold(g_filesLock);
    auto& runs = g_files[board].runs;
    auto it = runs.find(handle);
    if (it == runs.end()) return nullptr;
    std::shared_ptr<DvAviRun> run = std::move(it->second);
    runs.erase(it);
    return run;
}

uint32_t AddRun(uint32_t board, std::shared_ptr<DvAviRun> run)
{
    std::lock_guard<std::mutex> hold(g_filesLock);
    BoardFiles& files = g_files[board];
    const uint32_t handle = files.nextHandle++;
    files.runs[handle] = std::move(run);
    return handle;
}

std::unique_ptr<DvAviRun> NewRun(CBoardConnection& c)
{
    auto run = std::make_unique<DvAviRun>();
    run->Use(c);
    run->file = std::make_unique<CDvAviFile>(Pal(c));
    run->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run->command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return run;
}

bool PathOf(uint32_t address, std::u16string* path)
{
    std::string text;
    if (!ReadCallerText(reinterpret_cast<const void*>(uintptr_t(address)), MAX_PATH, &text)) return false;
    path->clear();
    for (char ch : text) path->push_back(char16_t(uint8_t(ch)));
    return !path->empty();
}

// Record words of ZarIoDvAviCommand.
enum { kCommand = 0, kPath = 1, kHandle = 2, kCue = 3, kFieldCount = 4, kField = 7, kArgument = 8 };

int32_t DoZarIoDvAviCommand(const ExportCall& call, void* record)
{
    CBoardConnection& c = *call.connection;
    if (!HasDv(c)) return ZAR_E_NOT_CAPABLE;
    const auto* words = static_cast<const uint32_t*>(record);
    const uint32_t command = words[kCommand];
    if (command < 1 || command > 100) return ZAR_E_BAD_ARGUMENT;
    auto* handleWord = reinterpret_cast<uint32_t*>(uintptr_t(words[kHandle]));
    if (words[kHandle] == 0 || IsBadWritePtr(handleWord, 4)) return ZAR_E_BAD_ARGUMENT;

    if (command == 1 || command == 2) {
        if (command == 1) *handleWord = 0xFFFFFFFFu;
        std::u16string path;
        if (!PathOf(words[kPath], &path)) return command == 1 ? -70 : ZAR_E_BAD_ARGUMENT;
        std::unique_ptr<DvAviRun> run = NewRun(c);
        if (command == 1) {
            if (!run->file->Open(path)) return -70;
        } else {
            if (words[kFieldCount] < 2) return ZAR_E_BAD_ARGUMENT;
            ZAR_DV_CODEC codec{};
            if (c.m_pShared->IoBoardPresent && !SendOptionRequest(c, IOCTL_ZARIO_GET_DV_CODEC, &codec, sizeof codec))
                return ZAR_E_DRIVER;
            if (!run->file->Create(path, words[kFieldCount] / 2, codec.Words[2], c.m_pShared->FrameMicroseconds))
                return ZAR_E_BAD_ARGUMENT;
        }
        *handleWord = AddRun(c.m_board, std::move(run));
        return ZAR_OK;
    }

    // Commands the file does not have are refused, never ignored.
    switch (command) {
    case 8: case 11: case 12: case 16: case 17: case 32: case 64: break;
    default: return ZAR_E_BAD_ARGUMENT;
    }
    std::shared_ptr<DvAviRun> run = FindRun(c.m_board, *handleWord);
    if (run == nullptr) return ZAR_E_BAD_HANDLE;
    switch (command) {
    case 8: {
        const uint32_t frame = words[kField] / 2;
        if (frame >= run->file->Frames() || run->file->Writing()) return -71;
        if (run->WorkerRunning()) return ZAR_E_DRIVER;
        if (!PreparePort(c, false)) return ZAR_E_DRIVER;
        // One frame through a pool of one.
        DvPool pool;
        ZARIO_DV_STATUS status{};
        bool sent = pool.Register(c, 1) && run->file->ReadFrame(frame, pool.Frame(0)) &&
                    PortControl(c, ZARIO_DV_PREPARE_PLAYBACK, run->file->FrameSize()) &&
                    PortControl(c, ZARIO_DV_PLAY, run->file->FrameSize());
        for (int i = 0; sent && i < 100; ++i) {
            if (!PortStatus(c, 1, true, &status)) sent = false;
            else if (status.State != ZARIO_DV_RUNNING) break;
            else Sleep(10);
        }
        sent = sent && status.Done == 1;
        PortControl(c, ZARIO_DV_STOP, run->file->FrameSize());
        PortRelease(c);
        return sent ? ZAR_OK : ZAR_E_DRIVER;
    }
    case 11:
    case 16: {
        if ((command == 11) == run->file->Writing()) return ZAR_E_BAD_ARGUMENT;
        if (command == 11) {
            const void* cue = reinterpret_cast<const void*>(uintptr_t(words[kCue]));
            if (words[kCue] == 0 || IsBadReadPtr(cue, sizeof(ZAR_CUE_STREAMS))) return ZAR_E_BAD_ARGUMENT;
            std::memcpy(&run->cue, cue, sizeof run->cue);
        }
        if (!PreparePort(c, command == 16)) return ZAR_E_DRIVER;
        // The worker sends through the connection that starts it.
        if (!run->WorkerRunning()) run->Use(c);
        return StartWorker(run, command == 11 ? PlaybackWorker : CaptureWorker);
    }
    case 12:
    case 17:
        // A go needs the worker of its own direction.
        if (!run->WorkerRunning() || (command == 17) != run->file->Writing()) return -30;
        run->Signal(command == 12 ? kStopPlay : kStopCapture);
        return ZAR_OK;
    case 32:
        return run->StopWorker() ? ZAR_OK : ZAR_E_DRIVER;
    default: {  // 64
        std::shared_ptr<DvAviRun> closing = TakeRun(c.m_board, *handleWord);
        if (!closing) return ZAR_E_BAD_HANDLE;
        // A transfer still running is aborted; a file written to is
        // finished with what it holds. A worker that does not end in time
        // keeps the run, and the file is finished when it lets go.
        closing->finishAtEnd = closing->file->Writing();
        if (!closing->StopWorker()) return ZAR_E_DRIVER;
        closing->finishAtEnd = false;
        if (closing->file->Writing() && !closing->file->Finish()) return ZAR_E_DRIVER;
        // The file keeps the frames it holds; that the capture is not whole
        // is no success.
        return closing->dropped != 0 ? ZAR_E_DV_FRAMES_DROPPED : ZAR_OK;
    }
    }
}

// ---- ZarIoHpsCaptureImage ----

int32_t DoZarIoHpsCaptureImage(const ExportCall& call, void* record)
{
    CBoardConnection& c = *call.connection;
    if (!c.m_pShared || !c.m_pShared->IoBoardPresent) return ZAR_E_NOT_CAPABLE;
    ZAR_HPS_CAPTURE_IMAGE r;
    std::memcpy(&r, record, sizeof r);
    const zarapi::ActiveLines lines = zarapi::BoardActiveLines(c);
    if (!zarapi::CaptureFieldsValid(r, lines)) return ZAR_E_BAD_ARGUMENT;
    // A still's pixels: 32-bit, 24-bit or UYVY, as the board's own still.
    if (r.PixelFormat != ZAR_HPS_FORMAT_BGRA && r.PixelFormat != ZAR_HPS_FORMAT_BGR &&
        r.PixelFormat != ZAR_HPS_FORMAT_UYVY)
        return ZAR_E_BAD_ARGUMENT;
    if (r.BitmapHeader != 0) {
        void* header = reinterpret_cast<void*>(uintptr_t(r.BitmapHeader));
        if (IsBadWritePtr(header, 40)) return ZAR_E_BAD_ARGUMENT;
        zarapi::FillCaptureHeader(r, header);
    }
    // The option's request is the scaler's settings: the first 56 bytes of
    // the board's own capture request.
    const ZAR_HPS_CAPTURE_REQUEST s = zarapi::ScalerRequest(r, lines, 0);
    uint8_t option[56];
    std::memcpy(option, &s, sizeof option);
    return SendOptionRequest(c, IOCTL_ZARIO_HPS_CAPTURE_IMAGE, option, sizeof option) ? ZAR_OK : ZAR_E_DRIVER;
}

}  // namespace

#define ZAR_EXPAND_DVIO ZAR_DEFINE_EXPORT
#include "lib/api/zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)
