/*
 * Checks the server for a newer release and walks the user through getting it.
 * CheckForSoftwareUpdate first binds WinInet. It then runs CUpdateCheckDlg to fetch the
 * description file, loads that file into a CUpdFile and deletes the local copy. The Software
 * Update dialog opens only when UpdateNeeded finds an entry that is older or missing. That dialog
 * lists the entries, fetches the readme through CFetchFileDlg and gets the installer through
 * CRunOrSaveDlg and CDownloadDlg. All of these share one client, which CheckForSoftwareUpdate
 * closes at the end; the in-memory templates are registered before each dialog runs.
 */
#include "software_update_dlg.h"

#include <cstdio>
#include <cstring>

#include "cpl/applet_strings.h"
#include "platform/user/commctrl.h"
#include "platform/user/commdlg.h"
#include "update_progress_dlg.h"
#include "cpl/controls/utilities.h"
#include "wininet_lib.h"

namespace {

// The frame shared by both in-memory templates: a modal popup with a caption and system menu,
// whose close box sends IDCANCEL.
constexpr DWORD kModal = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// Coordinates are dialog units. The list view starts at y 82, below the Details button, where
// OnInitDialog's shortened window hides it.
const DLGITEM kUpdateItems[] = {
    {"STATIC", "A software update is available for your Solvane hardware.", IDC_STATIC, SS_LEFT, 7, 7, 246, 8, 0},
    {"STATIC", "For more information visit", IDC_STATIC, SS_LEFT, 7, 19, 106, 8, 0},
    {"STATIC", "www.ostreva.example", kUpdateLink, SS_LEFT | SS_NOTIFY, 114, 19, 120, 8, 0},
    {"BUTTON", "&View Description", kUpdateViewDescription, BS_PUSHBUTTON | WS_TABSTOP, 7, 36, 74, 14, 0},
    {"BUTTON", "&Download Now", kUpdateDownloadNow, BS_DEFPUSHBUTTON | WS_TABSTOP, 87, 36, 74, 14, 0},
    {"BUTTON", "&Close", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 179, 36, 74, 14, 0},
    {"BUTTON", "De&tails  >>", kUpdateDetails, BS_PUSHBUTTON | WS_TABSTOP, 179, 56, 74, 14, 0},
    {WC_LISTVIEWA, "", kUpdateList, LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, 7, 82, 246, 84, 0},
};
// The item count comes from the array itself, so adding an item needs no other change.
const DLGTEMPLATEA kUpdateDialog = {int(kDialogSoftwareUpdate), "Software Update", kModal, 0, 0, 260, 173,
                                    kUpdateItems, int(sizeof kUpdateItems / sizeof kUpdateItems[0]), 0, nullptr};

// WS_GROUP on the first radio button starts the group the auto radio buttons toggle within, and
// WS_GROUP on OK closes that group.
const DLGITEM kRunOrSaveItems[] = {
    {"STATIC", "You are downloading the installer of the software update.", IDC_STATIC, SS_LEFT, 10, 8, 220, 8, 0},
    {"STATIC", "What would you like to do with it?", IDC_STATIC, SS_LEFT, 10, 22, 220, 8, 0},
    {"BUTTON", "&Run the installer from its current location", kRunInstaller,
     BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 18, 38, 200, 10, 0},
    {"BUTTON", "&Save the installer to disk", kSaveInstaller, BS_AUTORADIOBUTTON, 18, 52, 200, 10, 0},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 66, 72, 50, 14, 0},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 124, 72, 50, 14, 0},
};
const DLGTEMPLATEA kRunOrSaveDialog = {int(kDialogRunOrSave), "File Download", kModal, 0, 0, 240, 94, kRunOrSaveItems,
                                       int(sizeof kRunOrSaveItems / sizeof kRunOrSaveItems[0]), 0, nullptr};

// Shows a message box titled with the applet's name and returns the button pressed; by default it
// is a warning with OK only.
int Tell(HWND owner, const char* text, UINT type = MB_OK | MB_ICONEXCLAMATION)
{
    return MessageBoxA(owner, text, LoadAppletString(kStringApplicationTitle).c_str(), type);
}

// Opens a fetched file with the shell and has it deleted at the next
// restart.
void OpenAndDeleteLater(HWND owner, const std::string& path)
{
    // ShellExecute returns a value above 32 on success, so 32 or less means nothing was opened.
    const HINSTANCE opened = ShellExecuteA(owner, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<intptr_t>(opened) <= 32) Tell(owner, "Failed to launch application to view the description file");
    // A null target with MOVEFILE_DELAY_UNTIL_REBOOT only schedules the deletion, so the opened
    // program can still use the file until restart; it is scheduled even when the launch failed.
    MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

}  // namespace

// Splits each DWORD into its high and low 16-bit words: ms 0x00010002 and ls 0x00030004 give
// "1.2.3 (Build 4)"; the longest result fits the 64-char buffer.
std::string VersionText(DWORD ms, DWORD ls)
{
    char text[64];
    std::snprintf(text, sizeof text, "%hu.%hu.%hu (Build %hu)", static_cast<unsigned short>(ms >> 16),
                  static_cast<unsigned short>(ms & 0xFFFF), static_cast<unsigned short>(ls >> 16),
                  static_cast<unsigned short>(ls & 0xFFFF));
    return text;
}

bool EntryCallsForUpdate(const CUpdFile& upd, int i)
{
    DWORD ms = 0, ls = 0;
    // When the installed file yields no version, the result depends only on the optional flag,
    // even if the listing has a version.
    if (!GetFileVersion(upd.GetFilename(i), &ms, &ls)) return !upd.IsOptional(i);
    const UpdVersion listed = upd.GetVersion(i);
    if (!listed.hasVersion) return false;
    return ms < listed.ms || (ms == listed.ms && ls < listed.ls);
}

bool UpdateNeeded(const CUpdFile& upd)
{
    // Stops at the first entry needing an update; an empty list means none is needed.
    for (int i = 0; i < upd.GetCount(); ++i)
        if (EntryCallsForUpdate(upd, i)) return true;
    return false;
}

void CheckForSoftwareUpdate()
{
    // The previous cursor is restored on both return paths below.
    HCURSOR before = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    const std::string host = LoadAppletString(kStringUpdateServer);
    const std::string remote = std::string(kUpdateFolder) + kUpdateDescriptionFile;
    CFtpClient client;
    // The library must be bound before any client call; on failure the client was never used, so
    // there is nothing to close.
    if (!WinInet().Bind()) {
        Tell(nullptr, "Error: Couldn't load WININET.DLL");
        SetCursor(before);
        return;
    }
    CUpdateCheckDlg check(&client, host, remote);
    if (check.DoModal() == IDOK) {
        CUpdFile upd;
        upd.SetServerFolder(kUpdateFolder);
        // The folder must be set before Load, which prefixes the readme and installer names with
        // it.
        upd.Load(check.LocalPath());
        // The parsed entries live in upd, so the downloaded copy is no longer needed.
        DeleteFileA(check.LocalPath().c_str());
        if (!UpdateNeeded(upd)) {
            Tell(nullptr, "You have the latest version available. No update is required.", MB_OK | MB_ICONINFORMATION);
        } else {
            // The dialog keeps pointers to client and upd, both of which outlive its DoModal here.
            CSoftwareUpdateDlg dialog(&client, &upd);
            dialog.DoModal();
        }
    }
    // Closes the connection the progress dialogs left open, also when the check was cancelled.
    client.Close();
    SetCursor(before);
}

// ---- Run or save ----

CRunOrSaveDlg::CRunOrSaveDlg()
{
    // Registering makes the template ID resolvable; m_nIDTemplate then selects it for DoModal.
    RegisterAppletDialog(&kRunOrSaveDialog);
    m_nIDTemplate = kDialogRunOrSave;
}

BOOL CRunOrSaveDlg::OnInitDialog()
{
    CDlg::OnInitDialog();
    // 0xFFFFFFFF plays the simple system beep.
    MessageBeep(0xFFFFFFFF);
    // Run is preselected, so OK without touching the radio buttons runs the installer.
    CheckDlgButton(kRunInstaller, BST_CHECKED);
    return TRUE;
}

void CRunOrSaveDlg::OnOK()
{
    // The choice is read before the base OnOK ends the dialog; on Cancel m_run stays FALSE, but
    // the caller returns on anything other than IDOK.
    m_run = IsDlgButtonChecked(kRunInstaller) == BST_CHECKED;
    CDlg::OnOK();
}

// ---- The Software Update dialog ----

CSoftwareUpdateDlg::CSoftwareUpdateDlg(CFtpClient* client, const CUpdFile* upd)
    : m_client(client), m_upd(upd), m_link("")
{
    RegisterAppletDialog(&kUpdateDialog);
    m_nIDTemplate = kDialogSoftwareUpdate;
}

BOOL CSoftwareUpdateDlg::OnInitDialog()
{
    CDlg::OnInitDialog();
    RECT window, details, list;
    // All three rectangles are in screen pixels, so their differences are heights.
    GetWindowRect(&window);
    ::GetWindowRect(::GetDlgItem(m_hWnd, kUpdateDetails), &details);
    ::GetWindowRect(::GetDlgItem(m_hWnd, kUpdateList), &list);
    m_fullHeight = window.bottom - window.top;
    // The list stays hidden below the edge until Details is pressed.
    const int bottom = details.bottom + (list.top - details.bottom) * 3 / 4;
    // Cuts the window three quarters of the way down the gap between Details and the list. With
    // Details' bottom at 100 and the list's top at 120, the new bottom is 115. No redraw is needed
    // because the dialog is not yet shown.
    SetWindowPos(nullptr, 0, 0, window.right - window.left, bottom - window.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW);
    // Binds the link and list-view wrappers to the template's controls; the list must be bound
    // before columns are added.
    m_link.SubclassDlgItem(kUpdateLink, this);
    m_list.SubclassDlgItem(kUpdateList, this);
    m_list.InsertColumn(0, "Filename", LVCFMT_LEFT, 148);
    m_list.InsertColumn(1, "Existing version", LVCFMT_LEFT, 100);
    m_list.InsertColumn(2, "New version", LVCFMT_LEFT, 100);
    FillList();
    return TRUE;
}

void CSoftwareUpdateDlg::FillList()
{
    // Clearing first lets a refill avoid duplicate rows.
    m_list.DeleteAllItems();
    for (int i = 0; i < m_upd->GetCount(); ++i) {
        const UpdVersion listed = m_upd->GetVersion(i);
        const std::string name = m_upd->GetFilename(i);
        std::string existing, latest;
        if (listed.hasVersion) {
            latest = VersionText(listed.ms, listed.ls);
            DWORD ms = 0, ls = 0;
            // For a versioned entry whose installed file has no version: an optional entry gets no
            // row, and any other is shown as "Not Available".
            if (GetFileVersion(name, &ms, &ls))
                existing = VersionText(ms, ls);
            else if (m_upd->IsOptional(i))
                continue;
            else
                existing = "Not Available";
        } else {
            // An entry without a version only checks whether the file exists. Both version columns
            // stay blank when it is found, and optional entries are still listed.
            WIN32_FIND_DATAA found{};
            HANDLE find = FindFirstFileA(name.c_str(), &found);
            if (find != INVALID_HANDLE_VALUE)
                FindClose(find);
            else
                existing = "File Not Found";
        }
        // Rows follow CUpdFile's order, which is sorted by file name; only the name part is shown.
        const int row = m_list.InsertItem(m_list.GetItemCount(), FileNamePart(name).c_str());
        m_list.SetItemText(row, 1, existing.c_str());
        m_list.SetItemText(row, 2, latest.c_str());
    }
}

void CSoftwareUpdateDlg::OnDetails()
{
    RECT window;
    GetWindowRect(&window);
    // The window only grows: once it is at full height, Details does nothing, and it never
    // collapses again.
    if (window.bottom - window.top != m_fullHeight)
        SetWindowPos(nullptr, 0, 0, window.right - window.left, m_fullHeight, SWP_NOMOVE | SWP_NOZORDER);
}

void CSoftwareUpdateDlg::OnViewDescription()
{
    // Load has already prefixed this with the server folder; it is empty when the file had no
    // ReadmeFile key.
    const std::string& description = m_upd->DescriptionPath();
    if (description.empty()) {
        Tell(m_hWnd, "Description is not available");
        return;
    }
    std::string name;
    const std::string suffix = FileExtensionPart(description);
    // A failure here stops before any network use.
    if (!MakeUniqueTempName("", suffix, &name)) {
        Tell(m_hWnd, "Failed to store information in local machine");
        return;
    }
    // The fetch makes its own temporary file with the same extension, so the shell can pick the
    // viewer; LocalPath names it afterwards.
    CFetchFileDlg fetch(m_client, description, LocalTarget::Temporary("", suffix));
    // Only IDOK means the file is whole; on any other result the progress dialog has already
    // deleted what it made.
    if (fetch.DoModal() == IDOK) OpenAndDeleteLater(m_hWnd, fetch.LocalPath());
}

void CSoftwareUpdateDlg::OnDownloadNow()
{
    const std::string& installer = m_upd->InstallerPath();
    if (installer.empty()) {
        Tell(m_hWnd, "Installation file is not available");
        return;
    }
    CRunOrSaveDlg choice;
    if (choice.DoModal() != IDOK) return;
    const std::string fileName = FileNamePart(installer);
    // By default the installer goes to a temporary file named after its own title and extension.
    LocalTarget target = LocalTarget::Temporary(FileTitlePart(fileName), FileExtensionPart(installer));
    if (!choice.m_run) {
        char path[MAX_PATH] = {};
        // Prefills the save box with the installer's name; copying at most MAX_PATH-1 chars into a
        // zeroed buffer keeps it terminated.
        std::strncpy(path, fileName.c_str(), MAX_PATH - 1);
        OPENFILENAMEA save{};
        save.lStructSize = sizeof save;
        save.hwndOwner = m_hWnd;
        // The filter is pairs of strings ended by an empty one; the literal's implicit null
        // supplies the final terminator.
        save.lpstrFilter = "All Files (*.*)\0*.*\0\0";
        save.lpstrFile = path;
        save.nMaxFile = MAX_PATH;
        // The user is asked before an existing file is replaced, and CreateLocalFile then replaces
        // it without asking again.
        save.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
        if (!GetSaveFileNameA(&save)) return;
        target = LocalTarget::Chosen(path);
    }
    CDownloadDlg download(m_client, installer, target);
    if (download.DoModal() != IDOK) return;
    // A run installer is opened and scheduled for deletion at restart; a saved one stays where the
    // user put it.
    if (choice.m_run)
        OpenAndDeleteLater(m_hWnd, download.LocalPath());
    else
        Tell(m_hWnd, "Download complete", MB_OK | MB_ICONINFORMATION);
}

BOOL CSoftwareUpdateDlg::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Only button clicks are handled here; IDCANCEL and everything else go to the base class.
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case kUpdateDetails: OnDetails(); return TRUE;
        case kUpdateViewDescription: OnViewDescription(); return TRUE;
        case kUpdateDownloadNow: OnDownloadNow(); return TRUE;
        default: break;
        }
    }
    return CDlg::OnCommand(wParam, lParam);
}
