// The restart prompt the settings pages raise, and the restart itself.
#pragma once

#include "platform/ui/dialog.h"

class CRestartDlg : public CDialog {
public:
    CRestartDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
};

// Enables the shutdown privilege and asks the machine to restart; false
// (with everything opened closed again) when a step failed.
bool RestartWindows();

// The prompt as the pages raise it: on "Restart Now" the sheet's OK is
// pressed and the machine restarted (a failure is told).
void PromptRestart(CWnd* page);
