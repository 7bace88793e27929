// The Test page shows its dialog; its work comes with the hardware-test
// part of the applet.
#include "pages.h"
#include "applet_strings.h"

namespace {

const DLGITEM kTestItems[] = {
    {"STATIC", "Hardware tests", IDC_STATIC, SS_LEFT, 10, 10, 200, 10, 0},
};
const DLGTEMPLATEA kTest = {kDialogTest, "Test", WS_CHILD | WS_CAPTION, 0, 0, 252, 218, kTestItems, 1, 0, nullptr};

}  // namespace

CPpTest::CPpTest() : CAppletPage(kTest) {}
