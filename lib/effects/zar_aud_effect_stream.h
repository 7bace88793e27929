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
    bool (*takes)(const CPlayItem& item);  // the family's own item class
    uint32_t overrideCode;                 // the override request and its record's size
    uint32_t overrideBytes;                // 70 level, 66 pan, 12 equaliser
};

// The caller's override records. Points are {u32 frame, u32 value} pairs,
// frames strictly increasing, at most ten.
struct ZAR_AUD_OVERRIDE {
    uint32_t Stream;
    uint32_t Kind;    // 0: the points; other kinds carry only the track and the kind
    uint32_t Points;  // address of the pairs
    uint32_t Count;
    uint32_t Flags;   // level: bit 0 goes to the request's last word
    uint32_t Result;  // the board's answer word
};
static_assert(sizeof(ZAR_AUD_OVERRIDE) == 24);
struct ZAR_AUD_OVERRIDE_AT {
    uint32_t Stream;
    uint32_t Kind;    // 0 with a frame: the node in force there, as one point
    uint32_t Frame;
    uint32_t Flags;
    uint32_t Result;
};
static_assert(sizeof(ZAR_AUD_OVERRIDE_AT) == 20);
inline constexpr int32_t ZAR_E_NOT_PLAYING = -74;  // an override while no worker plays the stream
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
    bool TakesItem(const CPlayItem& item) const override { return m_family.takes(item); }
    CEffectChannels& Channels() const override { return m_family.channels(); }

    // Sets the board's override of the track the worker plays: the caller's
    // points (kind 0), or the kind alone. ZAR_E_NOT_PLAYING while no worker
    // runs; ZAR_E_BAD_ARGUMENT for more than ten points, points not
    // readable or frames not strictly increasing. The board's answer word
    // goes to the record.
    int32_t SetOverride(CBoardConnection* connection, void* record) override;
    // The override of one point: the level or pan node in force at the
    // frame (kind 0 and a frame), else the kind alone.
    int32_t OverrideAtFrame(CBoardConnection* connection, void* record) override;
    // The zeroed play command stops the board's audio effect module.
    void HaltChannel(CBoardConnection* connection, uint32_t channel) override;

private:
    // Sends the override request of the family; the board's answer word.
    uint32_t SendOverride(CBoardConnection* connection, uint32_t kind, const uint32_t* frames, const uint8_t* values,
                          uint32_t count, uint32_t flags);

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
