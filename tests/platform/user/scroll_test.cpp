// Content larger than its window can be brought into view: a multi-line
// edit follows its caret and scrolls by message, bar and wheel; a report
// list shows a bar for each way its rows overflow and scrolls by bar,
// wheel, keys and message, its header with it; a list box keeps its caret
// in view; a single-line edit that scrolls sideways shows what is typed at
// its end. The bars are judged by their pixels too: a thumb a user can tell
// from its trough, at the end scrolled to; and the texts brought into view
// by the picture.
#include <string>
#include <vector>

#include "platform/user/commctrl.h"
#include "tests/cpl/picture_text.h"
#include "tests/platform/user/ui_test.h"

namespace {

// A scroll bar's information record asking for what 'mask' names.
SCROLLINFO Asking(UINT mask)
{
    // Zeroing the record leaves every field the mask does not ask for at 0, so a failed
    // GetScrollInfo leaves no stale values behind.
    SCROLLINFO si{};
    // GetScrollInfo reads cbSize to know the record's size, so it must be set before each call.
    si.cbSize = sizeof si;
    si.fMask = mask;
    return si;
}

// Each test gets a fresh 500 x 400 captioned popup as parent. Controls made by Make sit at its
// client origin, and TearDown's DestroyWindow takes them with it.
class ScrollTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent = CreateWindowEx(0, "Static", "Scrolling", WS_POPUP | WS_CAPTION | WS_VISIBLE, 10, 10, 500, 400, nullptr,
                                nullptr, nullptr, nullptr);
    }
    void TearDown() override { DestroyWindow(parent); }
    // Every control gets child id 100 and an empty title. Only the class, the extra style and the
    // size vary.
    HWND Make(const char* cls, DWORD style, int w, int h)
    {
        return CreateWindowEx(0, cls, "", WS_CHILD | WS_VISIBLE | style, 0, 0, w, h, parent, reinterpret_cast<HMENU>(100),
                              nullptr, nullptr);
    }
    // Lines of the edit's font its client area holds (a pixel of margin
    // above and below the text).
    static int LinesShown(HWND edit)
    {
        HDC dc = GetDC(edit);
        // Selects the edit's own font, or the default GUI font when WM_GETFONT returns null, so
        // tmHeight is the height of the lines the edit draws.
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessage(edit, WM_GETFONT, 0, 0)) ? reinterpret_cast<HFONT>(SendMessage(edit, WM_GETFONT, 0, 0))
                                                                                           : GetStockObject(DEFAULT_GUI_FONT));
        TEXTMETRICA tm{};
        GetTextMetricsA(dc, &tm);
        ReleaseDC(edit, dc);
        RECT r;
        GetClientRect(edit, &r);
        // Whole lines only. For example, a client 116 tall with 13-pixel lines gives (116 - 2) /
        // 13 = 8.
        return (r.bottom - 2) / tm.tmHeight;
    }
    static std::string Numbered(int from, int to)
    {
        std::string text;
        // Every line ends in CRLF, so the edit counts one more line than the range: Numbered(0,
        // 40) holds 40 numbered lines and an empty 41st.
        for (int i = from; i < to; ++i) text += "Line " + std::to_string(i) + "\r\n";
        return text;
    }
    // The index of the line at the top of the view, which the tests compare with the bar's
    // position.
    static int First(HWND edit) { return static_cast<int>(SendMessage(edit, EM_GETFIRSTVISIBLELINE, 0, 0)); }
    HWND parent = nullptr;
};

// The pixels of a window's vertical bar (window coordinates) at a height:
// the thumb is the face colour without the trough's light dots.
bool ThumbAt(HWND hwnd, int x, int y)
{
    // Counts pure white pixels in a 7 x 3 box around the point, so a single stray pixel decides
    // nothing either way.
    int light = 0;
    for (int dx = -3; dx <= 3; ++dx)
        for (int dy = -1; dy <= 1; ++dy) light += user::WindowPixel(hwnd, x + dx, y + dy) == RGB(255, 255, 255);
    return light == 0 && user::WindowPixel(hwnd, x, y) == GetSysColor(COLOR_BTNFACE);
}

bool TroughAt(HWND hwnd, int x, int y)
{
    // Same 7 x 3 count as ThumbAt. At least 8 of its 21 pixels must be white for the point to
    // count as the dotted trough.
    int light = 0;
    for (int dx = -3; dx <= 3; ++dx)
        for (int dy = -1; dy <= 1; ++dy) light += user::WindowPixel(hwnd, x + dx, y + dy) == RGB(255, 255, 255);
    return light >= 8;
}

TEST_F(ScrollTest, AnAppendedLineOfAMultiLineEditIsScrolledIntoView)
{
    HWND log = Make("Edit", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 240, 120);
    const int shown = LinesShown(log);
    ASSERT_GT(shown, 2);
    // Each line is appended by putting the caret at the text's end and replacing the empty
    // selection there, as a log would. ES_AUTOVSCROLL lets the view follow.
    for (int i = 0; i < 60; ++i) {
        const std::string line = "Line " + std::to_string(i) + "\r\n";
        const LRESULT end = GetWindowTextLength(log);
        SendMessage(log, EM_SETSEL, end, end);
        SendMessage(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
    }
    // 61 lines, the caret on the last (empty) one at the bottom.
    EXPECT_EQ(SendMessage(log, EM_GETLINECOUNT, 0, 0), 61);
    EXPECT_EQ(First(log), 61 - shown);
    SCROLLINFO si = Asking(SIF_ALL);
    ASSERT_TRUE(GetScrollInfo(log, SB_VERT, &si));
    EXPECT_EQ(si.nMin, 0);
    // The range runs over line indices 0..60, and the page is the number of lines shown, so nPos
    // ends at nMax - nPage + 1.
    EXPECT_EQ(si.nMax, 60);
    EXPECT_EQ(si.nPage, UINT(shown));
    EXPECT_EQ(si.nPos, 61 - shown);
    const HFONT font = picturetext::FontOf(log);
    EXPECT_TRUE(picturetext::WindowShowsText(log, "Line 59", font)) << "the newest line in the picture";
    EXPECT_FALSE(picturetext::WindowShowsText(log, "Line 0", font));
    // Replacing a selection higher up brings that place back into view.
    const LRESULT third = SendMessage(log, EM_LINEINDEX, 3, 0);
    SendMessage(log, EM_SETSEL, third, third);
    SendMessage(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("x"));
    EXPECT_EQ(First(log), 3);
}

TEST_F(ScrollTest, EachScrollPathOfAMultiLineEditMovesItsFirstLineAndItsBar)
{
    HWND edit = Make("Edit", ES_MULTILINE | WS_VSCROLL | WS_BORDER, 240, 120);
    const int shown = LinesShown(edit);
    // With 8 lines shown, last is 41 - 8 = 33.
    const int lines = 41, last = lines - shown;  // the first line shown at the end
    // Each case starts from top line 'from', sends one message and expects top line 'first'. The
    // wheel moves 3 lines per WHEEL_DELTA: towards the user 0 goes to 3, and two notches away take
    // 10 to 4.
    struct Case {
        const char* what;
        int from;
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        int first;
    } const cases[] = {
        {"EM_LINESCROLL down", 0, EM_LINESCROLL, 0, 10, 10},
        {"EM_LINESCROLL up", 10, EM_LINESCROLL, 0, -3, 7},
        {"EM_LINESCROLL past the end", 0, EM_LINESCROLL, 0, 1000, last},
        {"EM_LINESCROLL past the start", 5, EM_LINESCROLL, 0, -1000, 0},
        {"a line down", 4, WM_VSCROLL, SB_LINEDOWN, 0, 5},
        {"a line up", 4, WM_VSCROLL, SB_LINEUP, 0, 3},
        {"a page down", 2, WM_VSCROLL, SB_PAGEDOWN, 0, 2 + shown},
        {"a page up", 20, WM_VSCROLL, SB_PAGEUP, 0, 20 - shown},
        {"the thumb", 0, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 17), 0, 17},
        {"the bottom", 0, WM_VSCROLL, SB_BOTTOM, 0, last},
        {"the top", 12, WM_VSCROLL, SB_TOP, 0, 0},
        {"the wheel towards the user", 0, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0, 3},
        {"the wheel away", 10, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA * 2), 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is reset for every case, so cases do not depend on their order. Numbered(0, 40)
        // gives 41 lines, matching 'lines'.
        SetWindowText(edit, Numbered(0, lines - 1).c_str());
        EXPECT_EQ(First(edit), 0) << "new text starts at its top";
        // EM_LINESCROLL sets the starting top line. The ASSERT after it stops the case if that
        // start was not reached.
        SendMessage(edit, EM_LINESCROLL, 0, c.from);
        ASSERT_EQ(First(edit), c.from);
        SendMessage(edit, c.msg, c.wParam, c.lParam);
        EXPECT_EQ(First(edit), c.first);
        // The vertical bar's position counts in lines and must equal the first line shown.
        EXPECT_EQ(GetScrollPos(edit, SB_VERT), c.first);
    }
    // The caret brought into view on request, from either side.
    SetWindowText(edit, Numbered(0, lines - 1).c_str());
    const int end = GetWindowTextLength(edit);
    SendMessage(edit, EM_SETSEL, end, end);
    EXPECT_EQ(First(edit), 0) << "setting the caret alone scrolls nothing";
    // EM_SCROLLCARET returns nonzero, and scrolls just far enough that the caret's line is the
    // last one shown.
    EXPECT_TRUE(SendMessage(edit, EM_SCROLLCARET, 0, 0));
    EXPECT_EQ(First(edit), last);
    SendMessage(edit, EM_SETSEL, 0, 0);
    SendMessage(edit, EM_SCROLLCARET, 0, 0);
    EXPECT_EQ(First(edit), 0);
    // The keys move the caret by lines and the view follows it.
    SetFocus(edit);
    SendMessage(edit, EM_SETSEL, 0, 0);
    SendMessage(edit, WM_KEYDOWN, VK_NEXT, 0);
    SendMessage(edit, WM_KEYDOWN, VK_NEXT, 0);
    SendMessage(edit, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(First(edit), 2 * shown + 1 - shown + 1);
    DWORD caret = 0;
    // With wParam 0 only the selection's end is asked for. With nothing selected that is the
    // caret.
    SendMessage(edit, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&caret));
    EXPECT_EQ(LRESULT(caret), SendMessage(edit, EM_LINEINDEX, 2 * shown + 1, 0));
}

TEST_F(ScrollTest, AMultiLineEditsBarShowsItsThumbWhereTheTextIs)
{
    HWND edit = Make("Edit", ES_MULTILINE | WS_VSCROLL | WS_BORDER, 240, 160);
    SetWindowText(edit, Numbered(0, 80).c_str());
    UpdateWindow(edit);
    RECT w;
    GetWindowRect(edit, &w);
    // Window coordinates. x is 8 pixels in from the right border, in the middle of the bar. top
    // and bottom sit 4 pixels into the track, past a 16-pixel arrow box and the 1-pixel border at
    // each end.
    const int x = (w.right - w.left) - 1 - 8, top = 1 + 16 + 4, bottom = (w.bottom - w.top) - 1 - 16 - 4;
    EXPECT_TRUE(ThumbAt(edit, x, top)) << "the thumb at the top";
    EXPECT_TRUE(TroughAt(edit, x, bottom)) << "the trough below it";
    // SB_BOTTOM must move the thumb to the track's lower end. UpdateWindow repaints before the
    // pixels are read.
    SendMessage(edit, WM_VSCROLL, SB_BOTTOM, 0);
    UpdateWindow(edit);
    EXPECT_TRUE(TroughAt(edit, x, top)) << "the trough above";
    EXPECT_TRUE(ThumbAt(edit, x, bottom)) << "the thumb at the bottom";
    EXPECT_FALSE(user::Snapshot(parent, "test-edit-scrolled").empty());
    // Text that fits has no thumb to drag.
    SetWindowText(edit, "one line");
    UpdateWindow(edit);
    EXPECT_FALSE(ThumbAt(edit, x, top));
    EXPECT_TRUE(TroughAt(edit, x, top));
}

// Adds report-list helpers. The arithmetic in its tests takes the header as 20 pixels tall and
// each bar as 16 wide.
class ReportScrollTest : public ScrollTest {
protected:
    // A report list of 'columns' columns 60 pixels wide and 'rows' rows.
    HWND MakeReport(int columns, int rows, DWORD style = 0)
    {
        // Every report list is 300 x 200, so the cases' overflow sums are against that size.
        HWND list = Make(WC_LISTVIEW, LVS_REPORT | style, 300, 200);
        for (int c = 0; c < columns; ++c) {
            std::string name = "Col " + std::to_string(c);
            LVCOLUMNA col{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 60, name.data(), 0, 0};
            SendMessage(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&col));
        }
        for (int r = 0; r < rows; ++r) {
            std::string text = "Row " + std::to_string(r);
            // Inserting at index r in order makes row r read "Row r", which the picture tests look
            // for.
            LVITEMA item{LVIF_TEXT, r, 0, 0, 0, text.data(), 0, 0, 0, 0};
            SendMessage(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        }
        return list;
    }
    static int Top(HWND list) { return static_cast<int>(SendMessage(list, LVM_GETTOPINDEX, 0, 0)); }
    static int Left(HWND list)
    {
        SCROLLINFO si = Asking(SIF_POS);
        // Returns the sideways position in pixels, or -1 when the list has no horizontal bar.
        return GetScrollInfo(list, SB_HORZ, &si) ? si.nPos : -1;
    }
    static int RowHeight(HWND list)
    {
        RECT r{};
        // LVM_GETITEMRECT reads the rectangle kind from 'left' before filling the rectangle in.
        r.left = LVIR_BOUNDS;
        SendMessage(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
        return r.bottom - r.top;
    }
    static int Focused(HWND list)
    {
        // Searching from -1 starts at the first row. The answer is -1 when no row has the focus.
        return static_cast<int>(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    }
};

TEST_F(ReportScrollTest, AListShowsABarForEachWayItsRowsOverflow)
{
    struct Case {
        int columns, rows;
        bool across, down;
    } const cases[] = {
        {3, 5, false, false},   // 180 x (20 + 5 rows) in 300 x 200
        {14, 5, true, false},   // 840 pixels of columns
        {3, 40, false, true},
        {14, 40, true, true},
        {4, 40, true, true},    // 290 pixels fit, until the rows' bar takes 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.rows) + " rows");
        HWND list = MakeReport(c.columns, c.rows);
        // Widens the fourth column to 110, so the columns take 3 * 60 + 110 = 290 pixels. That
        // fits 300, but not the 284 left once 40 rows bring the vertical bar.
        if (c.columns == 4) SendMessage(list, LVM_SETCOLUMNWIDTH, 3, MAKELPARAM(110, 0));
        const int h = RowHeight(list);
        // Recomputes the case's own table. With 17-pixel rows, 5 rows need 20 + 85 = 105 < 200 and
        // 40 rows need 700, with 16 taken off the height when a horizontal bar shows.
        const bool overflowsDown = 20 + c.rows * h > 200 - (c.across ? 16 : 0);
        ASSERT_EQ(overflowsDown, c.down) << "the case's own arithmetic";
        SCROLLINFO across = Asking(SIF_ALL), down = Asking(SIF_ALL);
        // GetScrollInfo fails for a bar the list does not show, which is how the absence of a bar
        // is checked.
        EXPECT_EQ(GetScrollInfo(list, SB_HORZ, &across) != FALSE, c.across);
        EXPECT_EQ(GetScrollInfo(list, SB_VERT, &down) != FALSE, c.down);
        RECT client;
        GetClientRect(list, &client);
        EXPECT_EQ(client.right, 300 - (c.down ? 16 : 0));
        EXPECT_EQ(client.bottom, 200 - (c.across ? 16 : 0));
        if (c.across) {
            int width = 0;
            for (int k = 0; k < c.columns; ++k) width += int(SendMessage(list, LVM_GETCOLUMNWIDTH, k, 0));
            // The range covers the columns' total width in pixels. For 14 columns that is 840, so
            // nMax is 839, and the page is the client width.
            EXPECT_EQ(across.nMax, width - 1);
            EXPECT_EQ(across.nPage, UINT(client.right));
        }
        if (c.down) {
            EXPECT_EQ(down.nMax, c.rows - 1);
            // The page counts whole rows below the header, and it matches what LVM_GETCOUNTPERPAGE
            // reports.
            EXPECT_EQ(down.nPage, UINT((client.bottom - 20) / h));
            EXPECT_EQ(SendMessage(list, LVM_GETCOUNTPERPAGE, 0, 0), (client.bottom - 20) / h);
        }
        DestroyWindow(list);
    }
    // Rows deleted until they fit: the bar goes.
    HWND list = MakeReport(3, 40);
    // Once every row is gone, the vertical bar must go with them.
    SendMessage(list, LVM_DELETEALLITEMS, 0, 0);
    SCROLLINFO si = Asking(SIF_ALL);
    EXPECT_FALSE(GetScrollInfo(list, SB_VERT, &si));
}

TEST_F(ReportScrollTest, EachScrollPathMovesTheRowsAndTheColumns)
{
    // A throwaway list measures the page and both scroll ends that the case table needs.
    HWND probe = MakeReport(14, 40);
    RECT client;
    GetClientRect(probe, &client);
    const int h = RowHeight(probe), page = (client.bottom - 20) / h;
    // The end positions are the last possible top row and the width left over. With a 284-wide
    // client, lastLeft is 840 - 284 = 556.
    const int lastTop = 40 - page, lastLeft = 14 * 60 - client.right;
    DestroyWindow(probe);
    // Sideways steps move 16 pixels. LVM_SCROLL takes pixels both ways and rounds to the nearest
    // row, so 2.5 rows plus 1 pixel lands on row 3. Thumb and scroll requests past the end stop at
    // lastTop or lastLeft.
    struct Case {
        const char* what;
        int fromTop, fromLeft;
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        int top, left;
    } const cases[] = {
        {"a row down", 3, 0, WM_VSCROLL, SB_LINEDOWN, 0, 4, 0},
        {"a row up", 3, 0, WM_VSCROLL, SB_LINEUP, 0, 2, 0},
        {"a page down", 3, 0, WM_VSCROLL, SB_PAGEDOWN, 0, 3 + page, 0},
        {"a page up", 20, 0, WM_VSCROLL, SB_PAGEUP, 0, 20 - page, 0},
        {"the thumb down", 0, 0, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 9), 0, 9, 0},
        {"the bottom", 0, 0, WM_VSCROLL, SB_BOTTOM, 0, lastTop, 0},
        {"the top", 9, 0, WM_VSCROLL, SB_TOP, 0, 0, 0},
        {"past the last row", 0, 0, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 39), 0, lastTop, 0},
        {"a step right", 0, 0, WM_HSCROLL, SB_LINERIGHT, 0, 0, 16},
        {"a step left", 0, 40, WM_HSCROLL, SB_LINELEFT, 0, 0, 24},
        {"a page right", 0, 0, WM_HSCROLL, SB_PAGERIGHT, 0, 0, int(client.right)},
        {"the thumb across", 0, 0, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 100), 0, 0, 100},
        {"the right end", 0, 0, WM_HSCROLL, SB_RIGHT, 0, 0, lastLeft},
        {"the left end", 0, 100, WM_HSCROLL, SB_LEFT, 0, 0, 0},
        {"the wheel towards the user", 0, 0, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0, 3, 0},
        {"the wheel away", 10, 0, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0, 7, 0},
        {"LVM_SCROLL down five rows", 0, 0, LVM_SCROLL, 0, 5 * h, 5, 0},
        {"LVM_SCROLL to the nearest row", 0, 0, LVM_SCROLL, 0, 2 * h + h / 2 + 1, 3, 0},
        {"LVM_SCROLL up and right", 10, 0, LVM_SCROLL, 70, -4 * h, 6, 70},
        {"LVM_SCROLL past both ends", 0, 0, LVM_SCROLL, 5000, 5000 * h, lastTop, lastLeft},
        {"LVM_ENSUREVISIBLE the last row", 0, 0, LVM_ENSUREVISIBLE, 39, FALSE, lastTop, 0},
        {"LVM_ENSUREVISIBLE a row above", 20, 0, LVM_ENSUREVISIBLE, 4, FALSE, 4, 0},
        {"LVM_ENSUREVISIBLE a row in view", 20, 0, LVM_ENSUREVISIBLE, 22, FALSE, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND list = MakeReport(14, 40);
        // The start is set in pixels, the rows as fromTop * h, so it lands exactly on a row.
        SendMessage(list, LVM_SCROLL, c.fromLeft, c.fromTop * h);
        ASSERT_EQ(Top(list), c.fromTop);
        ASSERT_EQ(Left(list), c.fromLeft);
        SendMessage(list, c.msg, c.wParam, c.lParam);
        EXPECT_EQ(Top(list), c.top);
        EXPECT_EQ(GetScrollPos(list, SB_VERT), c.top);
        EXPECT_EQ(Left(list), c.left);
        // The rows and the header moved with it.
        RECT row{};
        row.left = LVIR_BOUNDS;
        // The top row must start right under the header, shifted left by the sideways scroll.
        SendMessage(list, LVM_GETITEMRECT, c.top, reinterpret_cast<LPARAM>(&row));
        EXPECT_EQ(row.left, -c.left);
        EXPECT_EQ(row.top, 20);
        HWND header = reinterpret_cast<HWND>(SendMessage(list, LVM_GETHEADER, 0, 0));
        RECT at;
        GetWindowRect(header, &at);
        POINT origin{0, 0};
        ClientToScreen(list, &origin);
        // The header is a child of the list. Its screen offset from the list's client origin must
        // move with the rows, or headings would stand over the wrong columns.
        EXPECT_EQ(at.left - origin.x, -c.left);
        // A click lands on what is shown there.
        LVHITTESTINFO hit{};
        // A point just inside the right edge, halfway down the first row shown.
        hit.pt = POINT{client.right - 2, 20 + h / 2};
        SendMessage(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
        EXPECT_EQ(hit.iItem, c.top);
        // The column comes from the scrolled pixel over 60-wide columns. For example, left 100 and
        // client 284 give (100 + 282) / 60 = 6.
        EXPECT_EQ(hit.iSubItem, (c.left + client.right - 2) / 60);
        DestroyWindow(list);
    }
}

TEST_F(ReportScrollTest, KeysMoveTheSelectionAndKeepItInView)
{
    // Single selection, so each move of the focus must leave exactly one row selected.
    HWND list = MakeReport(14, 40, LVS_SINGLESEL | LVS_SHOWSELALWAYS);
    RECT client;
    GetClientRect(list, &client);
    const int page = (client.bottom - 20) / RowHeight(list), lastTop = 40 - page;
    SetFocus(list);
    // The steps run in order on one list, each starting from where the last one left it. Left and
    // Right scroll 16 pixels sideways without moving the focus, and Home resets the row but not
    // the sideways scroll.
    struct Case {
        UINT key;
        int focused, top, left;
    } const steps[] = {
        {VK_DOWN, 0, 0, 0},                     // nothing focused: the first row
        {VK_NEXT, page - 1, 0, 0},              // the page's last row
        {VK_NEXT, 2 * page - 1, page, 0},       // and a page on
        {VK_DOWN, 2 * page, page + 1, 0},       // one past the bottom scrolls one
        {VK_PRIOR, page + 1, page + 1, 0},      // the page's first row
        {VK_UP, page, page, 0},                 // one above the top scrolls one
        {VK_END, 39, lastTop, 0},
        {VK_RIGHT, 39, lastTop, 16},
        {VK_RIGHT, 39, lastTop, 32},
        {VK_LEFT, 39, lastTop, 16},
        {VK_HOME, 0, 0, 16},
    };
    for (const Case& c : steps) {
        SCOPED_TRACE("key " + std::to_string(c.key));
        SendMessage(list, WM_KEYDOWN, c.key, 0);
        EXPECT_EQ(Focused(list), c.focused);
        EXPECT_EQ(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), c.focused);
        EXPECT_EQ(SendMessage(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);
        EXPECT_EQ(Top(list), c.top);
        EXPECT_EQ(Left(list), c.left);
    }
}

// The owner of an owner-drawn list draws each row where the list puts it:
// scrolled sideways, the row starts left of the client area.
LRESULT CALLBACK DrawingParent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Paints the first 60 pixels of the row's rectangle red and the rest blue. Since rcItem starts
    // left of the client when scrolled, pixel 30 turns blue once the first column is scrolled out.
    if (msg == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        HBRUSH red = CreateSolidBrush(RGB(200, 0, 0)), blue = CreateSolidBrush(RGB(0, 0, 200));
        RECT first = dis->rcItem, rest = dis->rcItem;
        first.right = first.left + 60;
        rest.left = first.right;
        FillRect(dis->hDC, &first, red);
        FillRect(dis->hDC, &rest, blue);
        DeleteObject(red);
        DeleteObject(blue);
        return TRUE;
    }
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

TEST_F(ReportScrollTest, TheBarsAndAnOwnerDrawnRowAreDrawnWhereTheListIsScrolled)
{
    // The Static parent's procedure is replaced whole, so the list's WM_DRAWITEM reaches
    // DrawingParent.
    SetWindowLongPtr(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DrawingParent));
    HWND list = MakeReport(14, 40, LVS_OWNERDRAWFIXED);
    UpdateWindow(list);
    RECT client;
    GetClientRect(list, &client);
    // Halfway down the first row below the 20-pixel header.
    const int y = 20 + RowHeight(list) / 2;
    EXPECT_EQ(user::WindowPixel(list, 30, y), RGB(200, 0, 0)) << "the first column at the left";
    // Both bars are painted, each thumb at its start.
    EXPECT_TRUE(ThumbAt(list, client.right + 8, 16 + 4));
    EXPECT_TRUE(TroughAt(list, client.right + 8, client.bottom - 16 - 4));
    // Either of two points near the left end is accepted for the horizontal thumb.
    EXPECT_TRUE(ThumbAt(list, 16 + 4, client.bottom + 8) || ThumbAt(list, 16 + 8, client.bottom + 8));
    SendMessage(list, WM_HSCROLL, SB_RIGHT, 0);
    SendMessage(list, WM_VSCROLL, SB_BOTTOM, 0);
    UpdateWindow(list);
    EXPECT_EQ(user::WindowPixel(list, 30, y), RGB(0, 0, 200)) << "the first column scrolled out";
    EXPECT_TRUE(TroughAt(list, client.right + 8, 16 + 4));
    EXPECT_TRUE(ThumbAt(list, client.right + 8, client.bottom - 16 - 4));
    EXPECT_FALSE(user::Snapshot(parent, "test-report-scrolled").empty());
}

TEST_F(ReportScrollTest, TheLastRowAndTheLastColumnComeIntoThePicture)
{
    HWND list = MakeReport(14, 40);
    HWND header = reinterpret_cast<HWND>(SendMessage(list, LVM_GETHEADER, 0, 0));
    const HFONT font = picturetext::FontOf(list);
    // Row 39 and Col 13 lie past the bottom and the right at first.
    EXPECT_FALSE(picturetext::WindowShowsText(list, "Row 39", font));
    EXPECT_FALSE(picturetext::WindowShowsText(header, "Col 13", font));
    SendMessage(list, WM_VSCROLL, SB_BOTTOM, 0);
    EXPECT_TRUE(picturetext::WindowShowsText(list, "Row 39", font)) << "the last row";
    SendMessage(list, WM_HSCROLL, SB_RIGHT, 0);
    EXPECT_TRUE(picturetext::WindowShowsText(header, "Col 13", font)) << "the last column's heading";
    // Scrolled to the right end, the first heading has left the header's picture.
    EXPECT_FALSE(picturetext::WindowShowsText(header, "Col 0", font));
}

TEST_F(ScrollTest, AListBoxKeepsItsCaretInViewAndScrollsByBarAndWheel)
{
    HWND box = Make("ListBox", WS_VSCROLL | WS_BORDER | LBS_NOTIFY, 160, 100);
    for (int i = 0; i < 40; ++i) SendMessage(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Item " + std::to_string(i)).c_str()));
    const int h = static_cast<int>(SendMessage(box, LB_GETITEMHEIGHT, 0, 0));
    RECT client;
    GetClientRect(box, &client);
    // The page counts whole items in the client. lastTop is the highest top that still fills the
    // page.
    const int page = client.bottom / h, lastTop = 40 - page;
    // Reads the top index afresh on every call, after each message.
    auto top = [&] { return static_cast<int>(SendMessage(box, LB_GETTOPINDEX, 0, 0)); };
    struct Case {
        const char* what;
        int from;
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        // The expected current item is checked only where the case sets one.
        int top, current;  // current -1: not looked at
    } const cases[] = {
        {"choosing an item below", 0, LB_SETCURSEL, 30, 0, 30 - page + 1, 30},
        {"choosing an item above", 20, LB_SETCURSEL, 3, 0, 3, 3},
        {"a line down", 5, WM_VSCROLL, SB_LINEDOWN, 0, 6, -1},
        {"a page down", 5, WM_VSCROLL, SB_PAGEDOWN, 0, 5 + page, -1},
        {"a page up", 20, WM_VSCROLL, SB_PAGEUP, 0, 20 - page, -1},
        {"the bottom", 0, WM_VSCROLL, SB_BOTTOM, 0, lastTop, -1},
        {"the top index past the end", 0, LB_SETTOPINDEX, 39, 0, lastTop, -1},
        {"the wheel towards the user", 0, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 0, 3, -1},
        {"End", 0, WM_KEYDOWN, VK_END, 0, lastTop, 39},
        {"Page Down", 0, WM_KEYDOWN, VK_NEXT, 0, 0, page - 1},
        {"Down past the bottom", 0, WM_KEYDOWN, VK_DOWN, 0, 1, page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The caret starts on item 0, except for the Down case. There it starts on the last item
        // shown, page - 1, so Down steps past the bottom and scrolls by one.
        SendMessage(box, LB_SETCURSEL, c.msg == WM_KEYDOWN && c.wParam == VK_DOWN ? page - 1 : 0, 0);
        SendMessage(box, LB_SETTOPINDEX, c.from, 0);
        ASSERT_EQ(top(), c.from);
        SendMessage(box, c.msg, c.wParam, c.lParam);
        EXPECT_EQ(top(), c.top);
        EXPECT_EQ(GetScrollPos(box, SB_VERT), c.top);
        if (c.current >= 0) {
            EXPECT_EQ(SendMessage(box, LB_GETCURSEL, 0, 0), c.current);
        }
    }
    // The last item in the picture (not chosen, so in the text colour).
    SendMessage(box, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SendMessage(box, LB_SETTOPINDEX, 0, 0);
    EXPECT_FALSE(picturetext::WindowShowsText(box, "Item 39", picturetext::FontOf(box)));
    SendMessage(box, WM_VSCROLL, SB_BOTTOM, 0);
    EXPECT_TRUE(picturetext::WindowShowsText(box, "Item 39", picturetext::FontOf(box)));
}

TEST_F(ScrollTest, ASingleLineEditShowsTheEndOfWhatIsTypedPastItsWidth)
{
    // A 90-pixel field too narrow for the typed text. ES_AUTOHSCROLL lets it scroll sideways
    // rather than refuse the letters.
    HWND edit = Make("Edit", WS_BORDER | ES_AUTOHSCROLL, 90, 22);
    const HFONT font = picturetext::FontOf(edit);
    // Types the text key by key, so the caret and view follow each letter to the end.
    ASSERT_TRUE(user::script::Type(edit, "A volume name longer than the field"));
    SetFocus(parent);  // no caret over the letters
    EXPECT_TRUE(picturetext::WindowShowsText(edit, "the field", font)) << "the end typed";
    EXPECT_FALSE(picturetext::WindowShowsText(edit, "A volume", font));
    // Home brings the start back.
    SendMessage(edit, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_FALSE(picturetext::WindowShowsText(edit, "the field", font));
    EXPECT_TRUE(picturetext::WindowShowsText(edit, "A volume", font));
    // New text starts at its beginning.
    SetWindowText(edit, "Media");
    EXPECT_TRUE(picturetext::WindowShowsText(edit, "Media", font));
}

}  // namespace
