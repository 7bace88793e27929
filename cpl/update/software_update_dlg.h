// The software update from the Info page: CheckForSoftwareUpdate fetches
// the server's description file, compares the listed versions with the
// installed files' and, when anything is newer or missing, shows the
// Software Update dialog (135): the list, the description, and the
// installer's download, run (through the shell) or saved.
#pragma once

#include <string>

#include "cpl/controls/dlg.h"
#include "ftp_client.h"
#include "platform/ui/lists.h"
#include "cpl/controls/static_link.h"
#include "upd_file.h"

inline constexpr UINT kDialogSoftwareUpdate = 135;
inline constexpr UINT kDialogRunOrSave = 141;
inline constexpr int kUpdateList = 1065;
inline constexpr int kUpdateViewDescription = 1066;
inline constexpr int kUpdateLink = 1067;
inline constexpr int kUpdateDetails = 1068;
inline constexpr int kUpdateDownloadNow = 1069;
inline constexpr int kRunInstaller = 1085;
inline constexpr int kSaveInstaller = 1086;

// The server's folder and the description file in it.
inline constexpr const char* kUpdateFolder = "/ZAR/";
inline constexpr const char* kUpdateDescriptionFile = "ZAR.upd";

// "a.b.c (Build d)".
std::string VersionText(DWORD ms, DWORD ls);
// Whether entry i calls for an update: its installed copy is older than the
// listed version (an entry without one never is), or it is missing (has no
// version record) and not optional.
bool EntryCallsForUpdate(const CUpdFile& upd, int i);
bool UpdateNeeded(const CUpdFile& upd);

// The Info page's "Check For Software &Update".
void CheckForSoftwareUpdate();

class CRunOrSaveDlg : public CDlg {
public:
    CRunOrSaveDlg();
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL m_run = FALSE;
};

class CSoftwareUpdateDlg : public CDlg {
public:
    CSoftwareUpdateDlg(CFtpClient* client, const CUpdFile* upd);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

protected:
    void FillList();
    void OnDetails();
    void OnViewDescription();
    void OnDownloadNow();

    CFtpClient* m_client;
    const CUpdFile* m_upd;
    int m_fullHeight = 0;
    CStaticLink m_link;
    CListCtrl m_list;
};
