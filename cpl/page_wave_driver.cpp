// The Wave Driver page's frame: its dialog, until the page's settings are built.
#include "page_wave_driver.h"

#include "applet_strings.h"

namespace {

const DLGITEM kItems[] = {
    {"STATIC", "Wave Driver settings", IDC_STATIC, SS_LEFT, 10, 10, 200, 10, 0},
};
const DLGTEMPLATEA kDialog = {165, "Wave Driver", WS_CHILD | WS_CAPTION, 0, 0, 252, 218, kItems, 1, 0, nullptr};

}  // namespace

CPpWaveDriver::CPpWaveDriver() : CAppletPage(kDialog) {}
