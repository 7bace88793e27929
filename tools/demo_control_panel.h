// The control-panel applet as the Control Panel runs it: KivControlPanel.cpl
// loaded by name, CPL_INIT, CPL_GETCOUNT, CPL_INQUIRE and CPL_DBLCLK sent,
// and, while its sheet is up, a script that shows every page of board 0,
// reads the Info page's report, types a first frame number into the File
// System page and reads it back, and writes each page as a PNG picture into
// <machine folder>/output (control-panel-<page>.png). On the SCSI page it
// runs the speed test of drive 0 (cancelled when it is not done within 15
// seconds) and writes its plot as scsi-page-speed-test.png.
#pragma once

#include <string>
#include <vector>

struct ControlPanelRun {
    bool loaded = false;
    std::string name;                   // the applet's name (string of CPL_INQUIRE)
    std::vector<std::string> tabs;      // the board strip's tabs
    std::vector<std::string> pages;     // the page tabs, in order
    std::vector<std::string> pictures;  // written
    std::string infoReport;             // the Info page's text
    std::string speedTestPicture;       // the SCSI page's speed-test plot, or empty
    std::string speedTestError;         // why there is no plot, or empty
    bool speedTestCancelled = false;    // the plot holds the samples of a cancelled test
    std::string speedTestCurve;         // where the picture, read back, has the curve
    bool speedTestCurveInside = false;  // the curve lies inside the plot, between its edges
    std::string typedFirstFrame;        // the File System page's first frame number after typing
    std::string error;                  // why the run stopped, or empty
};

ControlPanelRun RunControlPanel(const std::string& machineFolder);

// What a run found, printed.
void PrintControlPanelRun(const ControlPanelRun& run);
// The demo's section: a run, printed.
void ShowControlPanel(const std::string& machineFolder);
