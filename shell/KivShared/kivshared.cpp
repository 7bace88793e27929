// KivShared: the in-process server of the drive-map control, with its
// registration as an insertable, programmable control.
#include "platform/user/user.h"
#include "shell/KivShared/drive_map_ctrl_object.h"
#include "shell/common/com_server.h"

namespace {

// Given to the server exports below and taken by DriveMapCtrl's constructor for each object made.
kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

// MiscStatus 131473: recompose on resize, cannot link inside, inside-out,
// activate when visible, set the client site first.
constexpr char kRegistryScript[] = R"(
HKCR {
    KivShared.DriveMapCtrl.1 = s 'DriveMapCtrl Class' {
        CLSID = s '{28FC62E8-5AF0-11D3-A712-00E0811018C9}'
        'Insertable'
    }
    KivShared.DriveMapCtrl = s 'DriveMapCtrl Class' {
        CLSID = s '{28FC62E8-5AF0-11D3-A712-00E0811018C9}'
        CurVer = s 'KivShared.DriveMapCtrl.1'
    }
    NoRemove CLSID {
        ForceRemove {28FC62E8-5AF0-11D3-A712-00E0811018C9} = s 'DriveMapCtrl Class' {
            ProgID = s 'KivShared.DriveMapCtrl.1'
            VersionIndependentProgID = s 'KivShared.DriveMapCtrl'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
            ForceRemove 'Control'
            ForceRemove 'Insertable'
            ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 101'
            'MiscStatus' = s '0' { '1' = s '131473' }
            'TypeLib' = s '{28FC62DA-5AF0-11D3-A712-00E0811018C9}'
            'Version' = s '1.0'
        }
    }
    NoRemove TypeLib {
        ForceRemove {28FC62DA-5AF0-11D3-A712-00E0811018C9} {
            1.0 = s 'KivShared 1.0 Type Library' { 0 { win32 = s '%MODULE%' } HELPDIR = s '' }
        }
    }
    NoRemove Interface {
        ForceRemove {28FC62E6-5AF0-11D3-A712-00E0811018C9} = s 'IDriveMapCtrl' {
            TypeLib = s '{28FC62DA-5AF0-11D3-A712-00E0811018C9}' { val Version = s '1.0' }
        }
    }
}
)";

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Only process attach records the handle; every other reason succeeds with no work.
    if (reason == DLL_PROCESS_ATTACH) moduleInstance = instance;
    return TRUE;
}
ZAR_DLL_ENTRY("KivShared", DllMain);

}  // namespace

// The CLSID here must be the one the registry script writes, and the script's type library and
// interface GUIDs are those in drive_map_ctrl.h; the text and the constants are kept in step only
// by hand.
KIVSHELL_SERVER_EXPORTS(DriveMapCtrl, CLSID_DriveMapCtrl, moduleCount, moduleInstance, kRegistryScript)
