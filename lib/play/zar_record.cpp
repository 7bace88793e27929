// The video record thread and the record stop.
//
// Per field: the record channel publishes a descriptor (position, size,
// where in its parity's record bank the field lies); the thread takes it,
// asks the clip for room, moves the field from board memory to its place
// on the disks, notes it in the side file and gives the board memory back.
// The disks (field-sync mutex, then SCSI bus) are held for short batches
// only and given back before every wait.

#include "zar_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "include/zarfs.h"
#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_library_threads.h"
#include "platform/user/user.h"
#include "zar_app.h"
#include "zar_audio_server.h"
#include "zar_channel_context.h"
#include "zar_clip_item.h"
#include "zar_connection.h"
#include "zar_locked_registry.h"
#include "zar_field_thread.h"
#include "zar_transport_audio.h"
#include "zar_wave_item.h"
#include "include/zarkd_audio.h"

namespace {

constexpr DWORD kIdleWaitMs = 20;
// How often a linked-start recording looks again whether the play it
// starts with has begun (about a field).
constexpr DWORD kLinkedPlayPollMs = 10;
constexpr DWORD kBatchPauseMs = 5;
constexpr uint32_t kLagFields = 3;       // fields the board may be ahead before the thread takes them
constexpr DWORD kPreviousRecordWaitMs = kRecordReadyWaitMs;  // for the last recording's thread to end
constexpr uint32_t kSideFileEvery = 10;
// Polls 5 ms apart for a stopped channel to leave recording, at its next
// field: 200 ms of the machine's time, a dozen fields. The waits run on
// the machine's clock, which does not pass a field the board has not
// run yet, so a slow host cannot end the wait before the channel had
// its fields to leave in.
constexpr int kLeaveRecordingPolls = 40;
constexpr int kDrainPolls = 2000;  // takes and 5 ms waits while a stopped channel hands over its last fields
constexpr uint32_t kBankBlocks = 4096;
constexpr uint32_t kWrittenOffset = 1016;
constexpr uint32_t kReadIndexOffset = 1020;  // the descriptors taken from the channel's ring, by anyone

// Each board's last record end; its lock guards the entries only.
struct RecordEndsTable {
    ZAR_RECORD_END ends[10] = {};
};
using RecordEnds = CLockedRegistry<RecordEndsTable>;

RecordEnds& Ends() { return RecordEnds::Get(); }

bool WaitForLentChannel(CBoardConnection* c);

// The recorder's counters, under their own lock: the record status reads
// them while the thread records.
struct RecordersTable {
    ZAR_RECORDER_COUNTERS boards[10] = {};
};
using Recorders = CLockedRegistry<RecordersTable>;

Recorders& TheRecorders() { return Recorders::Get(); }

void SetRecorder(uint32_t board, const ZAR_RECORDER_COUNTERS& counters)
{
    if (board >= 10) return;
    EnterCriticalSection(&TheRecorders().lock);
    TheRecorders().boards[board] = counters;
    LeaveCriticalSection(&TheRecorders().lock);
}

// The fields the board's video recording kept, in the board driver's
// record-channel owner where the record status of every process reads
// them: set at the recording's start, as its frames reach the clip and at
// its end, and left until the next recording on the board starts.
//
// Two takes of the board may overlap (another process's take starts while
// this one runs or drains). Each take draws the next take number into the
// owner word, so the word names its take: once another take (or a capture
// or render) has the channel, the word is that one's and this take writes
// no more, so the status never reads this take's end as the running
// take's. Every write comes from the record thread, which remembers what
// it wrote last; the driver changes the word only while it still reads
// that, a compare by take, as no two takes near in time share a number.
thread_local uint32_t t_keptWritten = 0;

// A take's start: the channel becomes this take's, with the next take
// number. The owner starts it in one step unless a capture or render
// holds the channel lent (one may claim it between the record call's wait
// and this start): then the take waits for that one to give it back and
// asks again, so a take that only waits cuts nobody and is cut by nobody.
// A holder that keeps the channel past the wait's bound (two seconds of
// the machine's time, within the record call's wait for the thread) is
// taken to be gone, and the take starts over it. A record stop that comes
// while the take waits (the board's abort event) ends it before it began:
// it takes nothing from the holder, and its thread finds the channel
// another's, as a take overtaken before its start does. False when the
// take did not start.
bool StartKept(CBoardConnection* c)
{
    constexpr int kTakeLentPolls = 400;  // 5 ms apart
    HANDLE abort = c->m_hAbortEvent;
    for (int polls = kTakeLentPolls; polls > 0; --polls) {
        ZAR_RECORD_OWNER_REQUEST r{};
        r.Operation = ZAR_RECORD_OWNER_START_TAKE_UNLESS_LENT;
        if (!AskRecordOwner(c, &r)) return false;
        if (r.Done) {
            t_keptWritten = r.Word;
            return true;
        }
        if (!abort) {
            Sleep(kBatchPauseMs);
            continue;
        }
        const DWORD waited = WaitForSingleObject(abort, kBatchPauseMs);
        if (waited == WAIT_OBJECT_0) return false;
        if (waited == WAIT_FAILED) Sleep(kBatchPauseMs);
    }
    ZAR_RECORD_OWNER_REQUEST r{};
    r.Operation = ZAR_RECORD_OWNER_START_TAKE;
    if (!AskRecordOwner(c, &r)) return false;
    t_keptWritten = r.Word;
    return true;
}

void SetKept(CBoardConnection* c, uint32_t fields, bool running)
{
    ZAR_RECORD_OWNER_REQUEST r{};
    r.Operation = ZAR_RECORD_OWNER_SET_KEPT;
    r.Expected = t_keptWritten;
    r.Fields = fields;
    r.Running = running ? 1 : 0;
    if (AskRecordOwner(c, &r) && r.Done) t_keptWritten = r.Word;
}

// Another take of the board has started since this one, or a capture or
// render took the channel: it reset the board's one record channel, whose
// fields and state are now its own.
bool KeptOvertaken(CBoardConnection* c)
{
    return ((RecordOwnerWord(c) ^ t_keptWritten) & ZAR_RECORD_KEPT_TAKE) != 0;
}

// Where this process last stopped its recording on a board, beside the
// count of its stops: the take number the board's word held and the fields
// the record channel had handed over then. A take that another user of the
// channel overtakes while its own stop drains it tells by it that the stop
// came first, and which fields were the take's up to there.
struct StopMark {
    uint32_t take;
    uint32_t published;
};
std::mutex stopMarksLock;
std::map<std::pair<DWORD, uint32_t>, StopMark> stopMarks;

void MarkStop(CBoardConnection* c)
{
    StopMark mark{RecordOwnerWord(c) & ZAR_RECORD_KEPT_TAKE, 0};
    ZAR_CHANNEL_CONTEXT context(c, 10);
    if (context.QueryStatus()) mark.published = context.StatusWord(kWrittenOffset);
    std::lock_guard<std::mutex> hold(stopMarksLock);
    stopMarks[{GetCurrentProcessId(), c->m_board}] = mark;
}

// The mark of this process's last stop on the board, when it was made in
// the calling record thread's take.
bool StoppedInTake(CBoardConnection* c, StopMark* mark)
{
    std::lock_guard<std::mutex> hold(stopMarksLock);
    const auto found = stopMarks.find({GetCurrentProcessId(), c->m_board});
    if (found == stopMarks.end() || found->second.take != (t_keptWritten & ZAR_RECORD_KEPT_TAKE)) return false;
    *mark = found->second;
    return true;
}

struct RecordParams {
    CBoardConnection* connection;
    ZAR_RECORD_REQUEST request;
    HANDLE ready;
};

class VideoRecord {
public:
    VideoRecord(RecordParams& p, bool started)
        : m_p(p), m_c(p.connection), m_item(p.request.target), m_context(p.connection, 10), m_started(started)
    {
        const uint32_t batch = m_c->m_pShared ? m_c->m_pShared->SystemPrefsBatch : 0;
        m_batchLimit = std::clamp<uint32_t>(batch, 1, 40);
        m_decimation = std::max<uint32_t>(1, p.request.decimation);
        m_in = p.request.in;
        m_out = p.request.out;
        m_reached = m_in;
    }

    ZAR_RECORD_END Run()
    {
        ZAR_RECORD_END end{};
        m_stopsAtStart = CBoardConnection::RecordStops(m_c->m_board);
        end.result = Record();
        // A stopped channel leaves recording at its next field. The take is
        // told ended in the board's shared record only once it has: a status
        // that saw the channel still recording after that would take it for
        // a recording of another client of the board.
        for (int poll = 0; poll < kLeaveRecordingPolls && !m_overtaken && !KeptOvertaken(m_c) && ChannelRecording(); ++poll)
            Sleep(kBatchPauseMs);
        DropFirst();
        m_disks.Release();
        end.fieldsTaken = m_taken;
        end.fieldsWritten = m_written;
        end.noRoom = m_noRoom;
        const uint32_t promised = FieldsPromised();
        end.fieldsLost = promised > m_written ? promised - m_written : 0;
        // Whoever ended the channel, a take whose clip kept every field of
        // its range is whole: another process's stop that lands on its last
        // fields, while the state word still reads recording, cut nothing.
        // Only a take without an out point has no range to judge by.
        end.cut = m_cut && (m_out == 0xFFFFFFFF || end.fieldsLost != 0);
        // After a failure the side file is left for discovery to restore the
        // body table from. After a clean end it is still all that restores
        // the clip should the machine die before the clip is finished and its
        // body table written: the clip deletes it once both are on the disks.
        end.sideFileKept = end.result != ZAR_OK && m_sideFile;
        if (m_p.request.statistics) {
            char text[256];
            FormatFullness(m_fullness, text, sizeof text);
            MessageBoxA(nullptr, text, "Record statistics", MB_OK);
        }
        return end;
    }

private:
    int32_t Record()
    {
        // A take that another overtook before this point leaves the channel
        // alone: reset now, it would empty the ring of the newer take,
        // which records on it already.
        if (m_started && !KeptOvertaken(m_c)) m_context.ResetChannel();
        m_sideFile = m_item->CreateSideFile() == 1;
        SetEvent(m_p.ready);
        HANDLE abort = m_c->m_hAbortEvent;
        if (m_p.request.startEvent) {
            HANDLE both[2] = {m_p.request.startEvent, abort};
            const DWORD waited = WaitForMultipleObjects(abort ? 2 : 1, both, FALSE, INFINITE);
            // A wait that failed (the connection's abort event closed under
            // it) is no stop: the take never started, and fails.
            if (waited == WAIT_FAILED) return ZAR_E_DRIVER;
            if (waited != WAIT_OBJECT_0) {
                m_cut = !OwnStop();
                return Stop(ZAR_OK);
            }
        }
        if (!m_started || KeptOvertaken(m_c)) return Overtaken();
        ZAR_JPEG_COMMAND record{};
        record.Command = ZAR_JPEG_CMD_RECORD;
        record.Channel = 0;
        record.RateMode = 1;
        record.UpperSize[0] = record.UpperSize[1] = m_p.request.upperSize ? m_p.request.upperSize : 60;
        record.LoopStart = m_in;
        record.End = m_out;
        if (!SendBoard(m_c, IOCTL_ZAR_JPEG_COMMAND, &record, sizeof record)) {
            // Refused because another took the channel since the look
            // above: overtaken, not failed.
            if (KeptOvertaken(m_c)) return Overtaken();
            return ZAR_E_DRIVER;
        }

        for (;;) {
            if (abort && WaitForSingleObject(abort, 0) == WAIT_OBJECT_0) return Aborted();
            if (!m_context.QueryStatus()) return Stop(ZAR_E_DRIVER);
            uint32_t state = 0;
            m_context.StateWord(&state);
            const bool recording = state == uint32_t(ZAR_VIDEO_RECORD);
            const uint32_t published = m_context.StatusWord(kWrittenOffset);
            // Read after the status: a take not overtaken now was not when
            // the status was read, so the status is this take's.
            if (KeptOvertaken(m_c)) return Overtaken();
            // While the board records, it may run a few fields ahead; once it
            // has stopped, every field it published is taken, none left behind.
            if (recording ? published - m_taken <= kLagFields : published == m_taken) {
                m_disks.Release();
                if (!recording) {
                    // A channel that stopped in error ended the recording before
                    // its out point or its stop: a failure, not a finished take.
                    if (state == uint32_t(ZAR_VIDEO_ERROR)) return ZAR_E_DRIVER;
                    // The board ran to the out point: the range was the
                    // recording's, whatever reached the clip of it. (Or
                    // another user of the channel stopped it short, which
                    // the range's lost fields tell.) A take without an out
                    // point ends only by a stop: not its own, as its own
                    // comes through the abort event, so it was cut.
                    if (m_out == 0xFFFFFFFF) m_cut = !OwnStop();
                    else m_reachedOut = true;
                    return ZAR_OK;
                }
                if (!abort) {
                    Sleep(kIdleWaitMs);
                    continue;
                }
                // A wait that fails at once (the connection's abort event
                // closed under it) would make this a spin that no field of
                // the board's ever ends: the take fails instead.
                const DWORD waited = WaitForSingleObject(abort, kIdleWaitMs);
                if (waited == WAIT_OBJECT_0) return Aborted();
                if (waited == WAIT_FAILED) return Stop(ZAR_E_DRIVER);
                continue;
            }
            if (int32_t result = TakeField(published); result != ZAR_OK) return Stop(result);
            if (m_batch >= m_batchLimit) {
                m_disks.Release();
                Sleep(kBatchPauseMs);
            }
        }
    }

    // The board's abort event was set: by this process's record stop, or
    // by another process's (the event is the board's, one for all), or by
    // a render. The recording ends here, but what the board captured
    // before it is the take's: a channel that already ran to its out point
    // hands over every field it published, and a channel still recording
    // is stopped and hands over what it published until it leaves
    // recording. A take that anything but its own process's stop ended
    // before its out point is short.
    int32_t Aborted()
    {
        // Whose abort it was is read as it is seen: the owner may stop
        // too while the last fields are taken. Whether the board had ended
        // the take is read before the stop is sent, which the channel may
        // take at any field boundary.
        const bool own = OwnStop();
        if (!m_context.QueryStatus()) return Stop(ZAR_E_DRIVER);
        uint32_t before = 0;
        m_context.StateWord(&before);
        if (KeptOvertaken(m_c)) return Overtaken();
        const bool stoppedHere = before == uint32_t(ZAR_VIDEO_RECORD);
        uint32_t word = 0;
        SendBoard(m_c, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word);
        for (int poll = 0; poll < kDrainPolls; ++poll) {
            if (!m_context.QueryStatus()) return Stop(ZAR_E_DRIVER);
            uint32_t state = 0;
            m_context.StateWord(&state);
            const uint32_t published = m_context.StatusWord(kWrittenOffset);
            if (KeptOvertaken(m_c)) return Overtaken();
            if (published != m_taken) {
                if (int32_t result = TakeField(published); result != ZAR_OK) return Stop(result);
                if (m_batch >= m_batchLimit) {
                    m_disks.Release();
                    Sleep(kBatchPauseMs);
                }
                continue;
            }
            if (state == uint32_t(ZAR_VIDEO_RECORD) || state == uint32_t(ZAR_VIDEO_PENDING_IDLE)) {
                m_disks.Release();
                Sleep(kBatchPauseMs);
                continue;
            }
            m_disks.Release();
            if (state == uint32_t(ZAR_VIDEO_ERROR)) return ZAR_E_DRIVER;
            // Ended by the board before the abort was seen (its out point,
            // or another's hand on the codec): the range was the take's.
            if (!stoppedHere) m_reachedOut = true;
            else m_cut = !own;
            return ZAR_OK;
        }
        m_cut = !own;
        return Stop(ZAR_OK);
    }

    bool OwnStop() const { return CBoardConnection::RecordStops(m_c->m_board) != m_stopsAtStart; }

    // Another take of the board started (another client's recording) or
    // another user took the channel: it reset the board's one record
    // channel, so the take ends where that one began, short like any take
    // another client cut. It neither stops nor drains the channel, which
    // records for the other now, and the board memory it still held went
    // with the reset. A take its own process had stopped before that ended
    // at its stop: what it misses of the fields the board had handed over
    // by then is lost, nothing after.
    int32_t Overtaken()
    {
        if (!m_overtaken) {
            m_overtaken = true;
            StopMark mark{};
            if (OwnStop() && StoppedInTake(m_c, &mark)) {
                // The fields the board had handed over at the stop, and the
                // two it had in flight (one compressed, one taken in).
                m_stoppedFirst = true;
                m_stopReached = m_in + mark.published + 2;
            } else {
                m_cut = true;
            }
        }
        m_hasFirst = false;
        return ZAR_OK;
    }

    int32_t Stop(int32_t result)
    {
        if (m_overtaken || KeptOvertaken(m_c)) {
            Overtaken();
            return result;
        }
        uint32_t word = 0;
        SendBoard(m_c, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word);
        // The fields the board still holds go back to it.
        if (m_context.QueryStatus()) {
            const uint32_t published = m_context.StatusWord(kWrittenOffset);
            while (m_taken != published) {
                ZAR_JPEG_FIELD_DESCRIPTOR d{};
                if (!m_context.GetNextEntry(&d)) break;
                ++m_taken;
                Release(d);
            }
        }
        return result;
    }

    bool ChannelRecording()
    {
        uint32_t state = 0;
        return m_context.QueryStatus() && m_context.StateWord(&state) && state == uint32_t(ZAR_VIDEO_RECORD);
    }

    void Release(const ZAR_JPEG_FIELD_DESCRIPTOR& d)
    {
        if (d.Dropped || d.Size == 0) return;
        ZAR_JPEG_RELEASE_FIELD release{d.Parity, d.Size};
        DWORD returned = 0;
        SendDeviceRequest(m_c->m_hBoard, IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, &release, sizeof release, nullptr, 0,
                          &returned, nullptr);
    }

    // Frames count from the in point, in pairs of positions: frame k is
    // positions in + 2k and in + 2k + 1, and with frame decimation n only
    // the frames k = 0, n, 2n ... are the recording's. The choice and the
    // pairing follow this one rule, so a chosen frame's two fields always
    // belong to it.
    bool Chosen(uint32_t position) const
    {
        if (position < m_in || (m_out != 0xFFFFFFFF && position >= m_out)) return false;
        return ((position - m_in) / 2) % m_decimation == 0;
    }

    // The fields the recording promised: both fields of every chosen frame
    // from the in point to where it ended, the out point when the board ran
    // to it, else the last whole frame the board reached. Those it did not
    // keep are its lost fields, whether the board dropped them, ran past
    // them while the host was late, or the clip had no room.
    uint32_t FieldsPromised() const
    {
        uint32_t end = m_reached;
        if (m_stoppedFirst) end = std::max(end, m_stopReached);
        if ((m_reachedOut || m_cut) && m_out != 0xFFFFFFFF) end = std::max(end, m_out);
        if (m_out != 0xFFFFFFFF) end = std::min(end, m_out);
        if (end <= m_in) return 0;
        const uint32_t frames = (end - m_in) / 2;
        return 2 * ((frames + m_decimation - 1) / m_decimation);
    }

    // A field's board memory, from the board's hand-over to its release:
    // a descriptor the thread took names memory the board keeps for it
    // (its blocks count against the parity's bank) until Release gives it
    // back. A frame's first field waits in m_first, still held, until its
    // second field comes: a frame is moved to the disks only whole, both
    // fields in their places, so the clip's fields keep alternating in
    // parity whatever the board dropped. Both are given back once moved,
    // or at once when the frame cannot be kept.
    int32_t TakeField(uint32_t published)
    {
        ZAR_JPEG_FIELD_DESCRIPTOR d{};
        const bool got = m_context.GetNextEntry(&d);
        // A descriptor taken once another take reset the channel may be
        // that take's: not this take's to keep or give back. (The caller's
        // next look at the status ends the take.)
        if (KeptOvertaken(m_c)) {
            Overtaken();
            return ZAR_OK;
        }
        if (!got) {
            // Another user of the channel (a capture the take started
            // under) took descriptors this take counted as its own to
            // come: the ring is empty though fewer were taken here. Those
            // fields went to the other, lost to the take; no failure.
            if (m_context.QueryStatus() && m_context.StatusWord(kReadIndexOffset) == published &&
                m_context.StatusWord(kWrittenOffset) == published && m_taken < published) {
                m_taken = published;
                return ZAR_OK;
            }
            return ZAR_E_DRIVER;
        }
        ++m_taken;
        SetRecorder(m_c->m_board, Counters(d));
        m_reached = std::max(m_reached, d.Position + 1);
        if (d.Dropped || d.Size == 0) {
            DropFirst();
            return ZAR_OK;
        }
        // How full the parity's bank is: this field and those waiting behind it.
        const uint32_t parity = d.Parity & 1;
        const uint32_t fullness = std::min(kBankBlocks, d.Size * (published - m_taken + 1));
        m_fullness.sum[parity] += fullness;
        ++m_fullness.count[parity];
        m_fullness.max[parity] = std::max(m_fullness.max[parity], fullness);

        const bool writable = (m_item->File()->GetAccessMode() & GENERIC_WRITE) != 0;
        if (!writable || !Chosen(d.Position)) {
            DropFirst();
            Release(d);
            return ZAR_OK;
        }
        if (((d.Position - m_in) & 1) == 0) {
            // A frame's first field; one still waiting lost its second field.
            DropFirst();
            m_first = d;
            m_hasFirst = true;
            return ZAR_OK;
        }
        // A second field keeps its frame only after its own first field,
        // and in the parity order of the frames kept before.
        const bool whole = m_hasFirst && m_first.Position + 1 == d.Position && (m_first.Parity & 1) != parity &&
                           (m_firstParity < 0 || int32_t(m_first.Parity & 1) == m_firstParity);
        if (!whole) {
            DropFirst();
            Release(d);
            return ZAR_OK;
        }
        m_hasFirst = false;
        return WriteFrame(m_first, d);
    }

    // Gives back a first field still waiting for its second.
    void DropFirst()
    {
        if (!m_hasFirst) return;
        m_hasFirst = false;
        Release(m_first);
    }

    ZAR_RECORDER_COUNTERS Counters(const ZAR_JPEG_FIELD_DESCRIPTOR& d) const
    {
        return {true, d.Reference, d.Quantiser | (uint32_t(uint8_t(d.Correction)) << 8), d.Size, true, m_written};
    }

    // Moves a frame's two fields to their places in the clip and gives
    // their board memory back. Both places are asked for before either
    // field moves: a frame the clip has no room for is not written at all,
    // the clip's field count stays even and the recording goes on with the
    // frames that fit. (The first field's place, taken already, is the next
    // frame's: it is recorded again there.)
    int32_t WriteFrame(const ZAR_JPEG_FIELD_DESCRIPTOR& first, const ZAR_JPEG_FIELD_DESCRIPTOR& second)
    {
        const auto giveBack = [&] {
            Release(first);
            Release(second);
        };
        if (!m_disks.Held()) {
            if (int32_t result = m_disks.Hold(); result != ZAR_OK) {
                giveBack();
                return result;
            }
            m_batch = 0;
            // Whoever takes the channel from a take (a capture) does so
            // holding the disks: a take not overtaken now is not until its
            // frame is on the disks and counted, and one overtaken while it
            // waited for them has no frame left (the reset took the memory).
            if (KeptOvertaken(m_c)) {
                Overtaken();
                return ZAR_OK;
            }
        }
        int32_t result = m_item->CheckFieldWrite(m_written, first.Size);
        if (result == ZAR_OK) result = m_item->CheckFieldWrite(m_written + 1, second.Size);
        if (result != ZAR_OK) {
            giveBack();
            if (result != ZAR_E_NO_ROOM) return result;
            m_noRoom += 2;
            return ZAR_OK;
        }
        ZAR_DISK_REQUEST write{};
        write.Operation = ZAR_DISK_OP_WRITE;
        write.TargetId = 255;
        write.AccessMode = ZAR_DISK_ACCESS_101;
        write.OwnsScsi = 1;
        write.ScsiStatus = 255;
        result = m_item->TransferField({m_written, 0, first.Address, first.Parity & 1, 1, &write});
        Release(first);
        if (result == ZAR_OK) result = m_item->TransferField({m_written + 1, 0, second.Address, second.Parity & 1, 1, &write});
        Release(second);
        m_batch += 2;
        if (result != ZAR_OK) return result;
        m_firstParity = int32_t(first.Parity & 1);
        for (const ZAR_JPEG_FIELD_DESCRIPTOR* d : {&first, &second}) Kept(*d);
        SetKept(m_c, m_written, true);
        return ZAR_OK;
    }

    // A field now on the disks: counted, and noted in the side file.
    void Kept(const ZAR_JPEG_FIELD_DESCRIPTOR& d)
    {
        const uint32_t field = m_written++;
        SetRecorder(m_c->m_board, Counters(d));
        m_c->m_ownTake = CBoardConnection::PackTake({true, true, m_written});
        // A clip whose fields have no room yet gets its side file with its first field.
        if (!m_sideFile && m_written == 1) {
            m_sideFile = m_item->CreateSideFile() == 1;
            return;
        }
        if (!m_sideFile) return;
        m_item->File()->SetSideFileField(field, d.Size);
        if (m_written % kSideFileEvery == 0) {
            const uint32_t limit = m_out == 0xFFFFFFFF ? 0xFFFFFFFF : m_out - m_in;
            const uint32_t left = limit == 0xFFFFFFFF ? kSideFileEvery : std::min(kSideFileEvery, limit - m_written);
            m_item->File()->AppendSideFile(m_written, 0, limit, left);
        }
    }

    RecordParams& m_p;
    CBoardConnection* m_c;
    CClipItem* m_item;
    ZAR_CHANNEL_CONTEXT m_context;
    uint32_t m_batchLimit = 1;
    uint32_t m_batch = 0;
    uint32_t m_decimation = 1;
    uint32_t m_in = 0;
    uint32_t m_out;
    uint32_t m_reached = 0;            // one past the last position the board published, dropped or not
    bool m_reachedOut = false;         // the board ended the recording before the thread's own end
    bool m_cut = false;                // ended early by another process's stop or a render
    const bool m_started;              // the channel became the take's (not stopped while it waited)
    bool m_overtaken = false;          // another take of the board reset the record channel
    bool m_stoppedFirst = false;       // ... after this process's own stop had ended the take
    uint32_t m_stopReached = 0;        // ... one past the last field the board had taken in at that stop
    uint32_t m_stopsAtStart = 0;       // the connection's record stops when the take began
    uint32_t m_taken = 0;
    uint32_t m_written = 0;
    uint32_t m_noRoom = 0;
    ZAR_JPEG_FIELD_DESCRIPTOR m_first{};  // a frame's first field, its board memory held
    bool m_hasFirst = false;
    int32_t m_firstParity = -1;        // the parity of the first field of the frames kept
    CBoardDisks m_disks{m_c};  // held for a batch of field moves, never across a wait
    bool m_sideFile = false;
    ZAR_FULLNESS m_fullness;
};

// What a video record thread's exit code says of its recording: its
// failure, else whether the clip kept every field of its range.
int32_t EndCode(const ZAR_RECORD_END& end)
{
    if (end.result != ZAR_OK) return end.result;
    return end.fieldsLost != 0 || end.cut ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK);
}

DWORD WINAPI VideoRecordThread(LPVOID parameter)
{
    auto* p = static_cast<RecordParams*>(parameter);
    CBoardConnection* c = p->connection;
    const uint64_t cpuStart = ThreadCpuNs();
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_SUSPEND);
    ZAR_RECORD_END end;
    SetRecorder(c->m_board, {true, 0, 0, 0, true, 0});
    c->m_ownTake = CBoardConnection::PackTake({true, true, 0});
    const bool started = StartKept(c);
    {
        VideoRecord record(*p, started);
        end = record.Run();
    }
    SetRecorder(c->m_board, {false, 0, 0, 0, true, end.fieldsWritten});
    c->m_ownTake = CBoardConnection::PackTake({true, false, end.fieldsWritten});
    SetKept(c, end.fieldsWritten, false);
    if (CZarDll* app = ZarApp()) {
        ZAR_EXCEPTION_PACKET packet{};
        packet.Kind = 0;
        packet.Field = p->request.in + end.fieldsWritten;
        packet.One = 1;
        packet.Stream = 10;
        packet.Item = c->m_board;
        packet.Words[0] = uint32_t(end.result);
        packet.Words[1] = end.noRoom;
        packet.Words[2] = end.fieldsLost;
        app->PostExceptionPacket(packet);
    }
    end.cpuNs = ThreadCpuNs() - cpuStart;
    if (c->m_board < 10) {
        EnterCriticalSection(&Ends().lock);
        Ends().ends[c->m_board] = end;
        LeaveCriticalSection(&Ends().lock);
    }
    SendFileSystem(c, IOCTL_ZARFS_REQUEST_BODY_TABLE_FLUSH_RESUME);
    p->request.target->Release();
    CloseHandle(p->ready);
    delete p;
    return DWORD(EndCode(end));
}

}  // namespace

void FormatFullness(const ZAR_FULLNESS& f, char* text, size_t bytes)
{
    double average[2], maximum[2];
    for (int p = 0; p < 2; ++p) {
        average[p] = f.count[p] ? double(f.sum[p]) / f.count[p] * 100.0 / kBankBlocks : 0.0;
        maximum[p] = f.max[p] * 100.0 / kBankBlocks;
    }
    std::snprintf(text, bytes,
                  "Average Field-1 Buffer Fullness = %4.2g %%\n"
                  "Average Field-2 Buffer Fullness = %4.2g %%\n"
                  "Maximum Field-1 Buffer Fullness = %4.2g %%\n"
                  "Maximum Field-2 Buffer Fullness = %4.2g %%\n",
                  average[0], average[1], maximum[0], maximum[1]);
}

// Starts a record thread on 'params', which it then owns, holding a
// reference on the item it records into, and waits until the thread says
// it records; a thread that does not is stopped and the start fails.
template <class Params, class Target>
int32_t StartRecordThread(CBoardConnection* connection, Params* params, Target* target,
                          LPTHREAD_START_ROUTINE routine, HANDLE* started = nullptr)
{
    if (!params) return ZAR_E_NO_MEMORY;
    HANDLE ready = nullptr;
    if (!params->ready || !DuplicateHandle(GetCurrentProcess(), params->ready, GetCurrentProcess(), &ready, 0, FALSE,
                                           DUPLICATE_SAME_ACCESS)) {
        if (params->ready) CloseHandle(params->ready);
        delete params;
        return ZAR_E_DRIVER;
    }
    target->Reference();
    HANDLE left = nullptr;
    HANDLE thread = CreateLibraryThread(routine, params, CREATE_SUSPENDED, &left);
    if (!thread) {
        target->Release();
        CloseHandle(params->ready);
        CloseHandle(ready);
        delete params;
        return ZAR_E_DRIVER;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    connection->AddWorker(thread, left);
    if (started) *started = thread;
    ResumeThread(thread);
    const bool reported = WaitForSingleObject(ready, kRecordReadyWaitMs) == WAIT_OBJECT_0;
    CloseHandle(ready);
    if (reported) return ZAR_OK;
    StopRecord(connection);
    return ZAR_E_DRIVER;
}

namespace {

// A recording the board ended is still being taken by its thread: the
// fields it published are moved to the disks and their board memory given
// back. A new recording resets the record channel, which empties the ring
// of those fields, so their memory would stay counted against the board
// for good, and once enough of it is, a recording gets a few fields and
// then no more. The previous thread is let end first.
void WaitForPreviousVideoRecord(CBoardConnection* connection)
{
    HANDLE previous = std::exchange(connection->m_videoRecordThread, nullptr);
    const auto& workers = connection->m_workers;
    if (!previous || std::find(workers.begin(), workers.end(), previous) == workers.end()) return;
    const auto& lefts = connection->m_workerLeft;
    auto left = std::find_if(lefts.begin(), lefts.end(), [previous](const auto& w) { return w.first == previous; });
    WaitForSingleObject(left != lefts.end() ? left->second : previous, kPreviousRecordWaitMs);
    // Ended and never stopped: its result was its own recording's.
    DWORD code = 0;
    if (GetExitCodeThread(previous, &code) && code != STILL_ACTIVE) {
        connection->ForgetWorkerLeft(previous);
        std::erase(connection->m_workers, previous);
        CloseHandle(previous);
    }
}

}  // namespace

void ForgetEndedRecordThreads(CBoardConnection* connection)
{
    std::vector<HANDLE> running;
    for (HANDLE thread : connection->m_workers) {
        DWORD code = 0;
        if (GetExitCodeThread(thread, &code) && code != STILL_ACTIVE) {
            connection->ForgetWorkerLeft(thread);
            if (thread == connection->m_videoRecordThread) connection->m_videoRecordThread = nullptr;
            CloseHandle(thread);
            continue;
        }
        running.push_back(thread);
    }
    connection->m_workers = running;
}

int32_t StartVideoRecord(CBoardConnection* connection, const ZAR_RECORD_REQUEST& request)
{
    if (!connection || !request.target || !request.target->File()) return ZAR_E_BAD_ARGUMENT;
    WaitForPreviousVideoRecord(connection);
    // A capture or a render that holds the record channel is let finish
    // first (they take a few fields): a take that reset the channel under
    // it would fail it, and what the other still sends to the board (a
    // render's cue on codec 0, its command) would cut the take.
    WaitForLentChannel(connection);
    if (connection->m_hAbortEvent) ResetEvent(connection->m_hAbortEvent);
    auto* params = new (std::nothrow) RecordParams{connection, request, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    return StartRecordThread(connection, params, request.target, VideoRecordThread, &connection->m_videoRecordThread);
}

int32_t StopRecord(CBoardConnection* connection)
{
    if (!connection) return ZAR_E_BAD_ARGUMENT;
    MarkStop(connection);
    CBoardConnection::CountRecordStop(connection->m_board);  // before the event: a thread tells its process's stop by it
    if (connection->m_hAbortEvent) SetEvent(connection->m_hAbortEvent);
    // A thread is taken out of the table only once it has ended: one still
    // running keeps its entry, and the stop says so. So does a record
    // thread that ended in failure (its exit code is its result): the
    // recording it ended is not whole. A video recording that ended well
    // but kept fewer fields than its range is told apart from a whole one.
    bool failed = false, lostFields = false;
    std::vector<HANDLE> running;
    for (HANDLE thread : connection->m_workers) {
        DWORD code = 0;
        if (CZarDll::WaitForThreadEnd(thread, &code)) {
            connection->ForgetWorkerLeft(thread);
            if (thread == connection->m_videoRecordThread) connection->m_videoRecordThread = nullptr;
            if (int32_t(code) == ZAR_E_FIELDS_LOST) lostFields = true;
            else if (code != 0) failed = true;
            continue;
        }
        running.push_back(thread);
        failed = true;
    }
    connection->m_workers = running;
    if (failed) return ZAR_E_DRIVER;
    return lostFields ? int32_t(ZAR_E_FIELDS_LOST) : int32_t(ZAR_OK);
}

ZAR_RECORDER_COUNTERS RecorderCounters(uint32_t board)
{
    if (board >= 10) return {};
    EnterCriticalSection(&TheRecorders().lock);
    const ZAR_RECORDER_COUNTERS counters = TheRecorders().boards[board];
    LeaveCriticalSection(&TheRecorders().lock);
    return counters;
}

namespace {

// Polls 5 ms apart for a take the channel's new user stopped to hand over
// its last fields and end: two seconds of the machine's time, far more
// than the field or two the stop takes and the drain after it.
constexpr int kHandOverPolls = 400;

// A take the library records on the board when another user comes for the
// record channel is stopped there, as another process's record stop would
// stop it, and its thread is let take what the board had captured for it
// (the fields published, and those the stop lets the codec finish) before
// the channel is reset: a reset at once would throw away the fields the
// thread runs behind the board. The take then ends short like any take
// another client cut, its lost count from where it kept its last frame.
// A take that does not end within the bound (its thread held up, its
// process gone) is overtaken by the reset, as before, and told so.
void LetRunningTakeEnd(CBoardConnection* c, ZAR_CHANNEL_CONTEXT& context)
{
    const uint32_t was = RecordOwnerWord(c);
    constexpr uint32_t kRunningTake = ZAR_RECORD_KEPT_VALID | ZAR_RECORD_KEPT_RUNNING;
    if ((was & (kRunningTake | ZAR_RECORD_KEPT_LENT)) != kRunningTake) return;
    if (!context.QueryStatus()) return;
    uint32_t state = 0;
    context.StateWord(&state);
    const bool recording = state == uint32_t(ZAR_VIDEO_RECORD);
    // A take whose channel ended has only its published fields to take;
    // one still waiting to start has none, and nothing to wait for.
    if (!recording && context.StatusWord(kWrittenOffset) == context.StatusWord(kReadIndexOffset)) return;
    if (recording) {
        uint32_t word = 0;
        SendBoard(c, IOCTL_ZAR_JPEG_PLAYLIST_STOP, &word, sizeof word);
    }
    for (int poll = 0; poll < kHandOverPolls; ++poll) {
        const uint32_t now = RecordOwnerWord(c);
        if (((now ^ was) & ZAR_RECORD_KEPT_TAKE) != 0 || !(now & ZAR_RECORD_KEPT_RUNNING)) return;
        Sleep(kBatchPauseMs);
    }
}

// Polls 5 ms apart for a capture or a render that holds the channel to give
// it back: three seconds of the machine's time, past the longest either
// waits on the board (a capture two seconds for its frame, a render one
// for its command). A holder still there by then is taken to be gone (its
// process died while it held the channel), and the channel is taken from it.
constexpr int kLentPolls = 600;

bool ChannelLent(CBoardConnection* c)
{
    constexpr uint32_t kLent = ZAR_RECORD_KEPT_VALID | ZAR_RECORD_KEPT_RUNNING | ZAR_RECORD_KEPT_LENT;
    return (RecordOwnerWord(c) & kLent) == kLent;
}

// A capture or render that finds the channel lent to another waits for it:
// reset under the other, the channel would hand the other's frame to this
// one, or this one's to the other, and each would read what the other's
// source or reset left. True when the channel is not lent (any more),
// false when the wait ran out.
bool WaitForLentChannel(CBoardConnection* c)
{
    for (int poll = 0; poll < kLentPolls; ++poll) {
        if (!ChannelLent(c)) return true;
        Sleep(kBatchPauseMs);
    }
    return !ChannelLent(c);
}

}  // namespace

CRecordChannelUse::CRecordChannelUse(CBoardConnection* connection, ZAR_CHANNEL_CONTEXT& context,
                                     ZAR_RECORD_HOLDER holder, bool reset)
    : m_connection(connection), m_holder(holder)
{
    // Captures and renders of one process and of several take turns through
    // the driver's owner: one that finds the channel lent waits until the
    // holder gives it back, and takes it from a holder that never does.
    constexpr int kRounds = 4;
    for (int round = 0;; ++round) {
        const bool given = WaitForLentChannel(connection);
        LetRunningTakeEnd(connection, context);
        CBoardDisks disks(connection);
        if (disks.Hold() != ZAR_OK) return;
        if (Claim(!given || round + 1 >= kRounds)) {
            m_reset = !reset || context.ResetChannel();
            return;
        }
        // A driver that neither answers nor lends the channel even from a
        // holder taken to be gone: the use fails (Reset() false).
        if (m_failed || round + 1 >= kRounds) return;
    }
}

// The next take number: a running take sees its number gone and ends where
// the channel was taken. The word stays running while the channel is
// lent, so no status retires it as a recording past the library, and
// keeps the last take's count (none on a board that never recorded),
// marked lent: what the channel records meanwhile is no take's. False
// when another capture or render holds the channel and 'evenIfLent' is not
// set.
bool CRecordChannelUse::Claim(bool evenIfLent)
{
    ZAR_RECORD_OWNER_REQUEST r{};
    r.Operation = evenIfLent ? ZAR_RECORD_OWNER_CLAIM_EVEN_IF_LENT : ZAR_RECORD_OWNER_CLAIM;
    r.Holder = m_holder;
    if (!AskRecordOwner(m_connection, &r)) {
        m_failed = true;
        return false;
    }
    if (!r.Done) return false;
    m_taken = r.Word;
    return true;
}

bool CRecordChannelUse::Overtaken() const
{
    if (m_taken == 0) return false;
    return ((RecordOwnerWord(m_connection) ^ m_taken) & ZAR_RECORD_KEPT_TAKE) != 0;
}

CRecordChannelUse::~CRecordChannelUse()
{
    if (m_taken == 0) return;
    // Unless a take started since, which made the word its own.
    ZAR_RECORD_OWNER_REQUEST r{};
    r.Operation = ZAR_RECORD_OWNER_RELEASE;
    r.Expected = m_taken;
    AskRecordOwner(m_connection, &r);
}

bool AskRecordOwner(CBoardConnection* connection, ZAR_RECORD_OWNER_REQUEST* request)
{
    if (!connection || !connection->m_hBoard) return false;
    DWORD returned = 0;
    return SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_JPEG_RECORD_OWNER, request, sizeof *request, request,
                             sizeof *request, &returned, nullptr) != 0;
}

uint32_t RecordOwnerWord(CBoardConnection* connection)
{
    ZAR_RECORD_OWNER_REQUEST r{};
    r.Operation = ZAR_RECORD_OWNER_QUERY;
    return AskRecordOwner(connection, &r) ? r.Word : 0;
}

ZAR_RECORD_END LastRecordEnd(uint32_t board)
{
    if (board >= 10) return {};
    EnterCriticalSection(&Ends().lock);
    ZAR_RECORD_END end = Ends().ends[board];
    LeaveCriticalSection(&Ends().lock);
    return end;
}

// ---- the audio record thread ----
//
// The driver copies each filled half of its record DMA buffer into the next
// of the eight buffers of the thread's ring block, numbers it and signals
// the ring's event; the thread writes the halves to the wave item in their
// order. A half already overwritten by a later lap is reported lost. The
// stop's partial half comes last, with its length.

namespace {

struct AudioParams {
    CBoardConnection* connection;
    ZAR_AUDIO_RECORD_REQUEST request;
    HANDLE ready;
};

// Each board's last audio record end; its lock guards the entries only.
struct AudioEndsTable {
    ZAR_AUDIO_RECORD_END ends[10] = {};
};
using AudioEnds = CLockedRegistry<AudioEndsTable>;

AudioEnds& TheAudioEnds() { return AudioEnds::Get(); }

class AudioRecord {
public:
    explicit AudioRecord(AudioParams& p) : m_p(p), m_c(p.connection), m_wave(p.request.wave) {}
    ~AudioRecord()
    {
        if (m_memory) VirtualFree(m_memory, 0, MEM_RELEASE);
        if (m_event) CloseHandle(m_event);
    }

    ZAR_AUDIO_RECORD_END Run()
    {
        ZAR_AUDIO_RECORD_END end{};
        end.result = Record();
        end.halves = m_halves;
        end.lost = m_lost;
        end.bytes = m_bytes;
        return end;
    }

private:
    int32_t Record()
    {
        // The ring block and its buffers in memory the driver locks by address.
        const size_t bytes = sizeof(ZAR_AUDIO_REC_BLOCK) + size_t(ZAR_AUDIO_RING_BUFFERS) * ZAR_AUDIO_REC_HALF_SIZE;
        m_memory = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes + 4096, MEM_COMMIT, PAGE_READWRITE));
        m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!m_memory || !m_event) {
            SetEvent(m_p.ready);
            return Released(ZAR_E_NO_MEMORY);
        }
        m_block = reinterpret_cast<ZAR_AUDIO_REC_BLOCK*>(m_memory);
        for (uint32_t i = 0; i < ZAR_AUDIO_RING_BUFFERS; ++i)
            m_block->Buffer[i] = Address(m_memory + 4096 + size_t(i) * ZAR_AUDIO_REC_HALF_SIZE);
        m_block->Event = Address(m_event);
        DWORD returned = 0;
        if (!SendDeviceRequest(m_c->m_hBoard, IOCTL_ZAR_AUD_REC_SETUP, m_block, sizeof *m_block, nullptr, 0, &returned,
                               nullptr)) {
            SetEvent(m_p.ready);
            return Released(ZAR_E_DRIVER);
        }
        m_setUp = true;
        const uint32_t boardRate = m_c->m_pShared && m_c->m_pShared->SampleRate ? m_c->m_pShared->SampleRate : 48000;
        int32_t result = m_wave->PrepareForRecord(boardRate);
        SetEvent(m_p.ready);
        if (result != ZAR_OK) return Released(result);
        HANDLE abort = m_c->m_hAbortEvent;
        if (m_p.request.startEvent) {
            HANDLE both[2] = {m_p.request.startEvent, abort};
            const DWORD waited = WaitForMultipleObjects(abort ? 2 : 1, both, FALSE, INFINITE);
            if (waited == WAIT_FAILED) return Released(ZAR_E_DRIVER);
            if (waited != WAIT_OBJECT_0) return Released(ZAR_OK);
        }
        // The play-started event is the process's: another group's start
        // (another thread's cue, another board's) sets it too. A linked
        // start turns the play interface on, so it must not come while the
        // board's audio is still armed, not yet started: the play would
        // begin late against the recording, off its range.
        if (m_p.request.bothInterfaces) {
            for (;;) {
                const uint32_t state = TransportAudio().State(m_c->m_board);
                if (state != CAudioServer::kPrepared && state != CAudioServer::kPrimed) break;
                const DWORD waited = abort ? WaitForSingleObject(abort, kLinkedPlayPollMs) : (Sleep(kLinkedPlayPollMs), WAIT_TIMEOUT);
                if (waited == WAIT_FAILED) return Released(ZAR_E_DRIVER);
                if (waited == WAIT_OBJECT_0) return Released(ZAR_OK);
            }
        }
        ZAR_AUDIO_RECORD_COMMAND start{};
        start.Command = ZAR_AUDIO_REC_EVENTS;
        start.Parameter[0] = Address(m_wave);
        start.Parameter[1] = m_p.request.continuous;
        start.BothInterfaces = m_p.request.bothInterfaces;
        if (!Command(start)) return Released(ZAR_E_DRIVER);

        HANDLE both[2] = {m_event, abort};
        // Only the abort event ends the recording well: a wait that failed
        // (the event closed under it) ends it failed, with the halves the
        // driver filled so far still written.
        bool waitFailed = false;
        for (;;) {
            const DWORD waited = WaitForMultipleObjects(abort ? 2 : 1, both, FALSE, INFINITE);
            waitFailed = waited == WAIT_FAILED;
            if (waited != WAIT_OBJECT_0) break;
            if ((result = TakeHalves(false)) != ZAR_OK) break;
        }
        // Stopped: the driver hands over the partial half, marked last.
        ZAR_AUDIO_RECORD_COMMAND stop{};
        Command(stop);
        if (result == ZAR_OK) result = TakeHalves(true);
        if (result == ZAR_OK && waitFailed) result = ZAR_E_DRIVER;
        return Released(result);
    }

    // Every half numbered after the last one taken.
    int32_t TakeHalves(bool toTheEnd)
    {
        for (;;) {
            const int32_t counter = __atomic_load_n(&m_block->Counter, __ATOMIC_ACQUIRE);
            if (m_next > counter) return ZAR_OK;
            // Halves more than a lap behind are gone.
            if (counter - m_next >= int32_t(ZAR_AUDIO_RING_BUFFERS)) {
                const int32_t skip = counter - int32_t(ZAR_AUDIO_RING_BUFFERS) + 1 - m_next;
                m_lost += uint32_t(skip);
                m_next += skip;
                Post(10);
            }
            uint32_t index = ZAR_AUDIO_RING_BUFFERS;
            for (uint32_t i = 0; i < ZAR_AUDIO_RING_BUFFERS; ++i)
                if (m_block->Sequence[i] == m_next) index = i;
            if (index == ZAR_AUDIO_RING_BUFFERS) {
                ++m_lost;
                ++m_next;
                Post(10);
                continue;
            }
            const bool last = toTheEnd && m_next == m_block->LastSequence;
            uint32_t bytes = last ? std::min(m_block->LastBytes, ZAR_AUDIO_REC_HALF_SIZE) : ZAR_AUDIO_REC_HALF_SIZE;
            // A counted recording keeps its count and lets the rest go.
            if (m_p.request.byteLimit != 0)
                bytes = uint32_t(std::min<uint64_t>(bytes, m_p.request.byteLimit - std::min(m_bytes, m_p.request.byteLimit)));
            const uint8_t* data = m_memory + 4096 + size_t(index) * ZAR_AUDIO_REC_HALF_SIZE;
            if (bytes != 0 && m_wave->Write(data, bytes) != ZAR_OK) {
                Post(12);
                return ZAR_E_DRIVER;
            }
            m_bytes += bytes;
            ++m_halves;
            ++m_next;
        }
    }

    bool Command(ZAR_AUDIO_RECORD_COMMAND command)
    {
        DWORD returned = 0;
        return SendDeviceRequest(m_c->m_hBoard, IOCTL_ZAR_AUD_RECORD_COMMAND, &command, sizeof command, &command,
                                 sizeof command, &returned, nullptr) != 0;
    }

    int32_t Released(int32_t result)
    {
        DWORD returned = 0;
        if (m_setUp)
            SendDeviceRequest(m_c->m_hBoard, IOCTL_ZAR_AUD_REC_RELEASE, nullptr, 0, nullptr, 0, &returned, nullptr);
        uint32_t lock[2] = {m_p.request.lockMode, 0};
        SendDeviceRequest(m_c->m_hBoard, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock,
                          &returned, nullptr);
        const int32_t finished = m_wave->Finish();
        return result != ZAR_OK ? result : finished;
    }

    void Post(uint32_t kind)
    {
        CZarDll* app = ZarApp();
        if (!app) return;
        ZAR_EXCEPTION_PACKET packet{};
        packet.Kind = kind;
        packet.Field = uint32_t(m_next);
        packet.One = 1;
        packet.Stream = 100;
        packet.Item = m_c->m_board;
        app->PostExceptionPacket(packet);
    }

    static uint32_t Address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

    AudioParams& m_p;
    CBoardConnection* m_c;
    CWaveItem* m_wave;
    uint8_t* m_memory = nullptr;
    HANDLE m_event = nullptr;
    ZAR_AUDIO_REC_BLOCK* m_block = nullptr;
    bool m_setUp = false;
    int32_t m_next = 0;
    uint32_t m_halves = 0;
    uint32_t m_lost = 0;
    uint64_t m_bytes = 0;
};

DWORD WINAPI AudioRecordThread(LPVOID parameter)
{
    auto* p = static_cast<AudioParams*>(parameter);
    ZAR_AUDIO_RECORD_END end;
    {
        AudioRecord record(*p);
        end = record.Run();
    }
    if (p->connection->m_board < 10) {
        EnterCriticalSection(&TheAudioEnds().lock);
        TheAudioEnds().ends[p->connection->m_board] = end;
        LeaveCriticalSection(&TheAudioEnds().lock);
    }
    p->request.wave->Release();
    CloseHandle(p->ready);
    delete p;
    return DWORD(end.result);
}

}  // namespace

int32_t StartAudioRecord(CBoardConnection* connection, const ZAR_AUDIO_RECORD_REQUEST& request)
{
    if (!connection || !request.wave) return ZAR_E_BAD_ARGUMENT;
    if (connection->m_hAbortEvent) ResetEvent(connection->m_hAbortEvent);
    auto* params = new (std::nothrow) AudioParams{connection, request, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    return StartRecordThread(connection, params, request.wave, AudioRecordThread);
}

ZAR_AUDIO_RECORD_END LastAudioRecordEnd(uint32_t board)
{
    if (board >= 10) return {};
    EnterCriticalSection(&TheAudioEnds().lock);
    ZAR_AUDIO_RECORD_END end = TheAudioEnds().ends[board];
    LeaveCriticalSection(&TheAudioEnds().lock);
    return end;
}
