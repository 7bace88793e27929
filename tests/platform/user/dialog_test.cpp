// Dialogs from templates: the controls the template names, the modal loop
// worked by a script, OK and Cancel, keyboard navigation and bad input.
#include <cstring>

#include "tests/platform/user/ui_test.h"

namespace {

// Ids of the controls that carry values; each one matches one entry in kItems, while labels and
// the group box share IDC_STATIC.
enum { kName = 101, kCount = 102, kEnabled = 103, kModeA = 104, kModeB = 105, kList = 106, kChoice = 107 };

// The order of these items is the order of the child windows and of the tab stops that the tests
// walk; positions and sizes are in dialog units.
const DLGITEM kItems[] = {
    {"Static", "&Name:", IDC_STATIC, SS_LEFT, 7, 9, 40, 8, 0},
    {"Edit", "Clip 1", kName, WS_TABSTOP | ES_AUTOHSCROLL | WS_BORDER, 50, 7, 100, 14, 0},
    {"Edit", "", kCount, WS_TABSTOP | ES_NUMBER | WS_BORDER, 50, 25, 40, 14, 0},
    {"Button", "&Enabled", kEnabled, WS_TABSTOP | BS_AUTOCHECKBOX, 7, 43, 80, 10, 0},
    {"Button", "Mode", IDC_STATIC, BS_GROUPBOX, 7, 56, 140, 40, 0},
    {"Button", "Mode &A", kModeA, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 67, 60, 10, 0},
    {"Button", "Mode &B", kModeB, BS_AUTORADIOBUTTON, 14, 80, 60, 10, 0},
    {"ListBox", "", kList, WS_TABSTOP | WS_BORDER | LBS_NOTIFY | LBS_SORT, 160, 7, 60, 50, 0},
    {"ComboBox", "", kChoice, WS_TABSTOP | CBS_DROPDOWNLIST, 160, 62, 60, 60, 0},
    {"Button", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 110, 105, 50, 14, 0},
    {"Button", "Cancel", IDCANCEL, WS_TABSTOP, 170, 105, 50, 14, 0},
};
// The dialog is registered as id 123, which DialogBoxParam loads; at 230 by 126 units it gives the
// 345 by 205 client area checked below.
const DLGTEMPLATEA kDialog = {123, "Clip Settings", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE,
                              0, 0, 230, 126, kItems, static_cast<int>(std::size(kItems)), 0, nullptr};

// The defaults are what Cancel and Escape must leave untouched; the dialog gets a pointer to this
// object through lParam.
struct Settings {
    char name[32] = "old";
    UINT count = 7;
    bool enabled = false;
    int mode = 0;
    int choice = -1;
    // Each WM_COMMAND wParam, with the control id in the low word and the notification code in the
    // high word.
    std::vector<int> notifications;
};

INT_PTR CALLBACK SettingsProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The pointer is null until WM_INITDIALOG stores it, and only the WM_COMMAND branch
    // dereferences it.
    auto* s = reinterpret_cast<Settings*>(GetWindowLongPtr(dlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG:
        // Stores the pointer so that later messages to this dialog find the same Settings.
        SetWindowLongPtr(dlg, DWLP_USER, lParam);
        s = reinterpret_cast<Settings*>(lParam);
        // Only the count is filled from Settings; the name edit keeps the template's "Clip 1"
        // text.
        SetDlgItemInt(dlg, kCount, s->count, FALSE);
        CheckRadioButton(dlg, kModeA, kModeB, kModeA);
        // The list has LBS_SORT, so these land as Alpha, Beta, Gamma: index 0 is "Alpha" and index
        // 2 is "Gamma".
        for (const char* t : {"Gamma", "Alpha", "Beta"}) SendDlgItemMessage(dlg, kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        for (const char* t : {"525", "625"}) SendDlgItemMessage(dlg, kChoice, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        // Selects "525" at index 0, so the drop-down list shows a value before any choice is made.
        SendDlgItemMessage(dlg, kChoice, CB_SETCURSEL, 0, 0);
        // Returning TRUE lets the dialog manager focus the first tab stop, which the tests expect
        // to be kName.
        return TRUE;
    case WM_COMMAND:
        // Every command is recorded before the OK and Cancel checks, including notifications from
        // the check box, list, combo and edit.
        s->notifications.push_back(static_cast<int>(wParam));
        if (LOWORD(wParam) == IDOK) {
            // The members take the controls' values only on OK.
            GetDlgItemText(dlg, kName, s->name, sizeof s->name);
            BOOL ok = FALSE;
            // FALSE asks for an unsigned value; empty text sets ok to FALSE.
            const UINT count = GetDlgItemInt(dlg, kCount, &ok, FALSE);
            if (!ok) {
                // By this point s->name already holds the edit's text, while count and the later
                // members keep their old values; the dialog stays open after the box closes.
                MessageBox(dlg, "Please enter a number.", "Clip Settings", MB_OK | MB_ICONEXCLAMATION);
                return TRUE;
            }
            s->count = count;
            s->enabled = IsDlgButtonChecked(dlg, kEnabled) == BST_CHECKED;
            s->mode = IsDlgButtonChecked(dlg, kModeB) ? 1 : 0;
            // The selected index of the combo, or CB_ERR (-1) when nothing is selected.
            s->choice = static_cast<int>(SendDlgItemMessage(dlg, kChoice, CB_GETCURSEL, 0, 0));
            // The value given to EndDialog is what DialogBoxParam returns to Run.
            EndDialog(dlg, IDOK);
        } else if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dlg, IDCANCEL);
        }
        // TRUE for every command, whether or not the id is handled here.
        return TRUE;
    // FALSE leaves every other message to the default dialog handling.
    default: return FALSE;
    }
}

// The module handle under which the test suite registers its template.
HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x400000); }

class DialogTest : public ::testing::Test {
protected:
    // Registers the template once for all DialogTest cases, before any DialogBoxParam call asks
    // for id 123.
    static void SetUpTestSuite() { RegisterDialogTemplate(Module(), &kDialog); }
    // The steps are set before the modal call, so they run from inside its message loop, in order,
    // each given the window that loop is running.
    INT_PTR Run(Settings& s, std::vector<user::script::Step> steps)
    {
        user::script::SetIdleSteps(std::move(steps));
        return DialogBoxParam(Module(), MAKEINTRESOURCE(123), nullptr, SettingsProc, reinterpret_cast<LPARAM>(&s));
    }
};

TEST_F(DialogTest, ControlsAreWhatTheTemplateSays)
{
    Settings s;
    HWND seen = nullptr;
    // A single step that checks the dialog while it is live and then closes it with 42.
    const INT_PTR r = Run(s, {[&](HWND dlg) {
        seen = dlg;
        char text[64];
        GetWindowText(dlg, text, sizeof text);
        EXPECT_STREQ(text, "Clip Settings");
        // Every item: class, text, id, in template order as the tab order.
        HWND child = GetWindow(dlg, GW_CHILD);
        for (const DLGITEM& item : kItems) {
            ASSERT_NE(child, nullptr);
            EXPECT_STRCASEEQ(uitest::ClassOf(child).c_str(), item.className);
            EXPECT_EQ(GetDlgCtrlID(child), item.id);
            // The combo and the count edit are skipped because their text comes from WM_INITDIALOG
            // ("525" and "7"), not from the template.
            if (std::strcmp(item.className, "ComboBox") != 0 && item.id != kCount) {
                GetWindowText(child, text, sizeof text);
                EXPECT_STREQ(text, item.text);
            }
            EXPECT_TRUE(IsWindowVisible(child));
            child = GetWindow(child, GW_HWNDNEXT);
        }
        EXPECT_EQ(child, nullptr);
        // Positions: dialog units at the fixed base units 6 x 13.
        RECT r;
        GetWindowRect(GetDlgItem(dlg, kName), &r);
        POINT p{r.left, r.top};
        ScreenToClient(dlg, &p);
        // At base units 6 by 13, x is 50 × 6 / 4 = 75, y is 7 × 13 / 8 = 11.375, which becomes 11,
        // and the width is 100 × 6 / 4 = 150.
        EXPECT_EQ(p.x, 75);
        EXPECT_EQ(p.y, 11);
        EXPECT_EQ(r.right - r.left, 150);
        GetClientRect(dlg, &r);
        EXPECT_EQ(r.right, 345);
        // 126 × 13 / 8 is 204.75, which becomes 205, so heights round to the nearest pixel.
        EXPECT_EQ(r.bottom, 205);
        // States the dialog procedure set up.
        EXPECT_EQ(GetDlgItemInt(dlg, kCount, nullptr, FALSE), 7u);
        EXPECT_EQ(IsDlgButtonChecked(dlg, kModeA), BST_CHECKED);
        EXPECT_EQ(IsDlgButtonChecked(dlg, kEnabled), BST_UNCHECKED);
        char item[16];
        SendDlgItemMessage(dlg, kList, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(item));
        EXPECT_STREQ(item, "Alpha");  // sorted
        EXPECT_EQ(user::script::Text(GetDlgItem(dlg, kChoice)), "525");
        // The low word of DM_GETDEFID is the id of the BS_DEFPUSHBUTTON item.
        EXPECT_EQ(LOWORD(SendMessage(dlg, DM_GETDEFID, 0, 0)), IDOK);
        EXPECT_EQ(GetFocus(), GetDlgItem(dlg, kName));  // the first tab stop
        EXPECT_FALSE(IsWindowEnabled(nullptr));
        EXPECT_FALSE(user::Snapshot(dlg, "test-clip-settings").empty());
        // Ends with a value that neither button produces, to show that any value passes through to
        // the caller.
        EndDialog(dlg, 42);
    }});
    EXPECT_EQ(r, 42);
    // Once the modal loop returns, the dialog window has been destroyed.
    EXPECT_FALSE(IsWindow(seen));
}

TEST_F(DialogTest, OkByScriptEndsTheLoopAndTheMembersTakeTheValues)
{
    Settings s;
    using namespace user::script;
    const INT_PTR r = Run(s, {
                                 [](HWND dlg) {
                                     HWND name = GetDlgItem(dlg, kName);
                                     // Selects all of "Clip 1" so that the typed text replaces it
                                     // rather than adding to it.
                                     SendMessage(name, EM_SETSEL, 0, -1);
                                     Type(name, "Take 2");
                                     // ES_NUMBER drops the x; the 9 replaces the selected 7.
                                     Type(GetDlgItem(dlg, kCount), "x9");  // the letter is refused
                                     Click(GetDlgItem(dlg, kEnabled));
                                     Click(GetDlgItem(dlg, kModeB));
                                     // Index 1 is "625", which becomes s.choice on OK.
                                     Choose(GetDlgItem(dlg, kChoice), 1);
                                     // In the sorted list, index 2 is "Gamma", which the second
                                     // step checks.
                                     Choose(GetDlgItem(dlg, kList), 2);
                                 },
                                 [](HWND dlg) {
                                     // Mode A starts a WS_GROUP of auto radio buttons, so clicking
                                     // Mode B cleared it.
                                     EXPECT_EQ(IsDlgButtonChecked(dlg, kModeA), BST_UNCHECKED);
                                     EXPECT_EQ(Text(GetDlgItem(dlg, kList)), "Gamma");
                                     Click(GetDlgItem(dlg, IDOK));
                                 },
                             });
    EXPECT_EQ(r, IDOK);
    EXPECT_STREQ(s.name, "Take 2");
    EXPECT_EQ(s.count, 9u);  // "7" selected by focus, replaced by typing
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.choice, 1);
    // The notifications the parent saw, by control: check box click, list
    // selection change, combo selection change.
    auto saw = [&](int id, WORD code) {
        // Builds the same packed wParam that SettingsProc stored, so it matches an exact control
        // and code pair.
        return std::count(s.notifications.begin(), s.notifications.end(), static_cast<int>(MAKEWPARAM(id, code))) > 0;
    };
    EXPECT_TRUE(saw(kEnabled, BN_CLICKED));
    EXPECT_TRUE(saw(kList, LBN_SELCHANGE));
    EXPECT_TRUE(saw(kChoice, CBN_SELCHANGE));
    // Typing into the name edit sent EN_CHANGE to the parent.
    EXPECT_TRUE(saw(kName, EN_CHANGE));
}

TEST_F(DialogTest, CancelAndEscapeLeaveTheMembers)
{
    // Runs the same edit twice, once ending with a click on Cancel and once with the Escape key.
    for (bool byKey : {false, true}) {
        Settings s;
        const INT_PTR r = Run(s, {[&](HWND dlg) {
            user::script::Type(GetDlgItem(dlg, kName), "changed");
            if (byKey)
                user::script::Key(VK_ESCAPE);
            else
                user::script::Click(GetDlgItem(dlg, IDCANCEL));
        }});
        EXPECT_EQ(r, IDCANCEL) << (byKey ? "Escape" : "Cancel");
        // The typed "changed" never reaches Settings, because only the OK branch copies the
        // controls.
        EXPECT_STREQ(s.name, "old");
        EXPECT_EQ(s.count, 7u);
    }
}

TEST_F(DialogTest, EnterPressesTheDefaultButtonAndTabWalksTheTabStops)
{
    Settings s;
    std::vector<int> order;
    const INT_PTR r = Run(s, {[&](HWND dlg) {
        // Records the focused control's id, then tabs, eight times; the static label and the group
        // box never take focus.
        for (int i = 0; i < 8; ++i) {
            order.push_back(GetDlgCtrlID(GetFocus()));
            user::script::Key(VK_TAB);
        }
        // Eight tabs over eight stops wrap back to kName anyway; setting it explicitly keeps focus
        // on the edit so Enter goes to the default button.
        SetFocus(GetDlgItem(dlg, kName));
        user::script::Key(VK_RETURN);
    }});
    // Enter ran the OK branch, and the count of 7 passed its check.
    EXPECT_EQ(r, IDOK);
    // Only the checked radio button of a group is a tab stop.
    EXPECT_EQ(order, (std::vector<int>{kName, kCount, kEnabled, kModeA, kList, kChoice, IDOK, IDCANCEL}));
}

TEST_F(DialogTest, AFailedCheckShowsAMessageBoxTheScriptAnswers)
{
    Settings s;
    std::string boxText;
    const INT_PTR r = Run(s, {
                                 [](HWND dlg) {
                                     // An empty count makes GetDlgItemInt fail on OK.
                                     SetDlgItemText(dlg, kCount, "");
                                     user::script::Click(GetDlgItem(dlg, IDOK));
                                 },
                                 // Runs inside the message box's own modal loop.
                                 [&](HWND box) {
                                     char caption[64];
                                     GetWindowText(box, caption, sizeof caption);
                                     EXPECT_STREQ(caption, "Clip Settings");
                                     HWND text = GetDlgItem(box, 0xFFFF);
                                     boxText = user::script::Text(text);
                                     EXPECT_FALSE(user::Snapshot(box, "test-message-box").empty());
                                     user::script::Click(GetDlgItem(box, IDOK));
                                 },
                                 [](HWND dlg) { user::script::Click(GetDlgItem(dlg, IDCANCEL)); },
                             });
    EXPECT_EQ(r, IDCANCEL);
    EXPECT_EQ(boxText, "Please enter a number.");
}

TEST(Dialog, HiddenItemsAndBitmapsOfTheModule)
{
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x410000);
    // An 8 by 4, 32-bit bitmap painted entirely green and registered as bitmap 152 of this module.
    HBITMAP product = CreateBitmap(8, 4, 1, 32, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, product);
    RECT all{0, 0, 8, 4};
    HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
    FillRect(dc, &all, green);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(green);
    ASSERT_TRUE(RegisterBitmapResource(module, 152, product));
    DeleteObject(product);  // the module keeps its own copy
    const DLGITEM items[] = {
        {"Static", MAKEINTRESOURCE(152), 10, SS_BITMAP, 0, 0, 20, 20, 0},
        {"ListBox", "", 1098, 0, 0, 30, 40, 40, 0, true},
    };
    const DLGTEMPLATEA t = {145, "SCSI", WS_POPUP, 0, 0, 100, 100, items, 2, 0, nullptr};
    HWND dlg = CreateDialogIndirectParam(module, &t, nullptr, nullptr, 0);
    ASSERT_NE(dlg, nullptr);
    ShowWindow(dlg, SW_SHOW);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, 1098)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dlg, 10)));
    // 7, 3 is the far corner of the 8 by 4 bitmap.
    EXPECT_EQ(user::WindowPixel(GetDlgItem(dlg, 10), 7, 3), RGB(0, 200, 0));
    // Id 153 was never registered.
    EXPECT_EQ(LoadBitmap(module, MAKEINTRESOURCE(153)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    DestroyWindow(dlg);
}

TEST(Dialog, AnUnexpectedMessageBoxIsRecordedWithItsText)
{
    // No script step answers this box, so it returns IDCANCEL, the second button that
    // MB_DEFBUTTON2 makes the default, and the box is recorded.
    EXPECT_EQ(MessageBox(nullptr, "Insufficient memory", "Test", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    auto boxes = user::script::TakeUnexpectedMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Insufficient memory");
    EXPECT_EQ(boxes[0].caption, "Test");
}

TEST(Dialog, BadTemplatesIdsAndHandlesGetTheWindowsAnswer)
{
    const DLGITEM unknown[] = {{"NoSuchClass", "", 5, 0, 0, 0, 10, 10, 0}};
    const DLGTEMPLATEA bad = {1, "x", WS_POPUP, 0, 0, 50, 50, unknown, 1, 0, nullptr};
    // Clears the error so that the code checked next comes from the failed create.
    SetLastError(0);
    EXPECT_EQ(CreateDialogIndirectParam(nullptr, &bad, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    // The modal variants report failure as -1, both for a bad template and for an unregistered id.
    EXPECT_EQ(DialogBoxIndirectParam(nullptr, &bad, nullptr, nullptr, 0), -1);
    EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(999), nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    const DLGITEM one[] = {{"Edit", "a", 5, 0, 0, 0, 10, 10, 0}};
    const DLGTEMPLATEA good = {2, "x", WS_POPUP, 0, 0, 50, 50, one, 1, 0, nullptr};
    HWND dlg = CreateDialogIndirectParam(nullptr, &good, nullptr, nullptr, 0);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(GetDlgItem(dlg, 77), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    EXPECT_FALSE(SetDlgItemText(dlg, 77, "x"));
    BOOL ok = TRUE;
    // A missing control gives 0 and sets ok to FALSE, even though ok was TRUE before the call.
    EXPECT_EQ(GetDlgItemInt(dlg, 77, &ok, TRUE), 0u);
    EXPECT_FALSE(ok);
    SetDlgItemText(dlg, 5, " -12 ");
    // Signed parsing skips the surrounding spaces and reads -12; the same text read unsigned fails
    // because of the minus sign.
    EXPECT_EQ(static_cast<int>(GetDlgItemInt(dlg, 5, &ok, TRUE)), -12);
    EXPECT_TRUE(ok);
    EXPECT_EQ(GetDlgItemInt(dlg, 5, &ok, FALSE), 0u);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(DestroyWindow(dlg));
    // After DestroyWindow the handle is invalid, so EndDialog fails with
    // ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(EndDialog(dlg, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendDlgItemMessage(dlg, 5, WM_GETTEXTLENGTH, 0, 0), 0);
}

}  // namespace

TEST(Dialog, ATemplatesFontIsTheDialogsAndItsControlsUntilTheDialogEnds)
{
    const DLGITEM items[] = {{"Static", "Luma Gain:", 5, SS_LEFT, 4, 4, 60, 10, 0}};
    // Each case sets a style flag, point size and face, then the lfHeight and face expected, and
    // whether the dialog owns the font.
    struct Case {
        DWORD style;
        WORD points;
        const char* face;
        LONG height;
        const char* faceSeen;
        bool own;  // made for the dialog, deleted with it
    } cases[] = {
        {DS_SETFONT, 8, "MS Sans Serif", -11, "MS Sans Serif", true},
        {DS_SETFONT, 10, "Arial", -13, "Arial", true},
        {0, 8, "MS Sans Serif", -11, "MS Shell Dlg", false},  // no DS_SETFONT: the layer's font
        {DS_SETFONT, 0, nullptr, -11, "MS Shell Dlg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faceSeen + std::string(" ") + std::to_string(c.points));
        DLGTEMPLATEA t = {3, "Font", WS_POPUP | c.style, 0, 0, 80, 30, items, 1, 0, nullptr};
        t.pointSize = c.points;
        t.typeface = c.face;
        HWND dlg = CreateDialogIndirectParam(nullptr, &t, nullptr, nullptr, 0);
        ASSERT_NE(dlg, nullptr);
        ShowWindow(dlg, SW_SHOW);
        const auto font = reinterpret_cast<HGDIOBJ>(SendMessage(dlg, WM_GETFONT, 0, 0));
        // The control uses the same font handle as the dialog, not a copy of it.
        EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessage(GetDlgItem(dlg, 5), WM_GETFONT, 0, 0)), font);
        LOGFONTA seen{};
        ASSERT_EQ(GetObjectA(font, sizeof seen, &seen), int(sizeof seen));
        // A negative lfHeight is the character height in pixels: 8 points gives 11 and 10 points
        // gives 13.
        EXPECT_EQ(seen.lfHeight, c.height);
        EXPECT_STREQ(seen.lfFaceName, c.faceSeen);
        // The label is drawn in it: some of its pixels are the text's.
        int ink = 0;
        // Counts near-black pixels in the label's top-left 60 by 16 area; more than 20 means text
        // was drawn in that font.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 60; ++x) {
                const COLORREF p = user::WindowPixel(GetDlgItem(dlg, 5), x, y);
                if (GetRValue(p) < 64 && GetGValue(p) < 64 && GetBValue(p) < 64) ++ink;
            }
        EXPECT_GT(ink, 20);
        EXPECT_TRUE(DestroyWindow(dlg));
        // A font made for the dialog is deleted with it, so GetObjectA returns 0; the layer's
        // shared font survives.
        EXPECT_EQ(GetObjectA(font, sizeof seen, &seen) == 0, c.own);
    }
}

// Templates are laid out in dialog units of the dialog font's average
// character: the font the layer draws dialogs with must measure as that
// base, or texts sized for a template overflow it.
TEST(Dialog, TheDialogFontsAverageCharacterIsTheHorizontalDialogUnitBase)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(dc, &tm));
    // The low word of GetDialogBaseUnits is the horizontal base in pixels that dialog units are
    // scaled by.
    EXPECT_EQ(tm.tmAveCharWidth, LONG(LOWORD(GetDialogBaseUnits())));
    // 52 characters' worth of units hold the 52 letters (within their
    // rounding to whole pixels, half a character).
    SIZE size{};
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    ASSERT_TRUE(GetTextExtentPoint32A(dc, letters, 52, &size));
    // Four horizontal dialog units make one average character, so 4 × 52 units span 52 characters.
    RECT units{0, 0, 4 * 52, 8};
    MapDialogRect(nullptr, &units);
    // 26 pixels is half a pixel for each of the 52 letters.
    EXPECT_LE(size.cx, units.right + 26);
    SelectObject(dc, old);
    DeleteDC(dc);
}
