// The messages a program sends list boxes, combo boxes and edit fields,
// judged by what the program reads back and what the screen shows: a combo's
// selection set while its list is dropped is the list's highlight too; a
// list box's rows take the height of a font that comes after its items; a
// combo's field and list take the item heights given them; a click on an
// aligned field lands on the letter under it and a drag across one
// highlights the letters it crossed. And a parent that destroys a
// control (or a window its own scroll bar) over a notice leaves nothing
// touching the dead control.
#include <algorithm>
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

// What the parent saw: its controls' notifications in order, and which of
// them (or which scroll code from its own bar or a bar control) makes it
// destroy the window that sent it.
struct Seen {
    std::vector<WORD> notes;
    WORD destroyOnNote = 0xFFFF;
    int destroyOnScroll = -1;
    int ownerHeight = 20;  // the row height an owner-drawn list is given
} seen;

LRESULT CALLBACK Parent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_COMMAND:
        seen.notes.push_back(HIWORD(wParam));
        if (HIWORD(wParam) == seen.destroyOnNote && lParam) DestroyWindow(reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<NMHDR*>(lParam);
        seen.notes.push_back(static_cast<WORD>(header->code));
        if (static_cast<WORD>(header->code) == seen.destroyOnNote) DestroyWindow(header->hwndFrom);
        return 0;
    }
    case WM_VSCROLL:
    case WM_HSCROLL:
        if (lParam && int(LOWORD(wParam)) == seen.destroyOnScroll) DestroyWindow(reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_MEASUREITEM:
        reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->itemHeight = UINT(seen.ownerHeight);
        return TRUE;
    case WM_DRAWITEM: {
        const auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        char text[64] = {};
        SendMessageA(dis->hwndItem, dis->CtlType == ODT_COMBOBOX ? UINT(CB_GETLBTEXT) : UINT(LB_GETTEXT), dis->itemID,
                     reinterpret_cast<LPARAM>(text));
        RECT row = dis->rcItem;
        FillRect(dis->hDC, &row, GetSysColorBrush((dis->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        SetBkMode(dis->hDC, TRANSPARENT);
        SetTextColor(dis->hDC, GetSysColor((dis->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        DrawTextA(dis->hDC, text, -1, &row, DT_SINGLELINE | DT_TOP | DT_NOPREFIX);
        return TRUE;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

// A window with a vertical bar of its own that destroys itself on the
// scroll code the test names.
LRESULT CALLBACK SelfClosing(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_VSCROLL && int(LOWORD(wParam)) == seen.destroyOnScroll) {
        DestroyWindow(hwnd);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A font's line height as a memory context measures it.
int LineHeight(HFONT font)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    DeleteDC(dc);
    return tm.tmHeight;
}

// The columns of a window's client area that hold ink, between the rows
// 'top' and 'bottom' and inside 'inset' pixels of the edges: first and last
// (-1 when none).
std::pair<int, int> InkColumns(const Picture& p, HWND hwnd, int inset)
{
    RECT client;
    GetClientRect(hwnd, &client);
    RECT window;
    GetWindowRect(hwnd, &window);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    const int dx = origin.x - window.left, dy = origin.y - window.top;
    int first = -1, last = -1;
    for (int x = inset; x < client.right - inset; ++x)
        for (int y = inset; y < client.bottom - inset; ++y)
            if (Dark(p.At(x + dx, y + dy))) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// The client columns where two pictures of a window differ (the caret), or
// -1 when they do not.
int ChangedColumn(const Picture& a, const Picture& b, HWND hwnd)
{
    RECT window;
    GetWindowRect(hwnd, &window);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    const int dx = origin.x - window.left;
    for (int x = 0; x < a.width; ++x)
        for (int y = 0; y < a.height; ++y)
            if (a.At(x, y) != b.At(x, y)) return x - dx;
    return -1;
}

// The distances between the rows of text a list's picture shows: the tops
// of its bands of ink (lines with dark pixels, a highlighted row left out),
// one after the next. Rows whose texts begin with the same letter have their
// ink's tops a row's height apart.
std::vector<int> RowSteps(HWND list)
{
    const Picture shown = picturetext::PictureOf(list);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    RECT client;
    GetClientRect(list, &client);
    std::vector<int> tops;
    bool inBand = false, highlighted = false;
    int top = 0;
    for (int y = 1; y <= client.bottom; ++y) {  // inside the border
        bool ink = false, marked = false;
        for (int x = 1; x <= client.right && y < shown.height; ++x) {
            ink = ink || Dark(shown.At(x, y));
            marked = marked || shown.At(x, y) == highlight;
        }
        if (ink && !inBand) top = y, highlighted = false;
        highlighted = highlighted || marked;
        if (!ink && inBand && !highlighted) tops.push_back(top);
        inBand = ink;
    }
    std::vector<int> steps;
    for (size_t i = 1; i < tops.size(); ++i) steps.push_back(tops[i] - tops[i - 1]);
    return steps;
}

// Whether every step between the rows shown is one row of 'height' (two
// across a highlighted row), and there are some.
::testing::AssertionResult RowsApart(HWND list, int height)
{
    const std::vector<int> steps = RowSteps(list);
    if (steps.empty()) return ::testing::AssertionFailure() << "no rows of text on the screen";
    for (int step : steps)
        if (step != height && step != 2 * height) return ::testing::AssertionFailure() << "rows " << step << " apart, not " << height;
    return ::testing::AssertionSuccess();
}

class ControlMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitCommonControls();
        static const bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = Parent;
            wc.lpszClassName = "MessagesParent";
            wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
            WNDCLASSA self{};
            self.lpfnWndProc = SelfClosing;
            self.lpszClassName = "SelfClosing";
            self.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
            return RegisterClassA(&wc) != 0 && RegisterClassA(&self) != 0;
        }();
        ASSERT_TRUE(registered);
        seen = Seen{};
        parent = CreateWindowExA(0, "MessagesParent", "Messages", WS_POPUP | WS_CAPTION | WS_VISIBLE, 10, 10, 600, 500,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
    }
    void TearDown() override
    {
        if (IsWindow(parent)) DestroyWindow(parent);
        if (big) DeleteObject(big);
    }
    HWND Make(const char* cls, DWORD style, int x, int y, int w, int h, int id = 100, const char* text = "")
    {
        return CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, reinterpret_cast<HMENU>(id),
                               nullptr, nullptr);
    }
    HWND Combo(DWORD style = CBS_DROPDOWNLIST | WS_VSCROLL)
    {
        HWND combo = Make("ComboBox", style | WS_TABSTOP, 20, 20, 160, 200, 300);
        for (int i = 0; i < 6; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        return combo;
    }
    HFONT Big()
    {
        if (!big) big = CreateFontA(-30, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        return big;
    }
    HWND parent = nullptr;
    HFONT big = nullptr;
};

// The text of the dropped list's highlighted row, as the screen shows it:
// the band of lines whose left edge has the highlight colour, its text (in
// the highlight's text colour) read as ink. Whether that is 'text'; with
// 'text' empty, whether no row is highlighted.
bool ShowsHighlighted(HWND list, const std::string& text, HFONT font)
{
    const Picture shown = picturetext::PictureOf(list);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT), ink = GetSysColor(COLOR_HIGHLIGHTTEXT);
    int top = -1, bottom = -1;
    for (int y = 0; y < shown.height; ++y)
        if (shown.At(3, y) == highlight) {
            if (top < 0) top = y;
            bottom = y;
        }
    if (top < 0) return text.empty();
    if (text.empty()) return false;
    Picture band;
    band.width = shown.width;
    band.height = bottom - top + 1;
    band.pixels.resize(size_t(band.width) * size_t(band.height));
    for (int y = 0; y < band.height; ++y)
        for (int x = 0; x < band.width; ++x)
            band.pixels[size_t(y) * size_t(band.width) + size_t(x)] = shown.At(x, top + y) == ink ? RGB(0, 0, 0) : RGB(255, 255, 255);
    return picturetext::Shows(band, picturetext::InkOf(text, font));
}

// The program sets the combo's selection (or changes its items) while the
// list is dropped and while it is closed. A selection the program sets is
// the dropped list's highlight too, on the screen as well, and Enter keeps
// it without a selection change; a change of the items alone leaves the
// user's highlight on its item, for Enter to take.
TEST_F(ControlMessages, ASelectionSetWhileTheListIsDroppedIsTheListsAndEnterKeepsIt)
{
    struct Case {
        const char* name;
        std::function<LRESULT(HWND combo)> send;
        LRESULT answer;
        int selected;     // the item chosen afterwards (-1 none), by its text's number
        int highlighted;  // the dropped list's highlight afterwards, the same way
    } const cases[] = {
        {"CB_SETCURSEL -1", [](HWND c) { return SendMessageA(c, CB_SETCURSEL, WPARAM(-1), 0); }, CB_ERR, -1, -1},
        {"CB_SETCURSEL 0", [](HWND c) { return SendMessageA(c, CB_SETCURSEL, 0, 0); }, 0, 0, 0},
        {"CB_SETCURSEL the last", [](HWND c) { return SendMessageA(c, CB_SETCURSEL, 5, 0); }, 5, 5, 5},
        {"CB_SETCURSEL past the last", [](HWND c) { return SendMessageA(c, CB_SETCURSEL, 6, 0); }, CB_ERR, -1, -1},
        {"CB_SELECTSTRING found", [](HWND c) { return SendMessageA(c, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("Choice 4")); }, 4, 4, 4},
        {"CB_SELECTSTRING not found", [](HWND c) { return SendMessageA(c, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("None")); }, CB_ERR, 1, 2},
        {"CB_DELETESTRING before the selection", [](HWND c) { return SendMessageA(c, CB_DELETESTRING, 0, 0); }, 5, 1, 2},
        {"CB_DELETESTRING the selection", [](HWND c) { return SendMessageA(c, CB_DELETESTRING, 1, 0); }, 5, -1, 2},
        {"CB_RESETCONTENT", [](HWND c) { return SendMessageA(c, CB_RESETCONTENT, 0, 0); }, CB_OKAY, -1, -1},
    };
    const auto name = [](int n) { return n < 0 ? std::string() : "Choice " + std::to_string(n); };
    // The index of the item whose text is 'Choice n' (-1 for none).
    const auto indexOf = [&](HWND combo, int n) {
        return n < 0 ? LRESULT(CB_ERR) : SendMessageA(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(name(n).c_str()));
    };
    for (bool dropped : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dropped ? ", dropped" : ", closed"));
            HWND combo = Combo();
            const HFONT font = picturetext::FontOf(combo);
            SendMessageA(combo, CB_SETCURSEL, 1, 0);
            SetFocus(combo);
            HWND list = nullptr;
            if (dropped) {
                script::Key(VK_F4);
                list = FindWindowA("ComboLBox", nullptr);
                ASSERT_NE(list, nullptr);
                script::Key(VK_DOWN);  // the user's highlight on "Choice 2"
                ASSERT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
            }
            seen.notes.clear();
            EXPECT_EQ(c.send(combo), c.answer);
            EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), indexOf(combo, c.selected));
            EXPECT_EQ(script::Text(combo), name(c.selected));
            EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(CBN_SELCHANGE)), 0) << "a program's choice is not the user's";
            int chosen = c.selected;
            if (dropped) {
                EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), indexOf(combo, c.highlighted)) << "the dropped list's highlight";
                script::Pump();
                EXPECT_TRUE(ShowsHighlighted(list, name(c.highlighted), font)) << "\"" << name(c.highlighted) << "\" is not what is highlighted";
                seen.notes.clear();
                script::Key(VK_RETURN);
                EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
                if (c.highlighted >= 0) chosen = c.highlighted;
                EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(CBN_SELCHANGE)), chosen != c.selected ? 1 : 0);
                EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), indexOf(combo, chosen));
                EXPECT_EQ(script::Text(combo), name(chosen));
            }
            SetFocus(parent);
            script::Pump();
            if (chosen >= 0) {
                EXPECT_TRUE(picturetext::WindowShowsText(combo, name(chosen), font)) << "the field does not show " << name(chosen);
            }
            if (chosen != 1) {
                EXPECT_FALSE(picturetext::WindowShowsText(combo, "Choice 1", font)) << "the field shows the old choice";
            }
            DestroyWindow(combo);
        }
}

// A long list dropped with its first rows shown: the program's choice of
// an item out of view (the last, one found by its text) scrolls the list to
// show it highlighted; -1 or an item past the last highlights nothing and
// leaves the rows where they were; Enter keeps the program's choice.
TEST_F(ControlMessages, AChoiceOutOfViewInADroppedListScrollsItIntoView)
{
    struct Case {
        const char* name;
        UINT msg;
        WPARAM wParam;
        const char* text;
        int chosen;  // -1 none
    } const cases[] = {
        {"CB_SETCURSEL the last", CB_SETCURSEL, 29, nullptr, 29},
        {"CB_SETCURSEL 0", CB_SETCURSEL, 0, nullptr, 0},
        {"CB_SETCURSEL -1", CB_SETCURSEL, WPARAM(-1), nullptr, -1},
        {"CB_SETCURSEL past the last", CB_SETCURSEL, 30, nullptr, -1},
        {"CB_SELECTSTRING out of view", CB_SELECTSTRING, WPARAM(-1), "Choice 20", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND combo = Combo();
        for (int i = 6; i < 30; ++i) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Choice " + std::to_string(i)).c_str()));
        const HFONT font = picturetext::FontOf(combo);
        SendMessageA(combo, CB_SETCURSEL, 1, 0);
        SetFocus(combo);
        script::Key(VK_F4);
        HWND list = FindWindowA("ComboLBox", nullptr);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(SendMessageA(list, LB_GETTOPINDEX, 0, 0), 0);
        RECT client;
        GetClientRect(list, &client);
        const int rows = client.bottom / int(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
        ASSERT_LT(rows, 20) << "the list shows every item";
        seen.notes.clear();
        SendMessageA(combo, c.msg, c.wParam, reinterpret_cast<LPARAM>(c.text));
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), c.chosen);
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), c.chosen);
        const LRESULT top = SendMessageA(list, LB_GETTOPINDEX, 0, 0);
        if (c.chosen >= 0) {
            EXPECT_LE(top, c.chosen);
            EXPECT_GT(top + rows, c.chosen) << "the choice is out of view";
        } else {
            EXPECT_EQ(top, 0) << "the rows moved for no choice";
        }
        script::Pump();
        const std::string shown = c.chosen < 0 ? std::string() : "Choice " + std::to_string(c.chosen);
        EXPECT_TRUE(ShowsHighlighted(list, shown, font)) << "\"" << shown << "\" is not what is highlighted";
        script::Key(VK_RETURN);
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), c.chosen);
        EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(CBN_SELCHANGE)), 0) << "a program's choice is not the user's";
        DestroyWindow(combo);
    }
}

// CB_SETITEMHEIGHT: -1 is the selection field, whose window grows with it
// and under which the list drops; any other index is the list's rows, which
// a dropped list takes at once. A height of 0 or past 255 is refused and
// changes nothing. A simple combo answers the heights and keeps its size.
TEST_F(ControlMessages, ComboItemHeightsSetTheFieldForMinusOneAndTheListsRowsOtherwise)
{
    struct Case {
        int index;
        int height;
        bool refused;
    } const cases[] = {
        {-1, 30, false}, {0, 30, false}, {5, 30, false}, {9, 30, false}, {-1, 0, true}, {0, 0, true}, {-1, 256, true}, {3, 256, true},
    };
    for (bool dropped : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE("index " + std::to_string(c.index) + ", height " + std::to_string(c.height) + (dropped ? ", dropped" : ", closed"));
            HWND combo = Combo();
            const HFONT font = picturetext::FontOf(combo);
            const int rowHeight = LineHeight(font);
            const LRESULT field = SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0);
            ASSERT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), rowHeight);
            RECT before;
            GetWindowRect(combo, &before);
            ASSERT_EQ(before.bottom - before.top, field + 4) << "the field and its sunken edge";
            SendMessageA(combo, CB_SETCURSEL, 1, 0);
            SetFocus(combo);
            if (dropped) script::Key(VK_F4);
            const LRESULT answer = SendMessageA(combo, CB_SETITEMHEIGHT, WPARAM(c.index), MAKELPARAM(c.height, 0));
            const int wantField = !c.refused && c.index == -1 ? c.height : int(field);
            const int wantRow = !c.refused && c.index != -1 ? c.height : rowHeight;
            if (c.refused) {
                EXPECT_EQ(answer, CB_ERR);
            } else {
                EXPECT_NE(answer, CB_ERR);
            }
            EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0), wantField);
            EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), wantRow);
            script::Pump();
            RECT after;
            GetWindowRect(combo, &after);
            EXPECT_EQ(after.bottom - after.top, wantField + 4);
            EXPECT_EQ(after.right - after.left, before.right - before.left);
            EXPECT_EQ(picturetext::PictureOf(combo).height, wantField + 4);
            if (!dropped) {
                SendMessageA(combo, CB_SHOWDROPDOWN, TRUE, 0);
                script::Pump();
            }
            HWND list = FindWindowA("ComboLBox", nullptr);
            ASSERT_NE(list, nullptr);
            RECT listRect, client;
            GetWindowRect(list, &listRect);
            GetClientRect(list, &client);
            EXPECT_EQ(listRect.top, after.bottom) << "the list hangs from the field";
            EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0), wantRow);
            EXPECT_EQ(client.bottom % wantRow, 0) << "a part of a row at the foot";
            EXPECT_GE(client.bottom, wantRow);
            const int rows = client.bottom / wantRow;
            SCROLLINFO bar{sizeof bar, SIF_ALL, 0, 0, 0, 0, 0};
            const bool hasBar = (GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) && GetScrollInfo(list, SB_VERT, &bar);
            EXPECT_EQ(hasBar, rows < 6) << rows << " rows shown of 6";
            EXPECT_TRUE(RowsApart(list, wantRow)) << "the rows on the screen";
            script::Key(VK_ESCAPE);
            // Unfocused, the field shows its choice in its middle.
            SetFocus(parent);
            script::Pump();
            const POINT text = dialogchecks::WhereShown(combo, "Choice 1", font);
            EXPECT_GE(text.x, 0) << "the field does not show its choice";
            EXPECT_NEAR(text.y, (wantField + 4) / 2, 2);
            DestroyWindow(combo);
        }
    // A simple combo's window is its field and its list together: a field
    // height changes what it answers, not the window's size; it drops no list.
    for (const Case& c : cases) {
        SCOPED_TRACE("simple, index " + std::to_string(c.index) + ", height " + std::to_string(c.height));
        HWND combo = Combo(CBS_SIMPLE);
        const LRESULT field = SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0);
        const LRESULT row = SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0);
        RECT before, after;
        GetWindowRect(combo, &before);
        EXPECT_EQ(before.bottom - before.top, 200) << "the template's height";
        const LRESULT answer = SendMessageA(combo, CB_SETITEMHEIGHT, WPARAM(c.index), MAKELPARAM(c.height, 0));
        EXPECT_EQ(answer == CB_ERR, c.refused);
        EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0), !c.refused && c.index == -1 ? c.height : field);
        EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), !c.refused && c.index != -1 ? c.height : row);
        GetWindowRect(combo, &after);
        EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
        SendMessageA(combo, CB_SHOWDROPDOWN, TRUE, 0);
        EXPECT_EQ(SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0), FALSE);
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr);
        DestroyWindow(combo);
    }
}

// A font given a combo while its list is dropped and while it is closed:
// the list's rows take the font's height (an owner-drawn combo's the
// height its owner gives) at once, the field grows to hold the font's line
// and the list hangs from it with whole rows, and the rows on the screen
// stand that far apart.
TEST_F(ControlMessages, AFontGivenAComboReachesItsDroppedListAtOnce)
{
    const int bigRow = LineHeight(Big());
    const struct Kind {
        const char* name;
        DWORD style;
        int row;
    } kinds[] = {{"plain", 0, bigRow}, {"owner-drawn", CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 20}};
    for (const Kind& k : kinds)
        for (bool dropped : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (dropped ? ", dropped" : ", closed"));
            HWND combo = Combo(CBS_DROPDOWNLIST | WS_VSCROLL | k.style);
            SendMessageA(combo, CB_SETCURSEL, 1, 0);
            SetFocus(combo);
            if (dropped) script::Key(VK_F4);
            SendMessageA(combo, WM_SETFONT, reinterpret_cast<WPARAM>(Big()), TRUE);
            if (!dropped) script::Key(VK_F4);
            HWND list = FindWindowA("ComboLBox", nullptr);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), k.row);
            EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0), k.row);
            RECT field, listRect, client, item{};
            GetWindowRect(combo, &field);
            GetWindowRect(list, &listRect);
            GetClientRect(list, &client);
            if (!k.style) {
                EXPECT_GE(field.bottom - field.top, bigRow + 4) << "the field is lower than its font's line";
            }
            EXPECT_EQ(field.bottom - field.top, SendMessageA(combo, CB_GETITEMHEIGHT, WPARAM(-1), 0) + 4);
            EXPECT_EQ(listRect.top, field.bottom) << "the list hangs from the field";
            EXPECT_EQ(client.bottom % k.row, 0) << "a part of a row at the foot";
            ASSERT_NE(SendMessageA(list, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&item)), LB_ERR);
            EXPECT_EQ(item.bottom - item.top, k.row);
            script::Pump();
            EXPECT_TRUE(RowsApart(list, k.row)) << "the rows on the screen";
            if (!k.style) {
                EXPECT_TRUE(picturetext::WindowShowsText(list, "Choice 2", Big())) << "the rows are not in the new font";
            }
            script::Key(VK_ESCAPE);
            DestroyWindow(combo);
        }
}

// A list box takes its rows' height from a font that comes before or after
// its items, and after a height it was given; an owner-drawn list keeps the
// height its owner or the program set. Read through LB_GETITEMHEIGHT,
// LB_GETITEMRECT (the first row, the last, past it), the bar's page and the
// rows' places on the screen.
TEST_F(ControlMessages, AListBoxTakesItsRowHeightFromItsFontWhenTheFontComesAfterItsItems)
{
    const int bigRow = LineHeight(Big());
    struct Case {
        const char* name;
        DWORD style;
        bool fontFirst;
        int given;  // LB_SETITEMHEIGHT before the font, 0 for none
        int want;   // the row height afterwards
    } const cases[] = {
        {"font before the items", 0, true, 0, bigRow},
        {"font after the items", 0, false, 0, bigRow},
        {"font after a height given", 0, false, 12, bigRow},
        {"owner-drawn, font after the items", LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, false, 0, 20},
        {"owner-drawn, font after a height given", LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, false, 25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND box = Make("ListBox", WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | c.style, 20, 20, 200, 300);
        ASSERT_NE(box, nullptr);
        if (c.fontFirst) SendMessageA(box, WM_SETFONT, reinterpret_cast<WPARAM>(Big()), TRUE);
        for (int i = 0; i < 30; ++i) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        (void)SendMessageA(box, LB_GETITEMHEIGHT, 0, 0);  // measured with the first font
        if (c.given) SendMessageA(box, LB_SETITEMHEIGHT, 0, MAKELPARAM(c.given, 0));
        if (!c.fontFirst) SendMessageA(box, WM_SETFONT, reinterpret_cast<WPARAM>(Big()), TRUE);
        EXPECT_EQ(SendMessageA(box, LB_GETITEMHEIGHT, 0, 0), c.want);
        RECT client;
        GetClientRect(box, &client);
        for (int i : {0, 3, 29}) {
            RECT item{};
            ASSERT_NE(SendMessageA(box, LB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&item)), LB_ERR);
            EXPECT_EQ(item.top, i * c.want) << "item " << i;
            EXPECT_EQ(item.bottom, (i + 1) * c.want) << "item " << i;
            EXPECT_EQ(item.right, client.right);
        }
        RECT none{};
        EXPECT_EQ(SendMessageA(box, LB_GETITEMRECT, 30, reinterpret_cast<LPARAM>(&none)), LB_ERR);
        SCROLLINFO bar{sizeof bar, SIF_PAGE | SIF_RANGE, 0, 0, 0, 0, 0};
        script::Pump();
        ASSERT_TRUE(GetScrollInfo(box, SB_VERT, &bar));
        EXPECT_EQ(int(bar.nPage), client.bottom / c.want) << "the bar's page in rows";
        EXPECT_TRUE(RowsApart(box, c.want)) << "the rows on the screen";
        if (!c.style) {
            EXPECT_TRUE(picturetext::WindowShowsText(box, "Item 2", Big())) << "the rows are not in the new font";
        }
        DestroyWindow(box);
    }
}

// A click on the first letter of "Wxyz" puts the caret before it and one on
// the last letter after it, whatever the field's alignment, on one line or
// several; a click beside the text goes to its nearer end. The caret is
// drawn where the click put it, on one line or several.
TEST_F(ControlMessages, AClickOnAnAlignedFieldLandsOnTheLetterUnderIt)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (DWORD lines : {DWORD(0), DWORD(ES_MULTILINE)})
        for (const Align& a : aligns) {
            SCOPED_TRACE(std::string(a.name) + (lines ? ", multi-line" : ", single line"));
            HWND other = Make("Button", BS_PUSHBUTTON, 20, 200, 80, 24, 101, "Other");
            HWND field = Make("Edit", WS_BORDER | a.style | lines, 20, 20, 220, 24, 102, "Wxyz");
            ASSERT_NE(field, nullptr);
            SetFocus(other);
            script::Pump();
            const Picture still = picturetext::PictureOf(field);
            const auto [inkLeft, inkRight] = InkColumns(still, field, 2);
            ASSERT_GE(inkLeft, 0) << "no text on the screen";
            RECT client;
            GetClientRect(field, &client);
            // Where the text stands is the alignment's.
            if (a.style == ES_LEFT) {
                EXPECT_LE(inkLeft, 6);
            } else if (a.style == ES_RIGHT) {
                EXPECT_GE(inkRight, client.right - 6);
            } else {
                EXPECT_NEAR((inkLeft + inkRight) / 2, client.right / 2, 3);
            }
            const int middle = client.bottom / 2;
            const struct Click {
                const char* what;
                int x;
                int caret;
            } clicks[] = {
                {"the first letter", inkLeft + 1, 0},
                {"the last letter", inkRight, 4},
                {"left of the text", std::max(2, inkLeft - 20), 0},
                {"right of the text", std::min<int>(client.right - 3, inkRight + 20), 4},
            };
            for (const Click& k : clicks) {
                SCOPED_TRACE(k.what);
                SetFocus(other);
                script::Pump();
                ASSERT_TRUE(script::ClickAt(field, POINT{k.x, middle}));
                ASSERT_EQ(GetFocus(), field);
                DWORD start = 0, end = 0;
                SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
                EXPECT_EQ(start, end) << "a click selects nothing";
                EXPECT_EQ(int(end), k.caret);
                // The caret, read as what differs from the field unfocused.
                script::Pump();
                const int caret = ChangedColumn(picturetext::PictureOf(field), still, field);
                ASSERT_GE(caret, 0) << "no caret on the screen";
                if (k.caret == 0) {
                    EXPECT_NEAR(caret, inkLeft - 1, 2) << "the caret is not before the first letter";
                } else {
                    EXPECT_NEAR(caret, inkRight + 1, 2) << "the caret is not after the last letter";
                }
            }
            DestroyWindow(field);
            DestroyWindow(other);
        }
}

// The client columns of a window that show the highlight colour (around
// the letters drawn over it): first and last (-1 when none).
std::pair<int, int> HighlightColumns(const Picture& p, HWND hwnd)
{
    RECT client, window;
    GetClientRect(hwnd, &client);
    GetWindowRect(hwnd, &window);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    const int dx = origin.x - window.left, dy = origin.y - window.top;
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT) & 0xFFFFFF;
    int first = -1, last = -1;
    for (int x = 0; x < client.right; ++x)
        for (int y = 0; y < client.bottom; ++y)
            if ((p.At(x + dx, y + dy) & 0xFFFFFF) == highlight) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// A drag across "Wxyz" selects from the place the button went down to the
// place it was let go, each the boundary nearest the letters drawn there,
// whatever the field's alignment, on one line or several; the screen shows
// just those letters highlighted, and the mouse is free after.
TEST_F(ControlMessages, ADragAcrossAnAlignedFieldSelectsTheLettersUnderIt)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (DWORD lines : {DWORD(0), DWORD(ES_MULTILINE)})
        for (const Align& a : aligns) {
            SCOPED_TRACE(std::string(a.name) + (lines ? ", multi-line" : ", single line"));
            HWND other = Make("Button", BS_PUSHBUTTON, 20, 200, 80, 24, 101, "Other");
            HWND field = Make("Edit", WS_BORDER | a.style | lines, 20, 20, 220, 24, 102, "Wxyz");
            ASSERT_NE(field, nullptr);
            SetFocus(other);
            script::Pump();
            const auto [inkLeft, inkRight] = InkColumns(picturetext::PictureOf(field), field, 2);
            ASSERT_GE(inkLeft, 0) << "no text on the screen";
            // Where the boundary after "Wx" is drawn: the width the font gives
            // those two letters, from where the ink begins.
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(dc, picturetext::FontOf(field));
            SIZE wx{};
            GetTextExtentPoint32A(dc, "Wx", 2, &wx);
            SelectObject(dc, old);
            DeleteDC(dc);
            const int afterWx = inkLeft + wx.cx;
            RECT client;
            GetClientRect(field, &client);
            const int middle = client.bottom / 2;
            // Where each boundary stands on the screen.
            const auto shownAt = [&](int offset) { return offset == 0 ? inkLeft : offset == 4 ? inkRight + 1 : afterWx; };
            const struct Drag {
                const char* what;
                int from, to;  // client columns
                int start, end;
            } drags[] = {
                {"first letter to last", inkLeft + 1, inkRight, 0, 4},
                {"last letter to first", inkRight, inkLeft + 1, 0, 4},
                {"first letter to after \"Wx\"", inkLeft + 1, afterWx, 0, 2},
                {"right of the text back to after \"Wx\"", std::min<int>(client.right - 3, inkRight + 20), afterWx, 2, 4},
                {"left of the text to past its right", std::max(2, inkLeft - 20), std::min<int>(client.right - 3, inkRight + 20), 0, 4},
                {"first letter without a move", inkLeft + 1, inkLeft + 1, 0, 0},
            };
            for (const Drag& d : drags) {
                SCOPED_TRACE(d.what);
                SetFocus(other);
                script::Pump();
                ASSERT_TRUE(script::DragAt(field, POINT{d.from, middle}, POINT{d.to, middle}));
                ASSERT_EQ(GetFocus(), field);
                EXPECT_EQ(GetCapture(), nullptr) << "the mouse is still held";
                DWORD start = 0, end = 0;
                SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
                EXPECT_EQ(int(start), d.start);
                EXPECT_EQ(int(end), d.end);
                script::Pump();
                const auto [first, last] = HighlightColumns(picturetext::PictureOf(field), field);
                if (d.start == d.end) {
                    EXPECT_EQ(first, -1) << "something is highlighted";
                    continue;
                }
                EXPECT_NEAR(first, shownAt(d.start), 2) << "the highlight does not begin at the selection";
                EXPECT_NEAR(last + 1, shownAt(d.end), 2) << "the highlight does not end at the selection";
            }
            DestroyWindow(field);
            DestroyWindow(other);
        }
}

// A selection a program sets over two lines of a multi-line field, each
// line aligned on its own: on the screen each line's part of it is
// highlighted over just its letters, wherever the alignment drew them.
TEST_F(ControlMessages, ASelectionOverTheLinesOfAnAlignedFieldHighlightsTheirLetters)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    for (const Align& a : aligns) {
        SCOPED_TRACE(a.name);
        HWND other = Make("Button", BS_PUSHBUTTON, 20, 200, 80, 24, 101, "Other");
        HWND field = Make("Edit", WS_BORDER | ES_MULTILINE | a.style, 20, 20, 220, 60, 102, "Wxyz\r\nAb");
        ASSERT_NE(field, nullptr);
        SetFocus(other);
        script::Pump();
        const HFONT font = picturetext::FontOf(field);
        const int h = LineHeight(font);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font);
        SIZE wx{};
        GetTextExtentPoint32A(dc, "Wx", 2, &wx);
        SelectObject(dc, old);
        DeleteDC(dc);
        RECT window, client;
        GetWindowRect(field, &window);
        GetClientRect(field, &client);
        POINT origin{0, 0};
        ClientToScreen(field, &origin);
        const int dx = origin.x - window.left, dy = origin.y - window.top;
        // First and last client columns of line 'line' (its band of rows)
        // whose colour passes 'is'.
        const auto columns = [&](const Picture& p, int line, const std::function<bool(COLORREF)>& is) {
            int first = -1, last = -1;
            for (int x = 0; x < client.right; ++x)
                for (int y = 1 + line * h; y < 1 + (line + 1) * h && y < client.bottom; ++y)
                    if (is(p.At(x + dx, y + dy) & 0xFFFFFF)) {
                        if (first < 0) first = x;
                        last = x;
                        break;
                    }
            return std::pair{first, last};
        };
        const Picture still = picturetext::PictureOf(field);
        const auto ink0 = columns(still, 0, [](COLORREF c) { return Dark(c); });
        const auto ink1 = columns(still, 1, [](COLORREF c) { return Dark(c); });
        ASSERT_GE(ink0.first, 0) << "no first line on the screen";
        ASSERT_GE(ink1.first, 0) << "no second line on the screen";
        const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT) & 0xFFFFFF;
        const auto lit = [&](COLORREF c) { return c == highlight; };
        const struct Selection {
            const char* what;
            int from, to;
            int firstLineFrom;  // where line 0's highlight begins
        } selections[] = {{"all", 0, -1, ink0.first}, {"from after \"Wx\" on", 2, -1, ink0.first + wx.cx}};
        for (const Selection& sel : selections) {
            SCOPED_TRACE(sel.what);
            SetFocus(field);
            SendMessageA(field, EM_SETSEL, WPARAM(sel.from), LPARAM(sel.to));
            script::Pump();
            const Picture shown = picturetext::PictureOf(field);
            const auto lit0 = columns(shown, 0, lit), lit1 = columns(shown, 1, lit);
            EXPECT_NEAR(lit0.first, sel.firstLineFrom, 2) << "the first line's highlight begins elsewhere";
            EXPECT_NEAR(lit0.second, ink0.second, 2) << "the first line's highlight ends elsewhere";
            EXPECT_NEAR(lit1.first, ink1.first, 2) << "the second line's highlight begins elsewhere";
            EXPECT_NEAR(lit1.second, ink1.second, 2) << "the second line's highlight ends elsewhere";
            SetFocus(other);
        }
        DestroyWindow(field);
        DestroyWindow(other);
    }
}

// The middle of a list's row 'row' as it stands now.
int RowY(HWND list, int row)
{
    const int h = int(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    const int top = int(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
    return (row - top) * h + h / 2;
}

// A parent (or the window itself) destroys the control over a notice it
// sends in the middle of its work: the control stops there, the mouse is
// free, and the parent goes on answering. Run under the sanitizer build, a
// control touching its freed state fails here.
TEST_F(ControlMessages, AControlDestroyedOverItsOwnNoticeStopsTouchingItself)
{
    struct Case {
        const char* name;
        std::function<HWND()> make;
        std::function<void(HWND)> act;
        WORD note;   // the notification the parent destroys it on
        int scroll;  // or the scroll code
    };
    const auto barDrag = [](HWND hwnd) {
        RECT client;
        GetClientRect(hwnd, &client);
        script::DragAt(hwnd, POINT{client.right + 8, 16 + 4}, POINT{client.right + 8, 120});
    };
    const auto selfClosing = [&] {
        HWND hwnd = CreateWindowExA(0, "SelfClosing", "", WS_POPUP | WS_VISIBLE | WS_VSCROLL, 300, 100, 200, 200, nullptr, nullptr,
                                    nullptr, nullptr);
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 100, 10, 0, 0};
        SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
        return hwnd;
    };
    const auto combo = [&] {
        HWND c = Combo();
        SendMessageA(c, CB_SETCURSEL, 1, 0);
        return c;
    };
    const auto dropAnd = [](UINT key) {
        return [key](HWND c) {
            SetFocus(c);
            script::Key(VK_F4);
            if (IsWindow(c)) script::Key(VK_DOWN);
            if (IsWindow(c)) script::Key(key);
        };
    };
    const auto edit = [&] {
        HWND e = Make("Edit", WS_BORDER | ES_AUTOHSCROLL, 20, 20, 200, 24, 103, "Text");
        SendMessageA(e, EM_SETLIMITTEXT, 4, 0);
        return e;
    };
    const auto listBox = [&] {
        HWND box = Make("ListBox", WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 20, 20, 150, 100);
        for (const char* s : {"One", "Two", "Three"}) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        return box;
    };
    // The focus given the control, then moved on to a sibling.
    const auto moveFocusOn = [](HWND control) {
        HWND parent = GetParent(control);
        HWND other = CreateWindowExA(0, "Button", "Other", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 400, 300, 80, 24, parent,
                                     reinterpret_cast<HMENU>(105), nullptr, nullptr);
        if (GetFocus() != control) SetFocus(control);
        if (IsWindow(control)) SetFocus(other);
    };
    // The list dropped by a click, then a click on its row 'row'.
    const auto clickRow = [](int row) {
        return [row](HWND c) {
            script::Click(c);
            HWND list = FindWindowA("ComboLBox", nullptr);
            if (IsWindow(c) && list) script::ClickAt(list, POINT{20, RowY(list, row)});
        };
    };
    const auto typedCombo = [&] { return Combo(CBS_DROPDOWN | WS_VSCROLL); };
    const Case cases[] = {
        {"own bar, on the thumb's track", selfClosing, barDrag, 0xFFFF, SB_THUMBTRACK},
        {"own bar, on the thumb's release", selfClosing, barDrag, 0xFFFF, SB_THUMBPOSITION},
        {"own bar, on the end of the drag", selfClosing, barDrag, 0xFFFF, SB_ENDSCROLL},
        {"own bar, on an arrow's line",
         selfClosing,
         [](HWND hwnd) {
             RECT client;
             GetClientRect(hwnd, &client);
             script::ClickAt(hwnd, POINT{client.right + 8, client.bottom - 6});
         },
         0xFFFF, SB_LINEDOWN},
        {"bar control, on the thumb's track", [&] { return Make("ScrollBar", SBS_VERT, 20, 20, 16, 200); },
         [](HWND bar) { script::Drag(bar, 50); }, 0xFFFF, SB_THUMBTRACK},
        {"bar control, on the thumb's release", [&] { return Make("ScrollBar", SBS_VERT, 20, 20, 16, 200); },
         [](HWND bar) { script::Drag(bar, 50); }, 0xFFFF, SB_THUMBPOSITION},
        {"combo, on its drop", combo, [](HWND c) { script::Click(c); }, CBN_DROPDOWN, -1},
        {"combo, on Enter's end of the choice", combo, dropAnd(VK_RETURN), CBN_SELENDOK, -1},
        {"combo, on Escape's cancel", combo, dropAnd(VK_ESCAPE), CBN_SELENDCANCEL, -1},
        {"combo, on the list's close", combo, dropAnd(VK_RETURN), CBN_CLOSEUP, -1},
        {"combo, on the new choice", combo, dropAnd(VK_RETURN), CBN_SELCHANGE, -1},
        {"list box, on its focus",
         [&] {
             HWND box = Make("ListBox", WS_BORDER | LBS_NOTIFY, 20, 20, 150, 100);
             for (const char* s : {"One", "Two"}) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
             return box;
         },
         [](HWND box) { script::ClickAt(box, POINT{20, 4}); }, LBN_SETFOCUS, -1},
        {"edit, on its focus by a click", edit, [](HWND e) { script::ClickAt(e, POINT{10, 10}); }, EN_SETFOCUS, -1},
        {"edit, on its limit", edit,
         [](HWND e) {
             SendMessageA(e, EM_SETSEL, 4, 4);
             SendMessageA(e, WM_CHAR, 'x', 0);
         },
         EN_MAXTEXT, -1},
        {"edit, on a change by Delete", edit,
         [](HWND e) {
             SendMessageA(e, EM_SETSEL, 0, 0);
             SendMessageA(e, WM_KEYDOWN, VK_DELETE, 0);
         },
         EN_CHANGE, -1},
        {"list box, on a click's new choice", listBox, [](HWND box) { script::ClickAt(box, POINT{20, RowY(box, 1)}); }, LBN_SELCHANGE, -1},
        {"list box, on a key's new choice", listBox,
         [](HWND box) {
             SetFocus(box);
             script::Key(VK_DOWN);
         },
         LBN_SELCHANGE, -1},
        {"list box, on a double click", listBox,
         [](HWND box) {
             script::ClickAt(box, POINT{20, RowY(box, 0)});
             if (IsWindow(box)) SendMessageA(box, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, RowY(box, 0)));
         },
         LBN_DBLCLK, -1},
        {"list box, on losing the focus", listBox, moveFocusOn, LBN_KILLFOCUS, -1},
        {"combo, on a key's new choice while closed", combo,
         [](HWND c) {
             SetFocus(c);
             script::Key(VK_DOWN);
         },
         CBN_SELCHANGE, -1},
        {"combo, on a click's new choice in its list", combo, clickRow(3), CBN_SELCHANGE, -1},
        {"combo, on the list's close after a click on a row", combo, clickRow(3), CBN_CLOSEUP, -1},
        {"combo, on the end of a click's choice", combo, clickRow(3), CBN_SELENDOK, -1},
        {"combo, on a click on its chosen row", combo, clickRow(1), CBN_SELENDOK, -1},
        {"combo, on a click outside its list", combo,
         [](HWND c) {
             script::Click(c);
             script::ClickOnScreen(POINT{500, 450});
         },
         CBN_SELENDCANCEL, -1},
        {"combo, on the cancel as the focus leaves its list", combo,
         [&](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             moveFocusOn(c);
         },
         CBN_SELENDCANCEL, -1},
        {"combo, on the close as the focus leaves its list", combo,
         [&](HWND c) {
             SetFocus(c);
             script::Key(VK_F4);
             moveFocusOn(c);
         },
         CBN_CLOSEUP, -1},
        {"combo, on losing the focus", combo, moveFocusOn, CBN_KILLFOCUS, -1},
        {"combo with a field, on typing's update", typedCombo, [](HWND c) { script::Type(c, "Ch"); }, CBN_EDITUPDATE, -1},
        {"combo with a field, on typing's change", typedCombo, [](HWND c) { script::Type(c, "Ch"); }, CBN_EDITCHANGE, -1},
        {"edit, on typing's update", edit,
         [](HWND e) {
             SendMessageA(e, EM_SETSEL, 0, 1);
             script::Type(e, "ab");
         },
         EN_UPDATE, -1},
        {"edit, on typing's change", edit,
         [](HWND e) {
             SendMessageA(e, EM_SETSEL, 0, 1);
             script::Type(e, "ab");
         },
         EN_CHANGE, -1},
        {"edit, on a replace's change", edit,
         [](HWND e) {
             SendMessageA(e, EM_SETSEL, 0, 2);
             SendMessageA(e, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("z"));
         },
         EN_CHANGE, -1},
        {"edit, on a new text's change", edit, [](HWND e) { SetWindowTextA(e, "New"); }, EN_CHANGE, -1},
        {"edit, on losing the focus", edit, moveFocusOn, EN_KILLFOCUS, -1},
        {"up-down, on its step",
         [&] {
             HWND ud = Make(UPDOWN_CLASSA, 0, 20, 20, 16, 30);
             SendMessageA(ud, UDM_SETRANGE32, 0, 10);
             return ud;
         },
         [](HWND ud) { script::ClickAt(ud, POINT{8, 4}); }, WORD(UDN_DELTAPOS), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.destroyOnNote = c.note;
        seen.destroyOnScroll = c.scroll;
        HWND hwnd = c.make();
        ASSERT_NE(hwnd, nullptr);
        if (std::string(c.name).rfind("bar control", 0) == 0) {
            SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 100, 10, 0, 0};
            SetScrollInfo(hwnd, SB_CTL, &si, TRUE);
        }
        c.act(hwnd);
        script::Pump();
        EXPECT_FALSE(IsWindow(hwnd)) << "the notice never came";
        EXPECT_EQ(GetCapture(), nullptr) << "the mouse is still held";
        EXPECT_EQ(FindWindowA("ComboLBox", nullptr), nullptr) << "a dropped list outlived its combo";
        seen.destroyOnNote = 0xFFFF;
        seen.destroyOnScroll = -1;
        // The parent goes on: a new control answers it.
        HWND next = Make("Button", BS_PUSHBUTTON, 20, 300, 80, 24, 104, "Next");
        seen.notes.clear();
        script::Click(next);
        EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(BN_CLICKED)), 1);
        DestroyWindow(next);
    }
}

}  // namespace

namespace {

// Keys and typing that leave an edit's text as it was say nothing of a
// change and leave it unmodified: a letter typed into a full field (which
// says the field is full), Backspace before the first letter, Delete after
// the last, either in an empty field. A real change beside them says so.
TEST_F(ControlMessages, AnEditThatChangesNothingSaysNoChange)
{
    struct Case {
        const char* name;
        const char* text;
        int limit;     // 0 for none
        int caret;     // -1: the end
        UINT message;  // WM_CHAR or WM_KEYDOWN
        WPARAM key;
        const char* after;
        bool full;  // EN_MAXTEXT said
    } const cases[] = {
        {"a letter into a full field", "Text", 4, -1, WM_CHAR, 'x', "Text", true},
        {"a letter into a full field, caret first", "Text", 4, 0, WM_CHAR, 'x', "Text", true},
        {"Backspace before the first letter", "Text", 0, 0, WM_CHAR, '\b', "Text", false},
        {"Backspace in an empty field", "", 0, 0, WM_CHAR, '\b', "", false},
        {"Delete after the last letter", "Text", 0, -1, WM_KEYDOWN, VK_DELETE, "Text", false},
        {"Delete in an empty field", "", 0, 0, WM_KEYDOWN, VK_DELETE, "", false},
        {"a letter into a field with room", "Text", 5, -1, WM_CHAR, 'x', "Textx", false},
        {"Backspace after a letter", "Text", 0, -1, WM_CHAR, '\b', "Tex", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND field = Make("Edit", WS_BORDER | ES_AUTOHSCROLL, 20, 20, 200, 24, 103, c.text);
        ASSERT_NE(field, nullptr);
        if (c.limit) SendMessageA(field, EM_SETLIMITTEXT, WPARAM(c.limit), 0);
        SetFocus(field);
        SendMessageA(field, EM_SETSEL, WPARAM(c.caret), LPARAM(c.caret));
        seen.notes.clear();
        SendMessageA(field, c.message, c.key, 1);
        char text[16] = {};
        GetWindowTextA(field, text, sizeof text);
        EXPECT_STREQ(text, c.after);
        const bool changed = std::string(c.after) != c.text;
        const auto said = [&](WORD note) { return std::count(seen.notes.begin(), seen.notes.end(), note); };
        EXPECT_EQ(said(EN_CHANGE), changed ? 1 : 0);
        EXPECT_EQ(said(EN_UPDATE), changed ? 1 : 0);
        EXPECT_EQ(said(EN_MAXTEXT), c.full ? 1 : 0);
        EXPECT_EQ(SendMessageA(field, EM_GETMODIFY, 0, 0) != 0, changed) << "the field says it was modified";
        DestroyWindow(field);
    }
}

}  // namespace

namespace {

// Spaces typed at the end of a line of a multi-line field are text like any
// other: the caret stands after them, a space's width past the last
// letter, whatever the line's alignment, on the last line and on a line
// that a line end closes. Only a line broken at a space (wrapped) leaves
// that space undrawn.
TEST_F(ControlMessages, TheCaretStandsAfterSpacesTypedAtALinesEnd)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"centred", ES_CENTER}, {"right", ES_RIGHT}};
    const struct Line {
        const char* name;
        const char* text;
        int caret;  // where the spaces are typed
    } lines[] = {{"the last line", "Wxyz", 4}, {"a line a line end closes", "Wxyz\r\nAb", 4}};
    for (const Line& l : lines)
        for (const Align& a : aligns) {
            SCOPED_TRACE(std::string(a.name) + ", " + l.name);
            HWND other = Make("Button", BS_PUSHBUTTON, 20, 200, 80, 24, 101, "Other");
            HWND field = Make("Edit", WS_BORDER | ES_MULTILINE | a.style, 20, 20, 220, 60, 102, l.text);
            ASSERT_NE(field, nullptr);
            const HFONT font = picturetext::FontOf(field);
            const int h = LineHeight(font);
            HDC dc = CreateCompatibleDC(nullptr);
            HGDIOBJ old = SelectObject(dc, font);
            SIZE space{};
            GetTextExtentPoint32A(dc, "  ", 2, &space);
            SelectObject(dc, old);
            DeleteDC(dc);
            SetFocus(other);
            script::Pump();
            const Picture still = picturetext::PictureOf(field);
            RECT window;
            GetWindowRect(field, &window);
            POINT origin{0, 0};
            ClientToScreen(field, &origin);
            const int dx = origin.x - window.left, dy = origin.y - window.top;
            RECT client;
            GetClientRect(field, &client);
            // The first line's band: its ink's last column, and the column
            // where a picture differs from the still one (the caret).
            int inkRight = -1;
            for (int x = 0; x < client.right; ++x)
                for (int y = 1; y < 1 + h; ++y)
                    if (Dark(still.At(x + dx, y + dy))) inkRight = x;
            ASSERT_GE(inkRight, 0) << "no text on the screen";
            SetFocus(field);
            SendMessageA(field, EM_SETSEL, WPARAM(l.caret), LPARAM(l.caret));
            script::Type(field, "  ");
            DWORD start = 0, end = 0;
            SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            EXPECT_EQ(int(end), l.caret + 2);
            script::Pump();
            const Picture typed = picturetext::PictureOf(field);
            int caret = -1;
            // The caret: the column of the band that is dark all its height.
            for (int x = 0; x < client.right; ++x) {
                bool whole = true;
                for (int y = 1; y < 1 + h && whole; ++y) whole = Dark(typed.At(x + dx, y + dy));
                if (whole) caret = x;
            }
            ASSERT_GE(caret, 0) << "no caret on the first line";
            // The letters' last ink stands before the caret by the spaces.
            int letters = -1;
            for (int x = 0; x < caret - 1; ++x)
                for (int y = 1; y < 1 + h; ++y)
                    if (Dark(typed.At(x + dx, y + dy))) letters = x;
            EXPECT_NEAR(caret - (letters + 1), space.cx, 2) << "the caret is not after the spaces";
            DestroyWindow(field);
            DestroyWindow(other);
        }
}

}  // namespace

namespace {

// LB_SETSEL on a list of many selections: selecting one item brings it into
// view and puts the caret on it, as a program choosing for the user expects
// to see; selecting or clearing every item (-1) and clearing one item leave
// the rows and the caret where they were. Read back by LB_GETTOPINDEX,
// LB_GETCARETINDEX and LB_GETSEL, and the row on the screen.
TEST_F(ControlMessages, SelectingAnItemOfAMultipleSelectionListBringsItIntoView)
{
    struct Case {
        const char* name;
        DWORD style;
        BOOL select;
        int index;
        bool moves;  // the caret goes to the item and it is shown
    } const cases[] = {
        {"extended, select the last", LBS_EXTENDEDSEL, TRUE, 29, true},
        {"extended, select one below the page", LBS_EXTENDEDSEL, TRUE, 12, true},
        {"multiple, select the last", LBS_MULTIPLESEL, TRUE, 29, true},
        {"multiple, select one in view", LBS_MULTIPLESEL, TRUE, 1, true},
        {"multiple, clear the last", LBS_MULTIPLESEL, FALSE, 29, false},
        {"multiple, select all", LBS_MULTIPLESEL, TRUE, -1, false},
        {"extended, past the last", LBS_EXTENDEDSEL, TRUE, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND box = Make("ListBox", WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | c.style, 20, 20, 200, 100);
        ASSERT_NE(box, nullptr);
        for (int i = 0; i < 30; ++i) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        const int h = int(SendMessageA(box, LB_GETITEMHEIGHT, 0, 0));
        RECT client;
        GetClientRect(box, &client);
        const int page = client.bottom / h;
        ASSERT_LT(page, 12);
        const LRESULT result = SendMessageA(box, LB_SETSEL, WPARAM(c.select), LPARAM(c.index));
        EXPECT_EQ(result, c.index < 30 ? 0 : LB_ERR);
        const int top = int(SendMessageA(box, LB_GETTOPINDEX, 0, 0));
        if (c.moves) {
            EXPECT_EQ(SendMessageA(box, LB_GETSEL, WPARAM(c.index), 0), 1);
            EXPECT_EQ(SendMessageA(box, LB_GETCARETINDEX, 0, 0), c.index);
            EXPECT_LE(top, c.index) << "the item is above the rows shown";
            EXPECT_GT(top + page, c.index) << "the item is below the rows shown";
            script::Pump();
            EXPECT_TRUE(ShowsHighlighted(box, "Item " + std::to_string(c.index), picturetext::FontOf(box)))
                << "the item is not highlighted on the screen";
        } else {
            EXPECT_EQ(top, 0) << "the rows moved";
        }
        DestroyWindow(box);
    }
}

}  // namespace

namespace {

// A multi-line field that wraps "Ab Wxyzwxyz" into "Ab" over "Wxyzwxyz":
// the caret put at the end of the first line, by a click past its end or by
// Up from the end of the longer line below, stands on the first line after
// "Ab" (not at the start of the line below), and a drag from "A" to past
// the end of the first line highlights "Ab" and nothing below. Left- and
// right-aligned. A click into the lines above the first shown of a
// scrolled field lands on the line above it.
TEST_F(ControlMessages, TheEndOfAWrappedLineIsOnThatLine)
{
    const struct Align {
        const char* name;
        DWORD style;
    } aligns[] = {{"left", ES_LEFT}, {"right", ES_RIGHT}};
    for (const Align& a : aligns) {
        SCOPED_TRACE(a.name);
        HWND other = Make("Button", BS_PUSHBUTTON, 20, 200, 80, 24, 101, "Other");
        HWND field = Make("Edit", WS_BORDER | ES_MULTILINE | a.style, 20, 20, 64, 60, 102, "Ab Wxyzwxyz");
        ASSERT_NE(field, nullptr);
        const HFONT font = picturetext::FontOf(field);
        const int h = LineHeight(font);
        RECT window, client;
        GetWindowRect(field, &window);
        GetClientRect(field, &client);
        POINT origin{0, 0};
        ClientToScreen(field, &origin);
        const int dx = origin.x - window.left, dy = origin.y - window.top;
        SetFocus(other);
        script::Pump();
        const Picture still = picturetext::PictureOf(field);
        // Line 0's ink: first and last columns.
        int ink0 = -1, ink0End = -1, ink1 = -1;
        for (int x = 0; x < client.right; ++x)
            for (int y = 1; y < 1 + 2 * h; ++y)
                if (Dark(still.At(x + dx, y + dy))) {
                    if (y < 1 + h) {
                        if (ink0 < 0) ink0 = x;
                        ink0End = x;
                    } else if (ink1 < 0) {
                        ink1 = x;
                    }
                }
        ASSERT_GE(ink0, 0) << "no first line";
        ASSERT_GE(ink1, 0) << "no second line: the text did not wrap";
        // The caret's line and column on the screen: the column dark over a
        // whole line's band.
        const auto caretAt = [&](int& line, int& column) {
            script::Pump();
            const Picture p = picturetext::PictureOf(field);
            line = column = -1;
            for (int l = 0; l < 2; ++l)
                for (int x = 0; x < client.right; ++x) {
                    bool whole = true;
                    for (int y = 1 + l * h; y < 1 + (l + 1) * h && whole; ++y) whole = Dark(p.At(x + dx, y + dy));
                    if (whole) line = l, column = x;
                }
        };
        const struct Way {
            const char* what;
            std::function<void()> act;
        } ways[] = {
            {"a click past the first line's end", [&] { script::ClickAt(field, POINT{client.right - 3, 1 + h / 2}); }},
            {"Up from the end of the second line",
             [&] {
                 SetFocus(field);
                 SendMessageA(field, EM_SETSEL, 11, 11);
                 script::Key(VK_UP);
             }},
        };
        for (const Way& w : ways) {
            SCOPED_TRACE(w.what);
            SetFocus(other);
            script::Pump();
            w.act();
            DWORD start = 0, end = 0;
            SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
            EXPECT_EQ(start, end);
            int line = -1, column = -1;
            caretAt(line, column);
            EXPECT_EQ(line, 0) << "the caret is not on the first line";
            EXPECT_NEAR(column, ink0End + 1, 2) << "the caret is not after \"Ab\"";
        }
        // A drag from "A" to past the first line's end.
        SetFocus(other);
        script::Pump();
        script::DragAt(field, POINT{ink0 + 1, 1 + h / 2}, POINT{client.right - 3, 1 + h / 2});
        script::Pump();
        const Picture dragged = picturetext::PictureOf(field);
        const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT) & 0xFFFFFF;
        int lit0 = -1, lit1 = -1;
        for (int x = 0; x < client.right; ++x)
            for (int y = 1; y < 1 + 2 * h; ++y)
                if ((dragged.At(x + dx, y + dy) & 0xFFFFFF) == highlight) (y < 1 + h ? lit0 : lit1) = x;
        EXPECT_NEAR(lit0, ink0End, 2) << "the first line's highlight does not end after \"Ab\"";
        EXPECT_EQ(lit1, -1) << "the second line is highlighted";
        DestroyWindow(field);
        DestroyWindow(other);
    }
    // A field of ten lines showing three, scrolled to the sixth: a press on
    // the first line shown and a drag to just above the field select to the
    // line above it.
    HWND field = Make("Edit", WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL, 20, 20, 200, 2, 102,
                      "L0\r\nL1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6\r\nL7\r\nL8\r\nL9");
    ASSERT_NE(field, nullptr);
    const int h = LineHeight(picturetext::FontOf(field));
    RECT frame{0, 0, 200, 3 * h + 2};
    SetWindowPos(field, nullptr, 0, 0, frame.right + 2, frame.bottom + 2, SWP_NOMOVE | SWP_NOZORDER);
    for (int above : {1, h / 2, h - 1}) {
        SCOPED_TRACE("the mouse " + std::to_string(above) + " pixels above the lines");
        SendMessageA(field, EM_LINESCROLL, 0, -100);
        SendMessageA(field, EM_LINESCROLL, 0, 5);
        ASSERT_EQ(SendMessageA(field, EM_GETFIRSTVISIBLELINE, 0, 0), 5);
        script::DragAt(field, POINT{1, 1 + h / 2}, POINT{1, 1 - above});
        DWORD start = 0, end = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(int(start), 4 * 4) << "the selection does not begin on the line above \"L5\"";
        EXPECT_EQ(int(end), 5 * 4);
        EXPECT_EQ(SendMessageA(field, EM_GETFIRSTVISIBLELINE, 0, 0), 4) << "the line above is not shown";
    }
    DestroyWindow(field);
}

}  // namespace

namespace {

// The keys in a list of many selections, after a click on its first item:
// in an extended-selection list a key moves the selection with the caret
// (the item it lands on alone, or with Shift every item from the one
// clicked) and says so when it changed; in a multiple-selection list a key
// moves only the caret. Read back by LB_GETSEL
// and LB_GETCARETINDEX, with the notices counted.
TEST_F(ControlMessages, KeysMoveTheSelectionOfAnExtendedSelectionList)
{
    struct Case {
        const char* name;
        DWORD style;
        UINT key;
        bool shift;
        int caret;
        std::vector<int> selected;
        int notices;
        bool insertBefore = false;  // an item put before the one clicked first
    } const cases[] = {
        {"extended, Down", LBS_EXTENDEDSEL, VK_DOWN, false, 1, {1}, 1},
        {"extended, Shift+Down after an item put before", LBS_EXTENDEDSEL, VK_DOWN, true, 2, {1, 2}, 1, true},
        {"multiple, Down after an item put before", LBS_MULTIPLESEL, VK_DOWN, false, 2, {1}, 0, true},
        {"extended, End", LBS_EXTENDEDSEL, VK_END, false, 9, {9}, 1},
        {"extended, Page Down", LBS_EXTENDEDSEL, VK_NEXT, false, -2, {-2}, 1},
        {"extended, Up at the first", LBS_EXTENDEDSEL, VK_UP, false, 0, {0}, 0},
        {"extended, Shift+Down", LBS_EXTENDEDSEL, VK_DOWN, true, 1, {0, 1}, 1},
        {"extended, Shift+End", LBS_EXTENDEDSEL, VK_END, true, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
        {"multiple, Down", LBS_MULTIPLESEL, VK_DOWN, false, 1, {0}, 0},
        {"multiple, End", LBS_MULTIPLESEL, VK_END, false, 9, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND box = Make("ListBox", WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | c.style, 20, 20, 200, 80);
        ASSERT_NE(box, nullptr);
        for (int i = 0; i < 10; ++i) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        RECT client;
        GetClientRect(box, &client);
        const int page = int(client.bottom / SendMessageA(box, LB_GETITEMHEIGHT, 0, 0));
        script::ClickAt(box, POINT{20, RowY(box, 0)});
        ASSERT_EQ(SendMessageA(box, LB_GETSEL, 0, 0), 1);
        if (c.insertBefore) SendMessageA(box, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("New"));
        seen.notes.clear();
        script::Key(c.key, c.shift);
        // -2: the last row of the first page.
        const int caret = c.caret == -2 ? page - 1 : c.caret;
        std::vector<int> want;
        for (int i : c.selected) want.push_back(i == -2 ? caret : i);
        EXPECT_EQ(SendMessageA(box, LB_GETCARETINDEX, 0, 0), caret);
        std::vector<int> selected;
        for (int i = 0; i < 11; ++i)
            if (SendMessageA(box, LB_GETSEL, WPARAM(i), 0) > 0) selected.push_back(i);
        EXPECT_EQ(selected, want);
        EXPECT_EQ(SendMessageA(box, LB_GETSELCOUNT, 0, 0), LRESULT(want.size()));
        EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(LBN_SELCHANGE)), c.notices);
        DestroyWindow(box);
    }
}

}  // namespace

namespace {

// A report list view, like the list box beside it, takes its rows' height
// from a font that comes after its rows were measured: each row holds the
// new font's line, LVM_GETITEMRECT and LVM_GETCOUNTPERPAGE follow, and a
// click on a row's middle hits that row. An owner-drawn list keeps the
// height its owner gave.
TEST_F(ControlMessages, AListViewTakesItsRowHeightFromAFontThatComesAfterItsRows)
{
    const int bigLine = LineHeight(Big());
    struct Case {
        const char* name;
        DWORD style;
        bool grows;
    } const cases[] = {{"report", 0, true}, {"owner-drawn report", LVS_OWNERDRAWFIXED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND list = Make(WC_LISTVIEWA, WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS | c.style, 20, 20, 300, 300);
        ASSERT_NE(list, nullptr);
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = 200;
        column.pszText = const_cast<char*>("Name");
        SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
        for (int i = 0; i < 20; ++i) {
            std::string text = "Row " + std::to_string(i);
            LVITEMA item{};
            item.mask = LVIF_TEXT;
            item.iItem = i;
            item.pszText = text.data();
            SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        }
        RECT before{LVIR_BOUNDS, 0, 0, 0};
        ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&before)));
        const int oldHeight = before.bottom - before.top;
        SendMessageA(list, WM_SETFONT, reinterpret_cast<WPARAM>(Big()), TRUE);
        RECT first{LVIR_BOUNDS, 0, 0, 0}, fifth{LVIR_BOUNDS, 0, 0, 0};
        ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first)));
        ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 4, reinterpret_cast<LPARAM>(&fifth)));
        const int h = first.bottom - first.top;
        if (c.grows) {
            EXPECT_GE(h, bigLine) << "a row is lower than the font's line";
        } else {
            EXPECT_EQ(h, oldHeight) << "the owner's height was not kept";
        }
        EXPECT_EQ(fifth.top - first.top, 4 * h);
        RECT client;
        GetClientRect(list, &client);
        EXPECT_EQ(SendMessageA(list, LVM_GETCOUNTPERPAGE, 0, 0), (client.bottom - first.top) / h);
        script::ClickAt(list, POINT{20, fifth.top + h / 2});
        EXPECT_EQ(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 4) << "the click hit another row";
        DestroyWindow(list);
    }
}

}  // namespace

namespace {

// Up and Down in a multi-line field take the caret to the place on the
// line above or below that stands nearest under it on the screen, as each
// line is drawn for its alignment: from the end of "WW" up to "iiii" is the
// end of "iiii" (left), and from the end of "Ab" up to a right-aligned
// "Wxyz" is the end of "Wxyz"; from the end of "iiii" down onto "WWWW" is
// after the first "W" or so, where the font's widths put it.
TEST_F(ControlMessages, UpAndDownKeepTheCaretsPlaceOnTheScreen)
{
    struct Case {
        const char* name;
        DWORD style;
        const char* text;
        int caret;
        UINT key;
    } const cases[] = {
        {"left, up from the end of a wider line", ES_LEFT, "iiii\r\nWW", 8, VK_UP},
        {"left, down from the end of a narrower line", ES_LEFT, "iiii\r\nWWWW", 4, VK_DOWN},
        {"right, up from the end", ES_RIGHT, "Wxyz\r\nAb", 8, VK_UP},
        {"right, down from the end", ES_RIGHT, "Wxyz\r\nAb", 4, VK_DOWN},
        {"centred, up from the start", ES_CENTER, "Wxyz\r\nAb", 6, VK_UP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND field = Make("Edit", WS_BORDER | ES_MULTILINE | c.style, 20, 20, 220, 60, 102, c.text);
        ASSERT_NE(field, nullptr);
        const std::string text = c.text;
        SetFocus(field);
        SendMessageA(field, EM_SETSEL, WPARAM(c.caret), LPARAM(c.caret));
        // Where each line's boundaries stand: the line's left edge by its
        // alignment in the text area, plus the font's widths.
        const HFONT font = picturetext::FontOf(field);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font);
        const auto width = [&](const std::string& s) {
            SIZE size{};
            GetTextExtentPoint32A(dc, s.c_str(), int(s.size()), &size);
            return int(size.cx);
        };
        RECT client;
        GetClientRect(field, &client);
        const int room = client.right - 2;
        const auto left = [&](const std::string& line) {
            const int w = width(line);
            return c.style == ES_RIGHT ? room - w : c.style == ES_CENTER ? (room - w) / 2 : 0;
        };
        const size_t cut = text.find("\r\n");
        const std::string first = text.substr(0, cut), second = text.substr(cut + 2);
        const bool up = c.key == VK_UP;
        const std::string& from = up ? second : first;
        const std::string& onto = up ? first : second;
        const int fromStart = up ? int(cut + 2) : 0, ontoStart = up ? 0 : int(cut + 2);
        const int x = left(from) + width(from.substr(0, size_t(c.caret - fromStart)));
        int want = 0, best = 1 << 30;
        for (size_t k = 0; k <= onto.size(); ++k) {
            const int d = std::abs(left(onto) + width(onto.substr(0, k)) - x);
            if (d < best) best = d, want = ontoStart + int(k);
        }
        SelectObject(dc, old);
        DeleteDC(dc);
        script::Key(c.key);
        DWORD start = 0, end = 0;
        SendMessageA(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(int(start), int(end));
        EXPECT_EQ(int(end), want);
        DestroyWindow(field);
    }
}

}  // namespace

namespace {

// A tree view's rows, like a list's, hold the line of a font given after
// its items were shown: TVM_GETITEMRECT answers rows that tall, one below
// the other, and a click on a row's middle selects that row's item.
TEST_F(ControlMessages, ATreeViewsRowsHoldTheLineOfANewFont)
{
    HWND tree = Make(WC_TREEVIEWA, WS_BORDER | TVS_HASLINES | TVS_SHOWSELALWAYS, 20, 20, 300, 400);
    ASSERT_NE(tree, nullptr);
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 8; ++i) {
        std::string text = "Node " + std::to_string(i);
        TVINSERTSTRUCTA insert{};
        insert.hParent = TVI_ROOT;
        insert.hInsertAfter = TVI_LAST;
        insert.item.mask = TVIF_TEXT;
        insert.item.pszText = text.data();
        items.push_back(reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert))));
    }
    script::Pump();
    const auto rowOf = [&](int i) {
        RECT r{};
        *reinterpret_cast<HTREEITEM*>(&r) = items[size_t(i)];
        EXPECT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&r)));
        return r;
    };
    const int oldHeight = rowOf(0).bottom - rowOf(0).top;
    EXPECT_GE(oldHeight, LineHeight(picturetext::FontOf(tree)));
    SendMessageA(tree, WM_SETFONT, reinterpret_cast<WPARAM>(Big()), TRUE);
    const RECT first = rowOf(0), fifth = rowOf(4);
    const int h = first.bottom - first.top;
    EXPECT_GE(h, LineHeight(Big())) << "a row is lower than the font's line";
    EXPECT_EQ(fifth.top - first.top, 4 * h);
    script::ClickAt(tree, POINT{40, fifth.top + h / 2});
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), items[4]) << "the click hit another row";
    script::Pump();
    EXPECT_TRUE(picturetext::WindowShowsText(tree, "Node 2", Big())) << "the rows are not in the new font";
    DestroyWindow(tree);
}

}  // namespace

namespace {

// Clicks in an extended-selection list after a click on its second item:
// alone a click selects its item alone, with Ctrl it adds its item (or
// takes it away), with Shift it selects every item from the one clicked
// before; each says so. A multiple-selection list toggles the item clicked.
TEST_F(ControlMessages, ClicksWithCtrlAndShiftShapeAnExtendedSelection)
{
    struct Case {
        const char* name;
        DWORD style;
        WPARAM keys;
        int row;
        std::vector<int> selected;
    } const cases[] = {
        {"extended, a click", LBS_EXTENDEDSEL, 0, 4, {4}},
        {"extended, Ctrl+click another", LBS_EXTENDEDSEL, MK_CONTROL, 4, {1, 4}},
        {"extended, Ctrl+click the same", LBS_EXTENDEDSEL, MK_CONTROL, 1, {}},
        {"extended, Shift+click below", LBS_EXTENDEDSEL, MK_SHIFT, 4, {1, 2, 3, 4}},
        {"extended, Shift+click above", LBS_EXTENDEDSEL, MK_SHIFT, 0, {0, 1}},
        {"multiple, a click", LBS_MULTIPLESEL, 0, 4, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND box = Make("ListBox", WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | c.style, 20, 20, 200, 160);
        ASSERT_NE(box, nullptr);
        for (int i = 0; i < 6; ++i) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
        script::ClickAt(box, POINT{20, RowY(box, 1)});
        seen.notes.clear();
        SendMessageA(box, WM_LBUTTONDOWN, MK_LBUTTON | c.keys, MAKELPARAM(20, RowY(box, c.row)));
        SendMessageA(box, WM_LBUTTONUP, c.keys, MAKELPARAM(20, RowY(box, c.row)));
        std::vector<int> selected;
        for (int i = 0; i < 6; ++i)
            if (SendMessageA(box, LB_GETSEL, WPARAM(i), 0) > 0) selected.push_back(i);
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(SendMessageA(box, LB_GETCARETINDEX, 0, 0), c.row);
        EXPECT_EQ(std::count(seen.notes.begin(), seen.notes.end(), WORD(LBN_SELCHANGE)), 1);
        DestroyWindow(box);
    }
}

}  // namespace
