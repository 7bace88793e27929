// Effect streams: the time line of one kind of effect, a list of effect
// items at field positions that the transport cues and plays beside the
// clip and audio streams. The kinds themselves (mixer, wipe, DVE, graphics,
// audio level, pan and equaliser, ...) derive from this base.
#pragma once

#include <cstdint>

#include "include/zarply.h"
#include "platform/win32/win32.h"
#include "zar_play_item.h"

class CBoardConnection;

// Which slot of a cue or scrub request a stream may stand in.
enum class ZarEffectKind : uint32_t {
    kNone,
    kGraphics,
    kDve,
    kWipe,
    kMixer,
    kMasterFade,
    kProcAmp,
    kAudioLevel,
    kAudioPan,
    kAudioEq,
    kPreviewBus,
    kM2Route,
};

// The transport's cue state: 17 words the effect items' cue hooks fill.
struct ZAR_CUE_STATE {
    uint32_t words[17];
};

// One position shown at once: the field and which field of it (0 both,
// 1 the first, 2 the second).
struct ZAR_EFFECT_FRAME {
    uint32_t field;
    uint32_t fieldKind;
};

class CEffectStream : public CPlayStream {
public:
    explicit CEffectStream(CBoardConnection* connection) : CPlayStream(connection) {}

    virtual ZarEffectKind Kind() const = 0;
    // Writes, at once, the setting in force at one frame to the channel.
    virtual int32_t ShowFrame(CBoardConnection* connection, const ZAR_EFFECT_FRAME& frame, uint32_t channel) = 0;
    // Prepares the stream's play from a cue request (kind 1: a render cue).
    virtual int32_t Cue(CBoardConnection* connection, const ZAR_CUE_STREAMS& request, ZAR_CUE_STATE* cueState,
                        uint32_t kind, uint32_t channel) = 0;
    // Signalled when the stream's play on the channel has ended; null when
    // nothing plays.
    virtual HANDLE WorkerEvent(uint32_t channel) const = 0;
};
