// The list view in report view, with its header control: columns, items
// with sub-item texts, states and data, single or multiple selection with
// LVN_ITEMCHANGING/LVN_ITEMCHANGED, full-row select, sorting by the
// caller's comparison, owner-drawn rows (WM_DRAWITEM) and owner data
// (texts asked for with LVN_GETDISPINFO). Rows that overflow the client
// area scroll by whole rows, columns by pixels, with a scroll bar each way
// they overflow; the header moves sideways with the rows. Other views lay
// items out as a report without its header.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "commctrl.h"
#include "user_internal.h"

namespace user {
namespace {

// A report column holds its header text, its width in pixels and its LVCFMT_ justification, of
// which only the low two bits choose the alignment when drawn. 'subItem' says which of an item's
// texts the column's cells show.
struct Column {
    std::string text;
    int width = 60;
    int format = LVCFMT_LEFT;
    int subItem = 0;
};

// An item kept by the list itself, never used with LVS_OWNERDATA. SetText grows 'texts' and
// 'callback' together, so an index below texts.size() is also valid in 'callback'. An image of -1
// means no small image is drawn.
struct Item {
    std::vector<std::string> texts;  // per sub-item
    std::vector<bool> callback;       // LPSTR_TEXTCALLBACK per sub-item
    LPARAM param = 0;
    UINT state = 0;
    int image = -1;
};

// Per-window state. Rows come either from 'items' or, with LVS_OWNERDATA, from ownerCount with one
// state word each in ownerStates. 'top' counts rows and 'left' counts pixels. A rowHeight of 0
// means the height is measured again on next use. 'images' is indexed by the LVSIL_ value, 0 to 2.
struct ListViewState : ControlState {
    std::vector<Column> columns;
    std::vector<Item> items;
    int ownerCount = 0;  // LVS_OWNERDATA
    UINT ownerState = 0;
    std::vector<UINT> ownerStates;
    DWORD exStyle = 0;
    COLORREF background = RGB(255, 255, 255), text = RGB(0, 0, 0), textBackground = RGB(255, 255, 255);
    HWND header = nullptr;
    bool makingHeader = false;
    int top = 0;   // the first row shown
    int left = 0;  // pixels of the rows scrolled out at the left
    int rowHeight = 0;
    bool layingOut = false;  // while the scroll bars come or go
    HIMAGELIST images[3] = {};
};

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }
bool OwnerData(HWND hwnd) { return (StyleOf(hwnd) & LVS_OWNERDATA) != 0; }
// With LVS_OWNERDATA the count is only what LVM_SETITEMCOUNT last gave; otherwise it is the number
// of kept items.
int Count(HWND hwnd, ListViewState* s) { return OwnerData(hwnd) ? s->ownerCount : static_cast<int>(s->items.size()); }
bool Valid(HWND hwnd, ListViewState* s, int i) { return i >= 0 && i < Count(hwnd, s); }

// Returns a reference to item i's LVIS_ bits, so i must already be valid. The owner-data vector is
// grown here as well as in OnSetItemCount, so every index below ownerCount has a slot, starting at
// zero.
UINT& StateRef(HWND hwnd, ListViewState* s, int i)
{
    if (OwnerData(hwnd)) {
        if (static_cast<int>(s->ownerStates.size()) < s->ownerCount) s->ownerStates.resize(s->ownerCount, 0);
        return s->ownerStates[i];
    }
    return s->items[i].state;
}

// The header takes a fixed 20 pixels, counted only once it exists, in report view, and without
// LVS_NOCOLUMNHEADER; otherwise rows start at the client's top.
int HeaderHeight(HWND hwnd, ListViewState* s)
{
    return s->header && (StyleOf(hwnd) & LVS_TYPEMASK) == LVS_REPORT && !(StyleOf(hwnd) & LVS_NOCOLUMNHEADER) ? 20 : 0;
}

// The height is measured once and cached: the font's line plus 2, but at least 14. A 13-pixel font
// gives 15 and an 8-pixel one gives 14. With LVS_OWNERDRAWFIXED the parent may replace it through
// WM_MEASUREITEM; a zero answer keeps the measured height.
int RowHeight(HWND hwnd, ListViewState* s)
{
    if (s->rowHeight) return s->rowHeight;
    HDC dc = GetDC(hwnd);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    ReleaseDC(hwnd, dc);
    s->rowHeight = std::max<int>(tm.tmHeight + 2, 14);
    if (StyleOf(hwnd) & LVS_OWNERDRAWFIXED) {
        MEASUREITEMSTRUCT mis{ODT_LISTVIEW, static_cast<UINT>(GetDlgCtrlID(hwnd)), 0, 0, static_cast<UINT>(s->rowHeight), 0};
        SendMessageA(GetParent(hwnd), WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight > 0) s->rowHeight = static_cast<int>(mis.itemHeight);
    }
    return s->rowHeight;
}

// The text of an item's sub-item, asking the parent when the item keeps none.
std::string TextOf(HWND hwnd, ListViewState* s, int i, int sub)
{
    // For kept items, i must index 'items'. Owner data always asks the parent. A kept item asks
    // only for sub-items marked with LPSTR_TEXTCALLBACKA, and a sub-item beyond the texts it holds
    // reads as empty.
    const bool ask = OwnerData(hwnd) ||
                     (sub < static_cast<int>(s->items[i].callback.size()) && s->items[i].callback[sub]);
    if (!ask) return sub < static_cast<int>(s->items[i].texts.size()) ? s->items[i].texts[sub] : std::string();
    // The parent may write into this 260-byte buffer or point pszText at text of its own; either
    // way the text is copied into the returned string before the function ends.
    char buffer[260] = {};
    NMLVDISPINFOA info{};
    info.hdr.code = LVN_GETDISPINFOA;
    info.item.mask = LVIF_TEXT;
    info.item.iItem = i;
    info.item.iSubItem = sub;
    info.item.pszText = buffer;
    info.item.cchTextMax = sizeof buffer;
    info.item.lParam = OwnerData(hwnd) ? 0 : s->items[i].param;
    SendNotify(hwnd, &info.hdr);
    return info.item.pszText && info.item.pszText != LPSTR_TEXTCALLBACKA ? std::string(info.item.pszText) : std::string();
}

// Changes an item's state with the notifications; false when the parent
// refused it.
bool ChangeState(HWND hwnd, ListViewState* s, int i, UINT state, UINT mask)
{
    // The new bits take 'state' where 'mask' is set and keep the old bits elsewhere. For example,
    // old SELECTED|FOCUSED with state 0 and mask SELECTED gives FOCUSED. When nothing changes, no
    // notices go out.
    UINT& ref = StateRef(hwnd, s, i);
    const UINT next = (ref & ~mask) | (state & mask);
    if (next == ref) return true;
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_ITEMCHANGING;
    nm.iItem = i;
    nm.uNewState = next;
    nm.uOldState = ref;
    nm.uChanged = LVIF_STATE;
    nm.lParam = OwnerData(hwnd) ? 0 : s->items[i].param;
    // Only kept items can be refused: a nonzero answer to LVN_ITEMCHANGING leaves the state as it
    // was. Owner data goes straight to the change, without LVN_ITEMCHANGING.
    if (!OwnerData(hwnd) && SendNotify(hwnd, &nm.hdr)) return false;
    if (!IsWindow(hwnd)) return false;  // closed by the parent, its state with it
    // The state is looked up again rather than written through 'ref', since the parent's handling
    // of the notice may have inserted or removed items and moved the vector's storage.
    StateRef(hwnd, s, i) = next;
    nm.hdr.code = LVN_ITEMCHANGED;
    SendNotify(hwnd, &nm.hdr);
    InvalidateRect(hwnd, nullptr, TRUE);
    return true;
}

// The sum of all column widths in pixels; 0 when there are no columns.
int Width(ListViewState* s)
{
    int w = 0;
    for (const Column& c : s->columns) w += c.width;
    return w;
}

// The rows' width: the columns', or the client's when there are none.
int RowWidth(HWND hwnd, ListViewState* s)
{
    RECT r;
    GetClientRect(hwnd, &r);
    return s->columns.empty() ? r.right : Width(s);
}

// Whole rows the client area holds below the header.
int PageRows(HWND hwnd, ListViewState* s)
{
    // For example, a 200-pixel client with a 20-pixel header and 16-pixel rows holds (200 - 20) /
    // 16 = 11 rows. The result is never below 1, so paging always moves.
    RECT r;
    GetClientRect(hwnd, &r);
    return std::max(1, (r.bottom - HeaderHeight(hwnd, s)) / RowHeight(hwnd, s));
}

// The header scrolls sideways with the rows: it starts left of the client
// area by what is scrolled out and reaches its right edge.
void PlaceHeader(HWND hwnd, ListViewState* s)
{
    if (!s->header) return;
    RECT r;
    GetClientRect(hwnd, &r);
    // With 30 pixels scrolled out and a 400-pixel client, the header sits at x = -30 and is 430
    // wide. Its columns then line up with the shifted rows, and it still ends at the client's
    // right edge.
    MoveWindow(s->header, -s->left, 0, r.right + s->left, 20, TRUE);
}

// Shows the top row and the left pixel asked for, kept so the last row
// and the last column's right edge come no further than the client's
// bottom and right, and the scroll bars where they are.
void ScrollTo(HWND hwnd, ListViewState* s, int top, int left)
{
    RECT r;
    GetClientRect(hwnd, &r);
    const int rows = Count(hwnd, s), page = PageRows(hwnd, s), width = RowWidth(hwnd, s);
    // Both offsets are clamped. For example, 50 rows on an 11-row page allow tops 0 to 39, and 500
    // pixels of columns in a 400-pixel client allow lefts 0 to 100.
    top = std::clamp(top, 0, std::max(0, rows - page));
    left = std::clamp(left, 0, std::max(0, width - static_cast<int>(r.right)));
    const bool sideways = left != s->left;
    const bool moved = sideways || top != s->top;
    s->top = top;
    s->left = left;
    const DWORD style = StyleOf(hwnd);
    if (style & WS_VSCROLL) {
        // The range covers every row and the page is the rows shown, so the thumb reaches the end
        // exactly when the last row is at the bottom. The bars are set even when nothing moved,
        // since the range may have changed.
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, rows - 1), static_cast<UINT>(page), top, 0};
        SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
    }
    if (style & WS_HSCROLL) {
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, width - 1), static_cast<UINT>(r.right), left, 0};
        SetScrollInfo(hwnd, SB_HORZ, &si, TRUE);
    }
    // The header moves only on a sideways change; the rows repaint only when either offset
    // changed.
    if (sideways) PlaceHeader(hwnd, s);
    if (moved) InvalidateRect(hwnd, nullptr, TRUE);
}

// After the rows, the columns or the size changed: a scroll bar for each
// way the rows overflow the client area (one bar taking room can make the
// other needed), and the scrolled place kept within them.
void LayOut(HWND hwnd, ListViewState* s)
{
    // ShowScrollBar below can change the client size and bring a WM_SIZE, which reaches LayOut
    // again through ListViewProc. This flag makes that nested call return at once.
    if (s->layingOut) return;
    s->layingOut = true;
    const DWORD style = StyleOf(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    const int bare = 16;  // a bar's thickness
    // 'width' and 'height' are the client area as if neither bar were shown: a bar shown now gives
    // back its 16 pixels.
    const int width = r.right + ((style & WS_VSCROLL) ? bare : 0);
    const int height = r.bottom + ((style & WS_HSCROLL) ? bare : 0);
    const int rowsHigh = Count(hwnd, s) * RowHeight(hwnd, s) + HeaderHeight(hwnd, s);
    const int rowsWide = s->columns.empty() ? 0 : Width(s);
    bool across = false, down = false;
    // Two passes settle the bars, because one bar takes room from the other. Take room of 300 by
    // 200 with rows 190 high and 310 wide: the first pass gives a horizontal bar only, and the
    // second finds 190 > 184 and shows both.
    for (int pass = 0; pass < 2; ++pass) {
        down = rowsHigh > height - (across ? bare : 0);
        across = rowsWide > width - (down ? bare : 0);
    }
    ShowScrollBar(hwnd, SB_VERT, down);
    ShowScrollBar(hwnd, SB_HORZ, across);
    PlaceHeader(hwnd, s);
    // This keeps top and left within the new limits and sets both bars' ranges and pages.
    ScrollTo(hwnd, s, s->top, s->left);
    s->layingOut = false;
}

void Paint(HWND hwnd, HDC dc)
{
    auto* s = StateOf<ListViewState>(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    // CLR_NONE stands for the system window colour. The brush is made and deleted on each paint.
    HBRUSH back = CreateSolidBrush(s->background == CLR_NONE ? GetSysColor(COLOR_WINDOW) : s->background);
    FillRect(dc, &r, back);
    DeleteObject(back);
    const DWORD style = StyleOf(hwnd);
    const int h = RowHeight(hwnd, s);
    const bool fullRow = (s->exStyle & LVS_EX_FULLROWSELECT) != 0;
    const bool focused = GetFocus() == hwnd;
    // With LVS_SHOWSELALWAYS, selected rows stay marked without the focus, in the button-face
    // colour rather than the highlight.
    const bool showSelection = focused || (style & LVS_SHOWSELALWAYS);
    SetBkMode(dc, TRANSPARENT);
    // With no columns, each row is drawn as one cell the client's width, showing sub-item 0.
    const int columns = std::max<int>(1, static_cast<int>(s->columns.size()));
    const int rowWidth = RowWidth(hwnd, s);
    for (int i = s->top, y = HeaderHeight(hwnd, s); i < Count(hwnd, s) && y < r.bottom; ++i, y += h) {
        const UINT state = StateRef(hwnd, s, i);
        // Rows are shifted left by the sideways scroll. For an owner-drawn row, this rectangle is
        // the one the parent is given to draw in.
        RECT row{-s->left, y, rowWidth - s->left, y + h};
        if (style & LVS_OWNERDRAWFIXED) {
            // Owner data has no kept param, so itemData is 0 for it; ODS_FOCUS is set only while
            // the list has the focus.
            DRAWITEMSTRUCT dis{ODT_LISTVIEW, static_cast<UINT>(GetDlgCtrlID(hwnd)), static_cast<UINT>(i), ODA_DRAWENTIRE,
                               ((state & LVIS_SELECTED) ? ODS_SELECTED : 0u) | ((state & LVIS_FOCUSED) && focused ? ODS_FOCUS : 0u),
                               hwnd, dc, row, static_cast<ULONG_PTR>(OwnerData(hwnd) ? 0 : s->items[i].param)};
            SendMessageA(GetParent(hwnd), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
            continue;
        }
        const bool selected = (state & LVIS_SELECTED) && showSelection;
        int x = -s->left;
        for (int c = 0; c < columns; ++c) {
            const int width = s->columns.empty() ? r.right : s->columns[c].width;
            const int sub = s->columns.empty() ? 0 : s->columns[c].subItem;
            const std::string text = TextOf(hwnd, s, i, sub);
            RECT cell{x, y, x + width, y + h};
            // With full-row select every cell of a selected row is marked; without it only column
            // 0 is.
            if (selected && (fullRow || c == 0)) {
                RECT mark = cell;
                if (!fullRow) {
                    // Without full-row select only the label is highlighted.
                    SIZE size{0, 0};
                    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
                    // The mark spans the label's width plus 6 pixels of margin, but never runs
                    // past its cell.
                    mark.right = std::min<LONG>(cell.right, cell.left + size.cx + 6);
                }
                FillRect(dc, &mark, GetSysColorBrush(focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
            }
            // Highlight text is used only while focused; an unfocused selected row keeps the
            // list's own text colour on the button-face mark.
            SetTextColor(dc, selected && (fullRow || c == 0) && focused ? GetSysColor(COLOR_HIGHLIGHTTEXT) : s->text);
            RECT inner = cell;
            InflateRect(&inner, -3, 0);
            // The item's small image, if the list has one, before its first column.
            if (c == 0 && s->images[LVSIL_SMALL] && !OwnerData(hwnd) && s->items[i].image >= 0) {
                int cx = 0, cy = 0;
                ImageList_GetIconSize(s->images[LVSIL_SMALL], &cx, &cy);
                // The icon is centred in the row: a 16-pixel icon in a 20-pixel row sits 2 pixels
                // down. It is drawn with ILD_SELECTED even when the selection is hidden for lack
                // of focus.
                ImageList_Draw(s->images[LVSIL_SMALL], s->items[i].image, dc, inner.left, y + (h - cy) / 2,
                               selected ? ILD_SELECTED : ILD_NORMAL);
                // The text starts after the icon plus a 2-pixel gap.
                inner.left += cx + 2;
            }
            const int fmt = s->columns.empty() ? LVCFMT_LEFT : s->columns[c].format & 3;
            DrawTextA(dc, text.c_str(), -1, &inner,
                      DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS |
                          (fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT));
            // Grid lines are the right and bottom pixel of each cell, drawn over the cell after
            // its text.
            if (s->exStyle & LVS_EX_GRIDLINES) {
                RECT line{cell.right - 1, cell.top, cell.right, cell.bottom};
                FillRect(dc, &line, GetSysColorBrush(COLOR_BTNFACE));
                RECT under{cell.left, cell.bottom - 1, cell.right, cell.bottom};
                FillRect(dc, &under, GetSysColorBrush(COLOR_BTNFACE));
            }
            x += width;
        }
        // A single focus rectangle surrounds the whole row, whether or not full-row select is on.
        if (focused && (state & LVIS_FOCUSED)) DrawFocusRect(dc, &row);
    }
}

// Maps a client point to an item row and, optionally, to the position of the column hit, not that
// column's subItem. For example, with a 20-pixel header, 16-pixel rows and top 5, y 60 gives 5 +
// (60 - 20) / 16 = 7. A point right of the last column hits nothing; with no columns, any x hits
// column 0.
int HitTest(HWND hwnd, ListViewState* s, POINT pt, int* subItem)
{
    const int y = pt.y - HeaderHeight(hwnd, s);
    if (y < 0) return -1;
    const int i = s->top + y / RowHeight(hwnd, s);
    if (!Valid(hwnd, s, i)) return -1;
    int x = -s->left;
    if (subItem) *subItem = 0;
    for (size_t c = 0; c < s->columns.size(); ++c) {
        if (pt.x >= x && pt.x < x + s->columns[c].width) {
            if (subItem) *subItem = static_cast<int>(c);
            return i;
        }
        x += s->columns[c].width;
    }
    return s->columns.empty() ? i : -1;
}

void ClickItem(HWND hwnd, ListViewState* s, int i, int sub, UINT code)
{
    // A click on no row (i of -1) changes no selection, but the notice below still goes out with
    // iItem -1.
    if (i >= 0) {
        // Without full-row select only a click in the first column selects.
        if (sub == 0 || (s->exStyle & LVS_EX_FULLROWSELECT)) {
            // A plain click (no modifier keys here) selects the one item.
            // The parent may close the list over any change notice.
            for (int k = 0; k < Count(hwnd, s); ++k) {
                // Other items lose both selection and focus, so at most the clicked item is left
                // focused. The window is checked after each item, since any notice may close it.
                if (k != i && (StateRef(hwnd, s, k) & (LVIS_SELECTED | LVIS_FOCUSED)))
                    ChangeState(hwnd, s, k, 0, LVIS_SELECTED | LVIS_FOCUSED);
                if (!IsWindow(hwnd)) return;
            }
            // A parent that refuses the change through LVN_ITEMCHANGING leaves the clicked item as
            // it was; the notice below is sent anyway.
            ChangeState(hwnd, s, i, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            if (!IsWindow(hwnd)) return;
        }
    }
    // The notice follows the state changes, so its handler sees the new selection. 'code' is
    // NM_CLICK, NM_RCLICK, NM_DBLCLK or, from the keyboard, LVN_KEYDOWN.
    NMITEMACTIVATE nm{};
    nm.hdr.code = code;
    nm.iItem = i;
    nm.iSubItem = sub;
    SendNotify(hwnd, &nm.hdr);
}

// A null column or a negative index fails; an index past the end appends.
bool InsertColumn(ListViewState* s, int index, const LVCOLUMNA* col)
{
    if (!col || index < 0) return false;
    Column c;
    if ((col->mask & LVCF_TEXT) && col->pszText) c.text = col->pszText;
    if (col->mask & LVCF_WIDTH) c.width = col->cx;
    if (col->mask & LVCF_FMT) c.format = col->fmt;
    const int at = std::min<int>(index, static_cast<int>(s->columns.size()));
    // Without LVCF_SUBITEM, a column shows the sub-item of its own position. For example, with two
    // columns, index 5 gives at = 2 and sub-item 2.
    c.subItem = (col->mask & LVCF_SUBITEM) ? col->iSubItem : at;
    s->columns.insert(s->columns.begin() + at, c);
    return true;
}

void SetText(Item& item, int sub, LPCSTR text)
{
    // Negative sub-items are ignored.
    if (sub < 0) return;
    // Growing keeps 'texts' and 'callback' in step; new slots are empty and are not callbacks.
    if (static_cast<int>(item.texts.size()) <= sub) {
        item.texts.resize(sub + 1);
        item.callback.resize(sub + 1, false);
    }
    // The sentinel pointer marks the sub-item to be asked of the parent and stores no text. A null
    // text is stored as empty, not as a callback.
    item.callback[sub] = text == LPSTR_TEXTCALLBACKA;
    item.texts[sub] = text && text != LPSTR_TEXTCALLBACKA ? text : "";
}

// ---- the list view's messages, one function each ----

// The header tells its list view of a click on a column with this message.
constexpr UINT kHeaderColumnClick = WM_USER + 0x7FF2;

// The header paints from this state's columns, so a column change must repaint both windows.
void Repaint(HWND hwnd, ListViewState* s)
{
    InvalidateRect(hwnd, nullptr, TRUE);
    if (s->header) InvalidateRect(s->header, nullptr, TRUE);
}

// The header is made when first needed (the first column, or a caller
// asking for it), not with the list: a window that subclasses the list
// after its creation is told of the header's birth (WM_PARENTNOTIFY).
HWND EnsureHeader(HWND hwnd, ListViewState* s)
{
    // While CreateWindowExA runs, windows told of the header's birth may send LVM_GETHEADER. The
    // flag makes such a call return null instead of making a second header.
    if (s->header || s->makingHeader) return s->header;
    s->makingHeader = true;  // those told of its birth may ask for it before it is ours
    RECT r;
    GetClientRect(hwnd, &r);
    s->header = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | ((StyleOf(hwnd) & LVS_NOCOLUMNHEADER) ? 0u : DWORD(WS_VISIBLE)), 0, 0,
                                r.right, 20, hwnd, nullptr, nullptr, nullptr);
    s->makingHeader = false;
    // Outside report view the header is still made but stays hidden, and HeaderHeight counts it as
    // 0.
    if (s->header && (StyleOf(hwnd) & LVS_TYPEMASK) != LVS_REPORT) ShowWindow(s->header, SW_HIDE);
    PlaceHeader(hwnd, s);
    return s->header;
}

LRESULT OnPaint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    Paint(hwnd, dc);
    EndPaint(hwnd, &ps);
    return 0;
}

LRESULT OnSetExtendedStyle(HWND hwnd, ListViewState* s, WPARAM wParam, LPARAM lParam)
{
    const DWORD old = s->exStyle;
    // A zero mask means every bit. For example, exStyle GRIDLINES with wParam and lParam both
    // FULLROWSELECT gives GRIDLINES|FULLROWSELECT; the previous value is returned.
    const DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFF;
    s->exStyle = (s->exStyle & ~mask) | (static_cast<DWORD>(lParam) & mask);
    InvalidateRect(hwnd, nullptr, TRUE);
    return old;
}

LRESULT OnSetColour(HWND hwnd, COLORREF& colour, LPARAM lParam)
{
    colour = static_cast<COLORREF>(lParam);
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnSetImageList(ListViewState* s, int index, LPARAM lParam)
{
    // Only indexes 0 to 2 are stored, and only LVSIL_SMALL is drawn by Paint. This code only swaps
    // the handles; it never destroys an image list.
    if (index < 0 || index > 2) return 0;
    HIMAGELIST old = s->images[index];
    s->images[index] = reinterpret_cast<HIMAGELIST>(lParam);
    return reinterpret_cast<LRESULT>(old);
}

LRESULT OnInsertColumn(HWND hwnd, ListViewState* s, int index, const LVCOLUMNA* col)
{
    if (!InsertColumn(s, index, col)) return -1;
    // The first column inserted brings the header into being.
    EnsureHeader(hwnd, s);
    Repaint(hwnd, s);
    // Returns the position actually used, which is the requested index or the last position when
    // the index ran past the end.
    return std::min<int>(index, static_cast<int>(s->columns.size()) - 1);
}

LRESULT OnDeleteColumn(HWND hwnd, ListViewState* s, int index)
{
    // The remaining columns keep their subItem values, so they go on showing the same texts.
    if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
    s->columns.erase(s->columns.begin() + index);
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnSetColumn(HWND hwnd, ListViewState* s, int index, const LVCOLUMNA* col)
{
    if (!col || index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
    Column& c = s->columns[index];
    // A column's subItem is not changed here, even when LVCF_SUBITEM is given.
    if ((col->mask & LVCF_TEXT) && col->pszText) c.text = col->pszText;
    if (col->mask & LVCF_WIDTH) c.width = col->cx;
    if (col->mask & LVCF_FMT) c.format = col->fmt;
    Repaint(hwnd, s);
    return TRUE;
}

LRESULT OnGetColumn(ListViewState* s, int index, LVCOLUMNA* col)
{
    if (!col || index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
    const Column& c = s->columns[index];
    if ((col->mask & LVCF_TEXT) && col->pszText && col->cchTextMax > 0) {
        // Long text is cut to cchTextMax - 1 characters, and the buffer is always terminated.
        std::strncpy(col->pszText, c.text.c_str(), col->cchTextMax - 1);
        col->pszText[col->cchTextMax - 1] = 0;
    }
    if (col->mask & LVCF_WIDTH) col->cx = c.width;
    if (col->mask & LVCF_FMT) col->fmt = c.format;
    if (col->mask & LVCF_SUBITEM) col->iSubItem = c.subItem;
    return TRUE;
}

LRESULT OnSetColumnWidth(HWND hwnd, ListViewState* s, int index, LPARAM lParam)
{
    if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
    // The low word is sign-extended, so the negative LVSCW_ codes are recognised.
    int w = static_cast<short>(LOWORD(lParam));
    if (w == LVSCW_AUTOSIZE || w == LVSCW_AUTOSIZE_USEHEADER) {
        HDC dc = GetDC(hwnd);
        w = 0;
        auto widen = [&](const std::string& t) {
            SIZE size{0, 0};
            GetTextExtentPoint32A(dc, t.c_str(), static_cast<int>(t.size()), &size);
            // Each text's width plus 12 pixels of padding; the widest one wins.
            w = std::max<int>(w, size.cx + 12);
        };
        // Every item's text counts, through LVN_GETDISPINFO where it is a callback. With no items
        // and no header text, the width becomes 0.
        for (int i = 0; i < Count(hwnd, s); ++i) widen(TextOf(hwnd, s, i, s->columns[index].subItem));
        if (static_cast<short>(LOWORD(lParam)) == LVSCW_AUTOSIZE_USEHEADER) widen(s->columns[index].text);
        ReleaseDC(hwnd, dc);
    }
    s->columns[index].width = w;
    Repaint(hwnd, s);
    return TRUE;
}

LRESULT OnSetItemCount(HWND hwnd, ListViewState* s, int count)
{
    if (!OwnerData(hwnd)) {
        // For kept items this only reserves storage; the count itself does not change.
        s->items.reserve(count);
        return TRUE;
    }
    // A negative count becomes 0. Shrinking drops the states of the items beyond the new count.
    s->ownerCount = std::max(0, count);
    s->ownerStates.resize(s->ownerCount, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnInsertItem(HWND hwnd, ListViewState* s, const LVITEMA* it)
{
    // Sub-items can't be inserted and owner data has no kept items, so both fail.
    if (!it || it->iItem < 0 || it->iSubItem != 0 || OwnerData(hwnd)) return -1;
    Item item;
    if (it->mask & LVIF_TEXT) SetText(item, 0, it->pszText);
    if (it->mask & LVIF_PARAM) item.param = it->lParam;
    // The initial state is set directly, with no change notices.
    if (it->mask & LVIF_STATE) item.state = it->state & it->stateMask;
    if (it->mask & LVIF_IMAGE) item.image = it->iImage;
    // An index past the end appends.
    int at = std::min<int>(it->iItem, static_cast<int>(s->items.size()));
    const DWORD style = StyleOf(hwnd);
    // Sorted lists ignore iItem and compare first texts without regard to case. Ascending inserts
    // after equal items: with "a" and "c", a new "b" stops at "c" and lands at 1. Descending
    // inserts before the first smaller text. A callback first text sorts as empty.
    if (style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) {
        const bool down = (style & LVS_SORTDESCENDING) != 0;
        at = 0;
        while (at < static_cast<int>(s->items.size())) {
            const int cmp = strcasecmp(s->items[at].texts.empty() ? "" : s->items[at].texts[0].c_str(),
                                       item.texts.empty() ? "" : item.texts[0].c_str());
            if (down ? cmp < 0 : cmp > 0) break;
            ++at;
        }
    }
    s->items.insert(s->items.begin() + at, item);
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_INSERTITEM;
    nm.iItem = at;
    // LVN_INSERTITEM is sent once the item is in place, with its actual position.
    SendNotify(hwnd, &nm.hdr);
    InvalidateRect(hwnd, nullptr, TRUE);
    return at;
}

LRESULT OnSetItem(HWND hwnd, ListViewState* s, const LVITEMA* it)
{
    if (!it || !Valid(hwnd, s, it->iItem)) return FALSE;
    if (OwnerData(hwnd)) {
        // Owner-data items have only a state here, so the other fields are ignored.
        if (it->mask & LVIF_STATE) ChangeState(hwnd, s, it->iItem, it->state, it->stateMask);
        return TRUE;
    }
    Item& item = s->items[it->iItem];
    if (it->mask & LVIF_TEXT) SetText(item, it->iSubItem, it->pszText);
    // Param, image and state belong to the item, so they are set only through sub-item 0.
    if (it->iSubItem == 0) {
        if (it->mask & LVIF_PARAM) item.param = it->lParam;
        if (it->mask & LVIF_IMAGE) item.image = it->iImage;
        // A refusal by the parent is not reported: the call still returns TRUE.
        if (it->mask & LVIF_STATE) ChangeState(hwnd, s, it->iItem, it->state, it->stateMask);
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnGetItem(HWND hwnd, ListViewState* s, LVITEMA* it)
{
    if (!it || !Valid(hwnd, s, it->iItem)) return FALSE;
    if ((it->mask & LVIF_TEXT) && it->pszText && it->cchTextMax > 0) {
        const std::string t = TextOf(hwnd, s, it->iItem, it->iSubItem);
        std::strncpy(it->pszText, t.c_str(), it->cchTextMax - 1);
        it->pszText[it->cchTextMax - 1] = 0;
    }
    // Only the bits in stateMask are returned.
    if (it->mask & LVIF_STATE) it->state = StateRef(hwnd, s, it->iItem) & it->stateMask;
    // Owner data has no kept param or image, so those fields are left as the caller passed them.
    if (!OwnerData(hwnd)) {
        if (it->mask & LVIF_PARAM) it->lParam = s->items[it->iItem].param;
        if (it->mask & LVIF_IMAGE) it->iImage = s->items[it->iItem].image;
    }
    return TRUE;
}

LRESULT OnSetItemText(HWND hwnd, ListViewState* s, int index, const LVITEMA* it)
{
    if (!it || !Valid(hwnd, s, index) || OwnerData(hwnd)) return FALSE;
    SetText(s->items[index], it->iSubItem, it->pszText);
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnGetItemText(HWND hwnd, ListViewState* s, int index, LVITEMA* it)
{
    // Returns 0 for a bad index or buffer, the same result as an empty text.
    if (!it || !Valid(hwnd, s, index) || !it->pszText || it->cchTextMax <= 0) return 0;
    const std::string t = TextOf(hwnd, s, index, it->iSubItem);
    std::strncpy(it->pszText, t.c_str(), it->cchTextMax - 1);
    it->pszText[it->cchTextMax - 1] = 0;
    // The result is the length actually copied, which may be shorter than the text.
    return static_cast<LRESULT>(std::strlen(it->pszText));
}

LRESULT OnSetItemState(HWND hwnd, ListViewState* s, int index, const LVITEMA* it)
{
    if (!it) return FALSE;
    // An index of -1 changes every item, each with its own notices.
    if (index == -1) {
        for (int i = 0; i < Count(hwnd, s); ++i) {
            ChangeState(hwnd, s, i, it->state, it->stateMask);
            if (!IsWindow(hwnd)) return FALSE;  // closed by the parent over a notice
        }
        return TRUE;
    }
    if (!Valid(hwnd, s, index)) return FALSE;
    // Selecting one item of a single-selection list deselects the others.
    if ((StyleOf(hwnd) & LVS_SINGLESEL) && (it->stateMask & it->state & LVIS_SELECTED))
        for (int i = 0; i < Count(hwnd, s); ++i) {
            if (i != index && (StateRef(hwnd, s, i) & LVIS_SELECTED)) ChangeState(hwnd, s, i, 0, LVIS_SELECTED);
            if (!IsWindow(hwnd)) return FALSE;  // closed by the parent over a notice
        }
    // Returns FALSE when the parent refuses the change for this item.
    return ChangeState(hwnd, s, index, it->state, it->stateMask);
}

LRESULT OnGetNextItem(HWND hwnd, ListViewState* s, int after, UINT flags)
{
    // The search starts after 'after', so -1 starts at the first item and there is no wrap-around.
    // With neither flag, the next item is returned; other LVNI_ flags are ignored.
    for (int i = after + 1; i < Count(hwnd, s); ++i) {
        const UINT st = StateRef(hwnd, s, i);
        if ((flags & LVNI_SELECTED) && !(st & LVIS_SELECTED)) continue;
        if ((flags & LVNI_FOCUSED) && !(st & LVIS_FOCUSED)) continue;
        return i;
    }
    return -1;
}

LRESULT OnGetSelectedCount(HWND hwnd, ListViewState* s)
{
    int n = 0;
    for (int i = 0; i < Count(hwnd, s); ++i) n += (StateRef(hwnd, s, i) & LVIS_SELECTED) != 0;
    return n;
}

LRESULT OnDeleteItem(HWND hwnd, ListViewState* s, int index)
{
    if (!Valid(hwnd, s, index) || OwnerData(hwnd)) return FALSE;
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_DELETEITEM;
    nm.iItem = index;
    nm.lParam = s->items[index].param;
    // The notice goes out while the item is still there and carries its param.
    SendNotify(hwnd, &nm.hdr);
    // The index is checked again, since the parent's handling may have removed the item itself.
    if (!IsWindow(hwnd) || !Valid(hwnd, s, index)) return FALSE;  // the parent closed the list or took the item
    // 'top' is not adjusted here; the LayOut that follows through ListViewProc clamps it to the
    // new count.
    s->items.erase(s->items.begin() + index);
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnDeleteAllItems(HWND hwnd, ListViewState* s)
{
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_DELETEALLITEMS;
    nm.iItem = -1;
    // A single notice covers all items; no LVN_DELETEITEM goes out for each.
    SendNotify(hwnd, &nm.hdr);
    if (!IsWindow(hwnd)) return FALSE;  // closed by the parent over the notice
    s->items.clear();
    s->ownerCount = 0;
    s->ownerStates.clear();
    s->top = 0;
    s->left = 0;
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnSortItems(HWND hwnd, ListViewState* s, LPARAM context, PFNLVCOMPARE compare)
{
    if (!compare || OwnerData(hwnd)) return FALSE;
    // The comparison sees only params. The sort is stable, so items that compare equal keep their
    // order, and texts, state and image travel with each item.
    std::stable_sort(s->items.begin(), s->items.end(),
                     [&](const Item& a, const Item& b) { return compare(a.param, b.param, context) < 0; });
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnFindItem(HWND hwnd, ListViewState* s, int after, const LVFINDINFOA* find)
{
    if (!find) return -1;
    for (int i = after + 1; i < Count(hwnd, s); ++i) {
        // An LVFI_PARAM match is checked first; owner-data items never match by param.
        if ((find->flags & LVFI_PARAM) && !OwnerData(hwnd) && s->items[i].param == find->lParam) return i;
        if ((find->flags & (LVFI_STRING | LVFI_PARTIAL)) && find->psz) {
            const std::string t = TextOf(hwnd, s, i, 0);
            // LVFI_PARTIAL matches a prefix as long as psz; otherwise the whole text must match.
            // Both are case-insensitive and look only at sub-item 0.
            const size_t n = (find->flags & LVFI_PARTIAL) ? std::strlen(find->psz) : std::string::npos;
            if (n == std::string::npos ? strcasecmp(t.c_str(), find->psz) == 0 : strncasecmp(t.c_str(), find->psz, n) == 0)
                return i;
        }
    }
    return -1;
}

LRESULT OnGetItemRect(HWND hwnd, ListViewState* s, int index, RECT* rect)
{
    if (!rect || !Valid(hwnd, s, index)) return FALSE;
    const int h = RowHeight(hwnd, s);
    const int y = HeaderHeight(hwnd, s) + (index - s->top) * h;
    const int first = s->columns.empty() ? RowWidth(hwnd, s) : s->columns[0].width;
    // On entry rect->left carries the LVIR_ code: LABEL and ICON give the first column's width,
    // anything else the whole row. Rows scrolled out get rectangles outside the client area; for
    // example index 3, top 5, 16-pixel rows and a 20-pixel header give y = 20 - 32 = -12.
    const int right = rect->left == LVIR_LABEL || rect->left == LVIR_ICON ? first : RowWidth(hwnd, s);
    *rect = RECT{-s->left, y, right - s->left, y + h};
    return TRUE;
}

LRESULT OnGetCountPerPage(HWND hwnd, ListViewState* s) { return PageRows(hwnd, s); }

LRESULT OnEnsureVisible(HWND hwnd, ListViewState* s, int index)
{
    if (!Valid(hwnd, s, index)) return FALSE;
    const int page = PageRows(hwnd, s);
    int top = s->top;
    // The fewest rows are scrolled: with top 10 and page 5, index 17 makes the top 13 and index 8
    // makes it 8.
    if (index < top) top = index;
    else if (index >= top + page) top = index - page + 1;
    ScrollTo(hwnd, s, top, s->left);
    return TRUE;
}

// LVM_SCROLL: by pixels; up and down in whole rows, the nearest to them.
LRESULT OnScroll(HWND hwnd, ListViewState* s, int dx, int dy)
{
    const int h = RowHeight(hwnd, s);
    // dy is rounded to the nearest whole row: with 16-pixel rows, dy 24 gives (24 + 8) / 16 = 2
    // rows and dy -7 gives -15 / 16 = 0.
    const int rows = (dy + (dy < 0 ? -h / 2 : h / 2)) / h;
    ScrollTo(hwnd, s, s->top + rows, s->left + dx);
    return TRUE;
}

// A scroll bar's request: rows up and down, pixels sideways.
LRESULT OnScrollBar(HWND hwnd, ListViewState* s, UINT msg, WPARAM wParam)
{
    const bool vertical = msg == WM_VSCROLL;
    RECT r;
    GetClientRect(hwnd, &r);
    const int at = vertical ? s->top : s->left;
    // A line is one row, or 16 pixels sideways; a page is the rows shown, or the client's width.
    const int line = vertical ? 1 : 16;
    const int page = vertical ? PageRows(hwnd, s) : std::max<int>(1, r.right);
    int to = at;
    switch (LOWORD(wParam)) {
    case SB_LINEUP: to = at - line; break;
    case SB_LINEDOWN: to = at + line; break;
    case SB_PAGEUP: to = at - page; break;
    case SB_PAGEDOWN: to = at + page; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: to = ThumbPosition(hwnd, vertical ? SB_VERT : SB_HORZ, wParam); break;
    case SB_TOP: to = 0; break;
    // SB_BOTTOM aims past the end, and ScrollTo clamps it to the last full page.
    case SB_BOTTOM: to = vertical ? Count(hwnd, s) : RowWidth(hwnd, s); break;
    default: return 0;
    }
    ScrollTo(hwnd, s, vertical ? to : s->top, vertical ? s->left : to);
    return 0;
}

// Three rows a notch of the wheel, up for a turn away from the user.
LRESULT OnMouseWheel(HWND hwnd, ListViewState* s, WPARAM wParam)
{
    // One notch of +120 gives top - 3, and -240 gives top + 6. A half-notch of 60 gives 180 / 120
    // = 1 row.
    ScrollTo(hwnd, s, s->top - 3 * static_cast<short>(HIWORD(wParam)) / WHEEL_DELTA, s->left);
    return 0;
}

LRESULT OnHitTest(HWND hwnd, ListViewState* s, LVHITTESTINFO* hit)
{
    if (!hit) return -1;
    hit->iItem = HitTest(hwnd, s, hit->pt, &hit->iSubItem);
    // Only LVHT_NOWHERE or LVHT_ONITEM is reported; a point right of the last column counts as
    // nowhere.
    hit->flags = hit->iItem < 0 ? LVHT_NOWHERE : LVHT_ONITEM;
    return hit->iItem;
}

// A left or right click, or a double click, on the list.
LRESULT OnButtonDown(HWND hwnd, ListViewState* s, UINT msg, LPARAM lParam)
{
    SetFocus(hwnd);
    if (!IsWindow(hwnd)) return 0;  // closed by the parent as the focus came
    const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    int sub = 0;
    const int i = HitTest(hwnd, s, pt, &sub);
    // A double click selects the row like a click, then reports NM_DBLCLK. A click on no row
    // leaves the selection as it was.
    ClickItem(hwnd, s, i, sub, msg == WM_LBUTTONDOWN ? NM_CLICK : msg == WM_RBUTTONDOWN ? NM_RCLICK : NM_DBLCLK);
    return 0;
}

// The arrows, Page Up and Down, Home and End move the selection and keep
// it in view; left and right scroll the columns.
LRESULT OnKeyDown(HWND hwnd, ListViewState* s, WPARAM key)
{
    if (key == VK_LEFT || key == VK_RIGHT) {
        ScrollTo(hwnd, s, s->top, s->left + (key == VK_LEFT ? -16 : 16));
        return 0;
    }
    // The focused item is found through the message, so a window that subclasses the list sees the
    // query. With no focused item this gives -1, and Down then goes to item 0.
    const int focus = static_cast<int>(SendMessageA(hwnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    const int page = PageRows(hwnd, s), last = Count(hwnd, s) - 1;
    int next = focus;
    switch (key) {
    case VK_DOWN: next = focus + 1; break;
    case VK_UP: next = focus - 1; break;
    case VK_HOME: next = 0; break;
    case VK_END: next = last; break;
    // A page key goes to the page's last (or first) row, and a page on
    // from there.
    case VK_NEXT: next = focus == s->top + page - 1 ? focus + page : s->top + page - 1; break;
    // Page Up mirrors Page Down: with top 10 and page 5, focus 12 goes to 10 and focus 10 goes to
    // 5. Page Down with focus 12 goes to 14, and from 14 to 19.
    case VK_PRIOR: next = focus == s->top ? focus - page : s->top; break;
    default: return 0;
    }
    // The target is clamped to the list, so Up from item 0 or Down from the last item leaves the
    // selection unchanged.
    next = std::clamp(next, 0, last);
    if (next != focus && Valid(hwnd, s, next)) {
        // The move acts as a click on column 0, so it selects even without full-row select, with
        // LVN_KEYDOWN as the notice code.
        ClickItem(hwnd, s, next, 0, LVN_KEYDOWN);
        if (IsWindow(hwnd)) SendMessageA(hwnd, LVM_ENSUREVISIBLE, next, FALSE);
    }
    return 0;
}

// The focus came or went.
LRESULT OnFocus(HWND hwnd, UINT msg)
{
    // Selection colours depend on the focus, so the whole list repaints.
    InvalidateRect(hwnd, nullptr, TRUE);
    NMHDR nm{nullptr, 0, msg == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS};
    SendNotify(hwnd, &nm);
    return 0;
}

// A script chooses an item: it is clicked where the user would click it.
LRESULT OnScriptChoose(HWND hwnd, ListViewState* s, int index)
{
    if (!Valid(hwnd, s, index)) return FALSE;
    // The row is scrolled into view first, so the synthetic click below lands on it.
    SendMessageA(hwnd, LVM_ENSUREVISIBLE, index, FALSE);
    // Without full-row select the label must be in view to be clicked.
    if (!(s->exStyle & LVS_EX_FULLROWSELECT)) ScrollTo(hwnd, s, s->top, 0);
    // The press goes 2 pixels into column 0 and 1 pixel into the row, so HitTest maps it to this
    // item and column 0.
    const int y = HeaderHeight(hwnd, s) + (index - s->top) * RowHeight(hwnd, s) + 1;
    SendMessageA(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, y));
    SendMessageA(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(2, y));
    // Returns whether the item ended up selected; the parent may have refused the change.
    if (!IsWindow(hwnd) || !Valid(hwnd, s, index)) return FALSE;  // the parent closed or emptied it
    return (StateRef(hwnd, s, index) & LVIS_SELECTED) != 0;
}

LRESULT OnColumnClick(HWND hwnd, int column)
{
    // With LVS_NOSORTHEADER, header clicks produce no LVN_COLUMNCLICK.
    if (StyleOf(hwnd) & LVS_NOSORTHEADER) return 0;
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_COLUMNCLICK;
    nm.iItem = -1;
    nm.iSubItem = column;
    SendNotify(hwnd, &nm.hdr);
    return 0;
}

// The messages after which the rows may overflow the client area anew.
bool ChangesLayout(UINT msg)
{
    // These messages can change the row count, the column widths, the font or the size; for each
    // of them ListViewProc lays out the scroll bars again once the handler returns.
    switch (msg) {
    case WM_SIZE:
    case WM_SETFONT:
    case LVM_INSERTCOLUMNA:
    case LVM_DELETECOLUMN:
    case LVM_SETCOLUMNA:
    case LVM_SETCOLUMNWIDTH:
    case LVM_SETITEMCOUNT:
    case LVM_INSERTITEMA:
    case LVM_DELETEITEM:
    case LVM_DELETEALLITEMS: return true;
    default: return false;
    }
}

// Declared here because ListViewProc calls it before its definition.
LRESULT ListViewMessage(HWND hwnd, ListViewState* s, UINT msg, WPARAM wParam, LPARAM lParam);

LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<ListViewState>(hwnd);
    if (!s) return 0;
    const LRESULT result = ListViewMessage(hwnd, s, msg, wParam, lParam);
    // The parent may have closed the list over a notice the message sent.
    if (ChangesLayout(msg) && IsWindow(hwnd)) LayOut(hwnd, s);
    return result;
}

LRESULT ListViewMessage(HWND hwnd, ListViewState* s, UINT msg, WPARAM wParam, LPARAM lParam)
{
    const int index = static_cast<int>(wParam);
    switch (msg) {
    // Nothing to do here; the layout follows in ListViewProc.
    case WM_SIZE: return 0;  // laid out again after this
    case WM_SETFONT: {
        // Rows hold the new font's line, whenever the font comes (laid out
        // again after this); an owner-drawn list keeps its owner's height.
        const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        // The row height is measured again from the new font on next use. An owner-drawn list
        // keeps the height its owner gave.
        if (!(StyleOf(hwnd) & LVS_OWNERDRAWFIXED)) s->rowHeight = 0;
        if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case WM_HSCROLL:
    case WM_VSCROLL: return OnScrollBar(hwnd, s, msg, wParam);
    case WM_MOUSEWHEEL: return OnMouseWheel(hwnd, s, wParam);
    case LVM_SCROLL: return OnScroll(hwnd, s, static_cast<int>(wParam), static_cast<int>(lParam));
    case WM_PAINT: return OnPaint(hwnd);
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: return OnSetExtendedStyle(hwnd, s, wParam, lParam);
    case LVM_GETEXTENDEDLISTVIEWSTYLE: return s->exStyle;
    case LVM_SETBKCOLOR: return OnSetColour(hwnd, s->background, lParam);
    case LVM_GETBKCOLOR: return s->background;
    case LVM_SETTEXTCOLOR: return OnSetColour(hwnd, s->text, lParam);
    case LVM_GETTEXTCOLOR: return s->text;
    // The text background colour is stored and returned but does not repaint the list.
    case LVM_SETTEXTBKCOLOR: s->textBackground = static_cast<COLORREF>(lParam); return TRUE;
    case LVM_GETTEXTBKCOLOR: return s->textBackground;
    case LVM_SETIMAGELIST: return OnSetImageList(s, index, lParam);
    case LVM_GETIMAGELIST: return index >= 0 && index <= 2 ? reinterpret_cast<LRESULT>(s->images[index]) : 0;
    case LVM_INSERTCOLUMNA: return OnInsertColumn(hwnd, s, index, reinterpret_cast<const LVCOLUMNA*>(lParam));
    case LVM_DELETECOLUMN: return OnDeleteColumn(hwnd, s, index);
    case LVM_GETCOLUMNA: return OnGetColumn(s, index, reinterpret_cast<LVCOLUMNA*>(lParam));
    case LVM_SETCOLUMNA: return OnSetColumn(hwnd, s, index, reinterpret_cast<const LVCOLUMNA*>(lParam));
    case LVM_GETCOLUMNWIDTH: return index >= 0 && index < static_cast<int>(s->columns.size()) ? s->columns[index].width : 0;
    case LVM_SETCOLUMNWIDTH: return OnSetColumnWidth(hwnd, s, index, lParam);
    case LVM_GETHEADER: return reinterpret_cast<LRESULT>(EnsureHeader(hwnd, s));
    case LVM_GETITEMCOUNT: return Count(hwnd, s);
    case LVM_SETITEMCOUNT: return OnSetItemCount(hwnd, s, index);
    case LVM_INSERTITEMA: return OnInsertItem(hwnd, s, reinterpret_cast<const LVITEMA*>(lParam));
    case LVM_SETITEMA: return OnSetItem(hwnd, s, reinterpret_cast<const LVITEMA*>(lParam));
    case LVM_GETITEMA: return OnGetItem(hwnd, s, reinterpret_cast<LVITEMA*>(lParam));
    case LVM_SETITEMTEXTA: return OnSetItemText(hwnd, s, index, reinterpret_cast<const LVITEMA*>(lParam));
    case LVM_GETITEMTEXTA: return OnGetItemText(hwnd, s, index, reinterpret_cast<LVITEMA*>(lParam));
    case LVM_SETITEMSTATE: return OnSetItemState(hwnd, s, index, reinterpret_cast<const LVITEMA*>(lParam));
    // lParam is the mask of state bits wanted; an invalid index gives 0.
    case LVM_GETITEMSTATE: return Valid(hwnd, s, index) ? StateRef(hwnd, s, index) & static_cast<UINT>(lParam) : 0;
    // Only the low word of lParam carries the LVNI_ flags.
    case LVM_GETNEXTITEM: return OnGetNextItem(hwnd, s, index, LOWORD(lParam));
    case LVM_GETSELECTEDCOUNT: return OnGetSelectedCount(hwnd, s);
    case LVM_DELETEITEM: return OnDeleteItem(hwnd, s, index);
    case LVM_DELETEALLITEMS: return OnDeleteAllItems(hwnd, s);
    // wParam is passed to the comparison as its context; lParam is the comparison itself.
    case LVM_SORTITEMS: return OnSortItems(hwnd, s, static_cast<LPARAM>(wParam), reinterpret_cast<PFNLVCOMPARE>(lParam));
    case LVM_FINDITEMA: return OnFindItem(hwnd, s, index, reinterpret_cast<const LVFINDINFOA*>(lParam));
    case LVM_GETITEMRECT: return OnGetItemRect(hwnd, s, index, reinterpret_cast<RECT*>(lParam));
    case LVM_GETTOPINDEX: return s->top;
    case LVM_GETCOUNTPERPAGE: return OnGetCountPerPage(hwnd, s);
    case LVM_ENSUREVISIBLE: return OnEnsureVisible(hwnd, s, index);
    case LVM_REDRAWITEMS: InvalidateRect(hwnd, nullptr, TRUE); return TRUE;
    case LVM_HITTEST: return OnHitTest(hwnd, s, reinterpret_cast<LVHITTESTINFO*>(lParam));
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: return OnButtonDown(hwnd, s, msg, lParam);
    case WM_KEYDOWN: return OnKeyDown(hwnd, s, wParam);
    case WM_SETFOCUS:
    case WM_KILLFOCUS: return OnFocus(hwnd, msg);
    case kScriptChoose: return OnScriptChoose(hwnd, s, index);
    case kHeaderColumnClick: return OnColumnClick(hwnd, index);
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

// The header draws its list view's columns and passes clicks on to it.
LRESULT CALLBACK HeaderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The header keeps no columns of its own; they live in its parent list view's state.
    HWND list = GetParent(hwnd);
    auto* s = list ? StateOf<ListViewState>(list) : nullptr;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
        SetBkMode(dc, TRANSPARENT);
        int x = 0;
        // Without a list view state, only the button-face background is painted.
        for (const Column& c : s ? s->columns : std::vector<Column>{}) {
            RECT cell{x, 0, x + c.width, r.bottom};
            DrawEdge(dc, &cell, EDGE_RAISED, BF_RECT);
            RECT inner = cell;
            InflateRect(&inner, -4, 0);
            const int fmt = c.format & 3;
            DrawTextA(dc, c.text.c_str(), -1, &inner,
                      DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS |
                          (fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT));
            x += c.width;
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Without a list view state there are no items, so -1 is returned.
    case HDM_GETITEMCOUNT: return s ? static_cast<LRESULT>(s->columns.size()) : -1;
    case HDM_GETITEMA:
    case HDM_SETITEMA: {
        // The header's items are its list's columns.
        auto* item = reinterpret_cast<HDITEMA*>(lParam);
        if (!s || !item || wParam >= s->columns.size()) return FALSE;
        Column& c = s->columns[wParam];
        if (msg == HDM_SETITEMA) {
            if (item->mask & HDI_WIDTH) c.width = item->cxy;
            if ((item->mask & HDI_TEXT) && item->pszText) c.text = item->pszText;
            // Only the justification bits of the format are kept.
            if (item->mask & HDI_FORMAT) c.format = item->fmt & 3;
            InvalidateRect(hwnd, nullptr, TRUE);
            InvalidateRect(list, nullptr, TRUE);
            // Header messages don't pass through ListViewProc, so the list is laid out again
            // directly after a width may have changed.
            LayOut(list, s);
            return TRUE;
        }
        if (item->mask & HDI_WIDTH) item->cxy = c.width;
        if ((item->mask & HDI_TEXT) && item->pszText && item->cchTextMax > 0) {
            std::strncpy(item->pszText, c.text.c_str(), item->cchTextMax - 1);
            item->pszText[item->cchTextMax - 1] = 0;
        }
        // HDF_STRING is always reported along with the justification bits.
        if (item->mask & HDI_FORMAT) item->fmt = (c.format & 3) | HDF_STRING;
        return TRUE;
    }
    case HDM_GETITEMRECT: {
        auto* rect = reinterpret_cast<RECT*>(lParam);
        if (!s || !rect || wParam >= s->columns.size()) return FALSE;
        RECT client;
        GetClientRect(hwnd, &client);
        int x = 0;
        // The rectangle is in the header's own coordinates: the sum of the widths of the columns
        // before it, unaffected by the sideways scroll, since the header itself is shifted.
        for (size_t c = 0; c < wParam; ++c) x += s->columns[c].width;
        *rect = RECT{x, 0, x + s->columns[wParam].width, client.bottom};
        return TRUE;
    }
    case WM_LBUTTONDOWN: {
        if (!s) return 0;
        int x = 0;
        for (size_t c = 0; c < s->columns.size(); ++c) {
            // The header is shifted with the rows, so its x matches the column offsets directly.
            // Clicks right of the last column are ignored.
            if (GET_X_LPARAM(lParam) >= x && GET_X_LPARAM(lParam) < x + s->columns[c].width) {
                SendMessageA(list, kHeaderColumnClick, c, 0);
                break;
            }
            x += s->columns[c].width;
        }
        return 0;
    }
    case kScriptChoose: {
        // A script clicks a column by its position, just as a mouse click on it would.
        if (!s || wParam >= s->columns.size()) return FALSE;
        SendMessageA(list, kHeaderColumnClick, wParam, 0);
        return TRUE;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

void RegisterListViewClasses()
{
    // CS_DBLCLKS makes a second click arrive as WM_LBUTTONDBLCLK, which OnButtonDown reports as
    // NM_DBLCLK.
    RegisterSystemClass(WC_LISTVIEWA, ListViewProc, CS_DBLCLKS, 0, nullptr);
    RegisterSystemClass(WC_HEADERA, HeaderProc, CS_DBLCLKS, 0, nullptr);
}

}  // namespace user
