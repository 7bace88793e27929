// The demo's section for the waveform monitor on board 0: the composite
// waveform, the vectorscope and the component waveform of the board's
// input drawn through ZarDll into windows and written as pictures, and the
// proc-amp dialog showing them live.
#pragma once

#include <string>

struct DemoWaveformContext {
    unsigned long board = 0;
    std::string machineFolder;  // the pictures go to <machineFolder>/output
};

void ShowWaveformDisplays(const DemoWaveformContext& context);
