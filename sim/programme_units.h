// The programme's units between the played source and the master fade: the
// mix/effects unit (two routes mixed by a level or through the wipe
// store), the DVE key layer, the downstream key layer and the chroma (UV)
// filter. The effect units (effects.cpp) read the registers a field was
// shown with into ProgrammeSettings and compose the field with these.
//
// What this unit assumes where the driver's side leaves the hardware open
// (the driver only fills the registers; the library's packers give the
// bytes their roles):
// - The routes and a key layer's source are one crosspoint: 0 codec 0's
//   output field when it has played, else the live input (the programme's
//   source before these units existed); 1 codec 1's output field; 2 graphics
//   store B as read out (the video frame store); 3 the live input; 4 graphics
//   store A as read out. 5-7 select nothing and give black. A video source
//   carries no key of its own and counts as opaque; a store gives each
//   pixel's key.
// - Mix/effects (0x5428-0x5448, one byte each): byte 8 holds route A (bits
//   0-2), route B (bits 3-5) and the reverse bit (6). Byte 7 bit 1 set is a
//   mix: byte 0 is route B's share, 0 all A, 255 all B. Clear, a wipe: each
//   pixel's level in the wipe store (12 bits, 0-4,095) halved, against the
//   low threshold (byte 0 its high bits as a signed byte, byte 2 bits 0-3)
//   and the high one (byte 1, byte 2 bits 4-7). Halved because the library
//   packs a position p as thresholds about 2,047 x (4,095 - p) / 4,095: a
//   pattern level above 4,095 - p then shows route B, so position 0 shows
//   route A alone and 4,095 route B alone. At or below low route A, at or above high
//   route B, linear between (a high not above the low cuts hard at the low);
//   the reverse bit swaps the routes. The edge gain (byte 3) is only
//   recorded: the thresholds already carry the edge's width. The border
//   (byte 7 bits 2-4, byte 8 bit 7), its colour (bytes 4-6) and the soft
//   bit (byte 7 bit 0) are only recorded. All registers 0 thus show route
//   0 alone, as the board did before anything set them.
// - The wipe store is the last kind-1 frame sent with no store busy: 1,440
//   bytes a line (720 16-bit levels), the lines of one field area then the
//   other's; a parity-1 field reads the first area, a parity-0 field (a
//   frame's first) the second. An empty store is level 0.
// - A key layer (DVE key 0x5488-0x5494 with level 0x544C; downstream key
//   0x5450-0x545C with level 0x5460): register 0 bits 3-5 the source, bits
//   0-2 the mode (only recorded); register 1 a byte, register 2 a byte,
//   register 3's low byte the layer's flags. Flags bit 7: the fill's own
//   key. Flags bit 2: the fill's own key times register 1 / 255. Neither,
//   with a gain g = register 2 x 4 + flags bits 0-1 not 0: a luminance key,
//   (Y - register 1) x g / 4 clipped to 0-255. Neither and no gain (an
//   unprogrammed layer): the fill's own key. The layer's level (0-128)
//   scales the key; a level of 0 leaves the layer out.
// - The DVE layer's fill is the DVE's output. The DVE's geometry is not
//   modelled: its output is graphics store B as read out, whatever the
//   layer's source bits say (they are recorded). The downstream key's fill
//   is its source on the crosspoint.
// - The chroma filter (0x5C00 bit 4) low-passes the programme's chroma
//   along each line, (1, 2, 1) / 4 with the end samples repeated, after the
//   keys and before the master fade.
#pragma once

#include <cstdint>
#include <vector>

#include "video_io.h"

namespace sim {

class BoardRegs;

namespace fx {
inline constexpr uint32_t kMixEffects = 0x5428;     // nine registers, 4 apart
inline constexpr uint32_t kDveKey = 0x5488;         // four registers, 4 apart
inline constexpr uint32_t kDownstreamKey = 0x5450;  // four registers, 4 apart
inline constexpr uint16_t kUvFilter = 0x10;         // in 0x5C00
}  // namespace fx

namespace programme {

enum Route : uint8_t { kRoutePlayed = 0, kRouteCodec1 = 1, kRouteStoreB = 2, kRouteInput = 3, kRouteStoreA = 4 };

struct MixEffects {
    uint8_t routeA = 0, routeB = 0;
    bool mix = false;  // a mix by level, else a wipe
    int level = 0;     // the mix's share of route B, 0-255
    int low = 0, high = 0;
};

enum class KeyKind : uint8_t { kOwnKey, kScaledKey, kLumaKey };

struct KeyLayer {
    uint8_t source = 0;
    KeyKind kind = KeyKind::kOwnKey;
    int scaleOrClip = 0;  // register 1
    int gain = 0;         // of the luminance key, in quarters
    int level = 0;        // 0-128
};

// The registers of the programme's units as a field was shown with them.
struct Settings {
    uint8_t mixEffects[9] = {};
    uint16_t dveKey[4] = {}, downstreamKey[4] = {};
    uint16_t dveLevel = 0, downstreamLevel = 0;
    bool uvFilter = false;

    static Settings Read(const BoardRegs& regs);
    MixEffects Mix() const;
    KeyLayer Dve() const { return Layer(dveKey, dveLevel); }
    KeyLayer Downstream() const { return Layer(downstreamKey, downstreamLevel); }
    // The mix/effects unit shows route 0 alone: the programme's source as it
    // is, with nothing mixed into it.
    bool ShowsPlayedAlone() const;

private:
    static KeyLayer Layer(const uint16_t (&regs)[4], uint16_t level);
};

// Route B's share (0-256) of a pixel whose wipe level is 'level'.
int WipeShare(const MixEffects& m, int level);

// A layer's key (0-255, before its level) at a fill pixel.
int LayerKey(const KeyLayer& layer, uint8_t fillY, uint8_t fillKey);

// A picture on the crosspoint: the fill and its key (one a luminance
// sample; empty for an opaque video source).
struct Picture {
    VideoField fill;
    std::vector<uint8_t> key;
};

// 'a' becomes a mixed with 'b' by route B's share (0-256) at each pixel;
// a chroma pair takes the share of its even pixel.
void MixInto(VideoField& a, const VideoField& b, const std::vector<uint16_t>& shareOfB);

// The fill keyed over 'out' by the layer's key and level.
void KeyOver(VideoField& out, const Picture& fill, const KeyLayer& layer);

// The chroma filter along each active line.
void FilterChroma(VideoField& f);

}  // namespace programme
}  // namespace sim
