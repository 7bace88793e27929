// Vari-speed play: a clip stream shown at any speed from -2.0 to 2.0,
// forwards or backwards. The board shows fields from a ring of 8,192 field
// nodes in a block the library shares with the board driver; the library
// keeps the ring filled ahead of and behind the node shown, and the driver
// steps the display position through it once a field at the speed it finds
// in the block.
//
// One CVariPlay a board and stream index exists while a cue of mode 5
// plays; the speed exports find it in the registry below.
#pragma once

#include <cstdint>
#include <mutex>

#include "include/zarkd.h"
#include "include/zarply.h"
#include "zar_channel_context.h"

class CBoardConnection;
class CClipStream;
struct ZAR_TRANSFER_PARAMS;

// The board memory the ring's field data lives in, in 512-byte sectors.
inline constexpr uint32_t kVariRingSectors = 7936;

// A field to append: the first word of its field request, its stream
// position, the sectors its data takes and whether it is an edge field
// (the in point, or the out point - 1 without loop).
struct ZAR_VARI_FIELD {
    uint32_t word = 0;
    uint32_t position = 0;
    uint32_t sectors = 0;
    bool edge = false;
};

// The speed word: bit 31 for backwards over the magnitude rounded half up
// to 19 fractional bits.
uint32_t VariSpeedWord(double speed);

// The limits of the ring ahead of (or behind) the current node at a speed.
struct ZAR_VARI_LIMITS {
    uint32_t sectors;
    uint32_t nodes;
};
ZAR_VARI_LIMITS VariLimits(double speed);
// Appends a round may make before the disks are given back: 4/3 of the
// system preference (1-40).
uint32_t VariBatchLimit(uint32_t preference);

class CVariPlay {
public:
    // Zeroes the block (current, head and tail -1), empties the channel's
    // play list and tells whether the board's audio follows the stream.
    CVariPlay(CBoardConnection* connection, CClipStream* stream, uint32_t index);
    ~CVariPlay();
    CVariPlay(const CVariPlay&) = delete;
    CVariPlay& operator=(const CVariPlay&) = delete;

    // False when the shared block could not be made.
    bool Valid() const { return m_block != nullptr; }

    int PrepareChannel();
    int Init();
    int Close();
    bool Initialised() const { return m_initialised; }

    // 1, or 0 with the ring as it was (no room could be freed, or the
    // field did not load).
    int AppendForward(const ZAR_VARI_FIELD& field);
    int AppendBackward(const ZAR_VARI_FIELD& field);
    // Shows one node (the driver takes a channel in error out of it first):
    // 1, or 0 when the driver refused the node or the hold that puts it on
    // the output failed.
    int Display(uint32_t node);

    uint32_t NodesAhead() const;
    uint32_t NodesBehind() const;
    uint32_t UnitsAhead() const;
    uint32_t UnitsBehind() const;
    uint32_t GetCurrentPosition();

    int32_t SetSpeed(const ZAR_VARIPLAY_SPEED& request);
    int32_t GetSpeed(ZAR_VARIPLAY_SPEED* request) const;
    double GetCurrentSpeed() const;
    // 1 once the unit reports it no longer plays (the DVE set back when
    // it was set up for this run); 0 when it still played after 100 reads.
    int WaitStopped();
    void ResetEffects(bool half);

    ZAR_VARIPLAY_BLOCK& Block() { return *m_block; }
    const ZAR_VARIPLAY_BLOCK& Block() const { return *m_block; }
    ZAR_CHANNEL_CONTEXT& Context() { return m_context; }
    uint32_t Index() const { return m_index; }
    bool AudioFollows() const { return m_block && m_block->Control.AudioFollows != 0; }

    // The sector after the head node's data (wrapped): where a forward append goes.
    uint32_t HeadEnd() const;

private:
    bool Invalidate(bool head);
    bool WriteNode(uint32_t node, const ZAR_VARI_FIELD& field, uint32_t offset);
    uint32_t Free() const;

    CBoardConnection* m_connection;
    CClipStream* m_stream;
    ZAR_CHANNEL_CONTEXT m_context;
    uint32_t m_index;
    bool m_initialised = false;
    ZAR_VARIPLAY_BLOCK* m_block = nullptr;  // VirtualAlloc's: the driver maps it
    double m_speed = 0.0;
    bool m_dveReset = false;
    bool m_half = false;
    mutable std::mutex m_speedLock;
};

// The vari-play object of a board and stream index, for the speed exports.
// The registry's lock is held while 'use' runs, so the object stays while
// an export uses it.
void RegisterVariPlay(uint32_t board, uint32_t index, CVariPlay* play);
void UnregisterVariPlay(uint32_t board, uint32_t index, CVariPlay* play);
// ZAR_E_NO_VARIPLAY when none is registered, else what 'use' returns.
template <class Use>
int32_t WithVariPlay(uint32_t board, uint32_t index, Use use);

// The vari-play transfer thread's body (cue mode 5); frees the parameters.
void RunVariPlayTransfer(ZAR_TRANSFER_PARAMS* params);

// What the last vari-play transfer of a board and stream index did.
struct ZAR_VARIPLAY_END {
    int32_t result;       // 0, or the failure that ended it (-1, -100)
    uint32_t appended;    // nodes appended after the first fill
    uint32_t position;    // the stream position shown last
    uint64_t cpuNs;       // the thread's CPU time, its own driver requests included
};
ZAR_VARIPLAY_END LastVariPlayEnd(uint32_t board, uint32_t index);

// ---- implementation of the template ----
std::mutex& VariPlayRegistryLock();
CVariPlay* VariPlayRegistered(uint32_t board, uint32_t index);

template <class Use>
int32_t WithVariPlay(uint32_t board, uint32_t index, Use use)
{
    std::lock_guard<std::mutex> guard(VariPlayRegistryLock());
    CVariPlay* play = VariPlayRegistered(board, index);
    return play ? use(*play) : ZAR_E_NO_VARIPLAY;
}
