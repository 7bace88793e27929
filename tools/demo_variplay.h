// The demo's vari-speed play: a clip stream that already holds a recorded
// take, cued in mode 5 through ZarDll, started, played at a few speeds
// (forwards, slower, backwards, faster) set live with
// ZarPlySetVariPlaySpeed, and stopped; what the board's output showed each
// field is matched against the recorded moving pattern, so the pattern
// fields shown tell the speed the board played at.
#pragma once

#include <cstdint>

#include "include/zardll.h"

namespace sim {
class Board;
}

struct DemoVariPlayContext {
    ZAR_BOARD board = nullptr;       // an open board of the library's
    sim::Board* hardware = nullptr;  // its simulation: the video input's pattern and the output only
    uint32_t clipStream = 0;         // a clip stream holding the take at position 0
    uint32_t fields = 0;             // the take's length in fields
};

// Prints the part; every wait is bounded and a failure ends it with its reason.
void ShowVariPlay(const DemoVariPlayContext& context);
