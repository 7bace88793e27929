// The DVE effect stream: the node-fed stream of DVE items. Its worker feeds
// an item's four node arrays to the board's four DVE channels (301-304) as
// one stream channel a board; its halt stops the DVE's play-list module.
// The worker, ready and done (idle) events of each board's channel live in
// the class's table, shared by every DVE stream of the process: a second
// DVE stream on a board shares them with the first.
#pragma once

#include <cstdint>

#include "zar_effect_stream_nodes.h"

// The DVE streams' table: stream id 8, one channel a board.
CEffectChannels& DveEffectChannels();

class CDveEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kDve; }
    CEffectChannels& Channels() const override { return DveEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override;
    // The DVE's play command {stop, self-timed, zeroes}; the result is not reported.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
    // The board's DVE channel is idle: made signalled at its first use, the
    // same event on every call.
    HANDLE GetIdleEvent(uint32_t channel) const { return GetDoneEvent(channel); }
};
