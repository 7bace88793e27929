// The list box: strings with item data, single or multiple selection,
// owner-drawn items (WM_MEASUREITEM, WM_DRAWITEM), tab stops, and
// LBN_SELCHANGE and LBN_DBLCLK for a list box that notifies. Items that
// overflow it scroll; the chosen item is kept in view. A combo box's
// dropped list ("ComboLBox") is one too, over the combo's items: its
// selection is the item the combo would take, its owner-drawn rows are the
// combo's, and it holds the mouse while it is dropped.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "combo_list.h"
#include "user_internal.h"

namespace user {
namespace {

struct ListBoxState : ControlState {
    ItemList own;
    ItemList* items = &own;  // a dropped list's are its combo's
    HWND combo = nullptr;    // the combo box whose dropped list this is
    int current = -1;  // the selection of a single-selection list; the caret otherwise
    int anchor = -1;   // of an extended-selection list: where a Shift range starts
    int top = 0;
    int itemHeight = 0;
    std::vector<int> tabs;
};

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }
bool Multi(DWORD style) { return (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }
bool OwnerDraw(DWORD style) { return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0; }
bool HasStrings(DWORD style) { return !OwnerDraw(style) || (style & LBS_HASSTRINGS); }

int ItemHeight(HWND hwnd, ListBoxState* s)
{
    if (s->itemHeight) return s->itemHeight;
    HDC dc = GetDC(hwnd);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    ReleaseDC(hwnd, dc);
    s->itemHeight = tm.tmHeight > 0 ? tm.tmHeight : 13;
    if (OwnerDraw(StyleOf(hwnd))) {
        // The owner says how tall its items are, once for a fixed list.
        MEASUREITEMSTRUCT mis{ODT_LISTBOX, static_cast<UINT>(GetDlgCtrlID(hwnd)), 0, 0, static_cast<UINT>(s->itemHeight), 0};
        SendMessageA(GetParent(hwnd), WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
        if (mis.itemHeight > 0) s->itemHeight = static_cast<int>(mis.itemHeight);
    }
    return s->itemHeight;
}

bool IsSelected(ListBoxState* s, DWORD style, int i)
{
    return Multi(style) ? s->items->At(i).selected : i == s->current;
}

// Whole items the client area holds.
int PageItems(HWND hwnd, ListBoxState* s)
{
    RECT r;
    GetClientRect(hwnd, &r);
    return std::max<int>(1, r.bottom / ItemHeight(hwnd, s));
}

// Shows the item asked for at the top, kept so the last item comes no
// higher than the bottom, and the scroll bar (if the list has one) there.
// 'drawBar' false leaves the bar to the paint that follows: a list filled
// item by item would draw it once an item.
void ScrollTo(HWND hwnd, ListBoxState* s, int top, bool drawBar = true)
{
    const int page = PageItems(hwnd, s);
    top = std::clamp(top, 0, std::max(0, s->items->Count() - page));
    if (StyleOf(hwnd) & WS_VSCROLL) {
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, s->items->Count() - 1), static_cast<UINT>(page), top, 0};
        SetScrollInfo(hwnd, SB_VERT, &si, drawBar);
    }
    if (top == s->top) return;
    s->top = top;
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Scrolls the fewest items that bring item 'i' into view.
void EnsureVisible(HWND hwnd, ListBoxState* s, int i)
{
    if (!s->items->Valid(i)) return;
    const int page = PageItems(hwnd, s);
    ScrollTo(hwnd, s, i < s->top ? i : i >= s->top + page ? i - page + 1 : s->top);
}

void Paint(HWND hwnd, HDC dc)
{
    auto* s = StateOf<ListBoxState>(hwnd);
    const DWORD style = StyleOf(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    // A dropped list takes the colours its combo's parent gives the combo.
    HBRUSH brush = ControlColors(s->combo ? s->combo : hwnd, dc, WM_CTLCOLORLISTBOX);
    FillRect(dc, &r, brush);
    const COLORREF text = GetTextColor(dc);
    const int h = ItemHeight(hwnd, s);
    ScrollTo(hwnd, s, s->top);
    const bool focused = GetFocus() == hwnd;
    for (int i = s->top, y = 0; i < s->items->Count() && y < r.bottom; ++i, y += h) {
        RECT item{0, y, r.right, y + h};
        const bool sel = IsSelected(s, style, i);
        if (OwnerDraw(style)) {
            // A dropped list's rows are its combo's to draw.
            HWND control = s->combo ? s->combo : hwnd;
            DRAWITEMSTRUCT dis{s->combo ? UINT(ODT_COMBOBOX) : UINT(ODT_LISTBOX), static_cast<UINT>(GetDlgCtrlID(control)),
                               static_cast<UINT>(i), ODA_DRAWENTIRE,
                               (sel ? ODS_SELECTED : 0u) | (focused && i == s->current ? ODS_FOCUS : 0u), control, dc, item,
                               s->items->At(i).data};
            SendMessageA(GetParent(control), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
            continue;
        }
        if (sel) FillRect(dc, &item, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, sel ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text);
        const std::string& t = s->items->At(i).text;
        if (style & LBS_USETABSTOPS) {
            // Tab stops are in dialog units: a quarter of the base width.
            std::vector<int> px;
            for (int stop : s->tabs) px.push_back(stop * kBaseUnitX / 4);
            if (px.empty()) px.push_back(32 * kBaseUnitX / 4);
            TabbedTextOutA(dc, item.left + 2, item.top, t.c_str(), static_cast<int>(t.size()), static_cast<int>(px.size()),
                           px.data(), item.left + 2);
        } else {
            TextOutA(dc, item.left + 2, item.top, t.c_str(), static_cast<int>(t.size()));
        }
        if (focused && i == s->current) DrawFocusRect(dc, &item);
    }
}

// 'keys' are the click's MK_ flags.
void Select(HWND hwnd, ListBoxState* s, int index, bool notify, UINT keys = 0)
{
    const DWORD style = StyleOf(hwnd);
    if (Multi(style)) {
        // A click in an extended-selection list selects that item alone,
        // with Ctrl adds or takes away that item, with Shift selects every
        // item from the anchor (the item last clicked alone or with Ctrl)
        // to it; in a multiple-selection list it toggles the item.
        if (s->items->Valid(index)) {
            const bool was = s->items->At(index).selected;
            const bool extended = (style & LBS_EXTENDEDSEL) != 0;
            if (extended && (keys & MK_SHIFT) && s->items->Valid(s->anchor)) {
                for (int k = 0; k < s->items->Count(); ++k)
                    s->items->At(k).selected = k >= std::min(s->anchor, index) && k <= std::max(s->anchor, index);
            } else {
                if (extended && !(keys & MK_CONTROL))
                    for (int k = 0; k < s->items->Count(); ++k) s->items->At(k).selected = false;
                s->items->At(index).selected = extended && !(keys & MK_CONTROL) ? true : !was;
                s->anchor = index;
            }
        }
        s->current = index;
    } else {
        if (s->current == index) return;
        s->current = index;
    }
    EnsureVisible(hwnd, s, index);
    InvalidateRect(hwnd, nullptr, TRUE);
    if (notify && (style & LBS_NOTIFY)) NotifyParent(hwnd, LBN_SELCHANGE);
}

LRESULT Text(ListBoxState* s, DWORD style, int index, char* out)
{
    if (!s->items->Valid(index)) return LB_ERR;
    if (!HasStrings(style)) {
        if (out) std::memcpy(out, &s->items->At(index).data, sizeof(ULONG_PTR));
        return sizeof(ULONG_PTR);
    }
    const std::string& t = s->items->At(index).text;
    if (out) std::memcpy(out, t.c_str(), t.size() + 1);
    return static_cast<LRESULT>(t.size());
}

// A press while a dropped list holds the mouse, wherever it is: on an item
// it chooses that item, on the list's bar it scrolls (the list keeps the
// mouse), and anywhere else it closes the list choosing nothing.
LRESULT DroppedListPress(HWND hwnd, ListBoxState* s, LPARAM lParam)
{
    POINT screen{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(hwnd, &screen);
    const LRESULT hit = SendMessageA(hwnd, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    if (hit == HTNOWHERE) {
        ComboListClicked(s->combo, -1);
        return 0;
    }
    if (hit != HTCLIENT) {
        SendMessageA(hwnd, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y));
        if (IsWindow(hwnd)) SetCapture(hwnd);
        return 0;
    }
    const int i = s->top + std::max(0, static_cast<int>(GET_Y_LPARAM(lParam))) / std::max(1, ItemHeight(hwnd, s));
    if (s->items->Valid(i)) {
        s->current = i;
        InvalidateRect(hwnd, nullptr, TRUE);
    }
    ComboListClicked(s->combo, s->items->Valid(i) ? i : -1);
    return 0;
}

// What changes the items of a dropped list is the combo's business: it
// keeps its own choice in step and tells the list.
LRESULT ForwardToCombo(HWND combo, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case LB_ADDSTRING: return SendMessageA(combo, CB_ADDSTRING, wParam, lParam);
    case LB_INSERTSTRING: return SendMessageA(combo, CB_INSERTSTRING, wParam, lParam);
    case LB_DELETESTRING: return SendMessageA(combo, CB_DELETESTRING, wParam, lParam);
    default: return SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    }
}

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<ListBoxState>(hwnd);
    if (!s) return 0;
    const DWORD style = StyleOf(hwnd);
    const int index = static_cast<int>(wParam);
    switch (msg) {
    case WM_NCCREATE: {
        // A dropped list is made by its combo, which it names.
        char cls[16] = {};
        GetClassNameA(hwnd, cls, sizeof cls);
        HWND combo = static_cast<HWND>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        if (strcasecmp(cls, "ComboLBox") == 0 && combo) {
            ItemList* items = ComboItems(combo);
            if (!items) return FALSE;
            s->combo = combo;
            s->items = items;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        Paint(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_DELETESTRING:
    case LB_RESETCONTENT:
        if (s->combo) return ForwardToCombo(s->combo, msg, wParam, lParam);
        break;
    default: break;
    }
    switch (msg) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        const std::string text = HasStrings(style) ? (lParam ? reinterpret_cast<LPCSTR>(lParam) : "") : "";
        const int at = s->items->Insert(msg == LB_ADDSTRING ? -1 : index, text, msg == LB_ADDSTRING && (style & LBS_SORT) && HasStrings(style));
        if (at < 0) return LB_ERR;
        if (!HasStrings(style)) s->items->At(at).data = static_cast<ULONG_PTR>(lParam);
        // The selection, the caret and the anchor stay on their items.
        if (s->current >= at) ++s->current;
        if (s->anchor >= at) ++s->anchor;
        ScrollTo(hwnd, s, s->top, false);  // the bar's range takes the new item
        InvalidateRect(hwnd, nullptr, TRUE);
        return at;
    }
    case LB_DELETESTRING:
        if (!s->items->Remove(index)) return LB_ERR;
        if (s->current == index) s->current = -1;
        else if (s->current > index) --s->current;
        if (s->anchor == index) s->anchor = -1;
        else if (s->anchor > index) --s->anchor;
        ScrollTo(hwnd, s, s->top, false);
        InvalidateRect(hwnd, nullptr, TRUE);
        return s->items->Count();
    case LB_RESETCONTENT:
        s->items->Clear();
        s->current = s->anchor = -1;
        ScrollTo(hwnd, s, 0);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case LB_GETCOUNT: return s->items->Count();
    case LB_GETTEXT: return Text(s, style, index, reinterpret_cast<char*>(lParam));
    case LB_GETTEXTLEN: return Text(s, style, index, nullptr);
    case LB_SETCURSEL:
        if (Multi(style)) return LB_ERR;
        if (index != -1 && !s->items->Valid(index)) {
            s->current = -1;
            InvalidateRect(hwnd, nullptr, TRUE);
            return LB_ERR;
        }
        s->current = index;
        EnsureVisible(hwnd, s, index);
        InvalidateRect(hwnd, nullptr, TRUE);
        return index == -1 ? LB_ERR : index;
    case LB_GETCURSEL: return s->current;
    case LB_SETSEL: {
        if (!Multi(style)) return LB_ERR;
        const int i = static_cast<int>(lParam);
        if (i == -1) {
            for (int k = 0; k < s->items->Count(); ++k) s->items->At(k).selected = wParam != 0;
        } else {
            if (!s->items->Valid(i)) return LB_ERR;
            s->items->At(i).selected = wParam != 0;
            // An item selected takes the caret and is brought into view;
            // one cleared, or all at once, leaves the rows where they are.
            if (wParam) {
                s->current = s->anchor = i;
                EnsureVisible(hwnd, s, i);
            }
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case LB_GETSEL: return s->items->Valid(index) ? (IsSelected(s, style, index) ? 1 : 0) : LB_ERR;
    case LB_GETSELCOUNT: {
        if (!Multi(style)) return LB_ERR;
        int n = 0;
        for (int k = 0; k < s->items->Count(); ++k) n += s->items->At(k).selected;
        return n;
    }
    case LB_GETSELITEMS: {
        if (!Multi(style) || !lParam) return LB_ERR;
        int n = 0;
        for (int k = 0; k < s->items->Count() && n < index; ++k)
            if (s->items->At(k).selected) reinterpret_cast<int*>(lParam)[n++] = k;
        return n;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
    case LB_SELECTSTRING: {
        if (!lParam) return LB_ERR;
        const int found = s->items->Find(index, reinterpret_cast<LPCSTR>(lParam), msg == LB_FINDSTRINGEXACT);
        if (found >= 0 && msg == LB_SELECTSTRING && !Multi(style)) {
            s->current = found;
            EnsureVisible(hwnd, s, found);
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return found;
    }
    case LB_GETITEMDATA: return s->items->Valid(index) ? static_cast<LRESULT>(s->items->At(index).data) : LB_ERR;
    case LB_SETITEMDATA:
        if (!s->items->Valid(index)) return LB_ERR;
        s->items->At(index).data = static_cast<ULONG_PTR>(lParam);
        return TRUE;
    case LB_SETTABSTOPS:
        s->tabs.clear();
        if (wParam == 1 && lParam) s->tabs.push_back(*reinterpret_cast<const int*>(lParam));
        for (WPARAM k = 0; wParam > 1 && lParam && k < wParam; ++k) s->tabs.push_back(reinterpret_cast<const int*>(lParam)[k]);
        return (style & LBS_USETABSTOPS) ? TRUE : FALSE;
    case LB_GETCARETINDEX: return s->current;
    case LB_SETCARETINDEX:
        if (!s->items->Valid(index)) return LB_ERR;
        s->current = index;
        EnsureVisible(hwnd, s, index);
        InvalidateRect(hwnd, nullptr, TRUE);
        return LB_OKAY;
    case LB_GETTOPINDEX: return s->top;
    case LB_SETTOPINDEX:
        if (!s->items->Valid(index)) return LB_ERR;
        ScrollTo(hwnd, s, index);
        return 0;
    case LB_SETITEMHEIGHT:
        if (LOWORD(lParam) == 0 || LOWORD(lParam) > 255) return LB_ERR;
        s->itemHeight = LOWORD(lParam);
        ScrollTo(hwnd, s, s->top);  // the page holds another number of items
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_SETFONT: {
        // A list that draws its own text takes its rows' height from the
        // font, whenever the font comes; an owner-drawn list keeps the
        // height its owner (or LB_SETITEMHEIGHT) gave it.
        const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        if (!OwnerDraw(style)) {
            s->itemHeight = 0;
            ScrollTo(hwnd, s, s->top, LOWORD(lParam) != 0);
            if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        }
        return r;
    }
    case LB_GETITEMHEIGHT: return ItemHeight(hwnd, s);
    case LB_GETITEMRECT: {
        if (!s->items->Valid(index) || !lParam) return LB_ERR;
        RECT r;
        GetClientRect(hwnd, &r);
        const int h = ItemHeight(hwnd, s);
        *reinterpret_cast<RECT*>(lParam) = RECT{0, (index - s->top) * h, r.right, (index - s->top + 1) * h};
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
        if (s->combo) return DroppedListPress(hwnd, s, lParam);
        SetFocus(hwnd);
        if (!IsWindow(hwnd)) return 0;  // closed by the parent as the focus came
        if (style & LBS_NOSEL) return 0;
        const int i = s->top + GET_Y_LPARAM(lParam) / std::max(1, ItemHeight(hwnd, s));
        if (!s->items->Valid(i)) return 0;
        if (msg == WM_LBUTTONDBLCLK) {
            if (style & LBS_NOTIFY) NotifyParent(hwnd, LBN_DBLCLK);
            return 0;
        }
        Select(hwnd, s, i, true, static_cast<UINT>(wParam));
        return 0;
    }
    case WM_KEYDOWN: {
        // The caret moves and stays in view; a page key goes to the page's
        // last (or first) item, and a page on from there.
        const int page = PageItems(hwnd, s);
        int i = s->current;
        switch (wParam) {
        case VK_UP: i = i - 1; break;
        case VK_DOWN: i = i + 1; break;
        case VK_HOME: i = 0; break;
        case VK_END: i = s->items->Count() - 1; break;
        case VK_NEXT: i = i == s->top + page - 1 ? i + page : s->top + page - 1; break;
        case VK_PRIOR: i = i == s->top ? i - page : s->top; break;
        default: return 0;
        }
        i = std::clamp(i, 0, s->items->Count() - 1);
        if (!s->items->Valid(i)) return 0;
        if (style & LBS_EXTENDEDSEL) {
            // The selection goes with the caret: the item it lands on alone,
            // or with Shift held every item from the anchor to it.
            const bool extend = GetKeyState(VK_SHIFT) < 0 && s->items->Valid(s->anchor);
            const int from = extend ? s->anchor : i;
            bool changed = false;
            for (int k = 0; k < s->items->Count(); ++k) {
                const bool want = k >= std::min(from, i) && k <= std::max(from, i);
                changed = changed || s->items->At(k).selected != want;
                s->items->At(k).selected = want;
            }
            if (!extend) s->anchor = i;
            s->current = i;
            EnsureVisible(hwnd, s, i);
            InvalidateRect(hwnd, nullptr, TRUE);
            if (changed && (style & LBS_NOTIFY)) NotifyParent(hwnd, LBN_SELCHANGE);
        } else if (Multi(style)) {
            // The caret alone moves; the selection is the user's to change.
            s->current = i;
            EnsureVisible(hwnd, s, i);
            InvalidateRect(hwnd, nullptr, TRUE);
        } else {
            Select(hwnd, s, i, true);
        }
        return 0;
    }
    case WM_VSCROLL: {
        const int page = PageItems(hwnd, s);
        int top = s->top;
        switch (LOWORD(wParam)) {
        case SB_LINEUP: --top; break;
        case SB_LINEDOWN: ++top; break;
        case SB_PAGEUP: top -= page; break;
        case SB_PAGEDOWN: top += page; break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: top = ThumbPosition(hwnd, SB_VERT, wParam); break;
        case SB_TOP: top = 0; break;
        case SB_BOTTOM: top = s->items->Count(); break;
        default: return 0;
        }
        ScrollTo(hwnd, s, top);
        return 0;
    }
    case WM_MOUSEWHEEL:
        // Three items a notch, up for a turn away from the user.
        ScrollTo(hwnd, s, s->top - 3 * static_cast<short>(HIWORD(wParam)) / WHEEL_DELTA);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(hwnd, nullptr, TRUE);
        if (style & LBS_NOTIFY) NotifyParent(hwnd, msg == WM_SETFOCUS ? LBN_SETFOCUS : LBN_KILLFOCUS);
        return 0;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

HWND ComboOfList(HWND list)
{
    Window* w = FindQuiet(list);
    if (!w || w->cls->name != "ComboLBox") return nullptr;
    auto* s = dynamic_cast<ListBoxState*>(w->control.get());
    return s ? s->combo : nullptr;
}

void RegisterListBoxClass()
{
    RegisterSystemClass("ListBox", ListBoxProc, CS_DBLCLKS, 0, nullptr);
    // A combo box's dropped list is a list box of its own class name.
    RegisterSystemClass("ComboLBox", ListBoxProc, CS_DBLCLKS, 0, nullptr);
}

}  // namespace user
