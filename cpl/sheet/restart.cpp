/*
 * Defines the restart prompt as an in-memory dialog template and restarts the machine when the
 * user agrees. PromptRestart shows CRestartDlg, presses the sheet's OK and then calls
 * RestartWindows. RestartWindows enables the shutdown privilege on the process token before
 * requesting a reboot.
 */
#include "restart.h"

#include "cpl/applet_strings.h"

namespace {

// Coordinates are in dialog units. The first static is empty and receives its icon in
// OnInitDialog.
const DLGITEM kItems[] = {
    {"STATIC", "", kRestartIcon, SS_ICON, 10, 10, 20, 20, 0},
    {"STATIC", "Your driver settings have changed.  You will need to", IDC_STATIC, SS_LEFT, 40, 10, 200, 10, 0},
    {"STATIC", "exit and restart Windows so that the new", IDC_STATIC, SS_LEFT, 40, 20, 200, 10, 0},
    {"STATIC", "settings can take effect.", IDC_STATIC, SS_LEFT, 40, 30, 200, 10, 0},
    {"BUTTON", "&Restart Now", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 60, 52, 70, 14, 0},
    {"BUTTON", "&Don't Restart Now", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 140, 52, 80, 14, 0},
};

}  // namespace

const DLGTEMPLATEA kRestartDialog = {kDialogRestart,
                                     "System Setting Change",
                                     DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                     0,
                                     0,
                                     250,
                                     74,
                                     kItems,
                                     int(sizeof kItems / sizeof kItems[0]),
                                     0,
                                     nullptr};

// The template is registered under the same kDialogRestart id that the CDialog base is constructed
// with.
CRestartDlg::CRestartDlg(CWnd* parent) : CDialog(kDialogRestart, parent) { RegisterAppletDialog(&kRestartDialog); }

BOOL CRestartDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The system warning icon, loaded with no module, goes into the icon static.
    SendDlgItemMessage(kRestartIcon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, IDI_WARNING)));
    return TRUE;
}

bool RestartWindows()
{
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    if (!process) return false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES, &token)) {
        CloseHandle(process);
        return false;
    }
    TOKEN_PRIVILEGES privileges{};
    bool ok = LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid) != FALSE;
    if (ok) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // AdjustTokenPrivileges succeeds even when the privilege was not assigned and reports
        // ERROR_NOT_ALL_ASSIGNED through GetLastError, so both results are checked.
        ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    }
    // The token and process handles are closed before the reboot is requested.
    CloseHandle(token);
    CloseHandle(process);
    // ExitWindowsEx is called only when the privilege was enabled.
    return ok && ExitWindowsEx(EWX_REBOOT, 0);
}

void PromptRestart(CWnd* page)
{
    CRestartDlg prompt(page);
    if (prompt.DoModal() != IDOK) return;
    // The sheet's OK is pressed before the restart so the pages' settings are applied. With no
    // page there is no sheet to press, and the failure box has no owner.
    if (CWnd* sheet = page ? page->GetParent() : nullptr) sheet->SendMessage(PSM_PRESSBUTTON, PSBTN_OK);
    if (!RestartWindows())
        MessageBoxA(page ? page->m_hWnd : nullptr, "Unable to obtain privileges to restart system.  Please do so manually.",
                    LoadAppletString(kStringApplicationTitle).c_str(), MB_OK | MB_ICONSTOP);
}
