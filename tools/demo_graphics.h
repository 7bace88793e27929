// The demo's graphics section: a bitmap written to the machine's drive and
// a built-in test pattern loaded into graphics store A through ZarDll, each
// read back from the store as a picture; the file's fitness and information
// as the library reports them.
#pragma once

#include <string>

namespace sim {
class Board;
}

struct DemoGraphicsContext {
    unsigned long board = 0;         // board 0 through ZarDll
    sim::Board* hardware = nullptr;  // that board's simulation: store A's pixels only
    std::string machineFolder;       // the pictures go to <machineFolder>/output
};

void ShowGraphics(const DemoGraphicsContext& context);
