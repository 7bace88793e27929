// The demo's DV section: with the digital-I/O option present, a few seconds
// of DV captured from the option's DV port into a DV AVI file through
// ZarDll, copied into the machine's output folder and read back.
#pragma once

#include <string>

struct DemoDvContext {
    unsigned long board = 0;
    std::string machineFolder;  // the file goes to <machineFolder>/output
};

void ShowDvCapture(const DemoDvContext& context);
