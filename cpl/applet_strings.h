// The applet's resource numbers (strings, dialogs, controls) and its texts.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

// Strings.
inline constexpr UINT kStringAppletName = 10000;     // "Ostreva Solvane Hardware"
inline constexpr UINT kStringAppletInfo = 10001;     // "Configures the Ostreva Solvane Video Hardware"
inline constexpr UINT kStringTipFormat = 10002;      // "%s (%s)\tCtrl+\tShift+\tAlt+\t"
inline constexpr UINT kStringManager = 10100;        // "Solvane Hardware Manager"
inline constexpr UINT kStringDrivers = 10101;        // "Solvane Hardware Drivers"
inline constexpr UINT kStringFileSystem = 10102;     // "Solvane File System"
inline constexpr UINT kStringHdMain = 10103;         // "SolvaneHD main board"
inline constexpr UINT kStringHdIo = 10104;           // "SolvaneHD IO board"
inline constexpr UINT kStringUpdateServer = 10105;   // the update server's host name
inline constexpr UINT kStringProduct = 10107;        // "Solvane"
inline constexpr UINT kStringApplicationTitle = 57344;  // "Solvane Hardware Manager"

// The applet's icon.
inline constexpr UINT kAppletIcon = 100;

// Dialogs.
inline constexpr UINT kDialogInfo = 123;
inline constexpr UINT kDialogOptimizeVolume = 125;
inline constexpr UINT kDialogFileSystem = 126;
inline constexpr UINT kDialogGeneral = 127;
inline constexpr UINT kDialogRestart = 129;
inline constexpr UINT kDialogScsi = 145;
inline constexpr UINT kDialogTest = 154;
inline constexpr UINT kDialogWaveDriver = 165;

// Controls.
inline constexpr int kBoardTabControl = 1241;
inline constexpr int kRestartIcon = 1005;
inline constexpr int kInfoReport = 1004;
inline constexpr int kInfoLink = 1067;
inline constexpr int kInfoUpdate = 1026;
inline constexpr int kInfoCopy = 57634;  // the standard Edit Copy command
inline constexpr int kApplyButton = 12321;

// The applet's module (its resources) and a string of it; empty when absent.
HINSTANCE AppletModule();
void SetAppletModule(HINSTANCE module);
std::string LoadAppletString(UINT id);
// Registers the applet's strings, dialogs and accelerators with its module.
void RegisterAppletResources(HINSTANCE module);
// A dialog template for the applet's resource table (pages of other files
// register theirs through here, before the sheet is made).
void RegisterAppletDialog(const DLGTEMPLATEA* dialog);
