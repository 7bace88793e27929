// The General page's frame: its dialog, until the page's settings are built.
#include "page_general.h"

#include "applet_strings.h"

namespace {

const DLGITEM kItems[] = {
    {"STATIC", "General settings", IDC_STATIC, SS_LEFT, 10, 10, 200, 10, 0},
};
const DLGTEMPLATEA kDialog = {127, "General", WS_CHILD | WS_CAPTION, 0, 0, 252, 218, kItems, 1, 0, nullptr};

}  // namespace

CPpGeneral::CPpGeneral() : CAppletPage(kDialog) {}
