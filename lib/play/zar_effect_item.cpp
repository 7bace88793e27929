// Effect items: the sub-range copy of the node arrays, the node in force at
// a frame and the activation of items on a channel.

#include "zar_effect_item.h"

#include <algorithm>

int32_t CEffectItem::BuildSubRange(ZAR_ITEM_RANGE range, CPlayItem** newItem)
{
    if (!newItem || range.start >= range.end) return ZAR_E_BAD_ARGUMENT;
    *newItem = nullptr;
    CEffectItem* part = CreateEmpty();
    if (part->ArrayCount() != ArrayCount()) {  // a class whose empty item is not shaped like its items
        part->Release();
        return ZAR_E_DRIVER;
    }
    part->m_length = 0;
    const uint32_t first = range.start;
    for (uint32_t j = 0; j < ArrayCount(); ++j) {
        CNodeArrayBase& source = *m_arrays[j];
        CNodeArrayBase& target = *part->m_arrays[j];
        target.Clear();
        uint32_t length = 0;
        CGenNode* from = FindNode(first, source);
        CGenNode* to = FindNode(range.end, source);
        // The setting in force at the range's start, unless a node starts there.
        if (from == to || GetNodeFrame(*from) != first) {
            if (CGenNode* before = source.Prev(from)) {
                SetNodeFrame(*target.Append(*before), 0);
                length = 1;
            }
        }
        for (CGenNode* node = from; node != to; node = source.Next(node)) {
            const uint32_t frame = GetNodeFrame(*node) - first;
            SetNodeFrame(*target.Append(*node), frame);
            length = frame + 1;
        }
        part->m_length = std::max(part->m_length, length);
    }
    part->Rebase(first);
    part->m_length = std::max(part->m_length, range.end - first);
    *newItem = part;
    return ZAR_OK;
}

CGenNode* CEffectItem::NodeAtFrame(uint32_t frame, uint32_t entryPosition, uint32_t arrayIndex) const
{
    CNodeArrayBase* array = Array(arrayIndex);
    if (!array) return nullptr;
    if (frame <= entryPosition) return array->GetFirst();
    // By position, never by node count: the arrays are sparse.
    return array->AtOrBefore(frame - entryPosition);
}

CEffectItem** CEffectItem::ActiveCell(CBoardConnection*, uint32_t)
{
    m_activeCell = nullptr;
    return &m_activeCell;
}

void ActivateEffectItem(CEffectItem* item, CBoardConnection* connection, uint32_t channel)
{
    item->LockActiveCells();
    CEffectItem** cell = item->ActiveCell(connection, channel);
    CEffectItem* previous = *cell;
    if (previous != item) {
        item->TakeOver(connection, channel, previous);
        if (previous) previous->ReleaseChannel(connection, channel, item);
    }
    *cell = item;
    item->UnlockActiveCells();
}

void DeactivateEffectItem(CEffectItem* item, CBoardConnection* connection, uint32_t channel)
{
    item->LockActiveCells();
    CEffectItem** cell = item->ActiveCell(connection, channel);
    if (*cell) (*cell)->ReleaseChannel(connection, channel, item);
    *cell = nullptr;
    item->UnlockActiveCells();
}
