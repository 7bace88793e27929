// The applet's string table, and the dialog templates its pages register.
#include "applet_strings.h"

#include "cpl/sheet/page_info.h"
#include "cpl/sheet/settings_templates.h"
#include "cpl/hardware_test/test_stills.h"
#include "cpl/hardware_test/wipe_upload.h"


namespace {

// This module is used by LoadAppletString and RegisterAppletDialog. It is null until
// SetAppletModule or RegisterAppletResources sets it.
HINSTANCE appletModule = nullptr;

struct StringRow {
    UINT id;
    const char* text;
};
// RegisterAppletResources registers each row with the module under its id, which gives
// LoadAppletString these texts to read.
const StringRow kStrings[] = {
    {kStringAppletName, "Ostreva Solvane Hardware"},
    {kStringAppletInfo, "Configures the Ostreva Solvane Video Hardware"},
    {kStringTipFormat, "%s (%s)\tCtrl+\tShift+\tAlt+\t"},
    {kStringManager, "Solvane Hardware Manager"},
    {kStringDrivers, "Solvane Hardware Drivers"},
    {kStringFileSystem, "Solvane File System"},
    {kStringHdMain, "SolvaneHD main board"},
    {kStringHdIo, "SolvaneHD IO board"},
    {kStringUpdateServer, "ftp.ostreva.example"},
    {kStringProduct, "Solvane"},
    {kStringApplicationTitle, "Solvane Hardware Manager"},
};

}  // namespace

HINSTANCE AppletModule() { return appletModule; }

void SetAppletModule(HINSTANCE module) { appletModule = module; }

std::string LoadAppletString(UINT id)
{
    // The string is read into a 512-byte buffer, so LoadStringA cuts off longer texts. A zero
    // return, as for a missing id, gives an empty string.
    char text[512] = {};
    return LoadStringA(appletModule, id, text, sizeof text) > 0 ? std::string(text) : std::string();
}

void RegisterAppletDialog(const DLGTEMPLATEA* dialog)
{
    // A null template is ignored.
    if (!dialog) return;
    RegisterDialogTemplate(appletModule, dialog);
}

void RegisterAppletResources(HINSTANCE module)
{
    // The module is stored before the registrations, because later string loads and dialog
    // registrations go through it.
    appletModule = module;
    CDialog::SetResourceModule(module);
    for (const StringRow& row : kStrings) RegisterStringResource(module, row.id, row.text);
    RegisterSettingsTemplates(module);
    teststills::RegisterTestStills(module);
    RegisterProductBitmap(module);
    wipeupload::RegisterBuiltInWipes(module);
}
