// The demo's disk-recorder section: the board used as an application uses
// it, through ZarDll's exports alone. A clip item is made on the media
// volume, three seconds of the moving test pattern are recorded into it
// with the board's mix of two tones (played meanwhile as a group of two
// audio streams) recorded beside it as a WAVE file, then the clip and the
// recorded sound are cued as one group, played on the start event and
// stopped, a few frames are scrubbed, the take is played at a few speeds
// in mode 5 (demo_variplay.h), and the play and record status and the
// workers' exception packets are shown. The played pictures are
// compared with the source and written as PPM pictures, the played sound
// measured and written as a WAVE file.
#pragma once

#include <string>

namespace sim {
class Board;
}

struct DemoRecorderContext {
    unsigned long board = 0;        // the library's board number
    sim::Board* hardware = nullptr; // that board's simulation: its video input, output and audio mix only
    std::string machineFolder;      // pictures and sound go to <machineFolder>/output
};

// Prints the section; every wait is bounded and a failure ends the section
// with its reason.
void ShowRecorder(const DemoRecorderContext& context);
