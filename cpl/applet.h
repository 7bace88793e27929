// The control-panel applet: its entry CPlApplet, the application object and
// the double-click that opens every board and shows the sheet.
#pragma once

#include "cpl/sheet/exception_monitor.h"
#include "platform/ui/app.h"
#include "platform/user/user.h"

class CHardwareManagerApp : public CWinApp {
public:
    CHardwareManagerApp();
    BOOL InitInstance() override;
    CExceptionMonitor& Monitor() { return m_monitor; }

private:
    CExceptionMonitor m_monitor;
};

CHardwareManagerApp& HardwareManagerApp();

// The control-panel messages and their record.
enum : UINT { CPL_INIT = 1, CPL_GETCOUNT = 2, CPL_INQUIRE = 3, CPL_SELECT = 4, CPL_DBLCLK = 5, CPL_STOP = 6, CPL_EXIT = 7 };
struct CPLINFO {
    int idIcon;
    int idName;
    int idInfo;
    LONG_PTR lData;
};
static_assert(sizeof(CPLINFO) == 16);

// What the library's CPlApplet export answers.
LONG AppletMessage(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

// The double-click: every board opened, the sheet shown, everything closed.
void RunHardwareManager(HWND owner);
