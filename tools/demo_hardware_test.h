// The applet's hardware test as a technician runs it: KivControlPanel.cpl
// loaded by name with the reference-data gate open, the Test page of board
// 0 shown, "Run Tests" run once with "Generate Reference Data" and once
// comparing. Each run's log is written as a picture of the sheet
// (hardware-test-generate.png, hardware-test-compare.png) into <machine
// folder>/output, and the first error map a failing comparison leaves open
// as hardware-test-error-map.png; the maps are closed after each run. A
// modal window that opens during a run is an error: a run started by a
// program ends with its verdict by itself.
#pragma once

#include <string>
#include <vector>

struct HardwareTestRun {
    std::vector<std::string> generateLog, compareLog;  // the log's lines after each run
    std::vector<std::string> pictures;                 // written
    std::string errorMapPicture;                       // or empty
    std::string errorMapTitle;
    int mapsClosed = 0;
    std::string error;  // why the run stopped, or empty
};

HardwareTestRun RunHardwareTest(const std::string& machineFolder);

namespace sim {
class Board;
}

// The demo's section: a run, printed, with its verdicts. The board's video
// input is a still test pattern while the tests run, as on a bench: the
// captures are compared with references generated in the run before, so a
// moving input would differ. Each test sets up the board it captures
// itself, so what the demo or the run before left on the board does not
// show.
void ShowHardwareTest(const std::string& machineFolder, sim::Board* board);
