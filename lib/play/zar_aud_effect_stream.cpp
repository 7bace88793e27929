// The audio effect streams' worker: it walks the stream's node arrays from
// the cue's start, writes the nodes into the track's node table, hands them
// to the board in batches no larger than the free entries the board
// reports, keeps feeding while the track plays, halts the track when the
// cue's stop event comes, and posts the end of play.

#include "zar_aud_effect_stream.h"

#include <memory>
#include <mutex>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_library_threads.h"
#include "zar_aud_effect_item.h"
#include "zar_channel_context.h"
#include "zar_connection.h"
#include "zar_transfer.h"

const ZAR_AUD_EFFECT_FAMILY kAudLevelFamily{ZarEffectKind::kAudioLevel, 10, 120, 8 + 1, AudLevelEffectChannels};
const ZAR_AUD_EFFECT_FAMILY kAudPanFamily{ZarEffectKind::kAudioPan, 11, 130, 8 + 1, AudPanEffectChannels};
const ZAR_AUD_EFFECT_FAMILY kAudEqFamily{ZarEffectKind::kAudioEq, 12, 140, 8 + sizeof(ZAR_AUD_EQ_IMAGE),
                                         AudEqEffectChannels};

namespace {

constexpr DWORD kFeedInterval = 50;  // ms between passes while a track plays
constexpr uint32_t kDrainTries = 20;
constexpr DWORD kDrainSleep = 15;     // ms
constexpr uint32_t kPlaying = 32;     // the channel group's state word while it plays
constexpr uint32_t kAudioFxSelect = 980, kOwnPosition = 904, kSharedPosition = 380;
constexpr DWORD kWorkerLeavingWaitMs = 1000;  // for a worker that gave up its channel to return

// The node tables of every family, board and track: made at the first use,
// kept as long as the process (the board reads them after submission).
uint8_t* NodeTable(const ZAR_AUD_EFFECT_FAMILY& family, uint32_t board, uint32_t channel)
{
    constexpr uint32_t kFamilies = 3, kPerFamily = ZAR_DLL_MAX_BOARDS * CAudEffectChannels::kChannelsPerBoard;
    static std::mutex lock;  // guards the tables' making only; the board reads a table without it
    static std::unique_ptr<uint8_t[]> tables[kFamilies * kPerFamily];
    const uint32_t family_index = family.streamId - kAudLevelFamily.streamId;
    if (family_index >= kFamilies || board >= ZAR_DLL_MAX_BOARDS || channel >= CAudEffectChannels::kChannelsPerBoard)
        return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    auto& table = tables[family_index * kPerFamily + board * CAudEffectChannels::kChannelsPerBoard + channel];
    if (!table) table.reset(new uint8_t[CAudEffectStream::kSlots * family.entryBytes]());
    return table.get();
}

// The stop event of a cue: its own, or the library's default one.
HANDLE CueStopEvent(const ZAR_CUE_STREAMS& request)
{
    if (request.StopEvent != 0 && request.StopEvent != 0xFFFFFFFF)
        return reinterpret_cast<HANDLE>(uintptr_t(request.StopEvent));
    HANDLE stop = PlayDefaultStopEvent();
    ResetEvent(stop);
    return stop;
}

// Milliseconds of a count of fields at 60 a second, a sixteenth taken off.
DWORD FieldsToMs(uint32_t fields) { return DWORD((uint64_t(fields) - fields / 16) * 1000 / 60 + 1); }

}  // namespace

// One node array's walk: its cue cursors, its last node, and whether more is to be fed.
struct CAudEffectStream::ArrayFeed {
    ZAR_CUE_CURSORS cursors;
    CGenNode* last = nullptr;
    bool more = true;
};

struct CAudEffectStream::WorkerStart {
    CAudEffectStream* stream;
    uint32_t channel;
    HANDLE stop;
    CBoardConnection* connection;
};

uint32_t CAudEffectStream::Board() const { return Connection() ? Connection()->m_board : 0; }

bool CAudEffectStream::IsChannelBusy(uint32_t channel) const { return Channels().WorkerThread(Board(), channel) != nullptr; }

HANDLE CAudEffectStream::WorkerEvent(uint32_t channel) const { return Channels().BusyEvent(Board(), channel); }

void CAudEffectStream::HaltChannel(CBoardConnection* connection, uint32_t)
{
    if (connection) SendAudioEffectPlayCommand(*connection);
}

// ---- The board's node tables ----

const uint8_t* CAudEffectStream::SlotEntry(uint32_t board, uint32_t channel, uint32_t index) const
{
    uint8_t* table = NodeTable(m_family, board, channel);
    return table && index < kSlots ? table + index * m_family.entryBytes : nullptr;
}

void CAudEffectStream::WriteSlot(uint32_t board, uint32_t channel, uint32_t index, const CGenNode& node,
                                 uint32_t frame, bool last, uint8_t pass, uint8_t slotFlag)
{
    uint8_t* entry = NodeTable(m_family, board, channel) + index * m_family.entryBytes;
    ZAR_NODE_RECORD head{};
    head.Length = uint8_t(m_family.entryBytes);
    head.Pass = pass;
    head.TimingKind = slotFlag;
    head.Flags = last ? ZAR_NODE_HOLD : 0;  // the last node holds its setting
    head.Field = frame;
    std::memcpy(entry, &head, sizeof head);
    const auto& audio = static_cast<const CAudNode&>(node);
    std::memset(entry + sizeof head, 0, m_family.entryBytes - sizeof head);
    if (audio.PayloadSize() <= m_family.entryBytes - sizeof head) audio.WritePayload(entry + sizeof head);
}

void CAudEffectStream::SubmitSlots(CBoardConnection* connection, uint32_t channel, uint32_t count)
{
    ZAR_NODE_SUBMIT submit{BoardChannel(channel), count,
                           uint32_t(reinterpret_cast<uintptr_t>(NodeTable(m_family, connection->m_board, channel)))};
    DWORD returned = 0;
    // A refused batch leaves the track with what it had; the drain ends the play.
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_PLY_NODE_INSERT, nullptr, 0, &submit, sizeof submit, &returned,
                      nullptr);
}

uint32_t CAudEffectStream::QueuedCount(CBoardConnection* connection, uint32_t channel) const
{
    ZAR_CHANNEL_CONTEXT context(connection, BoardChannel(channel));
    if (!context.QueryStatus()) return 0;
    return context.StatusWord(offsetof(ZAR_CHANNEL_STATUS, Queue)) -
           context.StatusWord(offsetof(ZAR_CHANNEL_STATUS, Queue) + 8);
}

void CAudEffectStream::ResetBoardChannel(CBoardConnection* connection, uint32_t channel)
{
    ZAR_CHANNEL_CONTEXT context(connection, BoardChannel(channel));
    context.ResetChannel();
}

bool CAudEffectStream::TrackPlaying(CBoardConnection* connection, uint32_t channel, uint32_t* position) const
{
    ZAR_CHANNEL_CONTEXT context(connection, BoardChannel(channel));
    uint32_t state = 0;
    if (!context.QueryStatus() || !context.StateWord(&state)) return false;
    if (position) *position = context.StatusWord(context.StatusWord(kAudioFxSelect) & 1 ? kOwnPosition : kSharedPosition);
    return state == kPlaying;
}

// ---- Starting ----

int32_t CAudEffectStream::StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    const uint32_t board = connection ? connection->m_board : ZAR_DLL_MAX_BOARDS;
    CAudEffectChannels& channels = Channels();
    HANDLE busy = channels.BusyEvent(board, channel);
    if (!busy || channels.WorkerThread(board, channel)) return ZAR_E_DRIVER;
    // A worker that gave up the channel sets its busy event as it returns.
    if (WaitForSingleObject(busy, kWorkerLeavingWaitMs) != WAIT_OBJECT_0) return ZAR_E_DRIVER;
    m_request = request;
    m_channelIndex = int32_t(channel);
    auto* start = new WorkerStart{this, channel, CueStopEvent(request), connection};
    HANDLE thread = CreateLibraryThread(WorkerEntry, start, CREATE_SUSPENDED);
    if (!thread) {
        delete start;
        m_channelIndex = -1;
        return ZAR_E_DRIVER;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    ResetEvent(busy);
    Reference();  // the worker's, dropped at its end
    channels.StoreWorkerThread(board, channel, thread);
    return channels.Start(board, channel);
}

int32_t CAudEffectStream::RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    if (!connection) return ZAR_E_DRIVER;
    m_request = request;
    m_channelIndex = int32_t(channel);
    Reference();
    RunWorker(connection, channel, nullptr, true);
    return ZAR_OK;
}

DWORD WINAPI CAudEffectStream::WorkerEntry(LPVOID parameter)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
    start->stream->RunWorker(start->connection, start->channel, start->stop, false);
    return 0;
}

// ---- The worker ----

void CAudEffectStream::RunWorker(CBoardConnection* connection, uint32_t channel, HANDLE cueStop, bool onePass)
{
    const uint32_t board = connection->m_board;
    CAudEffectChannels& channels = Channels();
    // The cue group's stop and the track's own stop both end the play.
    const HANDLE stops[2] = {channels.StopEvent(board, channel), cueStop ? cueStop : channels.StopEvent(board, channel)};
    auto stopped = [&](DWORD ms) { return WaitForMultipleObjects(2, stops, FALSE, ms) < WAIT_OBJECT_0 + 2; };

    std::vector<ArrayFeed> arrays(m_arrayCount);
    for (uint32_t j = 0; j < m_arrayCount; ++j) {
        ArrayFeed& feed = arrays[j];
        feed.cursors = CueCursors(m_request, j);
        feed.last = feed.cursors.end.node;
        if (feed.cursors.start.entry) ResetBoardChannel(connection, channel);
    }
    m_wraps = 0;

    if (onePass) {
        for (ArrayFeed& feed : arrays) FeedOnePass(connection, channel, feed);
    } else if (arrays.empty() || !arrays.back().cursors.start.entry) {
        // Nothing to play: the cue returns at once and the play ends.
        channels.SignalReady(board, channel);
    } else {
        bool signalled = false, halted = false;
        uint32_t passes = 0;
        for (;;) {
            bool more = false;
            for (ArrayFeed& feed : arrays) more |= FeedArray(connection, channel, feed);
            if (!signalled) {
                channels.SignalReady(board, channel);
                signalled = true;
            }
            if (stopped(kFeedInterval)) {
                HaltChannel(connection, channel);
                halted = true;
                break;
            }
            ++passes;
            if (!more && !m_loop) break;
        }
        if (!halted && WaitForEnd(connection, channel, stops[1], passes >= 2)) HaltChannel(connection, channel);
    }

    // The board may still apply what it holds: let it, a little while.
    for (uint32_t tries = 0; tries < kDrainTries && TrackPlaying(connection, channel); ++tries) Sleep(kDrainSleep);
    m_channelIndex = -1;
    uint32_t position = 0;
    TrackPlaying(connection, channel, &position);
    if (CZarDll* app = ZarApp()) {
        ZAR_EXCEPTION_PACKET packet{};
        packet.Kind = ZAR_EFFECT_PLAY_ENDED;
        packet.Field = position;
        packet.One = m_family.streamId;
        packet.Stream = channel;
        packet.Item = board;
        app->PostExceptionPacket(packet);
    }
    HANDLE busy = nullptr;
    if (!onePass) {
        HANDLE self = channels.WorkerThread(board, channel);
        channels.StoreWorkerThread(board, channel, nullptr);
        if (self) CloseHandle(self);
        busy = channels.BusyEvent(board, channel);
    }
    Release();  // may delete the stream: nothing of it is touched after this
    // The busy event ends the cue group's wait, after which the board may
    // close and the library unload: it is set once the worker has left the
    // library's code (the release above may still run the stream's end).
    if (busy && !SetEventWhenThreadReturns(busy)) SetEvent(busy);
}

bool CAudEffectStream::FeedArray(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed)
{
    if (!feed.more) return false;
    CPosition& cursor = feed.cursors.start;
    if (!cursor.node) return feed.more = false;
    const uint32_t board = connection->m_board;
    uint8_t slotFlag = cursor.Item()->GetSlotFlag();
    const uint32_t queued = QueuedCount(connection, channel);
    const uint32_t free = queued < kSlots ? kSlots - queued : 0;
    const uint32_t writable = free > kSlotReserve ? free - kSlotReserve : 0;
    const uint32_t in = uint32_t(m_request.In);
    uint32_t written = 0;
    while (written < writable && cursor.node) {
        uint32_t frame = cursor.StreamFrame();
        // Items with a node every field: the in point's node plays from the in point itself.
        if ((m_modeFlags & 1) && feed.cursors.in.node && frame == feed.cursors.in.StreamFrame() && frame != in)
            frame = in;
        if (cursor.node == feed.last) {
            if (m_loop) {
                WriteSlot(board, channel, written++, *cursor.node, frame, false, uint8_t(m_wraps), slotFlag);
                cursor = feed.cursors.in;
                ++m_wraps;
                if (cursor.Item()) slotFlag = cursor.Item()->GetSlotFlag();
                continue;
            }
            WriteSlot(board, channel, written++, *cursor.node, frame, true, uint8_t(m_wraps), slotFlag);
            feed.more = false;
            break;
        }
        WriteSlot(board, channel, written++, *cursor.node, frame, false, uint8_t(m_wraps), slotFlag);
        bool entryChanged = false;
        NextNode(cursor, &entryChanged);
        if (entryChanged && cursor.Item()) slotFlag = cursor.Item()->GetSlotFlag();
    }
    if (!cursor.node && !m_loop) feed.more = false;  // walked off the list without meeting the last node
    if (written > 0) SubmitSlots(connection, channel, written);
    return feed.more;
}

void CAudEffectStream::FeedOnePass(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed)
{
    CPosition cursor = feed.cursors.start;
    const uint32_t board = connection->m_board;
    const uint32_t start = m_request.Start;
    uint32_t written = 0;
    while (written < kSlots && cursor.node) {
        const uint32_t absolute = cursor.StreamFrame();
        const uint32_t frame = absolute > start ? absolute - start : 0;
        const bool last = cursor.node == feed.last;
        WriteSlot(board, channel, written++, *cursor.node, frame, last, 0, cursor.Item()->GetSlotFlag());
        if (last) break;
        bool entryChanged = false;
        NextNode(cursor, &entryChanged);
    }
    feed.more = false;
    if (written > 0) SubmitSlots(connection, channel, written);
}

bool CAudEffectStream::WaitForEnd(CBoardConnection* connection, uint32_t channel, HANDLE stop, bool passes)
{
    const HANDLE stops[2] = {Channels().StopEvent(connection->m_board, channel), stop};
    auto stopped = [&](DWORD ms) { return WaitForMultipleObjects(2, stops, FALSE, ms) < WAIT_OBJECT_0 + 2; };
    const uint32_t out = uint32_t(m_request.Out), start = m_request.Start;
    uint32_t position = 0;
    // Fed in one or two passes before the track was started: give it the time the range plays.
    if (!TrackPlaying(connection, channel) && !passes && stopped(FieldsToMs(out > start ? out - start : 0)))
        return true;
    while (TrackPlaying(connection, channel, &position)) {
        const DWORD wait = out >= position ? FieldsToMs(out - position + 3) : kFeedInterval;
        if (stopped(wait)) return true;
    }
    return false;
}
