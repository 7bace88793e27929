// The SCSI, Optimize Volume and Test pages show their dialogs; their work
// comes with the SCSI bus, volume and hardware-test parts of the applet.
#include "pages.h"
#include "applet_strings.h"

namespace {

const DLGITEM kScsiItems[] = {
    {"STATIC", "SCSI devices of the board", IDC_STATIC, SS_LEFT, 10, 10, 200, 10, 0},
    {"SysListView32", "", 1000, LVS_REPORT | WS_BORDER, 10, 24, 232, 150, 0},
};
const DLGTEMPLATEA kScsi = {kDialogScsi, "SCSI", WS_CHILD | WS_CAPTION, 0, 0, 252, 218, kScsiItems, 2, 0, nullptr};

const DLGITEM kOptimizeItems[] = {
    {"STATIC", "Optimize the media volume", IDC_STATIC, SS_LEFT, 10, 10, 200, 10, 0},
};
const DLGTEMPLATEA kOptimize = {kDialogOptimizeVolume, "Optimize Volume", WS_CHILD | WS_CAPTION, 0, 0, 252, 218,
                                kOptimizeItems, 1, 0, nullptr};

}  // namespace

CPpScsi::CPpScsi() : CAppletPage(kScsi) {}
CPpOptimizeVolume::CPpOptimizeVolume() : CAppletPage(kOptimize) {}
