// "Format Volume Information" (dialog 122): the name of the new volume and
// whether a default folder is made on it, asked before the SCSI page
// formats drives.
#pragma once

#include <string>

#include "platform/ui/dialog.h"

class CFormatVolumeDlg : public CDialog {
public:
    enum { IDD = 122, kVolumeName = 1128, kFolderName = 1129, kCreateFolder = 1130 };
    explicit CFormatVolumeDlg(CWnd* parent = nullptr);
    void DoDataExchange(CDataExchange* dx) override;

    int m_createFolder = 1;
    std::string m_folderName = "Folder";
    std::string m_volumeName = "Volume";
};
