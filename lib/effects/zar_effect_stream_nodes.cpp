// The node-fed effect streams' worker: it walks the stream's node arrays
// from the cue's start, writes the nodes into the channel's node table,
// hands them to the board in batches no larger than the free entries the
// board reports, keeps feeding while the channel plays, halts the channel
// when the cue's stop event comes, and posts the end of play.

#include "zar_effect_stream_nodes.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_library_threads.h"
#include "zar_connection.h"
#include "zar_transfer.h"

namespace {

constexpr DWORD kFeedInterval = 50;  // ms between passes while a channel plays
constexpr uint32_t kDrainTries = 20;
constexpr DWORD kDrainSleep = 15;              // ms
constexpr DWORD kWorkerLeavingWaitMs = 1000;  // for a worker that gave up its channel to return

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
struct CEffectStreamNodes::ArrayFeed {
    ZAR_CUE_CURSORS cursors;
    CGenNode* last = nullptr;
    bool more = true;
};

struct CEffectStreamNodes::WorkerStart {
    CEffectStreamNodes* stream;
    uint32_t channel;
    HANDLE stop;
    CBoardConnection* connection;
};

uint32_t CEffectStreamNodes::Board() const { return Connection() ? Connection()->m_board : 0; }

bool CEffectStreamNodes::IsChannelBusy(uint32_t channel) const
{
    return Channels().WorkerThread(Board(), channel) != nullptr;
}

HANDLE CEffectStreamNodes::GetDoneEvent(uint32_t channel) const { return Channels().DoneEvent(Board(), channel); }

int32_t CEffectStreamNodes::Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState,
                                uint32_t kind, uint32_t channel)
{
    m_renderCue = kind == 1;
    return CEffectStream::Cue(connection, request, cueState, kind, channel);
}

// ---- Starting ----

int32_t CEffectStreamNodes::StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    const uint32_t board = connection ? connection->m_board : ZAR_DLL_MAX_BOARDS;
    CEffectChannels& channels = Channels();
    HANDLE done = channels.DoneEvent(board, channel);
    if (!done || channels.WorkerThread(board, channel)) return ZAR_E_DRIVER;
    // A worker that gave up the channel sets its done event as it returns.
    if (WaitForSingleObject(done, kWorkerLeavingWaitMs) != WAIT_OBJECT_0) return ZAR_E_DRIVER;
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
    ResetEvent(done);
    Reference();  // the worker's, dropped at its end
    channels.StoreWorkerThread(board, channel, thread);
    // Bounded: a worker that never runs costs the cue -1, not its thread.
    return channels.Start(board, channel);
}

int32_t CEffectStreamNodes::RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    if (!connection) return ZAR_E_DRIVER;
    m_request = request;
    m_channelIndex = int32_t(channel);
    Reference();
    RunWorker(connection, channel, nullptr, true);
    return ZAR_OK;
}

DWORD WINAPI CEffectStreamNodes::WorkerEntry(LPVOID parameter)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
    start->stream->RunWorker(start->connection, start->channel, start->stop, false);
    return 0;
}

// ---- The worker ----

void CEffectStreamNodes::RunWorker(CBoardConnection* connection, uint32_t channel, HANDLE cueStop, bool onePass)
{
    const uint32_t board = connection->m_board;
    CEffectChannels& channels = Channels();
    CountEffectWorker(+1);
    // The cue group's stop and the channel's own stop both end the play.
    const HANDLE stops[2] = {channels.StopEvent(board, channel), cueStop ? cueStop : channels.StopEvent(board, channel)};
    auto stopped = [&](DWORD ms) { return WaitForMultipleObjects(2, stops, FALSE, ms) < WAIT_OBJECT_0 + 2; };

    std::vector<ArrayFeed> arrays(m_arrayCount);
    for (uint32_t j = 0; j < m_arrayCount; ++j) {
        ArrayFeed& feed = arrays[j];
        feed.cursors = CueCursors(m_request, j);
        feed.last = feed.cursors.end.node;
        if (feed.cursors.start.entry && feed.last) feed.last->ResetChannel(connection, channel);
        PrepareArray(connection, feed.cursors);
    }
    m_wraps = 0;

    if (onePass) {
        for (ArrayFeed& feed : arrays) {
            bool more = true;
            FeedNodes(connection, feed.cursors.start, feed.last, 0, &more, channel);
            feed.more = more;
        }
        ShowFirst(connection, channel);
    } else if (std::none_of(arrays.begin(), arrays.end(),
                            [](const ArrayFeed& feed) { return feed.cursors.start.entry != nullptr; })) {
        // Nothing to play in any array: the cue returns at once and the play
        // ends. (Any array, not only the last: a DVE move often has no
        // trail/shadow node, and its placement must play all the same.)
        channels.SignalReady(board, channel);
        for (uint32_t j = 0; j < m_arrayCount; ++j)
            if (CGenNode* atZero = FindPosition(0, j, ZarNodeSearch::kInForceOrFirst).node) arrays[j].last = atZero;
    } else {
        bool signalled = false, halted = false, loaded = false;
        uint32_t passes = 0;
        for (;;) {
            bool more = false;
            for (ArrayFeed& feed : arrays) more |= FeedArray(connection, channel, feed);
            const bool loadedNow = LoadPass(connection, channel);
            loaded |= loadedNow;
            if (!signalled) {
                channels.SignalReady(board, channel);
                signalled = true;
            }
            if (stopped(NextPassIn(channel, kFeedInterval))) {
                HaltChannel(connection, channel);
                halted = true;
                break;
            }
            ++passes;
            if (!more && !loadedNow && !m_loop) break;
        }
        const CGenNode* node = nullptr;
        for (const ArrayFeed& feed : arrays)
            if (!node) node = feed.last;
        if (!halted && node && WaitForEnd(connection, channel, *node, stops[1], loaded, passes))
            HaltChannel(connection, channel);
        for (const ArrayFeed& feed : arrays) {
            Unload(connection, feed.cursors.end, channel);
            Unload(connection, feed.cursors.start, channel);
        }
    }

    // The board may still apply what it holds: let it, a little while.
    const CGenNode* probe = nullptr;
    for (const ArrayFeed& feed : arrays) {
        if (!feed.last) continue;
        if (!probe) probe = feed.last;
        for (uint32_t tries = 0; tries < kDrainTries && feed.last->TestChannelState(connection, channel); ++tries)
            Sleep(kDrainSleep);
    }
    m_channelIndex = -1;
    const uint32_t position = probe ? probe->GetChannelPosition(connection, channel, nullptr) : 0;
    if (CZarDll* app = ZarApp()) {
        ZAR_EXCEPTION_PACKET packet{};
        packet.Kind = ZAR_EFFECT_PLAY_ENDED;
        packet.Field = position;
        packet.One = GetStreamId(channel);
        packet.Stream = channel;
        packet.Item = board;
        app->PostExceptionPacket(packet);  // refused when the application made no queue
    }
    HANDLE done = nullptr;
    if (!onePass) {
        HANDLE self = channels.WorkerThread(board, channel);
        channels.StoreWorkerThread(board, channel, nullptr);
        if (self) CloseHandle(self);
        done = channels.DoneEvent(board, channel);
    }
    CountEffectWorker(-1);
    Release();  // may delete the stream: nothing of it is touched after this
    // The done event ends the cue group's wait, after which the board may
    // close and the library unload: it is set once the worker has left the
    // library's code (the release above may still run the stream's end).
    if (done && !SetEventWhenThreadReturns(done)) SetEvent(done);
}

bool CEffectStreamNodes::FeedArray(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed)
{
    if (!feed.more) return false;
    CPosition& cursor = feed.cursors.start;
    if (!cursor.node) return feed.more = false;
    const CGenNode* first = cursor.node;
    uint8_t slotFlag = cursor.Item()->GetSlotFlag();
    const uint32_t writable = first->GetFreeSlots(connection, channel);
    const uint32_t in = uint32_t(m_request.In);
    uint32_t written = 0;
    while (written < writable && cursor.node) {
        uint32_t frame = cursor.StreamFrame();
        // Items with a node every field: the in point's node plays from the in point itself.
        if ((m_modeFlags & 1) && feed.cursors.in.node && frame == feed.cursors.in.StreamFrame() && frame != in)
            frame = in;
        // Byte 1 of an entry is the loop pass it plays in, modulo 256.
        const uint8_t pass = uint8_t(m_wraps);
        if (cursor.node == feed.last) {
            if (m_loop) {
                cursor.node->WriteSlot(connection, written++, frame, false, pass, channel, slotFlag);
                cursor = feed.cursors.in;
                ++m_wraps;
                OnWrap(connection, cursor, channel);
                if (cursor.Item()) slotFlag = cursor.Item()->GetSlotFlag();
                continue;
            }
            cursor.node->WriteSlot(connection, written++, frame, true, pass, channel, slotFlag);
            feed.more = false;
            break;
        }
        cursor.node->WriteSlot(connection, written++, frame, false, pass, channel, slotFlag);
        bool entryChanged = false;
        NextNode(cursor, &entryChanged);
        if (entryChanged && cursor.Item()) slotFlag = cursor.Item()->GetSlotFlag();
    }
    if (!cursor.node && !m_loop) feed.more = false;  // walked off the list without meeting the last node
    if (written > 0) first->SubmitSlots(connection, written, channel);
    return feed.more;
}

void CEffectStreamNodes::FeedNodes(CBoardConnection* connection, CPosition cursor, const CGenNode* lastNode,
                                   uint8_t fieldFlags, bool* more, uint32_t channel)
{
    const CGenNode* first = cursor.node;
    const uint32_t start = m_request.Start;
    uint32_t written = 0;
    while (written < kSlots && cursor.node) {
        const uint32_t absolute = cursor.StreamFrame();
        const uint32_t frame = absolute > start ? absolute - start : 0;
        const bool last = cursor.node == lastNode;
        // A render plays the nodes at their own fields, without the item's timing.
        const uint8_t slotFlag = m_renderCue ? 0 : cursor.Item()->GetSlotFlag();
        cursor.node->WriteSlot(connection, written++, frame, last, fieldFlags, channel, slotFlag);
        if (last) break;
        bool entryChanged = false;
        NextNode(cursor, &entryChanged);
    }
    *more = false;
    if (written > 0) first->SubmitSlots(connection, written, channel);
}

bool CEffectStreamNodes::WaitForEnd(CBoardConnection* connection, uint32_t channel, const CGenNode& node, HANDLE stop,
                                    bool loaded, uint32_t passes)
{
    const HANDLE stops[2] = {Channels().StopEvent(connection->m_board, channel), stop};
    auto stopped = [&](DWORD ms) { return WaitForMultipleObjects(2, stops, FALSE, ms) < WAIT_OBJECT_0 + 2; };
    const uint32_t out = uint32_t(m_request.Out), start = m_request.Start;
    // Fed in one or two passes before the channel was started: give it the time the range plays.
    if (!node.TestChannelState(connection, channel) && passes < 2 && !loaded &&
        stopped(FieldsToMs(out > start ? out - start : 0)))
        return true;
    while (node.TestChannelState(connection, channel)) {
        const uint32_t position = node.GetChannelPosition(connection, channel, nullptr);
        const DWORD wait = out >= position ? FieldsToMs(out - position + 3) : kFeedInterval;
        if (stopped(wait)) return true;
    }
    return false;
}
