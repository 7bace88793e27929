// The applet's dialogs as a user meets them. Every text the templates give
// a label, a check box, a radio button, a push button or a group box fits
// its control in the dialog's font, measured by the window layer's own text
// layout: a user reads each whole (texts a page sets at run time are the
// pages' own tests'). And every list and edit of every dialog, filled past
// its size, brings its last row, its last column and its newest line into
// the picture. Every drop-down combo box drops its list by click, F4 and
// Alt+Down and takes an item clicked there; every '&' letter moves the
// focus or presses its button.
#include <cstdio>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/controls/column_header_ctrl.h"
#include "cpl/hardware_test/image_preview_dlg.h"
#include "cpl/hardware_test/response_plot_dlg.h"
#include "cpl/hardware_test/test_page.h"
#include "cpl/sheet/file_system_page.h"
#include "cpl/sheet/format_volume_dlg.h"
#include "cpl/sheet/general_page.h"
#include "cpl/sheet/optimize_volume_page.h"
#include "cpl/sheet/page_info.h"
#include "cpl/sheet/restart.h"
#include "cpl/sheet/scsi_page.h"
#include "cpl/sheet/wave_driver_page.h"
#include "cpl/update/software_update_dlg.h"
#include "cpl/update/update_progress_dlg.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/platform/user/ui_test.h"

namespace {

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6262);

// Each dialog's template is registered as the applet first makes it; some
// keep it with the dialog, so the dialogs stay while the test reads them.
class AppletDialogs : public ::testing::Test {
protected:
    void SetUp() override { RegisterUpdateProgressTemplates(); }
    static HINSTANCE Registered()
    {
        InitCommonControls();
        RegisterAppletResources(kModule);
        return kModule;
    }
    HINSTANCE module = Registered();
    CPpInfo info;
    CPpGeneral general;
    CPpFileSystem fileSystem;
    CPpOptimizeVolume optimize;
    CPpScsi scsi;
    CPpTest test;
    CPpWaveDriver wave;
    CFormatVolumeDlg format;
    CRestartDlg restart;
    CRunOrSaveDlg runOrSave;
    CSoftwareUpdateDlg update{nullptr, nullptr};
    CColumnHeaderCtrl header;
    CColumnsDlg columns{header};
};

TEST_F(AppletDialogs, EveryTemplateTextOfTheAppletFitsItsControl)
{
    int templates = 0;
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(kModule, MAKEINTRESOURCEA(id));
        if (!t) continue;
        ++templates;
        for (const std::string& misfit : dialogchecks::Misfits(*t)) ADD_FAILURE() << "dialog " << id << ": " << misfit;
    }
    EXPECT_GE(templates, 16) << "the applet's dialogs";
    EXPECT_TRUE(FindDialogTemplate(kModule, MAKEINTRESOURCEA(kDialogTest)));
}

TEST_F(AppletDialogs, EveryListAndEditOfTheAppletBringsItsLastRowColumnAndLineIntoView)
{
    int filled = 0;
    for (const std::string& fault : dialogchecks::ListsAndEditsFilledPastTheirSize(kModule, &filled)) ADD_FAILURE() << fault;
    EXPECT_GE(filled, 10) << "the lists and edits tried";
}

TEST_F(AppletDialogs, EveryComboOfTheAppletDropsByClickF4AndAltDownAndTakesAClickedItem)
{
    HWND host = CreateWindowExA(0, "Static", "Host", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    int tried = 0;
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(kModule, MAKEINTRESOURCEA(id));
        if (!t) continue;
        HWND dialog = CreateDialogIndirectParamA(kModule, t, host, dialogchecks::Inert, 0);
        ASSERT_NE(dialog, nullptr) << id;
        ShowWindow(dialog, SW_SHOW);
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (!IsWindowVisible(c) || dialogchecks::ClassOf(c) != "ComboBox") continue;
            ++tried;
            const std::string fault = dialogchecks::DroppedAndChosen(c);
            EXPECT_TRUE(fault.empty()) << "dialog " << id << ", combo " << GetDlgCtrlID(c) << ": " << fault;
        }
        DestroyWindow(dialog);
    }
    DestroyWindow(host);
    // The Test page's mode, the Optimize page's volume and level, the drive
    // letter, the Wave Driver page's quality, rates and groups, the
    // Response Plot's scale.
    EXPECT_GE(tried, 8) << "the applet's drop-down lists";
    std::printf("combos tried: %d\n", tried);
}

TEST_F(AppletDialogs, EveryMarkedLetterOfTheAppletMovesTheFocusOrPressesItsButton)
{
    std::vector<dialogchecks::Letter> tried;
    for (const std::string& fault : dialogchecks::LettersPressed(kModule, &tried)) ADD_FAILURE() << fault;
    bool moveDown = false;
    for (const auto& l : tried) moveDown = moveDown || (l.dialog == CColumnsDlg::IDD && l.text == "Move &Down");
    EXPECT_TRUE(moveDown) << "the Columns dialog's \"Move &Down\"";
    EXPECT_GE(tried.size(), 20u) << "the letters of the applet's pages and dialogs";
    std::printf("letters tried: %zu\n", tried.size());
}

}  // namespace
