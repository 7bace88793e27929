// KivControlPanel.cpl: the library the Control Panel loads. Its resources
// are registered when it is attached; its one export is CPlApplet.
#include "applet.h"
#include "applet_strings.h"
#include "cpl/update/wininet_lib.h"

namespace {

BOOL AppletEntry(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) RegisterAppletResources(instance);
    // Unloaded by FreeLibrary (not at the process's end): the Internet
    // library bound for the update goes with the applet.
    if (reason == DLL_PROCESS_DETACH && !reserved) WinInet().Free();
    return TRUE;
}

}  // namespace

ZAR_DLL_ENTRY("KivControlPanel.cpl", AppletEntry);

extern "C" __attribute__((visibility("default"))) LONG CPlApplet(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    return AppletMessage(hwndCPl, uMsg, lParam1, lParam2);
}
