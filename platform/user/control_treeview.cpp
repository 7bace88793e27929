// The tree view: items under items, expanded or collapsed, one selected;
// selection and expansion by the user ask the parent first and tell it
// after (TVN_SELCHANGING/TVN_SELCHANGED, TVN_ITEMEXPANDING/TVN_ITEMEXPANDED).
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <strings.h>

#include "commctrl.h"
#include "user_internal.h"

namespace user {
namespace {

// One tree item. It owns its children through unique_ptr and points back to its parent; top-level
// items point to the state's hidden root. The state field holds TVIS_ bits such as TVIS_EXPANDED
// and TVIS_SELECTED.
struct Node {
    std::string text;
    LPARAM param = 0;
    UINT state = 0;
    int image = -1, selectedImage = -1;
    int children = 0;  // cChildren as the caller gave it (I_CHILDRENCALLBACK not kept)
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> kids;
};

// The root is a hidden node whose children are the top-level items. selected points to a live node
// or is null. live holds every inserted item not yet deleted, and is the only test of whether a
// handle is valid. top is the index, among the visible rows, of the row painted first.
struct TreeState : ControlState {
    Node root;
    Node* selected = nullptr;
    std::set<const Node*> live;
    int top = 0;
    HIMAGELIST images = nullptr;
    int rowHeight = 0;  // measured from the font; 0 until then
};

constexpr int kIndent = 19;

// A row holds the font's line with room above and below, and a small icon:
// 16 pixels at least. Measured again when a font comes.
int RowHeight(HWND hwnd, TreeState* s)
{
    // The cached height is used until WM_SETFONT resets it to 0.
    if (s->rowHeight) return s->rowHeight;
    HDC dc = GetDC(hwnd);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    ReleaseDC(hwnd, dc);
    // A 13-pixel font line gives max(16, 16) = 16, and a 16-pixel line gives 19.
    s->rowHeight = std::max<int>(16, tm.tmHeight + 3);
    return s->rowHeight;
}

// A handle is the node's address; NodeOf accepts it only while the node is in live, so stale or
// foreign handles give null.
HTREEITEM HandleOf(const Node* n) { return reinterpret_cast<HTREEITEM>(const_cast<Node*>(n)); }

Node* NodeOf(TreeState* s, HTREEITEM h)
{
    auto* n = reinterpret_cast<Node*>(h);
    return s->live.count(n) ? n : nullptr;
}

// The rows shown: every item whose ancestors are all expanded, in order.
void Visible(const Node& n, int depth, std::vector<std::pair<Node*, int>>& out)
{
    // Depth-first, each item before its children, with depth 0 for top-level items; children of
    // collapsed items are skipped.
    for (const auto& k : n.kids) {
        out.push_back({k.get(), depth});
        if (k->state & TVIS_EXPANDED) Visible(*k, depth + 1, out);
    }
}

// A null node leaves the item all zero, which tells the parent "no item" in the old or new half of
// a notice.
void Fill(TVITEMA& out, const Node* n)
{
    std::memset(&out, 0, sizeof out);
    if (!n) return;
    out.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    out.hItem = HandleOf(n);
    out.state = n->state;
    out.lParam = n->param;
}

// Reselecting the current item succeeds without notices. TVN_SELCHANGING carries the old and new
// items, and a nonzero reply cancels; otherwise the TVIS_SELECTED bit moves and TVN_SELCHANGED
// follows. A null n clears the selection. The result is false when the change was refused or the
// window is gone.
bool SelectNode(HWND hwnd, TreeState* s, Node* n, UINT action)
{
    if (n == s->selected) return true;
    NMTREEVIEWA nm{};
    nm.action = action;
    Fill(nm.itemOld, s->selected);
    Fill(nm.itemNew, n);
    nm.hdr.code = TVN_SELCHANGINGA;
    if (SendNotify(hwnd, &nm.hdr)) return false;
    if (!IsWindow(hwnd)) return false;  // closed by the parent, its state with it
    if (s->selected && s->live.count(s->selected)) s->selected->state &= ~TVIS_SELECTED;
    s->selected = n;
    if (n) n->state |= TVIS_SELECTED;
    nm.hdr.code = TVN_SELCHANGEDA;
    Fill(nm.itemNew, n);
    SendNotify(hwnd, &nm.hdr);
    if (!IsWindow(hwnd)) return false;  // closed by the parent over the change
    InvalidateRect(hwnd, nullptr, TRUE);
    return true;
}

bool Expand(HWND hwnd, TreeState* s, Node* n, UINT code, bool notify)
{
    // TVE_EXPAND opens, TVE_COLLAPSE closes, and any other code toggles. Returns false, with no
    // notice, when the item is already in the wanted state.
    const bool open = (n->state & TVIS_EXPANDED) != 0;
    const bool want = code == TVE_EXPAND ? true : code == TVE_COLLAPSE ? false : !open;
    if (want == open) return false;
    NMTREEVIEWA nm{};
    nm.action = want ? TVE_EXPAND : TVE_COLLAPSE;
    Fill(nm.itemNew, n);
    if (notify) {
        nm.hdr.code = TVN_ITEMEXPANDINGA;
        if (SendNotify(hwnd, &nm.hdr)) return false;
        if (!IsWindow(hwnd)) return false;  // closed by the parent, its items with it
    }
    if (want) n->state |= TVIS_EXPANDED;
    else n->state &= ~TVIS_EXPANDED;
    // Collapsing over the selection moves it to the collapsed item.
    if (!want && s->selected)
        for (Node* p = s->selected->parent; p; p = p->parent)
            if (p == n) {
                // The walk starts at the selection's parent, so only a selected descendant moves;
                // this selection change sends its own notices even when notify is false.
                SelectNode(hwnd, s, n, TVC_UNKNOWN);
                if (!IsWindow(hwnd)) return false;  // closed by the parent, the item with it
                break;
            }
    if (notify) {
        nm.hdr.code = TVN_ITEMEXPANDEDA;
        Fill(nm.itemNew, n);
        SendNotify(hwnd, &nm.hdr);
        if (!IsWindow(hwnd)) return false;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    return true;
}

// Tells the parent of an item's deletion, its children's first; false once
// the parent has closed the window over a notice, its items with it.
bool Forget(HWND hwnd, TreeState* s, Node* n)
{
    // Deletion notices run bottom-up, each child before its parent. The node leaves live and the
    // selection here, but its memory is freed only when the caller erases it from its parent's
    // kids.
    for (auto& k : n->kids)
        if (!Forget(hwnd, s, k.get())) return false;
    NMTREEVIEWA nm{};
    nm.hdr.code = TVN_DELETEITEMA;
    Fill(nm.itemOld, n);
    SendNotify(hwnd, &nm.hdr);
    if (!IsWindow(hwnd)) return false;
    s->live.erase(n);
    if (s->selected == n) s->selected = nullptr;
    return true;
}

void Paint(HWND hwnd, HDC dc)
{
    auto* s = StateOf<TreeState>(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    std::vector<std::pair<Node*, int>> rows;
    Visible(s->root, 0, rows);
    // TVS_LINESATROOT shifts every row one indent right, giving top-level items a button column.
    const int base = (style & TVS_LINESATROOT) ? 1 : 0;
    SetBkMode(dc, TRANSPARENT);
    const bool focused = GetFocus() == hwnd;
    for (size_t i = static_cast<size_t>(s->top); i < rows.size(); ++i) {
        // Row positions count from top, and painting stops past the client area's bottom.
        const int y = static_cast<int>(i - s->top) * RowHeight(hwnd, s);
        if (y > r.bottom) break;
        Node* n = rows[i].first;
        const int x = (rows[i].second + base) * kIndent;
        const bool hasKids = !n->kids.empty() || n->children > 0;
        // A button is drawn only under TVS_HASBUTTONS, for an item that has or claims children,
        // and only when there is an indent column left of it. In a 9-pixel box the minus bar is
        // always drawn, and the vertical bar is added when the item is collapsed, making a plus.
        if ((style & TVS_HASBUTTONS) && hasKids && (rows[i].second > 0 || base)) {
            RECT box{x - kIndent + 5, y + 4, x - kIndent + 14, y + 13};
            FillRect(dc, &box, GetSysColorBrush(COLOR_WINDOW));
            FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
            RECT minus{box.left + 2, y + 8, box.right - 2, y + 9};
            FillRect(dc, &minus, GetSysColorBrush(COLOR_WINDOWTEXT));
            if (!(n->state & TVIS_EXPANDED)) {
                RECT plus{box.left + 4, box.top + 2, box.left + 5, box.bottom - 2};
                FillRect(dc, &plus, GetSysColorBrush(COLOR_WINDOWTEXT));
            }
        }
        SIZE size{0, 0};
        GetTextExtentPoint32A(dc, n->text.c_str(), static_cast<int>(n->text.size()), &size);
        RECT label{x + 2, y, x + 2 + size.cx + 4, y + RowHeight(hwnd, s)};
        // The selection is highlighted only while focused or under TVS_SHOWSELALWAYS; unfocused it
        // is filled with the button-face colour and keeps normal text.
        const bool sel = n == s->selected && (focused || (style & TVS_SHOWSELALWAYS));
        if (sel) FillRect(dc, &label, GetSysColorBrush(focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
        SetTextColor(dc, sel && focused ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_WINDOWTEXT));
        TextOutA(dc, x + 4, y + 1, n->text.c_str(), static_cast<int>(n->text.size()));
    }
}

// ---- the tree view's messages, one function each ----

using Rows = std::vector<std::pair<Node*, int>>;  // a shown item and its depth

Rows VisibleRows(TreeState* s)
{
    Rows rows;
    Visible(s->root, 0, rows);
    return rows;
}

// Levels the items stand in from the left edge: one more with lines at the root.
int RootLevels(HWND hwnd) { return (GetWindowLongA(hwnd, GWL_STYLE) & TVS_LINESATROOT) ? 1 : 0; }

// The item a handle names, the root for TVI_ROOT or none.
Node* NodeOrRoot(TreeState* s, HTREEITEM h) { return h == TVI_ROOT || !h ? &s->root : NodeOf(s, h); }

LRESULT OnPaint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    Paint(hwnd, dc);
    EndPaint(hwnd, &ps);
    return 0;
}

// A null parent handle or TVI_ROOT inserts at the top level, and an unknown parent returns 0. A
// text callback leaves the text empty. The new item's handle is returned.
LRESULT OnInsertItem(HWND hwnd, TreeState* s, const TVINSERTSTRUCTA* ins)
{
    if (!ins) return 0;
    Node* parent = NodeOrRoot(s, ins->hParent);
    if (!parent) return 0;
    auto node = std::make_unique<Node>();
    const TVITEMA& item = ins->item;
    if ((item.mask & TVIF_TEXT) && item.pszText && item.pszText != LPSTR_TEXTCALLBACKA) node->text = item.pszText;
    if (item.mask & TVIF_PARAM) node->param = item.lParam;
    // TVIS_SELECTED is stripped, so the selection changes only through SelectNode.
    if (item.mask & TVIF_STATE) node->state = item.state & item.stateMask & ~TVIS_SELECTED;
    if (item.mask & TVIF_IMAGE) node->image = item.iImage;
    if (item.mask & TVIF_SELECTEDIMAGE) node->selectedImage = item.iSelectedImage;
    if (item.mask & TVIF_CHILDREN) node->children = item.cChildren;
    node->parent = parent;
    auto& kids = parent->kids;
    size_t at = kids.size();
    if (ins->hInsertAfter == TVI_FIRST) {
        at = 0;
    } else if (ins->hInsertAfter == TVI_SORT) {
        // TVI_SORT goes after every sibling that compares equal or less ignoring case, so equal
        // names keep insertion order. Between "apple" and "Cherry", "banana" stops at index 1.
        at = 0;
        while (at < kids.size() && strcasecmp(kids[at]->text.c_str(), node->text.c_str()) <= 0) ++at;
    } else if (ins->hInsertAfter != TVI_LAST && ins->hInsertAfter) {
        Node* after = NodeOf(s, ins->hInsertAfter);
        auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& k) { return k.get() == after; });
        // A handle that is not one of these siblings puts the item at the end.
        at = it == kids.end() ? kids.size() : static_cast<size_t>(it - kids.begin()) + 1;
    }
    Node* raw = node.get();
    kids.insert(kids.begin() + static_cast<ptrdiff_t>(at), std::move(node));
    s->live.insert(raw);
    InvalidateRect(hwnd, nullptr, TRUE);
    return reinterpret_cast<LRESULT>(HandleOf(raw));
}

// Sends every top-level subtree's notices, then frees all items at once. It stops with false,
// keeping the items, if the window closed over a notice.
bool DeleteAll(HWND hwnd, TreeState* s)
{
    for (auto& k : s->root.kids)
        if (!Forget(hwnd, s, k.get())) return false;
    s->root.kids.clear();
    return true;
}

// A null handle or TVI_ROOT deletes everything.
LRESULT OnDeleteItem(HWND hwnd, TreeState* s, HTREEITEM h)
{
    Node* n = NodeOrRoot(s, h);
    if (!n) return FALSE;
    if (n == &s->root) {
        if (!DeleteAll(hwnd, s)) return FALSE;
    } else {
        if (!Forget(hwnd, s, n)) return FALSE;  // the parent closed the tree over a notice
        auto& kids = n->parent->kids;
        // Erasing frees the item and its whole subtree through unique_ptr, after their notices.
        kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const auto& k) { return k.get() == n; }), kids.end());
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnExpand(HWND hwnd, TreeState* s, UINT code, HTREEITEM h)
{
    Node* n = NodeOf(s, h);
    if (!n) return FALSE;
    // The low two bits keep TVE_COLLAPSE (1), TVE_EXPAND (2) and TVE_TOGGLE (3), dropping other
    // flags such as TVE_COLLAPSERESET. No notices are sent, and the result is TRUE for any live
    // item, even if nothing changed.
    Expand(hwnd, s, n, code & 3, false);
    return TRUE;
}

// The item 'step' places along from x among its siblings, or none.
Node* SiblingOf(Node* x, int step)
{
    if (!x) return nullptr;
    auto& kids = x->parent->kids;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& k) { return k.get() == x; });
    const ptrdiff_t i = (it - kids.begin()) + step;
    return i >= 0 && i < static_cast<ptrdiff_t>(kids.size()) ? kids[static_cast<size_t>(i)].get() : nullptr;
}

Node* NextItem(TreeState* s, WPARAM relation, LPARAM lParam)
{
    Node* n = NodeOf(s, reinterpret_cast<HTREEITEM>(lParam));
    switch (relation) {
    case TVGN_ROOT: return s->root.kids.empty() ? nullptr : s->root.kids.front().get();
    case TVGN_NEXT: return SiblingOf(n, 1);
    case TVGN_PREVIOUS: return SiblingOf(n, -1);
    // Top-level items report no parent, since theirs is the hidden root.
    case TVGN_PARENT: return n && n->parent != &s->root ? n->parent : nullptr;
    case TVGN_CHILD: {
        // lParam 0 asks for the first top-level item.
        Node* p = lParam ? n : &s->root;
        return p && !p->kids.empty() ? p->kids.front().get() : nullptr;
    }
    case TVGN_CARET: return s->selected;
    case TVGN_FIRSTVISIBLE: {
        const Rows rows = VisibleRows(s);
        return static_cast<size_t>(s->top) < rows.size() ? rows[static_cast<size_t>(s->top)].first : nullptr;
    }
    case TVGN_NEXTVISIBLE: {
        const Rows rows = VisibleRows(s);
        Node* out = nullptr;
        for (size_t i = 0; i + 1 < rows.size(); ++i)
            if (rows[i].first == n) out = rows[i + 1].first;
        return out;
    }
    default: return nullptr;
    }
}

LRESULT OnGetNextItem(TreeState* s, WPARAM relation, LPARAM lParam)
{
    Node* out = NextItem(s, relation, lParam);
    return reinterpret_cast<LRESULT>(out ? HandleOf(out) : nullptr);
}

LRESULT OnSelectItem(HWND hwnd, TreeState* s, WPARAM how, LPARAM lParam)
{
    // Only TVGN_CARET selects. TVGN_FIRSTVISIBLE reports success without scrolling, and other
    // codes fail. lParam 0 clears the selection, with notices.
    if (how != TVGN_CARET) return how == TVGN_FIRSTVISIBLE;
    Node* n = lParam ? NodeOf(s, reinterpret_cast<HTREEITEM>(lParam)) : nullptr;
    if (lParam && !n) return FALSE;
    // Selecting an item shows it: its ancestors open.
    for (Node* p = n ? n->parent : nullptr; p && p != &s->root; p = p->parent) p->state |= TVIS_EXPANDED;
    return SelectNode(hwnd, s, n, TVC_UNKNOWN);
}

LRESULT OnSetItem(HWND hwnd, TreeState* s, const TVITEMA* item)
{
    Node* n = item ? NodeOf(s, item->hItem) : nullptr;
    if (!n) return FALSE;
    if ((item->mask & TVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACKA) n->text = item->pszText;
    if (item->mask & TVIF_PARAM) n->param = item->lParam;
    // Only the bits named in stateMask change.
    if (item->mask & TVIF_STATE) n->state = (n->state & ~item->stateMask) | (item->state & item->stateMask);
    if (item->mask & TVIF_IMAGE) n->image = item->iImage;
    if (item->mask & TVIF_CHILDREN) n->children = item->cChildren;
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnGetItem(TreeState* s, TVITEMA* item)
{
    const Node* n = item ? NodeOf(s, item->hItem) : nullptr;
    if (!n) return FALSE;
    if ((item->mask & TVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        std::strncpy(item->pszText, n->text.c_str(), item->cchTextMax - 1);
        item->pszText[item->cchTextMax - 1] = 0;
    }
    if (item->mask & TVIF_PARAM) item->lParam = n->param;
    // A zero stateMask returns every state bit.
    if (item->mask & TVIF_STATE) item->state = n->state & (item->stateMask ? item->stateMask : 0xFFFFFFFF);
    if (item->mask & TVIF_IMAGE) item->iImage = n->image;
    // Real children report 1; otherwise the count stored at insertion or set is reported.
    if (item->mask & TVIF_CHILDREN) item->cChildren = n->kids.empty() ? n->children : 1;
    return TRUE;
}

// The item's row, or with 'labelOnly' its label; the rect comes in holding the item.
LRESULT OnGetItemRect(HWND hwnd, TreeState* s, WPARAM labelOnly, RECT* rect)
{
    if (!rect) return FALSE;
    // On entry the rect's first bytes hold the item's handle, which is overwritten by the result.
    Node* n = NodeOf(s, *reinterpret_cast<HTREEITEM*>(rect));
    const Rows rows = VisibleRows(s);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].first == n) {
            const int y = static_cast<int>(i) - s->top;
            RECT client;
            GetClientRect(hwnd, &client);
            const int h = RowHeight(hwnd, s);
            *rect = labelOnly ? RECT{(rows[i].second + 1) * kIndent, y * h, client.right, (y + 1) * h}
                              : RECT{0, y * h, client.right, (y + 1) * h};
            return TRUE;
        }
    return FALSE;
}

LRESULT OnEnsureVisible(HWND hwnd, TreeState* s, HTREEITEM h)
{
    Node* n = NodeOf(s, h);
    if (!n) return FALSE;
    // Opens the ancestors without notices and leaves top as it is.
    for (Node* p = n->parent; p && p != &s->root; p = p->parent) p->state |= TVIS_EXPANDED;
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnSortChildren(HWND hwnd, TreeState* s, LPARAM lParam)
{
    Node* n = lParam ? NodeOf(s, reinterpret_cast<HTREEITEM>(lParam)) : &s->root;
    if (!n) return FALSE;
    // Only the item's direct children are sorted, case-insensitively and stably; lParam 0 sorts
    // the top level.
    std::stable_sort(n->kids.begin(), n->kids.end(),
                     [](const auto& a, const auto& b) { return strcasecmp(a->text.c_str(), b->text.c_str()) < 0; });
    InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
}

LRESULT OnSetImageList(TreeState* s, LPARAM lParam)
{
    // The list is kept and returned by the next call only; painting draws no images.
    HIMAGELIST old = s->images;
    s->images = reinterpret_cast<HIMAGELIST>(lParam);
    return reinterpret_cast<LRESULT>(old);
}

// A click or double click: the button left of the label opens or closes,
// the rest selects; a double click anywhere opens or closes.
LRESULT OnButtonDown(HWND hwnd, TreeState* s, UINT msg, LPARAM lParam)
{
    SetFocus(hwnd);
    if (!IsWindow(hwnd)) return 0;  // closed by the parent as the focus came
    const Rows rows = VisibleRows(s);
    // The row under the click: with height 16, top 0 and y 40 the row index is 2.
    const size_t i = static_cast<size_t>(s->top + GET_Y_LPARAM(lParam) / RowHeight(hwnd, s));
    if (i >= rows.size()) return 0;
    Node* n = rows[i].first;
    const int x = (rows[i].second + RootLevels(hwnd)) * kIndent;
    // Left of the label start, or on a double click, an item with children toggles with notices;
    // elsewhere the click selects. The first press of a double click has already selected the
    // item.
    if (GET_X_LPARAM(lParam) < x || msg == WM_LBUTTONDBLCLK) {
        if (!n->kids.empty() || n->children > 0) Expand(hwnd, s, n, TVE_TOGGLE, true);
    } else {
        SelectNode(hwnd, s, n, TVC_BYMOUSE);
    }
    if (!IsWindow(hwnd)) return 0;  // closed by the parent over a notice of the click
    // The click notice goes out even when the parent refused the change.
    NMHDR nm{nullptr, 0, msg == WM_LBUTTONDOWN ? NM_CLICK : NM_DBLCLK};
    SendNotify(hwnd, &nm);
    return 0;
}

LRESULT OnKeyDown(HWND hwnd, TreeState* s, WPARAM key)
{
    const Rows rows = VisibleRows(s);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == s->selected; });
    // With no selection i is -1, so Down selects the first row and Up does nothing.
    const ptrdiff_t i = it == rows.end() ? -1 : it - rows.begin();
    if (key == VK_DOWN && i + 1 < static_cast<ptrdiff_t>(rows.size())) SelectNode(hwnd, s, rows[static_cast<size_t>(i + 1)].first, TVC_BYKEYBOARD);
    if (key == VK_UP && i > 0) SelectNode(hwnd, s, rows[static_cast<size_t>(i - 1)].first, TVC_BYKEYBOARD);
    // Right opens and Left closes the selected item, each with expand notices.
    if (key == VK_RIGHT && s->selected) Expand(hwnd, s, s->selected, TVE_EXPAND, true);
    if (key == VK_LEFT && s->selected) Expand(hwnd, s, s->selected, TVE_COLLAPSE, true);
    return 0;
}

// A script chooses the row'th visible item: it is clicked on its label.
LRESULT OnScriptChoose(HWND hwnd, TreeState* s, WPARAM row)
{
    const Rows rows = VisibleRows(s);
    if (row >= rows.size()) return FALSE;
    const int y = (static_cast<int>(row) - s->top) * RowHeight(hwnd, s) + 2;
    const Node* wanted = rows[row].first;
    // Clicks 4 pixels past the label start, so the click selects rather than toggles, and 2 pixels
    // into the row. The result says whether the wanted item is now selected.
    SendMessageA(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((rows[row].second + RootLevels(hwnd)) * kIndent + 4, y));
    if (!IsWindow(hwnd)) return FALSE;  // closed by the parent over the click
    return s->selected == wanted;
}

LRESULT CALLBACK TreeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<TreeState>(hwnd);
    if (!s) return 0;
    switch (msg) {
    case WM_PAINT: return OnPaint(hwnd);
    case WM_ERASEBKGND: return 1;
    // Besides the arrows, the dialog passes character keys to the tree.
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case TVM_INSERTITEMA: return OnInsertItem(hwnd, s, reinterpret_cast<const TVINSERTSTRUCTA*>(lParam));
    case TVM_DELETEITEM: return OnDeleteItem(hwnd, s, reinterpret_cast<HTREEITEM>(lParam));
    // Counts live items at every level, not just the top level.
    case TVM_GETCOUNT: return static_cast<LRESULT>(s->live.size());
    case TVM_EXPAND: return OnExpand(hwnd, s, static_cast<UINT>(wParam), reinterpret_cast<HTREEITEM>(lParam));
    case TVM_GETNEXTITEM: return OnGetNextItem(s, wParam, lParam);
    case TVM_SELECTITEM: return OnSelectItem(hwnd, s, wParam, lParam);
    case TVM_GETITEMA: return OnGetItem(s, reinterpret_cast<TVITEMA*>(lParam));
    case TVM_SETITEMA: return OnSetItem(hwnd, s, reinterpret_cast<const TVITEMA*>(lParam));
    case TVM_GETITEMRECT: return OnGetItemRect(hwnd, s, wParam, reinterpret_cast<RECT*>(lParam));
    case TVM_ENSUREVISIBLE: return OnEnsureVisible(hwnd, s, reinterpret_cast<HTREEITEM>(lParam));
    case TVM_SORTCHILDREN: return OnSortChildren(hwnd, s, lParam);
    case TVM_SETIMAGELIST: return OnSetImageList(s, lParam);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: return OnButtonDown(hwnd, s, msg, lParam);
    case WM_KEYDOWN: return OnKeyDown(hwnd, s, wParam);
    case WM_SETFOCUS:
    case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case WM_SETFONT: {
        const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        // Zero makes RowHeight measure again with the new font; LOWORD(lParam) is the redraw flag.
        s->rowHeight = 0;  // the rows hold the new font's line
        if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case kScriptChoose: return OnScriptChoose(hwnd, s, wParam);
    // Every remaining item gets its TVN_DELETEITEM notice as the window goes.
    case WM_DESTROY: DeleteAll(hwnd, s); return 0;
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

// CS_DBLCLKS makes WM_LBUTTONDBLCLK arrive for the double-click toggle.
void RegisterTreeViewClass() { RegisterSystemClass(WC_TREEVIEWA, TreeProc, CS_DBLCLKS, 0, nullptr); }

}  // namespace user
