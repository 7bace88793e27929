// CDriveMapCtrl: the applet's side of the drive-map control hosted on the
// Optimize Volume page. The calls go through the control's IDispatch with
// 32-bit integer arguments; their results are not looked at (a range the
// control refuses is simply not drawn).
#pragma once

#include "platform/ui/ole_control_site.h"

class CDriveMapCtrl {
public:
    CDriveMapCtrl() = default;
    ~CDriveMapCtrl() { Release(); }
    CDriveMapCtrl(const CDriveMapCtrl&) = delete;
    CDriveMapCtrl& operator=(const CDriveMapCtrl&) = delete;

    // Makes the control's window (a site naming its CLSID) as child 'id'.
    BOOL Create(HWND parent, int id, const RECT& where);
    // Takes the control of a site a dialog template made.
    BOOL Attach(HWND site);
    void Release();
    HWND Window() const { return site_; }
    bool Hosted() const { return dispatch_ != nullptr; }

    void SetDriveSize(LONG driveSize, LONG firstDataBlock, LONG firstDirBlock);
    void AddBlockRange(LONG startBlock, LONG size, LONG type);
    void ClearRangeList();

private:
    HWND site_ = nullptr;
    IDispatch* dispatch_ = nullptr;
};
