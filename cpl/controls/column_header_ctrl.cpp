/*
 * Subclasses a list's header control so the user can show, hide and reorder columns. A right click
 * opens a menu of checked column names plus a Columns... entry, and a left drag moves a column
 * while a focus-rectangle marker follows the pointer. Every reorder is asked of the owning list
 * through kMayMove and kMove, so the list decides what may move and performs the move itself. The
 * Columns dialog shows the same names with check boxes and Move Up and Move Down buttons, and
 * calls back into the header for each change. AttachToList or AttachHeader must run first to set
 * the owner.
 */
#include "column_header_ctrl.h"

#include <algorithm>
#include <cstring>

#include "cpl/applet_strings.h"
#include "platform/win32/muldiv.h"

namespace {

// The column menu lists at most this many columns; their commands run upward from
// kFirstColumnCommand.
constexpr int kMaxMenuColumns = 100;
// The list box shows this many lines at the template's height; OnInitDialog grows the dialog when
// there are more columns.
constexpr int kVisibleLines = 5;

// Dialog-unit layout: an owner-drawn, checkable list of column names with three buttons to its
// right.
const DLGITEM kColumnsItems[] = {
    {"ListBox", "", CColumnsDlg::kList,
     WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_EXTENDEDSEL | LBS_NOTIFY, 7, 7,
     120, 60, 0},
    {"Button", "&Close", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 134, 7, 50, 14, 0},
    {"Button", "Move &Up", CColumnsDlg::kMoveUp, WS_TABSTOP | BS_PUSHBUTTON, 134, 27, 50, 14, 0},
    {"Button", "Move &Down", CColumnsDlg::kMoveDown, WS_TABSTOP | BS_PUSHBUTTON, 134, 45, 50, 14, 0},
};
const DLGTEMPLATEA kColumnsTemplate = {CColumnsDlg::IDD,
                                       "Columns",
                                       DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                       0,
                                       0,
                                       191,
                                       74,
                                       kColumnsItems,
                                       int(sizeof kColumnsItems / sizeof kColumnsItems[0]),
                                       0,
                                       nullptr};

// Menu 122: its first popup "COLS" holds "&Columns..." and a separator.
void RegisterColumnsMenu()
{
    // The menu is built and registered with the applet module once, on the first call.
    static const bool registered = [] {
        HMENU bar = CreateMenu();
        HMENU cols = CreatePopupMenu();
        AppendMenuA(cols, MF_STRING, CColumnHeaderCtrl::kColumnsCommand, "&Columns...");
        AppendMenuA(cols, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(cols), "COLS");
        RegisterMenuResource(AppletModule(), CColumnHeaderCtrl::kMenuId, bar);
        return true;
    }();
    (void)registered;
}

// Tells a list-view owner, whose cell texts can be measured and whose column widths can be set,
// from any other owner.
bool IsListControl(HWND hwnd)
{
    char cls[32] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    return std::string(cls) == "SysListView32";
}

}  // namespace

BOOL CColumnHeaderCtrl::AttachToList(HWND list)
{
    // The list-view is asked for its own header, which is then subclassed. A list without a header
    // gives FALSE.
    return AttachHeader(reinterpret_cast<HWND>(::SendMessageA(list, LVM_GETHEADER, 0, 0)), list);
}

BOOL CColumnHeaderCtrl::AttachHeader(HWND header, HWND list)
{
    // When the header is missing or cannot be subclassed, the function returns FALSE and owner_
    // keeps its old value.
    if (!header || !SubclassWindow(header)) return FALSE;
    owner_ = list;
    return TRUE;
}

int CColumnHeaderCtrl::ColumnCount() const { return int(SendMessage(HDM_GETITEMCOUNT)); }

int CColumnHeaderCtrl::ColumnWidth(int index) const
{
    HDITEMA item{};
    item.mask = HDI_WIDTH;
    // A failed query gives a width of 0.
    return SendMessage(HDM_GETITEMA, WPARAM(index), reinterpret_cast<LPARAM>(&item)) ? item.cxy : 0;
}

std::string CColumnHeaderCtrl::ColumnText(int index) const
{
    // A 513-byte buffer with cchTextMax 512 keeps a terminating zero even for a full-length text.
    // A failed query returns the empty buffer.
    char text[513] = {};
    HDITEMA item{};
    item.mask = HDI_TEXT;
    item.pszText = text;
    item.cchTextMax = 512;
    SendMessage(HDM_GETITEMA, WPARAM(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

// Mode -1 toggles, 0 hides and any other value shows. An index out of range, or a column already
// in the requested state, is left alone. Hiding sets the width to 0. Showing sizes a list-view
// column to its widest cell text plus kShownPadding, and gives other owners kWidthOfOthers.
void CColumnHeaderCtrl::SetColumnVisible(int index, int mode)
{
    if (index < 0 || index >= ColumnCount()) return;
    const bool visible = IsColumnVisible(index);
    const bool show = mode == -1 ? !visible : mode != 0;
    if (show == visible) return;
    int width = 0;
    if (show) {
        if (IsListControl(owner_)) {
            // The widest text of the column over all rows, as the list measures it.
            const int rows = int(::SendMessageA(owner_, LVM_GETITEMCOUNT, 0, 0));
            // The list's font is selected so the measured extents match the list's drawing. It is
            // restored before the DC is released.
            HDC dc = ::GetDC(owner_);
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageA(owner_, WM_GETFONT, 0, 0)));
            for (int row = 0; row < rows; ++row) {
                char text[513] = {};
                LVITEMA item{};
                item.iSubItem = index;
                item.pszText = text;
                item.cchTextMax = 512;
                ::SendMessageA(owner_, LVM_GETITEMTEXTA, WPARAM(row), reinterpret_cast<LPARAM>(&item));
                SIZE size{};
                GetTextExtentPoint32A(dc, text, int(strlen(text)), &size);
                width = std::max(width, int(size.cx));
            }
            SelectObject(dc, old);
            ::ReleaseDC(owner_, dc);
            width += kShownPadding;
        } else {
            width = kWidthOfOthers;
        }
    }
    HDITEMA item{};
    item.mask = HDI_WIDTH;
    item.cxy = width;
    SendMessage(HDM_SETITEMA, WPARAM(index), reinterpret_cast<LPARAM>(&item));
    // The list-view is given the same width so its own column matches the header.
    if (IsListControl(owner_)) ::SendMessageA(owner_, LVM_SETCOLUMNWIDTH, WPARAM(index), width);
}

// The owner's kMayMove answer decides the result. With checkOnly nothing moves; otherwise kMove
// asks the owner to move the column. Equal positions or a missing owner give FALSE.
BOOL CColumnHeaderCtrl::MoveColumn(int to, int from, BOOL checkOnly)
{
    if (to == from || !owner_) return FALSE;
    if (!::SendMessageA(owner_, kMayMove, WPARAM(to), LPARAM(from))) return FALSE;
    if (!checkOnly) ::SendMessageA(owner_, kMove, WPARAM(to), LPARAM(from));
    return TRUE;
}

// The owner gets kColumnsDialog with wParam 1 before the dialog and 0 after it, and lParam 1 if
// the dialog changed anything.
INT_PTR CColumnHeaderCtrl::ShowColumnsDialog()
{
    ::SendMessageA(owner_, kColumnsDialog, 1, 0);
    CColumnsDlg dialog(*this);
    const INT_PTR result = dialog.DoModal();
    ::SendMessageA(owner_, kColumnsDialog, 0, dialog.Changed() ? 1 : 0);
    return result;
}

HMENU CColumnHeaderCtrl::BuildColumnMenu() const
{
    RegisterColumnsMenu();
    // The menu is loaded from resource kMenuId on every call. A missing bar or popup gives null,
    // and any bar that was loaded is destroyed.
    HMENU bar = LoadMenuA(AppletModule(), MAKEINTRESOURCEA(kMenuId));
    HMENU popup = bar ? GetSubMenu(bar, 0) : nullptr;
    if (!popup) {
        if (bar) DestroyMenu(bar);
        return nullptr;
    }
    // The popup outlives its bar.
    RemoveMenu(bar, 0, MF_BYPOSITION);
    DestroyMenu(bar);
    // If the popup's first item has an id of 0 or below, as with the -1 that GetMenuItemID gives
    // for a submenu, each name is inserted at its column's position ahead of the existing items.
    // Otherwise the names are appended after them.
    const bool fromTop = int(GetMenuItemID(popup, 0)) <= 0;
    const int columns = std::min(ColumnCount(), kMaxMenuColumns);
    for (int i = 0; i < columns; ++i) {
        // Each item is checked when its column is visible. Its command is kFirstColumnCommand plus
        // the column index, which the handlers map back to the index.
        const UINT flags = MF_STRING | (IsColumnVisible(i) ? MF_CHECKED : MF_UNCHECKED);
        const std::string text = ColumnText(i);
        if (fromTop)
            InsertMenuA(popup, UINT(i), flags | MF_BYPOSITION, kFirstColumnCommand + UINT(i), text.c_str());
        else
            AppendMenuA(popup, flags, kFirstColumnCommand + UINT(i), text.c_str());
    }
    return popup;
}

HWND CColumnHeaderCtrl::MenuOwner() const
{
    // Climbs to the first ancestor without WS_CHILD, which owns the menu when m_useFrame is set.
    // With no parent, the header itself is the owner.
    HWND owner = ::GetParent(m_hWnd);
    while (owner && (GetWindowLongA(owner, GWL_STYLE) & WS_CHILD)) owner = ::GetParent(owner);
    return owner ? owner : m_hWnd;
}

void CColumnHeaderCtrl::OnContextMenu(POINT at)
{
    HMENU popup = BuildColumnMenu();
    if (!popup) return;
    if (m_useFrame) ::SetFocus(m_hWnd);
    ::ClientToScreen(m_hWnd, &at);
    // The point is first converted to screen coordinates, as TrackPopupMenu expects. TPM_RETURNCMD
    // with TPM_NONOTIFY returns the chosen command instead of sending WM_COMMAND, so the choice is
    // handled here; 0 means nothing was chosen.
    const UINT command = UINT(TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0,
                                            m_useFrame ? MenuOwner() : m_hWnd, nullptr));
    DestroyMenu(popup);
    if (command == kColumnsCommand) {
        ShowColumnsDialog();
    } else if (command >= kFirstColumnCommand && command <= kLastColumnCommand) {
        ::SetFocus(owner_);
        SetColumnVisible(int(command - kFirstColumnCommand), -1);
    }
}

// These are running sums of the widths. For example, widths 50, 80 and 0 give edges 50, 130 and
// 130, so a hidden column repeats the previous edge.
std::vector<int> CColumnHeaderCtrl::RightEdges() const
{
    std::vector<int> edges;
    int x = 0;
    for (int i = 0; i < ColumnCount(); ++i) edges.push_back(x += ColumnWidth(i));
    return edges;
}

// An empty header gives -1, x left of the header gives 0, and x at or past the last edge gives the
// last column. Otherwise the column under x is used, moved one step back toward the dragged column
// until x crosses that column's middle. For example, with edges 50, 130 and 200 and column 0
// dragged, the middle of column 1 is 90, so x 100 gives 1 and x 70 gives 0.
int CColumnHeaderCtrl::DropIndex(int x, int dragged) const
{
    const std::vector<int> edges = RightEdges();
    if (edges.empty()) return -1;
    if (x < 0) return 0;
    if (x >= edges.back()) return int(edges.size()) - 1;
    int column = 0;
    while (edges[size_t(column)] <= x) ++column;
    const int left = column ? edges[size_t(column - 1)] : 0;
    const int middle = (left + edges[size_t(column)]) / 2;
    if (column < dragged && x > middle) ++column;
    if (column > dragged && x < middle) --column;
    return column;
}

void CColumnHeaderCtrl::EraseMarker()
{
    // DrawFocusRect inverts the pixels it draws, so drawing the same rectangle again removes it.
    // An empty marker_ means nothing is drawn on screen.
    if (IsRectEmpty(&marker_)) return;
    HDC dc = ::GetDC(m_hWnd);
    DrawFocusRect(dc, &marker_);
    ::ReleaseDC(m_hWnd, dc);
    SetRectEmpty(&marker_);
}

void CColumnHeaderCtrl::DrawMarker(int x)
{
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    const int width = ColumnWidth(dragColumn_);
    // The marker is the dragged column's width centred on the pointer, running from one pixel
    // below the top to three above the bottom. For example, width 80 at x 200 spans 160 to 240.
    marker_ = RECT{x - width / 2, client.top + 1, x - width / 2 + width, client.bottom - 3};
    HDC dc = ::GetDC(m_hWnd);
    DrawFocusRect(dc, &marker_);
    ::ReleaseDC(m_hWnd, dc);
}

LRESULT CColumnHeaderCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The low word is sign-extended, so a pointer left of the header gives a negative x, which
    // DropIndex maps to column 0.
    const int x = short(LOWORD(lParam));
    switch (msg) {
    case WM_RBUTTONUP:
        OnContextMenu(POINT{x, short(HIWORD(lParam))});
        return 0;
    case WM_LBUTTONDOWN: {
        // A press during a drag goes to the default handler.
        if (dragColumn_ >= 0) break;
        const std::vector<int> edges = RightEdges();
        // Not on a divider: a few pixels either side of a right edge.
        for (int edge : edges)
            if (x >= edge - 3 && x <= edge + 3) return CWnd::WindowProc(msg, wParam, lParam);
        int column = 0;
        while (column < int(edges.size()) && edges[size_t(column)] <= x) ++column;
        // A target of -1 with checkOnly asks the owner whether this column may be dragged at all.
        // If it may, the mouse is captured so the moves and the release arrive here even outside
        // the header. A press past the last edge, or on a column the owner refuses, goes to the
        // default handler.
        if (column < int(edges.size()) && MoveColumn(-1, column, TRUE)) {
            dragColumn_ = column;
            SetRectEmpty(&marker_);
            ::SetCapture(m_hWnd);
            return 0;
        }
        break;
    }
    case WM_MOUSEMOVE:
        if (dragColumn_ < 0) break;
        EraseMarker();
        // The marker is redrawn only while the owner accepts the current drop place, so a refused
        // place shows no marker.
        if (MoveColumn(DropIndex(x, dragColumn_), dragColumn_, TRUE)) DrawMarker(x);
        return 0;
    case WM_LBUTTONUP: {
        if (dragColumn_ < 0) break;
        EraseMarker();
        // The drop place is computed before dragColumn_ is reset. MoveColumn asks kMayMove again,
        // so a refused or unchanged place moves nothing.
        const int drop = DropIndex(x, dragColumn_);
        const int dragged = dragColumn_;
        dragColumn_ = -1;
        ::ReleaseCapture();
        if (drop >= 0) MoveColumn(drop, dragged, FALSE);
        return 0;
    }
    case WM_PAINT: {
        // The marker is kept over the repaint.
        const RECT kept = marker_;
        EraseMarker();
        // The marker is inverted off before the default paint and on again after it, so the
        // repainted header shows it exactly once.
        const LRESULT result = CWnd::WindowProc(msg, wParam, lParam);
        if (!IsRectEmpty(&kept)) {
            marker_ = kept;
            HDC dc = ::GetDC(m_hWnd);
            DrawFocusRect(dc, &marker_);
            ::ReleaseDC(m_hWnd, dc);
        }
        return result;
    }
    case WM_COMMAND: {
        // Menu commands sent to the header are handled as in OnContextMenu.
        const UINT command = LOWORD(wParam);
        if (command == kColumnsCommand) {
            ShowColumnsDialog();
            return 0;
        }
        if (command >= kFirstColumnCommand && command <= kLastColumnCommand) {
            SetColumnVisible(int(command - kFirstColumnCommand), -1);
            return 0;
        }
        break;
    }
    default: break;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
}

// ---- "Columns" ----

CColumnsDlg::CColumnsDlg(CColumnHeaderCtrl& header) : header_(header)
{
    // The template is registered with the applet module under IDD before DoModal loads it. The
    // parent is the window returned by header.Owner().
    m_nIDTemplate = IDD;
    m_pParentWnd = CWnd::FromHandle(header.Owner());
    RegisterAppletDialog(&kColumnsTemplate);
    // A check change shows or hides columns at once; a selection change only updates the buttons.
    OnCommandRoute(kList, CLBN_CHKCHANGE, [this] { OnCheckChange(); });
    OnCommandRoute(kList, LBN_SELCHANGE, [this] { UpdateButtons(); });
    OnCommandRoute(kMoveUp, BN_CLICKED, [this] { OnMove(-1); });
    OnCommandRoute(kMoveDown, BN_CLICKED, [this] { OnMove(1); });
}

BOOL CColumnsDlg::OnInitDialog()
{
    CDlg::OnInitDialog();
    lines_.SubclassDlgItem(kList, this);
    const int columns = header_.ColumnCount();
    for (int i = 0; i < columns; ++i) {
        lines_.AddString(header_.ColumnText(i).c_str());
        // Line i stands for column i, so the list must follow the header's order; OnMove keeps the
        // two in step.
        lines_.SetCheck(i, header_.IsColumnVisible(i) ? 1 : 0);
    }
    lines_.SetCaretIndex(0);
    lines_.SetSel(0, TRUE);
    // Five lines show; more columns make the list and the dialog taller
    // while the window stays lower than the screen.
    if (columns > kVisibleLines) {
        RECT list, window;
        ::GetClientRect(lines_.m_hWnd, &list);
        ::GetWindowRect(m_hWnd, &window);
        const int screen = GetSystemMetrics(SM_CYSCREEN);
        for (int lines = columns; lines > kVisibleLines; --lines) {
            // The growth is the extra lines' share of the list's current height. For example, a
            // 60-pixel list with 8 columns grows by 3 * 60 / 5 = 36 pixels. Fewer lines are tried
            // until the taller window fits under the screen height; if none fits, the size stays
            // as it is.
            const int grow = MulDiv(lines - kVisibleLines, list.bottom - list.top, kVisibleLines);
            if (window.bottom - window.top + grow < screen) {
                RECT r;
                ::GetWindowRect(lines_.m_hWnd, &r);
                ::SetWindowPos(lines_.m_hWnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + grow,
                               SWP_NOMOVE | SWP_NOZORDER);
                ::SetWindowPos(m_hWnd, nullptr, 0, 0, window.right - window.left, window.bottom - window.top + grow,
                               SWP_NOMOVE | SWP_NOZORDER);
                CentreOverOwner();  // the taller dialog, centred again
                break;
            }
        }
    }
    UpdateButtons();
    return TRUE;
}

void CColumnsDlg::OnCheckChange()
{
    // Every line's check is applied to its column; SetColumnVisible skips columns already in that
    // state.
    for (int i = 0; i < lines_.GetCount(); ++i) header_.SetColumnVisible(i, lines_.GetCheck(i) ? 1 : 0);
    changed_ = true;
}

void CColumnsDlg::UpdateButtons()
{
    HWND up = ::GetDlgItem(m_hWnd, kMoveUp), down = ::GetDlgItem(m_hWnd, kMoveDown);
    // When reordering is not allowed, both buttons are disabled and hidden.
    if (!header_.m_allowReorder) {
        for (HWND button : {up, down}) {
            ::EnableWindow(button, FALSE);
            ::ShowWindow(button, SW_HIDE);
        }
        return;
    }
    const int sel = lines_.GetCaretIndex();
    const int last = lines_.GetCount() - 1;
    // Each button is enabled only when the owner accepts the same column pair that OnMove would
    // move. A button about to be disabled while it has the focus first hands the focus to the
    // list.
    const bool canUp = sel > 0 && header_.MoveColumn(sel, sel - 1, TRUE);
    const bool canDown = sel >= 0 && sel < last && header_.MoveColumn(sel, sel + 1, TRUE);
    for (auto [button, enable] : {std::pair{up, canUp}, std::pair{down, canDown}}) {
        if (!enable && ::GetFocus() == button) ::SetFocus(lines_.m_hWnd);
        ::EnableWindow(button, enable);
    }
}

void CColumnsDlg::OnMove(int step)
{
    const int sel = lines_.GetCaretIndex();
    const int to = sel + step;
    // A move past either end of the list is ignored.
    if (sel < 0 || to < 0 || to >= lines_.GetCount()) return;
    if (!header_.MoveColumn(sel, to, FALSE)) return;
    changed_ = true;
    // After the owner has moved the column, the line follows: its text and check are kept, the
    // line is deleted and reinserted at 'to', and the selection and caret move with it.
    const std::string text = lines_.GetText(sel);
    const int check = lines_.GetCheck(sel);
    lines_.DeleteString(sel);
    lines_.InsertString(to, text.c_str());
    lines_.SetCheck(to, check);
    lines_.SetSel(-1, FALSE);
    lines_.SetSel(to, TRUE);
    lines_.SetCaretIndex(to);
    UpdateButtons();
}
