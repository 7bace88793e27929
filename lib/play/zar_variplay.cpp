// CVariPlay: the node ring of vari-speed play and the block shared with the
// board driver.
//
// The ring's valid nodes run from the tail up to the head; their field
// data lies in the same order in the board-memory ring of 7,936 sectors.
// The library writes a node only outside that range and then moves the end
// over it; the driver moves the current node inside it and gives an end up
// when asked to make room.

#include "zar_variplay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "include/zarkd_jpeg.h"
#include "zar_audio_server.h"
#include "zar_clip_stream.h"
#include "zar_connection.h"
#include "zar_engine.h"
#include "zar_field_thread.h"
#include "zar_transport_audio.h"

namespace {

constexpr uint32_t kEmpty = ZAR_VARIPLAY_EMPTY;
constexpr uint32_t kEntries = ZAR_VARIPLAY_ENTRIES;
// Both offsets are byte offsets plus 4, used as indexes into the channel status that StatusWord
// reads.
constexpr uint32_t kRingOffsetWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, SdramHead);  // 184
constexpr uint32_t kDisplayedWord = 4 + offsetof(ZAR_VIDEO_CHANNEL_STATE, DisplayedPosition);  // 20
// WaitStopped gives the unit about one second to stop: at most 100 status reads, 10 ms apart.
constexpr uint32_t kStopReads = 100;
constexpr DWORD kStopPollMs = 10;
// Audio step factor numerators: fields x 2^20 a second.
constexpr int64_t kAudioFactor525 = 62851708;
// 625 lines gives 50 fields a second times 2^20. 525 lines gives 60000/1001 fields a second times
// 2^20, truncated. At 48,000 Hz the constructor turns these into factors of 1092 and 1309.
constexpr int64_t kAudioFactor625 = 52428800;

uint32_t Next(uint32_t i) { return (i + 1) % kEntries; }
uint32_t Previous(uint32_t i) { return (i + kEntries - 1) % kEntries; }
// Maps any signed sector onto the ring [0, 7936). For example, Wrap(-10) = 7926 and Wrap(8000) =
// 64.
uint32_t Wrap(int64_t sector)
{
    const int64_t r = sector % kVariRingSectors;
    return uint32_t(r < 0 ? r + kVariRingSectors : r);
}

// A null connection, or one without a shared block, counts as 525 lines.
bool IsPal(const CBoardConnection* c) { return c && c->m_pShared && c->m_pShared->Standard == 625; }

}  // namespace

// 524288 is 2^19, and adding 0.5 before the truncation rounds half up. So 1.0 gives 0x80000, and
// -0.5 gives 0x80000000 | 0x40000.
uint32_t VariSpeedWord(double speed)
{
    const double magnitude = std::fabs(speed) * 524288.0 + 0.5;
    const uint32_t word = uint32_t(uint64_t(magnitude) & 0x7FFFFFFF);
    return (speed < 0 ? 0x80000000u : 0) | word;
}

ZAR_VARI_LIMITS VariLimits(double speed)
{
    // In tenths, so that 1.0 gives exactly 6,348 and 24 (0.3 has no exact double).
    const double x = std::min(std::fabs(speed), 1.0);
    // Speeds above 1 count as 1. Speed 0 gives 3968 sectors and 15 nodes; 0.5 gives 5158 sectors
    // and 19 nodes (19.5 truncated).
    return {uint32_t((kVariRingSectors * 5.0 + kVariRingSectors * 3.0 * x) / 10.0), uint32_t((150.0 + 90.0 * x) / 10.0)};
}

uint32_t VariBatchLimit(uint32_t preference)
{
    // The preference is clamped to 1-40, and 4/3 of it is then truncated: 1 gives 1, 3 gives 4 and
    // 40 gives 53.
    return uint32_t(4 * std::clamp<uint32_t>(preference, 1, 40) / 3.0);
}

CVariPlay::CVariPlay(CBoardConnection* connection, CClipStream* stream, uint32_t index)
    : m_connection(connection), m_stream(stream), m_context(connection, index == 0 ? 20 : 30), m_index(index)
{
    // If the allocation fails, the object stays unusable: Valid() is false, Init() refuses and
    // every other setup step is skipped.
    m_block = static_cast<ZAR_VARIPLAY_BLOCK*>(
        VirtualAlloc(nullptr, sizeof(ZAR_VARIPLAY_BLOCK), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!m_block) return;
    std::memset(m_block, 0, sizeof *m_block);
    ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    c.Current = c.Head = c.Tail = kEmpty;
    m_context.ResetChannel();
    m_context.QueryStatus();
    CAudioServer* audio = connection ? ZarAudioServer(connection->m_board) : nullptr;
    if (audio && audio->FollowsVariPlay(index)) {
        c.AudioFollows = 1;
        // A rate of 0 counts as 48,000 Hz.
        const int64_t rate = audio->Rate() ? audio->Rate() : 48000;
        c.AudioFactor = (IsPal(connection) ? kAudioFactor625 : kAudioFactor525) / rate;
    }
    // The position is locked only when the audio does not follow the stream.
    c.PositionLocked = c.AudioFollows ? 0 : 1;
}

CVariPlay::~CVariPlay()
{
    // The driver is told to close before the block is freed, because the driver still uses the
    // block while the unit is initialised.
    if (m_initialised) Close();
    if (m_block) VirtualFree(m_block, 0, MEM_RELEASE);
}

int CVariPlay::PrepareChannel()
{
    uint32_t state = 0;
    m_context.StateWord(&state);
    // A channel in state 0 or already holding is left as it is. Any other state gets the JPEG init
    // command, and only a failed init returns 0.
    if (state == 0 || state == uint32_t(ZAR_VIDEO_HOLD)) return 1;
    if (!m_context.IssueJpegCommand(ZAR_JPEG_CMD_INIT)) return 0;
    m_context.QueryStatus();
    return 1;
}

int CVariPlay::Init()
{
    if (m_initialised || !m_block) return 0;
    // The driver receives the unit index together with the block's address.
    uint32_t io[2] = {m_index, uint32_t(reinterpret_cast<uintptr_t>(m_block))};
    m_initialised = SendBoard(m_connection, IOCTL_ZAR_VARIPLAY_INIT, io, sizeof io);
    return m_initialised ? 1 : 0;
}

int CVariPlay::Close()
{
    if (!m_initialised) return 0;
    uint32_t unit = m_index;
    // Returns 1 even when the driver refuses the close. m_initialised then stays set.
    if (SendBoard(m_connection, IOCTL_ZAR_VARIPLAY_CLOSE, &unit, sizeof unit)) m_initialised = false;
    return 1;
}

uint32_t CVariPlay::HeadEnd() const
{
    const ZAR_VARIPLAY_ENTRY& head = m_block->Entry[m_block->Control.Head % kEntries];
    // For example, a head node at sector 7900 with a size of 100 ends at Wrap(8000) = 64.
    return Wrap(int64_t(head.Address) + head.Size);
}

uint32_t CVariPlay::Free() const
{
    // The tail's start minus the head's end, wrapped. For example, a tail at 100 with the head
    // ending at 7900 gives -7800 + 7936 = 136 free sectors. When the two are equal, the result is
    // 0.
    const int64_t free = int64_t(m_block->Entry[m_block->Control.Tail % kEntries].Address) - HeadEnd();
    return uint32_t(free < 0 ? free + kVariRingSectors : free);
}

bool CVariPlay::Invalidate(bool head)
{
    uint32_t io[4] = {m_index, head ? 1u : 0u, head ? 0u : 1u, 0};
    // The last word is filled in by the driver. The invalidation counts only when both the request
    // succeeds and that word is nonzero.
    return SendBoard(m_connection, IOCTL_ZAR_VARIPLAY_INVALIDATE_NODE, io, sizeof io) && io[3] != 0;
}

bool CVariPlay::WriteNode(uint32_t node, const ZAR_VARI_FIELD& field, uint32_t offset)
{
    // The field data is loaded into board memory before the entry is touched, so a failed load
    // leaves the node as it was.
    if (m_stream->FieldToBoard(field.position, m_index, offset) != ZAR_OK) return false;
    ZAR_VARIPLAY_ENTRY& e = m_block->Entry[node % kEntries];
    // The mark bit comes from the edge flag alone; any such bit in the request word is dropped.
    e.Flags = (field.word & ~ZAR_VARIPLAY_MARK) | (field.edge ? ZAR_VARIPLAY_MARK : 0);
    e.Field = field.position;
    e.Address = offset;
    e.Size = field.sectors;
    return true;
}

// A node whose field did not load is not taken into the ring: the ends stay
// where they were, so the board never shows a node that was not written.
int CVariPlay::AppendForward(const ZAR_VARI_FIELD& field)
{
    ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Head == kEmpty) {
        // The first node goes at the ring offset the channel's status reports, reduced modulo the
        // ring size.
        const uint32_t offset = m_context.StatusWord(kRingOffsetWord) % kVariRingSectors;
        if (!WriteNode(0, field, offset)) return 0;
        c.Head = c.Tail = 0;
        return 1;
    }
    int64_t missing = int64_t(field.sectors) - Free();
    // Frees the oldest nodes until the field fits, re-reading c.Tail on each pass because the
    // driver moves it in the shared block. For example, a 300-sector field with 120 sectors free
    // is 180 short; dropping tail nodes of 100 and then 90 sectors leaves it 10 over, so the loop
    // stops.
    while (missing > 0) {
        missing -= m_block->Entry[c.Tail % kEntries].Size;
        if (!Invalidate(false)) return 0;
    }
    const uint32_t node = Next(c.Head);
    if (!WriteNode(node, field, HeadEnd())) return 0;
    c.Head = node;
    return 1;
}

int CVariPlay::AppendBackward(const ZAR_VARI_FIELD& field)
{
    ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Head == kEmpty) {
        const uint32_t offset = m_context.StatusWord(kRingOffsetWord) % kVariRingSectors;
        if (!WriteNode(0, field, offset)) return 0;
        c.Head = c.Tail = 0;
        return 1;
    }
    int64_t missing = int64_t(field.sectors) - Free();
    while (missing > 0) {
        missing -= m_block->Entry[c.Head % kEntries].Size;
        if (!Invalidate(true)) return 0;
    }
    const uint32_t node = Previous(c.Tail);
    // The field's data ends where the tail's data starts. For example, a tail at 50 with a
    // 100-sector field places the field at Wrap(-50) = 7886.
    const uint32_t offset = Wrap(int64_t(m_block->Entry[c.Tail % kEntries].Address) - field.sectors);
    if (!WriteNode(node, field, offset)) return 0;
    c.Tail = node;
    return 1;
}

int CVariPlay::Display(uint32_t node)
{
    uint32_t io[2] = {m_index, node};
    // A display the driver refused set nothing: there is nothing to hold.
    if (!SendBoard(m_connection, IOCTL_ZAR_VARIPLAY_DISPLAY_NODE, io, sizeof io)) return 0;
    uint32_t state = 0;
    if (!m_context.QueryStatus() || !m_context.StateWord(&state)) return 0;
    // A stopped or playing channel shows the entry once it holds; so does
    // one still in error (its codec failed again after the display's reset),
    // since the hold command takes it out of the error first. A holding
    // channel already shows it.
    const bool hold = state == uint32_t(ZAR_VIDEO_STOPPED) || state == uint32_t(ZAR_VIDEO_PLAY) || int32_t(state) < 0;
    if (hold && !m_context.IssueJpegCommand(ZAR_JPEG_CMD_HOLD)) return 0;
    return 1;
}

uint32_t CVariPlay::NodesAhead() const
{
    const ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Current == kEmpty || c.Head == kEmpty) return 0;
    // Counts the current and head nodes inclusively, across the wrap. For example, current 8190
    // and head 2 give (2 - 8190 + 8192) % 8192 + 1 = 5.
    return (c.Head - c.Current + kEntries) % kEntries + 1;
}

uint32_t CVariPlay::NodesBehind() const
{
    const ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Current == kEmpty || c.Tail == kEmpty) return 0;
    return (c.Current - c.Tail + kEntries) % kEntries + 1;
}

uint32_t CVariPlay::UnitsAhead() const
{
    const ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Current == kEmpty || c.Head == kEmpty) return 0;
    // The sectors from the start of the current node's data to the end of the head's data.
    return uint32_t(Wrap(int64_t(HeadEnd()) - m_block->Entry[c.Current % kEntries].Address));
}

uint32_t CVariPlay::UnitsBehind() const
{
    const ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    if (c.Current == kEmpty || c.Tail == kEmpty) return 0;
    const ZAR_VARIPLAY_ENTRY& current = m_block->Entry[c.Current % kEntries];
    // The sectors from the start of the tail's data to the end of the current node's data.
    return uint32_t(Wrap(int64_t(current.Address) + current.Size - m_block->Entry[c.Tail % kEntries].Address));
}

uint32_t CVariPlay::GetCurrentPosition()
{
    const uint32_t current = m_block->Control.Current;
    // While no node is current, the position shown is read from the board's status instead.
    if (current != kEmpty) return m_block->Entry[current % kEntries].Field;
    m_context.QueryStatus();
    return m_context.StatusWord(kDisplayedWord);
}

int32_t CVariPlay::SetSpeed(const ZAR_VARIPLAY_SPEED& r)
{
    std::lock_guard<std::mutex> guard(m_speedLock);
    ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    // When the audio follows the stream, the speed and ramp time go to the audio server, and the
    // block's speed word is left unchanged. The ramp time is used only on that path.
    if (c.AudioFollows) TransportAudio().SetSpeed(m_connection->m_board, r.Speed, r.Time);
    else c.Speed = VariSpeedWord(r.Speed);
    m_speed = r.Speed;
    // The vertical filter is written only after ResetEffects ran with half set, because only then
    // do images 2 and 3 hold the level-B setup.
    if (m_dveReset && m_half) {
        // Byte 1 of word 9: the vertical filter of the two level-B images.
        for (uint32_t image : {2u, 3u}) c.DveImage[image][9] = (c.DveImage[image][9] & ~0xFF00u) | uint32_t(r.VerticalFilter) << 8;
    }
    c.DisplayMode = r.DisplayMode;
    return ZAR_OK;
}

int32_t CVariPlay::GetSpeed(ZAR_VARIPLAY_SPEED* r) const
{
    std::lock_guard<std::mutex> guard(m_speedLock);
    const ZAR_VARIPLAY_CONTROL& c = m_block->Control;
    r->Speed = m_speed;
    // The ramp time always reads back as 0. VerticalFilter keeps the caller's value unless the
    // half-mode DVE reset is in effect.
    r->Time = 0;
    r->DisplayMode = c.DisplayMode;
    if (m_dveReset && m_half) r->VerticalFilter = uint8_t(c.DveImage[2][9] >> 8);
    return ZAR_OK;
}

double CVariPlay::GetCurrentSpeed() const
{
    if (m_block->Control.AudioFollows) {
        const uint32_t rate = m_connection->m_pShared && m_connection->m_pShared->SampleRate
                                  ? m_connection->m_pShared->SampleRate
                                  : 48000;
        // This path reads the block without the speed lock. For example, an AudioRate of 24000 at
        // 48,000 Hz gives a speed of 0.5.
        return double(m_block->Control.AudioRate) / rate;
    }
    std::lock_guard<std::mutex> guard(m_speedLock);
    return m_speed;
}

int CVariPlay::WaitStopped()
{
    bool stopped = false;
    for (uint32_t read = 0; read < kStopReads && !stopped; ++read) {
        uint32_t state = 0;
        // A failed status query or state read counts as still playing.
        stopped = m_context.QueryStatus() && m_context.StateWord(&state) && state != uint32_t(ZAR_VIDEO_PLAY);
        if (!stopped) Sleep(kStopPollMs);
    }
    if (!stopped) return 0;
    // The DVE is put back only after the stop has been confirmed.
    if (m_dveReset) ZarEngine().RestoreDveAfterVariPlay(*m_connection);
    return 1;
}

void CVariPlay::ResetEffects(bool half)
{
    // The engine writes the DVE images into the shared block, and the DveReset word in the block
    // records this for the driver. m_half turns on the vertical-filter paths in SetSpeed and
    // GetSpeed.
    ZarEngine().ResetDveForVariPlay(*m_connection, m_index, half, m_block->Control.DveImage);
    m_block->Control.DveReset = 1;
    m_dveReset = true;
    m_half = half;
}

// ---- the registry ----

namespace {

// Holds non-owning pointers, one slot for each board and for each of stream indexes 0 and 1.
CVariPlay* g_registered[CClipStream::kMaxBoards][2] = {};

}  // namespace

std::mutex& VariPlayRegistryLock()
{
    // A function-local static, so the lock exists from its first use, including use by the
    // WithVariPlay template in the header.
    static std::mutex lock;
    return lock;
}

CVariPlay* VariPlayRegistered(uint32_t board, uint32_t index)
{
    // Takes no lock itself; WithVariPlay holds VariPlayRegistryLock() around the call.
    return board < CClipStream::kMaxBoards && index < 2 ? g_registered[board][index] : nullptr;
}

void RegisterVariPlay(uint32_t board, uint32_t index, CVariPlay* play)
{
    if (board >= CClipStream::kMaxBoards || index > 1) return;
    std::lock_guard<std::mutex> guard(VariPlayRegistryLock());
    g_registered[board][index] = play;
}

void UnregisterVariPlay(uint32_t board, uint32_t index, CVariPlay* play)
{
    if (board >= CClipStream::kMaxBoards || index > 1) return;
    std::lock_guard<std::mutex> guard(VariPlayRegistryLock());
    // A slot is cleared only when it still holds this object, so an older object that exits late
    // cannot wipe out a newer registration.
    if (g_registered[board][index] == play) g_registered[board][index] = nullptr;
}
