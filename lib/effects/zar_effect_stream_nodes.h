// The node-fed effect streams: during a cue and play, a worker thread a
// stream and channel walks every node array from the cue's start, writes
// the nodes into the channel's node table ahead of the field in which the
// board applies them, hands them to the board in batches no larger than
// the free entries it reports, keeps feeding while the channel plays,
// halts the channel when the cue's stop event comes, and posts the end of
// play. Every family (audio level, pan and equaliser, mixer, master fade,
// proc amp, preview bus, M2 route, DVE, graphics, wipe) is a thin subclass
// that names its table of workers and events, its stream id, its channel
// count and its halt.
#pragma once

#include <cstdint>

#include "lib/effects/zar_effect_channels.h"
#include "zar_effect_stream.h"

// The kind of end-of-play packet the effect workers post.
inline constexpr uint32_t ZAR_EFFECT_PLAY_ENDED = 0;

class CEffectStreamNodes : public CEffectStream {
public:
    static constexpr uint32_t kSlots = CNodeClass::kSlots;

    explicit CEffectStreamNodes(CBoardConnection* connection) : CEffectStream(connection) {}

    // Keeps whether the cue is a render's (kind 1), then cues.
    int32_t Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState, uint32_t kind,
                uint32_t channel) override;

    // Cue modes 1 and 5: a worker thread takes the channel, writes its first
    // pass of nodes and keeps feeding while the channel plays; returns once
    // the first pass is on the board. ZAR_E_DRIVER when the thread cannot be
    // made or was not ready in time.
    int32_t StartWorker(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    // Cue mode 2: one pass on the calling thread, frames counted from the start.
    int32_t RunOnce(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, uint32_t channel) override;
    // A worker of the stream's class runs on the channel of the stream's board.
    bool IsChannelBusy(uint32_t channel) const override;
    // The channel's done event: signalled while no worker runs on it.
    HANDLE WorkerEvent(uint32_t channel) const override { return GetDoneEvent(channel); }
    HANDLE GetDoneEvent(uint32_t channel) const;
    uint32_t GetChannelCount() const override { return Channels().ChannelCount(); }

    // The overrides of the audio streams (their records: zar_aud_effect_stream.h); -1 elsewhere.
    virtual int32_t SetOverride(CBoardConnection*, void* /*record*/) { return ZAR_E_DRIVER; }
    virtual int32_t OverrideAtFrame(CBoardConnection*, void* /*record*/) { return ZAR_E_DRIVER; }

    // The stream id the class's end-of-play packets carry for a channel.
    virtual uint32_t GetStreamId(uint32_t /*channel*/) const { return Channels().StreamId(); }
    // The class's table of workers and events.
    virtual CEffectChannels& Channels() const = 0;

    // The channel the worker serves now, -1 when none.
    int32_t ChannelIndex() const { return m_channelIndex; }
    // Loop passes written so far by the running or last worker.
    uint32_t Wraps() const { return m_wraps; }

protected:
    // ---- the family's hooks into the walk ----
    // One pass (cue mode 2): nodes from the start cursor, frames relative
    // to the start, the last one held; slot flag 0 during a render.
    virtual void FeedNodes(CBoardConnection* connection, CPosition cursor, const CGenNode* lastNode, uint8_t fieldFlags,
                           bool* more, uint32_t channel);
    virtual void PrepareArray(CBoardConnection*, const ZAR_CUE_CURSORS&) {}
    // Loads the file-based kinds' next images; true when it did work.
    virtual bool LoadPass(CBoardConnection*, uint32_t /*channel*/) { return false; }
    // How long the worker waits before its next pass (ms): the feeding pace,
    // unless the loader must look again sooner.
    virtual DWORD NextPassIn(uint32_t /*channel*/, DWORD pace) { return pace; }
    virtual bool ShowFirst(CBoardConnection*, uint32_t /*channel*/) { return false; }
    virtual void Unload(CBoardConnection*, const CPosition&, uint32_t /*channel*/) {}
    virtual void OnWrap(CBoardConnection*, const CPosition&, uint32_t /*channel*/) {}

    uint32_t Board() const;
    const ZAR_CUE_STREAMS& Request() const { return m_request; }

private:
    struct ArrayFeed;
    struct WorkerStart;
    static DWORD WINAPI WorkerEntry(LPVOID parameter);
    void RunWorker(CBoardConnection* connection, uint32_t channel, HANDLE stop, bool onePass);
    bool FeedArray(CBoardConnection* connection, uint32_t channel, ArrayFeed& feed);
    // 1 when the stop event came while the channel still played.
    bool WaitForEnd(CBoardConnection* connection, uint32_t channel, const CGenNode& node, HANDLE stop, bool loaded,
                    uint32_t passes);

    ZAR_CUE_STREAMS m_request{};
    volatile int32_t m_channelIndex = -1;
    uint32_t m_wraps = 0;
    bool m_renderCue = false;
};
