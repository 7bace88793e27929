// The audio level, pan and equaliser effect streams: one stream a track,
// whose worker feeds the items' nodes to the track's board channel (level
// 120, pan 130, equaliser 140, plus the track) while a cue plays. The three
// differ only in their family: the effect kind and the per-channel table of
// workers and events, whose stream id the end-of-play packets carry.
#pragma once

#include <cstdint>

#include "zar_effect_stream_nodes.h"

struct ZAR_AUD_EFFECT_FAMILY {
    ZarEffectKind kind;
    CEffectChannels& (*channels)();
};
extern const ZAR_AUD_EFFECT_FAMILY kAudLevelFamily;
extern const ZAR_AUD_EFFECT_FAMILY kAudPanFamily;
extern const ZAR_AUD_EFFECT_FAMILY kAudEqFamily;

class CAudEffectStream : public CEffectStreamNodes {
public:
    static constexpr uint32_t kTracks = 8;

    CAudEffectStream(CBoardConnection* connection, const ZAR_AUD_EFFECT_FAMILY& family)
        : CEffectStreamNodes(connection), m_family(family)
    {
    }

    ZarEffectKind Kind() const override { return m_family.kind; }
    CEffectChannels& Channels() const override { return m_family.channels(); }
    // The zeroed play command stops the board's audio effect module.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;

private:
    const ZAR_AUD_EFFECT_FAMILY& m_family;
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
