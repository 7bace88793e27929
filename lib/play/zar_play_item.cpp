// Items and streams: the sorted entry array with its whole-frame rule, and
// the bodies of the generic query exports.

#include "zar_play_item.h"

#include <algorithm>

namespace {

// Clears the parity bit, so fields 6 and 7 both map to frame 6; entries are compared on these
// whole frames.
uint32_t Frame(uint32_t field) { return field & ~1u; }

bool Accessible(void* record, size_t bytes)
{
    // A null record, or one the process cannot both read and write, counts as not accessible.
    return record && !IsBadReadPtr(record, bytes) && !IsBadWritePtr(record, bytes);
}

}  // namespace

CPlayStream::~CPlayStream()
{
    // An item the application still holds must not point at a dead stream.
    for (Entry& e : m_entries) {
        // The item is detached before its reference is released, so its stream pointer is cleared
        // while this stream still holds it.
        e.item->DetachFromStream();
        e.item->Release();
    }
}

int32_t CPlayStream::SetModeFlags(uint32_t flags)
{
    // Only 0 and 1 are accepted; any other value leaves the flags unchanged.
    if (flags > 1) return ZAR_E_BAD_ARGUMENT;
    m_modeFlags = flags;
    return ZAR_OK;
}

int32_t CPlayStream::InsertItem(CPlayItem* item, uint32_t position)
{
    CPlayStream* current = nullptr;
    uint32_t currentPosition = 0;
    item->GetStreamPosition(&current, &currentPosition);
    if (current) return ZAR_E_ITEM_ON_STREAM;
    if (!TakesItem(*item)) return -1;  // an item of a class the stream does not play
    // An item whose end (its position plus its length) lies past the last
    // field of the time line has no end to order it by, nor one a query
    // could report.
    if (uint64_t(position) + item->Length() > 0xFFFFFFFFu) return -1;

    // The first entry that ends after the new item's first frame.
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), position, [](const Entry& e, uint32_t p) {
        // Entries whose end frame lies at or before the new item's start frame come first. For
        // example, an entry at field 10 with length 4 ends at field 14 (frame 14), and a new item
        // at field 15 (frame 14) passes it.
        return Frame(EntryEnd(e.position, e.item->Length())) <= Frame(p);
    });
    // Only the found entry can overlap from the right. The insert fails when the new end frame
    // lies past that entry's start frame. A new item at 14 with length 4 ends at 18, so an entry
    // at 18 still leaves room.
    if (found != m_entries.end() && Frame(EntryEnd(position, item->Length())) > Frame(found->position)) return -1;

    // Growing the vector invalidates its iterators, so found is rebuilt from its saved index.
    if (m_entries.size() == m_entries.capacity()) {
        size_t index = found - m_entries.begin();
        m_entries.reserve(m_entries.size() + kGrowth);
        found = m_entries.begin() + index;
    }
    // This reference belongs to the entry; RemoveItem and the destructor release it.
    item->Reference();
    item->AttachToStream(this, position);
    m_entries.insert(found, Entry{position, item});
    return ZAR_OK;
}

bool CPlayStream::Fits(const CPlayItem* item, uint32_t position, uint32_t length) const
{
    if (uint64_t(position) + length > 0xFFFFFFFFu) return false;
    const uint32_t first = Frame(position), end = Frame(EntryEnd(position, length));
    for (const Entry& e : m_entries) {
        if (e.item == item) continue;
        // Two half-open frame ranges overlap when each starts before the other ends. 'item' itself
        // is skipped, so a length change is not checked against its own current entry.
        if (first < Frame(EntryEnd(e.position, e.item->Length())) && Frame(e.position) < end) return false;
    }
    return true;
}

bool CPlayStream::RemoveItem(CPlayItem* item)
{
    CPlayStream* stream = nullptr;
    uint32_t position = 0;
    item->GetStreamPosition(&stream, &position);
    if (stream != this) return false;
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), position,
                                  [](const Entry& e, uint32_t p) { return e.position < p; });
    if (found == m_entries.end() || found->position != position || found->item != item) return false;
    m_entries.erase(found);
    item->DetachFromStream();
    item->Release();
    return true;
}

int32_t CPlayStream::RepositionItem(CPlayItem* item, uint32_t newPosition)
{
    CPlayStream* stream = nullptr;
    uint32_t oldPosition = 0;
    item->GetStreamPosition(&stream, &oldPosition);
    if (stream != this) return 0;
    item->Reference();  // the entry's reference goes with the removal; keep the item meanwhile
    RemoveItem(item);
    int32_t moved = 1;
    // When the new place is refused, the item goes back to its old position, which the removal
    // just freed.
    if (InsertItem(item, newPosition) != ZAR_OK) {
        InsertItem(item, oldPosition);
        moved = 0;
    }
    item->Release();
    return moved;
}

int32_t CPlayStream::Query(ZAR_STREAM_QUERY* query)
{
    // An item of 0 is treated like 0xFFFFFFFF, so only the stream-wide fields are filled.
    if (query->Item == 0) query->Item = 0xFFFFFFFF;
    query->Count = static_cast<uint32_t>(m_entries.size());
    if (m_entries.empty()) {
        query->First = 0;
        query->End = 0;
    } else {
        query->First = m_entries.front().position;
        // End is the raw sum of the last entry's position and length, not its EntryEnd.
        query->End = m_entries.back().position + m_entries.back().item->Length();
    }
    if (query->Item == 0xFFFFFFFF) return ZAR_OK;

    CHandleRef<CPlayItem> item(query->Item);
    if (!item || !TakesItem(*item.Get())) return ZAR_E_BAD_HANDLE;
    CPlayStream* stream = nullptr;
    item->GetStreamPosition(&stream, &query->Position);
    if (stream != this) return ZAR_E_BAD_HANDLE;
    ZAR_ITEM_RANGE range = item->GetRange();
    query->RangeStart = range.start;
    query->RangeEnd = range.end;
    return ZAR_OK;
}

int32_t CPlayStream::QueryByIndex(ZAR_STREAM_QUERY* query)
{
    // An index past the last entry returns -1 and leaves the query untouched.
    if (query->Index >= m_entries.size()) return -1;
    query->Item = m_entries[query->Index].item->Handle();
    return Query(query);
}

int32_t PlyItemQuery(ZAR_ITEM_QUERY* query)
{
    if (!Accessible(query, sizeof *query)) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CPlayItem> item(query->Item);
    if (!item) return ZAR_E_BAD_HANDLE;
    if (query->NameBuffer != 0) {
        const std::u16string& name = item->Name();
        // The first call only measures the ANSI name with its terminator, so the write check
        // covers every byte the second call stores.
        int bytes = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        auto* buffer = reinterpret_cast<char*>(static_cast<uintptr_t>(query->NameBuffer));
        if (bytes <= 0 || IsBadWritePtr(buffer, bytes)) return ZAR_E_DRIVER;
        WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, buffer, bytes, nullptr, nullptr);
    }
    query->Type = item->GetType();
    // Length is counted in fields and the query reports frames, so an odd length rounds down.
    query->Frames = item->Length() / 2;
    query->References = static_cast<uint32_t>(item->References());
    return ZAR_OK;
}

int32_t PlyStreamQuery(ZAR_STREAM_QUERY* query, bool byIndex)
{
    if (!Accessible(query, sizeof *query)) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CPlayStream> stream(query->Stream);
    if (!stream) return ZAR_E_BAD_HANDLE;
    return byIndex ? stream->QueryByIndex(query) : stream->Query(query);
}

int32_t PlyIsStreamEmpty(uint32_t handle)
{
    CHandleRef<CPlayStream> stream(handle);
    // A handle that resolves to no stream counts as empty.
    return !stream || stream->IsEmpty() ? 1 : 0;
}

int32_t PlyGetStreamModeFlags(uint32_t handle, uint32_t* flags)
{
    if (!flags || IsBadWritePtr(flags, sizeof *flags)) return ZAR_E_BAD_ARGUMENT;
    CHandleRef<CPlayStream> stream(handle);
    if (!stream) return ZAR_E_BAD_HANDLE;
    *flags = stream->ModeFlags();
    return ZAR_OK;
}

int32_t PlySetStreamModeFlags(uint32_t handle, uint32_t flags)
{
    CHandleRef<CPlayStream> stream(handle);
    if (!stream) return ZAR_E_BAD_HANDLE;
    return stream->SetModeFlags(flags);
}

int32_t PlySetStreamProperties(void* record)
{
    // Only checks that the record can be read and written; nothing in it is used.
    return Accessible(record, sizeof(ZAR_STREAM_ITEM)) ? ZAR_OK : ZAR_E_BAD_ARGUMENT;
}
