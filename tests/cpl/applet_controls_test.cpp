// The applet's shared controls, dialog base and utilities on the window
// layer's test machine: shared brushes, fitted list texts, accelerator tips,
// the modeless dialog's owner pointer, the tabbed check list's space key and
// the colours it draws its items in,
// the hyperlink that cannot open, Enter in a tree label, and the Info page's texts and path helpers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "cpl/applet_strings.h"
#include "cpl/controls/color_brush.h"
#include "cpl/controls/dlg.h"
#include "cpl/controls/list_ex.h"
#include "cpl/sheet/page_info.h"
#include "cpl/controls/static_link.h"
#include "cpl/controls/tabbed_check_list_box.h"
#include "cpl/controls/tree_ctrl_ex.h"
#include "cpl/controls/utilities.h"
#include "tests/platform/user/ui_test.h"

namespace {

// A fixed module handle under which SetUp and the tests register their strings, dialogs and
// accelerators.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6161);

class AppletControls : public ::testing::Test {
protected:
    // Each test starts with the common controls initialised and the applet's resources registered
    // under kModule.
    void SetUp() override
    {
        InitCommonControls();
        RegisterAppletResources(kModule);
    }
};

TEST_F(AppletControls, TwoUsersOfOneColourShareABrushAndTheLastReleaseDeletesIt)
{
    // The listed count is taken first, so the test holds however many brushes earlier tests left
    // listed.
    const int listed = CColorBrush::ListedCount();
    CColorBrush* a = CColorBrush::Lookup(RGB(1, 2, 3));
    ASSERT_NE(a, nullptr);
    // AddRef returns the new count; a lookup alone leaves the brush at zero references, though it
    // is found again by colour.
    EXPECT_EQ(CColorBrush::AddRef(a, +1), 1);
    CColorBrush* b = CColorBrush::Lookup(RGB(1, 2, 3));
    EXPECT_EQ(a, b) << "the listed brush is found";
    EXPECT_EQ(b->References(), 1) << "a lookup does not count";
    EXPECT_EQ(CColorBrush::AddRef(b, +1), 2);
    EXPECT_EQ(CColorBrush::ListedCount(), listed + 1);
    EXPECT_EQ(CColorBrush::AddRef(a, -1), 1);
    // The release that reaches zero removes the brush from the list, bringing the count back to
    // what it was.
    EXPECT_EQ(CColorBrush::AddRef(b, -1), 0);
    EXPECT_EQ(CColorBrush::ListedCount(), listed);
}

TEST_F(AppletControls, FitTextShortensWithDotsAndJoinsLines)
{
    HDC dc = CreateCompatibleDC(nullptr);
    SIZE one{};
    // The exact width of "Drive" in the DC's default font gives the case that just fits.
    GetTextExtentPoint32A(dc, "Drive", 5, &one);
    struct Case {
        int width;
        std::string text;
        bool fits;
        std::string shown;
    };
    const Case cases[] = {
        {1000, "Seagate\nST39102", true, "Seagate ST39102"},  // a line feed shows as a space
        {1000, "", true, ""},
        {0, "Drive", false, ""},  // a column narrower than 12 pixels gets a width below 1
        {0, "", true, ""},
        {int(one.cx), "Drive", true, "Drive"},
        {int(one.cx), "Drive 0 of the board", false, ""},  // checked below: ends in "..."
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(FitListText(dc, c.width, text), c.fits) << c.text;
        // At the exact width of "Drive", a longer text is checked by shape, not by its characters:
        // it ends in "..." and its drawn width stays within the column.
        if (c.width == one.cx && !c.fits) {
            ASSERT_GE(text.size(), 3u);
            EXPECT_EQ(text.substr(text.size() - 3), "...");
            SIZE s{};
            GetTextExtentPoint32A(dc, text.c_str(), int(text.size()), &s);
            EXPECT_LE(s.cx, one.cx);
        } else {
            EXPECT_EQ(text, c.shown) << c.text;
        }
    }
    // Two pixels cannot hold even the dots, so the text is emptied and FitListText reports it did
    // not fit.
    std::string tiny = "Drive";
    EXPECT_FALSE(FitListText(dc, 2, tiny));
    EXPECT_EQ(tiny, "") << "not even the dots fit";
    DeleteDC(dc);
}

TEST_F(AppletControls, AcceleratorKeyTexts)
{
    struct Case {
        ACCEL entry;
        std::string text;
    };
    const Case cases[] = {
        {{FVIRTKEY | FCONTROL, 'S', 1}, "Ctrl+S"},
        {{FVIRTKEY | FSHIFT, VK_F5, 1}, "Shift+F5"},
        {{FVIRTKEY | FCONTROL | FSHIFT | FALT, VK_F24, 1}, "Ctrl+Shift+Alt+F24"},
        {{0, '+', 1}, ""},  // a character key that is no letter or digit
        {{0, 'q', 1}, "q"},
        {{FVIRTKEY, VK_DELETE, 1}, "Delete"},
        {{FVIRTKEY, 0xE7, 1}, ""},  // no scan code
    };
    // The modifier words come in as arguments, in the order Ctrl, Shift, Alt, as the text's
    // prefixes.
    for (const Case& c : cases)
        EXPECT_EQ(AcceleratorKeyText(c.entry, "Ctrl+", "Shift+", "Alt+"), c.text) << c.entry.key;
    // TextField picks the n-th tab-separated field; asking past the last field gives the last one.
    const std::string words = "%s (%s)\tCtrl+\tShift+\tAlt+\t";
    EXPECT_EQ(TextField(words, 0), "%s (%s)");
    EXPECT_EQ(TextField(words, 2), "Shift+");
    EXPECT_EQ(TextField("a\tb", 5), "b") << "fewer fields: the rest";
}

constexpr UINT kTipDialog = 300;
constexpr int kSave = 400, kPlain = 401, kQuiet = 402, kTwice = 403;

// Four buttons, a static with id IDC_STATIC, and Cancel, which closes the dialog in the tests
// below.
const DLGITEM kTipItems[] = {
    {"BUTTON", "Save", kSave, BS_PUSHBUTTON, 10, 10, 50, 14, 0},
    {"BUTTON", "Plain", kPlain, BS_PUSHBUTTON, 10, 30, 50, 14, 0},
    {"BUTTON", "Quiet", kQuiet, BS_PUSHBUTTON, 10, 50, 50, 14, 0},
    {"BUTTON", "Twice", kTwice, BS_PUSHBUTTON, 10, 70, 50, 14, 0},
    {"STATIC", "label", IDC_STATIC, SS_LEFT, 70, 10, 50, 10, 0},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON, 70, 70, 50, 14, 0},
};
const DLGTEMPLATEA kTipTemplate = {kTipDialog, "Tips", WS_POPUP | WS_CAPTION, 0, 0, 200, 100, kTipItems, 6, 0, nullptr};

// Asks the dialog's tooltip control for the text of the tool registered for the control with the
// given id; the buffer stays empty when there is no such tool.
std::string TipOf(CDlg& dlg, int id)
{
    char text[256] = {};
    TOOLINFOA info{};
    info.cbSize = sizeof info;
    info.hwnd = dlg.m_hWnd;
    info.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(dlg.m_hWnd, id));
    info.lpszText = text;
    dlg.ToolTip().SendMessage(TTM_GETTEXTA, 0, reinterpret_cast<LPARAM>(&info));
    return text;
}

TEST_F(AppletControls, ADialogsTipsNameTheFirstUsableAcceleratorAndOwnerPointerIsClearedOnCancel)
{
    RegisterAppletDialog(&kTipTemplate);
    // The tip takes the text after the line feed and appends the first accelerator that yields a
    // key text: "Save (Ctrl+S)".
    RegisterStringResource(kModule, kSave, "Save the file\nSave");
    RegisterStringResource(kModule, kPlain, "Plain");
    RegisterStringResource(kModule, kTwice, "Twice");
    RegisterStringResource(kModule, UINT(IDC_STATIC), "never shown");
    // kTwice has three accelerators: '+' gives no key text, so the tip names Shift+F5, and F6
    // never reaches the tip.
    const ACCEL table[] = {
        {FVIRTKEY | FCONTROL, 'S', kSave},
        {0, '+', kTwice},  // yields no key text: passed over
        {FVIRTKEY | FSHIFT, VK_F5, kTwice},
        {FVIRTKEY, VK_F6, kTwice},
    };
    RegisterAcceleratorResource(kModule, kTipDialog, table, 4);
    CDlg* slot = nullptr;
    auto* dlg = new CDlg;
    // The dialog is given the address of its owner's pointer, which it clears when it frees
    // itself.
    slot = dlg;
    ASSERT_TRUE(dlg->Create(kTipDialog, &slot, nullptr, TRUE));
    EXPECT_TRUE(dlg->IsWindowVisible());
    EXPECT_EQ(TipOf(*dlg, kSave), "Save (Ctrl+S)");
    EXPECT_EQ(TipOf(*dlg, kPlain), "Plain");
    EXPECT_EQ(TipOf(*dlg, kTwice), "Twice (Shift+F5)");
    EXPECT_EQ(TipOf(*dlg, kQuiet), "") << "no string, no tip";
    // Only Save, Plain and Twice get tools: Quiet and Cancel have no string registered, and the
    // static's string is never used.
    EXPECT_EQ(dlg->ToolTip().GetToolCount(), 3) << "the static with id -1 gets none";
    // Ctrl+S reaches the dialog as the Save command through PreTranslateMessage.
    MSG key{::GetDlgItem(dlg->m_hWnd, kQuiet), WM_KEYDOWN, VK_F6, 0, 0, {0, 0}};
    // F6, an accelerator of kTwice in the table, is taken as a command even when sent to another
    // control of the dialog.
    EXPECT_TRUE(dlg->PreTranslateMessage(&key));
    ::SendMessageA(::GetDlgItem(dlg->m_hWnd, IDCANCEL), BM_CLICK, 0, 0);
    // Pumping lets the click's close and the dialog's self-deletion run before the slot is
    // checked.
    user::script::Pump();
    EXPECT_EQ(slot, nullptr) << "the modeless dialog freed itself and cleared its owner's pointer";
}

// A dialog's own colours: its background and its static texts' background
// take the background colour, their text the text colour; without a
// background colour the dialog is the system's button face again.
TEST_F(AppletControls, ADialogsColoursPaintItsBackgroundAndItsStaticText)
{
    RegisterAppletDialog(&kTipTemplate);
    CDlg* slot = nullptr;
    auto* dlg = new CDlg;
    slot = dlg;
    const COLORREF green = RGB(0, 128, 0), red = RGB(255, 0, 0);
    // The colours are set before Create, so the first paint already uses them.
    EXPECT_TRUE(dlg->SetTextColor(red));
    EXPECT_TRUE(dlg->SetBkColor(green));
    ASSERT_TRUE(dlg->Create(kTipDialog, &slot, nullptr, TRUE));
    user::script::Pump();
    RECT client;
    GetClientRect(dlg->m_hWnd, &client);
    // A point three pixels inside the bottom-right corner lies right of and below every control of
    // the template, so only the dialog's own background shows there.
    const POINT blank{client.right - 3, client.bottom - 3};
    EXPECT_EQ(user::WindowPixel(dlg->m_hWnd, blank.x, blank.y), green);
    HWND label = nullptr;
    for (HWND child = GetWindow(dlg->m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgCtrlID(child) == IDC_STATIC) label = child;
    ASSERT_TRUE(label);
    RECT r;
    GetClientRect(label, &r);
    int reds = 0, greens = 0, others = 0;
    for (int y = 0; y < r.bottom; ++y)
        for (int x = 0; x < r.right; ++x) {
            const COLORREF c = user::WindowPixel(label, x, y);
            (c == red ? reds : c == green ? greens : others)++;
        }
    EXPECT_GT(reds, 0) << "the label's text in the text colour";
    EXPECT_GT(greens, reds) << "on the background colour";
    EXPECT_EQ(others, 0);
    // Passing 0xFFFFFFFF as the background colour drops the dialog's own colour, and the repaint
    // shows the system's button face again.
    EXPECT_TRUE(dlg->SetBkColor(0xFFFFFFFF));
    InvalidateRect(dlg->m_hWnd, nullptr, TRUE);
    user::script::Pump();
    EXPECT_EQ(user::WindowPixel(dlg->m_hWnd, blank.x, blank.y), GetSysColor(COLOR_BTNFACE));
    ::SendMessageA(::GetDlgItem(dlg->m_hWnd, IDCANCEL), BM_CLICK, 0, 0);
    user::script::Pump();
    EXPECT_EQ(slot, nullptr);
}

constexpr UINT kListDialog = 310;
constexpr int kList = 410;
const DLGITEM kListItems[] = {
    {"LISTBOX", "", kList, LBS_EXTENDEDSEL | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_USETABSTOPS | LBS_NOTIFY, 10, 10,
     150, 80, 0},
};
const DLGTEMPLATEA kListTemplate = {kListDialog, "List", WS_POPUP | WS_CAPTION, 0, 0, 200, 100, kListItems, 1, 0, nullptr};

// Counts the check-change notifications the list sends its owner, so the tests can tell one
// notification from one per item.
class ListOwner : public CDialog {
public:
    ListOwner() : CDialog(kListDialog) {}
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        if (LOWORD(wParam) == kList && HIWORD(wParam) == CLBN_CHKCHANGE) ++changes;
        return CDialog::OnCommand(wParam, lParam);
    }
    int changes = 0;
};

TEST_F(AppletControls, SpaceOverThreeSelectedItemsTakesTheCaretsOppositeAndNotifiesOnce)
{
    RegisterAppletDialog(&kListTemplate);
    ListOwner owner;
    ASSERT_TRUE(owner.Create(kListDialog));
    CTabbedCheckListBox list;
    ASSERT_TRUE(list.SubclassDlgItem(kList, &owner));
    for (const char* name : {"Name\tSize", "Date\tTime", "Kind\tFormat", "Rate\tFields"}) list.AddString(name);
    // Three items selected with checks 1, 1, 0 and the caret on a checked item: space gives all
    // three the caret's opposite, 0, and notifies once.
    for (int i = 0; i < 3; ++i) list.SetSel(i, TRUE);
    list.SetCheck(0, 1), list.SetCheck(1, 1), list.SetCheck(2, 0);
    list.SetCaretIndex(0);
    list.SetFocus();
    user::script::Key(VK_SPACE);
    EXPECT_EQ(owner.changes, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list.GetCheck(i), 0) << i;
    EXPECT_EQ(list.GetCheck(3), 0);
    // The caret item unselected: space first selects it.
    list.SetSel(-1, FALSE);
    list.SetSel(1, TRUE);
    // The caret item is not selected, so this space only selects it; the notification count stays
    // at 1.
    list.SetCaretIndex(3);
    user::script::Key(VK_SPACE);
    EXPECT_EQ(list.GetSel(3), 1);
    EXPECT_EQ(owner.changes, 1);
    std::string why;
    // A picture of the window is written into the machine's folder for a person to look at; the
    // write itself must succeed.
    EXPECT_TRUE(user::WriteWindowPng(owner.m_hWnd, nt::Machine::Folder() + "/list.png", &why)) << why;
    owner.DestroyWindow();
}

// The tabbed check list draws each item's text in the colours of its state:
// window text on the window colour, a disabled item in grey, a selected one
// in the highlight colours; and its text starts past its tab stop.
TEST_F(AppletControls, TheTabbedCheckListDrawsEachItemInTheColoursOfItsState)
{
    RegisterAppletDialog(&kListTemplate);
    ListOwner owner;
    ASSERT_TRUE(owner.Create(kListDialog));
    owner.ShowWindow(SW_SHOW);
    CTabbedCheckListBox list;
    ASSERT_TRUE(list.SubclassDlgItem(kList, &owner));
    // One tab stop at 60; the checks below look for text at or past 60 pixels from the item's
    // left.
    const int stops[] = {60};
    list.SetTabStops(1, stops);
    for (const char* name : {"Plain\tX", "Grey\tX", "Chosen\tX"}) list.AddString(name);
    // Item 1 disabled and item 2 selected, so the three items show the three states.
    list.Enable(1, FALSE);
    list.SetSel(2, TRUE);
    list.Invalidate();
    user::script::Pump();
    // The colours met in each item's rectangle right of its check box.
    auto colours = [&](int item) {
        RECT r;
        list.GetItemRect(item, &r);
        std::vector<COLORREF> seen;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left + list.CheckBoxWidth(); x < r.right; ++x)
                seen.push_back(user::WindowPixel(list.m_hWnd, x, y));
        return seen;
    };
    auto has = [](const std::vector<COLORREF>& seen, COLORREF c) {
        return std::find(seen.begin(), seen.end(), c) != seen.end();
    };
    const std::vector<COLORREF> plain = colours(0), grey = colours(1), chosen = colours(2);
    EXPECT_TRUE(has(plain, GetSysColor(COLOR_WINDOWTEXT)));
    EXPECT_TRUE(has(plain, GetSysColor(COLOR_WINDOW)));
    EXPECT_TRUE(has(grey, RGB(128, 128, 128)));
    EXPECT_FALSE(has(grey, GetSysColor(COLOR_WINDOWTEXT))) << "a disabled item's text is grey";
    EXPECT_TRUE(has(chosen, GetSysColor(COLOR_HIGHLIGHT)));
    EXPECT_TRUE(has(chosen, GetSysColor(COLOR_HIGHLIGHTTEXT)));
    // The text after the tab starts at or past the stop: nothing of the
    // window text colour lies in the columns just before it, right of "Plain".
    RECT r;
    list.GetItemRect(0, &r);
    bool pastStop = false, beforeStop = false;
    for (int y = r.top; y < r.bottom; ++y) {
        // Each row is scanned from the right for its rightmost pixel of window-text colour, which
        // must lie at or past the stop.
        for (int x = r.right - 1; x > r.left; --x)
            if (user::WindowPixel(list.m_hWnd, x, y) == GetSysColor(COLOR_WINDOWTEXT)) {
                pastStop = pastStop || x >= r.left + 60;
                break;
            }
        // The columns 50 to 57 pixels in must hold no text at all, so the text after the tab
        // cannot begin before the stop.
        for (int x = r.left + 50; x < r.left + 58 && x < r.right; ++x)
            beforeStop = beforeStop || user::WindowPixel(list.m_hWnd, x, y) == GetSysColor(COLOR_WINDOWTEXT);
    }
    EXPECT_TRUE(pastStop);
    EXPECT_FALSE(beforeStop);
    std::string why;
    EXPECT_TRUE(user::WriteWindowPng(owner.m_hWnd, nt::Machine::Folder() + "/states.png", &why)) << why;
    owner.DestroyWindow();
}

constexpr UINT kReportDialog = 311;
constexpr int kReport = 411;
const DLGITEM kReportItems[] = {{"SysListView32", "", kReport, LVS_REPORT, 10, 10, 250, 80, 0}};
const DLGTEMPLATEA kReportTemplate = {kReportDialog, "Report", WS_POPUP | WS_CAPTION, 0, 0, 280, 100, kReportItems, 1, 0,
                                      nullptr};

// A right-aligned column keeps a text that fits against its right edge; a
// text shortened with "..." is drawn from the column's left edge.
TEST_F(AppletControls, AShortenedRightAlignedCellIsDrawnFromTheLeft)
{
    RegisterAppletDialog(&kReportTemplate);
    CDialog owner(kReportDialog);
    ASSERT_TRUE(owner.Create(kReportDialog));
    CLstCtlEx list;
    ASSERT_TRUE(list.SubclassDlgItem(kReport, &owner));
    constexpr int kNameWidth = 40, kSizeWidth = 120;
    list.InsertColumn(0, "Name", LVCFMT_LEFT, kNameWidth);
    list.InsertColumn(1, "Size", LVCFMT_RIGHT, kSizeWidth);
    list.InsertItem(0, "a");
    list.SetItemText(0, 1, "12");
    constexpr int kWidth = kNameWidth + kSizeWidth, kHeight = 20;
    HDC dc = CreateCompatibleDC(nullptr);
    // A long text whose shortened form leaves room in the cell, so that
    // drawn against the right edge it would start visibly right of the left.
    constexpr int kTextArea = kSizeWidth - 12;
    std::string longText;
    int room = 0;
    // Wider and wider 'W' prefixes are tried until the shortened form leaves at least 6 free
    // pixels in the text area, enough to tell a left-aligned start from a right-aligned one; every
    // candidate must fail to fit.
    for (int n = 1; n < 60 && room < 6; ++n) {
        longText = std::string(size_t(n), 'W') + " and a tail too long for the column";
        std::string shown = longText;
        ASSERT_FALSE(FitListText(dc, kTextArea, shown));
        SIZE extent{};
        GetTextExtentPoint32A(dc, shown.c_str(), int(shown.size()), &extent);
        room = kTextArea - int(extent.cx);
    }
    ASSERT_GE(room, 6) << "no shortened text leaves room to tell the alignments apart";
    list.InsertItem(1, "b");
    list.SetItemText(1, 1, longText.c_str());

    HBITMAP bitmap = CreateCompatibleBitmap(dc, kWidth, kHeight);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // The columns of the size cell where the item's text left ink.
    auto inked = [&](int item) {
        const RECT row{0, 0, kWidth, kHeight};
        list.PaintItem(dc, item, row, row, row, 0, 1.0, 0, 0x7FFFFFFF, 0);
        // The top-right pixel is taken as the background, and any other colour in the size column
        // counts as ink.
        const COLORREF back = GetPixel(dc, kWidth - 1, 0);
        int first = kWidth, last = -1;
        for (int x = kNameWidth; x < kWidth; ++x)
            for (int y = 0; y < kHeight; ++y)
                if (GetPixel(dc, x, y) != back) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
        return std::make_pair(first, last);
    };
    const auto fits = inked(0), shortened = inked(1);
    ASSERT_GE(fits.second, 0) << "the fitting text drew nothing";
    ASSERT_GE(shortened.second, 0) << "the shortened text drew nothing";
    // The cell's text area is inset 6 pixels from each side of the column.
    EXPECT_GE(fits.second, kWidth - 6 - 3) << "a fitting text ends at the right inset";
    // The fitting "12" is drawn against the right edge, so its first ink lies past the middle of
    // the 120-pixel column.
    EXPECT_GT(fits.first, kNameWidth + kSizeWidth / 2) << "and starts well right of the column's middle";
    // Drawn right-aligned, the shortened text would start about 40+6+room pixels in; its ink must
    // begin at least 2 pixels before that.
    EXPECT_LT(shortened.first, kNameWidth + 6 + room - 2)
        << "a shortened text starts at the left inset, not " << room << " pixels in";
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    owner.DestroyWindow();
}

TEST_F(AppletControls, ALinkThatCannotOpenBeepsAndStaysBlue)
{
    HWND text = CreateWindowExA(0, "Static", "C:\\no such page.htm", WS_OVERLAPPED | SS_NOTIFY, 0, 0, 100, 20, nullptr,
                                nullptr, nullptr, nullptr);
    CStaticLink link;
    ASSERT_TRUE(link.SubclassWindow(text));
    link.m_repaintParent = 0;
    // A link whose target cannot be opened keeps its unvisited colour after the click.
    link.SendMessage(WM_LBUTTONDOWN, 0, 0);
    EXPECT_EQ(link.m_color, CStaticLink::kUnvisited);
    EXPECT_EQ(link.m_link, "C:\\no such page.htm") << "the window text became the link";
    // Here the target is given to the constructor instead of being taken from the window text, and
    // a click that opens it turns the link to its visited colour.
    CStaticLink web("http://www.ostreva.example");
    HWND other = CreateWindowExA(0, "Static", "Ostreva", WS_OVERLAPPED, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(web.SubclassWindow(other));
    web.m_repaintParent = 0;
    web.SendMessage(WM_LBUTTONDOWN, 0, 0);
    EXPECT_EQ(web.m_color, CStaticLink::kVisited);
    // 1 is HTCLIENT: the link takes the mouse as client area, so clicks reach it.
    EXPECT_EQ(web.SendMessage(WM_NCHITTEST), 1);
    link.DestroyWindow();
    web.DestroyWindow();
}

TEST_F(AppletControls, PathHelpersAndTheUniqueTemporaryName)
{
    struct Case {
        std::string path, name, title, extension;
    };
    // The last '.' splits title from extension even when it sits in a directory name, as
    // "a/b.c/file" shows; the empty path gives empty parts.
    const Case cases[] = {
        {"C:\\WINNT\\system32\\KivSync.dll", "KivSync.dll", "C:\\WINNT\\system32\\KivSync", ".dll"},
        {"a/b.c/file", "file", "a/b", ".c/file"},
        {"plain", "plain", "plain", "plain"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNamePart(c.path), c.name) << c.path;
        EXPECT_EQ(FileTitlePart(c.path), c.title) << c.path;
        EXPECT_EQ(FileExtensionPart(c.path), c.extension) << c.path;
    }
    std::string name;
    // Names are numbered from 0 in the machine's temp folder; once kiv0.tmp exists, the next call
    // gives kiv1.tmp.
    ASSERT_TRUE(MakeUniqueTempName("kiv", ".tmp", &name));
    EXPECT_EQ(name, "C:\\WINNT\\Temp\\kiv0.tmp");
    HANDLE taken = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE);
    CloseHandle(taken);
    ASSERT_TRUE(MakeUniqueTempName("kiv", ".tmp", &name));
    EXPECT_EQ(name, "C:\\WINNT\\Temp\\kiv1.tmp");
    // The taken name is deleted so that a later run finds number 0 free again.
    DeleteFileA("C:\\WINNT\\Temp\\kiv0.tmp");
}

TEST_F(AppletControls, TheOptionsLineAndTheReport)
{
    EXPECT_EQ(IoOptionsText(0), "IO Options: None");
    // Each option bit adds its name followed by ",\r\n\t" to the line.
    EXPECT_EQ(IoOptionsText(0x11), "IO Options: Composite,\r\n\t\r\n\t") << "the comma stays before a tab";
    const std::string vitc = IoOptionsText(0x91);
    EXPECT_EQ(vitc.substr(vitc.size() - 10), " VITC Out.");
    EXPECT_EQ(IoOptionsText(1u << 9 | 1u << 16), "IO Options: SDI In,\r\n\t Aux In,\r\n\t");
    ZAR_VERSION_INFO_EX v{};
    v.Standard = 625;
    v.Capabilities = 0xC0000000u;
    // Each library version is two words, major and minor, then release and build: 0x00010002,
    // 0x00030004 reads "1.2.3 (Build 4)".
    v.Library[0] = 0x00010002, v.Library[1] = 0x00030004;
    std::strcpy(v.HardwareId, "SLV-0001");
    const std::string report = VersionReport(v, "C:\\WINNT\\");
    EXPECT_NE(report.find("ZARDLL.DLL:\t1.2.3 (Build 4)\r\n"), std::string::npos);
    EXPECT_NE(report.find("Dual Standard NTSC/PAL\r\nVideo Standard: PAL\r\n"), std::string::npos);
    EXPECT_NE(report.find("Hardware ID:\tSLV-0001\r\n"), std::string::npos);
    // The title library is installed with the system: its own version.
    EXPECT_NE(report.find("\r\n-- Title Support --\r\nINTSCR.DLL:\t0.0.0.0\r\nKivTitle.DLL:\t3.2.0 (Build 14)\r\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("KivSync.dll:\t1.0.0 (Build 1)\r\n"), std::string::npos) << report;
    // A Windows folder without the title library.
    const std::string bare = VersionReport(v, "C:\\Empty\\");
    EXPECT_NE(bare.find("\r\n-- Title Support --\r\nINTSCR.DLL:\t0.0.0.0\r\nNot Installed\r\n"), std::string::npos)
        << bare;
    EXPECT_EQ(report.find("Digital IO Board"), std::string::npos);
    EXPECT_EQ(report.find("SolvaneHD"), std::string::npos);
    // A nonzero Fps24 brings in the two SolvaneHD board lines, which were absent above.
    v.Fps24 = 2;
    EXPECT_NE(VersionReport(v, "C:\\WINNT\\").find("SolvaneHD main board: No.\r\nSolvaneHD IO board: Yes.\r\n"),
              std::string::npos);
}

// Enter and Esc in a label being edited go to the label's editor, so the
// dialog around the tree never reads them as OK and Cancel; other keys and
// other windows' keys take the ordinary way.
TEST_F(AppletControls, EnterInATreeLabelEndsTheEditNotTheDialog)
{
    HWND treeWindow = CreateWindowExA(0, WC_TREEVIEW, "", WS_OVERLAPPED | TVS_EDITLABELS, 0, 0, 200, 100, nullptr,
                                      nullptr, nullptr, nullptr);
    // A child edit of the tree serves as the label editor; the tree takes the keys of its own edit
    // child.
    HWND editor = CreateWindowExA(0, "Edit", "Clip", WS_CHILD, 0, 0, 100, 20, treeWindow, nullptr, nullptr, nullptr);
    HWND outside = CreateWindowExA(0, "Edit", "", WS_OVERLAPPED, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
    // Static, because the window procedure is a lambda converted to a plain function pointer and
    // so cannot capture.
    static std::vector<WPARAM> keys;
    static WNDPROC editProc = nullptr;
    keys.clear();
    editProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        editor, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_KEYDOWN) keys.push_back(wp);
            // Each key is recorded and then passed on to the edit's own procedure, so the editor
            // still handles it.
            return CallWindowProcA(editProc, w, m, wp, lp);
        })));
    CTreeCtrlEx tree;
    ASSERT_TRUE(tree.SubclassWindow(treeWindow));
    struct Case {
        HWND to;
        WPARAM key;
        BOOL taken;
    } const cases[] = {
        {editor, VK_RETURN, TRUE},
        {editor, VK_ESCAPE, TRUE},
        {editor, 'A', FALSE},
        {treeWindow, VK_RETURN, FALSE},
        {outside, VK_RETURN, FALSE},
    };
    for (const Case& c : cases) {
        keys.clear();
        MSG msg{c.to, WM_KEYDOWN, c.key, 0, 0, {}};
        // Enter and Esc to the editor are taken and handed to it exactly once; 'A', and keys meant
        // for the tree or another window, are left for normal dispatch and never reach the editor.
        EXPECT_EQ(tree.PreTranslateMessage(&msg), c.taken) << c.key;
        EXPECT_EQ(keys.size(), c.taken ? 1u : 0u) << "the editor had the key itself: " << c.key;
    }
    // Destroying the tree also destroys its child editor; the separate edit window must be
    // destroyed on its own.
    tree.DestroyWindow();
    DestroyWindow(outside);
}

}  // namespace
