// The DVE move builders' node stores.

#include "zar_dve_move_nodes.h"

#include <cstring>

#include "lib/core/zar_connection.h"
#include "zar_dve_position_nodes.h"
#include "zar_dve_settings.h"

namespace dvemove {

CaptureScope::CaptureScope()
{
    // The lock is taken before the flag is read, so the saved value and the change happen under
    // one lock; the destructor restores them in reverse order and unlocks last.
    dve::Lock();
    m_wasCapturing = dve::Capturing();
    dve::SetCapture(true);
}

CaptureScope::~CaptureScope()
{
    dve::SetFieldParity(0);
    dve::SetCapture(m_wasCapturing);
    dve::Unlock();
}

// A connection without a shared record counts as NTSC.
bool IsPal(const CBoardConnection& c) { return c.m_pShared && c.m_pShared->Standard == 625; }

void StoreUs(CDveMoveNodes& move, CBoardConnection& c, uint32_t field)
{
    // Key, border, pixel-effect and freeze register records, end to end.
    uint32_t words[27];
    // 27 words (108 bytes) are copied from the shared key record.
    std::memcpy(words, c.m_pShared->DveKeyRecord, sizeof words);
    CDveUsNode node;
    node.Load(field, words);
    move.us.SetOrInsert(node);
}

void StorePx(CDveMoveNodes& move, CBoardConnection& c, uint32_t field)
{
    DvePositionNode half;
    half.LoadFromRecord(field, dve::PerspectiveRecord(c.m_board));
    CDvePxNode node;
    node.Load(field, half.words);
    move.px.SetOrInsert(node);
}

void StoreWp(CDveMoveNodes& move, CBoardConnection& c, uint32_t field)
{
    // Warp and cropping register records: 19 words, a u16 and a u8.
    uint8_t bytes[CDveWpNode::kPayload];
    std::memcpy(bytes, c.m_pShared->DveWarpRecord, sizeof bytes);
    uint32_t words[19];
    std::memcpy(words, bytes, sizeof words);
    CDveWpNode node;
    // Bytes 76 … 78 are packed little-endian into one value: 0x34, 0x12 and 0x05 give 0x051234.
    node.Load(field, words, bytes[76] | bytes[77] << 8 | bytes[78] << 16);
    move.wp.SetOrInsert(node);
}

void StoreDs(CDveMoveNodes& move, CBoardConnection& c, uint32_t field)
{
    uint32_t words[6];
    std::memcpy(words, c.m_pShared->DveTrailShadowRecord, sizeof words);
    CDveDsNode node;
    node.Load(field, words);
    move.ds.SetOrInsert(node);
}

void ClosePositionList(CDveMoveNodes& move, bool pal)
{
    CDvePxNode* last = move.px.GetLast();
    if (!last) return;
    const uint32_t p = last->Frame();
    // A last node at field 10 gets a partner at 11 carrying the other parity's words.
    if (p % 2 == 0) {
        CDvePxNode next;
        next.ConvertParity(pal, *last);
        next.Load(p + 1);
        move.px.SetOrInsert(next);
        return;
    }
    const CDvePxNode* before = move.px.Prev(last);
    if (before) {
        const CDvePxNode from = *before;
        last->ConvertParity(pal, from);
    }
}

bool ReadName(uint32_t address, std::string& name)
{
    const char* text = reinterpret_cast<const char*>(uintptr_t(address));
    if (IsBadStringPtrA(text, MAX_PATH)) return false;
    // strnlen caps the copy at MAX_PATH, so a text with no terminator within that span is cut
    // there.
    name.assign(text, strnlen(text, MAX_PATH));
    return true;
}

}  // namespace dvemove
