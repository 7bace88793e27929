/*
 * Builds the "Format Volume Information" dialog from an in-memory template instead of a resource:
 * a volume name edit, a "Create default Folder" checkbox, a folder name edit, and OK and Cancel.
 * The constructor registers the template under IDD. DoDataExchange then moves the three member
 * values into the controls and back.
 */
#include "format_volume_dlg.h"

#include "cpl/applet_strings.h"

namespace {

const DLGITEM kItems[] = {
    {"Static", "Volume Name:", IDC_STATIC, SS_LEFT, 10, 12, 70, 8, 0},
    {"Edit", "", CFormatVolumeDlg::kVolumeName, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 84, 10, 120, 12, 0},
    {"Button", "Create default Folder", CFormatVolumeDlg::kCreateFolder, WS_TABSTOP | BS_AUTOCHECKBOX, 10, 30, 120,
     10, 0},
    {"Static", "Default Folder Name:", IDC_STATIC, SS_LEFT, 10, 48, 72, 8, 0},
    {"Edit", "", CFormatVolumeDlg::kFolderName, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 84, 46, 120, 12, 0},
    {"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 214, 10, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 214, 28, 50, 14, 0},
};
// The template carries its own item count, computed from kItems. Adding or removing a control only
// needs the array changed.
const DLGTEMPLATEA kTemplate = {CFormatVolumeDlg::IDD,
                                "Format Volume Information",
                                DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                0,
                                0,
                                272,
                                68,
                                kItems,
                                int(sizeof kItems / sizeof kItems[0]),
                                0,
                                nullptr};

}  // namespace

// The template must be registered before CDialog looks up IDD, so registration happens in the
// constructor rather than in OnInitDialog.
CFormatVolumeDlg::CFormatVolumeDlg(CWnd* parent) : CDialog(IDD, parent) { RegisterAppletDialog(&kTemplate); }

void CFormatVolumeDlg::DoDataExchange(CDataExchange* dx)
{
    // The checkbox is exchanged as an int (0 or 1) into m_createFolder, which starts at 1 so the
    // box opens checked.
    DDX_Check(dx, kCreateFolder, m_createFolder);
    DDX_Text(dx, kFolderName, m_folderName);
    DDX_Text(dx, kVolumeName, m_volumeName);
}
