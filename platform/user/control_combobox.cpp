// The combo box: its list keeps strings and data, the field shows the
// selection (or, with an edit field, what was typed). Choosing an item from
// the keyboard or a script says CBN_SELCHANGE. A click on the field (or its
// button), F4 or Alt+Down drops the list: a list box of its own on the
// screen ("ComboLBox", owned by the combo's top-level window) below the
// field, or above it where the screen ends, as tall as the template's
// height allows, with a scroll bar when the items overflow. A click or
// Enter there chooses and closes; Escape, or a click anywhere outside the
// list, closes it choosing nothing.
#include <algorithm>
#include <cstring>

#include "combo_list.h"
#include "user_internal.h"

namespace user {
namespace {

struct ComboState : ControlState {
    ItemList items;
    int current = -1;
    bool dropped = false;
    int dropHeight = 0;        // field and list together, as the template gave it
    int itemHeight = 0;        // of the list's items; 0 until measured
    bool heightGiven = false;  // by CB_SETITEMHEIGHT, kept over a new font
    int fieldHeight = 0;       // of the selection field inside its edge; 0 until given or a font sets it
    bool fieldGiven = false;   // by CB_SETITEMHEIGHT -1, kept over a new font
    HWND list = nullptr;       // the dropped list's window while dropped
    int rows = 1;              // items the dropped list shows at once
};

constexpr int kFieldHeight = 21;  // the window of a drop-down combo, its edge of 2 each side included
constexpr int kFieldEdges = 4;

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }
bool HasEdit(DWORD style) { return (style & 3) == CBS_DROPDOWN || (style & 3) == CBS_SIMPLE; }
bool OwnerDraw(DWORD style) { return (style & CBS_OWNERDRAWFIXED) != 0; }
bool HasStrings(DWORD style) { return !OwnerDraw(style) || (style & CBS_HASSTRINGS); }

// The list's rows are as tall as the combo's font, as a list box's are; an
// owner-drawn combo's owner says how tall.
int ItemHeight(HWND hwnd, ComboState* s)
{
    if (s->itemHeight) return s->itemHeight;
    HDC dc = GetDC(hwnd);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    ReleaseDC(hwnd, dc);
    s->itemHeight = tm.tmHeight > 0 ? tm.tmHeight : 13;
    if (OwnerDraw(StyleOf(hwnd))) {
        MEASUREITEMSTRUCT mis{ODT_COMBOBOX, static_cast<UINT>(GetDlgCtrlID(hwnd)), 0, 0, static_cast<UINT>(s->itemHeight), 0};
        SendMessageA(GetParent(hwnd), WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight > 0) s->itemHeight = static_cast<int>(mis.itemHeight);
    }
    return s->itemHeight;
}

void ShowCurrent(HWND hwnd, ComboState* s)
{
    // The field's text follows the selection.
    Window* w = FindQuiet(hwnd);
    if (w) {
        std::lock_guard guard(Lock());
        w->text = s->items.Valid(s->current) ? s->items.At(s->current).text : std::string();
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

// The selection set by the program: the field shows it and, while the list
// is dropped, the list's highlight moves to it, so Enter keeps it.
void SetCurrent(HWND hwnd, ComboState* s, int index)
{
    s->current = s->items.Valid(index) ? index : -1;
    ShowCurrent(hwnd, s);
    if (s->list) SendMessageA(s->list, LB_SETCURSEL, static_cast<WPARAM>(s->current), 0);
}

void Paint(HWND hwnd, HDC dc)
{
    Window* w = FindQuiet(hwnd);
    auto* s = StateOf<ComboState>(hwnd);
    const DWORD style = w->style;
    RECT r;
    GetClientRect(hwnd, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    RECT field = r;
    DrawEdge(dc, &field, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    HBRUSH brush = ControlColors(hwnd, dc, HasEdit(style) ? WM_CTLCOLOREDIT : WM_CTLCOLORLISTBOX);
    FillRect(dc, &field, brush);
    // The drop-down button at the right.
    RECT button{field.right - 16, field.top, field.right, field.bottom};
    FillRect(dc, &button, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &button, EDGE_RAISED, BF_RECT);
    const int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
    const POINT arrow[3] = {{cx - 4, cy - 2}, {cx + 4, cy - 2}, {cx, cy + 2}};
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    Polygon(dc, arrow, 3);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    RECT text{field.left + 2, field.top, button.left - 1, field.bottom};
    const bool focused = GetFocus() == hwnd;
    if (OwnerDraw(style) && s->items.Valid(s->current)) {
        DRAWITEMSTRUCT dis{ODT_COMBOBOX, static_cast<UINT>(w->id), static_cast<UINT>(s->current), ODA_DRAWENTIRE,
                           focused ? ODS_SELECTED | ODS_FOCUS : 0u, hwnd, dc, text, s->items.At(s->current).data};
        SendMessageA(GetParent(hwnd), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
        return;
    }
    if (focused && !HasEdit(style)) {
        FillRect(dc, &text, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    }
    if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    SetBkMode(dc, TRANSPARENT);
    DrawTextA(dc, w->text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void Choose(HWND hwnd, ComboState* s, int index)
{
    if (!s->items.Valid(index) || index == s->current) return;
    s->current = index;
    ShowCurrent(hwnd, s);
    NotifyParent(hwnd, CBN_SELCHANGE);
    NotifyParent(hwnd, CBN_SELENDOK);
}

// The item the dropped list shows chosen: the list box's selection.
int Hot(ComboState* s) { return s->list ? static_cast<int>(SendMessageA(s->list, LB_GETCURSEL, 0, 0)) : -1; }

void MoveHot(ComboState* s, int to)
{
    const int count = s->items.Count();
    if (count == 0 || !s->list) return;
    SendMessageA(s->list, LB_SETCURSEL, static_cast<WPARAM>(std::clamp(to, 0, count - 1)), 0);
}

// After the items changed while the list is dropped: the highlight stays
// on the item it was on ('hot', where that item now stands, or -1 when it
// went), the rows shown stay, and the bar's range and the picture follow.
void RefreshList(ComboState* s, int hot)
{
    if (!s->list) return;
    const LRESULT top = SendMessageA(s->list, LB_GETTOPINDEX, 0, 0);
    SendMessageA(s->list, LB_SETCURSEL, static_cast<WPARAM>(hot), 0);
    SendMessageA(s->list, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    InvalidateRect(s->list, nullptr, TRUE);
}

// Where the dropped list stands on the screen: as many rows as the
// template's height leaves room for below the field (one at least, no more
// than there are items), below the field or above it where the screen ends.
struct ListPlace {
    RECT rect;
    int rows;
    bool overflow;  // more items than rows: the list has a scroll bar
};

ListPlace PlaceList(HWND hwnd, ComboState* s)
{
    RECT field;
    GetWindowRect(hwnd, &field);
    const int count = s->items.Count();
    const int itemHeight = ItemHeight(hwnd, s);
    const int room = std::max(itemHeight, s->dropHeight - (field.bottom - field.top) - 2);
    const int rows = std::max(1, std::min(count, room / itemHeight));
    const int height = rows * itemHeight + 2;
    int top = field.bottom;
    if (top + height > GetSystemMetrics(SM_CYSCREEN) && field.top - height >= 0) top = field.top - height;
    return ListPlace{RECT{field.left, top, field.right, top + height}, rows, count > rows};
}

// After the item height or the field changed while the list is dropped:
// the list takes its new rows and place, its scroll bar shown as needed.
void ReplaceList(HWND hwnd, ComboState* s)
{
    if (!s->list) return;
    const ListPlace place = PlaceList(hwnd, s);
    s->rows = place.rows;
    SendMessageA(s->list, LB_SETITEMHEIGHT, 0, MAKELPARAM(ItemHeight(hwnd, s), 0));
    ShowScrollBar(s->list, SB_VERT, place.overflow);
    SetWindowPos(s->list, nullptr, place.rect.left, place.rect.top, place.rect.right - place.rect.left,
                 place.rect.bottom - place.rect.top, SWP_NOZORDER | SWP_NOACTIVATE);
    const LRESULT hot = SendMessageA(s->list, LB_GETCURSEL, 0, 0);
    if (hot >= 0) SendMessageA(s->list, LB_SETCARETINDEX, static_cast<WPARAM>(hot), 0);  // kept in view
    InvalidateRect(s->list, nullptr, TRUE);
}

void Drop(HWND hwnd, ComboState* s)
{
    if (s->dropped) return;
    // One dropped list holds the mouse at a time: another combo's that held
    // it closes choosing nothing, as a list does when it loses the mouse.
    if (HWND other = ComboOfList(GetCapture()); other && other != hwnd) ComboListClicked(other, -1);
    s->dropped = true;
    NotifyParent(hwnd, CBN_DROPDOWN);  // the parent may fill the list now
    if (!IsWindow(hwnd) || !s->dropped) return;
    const DWORD style = StyleOf(hwnd);
    const ListPlace place = PlaceList(hwnd, s);
    const DWORD listStyle = WS_POPUP | WS_BORDER | (place.overflow ? WS_VSCROLL : 0u) |
                            (OwnerDraw(style) ? LBS_OWNERDRAWFIXED : 0u) | ((style & CBS_HASSTRINGS) ? LBS_HASSTRINGS : 0u) |
                            ((style & CBS_SORT) ? LBS_SORT : 0u);
    s->rows = place.rows;
    s->list = CreateWindowExA(WS_EX_TOOLWINDOW, "ComboLBox", "", listStyle, place.rect.left, place.rect.top,
                              place.rect.right - place.rect.left, place.rect.bottom - place.rect.top, hwnd, nullptr, nullptr, hwnd);
    if (!s->list) {
        s->dropped = false;
        return;
    }
    SendMessageA(s->list, WM_SETFONT, reinterpret_cast<WPARAM>(FontOf(hwnd)), FALSE);
    SendMessageA(s->list, LB_SETITEMHEIGHT, 0, MAKELPARAM(ItemHeight(hwnd, s), 0));
    SendMessageA(s->list, LB_SETTOPINDEX, static_cast<WPARAM>(std::max(0, s->current - place.rows + 1)), 0);
    SendMessageA(s->list, LB_SETCURSEL, static_cast<WPARAM>(s->current), 0);
    ShowWindow(s->list, SW_SHOWNA);
    // The list holds the mouse: a click anywhere comes to it first.
    SetCapture(s->list);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Closes the dropped list; 'choose' takes its highlighted item.
void CloseUp(HWND hwnd, ComboState* s, bool choose)
{
    if (!s->dropped) return;
    s->dropped = false;
    HWND list = s->list;
    const int hot = Hot(s);
    s->list = nullptr;
    if (list && GetCapture() == list) ReleaseCapture();
    if (list) DestroyWindow(list);
    // The parent may close the combo over any notice: its state goes with it.
    if (!choose || hot < 0 || hot == s->current) NotifyParent(hwnd, choose ? CBN_SELENDOK : CBN_SELENDCANCEL);
    if (!IsWindow(hwnd)) return;
    NotifyParent(hwnd, CBN_CLOSEUP);
    if (!IsWindow(hwnd)) return;
    if (choose) Choose(hwnd, s, hot);
    InvalidateRect(hwnd, nullptr, TRUE);
}

LRESULT CALLBACK ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<ComboState>(hwnd);
    if (!s) return 0;
    const DWORD style = StyleOf(hwnd);
    const int index = static_cast<int>(wParam);
    switch (msg) {
    case WM_CREATE:
        // The height a template gives a drop-down combo box includes its
        // list; the window itself is as tall as its field. Its scroll-bar
        // styles are the dropped list's: the field has no bar of its own.
        if ((style & 3) != CBS_SIMPLE) {
            RECT r;
            GetWindowRect(hwnd, &r);
            s->dropHeight = r.bottom - r.top;
            if (style & (WS_VSCROLL | WS_HSCROLL)) SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(style & ~(WS_VSCROLL | WS_HSCROLL)));
            SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, kFieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW);
        }
        return 0;
    case WM_DESTROY:
        if (s->list && GetCapture() == s->list) ReleaseCapture();
        if (s->list) DestroyWindow(s->list);
        s->list = nullptr;
        s->dropped = false;
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        Paint(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: {
        // Dropped, it takes Enter and Escape for its list; Tab and the
        // other keys stay the dialog's, and the list closes as the focus
        // leaves.
        const auto* key = reinterpret_cast<const MSG*>(lParam);
        const bool listKey = key && key->message == WM_KEYDOWN && (key->wParam == VK_RETURN || key->wParam == VK_ESCAPE);
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (s->dropped && listKey ? DLGC_WANTALLKEYS : 0u);
    }
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        const bool strings = HasStrings(style);
        const std::string text = strings && lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        const int at = s->items.Insert(msg == CB_ADDSTRING ? -1 : index, text, msg == CB_ADDSTRING && (style & CBS_SORT));
        if (at < 0) return CB_ERR;
        if (!strings) s->items.At(at).data = static_cast<ULONG_PTR>(lParam);
        if (s->current >= at) ++s->current;
        const int hot = Hot(s);
        RefreshList(s, hot >= at ? hot + 1 : hot);
        return at;
    }
    case CB_DELETESTRING: {
        if (!s->items.Remove(index)) return CB_ERR;
        if (s->current == index) {
            s->current = -1;
            ShowCurrent(hwnd, s);
        } else if (s->current > index) {
            --s->current;
        }
        const int hot = Hot(s);
        RefreshList(s, hot == index ? -1 : hot > index ? hot - 1 : hot);
        return s->items.Count();
    }
    case CB_RESETCONTENT:
        s->items.Clear();
        s->current = -1;
        ShowCurrent(hwnd, s);
        RefreshList(s, -1);
        return CB_OKAY;
    case CB_GETCOUNT: return s->items.Count();
    case CB_GETCURSEL: return s->current;
    case CB_SETCURSEL:
        SetCurrent(hwnd, s, index);
        return s->current == -1 ? CB_ERR : s->current;
    case CB_GETLBTEXT:
        if (!s->items.Valid(index) || !lParam) return CB_ERR;
        std::strcpy(reinterpret_cast<char*>(lParam), s->items.At(index).text.c_str());
        return static_cast<LRESULT>(s->items.At(index).text.size());
    case CB_GETLBTEXTLEN: return s->items.Valid(index) ? static_cast<LRESULT>(s->items.At(index).text.size()) : CB_ERR;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
        if (!lParam) return CB_ERR;
        const int found = s->items.Find(index, reinterpret_cast<LPCSTR>(lParam), msg == CB_FINDSTRINGEXACT);
        if (found >= 0 && msg == CB_SELECTSTRING) SetCurrent(hwnd, s, found);
        return found;
    }
    case CB_GETITEMDATA: return s->items.Valid(index) ? static_cast<LRESULT>(s->items.At(index).data) : CB_ERR;
    case CB_SETITEMDATA:
        if (!s->items.Valid(index)) return CB_ERR;
        s->items.At(index).data = static_cast<ULONG_PTR>(lParam);
        return CB_OKAY;
    case CB_SHOWDROPDOWN:
        if ((style & 3) == CBS_SIMPLE) return TRUE;
        if (wParam)
            Drop(hwnd, s);
        else
            CloseUp(hwnd, s, false);
        return TRUE;
    case CB_GETDROPPEDSTATE: return s->dropped;
    case CB_GETDROPPEDCONTROLRECT: {
        if (!lParam) return CB_ERR;
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (s->list) return GetWindowRect(s->list, r) ? TRUE : CB_ERR;
        GetWindowRect(hwnd, r);
        r->bottom = r->top + std::max<LONG>(s->dropHeight, r->bottom - r->top);
        return TRUE;
    }
    case CB_LIMITTEXT:
    case CB_SETEDITSEL: return HasEdit(style) ? TRUE : CB_ERR;
    case CB_SETITEMHEIGHT: {
        // -1 is the selection field, inside its sunken edge: the combo's
        // window grows or shrinks with it (a simple combo's field is the
        // window's own business). Any other index is the list's items; a
        // dropped list takes the new height at once.
        const int height = LOWORD(lParam);
        if (height == 0 || height > 255) return CB_ERR;
        if (index == -1) {
            s->fieldHeight = height;
            s->fieldGiven = true;
            if ((style & 3) != CBS_SIMPLE) {
                RECT r;
                GetWindowRect(hwnd, &r);
                SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, height + kFieldEdges, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                InvalidateRect(hwnd, nullptr, TRUE);
            }
        } else {
            s->itemHeight = height;
            s->heightGiven = true;
        }
        ReplaceList(hwnd, s);
        return TRUE;
    }
    case CB_GETITEMHEIGHT:
        // -1 asks for the field: its height inside the sunken edge.
        return index == -1 ? (s->fieldHeight ? s->fieldHeight : kFieldHeight - kFieldEdges) : ItemHeight(hwnd, s);
    case WM_SETFONT: {
        const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        if (!s->heightGiven) s->itemHeight = 0;  // measured again with the new font
        if (!s->fieldGiven) {
            // The field holds the new font's line with a pixel above and
            // below, never lower than its usual height; the window follows.
            HDC dc = GetDC(hwnd);
            TEXTMETRICA tm{};
            GetTextMetricsA(dc, &tm);
            ReleaseDC(hwnd, dc);
            const int field = std::max(kFieldHeight - kFieldEdges, static_cast<int>(tm.tmHeight) + 2);
            if (field != (s->fieldHeight ? s->fieldHeight : kFieldHeight - kFieldEdges)) {
                s->fieldHeight = field;
                if ((style & 3) != CBS_SIMPLE) {
                    RECT w;
                    GetWindowRect(hwnd, &w);
                    SetWindowPos(hwnd, nullptr, 0, 0, w.right - w.left, field + kFieldEdges, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                }
                InvalidateRect(hwnd, nullptr, TRUE);
            }
        }
        if (s->list) {
            SendMessageA(s->list, WM_SETFONT, wParam, FALSE);
            ReplaceList(hwnd, s);
        }
        return r;
    }
    case WM_CHAR: {
        if (!HasEdit(style)) {
            // A list without a field jumps to the next item starting with the
            // key; dropped, its highlight does, for Enter or a click to take.
            const int found = s->items.Find(s->dropped ? Hot(s) : s->current, std::string(1, static_cast<char>(wParam)), false);
            if (found >= 0 && s->dropped) MoveHot(s, found);
            else if (found >= 0) Choose(hwnd, s, found);
            return 0;
        }
        Window* w = FindQuiet(hwnd);
        {
            std::lock_guard guard(Lock());
            if (wParam == '\b') {
                if (!w->text.empty()) w->text.pop_back();
            } else if (wParam >= 0x20) {
                w->text += static_cast<char>(wParam);
            }
        }
        s->current = s->items.Find(-1, w->text, true);
        if (s->dropped) {
            // The open list shows what the typing matches; Enter keeps the text.
            if (s->list) SendMessageA(s->list, LB_SETCURSEL, static_cast<WPARAM>(s->current), 0);
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, CBN_EDITUPDATE);
        NotifyParent(hwnd, CBN_EDITCHANGE);
        return 0;
    }
    case WM_SYSKEYDOWN:
        // Alt+Down or Alt+Up drops the list, or closes it as Enter would.
        if ((style & 3) != CBS_SIMPLE && (wParam == VK_DOWN || wParam == VK_UP)) {
            if (s->dropped)
                CloseUp(hwnd, s, true);
            else
                Drop(hwnd, s);
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    case WM_KEYDOWN:
        if (wParam == VK_F4 && (style & 3) != CBS_SIMPLE) {
            if (s->dropped)
                CloseUp(hwnd, s, true);
            else
                Drop(hwnd, s);
            return 0;
        }
        if (s->dropped) {
            // Keys move the dropped list's highlight; Enter takes it.
            const int page = s->rows, hot = Hot(s);
            switch (wParam) {
            case VK_DOWN: MoveHot(s, hot + 1); break;
            case VK_UP: MoveHot(s, hot - 1); break;
            case VK_NEXT: MoveHot(s, hot + page); break;
            case VK_PRIOR: MoveHot(s, hot - page); break;
            case VK_HOME: MoveHot(s, 0); break;
            case VK_END: MoveHot(s, s->items.Count() - 1); break;
            case VK_RETURN: CloseUp(hwnd, s, true); break;
            case VK_ESCAPE: CloseUp(hwnd, s, false); break;
            default: break;
            }
            return 0;
        }
        if (wParam == VK_DOWN) Choose(hwnd, s, s->current + 1);
        else if (wParam == VK_UP) Choose(hwnd, s, std::max(0, s->current - 1));
        else if (wParam == VK_HOME) Choose(hwnd, s, 0);
        else if (wParam == VK_END) Choose(hwnd, s, s->items.Count() - 1);
        return 0;
    case WM_LBUTTONDOWN: {
        SetFocus(hwnd);
        if (!IsWindow(hwnd)) return 0;  // closed by the parent as the focus came
        if ((style & 3) == CBS_SIMPLE) return 0;
        // A field that takes typing drops its list only from the button.
        RECT r;
        GetClientRect(hwnd, &r);
        if (HasEdit(style) && static_cast<short>(LOWORD(lParam)) < r.right - 18) return 0;
        if (s->dropped)
            CloseUp(hwnd, s, false);
        else
            Drop(hwnd, s);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (msg == WM_KILLFOCUS) CloseUp(hwnd, s, false);
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, msg == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
        return 0;
    case WM_SETTEXT: {
        LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        if (!HasEdit(style)) {
            // A list without a field shows only its items.
            const int found = lParam ? s->items.Find(-1, reinterpret_cast<LPCSTR>(lParam), true) : -1;
            SetCurrent(hwnd, s, found);
            return found >= 0 ? TRUE : CB_ERR;
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

ItemList* ComboItems(HWND combo)
{
    Window* w = FindQuiet(combo);
    if (!w || w->cls->name != "ComboBox") return nullptr;
    return &StateOf<ComboState>(combo)->items;
}

void ComboListClicked(HWND combo, int index)
{
    auto* s = ComboItems(combo) ? StateOf<ComboState>(combo) : nullptr;
    if (!s || !s->dropped) return;
    CloseUp(combo, s, s->items.Valid(index));
}

void RegisterComboBoxClass() { RegisterSystemClass("ComboBox", ComboProc, CS_DBLCLKS, 0, nullptr); }

}  // namespace user
