// The "File System" page: the current board's media drive letter, the
// numbering of exported frame files, the import cropping and contour
// control, software or hardware import, and write verification of the
// board's SCSI disks.
#pragma once

#include "page_base.h"

// The SoftwareImport value of the current board's ZARKD key.
bool GetSoftwareImport(uint32_t* flag);
bool SetSoftwareImport(uint32_t flag);
// Empties the combo and adds "A:".."Z:" for every letter not in use.
void FillFreeDriveLetters(HWND combo);

class CPpFileSystem : public CAppletPage {
public:
    enum { IDD = 126 };
    CPpFileSystem();

    // Reads the current board into the controls; nothing before the dialog exists.
    void Refresh() override;
    // Checks the controls and stores them into the board context's
    // preferences; false (after telling the user) when a value is refused.
    BOOL CollectPrefs();

    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnApply() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    void OnSoftwareBased();
    bool ScsiPrefs(uint32_t code, void* record);

    bool created_ = false;
    bool filling_ = false;            // suppresses the modified mark while the page fills itself
    bool capabilityChecked_ = false;  // the software import check ran once
};
