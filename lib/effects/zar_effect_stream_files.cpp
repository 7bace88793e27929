// File-loading effect streams: the loaders that show frames off the
// caller's thread, their bounded stop, and the load scheduler of the node
// worker.

#include "zar_effect_stream_files.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "include/zardll.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_kept_until_unload.h"
#include "lib/core/zar_library_threads.h"
#include "zar_connection.h"

namespace {

constexpr DWORD kUnloadStopWait = 2000;  // ms
// Fields before a looped pass's end at which the next pass's first content
// goes in: more than the loader's pace between two looks at the position.
constexpr uint32_t kWrapAhead = 8;
// Fields before an item's end from which the load pass watches the
// position closely, how often (ms), and for how many looks at most (some
// fields' worth: a channel that does not move on is not waited for).
constexpr uint32_t kNearFields = 4;
constexpr DWORD kNearPoll = 1;
constexpr uint32_t kNearPolls = 150;
// Passes the worker makes at the close pace for a hand-over near where the
// play stands, before the channel is seen playing (some fields' worth).
constexpr uint32_t kQuickLooks = 200;
// Fields past the position word of a hand-over by which the board surely
// shows the entry loaded then: the word reads a field ahead of the field on
// air, and a load may come a field or two after the word got there.
constexpr uint32_t kShownAfter = 3;

// Every class's loader table, for the unload; kept until it.
std::mutex& RegistryLock()
{
    static std::mutex* lock = KeptUntilUnload(new std::mutex);
    return *lock;
}
std::vector<CFileLoaders*>& Registry()
{
    static auto* tables = KeptUntilUnload(new std::vector<CFileLoaders*>);
    return *tables;
}

void CloseIf(HANDLE& handle)
{
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// Sets the quit event of a running loader and takes back its request; the lock is held.
void TellToQuit(CFileLoader& loader)
{
    if (!loader.running.load()) return;
    if (loader.requestEvent) ResetEvent(loader.requestEvent);
    if (loader.quitEvent) SetEvent(loader.quitEvent);
}

}  // namespace

// ---- The loader records ----

CFileLoader::CFileLoader() { InitializeCriticalSection(&lock); }

CFileLoader::~CFileLoader() { DeleteCriticalSection(&lock); }

CFileLoaders::CFileLoaders(uint32_t channelsPerBoard)
    : m_channelsPerBoard(channelsPerBoard), m_loaders(new CFileLoader[size_t(ZAR_DLL_MAX_BOARDS) * channelsPerBoard])
{
    std::lock_guard guard(RegistryLock());
    Registry().push_back(this);
}

CFileLoader* CFileLoaders::At(uint32_t board, uint32_t channel)
{
    if (board >= ZAR_DLL_MAX_BOARDS || channel >= m_channelsPerBoard) return nullptr;
    return &m_loaders[size_t(board) * m_channelsPerBoard + channel];
}

uint32_t CFileLoaders::Count() const { return ZAR_DLL_MAX_BOARDS * m_channelsPerBoard; }

CFileLoader* CFileLoaders::AtIndex(uint32_t index) { return index < Count() ? &m_loaders[index] : nullptr; }

void StopFileLoadersAtUnload()
{
    std::vector<CFileLoaders*> tables;
    {
        std::lock_guard guard(RegistryLock());
        tables = Registry();
    }
    for (CFileLoaders* table : tables)
        for (uint32_t i = 0; i < table->Count(); ++i) StopFileLoader(*table->AtIndex(i), kUnloadStopWait);
}

void ResetFileLoaderLocks()
{
    std::vector<CFileLoaders*> tables;
    {
        std::lock_guard guard(RegistryLock());
        tables = Registry();
    }
    for (CFileLoaders* table : tables)
        for (uint32_t i = 0; i < table->Count(); ++i) {
            CFileLoader& loader = *table->AtIndex(i);
            // A loader still running keeps its lock: it may be waiting on it.
            if (loader.running.load()) continue;
            DeleteCriticalSection(&loader.lock);
            InitializeCriticalSection(&loader.lock);
        }
}

// ---- Showing a frame on the loader ----

CEffectStreamFiles::~CEffectStreamFiles() = default;

CFileLoader* CEffectStreamFiles::GetLoader(uint32_t channel) const { return Loaders().At(Board(), channel); }

int32_t CEffectStreamFiles::ChannelBusyState(uint32_t channel) const
{
    if (CEffectStreamNodes::IsChannelBusy(channel)) return 1;
    const CFileLoader* loader = GetLoader(channel);
    return loader && loader->running.load() ? 2 : 0;
}

bool CEffectStreamFiles::IsChannelBusy(uint32_t channel) const
{
    const int32_t state = ChannelBusyState(channel);
    if (state != 2) return state != 0;
    // The loader's own show of a frame does not wait for itself.
    return GetLoader(channel)->threadId != GetCurrentThreadId();
}

int32_t CEffectStreamFiles::ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel)
{
    if (m_entries.empty()) return ZAR_OK;
    if (ChannelBusyState(channel) == 1) return ZAR_E_DRIVER;
    CFileLoader* loader = GetLoader(channel);
    if (!loader) return ZAR_E_DRIVER;
    CEffectStreamFiles* previous = nullptr;
    int32_t result = ZAR_OK;
    EnterCriticalSection(&loader->lock);
    if (loader->thread && !loader->running.load()) {
        // The last thread ended by itself: its handles go before a new one.
        CloseIf(loader->thread);
        CloseIf(loader->left);
        loader->threadId = 0;
    }
    if (loader->thread && loader->quitEvent && WaitForSingleObject(loader->quitEvent, 0) == WAIT_OBJECT_0) {
        result = ZAR_E_DRIVER;  // told to end and not yet gone: it takes no request
    } else {
        loader->request = frame;
        loader->connection = connection;
        loader->channel = channel;
        Reference();
        previous = loader->pending;
        loader->pending = this;
        if (!loader->thread) {
            loader->requestEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
            loader->quitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            HANDLE left = nullptr;
            HANDLE thread = loader->requestEvent && loader->quitEvent
                                ? CreateLibraryThread(LoaderEntry, loader, CREATE_SUSPENDED, &left)
                                : nullptr;
            if (!thread) {
                CloseIf(loader->requestEvent);
                CloseIf(loader->quitEvent);
                loader->pending = previous;
                previous = this;  // the reference just taken goes again
                result = ZAR_E_DRIVER;
            } else {
                SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
                loader->thread = thread;
                loader->left = left;
                loader->running = 1;
                ResumeThread(thread);
            }
        } else {
            SetEvent(loader->requestEvent);
        }
    }
    LeaveCriticalSection(&loader->lock);
    // The replaced request's stream is dropped outside the lock: it may be its last reference.
    if (previous) previous->Release();
    return result;
}

DWORD WINAPI CEffectStreamFiles::LoaderEntry(LPVOID parameter)
{
    RunLoader(*static_cast<CFileLoader*>(parameter));
    return 0;
}

void CEffectStreamFiles::DropStream(CFileLoader& loader, CEffectStreamFiles* stream)
{
    loader.releasing = 1;
    stream->Release();
    loader.releasing = 0;
}

void CEffectStreamFiles::RunLoader(CFileLoader& loader)
{
    EnterCriticalSection(&loader.lock);
    loader.threadId = GetCurrentThreadId();
    const HANDLE events[2] = {loader.quitEvent, loader.requestEvent};
    LeaveCriticalSection(&loader.lock);
    for (;;) {
        // The quit event comes first when both are set.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        EnterCriticalSection(&loader.lock);
        const ZAR_EFFECT_FRAME request = loader.request;
        const uint32_t channel = loader.channel;
        CBoardConnection* connection = loader.connection;
        CEffectStreamFiles* stream = loader.pending;
        loader.pending = nullptr;
        ResetEvent(loader.requestEvent);
        LeaveCriticalSection(&loader.lock);
        if (!stream) continue;
        stream->CEffectStream::ShowFrame(connection, request, channel);
        DropStream(loader, stream);
    }
    EnterCriticalSection(&loader.lock);
    CloseIf(loader.requestEvent);
    CloseIf(loader.quitEvent);
    CEffectStreamFiles* stream = loader.pending;
    loader.pending = nullptr;
    loader.running = 0;
    LeaveCriticalSection(&loader.lock);
    if (stream) DropStream(loader, stream);
}

int32_t CEffectStreamFiles::StopLoaderWithin(uint32_t channel, DWORD ms)
{
    CFileLoader* loader = GetLoader(channel);
    if (!loader) return ZAR_OK;
    return StopFileLoader(*loader, ms);
}

int32_t StopFileLoader(CFileLoader& loader, DWORD ms)
{
    EnterCriticalSection(&loader.lock);
    if (!loader.thread) {
        LeaveCriticalSection(&loader.lock);
        return ZAR_OK;
    }
    TellToQuit(loader);
    if (loader.threadId == GetCurrentThreadId()) {
        // The loader itself (dropping a stream): it ends once back in its loop.
        LeaveCriticalSection(&loader.lock);
        return ZAR_OK;
    }
    HANDLE left = loader.left;
    HANDLE thread = loader.thread;
    LeaveCriticalSection(&loader.lock);
    // Bounded: a loader stuck in a load costs the caller -26, not its thread.
    if (left && WaitForSingleObject(left, ms) == WAIT_TIMEOUT) return ZAR_E_LOADER_BUSY;
    EnterCriticalSection(&loader.lock);
    if (loader.thread == thread) {
        CloseIf(loader.thread);
        CloseIf(loader.left);
        loader.threadId = 0;
    }
    LeaveCriticalSection(&loader.lock);
    return ZAR_OK;
}

int32_t CEffectStreamFiles::InsertItem(CEffectItem* item, uint32_t position)
{
    for (uint32_t channel = 0; channel < GetChannelCount(); ++channel)
        if (StopLoaderWithin(channel, m_stopWait) != ZAR_OK) return ZAR_E_LOADER_BUSY;
    return CEffectStreamNodes::InsertItem(item, position);
}

// ---- Loading for play ----

CEffectItemFiles* CEffectStreamFiles::FileItem(const Entry& entry) { return dynamic_cast<CEffectItemFiles*>(entry.item); }

void CEffectStreamFiles::PostLoadPacket(CBoardConnection* connection, uint32_t kind, uint32_t position, uint32_t channel)
{
    CZarDll* app = ZarApp();
    if (!app) return;
    ZAR_EXCEPTION_PACKET packet{};
    packet.Kind = kind;
    packet.Field = position;
    packet.One = GetStreamId(channel);
    packet.Stream = channel;
    packet.Item = connection ? connection->m_board : Board();
    app->PostExceptionPacket(packet);  // refused when the application made no queue
}

int32_t CEffectStreamFiles::LoadItem(CBoardConnection* connection, uint32_t frameRef, uint32_t from,
                                     CEffectItemFiles* item, const CGenNode* node, uint32_t channel)
{
    if (!item) return ZAR_OK;
    int32_t result;
    try {
        result = item->LoadForPlay(connection, from, channel);
    } catch (const std::exception&) {
        // The loader runs on the stream's worker: an item that cannot be
        // loaded fails as a load, it does not end the application.
        result = ZAR_E_DRIVER;
    }
    if (result == ZAR_OK && node) {
        const uint32_t position = node->GetChannelPosition(connection, channel, nullptr);
        const uint64_t limit = uint64_t(frameRef) + (item->GetSlotFlag() == 1 ? 2 : 0);
        if (position != 0xFFFFFFFF && position > limit) PostLoadPacket(connection, ZAR_EFFECT_LOAD_LATE, position, channel);
    }
    return result == ZAR_E_NOT_TAKEN ? ZAR_OK : result;
}

int32_t CEffectStreamFiles::PreloadItem(CBoardConnection* connection, CEffectItemFiles* item, uint32_t channel)
{
    if (!item) return ZAR_OK;
    try {
        return item->PrepareLoad(connection, channel);
    } catch (const std::exception&) {
        return ZAR_E_DRIVER;
    }
}

int32_t CEffectStreamFiles::LoadStart(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    LoadCursor& cursor = m_load[channel & 1];
    cursor = LoadCursor{};
    cursor.in = request.In > 0 ? uint32_t(request.In) : 0;
    cursor.out = request.Out > 0 ? uint32_t(request.Out) : 0xFFFFFFFF;
    if (m_entries.empty()) return ZAR_OK;
    const uint32_t cueAt = request.Start > 0 ? uint32_t(request.Start) : 0;
    const Entry& start = EntryInForce(cueAt);
    const size_t index = size_t(&start - m_entries.data());
    CEffectItemFiles* item = FileItem(start);
    // A cue inside the item: its content as the board shows it from there,
    // not from the item's start.
    const uint32_t from = FieldInto(start, cueAt);
    if (item) item->CancelNewPass();
    if (item && m_loop && from > 0 && PassFirstEntry(cursor) == index) {
        const uint32_t passFrom = FieldInto(start, cursor.in);
        if (passFrom < from) item->PreparePassStart(connection, passFrom, channel);
    }
    if (item && LoadItem(connection, start.position, from, item, nullptr, channel) != ZAR_OK)
        PostLoadPacket(connection, ZAR_EFFECT_LOAD_FAILED, request.Start, channel);
    CEffectItemFiles* next = index + 1 < m_entries.size() ? FileItem(m_entries[index + 1]) : nullptr;
    if (item) item->ShowFirst(connection, next, channel);
    PreloadItem(connection, next, channel);
    cursor.active = m_entries.size() > 1 || (item && item->AdvancesWhilePlaying());
    cursor.entry = index;
    // The fields the item is told later count from the field it was loaded
    // at: a cue before its start tells it nothing of the fields before it.
    cursor.lastPosition = start.position + from;
    cursor.takenFrom = cueAt;
    cursor.passTaken = PositionLeftOut(request, cueAt, false);
    return ZAR_OK;
}

uint32_t CEffectStreamFiles::FieldInto(const Entry& entry, uint32_t position)
{
    if (position <= entry.position) return 0;
    return std::min<uint32_t>(position - entry.position, ItemOf(entry)->Length());
}

CPosition CEffectStreamFiles::FindPosition(uint32_t frame, uint32_t arrayIndex, ZarNodeSearch search) const
{
    CPosition found = CEffectStreamNodes::FindPosition(frame, arrayIndex, search);
    if (!found.entry || !found.node) return found;
    const uint64_t end = uint64_t(found.entry->position) + ItemOf(*found.entry)->Length();
    if (frame < end) return found;
    for (size_t i = size_t(found.entry - m_entries.data()) + 1; i < m_entries.size(); ++i) {
        CNodeArrayBase* array = ItemOf(m_entries[i])->Array(arrayIndex);
        if (CGenNode* first = array ? array->GetFirst() : nullptr) return CPosition{first, &m_entries[i], arrayIndex};
    }
    if (search == ZarNodeSearch::kInForceOrFirst) return found;
    return CPosition{nullptr, nullptr, arrayIndex};
}

int32_t CEffectStreamFiles::Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState,
                                uint32_t kind, uint32_t channel)
{
    if (StopLoaderWithin(channel, m_stopWait) != ZAR_OK) return ZAR_E_LOADER_BUSY;
    return CEffectStreamNodes::Cue(connection, request, cueState, kind, channel);
}

int32_t CEffectStreamFiles::StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    LoadStart(connection, request, channel);
    return CEffectStreamNodes::StartWorker(connection, request, channel);
}

int32_t CEffectStreamFiles::RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel)
{
    LoadStart(connection, request, channel);
    m_load[channel & 1].active = false;  // one pass: nothing more to load
    return CEffectStreamNodes::RunOnce(connection, request, channel);
}

uint64_t CEffectStreamFiles::PassEnd(const LoadCursor& cursor) const
{
    uint64_t end = 0;
    for (const Entry& entry : m_entries) end = std::max<uint64_t>(end, uint64_t(entry.position) + ItemOf(entry)->Length());
    return std::min<uint64_t>(end, cursor.out);
}

size_t CEffectStreamFiles::PassFirstEntry(const LoadCursor& cursor) const
{
    return size_t(&EntryInForce(cursor.in) - m_entries.data());
}

bool CEffectStreamFiles::LoadPass(CBoardConnection* connection, uint32_t channel)
{
    // An entry a few fields long may end before the worker's next pass:
    // after a hand-over the next one is looked at at once (closely, when
    // it is near), not at the worker's pace. Bounded by the entries.
    const size_t bound = m_entries.size() + 1;
    for (size_t handOvers = 0;; ++handOvers) {
        const size_t before = m_load[channel & 1].entry;
        const uint32_t passBefore = m_load[channel & 1].pass;
        const bool more = LoadOnePass(connection, channel);
        const LoadCursor& cursor = m_load[channel & 1];
        // A pass that handed over gives true, as it did before the look at
        // the next entry: the caller learns of the end at its next pass.
        if (!more) return handOvers > 0;
        if (!cursor.active || (cursor.entry == before && cursor.pass == passBefore) || handOvers >= bound) return more;
    }
}

template <typename Visit>
bool CEffectStreamFiles::VisitPassNodes(const LoadCursor& cursor, Visit&& visit) const
{
    for (size_t i = PassFirstEntry(cursor); i < m_entries.size() && m_entries[i].position < cursor.out; ++i) {
        const Entry& entry = m_entries[i];
        CEffectItem* item = ItemOf(entry);
        CNodeArrayBase* array = item->Array(0);
        if (!array) continue;
        const uint32_t late = item->GetSlotFlag() == 1 ? 2 : 0;
        const uint64_t end = std::min<uint64_t>(uint64_t(entry.position) + item->Length(), PassEnd(cursor));
        bool first = true;
        for (const CGenNode* node = array->GetFirst(); node; node = array->Next(node)) {
            const uint64_t field = std::max<uint64_t>(uint64_t(entry.position) + node->Frame(), cursor.in);
            if (field >= end) break;
            // Before the in point only the node in force there plays.
            const CGenNode* after = array->Next(node);
            if (after && uint64_t(entry.position) + after->Frame() <= cursor.in) continue;
            if (visit(i, field, late, first)) return true;
            first = false;
        }
    }
    return false;
}

CEffectStreamFiles::WrapTaking CEffectStreamFiles::WrapHandOver(size_t nextEntry, bool nextInPass,
                                                                const LoadCursor& cursor) const
{
    // The board takes one node a field, the first in line once it is due:
    // at its field, or two fields later for an item that plays its nodes
    // late. It keeps the field parity across a wrap. A late node due past
    // the end is due that many fields past it in the next pass's count
    // (which runs on from the out point as from the in point); nodes queued
    // at the end go first in the next pass, one a field, and the new pass's
    // first node queues behind them. The pass is followed node by node from
    // the in point.
    // The board wraps at the out point (the nodes end with the last entry
    // before it), back to the in point, or to the field after it when the
    // out point is odd.
    const uint64_t passEnd = cursor.out != 0xFFFFFFFF ? uint64_t(cursor.out) : PassEnd(cursor);
    const uint64_t firstField = uint64_t(cursor.in) + (passEnd & 1);
    WrapTaking found;
    bool carried = false;  // the nodes followed so far spill into the next pass
    uint64_t taken = 0;    // where the last node was taken: this pass's count, or the next one's once carried
    bool any = false;
    auto take = [&](uint64_t field, uint32_t late, bool newPass) {
        const uint64_t due = field + late;
        if (!carried && !newPass) {
            const uint64_t at = any ? std::max(due, taken + 1) : due;
            if (at < passEnd) {
                taken = at;
                any = true;
                return;
            }
            carried = true;
            any = false;
        }
        if (newPass && !carried) {  // nothing spilled: the new pass's count starts afresh
            carried = true;
            any = false;
        }
        const uint64_t dueNext = newPass ? std::max<uint64_t>(cursor.in + late, firstField)
                                         : std::max<uint64_t>(due >= passEnd ? due - passEnd : 0, firstField);
        taken = any ? std::max(dueNext, taken + 1) : dueNext;
        any = true;
    };
    const bool reached = VisitPassNodes(cursor, [&](size_t i, uint64_t field, uint32_t late, bool first) {
        take(field, late, false);
        return first && nextInPass && i == nextEntry;
    });
    if (reached) {
        found.carried = carried;
        found.position = taken;
        found.count = carried ? passEnd + (taken - firstField) : taken;
        return found;
    }
    // The new pass's first node.
    const Entry& opening = m_entries[nextEntry];
    const uint32_t late = ItemOf(opening)->GetSlotFlag() == 1 ? 2 : 0;
    take(cursor.in, late, true);
    found.carried = true;
    found.position = taken;
    found.count = passEnd + (taken - firstField);
    found.queued = uint32_t(taken - (cursor.in + late));
    return found;
}

uint64_t CEffectStreamFiles::TakenInPass(size_t target, const LoadCursor& cursor) const
{
    if (cursor.passTaken == UINT64_MAX) return UINT64_MAX;
    // The board's first node is the one in force where the pass's count
    // began (a cue may start it inside the pass): the nodes before it are
    // not played.
    size_t count = 0, firstTaken = 0;
    VisitPassNodes(cursor, [&](size_t, uint64_t field, uint32_t, bool) {
        if (field <= cursor.takenFrom) firstTaken = count;
        ++count;
        return false;
    });
    uint64_t taken = 0;
    bool any = false;
    count = 0;
    const bool reached = VisitPassNodes(cursor, [&](size_t i, uint64_t field, uint32_t late, bool first) {
        if (count++ < firstTaken) return false;
        taken = any ? std::max(field + late, taken + 1) : std::max(cursor.passTaken, field + late);
        any = true;
        return first && i == target;
    });
    return reached ? taken : UINT64_MAX;
}

uint64_t CEffectStreamFiles::PositionLeftOut(const ZAR_CUE_STREAMS& request, uint64_t first, bool wrap) const
{
    auto given = [](uint32_t handle) { return handle != 0 && handle != 0xFFFFFFFF; };
    // A play with clips follows their frame count instead.
    if (!HandsOverAsShown() || given(request.ClipStream[0]) || given(request.ClipStream[1])) return UINT64_MAX;
    const bool leftOut = wrap ? (first & 1) == 1 && request.Out > 0 && (uint32_t(request.Out) & 1) == 0
                              : (first & 1) == 1;
    return leftOut ? first + 1 : UINT64_MAX;
}


bool CEffectStreamFiles::LoadOnePass(CBoardConnection* connection, uint32_t channel)
{
    LoadCursor& cursor = m_load[channel & 1];
    if (!cursor.active || cursor.entry >= m_entries.size()) return false;
    const Entry& current = m_entries[cursor.entry];
    CEffectItem* currentItem = ItemOf(current);
    CEffectItemFiles* item = FileItem(current);
    // A pass ends at the play's out point: an entry that starts there or
    // later plays in no pass, and an item the out point cuts short ends
    // there (the channel stops at the out point, or wraps to the in point).
    size_t next = cursor.entry + 1;
    const bool nextInPass = next < m_entries.size() && m_entries[next].position < cursor.out;
    const bool last = !nextInPass && !m_loop;
    if (last && !(item && item->AdvancesWhilePlaying())) {
        cursor.active = false;
        return false;
    }
    if (!nextInPass) next = PassFirstEntry(cursor);
    CNodeArrayBase* array = currentItem->Array(0);
    const CGenNode* probe = array ? array->GetFirst() : nullptr;
    // The board shows the next entry once both its first node and this
    // entry's last are due: two fields late when either item plays its
    // nodes late.
    const bool asShown = HandsOverAsShown();
    const CEffectItem* nextBase = next < m_entries.size() ? ItemOf(m_entries[next]) : nullptr;
    const bool nextLate = asShown && nextBase && nextBase->GetSlotFlag() == 1;
    const uint32_t timing = currentItem->GetSlotFlag() == 1 || nextLate ? 2 : 0;
    uint64_t playEnd = uint64_t(current.position) + currentItem->Length();
    if (!nextInPass) playEnd = std::min<uint64_t>(playEnd, cursor.out);
    uint64_t end = playEnd + timing;
    const uint64_t passEnd = PassEnd(cursor);
    const uint64_t passLength = (passEnd - cursor.in) & ~uint64_t(1);
    // A hand-over at the wrap, or one the board may make only past the
    // pass's end (late nodes, or nodes queued behind them, spill into the
    // next pass), is followed by the board's own count of that pass. The
    // position word never reaches the pass's end.
    const bool acrossWrap = asShown && m_loop && (!nextInPass || end + 2 >= passEnd);
    if (acrossWrap && cursor.wrapFor != cursor.entry) {
        cursor.wrapFor = cursor.entry;
        cursor.wrap = WrapHandOver(next, nextInPass, cursor);
    }
    const uint64_t afterWrap = acrossWrap && cursor.wrap.carried ? cursor.wrap.position : cursor.in;
    if (acrossWrap && (cursor.wrap.carried || end >= passEnd)) end = cursor.wrap.count;
    // Within a pass whose first node the board took late, the next entry
    // shows once the nodes queued before it have been taken.
    uint64_t heldBack = 0;
    if (!acrossWrap && nextInPass) {
        const uint64_t taken = TakenInPass(next, cursor);
        if (taken != UINT64_MAX && taken > end) {
            heldBack = taken - end;
            end = taken;
        }
    }
    cursor.handOverAt = end;
    uint32_t position = 0xFFFFFFFF;
    bool wrapped = false;
    for (uint32_t polls = 0;; ++polls) {
        uint32_t pass = 0;
        position = probe ? probe->GetChannelPosition(connection, channel, &pass) : 0xFFFFFFFF;
        if (position == 0xFFFFFFFF) return false;
        if (position > 0) cursor.positionSeen = true;
        wrapped = m_loop && cursor.passSeen && pass != cursor.pass;
        cursor.passSeen = true;
        if (wrapped) cursor.passChanged = true;
        cursor.pass = pass;
        if (cursor.preload != SIZE_MAX) {
            if (cursor.preloadAfterWrap && pass != cursor.preloadPass) cursor.preloadAfterWrap = false;
            if (!cursor.preloadAfterWrap && position >= cursor.preloadAt) RunPreload(connection, cursor, channel);
        }
        if (last) {
            // The pass's last item has played once the position passed it, or
            // the channel stopped on its last field.
            if (position >= end ||
                (uint64_t(position) + 1 >= playEnd && !probe->TestChannelState(connection, channel))) {
                cursor.active = false;
                return false;
            }
        }
        // After the wrap the new pass's first entry shows once its first
        // node and this pass's last are due, as within a pass. An entry
        // whose late nodes come due past the pass's end hands over in the
        // next pass, as many fields past the in point.
        if (position >= end || (cursor.passChanged && (!asShown || position >= afterWrap))) break;
        // Still playing the loaded item. Until the channel is seen playing
        // its position reads 0, below a start inside the item: no field has
        // passed then.
        const bool moved = position > cursor.lastPosition;
        if (moved) {
            if (item) item->Advance(connection, position - cursor.lastPosition, channel);
            cursor.lastPosition = position;
        }
        // A loop back into the same item: what its next pass shows first
        // goes in before the wrap, as a play from the start has its
        // lead-in loaded before its first field.
        if (moved && m_loop && !nextInPass && next == cursor.entry && item && !cursor.passPrepared &&
            uint64_t(position) + kWrapAhead >= playEnd && playEnd > current.position) {
            cursor.passPrepared = true;
            item->PrepareNewPass(connection, FieldInto(current, cursor.in), uint32_t(playEnd - current.position) - 1,
                                 channel);
        }
        // The next content may share the store's lines with the picture on
        // air: it goes in within the one field between this item's last
        // field on air and the next one's first (the field on air is taken
        // before a transfer changes the store). Near that point the
        // position is watched closely, not at the worker's pace of a few
        // fields; a channel that stops moving ends the watch. A position of
        // 0 is a field played once the channel was seen playing (a pass
        // wrapped back to an in point at 0): a short item opening the pass
        // hands over within a field or two of it.
        const bool playing = position > 0 || cursor.positionSeen;
        const bool near = !last &&
                          ((asShown && cursor.passChanged) || (playing && uint64_t(position) + kNearFields >= end)) &&
                          polls < kNearPolls && probe->TestChannelState(connection, channel);
        if (!near) return true;
        Sleep(kNearPoll);
    }
    // The loaded item has played: the next one's content goes in. The first
    // item of a new pass is loaded as the cue loads it, without a lateness
    // check against a start that lies before the in point.
    const bool newPass = !nextInPass;
    // A preload still held back is not due: the board has not yet shown
    // the entry loaded before it (one shorter than the hold, or one not yet
    // reached after a wrap), and its store may still be on air. It is
    // dropped; the entry loads itself at its own hand-over, as any entry
    // does.
    cursor.preload = SIZE_MAX;
    const Entry& following = m_entries[next];
    CEffectItemFiles* nextItem = FileItem(following);
    // The channel may already be inside the next item (a load that comes
    // late, a new pass from an in point inside it): its content goes in as
    // the board shows it there, and the fields it is told count from there.
    // A position not yet wrapped still reads this pass's end (the word
    // runs ahead of the wrap): the new pass starts at the in point.
    // A next entry that plays its nodes on their fields after one that
    // plays them late queues behind its last node: the board shows it that
    // many fields later than its own timing says, the whole time its
    // nodes follow field after field. It is told the fields as it shows them.
    const uint32_t nextOwn = ItemOf(following)->GetSlotFlag() == 1 ? 2 : 0;
    // Past a wrap, the new pass's first entry is shown as far behind its
    // own timing as the nodes spilled from the pass before hold it.
    const uint32_t queued = acrossWrap && newPass ? cursor.wrap.queued
                            : uint32_t(heldBack) + (asShown && timing > nextOwn ? timing - nextOwn : 0);
    const uint32_t shownAt = position > queued ? position - queued : 0;
    // The wrap stays seen until the new pass's first entry is loaded.
    const bool passChanged = cursor.passChanged;
    if (newPass) {
        cursor.passChanged = false;
        cursor.passTaken = acrossWrap && cursor.wrap.carried && cursor.wrap.queued > 0 ? cursor.wrap.position : UINT64_MAX;
        cursor.takenFrom = cursor.in;
        const uint64_t leftOut = m_loop ? PositionLeftOut(Request(), cursor.in, true) : UINT64_MAX;
        if (leftOut != UINT64_MAX)
            cursor.passTaken = cursor.passTaken == UINT64_MAX ? leftOut : std::max(cursor.passTaken, leftOut);
    }
    const uint32_t passAt = passChanged ? std::max(shownAt, cursor.in) : cursor.in;
    const uint32_t from = FieldInto(following, newPass ? passAt : shownAt);
    cursor.passPrepared = false;
    if (item) item->UnloadBefore(connection, channel, nextItem);
    if (nextItem) {
        // Past a wrap the position word may still read the old pass's end.
        nextItem->LoadWhilePlaying(newPass ? UINT32_MAX : following.position + nextOwn + queued);
        if (LoadItem(connection, following.position, from, nextItem, newPass ? nullptr : probe, channel) != ZAR_OK)
            PostLoadPacket(connection, ZAR_EFFECT_LOAD_FAILED, position, channel);
        else
            nextItem->Advance(connection, nextItem->LeadInCount(), channel);
    }
    cursor.entry = next;
    cursor.lastPosition = following.position + from + queued;
    size_t after = next + 1;
    if (after >= m_entries.size() || m_entries[after].position >= cursor.out)
        after = m_loop ? PassFirstEntry(cursor) : m_entries.size();
    // The entry after next goes into the store the outgoing entry may still
    // be shown from: it waits until the board shows the entry loaded now,
    // unless the outgoing one shows from elsewhere (a motion item's region).
    const bool holdPreload = asShown && item && item->ShowsFromLoadStore();
    if (after < m_entries.size() && !holdPreload) {
        PreloadItem(connection, FileItem(m_entries[after]), channel);
    } else if (after < m_entries.size()) {
        cursor.preload = after;
        cursor.preloadAt = cursor.lastPosition + kShownAfter;
        cursor.preloadAfterWrap = newPass && !passChanged;
        cursor.preloadPass = cursor.pass;
        const bool wrapSeen = !newPass && passChanged;
        // An entry whose late nodes come due only past the pass's end (the
        // pass's last fields) is shown in the next pass: the position word
        // never gets there in this one.
        const uint64_t shownAt = uint64_t(following.position) + nextOwn + queued;
        if (!newPass && m_loop && shownAt >= cursor.in + passLength) {
            cursor.preloadAt = uint32_t(shownAt - passLength) + 1;
            cursor.preloadAfterWrap = !wrapSeen;
        }
    }
    return true;
}

DWORD CEffectStreamFiles::NextPassIn(uint32_t channel, DWORD pace)
{
    LoadCursor& cursor = m_load[channel & 1];
    if (!HandsOverAsShown() || !cursor.active || cursor.positionSeen ||
        cursor.handOverAt > uint64_t(cursor.lastPosition) + kNearFields + 2)
        return pace;
    // Bounded: a play not started soon after its cue is looked at at the pace.
    if (cursor.quickLooks >= kQuickLooks) return pace;
    ++cursor.quickLooks;
    return kNearPoll;
}

void CEffectStreamFiles::RunPreload(CBoardConnection* connection, LoadCursor& cursor, uint32_t channel)
{
    const size_t entry = cursor.preload;
    cursor.preload = SIZE_MAX;
    if (entry < m_entries.size()) PreloadItem(connection, FileItem(m_entries[entry]), channel);
}

void CEffectStreamFiles::Unload(CBoardConnection* connection, const CPosition& position, uint32_t channel)
{
    if (!position.entry) return;
    if (CEffectItemFiles* item = FileItem(*position.entry)) item->UnloadBefore(connection, channel, nullptr);
}
