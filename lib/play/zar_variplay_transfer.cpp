// The vari-play transfer thread (cue mode 5): fills the ring of a
// CVariPlay ahead of and behind the node the board shows, in the direction
// of play, and follows the speed as it changes.
//
// Locks: the board's field-sync mutex, then its SCSI bus, as every thread
// that moves fields; the prefill holds only the mutex. Every way out of
// the thread gives back what it holds (the mutex is shared by every
// process on the board).

#include <cstring>
#include <memory>
#include <mutex>

#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "zar_app.h"
#include "zar_clip_stream.h"
#include "zar_connection.h"
#include "zar_field_thread.h"
#include "zar_file.h"
#include "zar_library_threads.h"
#include "zar_transfer.h"
#include "zar_variplay.h"

namespace {

constexpr DWORD kIdleWaitMs = 20;
constexpr DWORD kBatchPauseMs = 5;
constexpr uint32_t kPrefillFields = 16;
constexpr uint32_t kErrorWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, ErrorFlag);               // 156
constexpr uint32_t kErrorCountdownWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, ErrorInCountdown);  // 160
constexpr uint32_t kShownSizeWords[2] = {4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, LastSize),
                                         4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, LastSize) + 4};  // 148, 152

std::mutex g_endsLock;
ZAR_VARIPLAY_END g_ends[CClipStream::kMaxBoards][2] = {};

bool Signalled(HANDLE event, DWORD ms = 0) { return event && WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

void PostPacket(uint32_t kind, uint32_t position, uint32_t index, uint32_t board)
{
    CZarDll* app = ZarApp();
    if (!app) return;
    ZAR_EXCEPTION_PACKET packet{};
    packet.Kind = kind;
    packet.Field = position;
    packet.One = 1;
    packet.Stream = index;
    packet.Item = board;
    app->PostExceptionPacket(packet);
}

// A play cursor over [in, out): with loop it wraps at either end,
// without it reports the end (Advance, Retreat) or stays there (Step).
struct VariCursor {
    uint32_t position, in, out;
    bool loop;

    // True when there is no field further on.
    bool Advance()
    {
        if (position + 1 < out) {
            ++position;
            return false;
        }
        if (!loop) return true;
        position = in;
        return false;
    }
    bool Retreat()
    {
        if (position > in) {
            --position;
            return false;
        }
        if (!loop) return true;
        position = out - 1;
        return false;
    }
    void Step(bool forward) { forward ? Advance() : Retreat(); }
    bool Edge(uint32_t at) const { return !loop && (at == in || at + 1 == out); }
};

// The board's field-sync mutex, held from Take() to Release() or the end.
class FieldSyncMutex {
public:
    explicit FieldSyncMutex(uint32_t board) : m_board(board) {}
    ~FieldSyncMutex() { Release(); }
    FieldSyncMutex(const FieldSyncMutex&) = delete;
    FieldSyncMutex& operator=(const FieldSyncMutex&) = delete;
    bool Take() { return m_held = CZarFile::WaitFieldSyncMutex(m_board); }
    void Release()
    {
        if (m_held) CZarFile::ReleaseFieldSyncMutex(m_board);
        m_held = false;
    }

private:
    uint32_t m_board;
    bool m_held = false;
};

class VariTransfer {
public:
    explicit VariTransfer(ZAR_TRANSFER_PARAMS& p)
        : m_p(p), m_c(p.connection), m_stream(p.stream), m_play(p.connection, p.stream, p.index)
    {
        m_stop = (p.cue.StopEvent != 0 && p.cue.StopEvent != 0xFFFFFFFF)
                     ? reinterpret_cast<HANDLE>(uintptr_t(p.cue.StopEvent))
                     : PlayDefaultStopEvent();
        m_cursor = {p.cue.Start, uint32_t(p.cue.In), uint32_t(p.cue.Out), (p.cue.Flags & ZAR_CUE_FLAG_LOOP) != 0};
    }
    ~VariTransfer()
    {
        SignalReady();
        m_disks.Release();
        m_mutex.Release();
        if (m_play.Initialised()) {
            UnregisterVariPlay(m_c->m_board, m_p.index, &m_play);
            m_play.Close();
        }
    }

    int32_t Run()
    {
        // A start that failed (the first display included) is the cue's
        // failure: its caller hears of it, not only the end of the thread.
        if (const int32_t result = Start()) {
            Fail(result);
            return result;
        }
        SignalReady();
        return Rounds();
    }
    uint32_t Appended() const { return m_appended; }
    uint32_t Position() const { return m_position; }

private:
    int32_t Start()
    {
        if (!m_play.Valid() || m_cursor.out <= m_cursor.in) return ZAR_E_UNIT_STOP;
        if (!m_play.PrepareChannel()) return ZAR_E_UNIT_STOP;
        if (m_p.cue.Flags & ZAR_CUE_FLAG_VARI_DVE) m_play.ResetEffects((m_p.cue.Flags & 0x10) != 0);
        return Prefill();
    }

    ZAR_VARI_FIELD Field(uint32_t position) const
    {
        ZAR_VARI_FIELD f;
        f.word = m_p.index << 16;  // a field request's first word carries the JPEG unit in bits 16-23
        f.position = position;
        f.sectors = m_stream->GetFieldSize(position);
        f.edge = m_cursor.Edge(position);
        return f;
    }

    // The first fill: up to 16 fields each way from the start that fit in
    // the board memory the unit does not show now, loaded oldest first.
    int32_t Prefill()
    {
        VariCursor forward = m_cursor, backward = m_cursor;
        bool forwardDone = false, backwardDone = backward.Retreat();
        ZAR_CHANNEL_CONTEXT& context = m_play.Context();
        context.QueryStatus();
        int64_t room = int64_t(kVariRingSectors) - context.StatusWord(kShownSizeWords[0]) -
                       context.StatusWord(kShownSizeWords[1]);
        if (!m_mutex.Take()) return ZAR_E_DRIVER;
        uint32_t forwardCount = 0, backwardCount = 0, first = m_cursor.position;
        while (!forwardDone || !backwardDone) {
            if (!forwardDone) {
                const uint32_t size = m_stream->GetFieldSize(forward.position);
                if (size == 0) return ZAR_E_UNIT_STOP;
                if (size > room) {
                    forwardDone = true;
                } else {
                    room -= size;
                    ++forwardCount;
                    forwardDone = forward.Advance() || forwardCount >= kPrefillFields;
                }
            }
            if (!backwardDone) {
                const uint32_t size = m_stream->GetFieldSize(backward.position);
                if (size == 0) return ZAR_E_UNIT_STOP;
                if (size > room) {
                    backwardDone = true;
                } else {
                    room -= size;
                    ++backwardCount;
                    first = backward.position;
                    backwardDone = backward.Retreat() || backwardCount >= kPrefillFields;
                }
            }
        }
        if (forwardCount + backwardCount < 2) return ZAR_E_UNIT_STOP;
        if (!m_play.Init()) return ZAR_E_UNIT_STOP;
        RegisterVariPlay(m_c->m_board, m_p.index, &m_play);
        VariCursor load = m_cursor;
        load.position = first;
        for (uint32_t k = 0; k < backwardCount + forwardCount; ++k) {
            if (!m_play.AppendForward(Field(load.position))) return ZAR_E_UNIT_STOP;
            load.Advance();
        }
        m_mutex.Release();
        // A start field that cannot be shown is a cue that failed.
        if (!m_play.Display(backwardCount)) return ZAR_E_UNIT_STOP;
        return ZAR_OK;
    }

    // Gives the disks back and waits a while: false when the stop came.
    bool Idle()
    {
        m_disks.Release();
        return !Signalled(m_stop, kIdleWaitMs);
    }

    int32_t Rounds()
    {
        ZAR_VARIPLAY_BLOCK& block = m_play.Block();
        ZAR_CHANNEL_CONTEXT& context = m_play.Context();
        const uint32_t batchLimit = VariBatchLimit(m_c->m_pShared ? m_c->m_pShared->SystemPrefsBatch : 1);
        bool full = false;
        double fullSpeed = 0;
        uint32_t fullCurrent = 0, batch = 0;
        bool stopped = false;
        for (;;) {
            if (Signalled(m_stop)) {
                stopped = true;
                break;
            }
            if (!context.QueryStatus() || context.StatusWord(kErrorWord) != 0) break;
            const double speed = m_play.GetCurrentSpeed();
            const uint32_t current = block.Control.Current;
            const bool forward = speed >= 0;
            const uint32_t end = (forward ? block.Control.Head : block.Control.Tail) % ZAR_VARIPLAY_ENTRIES;
            if ((full && speed == fullSpeed && current == fullCurrent) || (block.Entry[end].Flags & ZAR_VARIPLAY_MARK)) {
                if (!Idle()) {
                    stopped = true;
                    break;
                }
                continue;
            }
            if (!m_disks.Held()) {
                if (const int32_t result = m_disks.Hold()) return result;
                batch = 0;
            }
            VariCursor load = m_cursor;
            load.position = block.Entry[end].Field;
            load.Step(forward);
            const ZAR_VARI_FIELD field = Field(load.position);
            const ZAR_VARI_LIMITS limits = VariLimits(speed);
            // A field whose size cannot be had counts as no room: the thread idles.
            const bool room = forward ? m_play.NodesAhead() + 1 <= limits.nodes &&
                                            m_play.UnitsAhead() + field.sectors <= limits.sectors
                                      : m_play.NodesBehind() + 1 <= limits.nodes &&
                                            m_play.UnitsBehind() + field.sectors <= limits.sectors;
            const bool fits = field.sectors != 0 && room;
            if (fits) {
                const int appended = forward ? m_play.AppendForward(field) : m_play.AppendBackward(field);
                if (!appended) continue;
                ++m_appended;
            }
            if (block.Control.Starved && !block.Control.StarvedReported) {
                block.Control.StarvedReported = 1;
                PostPacket(1, m_play.GetCurrentPosition(), m_p.index, m_c->m_board);
            }
            if (fits) {
                full = false;
                if (++batch >= batchLimit) {
                    m_disks.Release();
                    Sleep(kBatchPauseMs);
                }
            } else {
                full = true;
                fullSpeed = speed;
                fullCurrent = current;
            }
        }
        if (stopped) {
            uint32_t unit = m_p.index;
            SendBoard(m_c, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &unit, sizeof unit);
        }
        m_disks.Release();
        m_play.WaitStopped();
        const uint32_t position = m_position = m_play.GetCurrentPosition();
        if (context.QueryStatus() && context.StatusWord(kErrorWord) != 0)
            PostPacket(context.StatusWord(kErrorCountdownWord) != 0 ? 16 : 15, position, m_p.index, m_c->m_board);
        PostPacket(0, position, m_p.index, m_c->m_board);
        return ZAR_OK;
    }

    void Fail(int32_t result)
    {
        if (!m_readySignalled && m_p.ready) m_p.ready->failure = result;
        SignalReady();
    }

    void SignalReady()
    {
        if (m_readySignalled || !m_p.ready) return;
        SetEvent(m_p.ready->Get());
        m_readySignalled = true;
    }

    ZAR_TRANSFER_PARAMS& m_p;
    CBoardConnection* m_c;
    CClipStream* m_stream;
    CVariPlay m_play;
    VariCursor m_cursor{};
    HANDLE m_stop = nullptr;
    FieldSyncMutex m_mutex{m_c->m_board};
    CBoardDisks m_disks{m_c};
    bool m_readySignalled = false;
    uint32_t m_appended = 0;
    uint32_t m_position = 0;
};

}  // namespace

void RunVariPlayTransfer(ZAR_TRANSFER_PARAMS* params)
{
    CBoardConnection* c = params->connection;
    CClipStream* stream = params->stream;
    HANDLE done = CClipStream::TransferDoneEvent(c->m_board, params->index);
    stream->Reference();
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_SUSPEND);
    const uint64_t cpuStart = ThreadCpuNs();
    ZAR_VARIPLAY_END end{};
    {
        VariTransfer transfer(*params);
        end.result = transfer.Run();
        end.appended = transfer.Appended();
        end.position = transfer.Position();
    }
    end.cpuNs = ThreadCpuNs() - cpuStart;
    if (c->m_board < CClipStream::kMaxBoards && params->index < 2) {
        std::lock_guard<std::mutex> guard(g_endsLock);
        g_ends[c->m_board][params->index] = end;
    }
    delete params;
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_RESUME);
    stream->Release();
    // As the play transfer: the end is signalled once none of the library's
    // code runs on this thread any more.
    if (done && !SetEventWhenThreadReturns(done)) SetEvent(done);
}

ZAR_VARIPLAY_END LastVariPlayEnd(uint32_t board, uint32_t index)
{
    if (board >= CClipStream::kMaxBoards || index > 1) return {};
    std::lock_guard<std::mutex> guard(g_endsLock);
    return g_ends[board][index];
}
