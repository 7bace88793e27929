// Long lists, dropped lists and long fields under the mouse, judged by
// what a user sees: a thumb dragged over a list box, a list view or a
// multi-line edit of up to 70,000 rows shows the row its place stands for;
// a combo's dropped list closes choosing nothing at a click anywhere outside
// it, and to a caller that finds it is a list box whose rows stand the item
// height apart; a click in a long field puts the caret where it lands and
// leaves the view, while the keyboard's focus selects the whole text.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/commctrl.h"
#include "tests/cpl/dialog_checks.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/screen_picture.h"
#include "tests/platform/user/ui_test.h"

namespace {

namespace script = user::script;
using picturetext::Dark;
using picturetext::Picture;

// Every row reads "Row " and five digits, so no row's text is the start of
// another's.
std::string RowText(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "Row %05d", i);
    return text;
}

// Whether the ink (cut to its bounds) stands in the picture with its top
// left corner at (x, y): dark exactly where the ink is.
bool InkAt(const Picture& picture, const Picture& ink, int x, int y)
{
    if (x < 0 || y < 0 || x + ink.width > picture.width || y + ink.height > picture.height) return false;
    for (int iy = 0; iy < ink.height; ++iy)
        for (int ix = 0; ix < ink.width; ++ix)
            if (Dark(picture.At(x + ix, y + iy)) != Dark(ink.At(ix, iy))) return false;
    return true;
}

// The row a window's picture shows first at or below 'from' (window
// coordinates), between the columns 'left' and 'right': the first band of
// picture lines with ink, read one digit at a time as the digit whose ink,
// drawn after "Row " and the digits read so far, stands exactly where the
// band's ink begins. -1 when the band reads as no row.
int FirstRowShown(HWND hwnd, int from, int left, int right, HFONT font)
{
    // The picture's lines from 'from' on, enough to hold a row whole.
    Picture p;
    RECT window;
    GetWindowRect(hwnd, &window);
    p.width = right;
    p.height = std::min<int>(from + 40, window.bottom - window.top);
    p.pixels.assign(size_t(p.width) * size_t(p.height), RGB(255, 255, 255));
    for (int y = from; y < p.height; ++y)
        for (int x = left; x < right; ++x) p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = user::WindowPixel(hwnd, x, y);
    auto inkOnLine = [&](int y) {
        for (int x = left; x < right; ++x)
            if (Dark(p.At(x, y))) return true;
        return false;
    };
    int top = from;
    while (top < p.height && !inkOnLine(top)) ++top;
    int bottom = top;
    while (bottom < p.height && inkOnLine(bottom)) ++bottom;
    if (top >= p.height) return -1;
    int inkLeft = right;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (Dark(p.At(x, y))) inkLeft = std::min(inkLeft, x);
    std::string read = "Row ";
    for (int k = 0; k < 5; ++k) {
        char found = 0;
        for (char d = '0'; d <= '9' && !found; ++d) {
            const Picture ink = picturetext::InkOf(read + d, font);
            for (int y = top; y + ink.height <= bottom && !found; ++y)
                if (InkAt(p, ink, inkLeft, y)) found = d;
        }
        if (!found) return -1;
        read += found;
    }
    return std::stoi(read.substr(4));
}

// The client area in window coordinates.
RECT ClientInWindow(HWND hwnd)
{
    RECT window, client;
    GetWindowRect(hwnd, &window);
    GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    OffsetRect(&client, origin.x - window.left, origin.y - window.top);
    return client;
}

// A top-level window that gives a list view without storage (LVS_OWNERDATA)
// its rows' texts, and draws an owner-drawn combo's items as the text on
// a plain row 20 pixels tall.
LRESULT CALLBACK ListsParent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == LVN_GETDISPINFOA) {
        auto* info = reinterpret_cast<NMLVDISPINFOA*>(lParam);
        if (info->item.mask & LVIF_TEXT) std::snprintf(info->item.pszText, size_t(info->item.cchTextMax), "%s", RowText(info->item.iItem).c_str());
        return 0;
    }
    if (msg == WM_MEASUREITEM && reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->CtlType == ODT_COMBOBOX) {
        reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->itemHeight = 20;
        return TRUE;
    }
    if (msg == WM_DRAWITEM && reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->CtlType == ODT_COMBOBOX) {
        const auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        char text[64] = {};
        SendMessageA(dis->hwndItem, CB_GETLBTEXT, dis->itemID, reinterpret_cast<LPARAM>(text));
        RECT row = dis->rcItem;
        FillRect(dis->hDC, &row, GetSysColorBrush((dis->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        SetBkMode(dis->hDC, TRANSPARENT);
        SetTextColor(dis->hDC, GetSysColor((dis->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        DrawTextA(dis->hDC, text, -1, &row, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        return TRUE;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class LongLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = ListsParent;
            wc.lpszClassName = "LongListsParent";
            wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
            return RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        parent = CreateWindowExA(0, "LongListsParent", "Long lists", WS_POPUP | WS_CAPTION | WS_VISIBLE, 10, 10, 600, 500,
                                 nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        if (IsWindow(parent)) DestroyWindow(parent);
    }
    HWND Make(const char* cls, DWORD style, int x, int y, int w, int h, int id = 100)
    {
        return CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, reinterpret_cast<HMENU>(id),
                               nullptr, nullptr);
    }
    HWND parent = nullptr;
};

// The thumb of each list dragged to 100 %, 0 %, 50 % and 90 % of its
// travel: the first row in the picture is the row that share of the range
// stands for, within what a pixel of the thumb's travel stands for (0 %
// and 100 % are dragged past their ends, so they are exact).
TEST_F(LongLists, ADraggedThumbShowsTheRowItsPlaceStandsForInListsOfUpTo70000Rows)
{
    struct Kind {
        const char* name;
        std::function<HWND(int rows)> make;
        int below;  // picture lines above the rows (a list view's header)
    } const kinds[] = {
        {"list box",
         [&](int rows) {
             HWND box = Make("ListBox", WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, 10, 10, 180, 420);
             for (int i = 0; i < rows; ++i) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(RowText(i).c_str()));
             return box;
         },
         0},
        {"list view",
         [&](int rows) {
             HWND list = Make(WC_LISTVIEWA, WS_BORDER | LVS_REPORT | LVS_OWNERDATA, 10, 10, 180, 420);
             LVCOLUMNA column{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 140, const_cast<char*>("Rows"), 0, 0};
             SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
             SendMessageA(list, LVM_SETITEMCOUNT, WPARAM(rows), 0);
             return list;
         },
         20},
        {"multi-line edit",
         [&](int rows) {
             HWND edit = Make("Edit", WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY, 10, 10, 180, 420);
             SendMessageA(edit, EM_SETLIMITTEXT, 0, 0);
             std::string text;
             text.reserve(size_t(rows) * 11);
             for (int i = 0; i < rows; ++i) text += (i ? "\r\n" : "") + RowText(i);
             SetWindowTextA(edit, text.c_str());
             return edit;
         },
         0},
    };
    for (const Kind& kind : kinds)
        for (int rows : {2000, 40000, 70000}) {
            HWND hwnd = kind.make(rows);
            const HFONT font = picturetext::FontOf(hwnd);
            const RECT client = ClientInWindow(hwnd);
            for (double share : {1.0, 0.0, 0.5, 0.9}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(rows) + " rows, thumb at " +
                             std::to_string(int(share * 100)) + " %");
                UpdateWindow(parent);
                const screenpicture::BarSeen seen = screenpicture::SeeBar(hwnd, true);
                ASSERT_GE(seen.thumbFrom, 0) << "no thumb in the picture";
                const int free = (seen.to - seen.from - 32) - (seen.thumbTo - seen.thumbFrom);
                ASSERT_GT(free, 100);
                const int at = seen.thumbFrom - (seen.from + 16);
                // The ends are dragged a little past, where the thumb stops.
                const int place = share == 0.0 ? -3 : share == 1.0 ? free + 3 : int(share * free + 0.5);
                const int grab = (seen.thumbFrom + seen.thumbTo) / 2;
                ASSERT_TRUE(script::DragAt(hwnd, screenpicture::At(seen, true, grab), screenpicture::At(seen, true, grab + place - at)));
                UpdateWindow(parent);
                SCROLLINFO bar{};
                bar.cbSize = sizeof bar;
                bar.fMask = SIF_PAGE;
                ASSERT_TRUE(GetScrollInfo(hwnd, SB_VERT, &bar));
                const int last = rows - int(bar.nPage);  // the first row shown at the end
                const int shown = FirstRowShown(hwnd, client.top + kind.below, client.left, client.right, font);
                if (share == 0.0 || share == 1.0) {
                    EXPECT_EQ(shown, share == 0.0 ? 0 : last);
                } else {
                    // The thumb's place is read from the picture to a pixel
                    // or two: that many pixels' worth of rows.
                    EXPECT_NEAR(shown, share * last, 2.0 * last / free + 1);
                }
            }
            DestroyWindow(hwnd);
        }
}

// A dialog with a dropped list, and the places a user may click instead of
// an item: the list closes choosing nothing (CBN_SELENDCANCEL, then
// CBN_CLOSEUP), the click does nothing else, the screen no longer shows
// the list, and the next click is the window's under it again.
std::vector<WORD> notes;  // the combo's notifications, in order
int buttonClicks = 0;
INT_PTR CALLBACK Recording(HWND, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && LOWORD(wParam) == 11) notes.push_back(HIWORD(wParam));
    if (msg == WM_COMMAND && LOWORD(wParam) == 12 && HIWORD(wParam) == BN_CLICKED) ++buttonClicks;
    return FALSE;
}

TEST_F(LongLists, AClickAnywhereOutsideADroppedListClosesItChoosingNothing)
{
    const DLGITEM items[] = {
        {"Static", "&Format:", 10, 0, 7, 9, 38, 8, 0},
        {"ComboBox", "", 11, WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 48, 7, 90, 70, 0},
        {"Button", "Apply", 12, WS_TABSTOP | BS_PUSHBUTTON, 150, 7, 50, 14, 0},
        {"Button", "Verify", 13, WS_TABSTOP | BS_AUTOCHECKBOX, 150, 30, 50, 10, 0},
        {"Edit", "", 14, WS_TABSTOP | WS_BORDER, 150, 50, 60, 12, 0},
    };
    const DLGTEMPLATEA dialog = {310, "Dropped", WS_POPUP | WS_CAPTION | WS_VISIBLE, 20, 20, 230, 120, items,
                                 int(sizeof items / sizeof items[0]), 0, nullptr};
    HWND dlg = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, Recording, 0);
    ASSERT_NE(dlg, nullptr);
    HWND other = CreateWindowExA(0, "Static", "Other", WS_POPUP | WS_CAPTION | WS_VISIBLE, 500, 300, 150, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    HWND combo = GetDlgItem(dlg, 11), check = GetDlgItem(dlg, 13), edit = GetDlgItem(dlg, 14);
    for (int i = 0; i < 20; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Format " + std::to_string(i)).c_str()));
    auto centre = [](HWND hwnd) {
        RECT r;
        GetWindowRect(hwnd, &r);
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    };
    auto inClient = [&](int x, int y) {  // dialog units of the dialog's client area
        RECT r{x, y, x, y};
        MapDialogRect(dlg, &r);
        POINT p{r.left, r.top};
        ClientToScreen(dlg, &p);
        return p;
    };
    RECT dialogRect;
    GetWindowRect(dlg, &dialogRect);
    const POINT nowhere{GetSystemMetrics(SM_CXSCREEN) - 4, GetSystemMetrics(SM_CYSCREEN) - 4};
    ASSERT_EQ(WindowFromPoint(nowhere), nullptr) << "the desktop's corner must be bare";
    const struct Place {
        const char* what;
        POINT at;
    } places[] = {
        {"the dialog's background", inClient(20, 60)},
        {"a label", centre(GetDlgItem(dlg, 10))},
        {"the dialog's empty corner", inClient(226, 116)},
        {"a push button", centre(GetDlgItem(dlg, 12))},
        {"a check box", centre(check)},
        {"an edit", centre(edit)},
        {"the combo's own field", centre(combo)},
        {"the dialog's caption", POINT{(dialogRect.left + dialogRect.right) / 2, dialogRect.top + 8}},
        {"another window", centre(other)},
        {"the desktop", nowhere},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        SendMessageA(combo, CB_SETCURSEL, 1, 0);
        SetFocus(combo);
        notes.clear();
        buttonClicks = 0;
        script::Click(combo);
        HWND list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr) << "no list dropped";
        RECT dropped;
        GetWindowRect(list, &dropped);
        ASSERT_FALSE(PtInRect(&dropped, place.at)) << "the place is on the list";
        script::Key(VK_DOWN);  // the highlight on "Format 2": a close that chose would take it
        ASSERT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
        ASSERT_TRUE(script::ClickOnScreen(place.at));
        script::Pump();
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr) << "the list is still dropped";
        EXPECT_FALSE(SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0));
        ASSERT_GE(notes.size(), 2u);
        EXPECT_EQ(std::vector<WORD>(notes.end() - 2, notes.end()), (std::vector<WORD>{CBN_SELENDCANCEL, CBN_CLOSEUP}));
        EXPECT_EQ(std::count(notes.begin(), notes.end(), WORD(CBN_SELENDOK)), 0);
        EXPECT_EQ(std::count(notes.begin(), notes.end(), WORD(CBN_CLOSEUP)), 1);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 1) << "the close chose an item";
        EXPECT_EQ(script::Text(combo), "Format 1");
        // The click closed the list and did nothing else.
        EXPECT_EQ(buttonClicks, 0) << "the button was pressed";
        EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), BST_UNCHECKED) << "the check box was ticked";
        EXPECT_EQ(GetFocus(), combo) << "the focus moved";
        EXPECT_EQ(GetCapture(), nullptr) << "the mouse is still held";
        // Nothing stands over the dialog on the screen where the list was.
        const Picture screen = screenpicture::Screen("dropped-list-closed");
        ASSERT_GT(screen.width, 0);
        EXPECT_TRUE(screenpicture::ShowsWindow(screen, dlg)) << "the screen still shows the list";
    }
    // The mouse is the windows' again: the button takes the next click.
    script::ClickOnScreen(centre(GetDlgItem(dlg, 12)));
    EXPECT_EQ(buttonClicks, 1);
    DestroyWindow(other);
    DestroyWindow(dlg);
}

// The dropped list found by its class answers the LB_ messages over the
// combo's items, its rows are the combo's item height apart in the picture
// and at the rectangles it gives, and an item clicked there or chosen by
// the caller is what the combo takes. A combo in the dialog font, and an
// owner-drawn one whose owner makes its items 20 pixels tall.
TEST_F(LongLists, ADroppedListIsAListBoxOverTheCombosItemsWithRowsTheItemHeightApart)
{
    struct Case {
        const char* name;
        DWORD style;
        int height;  // the item height, 0 for the font's
    } const cases[] = {{"plain", CBS_DROPDOWNLIST | WS_VSCROLL, 0},
                       {"owner-drawn", CBS_DROPDOWNLIST | WS_VSCROLL | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND combo = Make("ComboBox", c.style | WS_TABSTOP, 20, 20, 160, 200, 300);
        for (int i = 0; i < 30; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        SendMessageA(combo, CB_SETCURSEL, 0, 0);
        const HFONT font = picturetext::FontOf(combo);
        int expected = c.height;
        if (!expected) {
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(dc, font);
            TEXTMETRICA tm{};
            GetTextMetricsA(dc, &tm);
            SelectObject(dc, old);
            DeleteDC(dc);
            expected = tm.tmHeight;
        }
        EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), expected);
        script::Click(combo);
        HWND list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 30);
        for (int i : {0, 17, 29}) {
            char text[32] = {};
            EXPECT_EQ(SendMessageA(list, LB_GETTEXTLEN, i, 0), LRESULT(("Choice " + std::to_string(i)).size()));
            SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
            EXPECT_EQ(std::string(text), "Choice " + std::to_string(i));
        }
        EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0), expected);
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(SendMessageA(list, LB_GETTOPINDEX, 0, 0), 0);
        RECT client;
        GetClientRect(list, &client);
        for (int i : {0, 3, 7}) {
            RECT item{};
            EXPECT_NE(SendMessageA(list, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&item)), LB_ERR);
            EXPECT_EQ(item.top, i * expected);
            EXPECT_EQ(item.bottom, (i + 1) * expected);
            EXPECT_EQ(item.right, client.right);
        }
        // In the picture: the rows stand the item height apart, and fit
        // the list whole.
        const POINT second = dialogchecks::WhereShown(list, "Choice 2", font), third = dialogchecks::WhereShown(list, "Choice 3", font);
        ASSERT_GE(second.x, 0);
        ASSERT_GE(third.x, 0);
        EXPECT_EQ(third.y - second.y, expected);
        EXPECT_EQ(client.bottom % expected, 0) << "a part of a row at the foot";
        // A click where LB_GETITEMRECT says item 4 is chooses it.
        RECT fourth{};
        SendMessageA(list, LB_GETITEMRECT, 4, reinterpret_cast<LPARAM>(&fourth));
        script::ClickAt(list, POINT{(fourth.left + fourth.right) / 2, (fourth.top + fourth.bottom) / 2});
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 4);
        // The caller moves the dropped list's selection; Enter takes it.
        SetFocus(combo);
        script::Key(VK_F4);
        list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 4);
        SendMessageA(list, LB_SETCURSEL, 6, 0);
        script::Key(VK_RETURN);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 6);
        EXPECT_EQ(script::Text(combo), "Choice 6");
        DestroyWindow(combo);
    }
}

// Items added or removed while the list is dropped, by the combo's caller
// or through the list itself: the highlight stays on the item it was on
// (none once that item is gone), and Enter takes that item.
TEST_F(LongLists, ItemsChangedWhileTheListIsDroppedLeaveTheHighlightOnItsItem)
{
    const auto add = [](HWND to, UINT msg, int at) {
        return SendMessageA(to, msg, WPARAM(at), reinterpret_cast<LPARAM>("New"));
    };
    struct Case {
        const char* name;
        std::function<void(HWND combo, HWND list)> change;
        bool gone;  // the highlighted item was removed
    } const cases[] = {
        {"inserted before it", [&](HWND combo, HWND) { add(combo, CB_INSERTSTRING, 0); }, false},
        {"inserted after it", [&](HWND combo, HWND) { add(combo, CB_INSERTSTRING, 5); }, false},
        {"added at the end", [&](HWND combo, HWND) { add(combo, CB_ADDSTRING, 0); }, false},
        {"inserted before it through the list", [&](HWND, HWND list) { add(list, LB_INSERTSTRING, 1); }, false},
        {"deleted before it", [](HWND combo, HWND) { SendMessageA(combo, CB_DELETESTRING, 0, 0); }, false},
        {"deleted after it", [](HWND combo, HWND) { SendMessageA(combo, CB_DELETESTRING, 4, 0); }, false},
        {"deleted before it through the list", [](HWND, HWND list) { SendMessageA(list, LB_DELETESTRING, 2, 0); }, false},
        {"itself deleted", [](HWND combo, HWND) { SendMessageA(combo, CB_DELETESTRING, 3, 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND combo = Make("ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 20, 20, 160, 200, 300);
        for (int i = 0; i < 6; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        SendMessageA(combo, CB_SETCURSEL, 1, 0);
        SetFocus(combo);
        script::Key(VK_F4);
        HWND list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr);
        script::Key(VK_DOWN);
        script::Key(VK_DOWN);  // the highlight on "Choice 3"
        ASSERT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 3);
        c.change(combo, list);
        const LRESULT hot = SendMessageA(list, LB_GETCURSEL, 0, 0);
        if (c.gone) {
            EXPECT_EQ(hot, LB_ERR);
        } else {
            ASSERT_NE(hot, LB_ERR);
            char text[32] = {};
            SendMessageA(list, LB_GETTEXT, WPARAM(hot), reinterpret_cast<LPARAM>(text));
            EXPECT_EQ(std::string(text), "Choice 3");
        }
        script::Key(VK_RETURN);
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        EXPECT_EQ(script::Text(combo), c.gone ? "Choice 1" : "Choice 3");
        DestroyWindow(combo);
    }
}

// A program drops a second combo's list while the user has one dropped: the
// first closes choosing nothing, as it no longer holds the mouse, and a
// click outside then closes the second; none stays on the screen.
TEST_F(LongLists, ASecondListDroppedClosesTheFirst)
{
    HWND first = Make("ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 20, 20, 160, 200, 301);
    HWND second = Make("ComboBox", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 300, 20, 160, 200, 302);
    for (HWND combo : {first, second}) {
        for (int i = 0; i < 5; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        SendMessageA(combo, CB_SETCURSEL, 1, 0);
    }
    SetFocus(first);
    script::Key(VK_F4);
    script::Key(VK_DOWN);  // a close that chose would take "Choice 2"
    ASSERT_TRUE(SendMessageA(first, CB_GETDROPPEDSTATE, 0, 0));
    SendMessageA(second, CB_SHOWDROPDOWN, TRUE, 0);
    EXPECT_FALSE(SendMessageA(first, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(script::Text(first), "Choice 1");
    ASSERT_TRUE(SendMessageA(second, CB_GETDROPPEDSTATE, 0, 0));
    script::ClickAt(parent, POINT{250, 400});
    EXPECT_FALSE(SendMessageA(second, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(first);
    DestroyWindow(second);
}

// A field longer than it is wide, in a dialog: a click on its first word
// or its last (each brought into view first) puts the caret in that word
// and the picture keeps showing it; a Tab into it selects the whole text
// and shows its end.
INT_PTR CALLBACK Plain(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

TEST_F(LongLists, AClickOnALongFieldPutsTheCaretThereAndKeepsTheViewTabSelectsAll)
{
    std::string text = "Opening reel of the spring documentary with interviews, cutaways and the Finale";
    while (text.size() < 82) text.insert(text.size() - 7, " ");
    ASSERT_EQ(text.size(), 82u);
    const DLGITEM items[] = {
        {"Button", "Before", 20, WS_TABSTOP | BS_PUSHBUTTON, 7, 7, 50, 14, 0},
        {"Edit", "", 21, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 7, 28, 130, 12, 0},
        {"Button", "After", 22, WS_TABSTOP | BS_PUSHBUTTON, 7, 48, 50, 14, 0},
    };
    const DLGTEMPLATEA dialog = {311, "Field", WS_POPUP | WS_CAPTION | WS_VISIBLE, 20, 20, 150, 70, items,
                                 int(sizeof items / sizeof items[0]), 0, nullptr};
    HWND dlg = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, Plain, 0);
    ASSERT_NE(dlg, nullptr);
    HWND field = GetDlgItem(dlg, 21), before = GetDlgItem(dlg, 20);
    const HFONT font = picturetext::FontOf(field);
    const int n = int(text.size());
    const struct Case {
        const char* what;
        bool endInView;      // the field is scrolled to its end first
        const char* word;    // clicked where the picture shows it; null: Tab from the button before
        int from, to;        // the caret's offsets allowed after it
        const char* shown;   // the word the picture shows afterwards
        const char* hidden;  // and the one it does not
    } cases[] = {
        {"a click on the first word", false, "Opening", 1, 6, "Opening", "Finale"},
        {"a click on the last word", true, "Finale", n - 5, n - 1, "Finale", "Opening"},
        {"Tab into the field", false, nullptr, 0, n, "Finale", "Opening"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetWindowTextA(field, text.c_str());
        if (c.endInView) {
            SetFocus(field);
            script::Key(VK_END);
        }
        SetFocus(before);
        script::Pump();
        ASSERT_TRUE(picturetext::WindowShowsText(field, c.endInView ? "Finale" : "Opening", font));
        ASSERT_FALSE(picturetext::WindowShowsText(field, c.endInView ? "Opening" : "Finale", font));
        if (c.word) {
            const POINT at = dialogchecks::WhereShown(field, c.word, font);
            ASSERT_GE(at.x, 0) << c.word << " is not in the field's picture";
            ASSERT_TRUE(script::ClickAt(field, at));
        } else {
            script::Key(VK_TAB);
        }
        ASSERT_EQ(GetFocus(), field);
        DWORD start = 0, end = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        if (c.word) {
            EXPECT_EQ(start, end) << "a click selects nothing";
            EXPECT_GE(int(end), c.from);
            EXPECT_LE(int(end), c.to);
        } else {
            EXPECT_EQ(int(start), c.from);
            EXPECT_EQ(int(end), c.to);
        }
        // Judged without the caret or the selection over the letters.
        SetFocus(before);
        script::Pump();
        EXPECT_TRUE(picturetext::WindowShowsText(field, c.shown, font)) << c.shown << " left the picture";
        EXPECT_FALSE(picturetext::WindowShowsText(field, c.hidden, font)) << c.hidden << " came into the picture";
    }
    DestroyWindow(dlg);
}

}  // namespace
