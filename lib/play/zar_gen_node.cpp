// The node classes' board protocol: the node tables, their batches, and
// the channel's status as the board reports it.

#include "zar_gen_node.h"

#include <cstddef>
#include <cstring>

#include "include/zardll.h"
#include "include/zarkd.h"
#include "zar_channel_context.h"
#include "zar_connection.h"

namespace {

constexpr uint32_t kPlaying = 32;  // the channel group's state word while it plays
constexpr uint32_t kAudioFxSelect = 980;

// The byte offsets of a channel group's state, position and second words
// in the status block; false for a channel without them.
bool GroupWords(const ZAR_CHANNEL_CONTEXT& context, uint32_t* state, uint32_t* position, uint32_t* second)
{
    const uint32_t c = context.Channel();
    if (c == 0 || c == 1 || c == 10 || c == 20 || c == 30) {
        *state = 48, *position = 4, *second = 40;
    } else if (c == 21 || c == 31) {
        *state = 344, *position = 300, *second = 336;
    } else if (c == 100 || c == 110) {
        *state = 424, *position = 380, *second = 416;
    } else if (c >= 120 && c <= 147 && c % 10 <= 7) {
        // The audio tracks report in their own group once the board says so.
        const bool own = context.StatusWord(kAudioFxSelect) & 1;
        *state = own ? 948 : 424, *position = own ? 904 : 380, *second = own ? 940 : 416;
    } else if (c == 200 || c == 201) {
        *state = 616, *position = 572, *second = 608;
    } else if (c >= 300 && c <= 304) {
        *state = 696, *position = 652, *second = 688;
    } else if (c >= 400 && c <= 404) {
        *state = 788, *position = 744, *second = 780;
    } else if (c == 500 || c == 501) {
        *state = 868, *position = 824, *second = 860;
    } else {
        return false;
    }
    return true;
}

uint32_t BoardOf(const CBoardConnection* connection) { return connection ? connection->m_board : ZAR_DLL_MAX_BOARDS; }

}  // namespace

// ---- The node tables ----

uint8_t* CNodeClass::Table(uint32_t board, uint32_t channel) const
{
    if (board >= ZAR_DLL_MAX_BOARDS || channel >= m_channelsPerBoard) return nullptr;
    std::lock_guard<std::mutex> hold(m_makeLock);
    if (!m_tables) m_tables.reset(new std::unique_ptr<uint8_t[]>[ZAR_DLL_MAX_BOARDS * m_channelsPerBoard]);
    auto& table = m_tables[board * m_channelsPerBoard + channel];
    if (!table) table.reset(new uint8_t[kSlots * m_entryBytes]());
    return table.get();
}

const uint8_t* CNodeClass::Entry(uint32_t board, uint32_t channel, uint32_t index) const
{
    const uint8_t* table = Table(board, channel);
    return table && index < kSlots ? table + index * m_entryBytes : nullptr;
}

// ---- The board protocol ----

void CGenNode::ResetChannel(CBoardConnection* connection, uint32_t channel) const
{
    const CNodeClass* cls = NodeClass();
    if (!cls || !connection) return;
    ZAR_CHANNEL_CONTEXT context(connection, cls->BoardChannel(channel));
    context.ResetChannel();  // a refused reset leaves the channel as it was; the feed goes on
}

uint32_t CGenNode::GetQueuedCount(CBoardConnection* connection, uint32_t channel) const
{
    const CNodeClass* cls = NodeClass();
    if (!cls || !connection) return 0;
    ZAR_CHANNEL_CONTEXT context(connection, cls->BoardChannel(channel));
    if (!context.QueryStatus()) return 0;
    // Entries written less entries consumed. The counters run on and wrap,
    // so their difference is taken modulo 2^32; a consumed count ahead of
    // the written one (a channel reset between the two reads) is an empty
    // queue, not four billion entries that would stop all feeding.
    const int32_t queued = int32_t(context.StatusWord(offsetof(ZAR_CHANNEL_STATUS, Queue)) -
                                   context.StatusWord(offsetof(ZAR_CHANNEL_STATUS, Queue) + 8));
    return queued > 0 ? uint32_t(queued) : 0;
}

uint32_t CGenNode::GetFreeSlots(CBoardConnection* connection, uint32_t channel) const
{
    const uint32_t queued = GetQueuedCount(connection, channel);
    const uint32_t free = queued < CNodeClass::kSlots ? CNodeClass::kSlots - queued : 0;
    const uint32_t reserve = SlotReserve();
    return free > reserve ? free - reserve : 0;
}

void CGenNode::WriteSlot(CBoardConnection* connection, uint32_t index, uint32_t frame, bool last,
                         uint8_t fieldFlags, uint32_t channel, uint8_t slotFlag) const
{
    const CNodeClass* cls = NodeClass();
    uint8_t* table = cls ? cls->Table(BoardOf(connection), channel) : nullptr;
    if (!table || index >= CNodeClass::kSlots) return;
    uint8_t* entry = table + index * cls->EntryBytes();
    ZAR_NODE_RECORD head{};
    head.Length = uint8_t(cls->EntryBytes());
    head.Pass = fieldFlags;
    head.TimingKind = slotFlag;
    head.Flags = last ? ZAR_NODE_HOLD : 0;  // the last node holds its setting
    head.Field = frame;
    std::memcpy(entry, &head, sizeof head);
    std::memset(entry + sizeof head, 0, cls->EntryBytes() - sizeof head);
    if (PayloadSize() <= cls->EntryBytes() - sizeof head) WritePayload(entry + sizeof head);
}

void CGenNode::SubmitSlots(CBoardConnection* connection, uint32_t count, uint32_t channel) const
{
    const CNodeClass* cls = NodeClass();
    uint8_t* table = cls && connection ? cls->Table(connection->m_board, channel) : nullptr;
    if (!table) return;
    ZAR_NODE_SUBMIT submit{cls->BoardChannel(channel), count, uint32_t(reinterpret_cast<uintptr_t>(table))};
    DWORD returned = 0;
    // A refused batch leaves the channel with what it had; the drain ends the play.
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_PLY_NODE_INSERT, nullptr, 0, &submit, sizeof submit, &returned,
                      nullptr);
}

bool CGenNode::TestChannelState(CBoardConnection* connection, uint32_t channel) const
{
    const CNodeClass* cls = NodeClass();
    if (!cls || !connection) return false;
    ZAR_CHANNEL_CONTEXT context(connection, cls->BoardChannel(channel));
    uint32_t state, position, second;
    // The audio tracks' group follows a word of the status: read it first.
    if (!context.QueryStatus() || !GroupWords(context, &state, &position, &second)) return false;
    return context.StatusWord(state) == kPlaying;
}

uint32_t CGenNode::GetChannelPosition(CBoardConnection* connection, uint32_t channel, uint32_t* second) const
{
    const CNodeClass* cls = NodeClass();
    if (!cls || !connection) return 0xFFFFFFFF;
    ZAR_CHANNEL_CONTEXT context(connection, cls->BoardChannel(channel));
    uint32_t state, position, secondWord;
    context.QueryStatus();  // a failed query leaves the block as sent: its words read 0
    if (!GroupWords(context, &state, &position, &secondWord)) return 0xFFFFFFFF;
    if (second) *second = context.StatusWord(secondWord);
    return context.StatusWord(position);
}
