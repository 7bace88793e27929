// The applet's dialogs as a user meets them. Every text the templates give
// a label, a check box, a radio button, a push button or a group box fits
// its control in the dialog's font, measured by the window layer's own text
// layout: a user reads each whole (texts a page sets at run time are the
// pages' own tests'). And every list and edit of every dialog, filled past
// its size, brings its last row, its last column and its newest line into
// the picture.
#include <strings.h>

#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "platform/user/commctrl.h"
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
#include "tests/cpl/picture_text.h"
#include "tests/cpl/template_texts.h"
#include "tests/platform/user/ui_test.h"

namespace {

HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6262);

INT_PTR CALLBACK Inert(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

std::string ClassOf(HWND hwnd)
{
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// Fills a control of a dialog past its size and scrolls as a user would;
// empty when its last row, column or line then shows, else what did not.
// Controls a page fills itself (owner-drawn ones) are left alone.
std::string FilledPastItsSize(HWND control)
{
    const std::string cls = ClassOf(control);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
    const HFONT font = picturetext::FontOf(control);
    auto shows = [&](const std::string& text) { return picturetext::WindowShowsText(control, text, font); };
    RECT client;
    GetClientRect(control, &client);
    if (strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0) {
        if (style & (LVS_OWNERDATA | LVS_OWNERDRAWFIXED)) return {};
        const int columns = int(client.right) / 80 + 2;
        for (int c = 0; c < columns; ++c) {
            std::string name = c + 1 == columns ? "Last" : "Col " + std::to_string(c);
            LVCOLUMNA col{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 80, name.data(), 0, 0};
            SendMessageA(control, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&col));
        }
        for (int r = 0; r < 60; ++r) {
            std::string first = "Row " + std::to_string(r), last = "End " + std::to_string(r);
            LVITEMA item{LVIF_TEXT, r, 0, 0, 0, first.data(), 0, 0, 0, 0};
            SendMessageA(control, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
            LVITEMA sub{LVIF_TEXT, r, columns - 1, 0, 0, last.data(), 0, 0, 0, 0};
            SendMessageA(control, LVM_SETITEMTEXTA, r, reinterpret_cast<LPARAM>(&sub));
        }
        if (shows("Row 59")) return "the last row shows before any scrolling";
        SendMessageA(control, WM_VSCROLL, SB_BOTTOM, 0);
        if (!shows("Row 59")) return "its last row does not show";
        SendMessageA(control, WM_HSCROLL, SB_RIGHT, 0);
        HWND header = reinterpret_cast<HWND>(SendMessageA(control, LVM_GETHEADER, 0, 0));
        if (!shows("End 59") || !picturetext::WindowShowsText(header, "Last", font)) return "its last column does not show";
        return {};
    }
    if (strcasecmp(cls.c_str(), "ListBox") == 0) {
        if (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) return {};
        for (int i = 0; i < 60; ++i) SendMessageA(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        SendMessageA(control, WM_VSCROLL, SB_BOTTOM, 0);
        return shows("Item 59") ? std::string() : "its last item does not show";
    }
    if (strcasecmp(cls.c_str(), "Edit") == 0 && (style & ES_MULTILINE)) {
        // Lines appended as a log appends them.
        for (int i = 0; i < 80; ++i) {
            const std::string line = "Line " + std::to_string(i) + "\r\n";
            const int end = GetWindowTextLengthA(control);
            SendMessageA(control, EM_SETSEL, end, end);
            SendMessageA(control, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
        }
        return shows("Line 79") ? std::string() : "its newest line does not show";
    }
    if (strcasecmp(cls.c_str(), "Edit") == 0 && (style & ES_AUTOHSCROLL) && !(style & (ES_NUMBER | ES_READONLY | ES_PASSWORD)) &&
        IsWindowEnabled(control)) {
        // A long text typed into the field.
        std::string text = "Start";
        while (int(text.size()) * 4 < client.right * 2) text += " typed";
        text += " Final";
        user::script::Type(control, text);
        SetFocus(nullptr);  // no caret or selection over the letters
        return shows("Final") ? std::string() : "the end of a long typed text does not show";
    }
    return {};
}

TEST(AppletDialogs, EveryTemplateTextOfTheAppletFitsItsControl)
{
    InitCommonControls();
    RegisterAppletResources(kModule);
    // Each dialog's template is registered as the applet first makes it;
    // some keep it with the dialog, so they stay while it is read.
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
    CSoftwareUpdateDlg update(nullptr, nullptr);
    RegisterUpdateProgressTemplates();
    int templates = 0;
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(kModule, MAKEINTRESOURCEA(id));
        if (!t) continue;
        ++templates;
        for (const std::string& misfit : templatetexts::Misfits(*t)) ADD_FAILURE() << "dialog " << id << ": " << misfit;
    }
    EXPECT_GE(templates, 16) << "the applet's dialogs";
    EXPECT_TRUE(FindDialogTemplate(kModule, MAKEINTRESOURCEA(kDialogTest)));
}

TEST(AppletDialogs, EveryListAndEditOfTheAppletBringsItsLastRowColumnAndLineIntoView)
{
    InitCommonControls();
    RegisterAppletResources(kModule);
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
    CSoftwareUpdateDlg update(nullptr, nullptr);
    RegisterUpdateProgressTemplates();
    HWND host = CreateWindowExA(0, "Static", "Host", WS_POPUP | WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    int filled = 0;
    for (int id = 1; id < 1000; ++id) {
        const DLGTEMPLATEA* t = FindDialogTemplate(kModule, MAKEINTRESOURCEA(id));
        if (!t) continue;
        // The template alone, with no page behind it to fill its controls.
        HWND dialog = CreateDialogIndirectParamA(kModule, t, host, Inert, 0);
        if (!dialog) {
            ADD_FAILURE() << "dialog " << id << " could not be made";
            continue;
        }
        ShowWindow(dialog, SW_SHOW);
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            if (!IsWindowVisible(c)) continue;
            const std::string cls = ClassOf(c);
            filled += strcasecmp(cls.c_str(), "Edit") == 0 || strcasecmp(cls.c_str(), "ListBox") == 0 ||
                      strcasecmp(cls.c_str(), WC_LISTVIEWA) == 0;
            const std::string fault = FilledPastItsSize(c);
            if (!fault.empty()) ADD_FAILURE() << "dialog " << id << ", control " << GetDlgCtrlID(c) << " (" << cls << "): " << fault;
        }
        DestroyWindow(dialog);
    }
    EXPECT_GE(filled, 10) << "the lists and edits tried";
    DestroyWindow(host);
}

}  // namespace
