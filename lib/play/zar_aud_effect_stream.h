// The audio level, pan and equaliser effect streams: one stream a track,
// whose worker feeds the items' nodes to the track's board channel (level
// 120, pan 130, equaliser 140, plus the track) while a cue plays. The three
// differ only in their family: the effect kind, the stream id of their
// end-of-play packets, the board channels, the node entry's size and the
// per-channel table of workers and events.
#pragma once

#include <cstdint>

#include "lib/api/zar_aud_effect_channels.h"
#include "zar_effect_stream.h"

class CAudNode;

struct ZAR_AUD_EFFECT_FAMILY {
    ZarEffectKind kind;
    uint32_t streamId;     // in the end-of-play packet: 10 level, 11 pan, 12 equaliser
    uint32_t channelBase;  // board channel of track 0
    uint32_t entryBytes;   // node table entry: the 8-byte head and the node's payload
    CAudEffectChannels& (*channels)();
};
extern const ZAR_AUD_EFFECT_FAMILY kAudLevelFamily;
extern const ZAR_AUD_EFFECT_FAMILY kAudPanFamily;
extern const ZAR_AUD_EFFECT_FAMILY kAudEqFamily;

// The kind of end-of-play packet the effect workers post.
inline constexpr uint32_t ZAR_EFFECT_PLAY_ENDED = 0;

class CAudEffectStream : public CEffectStream {
public:
    static constexpr uint32_t kSlots = 256;      // node table entries a channel
    static constexpr uint32_t kSlotReserve = 8;  // entries the board keeps free for the audio channels

    CAudEffectStream(CBoardConnection* connection, const ZAR_AUD_EFFECT_FAMILY& family)
        : CEffectStream(connection), m_family(family)
    {
    }

    ZarEffectKind Kind() const override { return m_family.kind; }
    const ZAR_AUD_EFFECT_FAMILY& Family() const { return m_family; }

    uint32_t GetChannelCount() const override { return CAudEffectChannels::kChannelsPerBoard; }
    // A worker of the stream's family runs on the track of the stream's board.
    bool IsChannelBusy(uint32_t channel) const override;
    // The busy event of the track: signalled while no worker runs on it.
    HANDLE WorkerEvent(uint32_t channel) const override;
    // The zeroed play command stops the board's audio effect module.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;

    // Cue modes 1 and 5: a worker thread takes the track, writes its first
    // pass of nodes and keeps feeding while the track plays; returns once
    // the first pass is on the board. ZAR_E_DRIVER when the thread cannot be
    // made or was not ready in time.
    int32_t StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    // Cue mode 2: one pass on the calling thread, frames counted from the start.
    int32_t RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;

    // The track the worker serves now, -1 when none.
    int32_t ChannelIndex() const { return m_channelIndex; }
    // Node table entries the board has not yet taken from a track's channel.
    uint32_t QueuedCount(CBoardConnection* connection, uint32_t channel) const;
    // Entry 'index' of the node table of (board, track), as last written.
    const uint8_t* SlotEntry(uint32_t board, uint32_t channel, uint32_t index) const;

private:
    struct ArrayFeed;
    struct WorkerStart;
    static DWORD WINAPI WorkerEntry(LPVOID parameter);
    void RunWorker(CBoardConnection* connection, uint32_t channel, HANDLE stop, bool onePass);
    bool FeedArray(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed);
    void FeedOnePass(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed);
    // 1 when the stop event came while the track still played.
    bool WaitForEnd(CBoardConnection* connection, uint32_t channel, HANDLE stop, bool passes);
    void WriteSlot(uint32_t board, uint32_t channel, uint32_t index, const CGenNode& node, uint32_t frame, bool last,
                   uint8_t pass, uint8_t slotFlag);
    void SubmitSlots(CBoardConnection* connection, uint32_t channel, uint32_t count);
    void ResetBoardChannel(CBoardConnection* connection, uint32_t channel);
    bool TrackPlaying(CBoardConnection* connection, uint32_t channel, uint32_t* position = nullptr) const;
    uint32_t Board() const;
    uint32_t BoardChannel(uint32_t channel) const { return m_family.channelBase + channel; }
    CAudEffectChannels& Channels() const { return m_family.channels(); }

    const ZAR_AUD_EFFECT_FAMILY& m_family;
    ZAR_CUE_STREAMS m_request{};
    volatile int32_t m_channelIndex = -1;
    uint32_t m_wraps = 0;
};

class CAudLevelEffectStream final : public CAudEffectStream {
public:
    explicit CAudLevelEffectStream(CBoardConnection* connection) : CAudEffectStream(connection, kAudLevelFamily) {}
};
class CAudPanEffectStream final : public CAudEffectStream {
public:
    explicit CAudPanEffectStream(CBoardConnection* connection) : CAudEffectStream(connection, kAudPanFamily) {}
};
class CAudEqEffectStream final : public CAudEffectStream {
public:
    explicit CAudEqEffectStream(CBoardConnection* connection) : CAudEffectStream(connection, kAudEqFamily) {}
};
