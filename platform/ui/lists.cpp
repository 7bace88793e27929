/*
 * CObList is a doubly linked list whose POSITION values are node pointers, so holding a position
 * gives constant-time access and removal. CCheckListBox keeps a vector of per-item check and
 * enable state indexed like the list box's items, changing it only after the base list box
 * operation succeeds. An owner-drawn item is drawn in two steps: PreDrawItem paints the check box
 * column, then DrawItem paints the text to its right. CListView::Create builds a CREATESTRUCTA,
 * lets PreCreateWindow adjust it, and then creates the window.
 */
#include "lists.h"

struct PositionNode {
    CObject* object;
    PositionNode* prev;
    PositionNode* next;
};

POSITION CObList::AddHead(CObject* object)
{
    // On an empty list the new node is both head and tail.
    auto* node = new PositionNode{object, nullptr, head_};
    if (head_) head_->prev = node;
    else tail_ = node;
    head_ = node;
    ++count_;
    return node;
}

POSITION CObList::AddTail(CObject* object)
{
    auto* node = new PositionNode{object, tail_, nullptr};
    if (tail_) tail_->next = node;
    else head_ = node;
    tail_ = node;
    ++count_;
    return node;
}

void CObList::RemoveAt(POSITION position)
{
    // A null position is ignored. Any other must be a node of this list, and it is invalid after
    // the call.
    if (!position) return;
    if (position->prev) position->prev->next = position->next;
    else head_ = position->next;
    if (position->next) position->next->prev = position->prev;
    else tail_ = position->prev;
    delete position;
    --count_;
}

CObject* CObList::RemoveHead()
{
    if (!head_) return nullptr;
    CObject* object = head_->object;
    // Removal frees only the node; the object is handed back to the caller.
    RemoveAt(head_);
    return object;
}

CObject* CObList::RemoveTail()
{
    if (!tail_) return nullptr;
    CObject* object = tail_->object;
    RemoveAt(tail_);
    return object;
}

void CObList::RemoveAll()
{
    while (head_) RemoveAt(head_);
}

// Returns the object at 'position' and advances it, so 'while (pos) GetNext(pos)' visits each node
// and ends with pos null.
CObject* CObList::GetNext(POSITION& position) const
{
    if (!position) return nullptr;
    CObject* object = position->object;
    position = position->next;
    return object;
}

CObject* CObList::GetAt(POSITION position) const { return position ? position->object : nullptr; }

POSITION CObList::Find(CObject* object, POSITION after) const
{
    // Searching starts after 'after', so feeding each result back in steps through duplicates of
    // the same object.
    for (POSITION p = after ? after->next : head_; p; p = p->next)
        if (p->object == object) return p;
    return nullptr;
}

std::string CListBox::GetText(int index) const
{
    // A bad index gives a negative length (LB_ERR) and an empty string. The buffer has room for
    // the NUL and is then trimmed to the text.
    const int n = static_cast<int>(SendMessage(LB_GETTEXTLEN, index));
    if (n < 0) return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    SendMessage(LB_GETTEXT, index, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(n));
    return text;
}

int CCheckListBox::AddString(const char* text)
{
    const int at = CListBox::AddString(text);
    // The check state is inserted at the index the list box reports, which a sorted list box may
    // choose; the min clamps the insertion to the vector's end.
    if (at >= 0) checks_.insert(checks_.begin() + std::min<size_t>(at, checks_.size()), CheckData{});
    return at;
}

int CCheckListBox::InsertString(int index, const char* text)
{
    const int at = CListBox::InsertString(index, text);
    if (at >= 0) checks_.insert(checks_.begin() + std::min<size_t>(at, checks_.size()), CheckData{});
    return at;
}

int CCheckListBox::DeleteString(int index)
{
    const int left = CListBox::DeleteString(index);
    // An entry is erased only when the list box deleted the item, keeping both in step.
    if (left >= 0 && index >= 0 && static_cast<size_t>(index) < checks_.size()) checks_.erase(checks_.begin() + index);
    return left;
}

void CCheckListBox::ResetContent()
{
    CListBox::ResetContent();
    checks_.clear();
}

void CCheckListBox::SetCheck(int index, int check)
{
    if (index < 0 || static_cast<size_t>(index) >= checks_.size()) return;
    checks_[index].check = check;
    RECT r;
    // Only the changed row is repainted.
    if (GetItemRect(index, &r) != LB_ERR) InvalidateRect(&r, FALSE);
}

int CCheckListBox::GetCheck(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < checks_.size() ? checks_[index].check : 0;
}

void CCheckListBox::Enable(int index, BOOL enabled)
{
    if (index >= 0 && static_cast<size_t>(index) < checks_.size()) checks_[index].enabled = enabled != FALSE;
}

BOOL CCheckListBox::IsEnabled(int index) const
{
    return index >= 0 && static_cast<size_t>(index) < checks_.size() ? checks_[index].enabled : FALSE;
}

void CCheckListBox::MeasureItem(LPMEASUREITEMSTRUCT mis)
{
    // Rows are at least as tall as the check box column.
    if (mis->itemHeight < static_cast<UINT>(CheckBoxWidth())) mis->itemHeight = CheckBoxWidth();
}

void CCheckListBox::PreDrawItem(LPDRAWITEMSTRUCT dis)
{
    // An empty list box draws with itemID -1. The box is painted only on full redraws and
    // selection changes; focus-only draws go straight to the text.
    if (static_cast<int>(dis->itemID) >= 0 && (dis->itemAction & (ODA_DRAWENTIRE | ODA_SELECT))) {
        // The check box: a framed square, with a cross when checked.
        const int size = CheckBoxWidth() - 4;
        // The box is centred in the row: with CheckBoxWidth 16 the box is 12, and a 20-pixel row
        // puts it 4 pixels down.
        const int top = dis->rcItem.top + std::max<int>(0, (dis->rcItem.bottom - dis->rcItem.top - size) / 2);
        RECT box{dis->rcItem.left + 2, top, dis->rcItem.left + 2 + size, top + size};
        RECT whole{dis->rcItem.left, dis->rcItem.top, dis->rcItem.left + CheckBoxWidth(), dis->rcItem.bottom};
        FillRect(dis->hDC, &whole, GetSysColorBrush(COLOR_WINDOW));
        FillRect(dis->hDC, &box, GetSysColorBrush(COLOR_WINDOWTEXT));
        RECT inner{box.left + 1, box.top + 1, box.right - 1, box.bottom - 1};
        FillRect(dis->hDC, &inner, GetSysColorBrush(IsEnabled(static_cast<int>(dis->itemID)) ? COLOR_WINDOW : COLOR_BTNFACE));
        if (GetCheck(static_cast<int>(dis->itemID))) {
            HGDIOBJ old = SelectObject(dis->hDC, GetStockObject(BLACK_PEN));
            MoveToEx(dis->hDC, inner.left + 1, inner.top + 1, nullptr);
            LineTo(dis->hDC, inner.right - 1, inner.bottom - 1);
            MoveToEx(dis->hDC, inner.left + 1, inner.bottom - 2, nullptr);
            LineTo(dis->hDC, inner.right - 1, inner.top);
            SelectObject(dis->hDC, old);
        }
    }
    // The text is drawn from a copy moved right past the box column, so DrawItem never paints over
    // the box.
    DRAWITEMSTRUCT rest = *dis;
    rest.rcItem.left += CheckBoxWidth();
    DrawItem(&rest);
}

void CCheckListBox::DrawItem(LPDRAWITEMSTRUCT dis)
{
    if (static_cast<int>(dis->itemID) < 0) return;
    const bool selected = (dis->itemState & ODS_SELECTED) != 0;
    FillRect(dis->hDC, &dis->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    const COLORREF oldText = SetTextColor(dis->hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    const int oldMode = SetBkMode(dis->hDC, TRANSPARENT);
    const std::string text = GetText(static_cast<int>(dis->itemID));
    TextOutA(dis->hDC, dis->rcItem.left + 2, dis->rcItem.top, text.c_str(), static_cast<int>(text.size()));
    SetBkMode(dis->hDC, oldMode);
    SetTextColor(dis->hDC, oldText);
    if (dis->itemState & ODS_FOCUS) DrawFocusRect(dis->hDC, &dis->rcItem);
}

BOOL CCheckListBox::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (msg == WM_DRAWITEM) {
        // WM_DRAWITEM reflected to the control is drawn here and reported as handled.
        PreDrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        *result = TRUE;
        return TRUE;
    }
    return CListBox::OnChildNotify(msg, wParam, lParam, result);
}

void CCheckListBox::NotifyCheckChange()
{
    if (HWND parent = ::GetParent(m_hWnd))
        ::SendMessageA(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), CLBN_CHKCHANGE), reinterpret_cast<LPARAM>(m_hWnd));
}

void CCheckListBox::OnKeyDown(UINT key, UINT repeat, UINT flags)
{
    if (key == VK_SPACE) {
        const bool multi = (GetStyle() & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
        // With multiple selection the caret, not the current selection, names the row the space
        // bar acts on.
        const int index = multi ? GetCaretIndex() : GetCurSel();
        // A disabled item ignores the space bar. A toggle flips the check and tells the parent
        // through a WM_COMMAND with CLBN_CHKCHANGE.
        if (index >= 0 && IsEnabled(index)) {
            SetCheck(index, GetCheck(index) ? 0 : 1);
            NotifyCheckChange();
        }
        return;
    }
    // Other keys get default handling.
    DefWindowProc(WM_KEYDOWN, key, MAKELPARAM(repeat, flags));
}

LRESULT CCheckListBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_KEYDOWN) {
        OnKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
        return 0;
    }
    return CListBox::WindowProc(msg, wParam, lParam);
}

BOOL CListView::PreCreateWindow(CREATESTRUCTA& cs)
{
    (void)cs;
    return TRUE;
}

BOOL CListView::Create(DWORD style, const RECT& r, CWnd* parent, UINT id)
{
    CREATESTRUCTA cs{};
    // The list view is always created as a child window.
    cs.style = static_cast<LONG>(style | WS_CHILD);
    cs.x = r.left;
    cs.y = r.top;
    cs.cx = r.right - r.left;
    cs.cy = r.bottom - r.top;
    cs.lpszClass = WC_LISTVIEWA;
    // PreCreateWindow may reject or adjust the structure; the window is created from what it
    // leaves.
    if (!PreCreateWindow(cs)) return FALSE;
    return CreateEx(cs.dwExStyle, WC_LISTVIEWA, "", static_cast<DWORD>(cs.style), RECT{cs.x, cs.y, cs.x + cs.cx, cs.y + cs.cy},
                    parent, id);
}
