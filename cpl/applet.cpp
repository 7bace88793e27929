/*
 * Runs the control-panel applet. AppletMessage answers the panel's messages, and a double-click
 * runs RunHardwareManager. That function opens each board number below ZAR_DLL_MAX_BOARDS into the
 * shared BoardContext, makes the first board that opened current, starts the application's
 * exception monitor on it and shows a modal property sheet of seven pages. The application object
 * is made once, on first use, and kept for the life of the library. Whichever step fails, every
 * opened board is closed on the way out, and COM is uninitialised only when this call's
 * CoInitialize succeeded.
 */
#include "applet.h"

#include <cstring>
#include <memory>
#include <new>

#include "cpl/sheet/board_context.h"
#include "platform/com/objbase.h"
#include "cpl/sheet/pages.h"
#include "cpl/sheet/prop_sheet.h"
#include "cpl/sheet/restart.h"
#include "applet_strings.h"

namespace {

void StopMessage(HWND owner, const std::string& text)
{
    MessageBoxA(owner, text.c_str(), LoadAppletString(kStringApplicationTitle).c_str(), MB_OK | MB_ICONSTOP);
}

}  // namespace

CHardwareManagerApp::CHardwareManagerApp() : CWinApp(nullptr) {}

BOOL CHardwareManagerApp::InitInstance()
{
    EnableControlContainer();
    // The application name is read from the applet's string table. LoadAppletString gives an empty
    // string when the id is not found.
    m_pszAppName = LoadAppletString(kStringApplicationTitle);
    SetRegistryKey("KIV");
    return CWinApp::InitInstance();
}

CHardwareManagerApp& HardwareManagerApp()
{
    // This lambda runs once, on the first call. m_hInstance is set from AppletModule before
    // InitInstance runs, and the object is never deleted.
    static CHardwareManagerApp* app = [] {
        auto* made = new CHardwareManagerApp;  // lives as long as the library
        made->m_hInstance = AppletModule();
        made->InitInstance();
        return made;
    }();
    return *app;
}

void RunHardwareManager(HWND owner)
{
    CHardwareManagerApp& app = HardwareManagerApp();
    // The result is kept so that only a successful CoInitialize is balanced by CoUninitialize at
    // the end.
    const HRESULT com = CoInitialize(nullptr);
    BoardContext& b = Board();
    // The count is reset because the context is one instance for the process and may still hold an
    // earlier double-click's boards. A board that fails to open gets a null handle, so 'handles'
    // stays indexed by board number.
    b.openedCount = 0;
    for (uint32_t n = 0; n < ZAR_DLL_MAX_BOARDS; ++n) {
        if (ZarDcOpenEx(n, &b.handles[n]) == 0) b.opened[b.openedCount++] = n;
        else b.handles[n] = nullptr;
    }
    const std::string product = LoadAppletString(kStringProduct);
    if (b.openedCount == 0) {
        StopMessage(owner, "Failed to open a " + product +
                               " hardware device.\r\nPlease make sure all the drivers are started up properly.");
    } else {
        // Entry 0 is the lowest board number that opened, because boards are tried in ascending
        // order. Selecting it fills b.current, which the monitor and the preference read below
        // use.
        SelectBoard(0);
        if (!app.Monitor().Start(b.current)) {
            StopMessage(owner, "Failed to initialize the " + product + " exception handling mechanism.");
        } else {
            // The preferences are zeroed first, so a failing read leaves zeros rather than the
            // values of an earlier board.
            std::memset(&b.prefs, 0, sizeof b.prefs);
            ZarDcGetFileSystemPrefs(b.current, &b.prefs);
            // With nothrow new, a failed allocation shows up as a null pointer and is reported in
            // one message instead of throwing.
            std::unique_ptr<CPropSheet> sheet(new (std::nothrow) CPropSheet);
            std::unique_ptr<CPpInfo> info(new (std::nothrow) CPpInfo);
            std::unique_ptr<CPpOptimizeVolume> optimize(new (std::nothrow) CPpOptimizeVolume);
            std::unique_ptr<CPpFileSystem> fileSystem(new (std::nothrow) CPpFileSystem);
            std::unique_ptr<CPpGeneral> general(new (std::nothrow) CPpGeneral);
            std::unique_ptr<CPpWaveDriver> wave(new (std::nothrow) CPpWaveDriver);
            std::unique_ptr<CPpScsi> scsi(new (std::nothrow) CPpScsi);
            std::unique_ptr<CPpTest> test(new (std::nothrow) CPpTest);
            if (!sheet || !info || !optimize || !fileSystem || !general || !wave || !scsi || !test) {
                StopMessage(owner, "Insufficient memory");
            } else {
                // The General page gets its restart prompt and its restart action as callbacks;
                // the prompt returns the restart dialog's DoModal result.
                general->restartPrompt = [](CWnd* page) { return CRestartDlg(page).DoModal(); };
                general->restartWindows = [] { return RestartWindows() ? TRUE : FALSE; };
                // This is the tab order. The refresh order set below is a different sequence.
                for (CPropertyPage* page : std::initializer_list<CPropertyPage*>{
                         info.get(), general.get(), scsi.get(), fileSystem.get(), optimize.get(), wave.get(), test.get()})
                    sheet->AddPage(page);
                sheet->SetRefreshOrder(
                    {info.get(), optimize.get(), fileSystem.get(), general.get(), wave.get(), scsi.get(), test.get()});
                sheet->DoModal();
            }
            // The sheet goes first, then the pages.
            sheet.reset();
            info.reset(), general.reset(), scsi.reset(), fileSystem.reset(), optimize.reset(), wave.reset(), test.reset();
        }
        // Stop runs whether or not Start succeeded.
        app.Monitor().Stop();
    }
    // Only the boards listed in 'opened' are closed. Their handles are nulled and b.current is
    // cleared, so a later double-click starts with no handles left over.
    for (uint32_t i = 0; i < b.openedCount; ++i) {
        const uint32_t n = b.opened[i];
        ZarDcClose(b.handles[n]);
        b.handles[n] = nullptr;
    }
    b.current = nullptr;
    if (SUCCEEDED(com)) CoUninitialize();
}

// CPL_INIT returns nonzero and CPL_GETCOUNT reports one applet. CPL_INQUIRE fills the record only
// for applet 0 and only when lParam2 points to a record. Every other message returns 0.
LONG AppletMessage(HWND hwndCPl, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    switch (uMsg) {
    case CPL_INIT: return 1;
    case CPL_GETCOUNT: return 1;
    case CPL_INQUIRE:
        if (lParam1 == 0 && lParam2) {
            auto* info = reinterpret_cast<CPLINFO*>(lParam2);
            info->idIcon = kAppletIcon;
            info->idName = kStringAppletName;
            info->idInfo = kStringAppletInfo;
            info->lData = 0;
        }
        return 0;
    // This does not return until the sheet has been closed and every board closed.
    case CPL_DBLCLK: RunHardwareManager(hwndCPl); return 0;
    default: return 0;
    }
}
