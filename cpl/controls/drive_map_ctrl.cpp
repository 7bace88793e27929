/*
 * Wraps the drive-map control. Create registers the control-site class and makes a site window
 * titled with the control's CLSID string, then Attach takes its IDispatch. Each drawing call packs
 * its LONG arguments and invokes one dispatch id, and does nothing until a control is attached.
 */
#include "drive_map_ctrl.h"

#include "shell/KivShared/drive_map_ctrl.h"

BOOL CDriveMapCtrl::Create(HWND parent, int id, const RECT& where)
{
    if (!RegisterOleControlSite()) return FALSE;
    char text[40];
    // The CLSID in string form becomes the site's window text; 40 characters hold the 38-character
    // braced form and its terminator.
    StringFromGUID2A(CLSID_DriveMapCtrl, text, sizeof text);
    HWND site = CreateWindowExA(0, kOleControlSiteClass, text, WS_CHILD | WS_VISIBLE, where.left, where.top,
                                where.right - where.left, where.bottom - where.top, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    return site && Attach(site);
}

BOOL CDriveMapCtrl::Attach(HWND site)
{
    // Drops any earlier control first, so Attach can be called again for a new site.
    Release();
    site_ = site;
    return SUCCEEDED(GetOleControl(site, IID_IDispatch, reinterpret_cast<void**>(&dispatch_)));
}

void CDriveMapCtrl::Release()
{
    if (dispatch_) dispatch_->Release();
    dispatch_ = nullptr;
    site_ = nullptr;
}

void CDriveMapCtrl::SetDriveSize(LONG driveSize, LONG firstDataBlock, LONG firstDirBlock)
{
    const LONG args[] = {driveSize, firstDataBlock, firstDirBlock};
    if (dispatch_) InvokeWithLongs(dispatch_, DISPID_DRIVEMAP_SETDRIVESIZE, DISPATCH_METHOD, args, 3);
}

void CDriveMapCtrl::AddBlockRange(LONG startBlock, LONG size, LONG type)
{
    const LONG args[] = {startBlock, size, type};
    if (dispatch_) InvokeWithLongs(dispatch_, DISPID_DRIVEMAP_ADDBLOCKRANGE, DISPATCH_METHOD, args, 3);
}

void CDriveMapCtrl::ClearRangeList()
{
    if (dispatch_) InvokeWithLongs(dispatch_, DISPID_DRIVEMAP_CLEARRANGELIST, DISPATCH_METHOD, nullptr, 0);
}
