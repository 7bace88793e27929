// The mixer-family effect streams: the mixer (two channels, 402 and 403),
// master fade (404), proc amp (two, 21 and 31), preview bus (500) and M2
// route (501). Each is the node worker with its own table of workers and
// events, its channel count, its halt request and the stream id of its
// end-of-play packets; each takes only its own item class.
#pragma once

#include <cstdint>

#include "zar_effect_stream_nodes.h"

class CMixEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kMixer; }
    CEffectChannels& Channels() const override { return MixerEffectChannels(); }
    // 5 for channel 0, 6 for channel 1.
    uint32_t GetStreamId(uint32_t channel) const override { return Channels().StreamId() + channel; }
    bool TakesItem(const CPlayItem& item) const override;
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
};

class CFadeEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kMasterFade; }
    CEffectChannels& Channels() const override { return MasterFadeEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override;
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
};

class CProcAmpEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kProcAmp; }
    CEffectChannels& Channels() const override { return ProcAmpEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override;
    // Stops the proc amp's module: a self-timed channel would otherwise go
    // on playing its nodes after its group was stopped.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
};

class CPreviewBusEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kPreviewBus; }
    CEffectChannels& Channels() const override { return PreviewBusEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override;
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
};

class CM2RouteEffectStream final : public CEffectStreamNodes {
public:
    using CEffectStreamNodes::CEffectStreamNodes;
    ZarEffectKind Kind() const override { return ZarEffectKind::kM2Route; }
    CEffectChannels& Channels() const override { return M2RouteEffectChannels(); }
    bool TakesItem(const CPlayItem& item) const override;
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;
};
