// Effect streams: the item list with its array-count and busy rules, the
// node searches over the list, one frame shown at once, and the cue.

#include "zar_effect_stream.h"

#include <algorithm>

#include "zar_handles.h"

namespace {

// The Item value a base query leaves when the record names no item; Query then passes the record
// back without moving its range onto the stream.
constexpr uint32_t kNoItem = 0xFFFFFFFF;

// Fills the stream-wide part of a query record: the entry count, the first entry's position and
// the end of the last entry. Entries at 0 (length 100) and 300 (length 50) give Count 2, First 0,
// End 350; an empty list gives all three as 0.
void FillStreamWide(ZAR_STREAM_QUERY* query, const std::vector<CPlayStream::Entry>& entries)
{
    query->Count = static_cast<uint32_t>(entries.size());
    query->First = entries.empty() ? 0 : entries.front().position;
    query->End = entries.empty() ? 0 : entries.back().position + entries.back().item->Length();
}

}  // namespace

// ---- The list ----

int32_t CEffectStream::Query(ZAR_STREAM_QUERY* query)
{
    // On an empty stream the base query is never reached; only the stream-wide fields are set.
    if (m_entries.empty()) {
        FillStreamWide(query, m_entries);
        return ZAR_E_DRIVER;
    }
    const int32_t result = CPlayStream::Query(query);
    if (result != ZAR_OK || query->Item == kNoItem) return result;
    // Where the item stands on the stream, not its own range.
    query->RangeEnd = query->Position + (query->RangeEnd - query->RangeStart);
    query->RangeStart = query->Position;
    return ZAR_OK;
}

int32_t CEffectStream::QueryByIndex(ZAR_STREAM_QUERY* query)
{
    // Checked before indexing, so a bad index never reaches m_entries.
    if (query->Index >= m_entries.size()) {
        FillStreamWide(query, m_entries);
        return ZAR_E_BAD_ARGUMENT;
    }
    // The index is turned into the item's handle so Query does the rest as for a query by item.
    query->Item = m_entries[query->Index].item->Handle();
    return Query(query);
}

int32_t CEffectStream::InsertItem(CEffectItem* item, uint32_t position)
{
    CPlayStream* current = nullptr;
    uint32_t currentPosition = 0;
    item->GetStreamPosition(&current, &currentPosition);
    // An item already on any stream, this one included, is refused before the busy flag is taken.
    if (current) return ZAR_E_ITEM_ON_STREAM;
    // Set before the remaining checks, so ShowFrame refuses to run while any list change is under
    // way.
    BusyScope busy(m_busy);
    // An empty list takes any array count; the first item placed in it sets the count every later
    // item must match.
    if (!m_entries.empty() && item->ArrayCount() != m_arrayCount) return ZAR_E_BAD_ARGUMENT;
    // A worker walks the list while a channel plays; growing it would move
    // the entries from under the worker's cursors.
    if (AnyChannelBusy(false)) return ZAR_E_DRIVER;
    const int32_t result = CPlayStream::InsertItem(item, position);
    if (result == ZAR_OK && m_entries.size() == 1) m_arrayCount = item->ArrayCount();
    return result;
}

bool CEffectStream::RemoveItem(CEffectItem* item)
{
    BusyScope busy(m_busy);
    // Unlike insertion, removal stops every channel's loader before asking whether a channel
    // plays.
    if (AnyChannelBusy(true) || !FindEntry(item)) return false;
    return CPlayStream::RemoveItem(item);
}

bool CEffectStream::RepositionItem(CEffectItem* item, uint32_t position)
{
    BusyScope busy(m_busy);
    if (AnyChannelBusy(true) || !FindEntry(item)) return false;
    // Taken off and put in again; a refused place puts it back where it was.
    return CPlayStream::RepositionItem(item, position) == 1;
}

const CPlayStream::Entry* CEffectStream::FindEntry(const CEffectItem* item) const
{
    // The lookup starts from the item's own record of its stream and position, then confirms the
    // pointer is really in this list.
    if (!item || m_entries.empty()) return nullptr;
    CPlayStream* stream = nullptr;
    uint32_t position = 0;
    item->GetStreamPosition(&stream, &position);
    if (stream != this) return nullptr;
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), position,
                                  [](const Entry& e, uint32_t p) { return e.position < p; });
    // Several entries can share a position in the search, so each one there is compared by
    // pointer.
    for (; found != m_entries.end() && found->position == position; ++found)
        if (found->item == item) return &*found;
    return nullptr;
}

bool CEffectStream::AnyChannelBusy(bool stopLoaders)
{
    bool busy = false;
    // No early exit: when asked, every channel's loader is stopped even after a busy one is seen.
    for (uint32_t channel = 0; channel < GetChannelCount(); ++channel) {
        if (stopLoaders) StopLoader(channel);
        if (IsChannelBusy(channel)) busy = true;
    }
    return busy;
}

const CPlayStream::Entry& CEffectStream::EntryInForce(uint32_t field) const
{
    auto after = std::upper_bound(m_entries.begin(), m_entries.end(), field,
                                  [](uint32_t f, const Entry& e) { return f < e.position; });
    // Needs a non-empty list. With entries at 0, 100 and 250, field 120 gives the entry at 100 and
    // field 300 the one at 250; a field before 0 would still give the first.
    return after == m_entries.begin() ? m_entries.front() : *(after - 1);
}

// ---- Node searches ----

CPosition CEffectStream::FindPosition(uint32_t frame, uint32_t arrayIndex, ZarNodeSearch search) const
{
    CPosition result;
    result.arrayIndex = arrayIndex;
    if (m_entries.empty()) return result;
    // Null when the item's list is shorter than arrayIndex.
    auto arrayOf = [arrayIndex](const Entry& e) { return ItemOf(e)->Array(arrayIndex); };
    auto firstNodeOf = [&](const Entry& e) {
        CNodeArrayBase* array = arrayOf(e);
        return array ? array->GetFirst() : nullptr;
    };

    // The last entry whose array has a node at or before the frame; entries
    // with nothing in this array are passed over.
    auto start = std::lower_bound(m_entries.begin(), m_entries.end(), frame,
                                  [](const Entry& e, uint32_t f) { return e.position < f; });
    // The first entry at or after the frame, clamped to the last one when every entry starts
    // before it; the walk back begins here.
    size_t index = std::min<size_t>(start - m_entries.begin(), m_entries.size() - 1);
    const Entry* inForce = nullptr;
    for (;; --index) {
        CGenNode* first = firstNodeOf(m_entries[index]);
        // The sum is taken in 64 bits so a late entry with a late node cannot wrap past the frame.
        if (first && uint64_t(m_entries[index].position) + first->Frame() <= frame) {
            inForce = &m_entries[index];
            break;
        }
        // Breaking at zero keeps the unsigned index from wrapping.
        if (index == 0) break;
    }
    // Sets the result to the first node of the first entry, from 'from' on, whose array has any
    // node; leaves it untouched when none has.
    auto firstNodeFrom = [&](size_t from) {
        for (size_t i = from; i < m_entries.size(); ++i)
            if (CGenNode* first = firstNodeOf(m_entries[i])) {
                result.entry = &m_entries[i];
                result.node = first;
                return;
            }
    };

    if (!inForce) {
        // The frame comes before every node.
        if (search == ZarNodeSearch::kInForceOrFirst || search == ZarNodeSearch::kNext) firstNodeFrom(0);
        return result;
    }
    CNodeArrayBase& array = *arrayOf(*inForce);
    const uint32_t relative = frame - inForce->position;
    result.entry = inForce;
    // Never null here: the entry was chosen because its first node lies at or before the frame.
    result.node = array.AtOrBefore(relative);
    switch (search) {
    case ZarNodeSearch::kInForceOrFirst:
    case ZarNodeSearch::kInForce:
        break;
    case ZarNodeSearch::kExact:
        if (result.node->Frame() != relative) result = CPosition{nullptr, nullptr, arrayIndex};
        break;
    case ZarNodeSearch::kNext:
        // With nodes at 10 and 40 and relative frame 25 this gives 40; at relative 50 there is
        // none, so the search moves to the following entries.
        if (CGenNode* next = array.LowerBound(relative)) {
            result.node = next;
        } else {
            CPosition last = result;  // after every node of this entry: the next entry's first, else this last
            result = CPosition{nullptr, nullptr, arrayIndex};
            firstNodeFrom(size_t(inForce - m_entries.data()) + 1);
            if (!result.node) result = CPosition{array.GetLast(), last.entry, arrayIndex};
        }
        break;
    }
    return result;
}

CGenNode* CEffectStream::NextNode(CPosition& position, bool* entryChanged) const
{
    *entryChanged = false;
    if (!position.entry || !position.node) return nullptr;
    // The cursor's item is taken to hold the array, as it does for any node the searches return.
    if (CGenNode* next = ItemOf(*position.entry)->Array(position.arrayIndex)->Next(position.node)) {
        position.node = next;
        return next;
    }
    // Following entries with no nodes in the array, or without the array, are passed over.
    for (size_t i = size_t(position.entry - m_entries.data()) + 1; i < m_entries.size(); ++i) {
        CNodeArrayBase* array = ItemOf(m_entries[i])->Array(position.arrayIndex);
        if (CGenNode* first = array ? array->GetFirst() : nullptr) {
            position.entry = &m_entries[i];
            position.node = first;
            *entryChanged = true;
            return first;
        }
    }
    // Past the last node both fields are cleared, so a further call returns null at once.
    position.entry = nullptr;
    position.node = nullptr;
    return nullptr;
}

ZAR_CUE_CURSORS CEffectStream::CueCursors(const ZAR_CUE_STREAMS& request, uint32_t arrayIndex) const
{
    const uint32_t in = uint32_t(request.In), out = uint32_t(request.Out);
    ZAR_CUE_CURSORS cursors{};
    // Bit 0 of the mode flags marks streams whose items answer NodeAtFrame for any field; the
    // others use the ordinary search.
    if (m_modeFlags & 1) {
        // Items hold a node for every field: the entry in force and its node there.
        auto at = [&](uint32_t field) {
            CPosition position;
            position.arrayIndex = arrayIndex;
            if (m_entries.empty()) return position;
            const Entry& entry = EntryInForce(field);
            // The entry is recorded only with a node, so a cursor is either both set or both null.
            position.node = ItemOf(entry)->NodeAtFrame(field, entry.position, arrayIndex);
            if (position.node) position.entry = &entry;
            return position;
        };
        cursors.end = at(out);
        cursors.in = at(in);
        cursors.start = at(request.Start);
    } else {
        const ZarNodeSearch search = ZarNodeSearch::kInForceOrFirst;
        // The out point is excluded, so the end cursor searches the field before it; an out point
        // of 0 searches field 0.
        cursors.end = FindPosition(out > 0 ? out - 1 : 0, arrayIndex, search);
        cursors.in = FindPosition(in, arrayIndex, search);
        cursors.start = FindPosition(request.Start, arrayIndex, search);
    }
    // Either branch can leave the start empty; the cursor is then taken again at the in point and
    // the fallback is marked.
    if (!cursors.start.node) {
        cursors.start = FindPosition(in, arrayIndex, ZarNodeSearch::kInForceOrFirst);
        cursors.startFellBack = true;
    }
    return cursors;
}

// ---- One frame at once, and the cue ----

int32_t CEffectStream::ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel)
{
    if (m_entries.empty()) return ZAR_OK;
    // Refused while the channel plays or a list change or cue holds the busy flag.
    if (IsChannelBusy(channel) || Busy()) return ZAR_E_DRIVER;
    uint32_t field = 0;
    switch (frame.fieldKind) {
    case ZAR_SHOW_BOTH_FIELDS:
    case ZAR_SHOW_FIRST_FIELD:
        // Fields are numbered frame x 2 + field: field 7 shown as a first field becomes 6, field 6
        // shown as a second field becomes 7.
        field = frame.field & ~1u;
        break;
    case ZAR_SHOW_SECOND_FIELD:
        field = frame.field | 1u;
        break;
    default:
        return ZAR_E_BAD_ARGUMENT;
    }
    // The channel is halted before any setting is written.
    HaltChannel(connection, channel);
    if (!(m_modeFlags & 1)) {
        for (uint32_t j = 0; j < m_arrayCount; ++j) {
            // Each array finds its own node in force, so different arrays may write nodes from
            // different items.
            const CPosition position = FindPosition(field, j, ZarNodeSearch::kInForce);
            if (!position.node) continue;
            ActivateEffectItem(position.Item(), connection, channel);
            const int32_t written = position.Item()->WriteImmediate(connection, frame, position.node, j, channel);
            // The first failing write ends the loop; arrays already written keep their new
            // settings.
            if (written != ZAR_OK) return written;
        }
        return ZAR_OK;
    }
    // With bit 0 set, the one entry in force at the field supplies every array.
    const Entry& entry = EntryInForce(field);
    CEffectItem* item = ItemOf(entry);
    ActivateEffectItem(item, connection, channel);
    for (uint32_t j = 0; j < m_arrayCount; ++j) {
        CGenNode* node = item->NodeAtFrame(field, entry.position, j);
        if (!node) continue;  // an item with nothing in this array
        const int32_t written = item->WriteImmediate(connection, frame, node, j, channel);
        if (written != ZAR_OK) return written;
    }
    return ZAR_OK;
}

int32_t CEffectStream::Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState,
                           uint32_t kind, uint32_t channel)
{
    if (m_entries.empty()) return ZAR_OK;
    if (IsChannelBusy(channel)) return ZAR_E_DRIVER;
    const uint32_t mode = request.Mode;
    if (mode != ZAR_CUE_MODE_NORMAL && mode != ZAR_CUE_MODE_FIRST_FRAME && mode != ZAR_CUE_MODE_VARI)
        return ZAR_E_BAD_ARGUMENT;

    // The first array with a node at the start: its item hands the channel over.
    const ZarNodeSearch search = kind == 1 ? ZarNodeSearch::kInForce : ZarNodeSearch::kInForceOrFirst;
    CPosition found;
    // Stops at the first array that has a node at the start.
    for (uint32_t j = 0; j < m_arrayCount && !found.node; ++j) found = FindPosition(request.Start, j, search);
    // Recorded before any check that follows, so a later failure still leaves this mode in place.
    m_mode = mode;

    if (mode != ZAR_CUE_MODE_FIRST_FRAME) {
        StopLoader(channel);
        // Shown before the busy scope is entered, since ShowFrame refuses while the busy flag is
        // set; its result is not checked.
        ShowFrame(connection, ZAR_EFFECT_FRAME{request.Start, ZAR_SHOW_BOTH_FIELDS}, channel);
        BusyScope busy(m_busy);
        // The loader is stopped again now that the busy flag is held.
        StopLoader(channel);
        if (found.node) {
            // Through the found item's cell, whatever item is current on the channel lets go
            // before the worker starts.
            DeactivateEffectItem(found.Item(), connection, channel);
            HaltChannel(connection, channel);
        }
        m_loop = (request.Flags & ZAR_CUE_FLAG_LOOP) != 0;
        return StartWorker(connection, request, channel);
    }

    BusyScope busy(m_busy);
    StopLoader(channel);
    m_loop = false;
    // In first-frame mode with no node at the start nothing is fed and the cue succeeds.
    if (!found.node) return ZAR_OK;
    DeactivateEffectItem(found.Item(), connection, channel);
    HaltChannel(connection, channel);
    HaltChannel(connection, channel);
    const uint64_t position = found.entry->position;
    // The hook runs only when the start lies inside the item's span [position, position + length),
    // computed in 64 bits.
    if (position <= request.Start && request.Start < position + found.Item()->Length())
        found.Item()->CueHook(cueState, channel);
    // The single pass runs on the calling thread instead of starting the worker.
    return RunOnce(connection, request, channel);
}

// ---- The stream-entry exports' body ----

int32_t PlyEffectStreamEntry(const ZAR_STREAM_ITEM& entry, ZarEffectKind kind, ZarStreamEntryOp op)
{
    CHandleRef<CEffectStream> stream(entry.Stream);
    CHandleRef<CEffectItem> item(entry.Item);
    // Both handles must resolve, the stream must be of the family's kind and must accept the
    // item's class.
    if (!stream || !item || stream->Kind() != kind || !stream->TakesItem(*item.Get())) return ZAR_E_BAD_HANDLE;
    switch (op) {
    case ZarStreamEntryOp::kInsert:
        return stream->InsertItem(item.Get(), entry.Position);
    case ZarStreamEntryOp::kRemove:
        return stream->RemoveItem(item.Get()) ? ZAR_OK : ZAR_E_DRIVER;
    case ZarStreamEntryOp::kReposition:
        return stream->RepositionItem(item.Get(), entry.Position) ? ZAR_OK : ZAR_E_DRIVER;
    }
    // Reached only for an operation value outside the three listed.
    return ZAR_E_BAD_ARGUMENT;
}
