// What a cue worker sends to the board's play-list modules: which modules
// take part in a cue, their enable requests and their start commands, in
// the order they are sent. Built from the cue request alone, so the bytes
// each module gets can be checked without a board.
#pragma once

#include <cstdint>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "include/zarkd_jpeg.h"
#include "include/zarply.h"

// The modules of a cue, each taking part or not.
struct ZAR_CUE_MODULES {
    bool audio = false;       // audio streams given and the board's audio primed for this cue
    bool audioEffects = false;
    uint32_t mixerMask = 0;   // bit 0 wipe, 1 mixer 0, 2 mixer 1, 3 master fade
    uint32_t busMask = 0;     // bit 0 preview bus, 1 M2 routing
    bool procAmp[2] = {};
    bool graphics[2] = {};
    bool dve = false;
    bool clip[2] = {};
};

// The request's streams with all-ones handles already made 0.
ZAR_CUE_MODULES CueModules(const ZAR_CUE_STREAMS& request, bool audioPrimed);

// One start command as sent: the control code and the record's bytes. The
// audio's command goes to the board's audio server instead of a control
// code: its code is kAudioServerStart.
struct ZAR_MODULE_COMMAND {
    static constexpr uint32_t kAudioServerStart = 0;
    uint32_t code;
    std::vector<uint8_t> bytes;
};

struct ZAR_CUE_PROGRAM {
    std::vector<ZAR_ENABLE_MASK_REQUEST> enables;  // IOCTL_ZAR_PLY_SET_ENABLE_MASK, in order
    std::vector<ZAR_MODULE_COMMAND> commands;      // in the order they are sent at the start
};

// render: 1 for a render cue.
ZAR_CUE_PROGRAM BuildCueProgram(const ZAR_CUE_STREAMS& request, const ZAR_CUE_MODULES& modules, uint32_t render);

// Track masks of four groups of eight stream handles: a bit for each given
// handle.
uint32_t TrackMask(const uint32_t streams[8]);
