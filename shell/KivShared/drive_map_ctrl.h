// The drive-map control's interface as its containers see it: the class,
// the dual interface IDriveMapCtrl and its dispatch identifiers. The
// applet's Optimize Volume page feeds the control through these.
#pragma once

#include "platform/com/olectl.h"

inline constexpr CLSID CLSID_DriveMapCtrl = {
    0x28FC62E8, 0x5AF0, 0x11D3, {0xA7, 0x12, 0x00, 0xE0, 0x81, 0x10, 0x18, 0xC9}};
inline constexpr IID IID_IDriveMapCtrl = {
    0x28FC62E6, 0x5AF0, 0x11D3, {0xA7, 0x12, 0x00, 0xE0, 0x81, 0x10, 0x18, 0xC9}};
inline constexpr GUID LIBID_KIVSHAREDLib = {
    0x28FC62DA, 0x5AF0, 0x11D3, {0xA7, 0x12, 0x00, 0xE0, 0x81, 0x10, 0x18, 0xC9}};

enum : DISPID {
    DISPID_DRIVEMAP_BACKCOLOR = DISPID_BACKCOLOR,
    DISPID_DRIVEMAP_SETDRIVESIZE = 1,
    DISPID_DRIVEMAP_ADDBLOCKRANGE = 2,
    DISPID_DRIVEMAP_CHANGEBLOCKRANGE = 3,
    DISPID_DRIVEMAP_CLEARRANGELIST = 4,
};

// Block-range types as the applet gives them.
enum : LONG {
    kDriveMapFillData = 0,
    kDriveMapKeyData = 1,
    kDriveMapFillIndex = 2,
    kDriveMapKeyIndex = 3,
    kDriveMapFileEntry = 4,
};

struct IDriveMapCtrl : IDispatch {
    virtual HRESULT put_BackColor(OLE_COLOR color) = 0;
    virtual HRESULT get_BackColor(OLE_COLOR* color) = 0;
    virtual HRESULT SetDriveSize(LONG driveSize, LONG firstDataBlock, LONG firstDirBlock) = 0;
    virtual HRESULT AddBlockRange(LONG startBlock, LONG size, LONG type) = 0;
    virtual HRESULT ChangeBlockRange(LONG prevStartBlock, LONG newStartBlock, LONG newSize) = 0;
    virtual HRESULT ClearRangeList() = 0;

protected:
    ~IDriveMapCtrl() = default;
};
