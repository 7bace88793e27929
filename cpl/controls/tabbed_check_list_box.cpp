/*
 * Draws a check list box's items with TabbedTextOut at the owner's tab stops when the list has
 * LBS_USETABSTOPS, and leaves drawing to the base class otherwise. SetTabStops keeps its own copy
 * of the stops, which DrawItem passes on each paint. The text height is read from the first
 * painted item's DC and then kept. The space key sets the checks of a whole extended selection at
 * once, and the empty list's focus rectangle is swallowed.
 */
#include "tabbed_check_list_box.h"

#include <algorithm>
#include <cstring>

CTabbedCheckListBox::~CTabbedCheckListBox() { delete[] tabStops_; }

void CTabbedCheckListBox::SetTabStops(int count, const int* stops)
{
    delete[] tabStops_;
    tabStops_ = nullptr;
    tabCount_ = 0;
    // With no stops, TabbedTextOutA gets a zero count and uses its default tab spacing.
    if (count <= 0 || !stops) return;
    tabStops_ = new int[count];
    std::memcpy(tabStops_, stops, count * sizeof(int));
    tabCount_ = count;
}

void CTabbedCheckListBox::DrawItem(LPDRAWITEMSTRUCT dis)
{
    if (!(GetStyle() & LBS_USETABSTOPS)) {
        CCheckListBox::DrawItem(dis);
        return;
    }
    const int item = static_cast<int>(dis->itemID);
    if (item != -1 && (dis->itemAction & (ODA_DRAWENTIRE | ODA_SELECT))) {
        const bool enabled = IsWindowEnabled() && IsEnabled(item);
        COLORREF text = enabled ? GetSysColor(COLOR_WINDOWTEXT) : RGB(128, 128, 128);
        COLORREF back = GetSysColor(COLOR_WINDOW);
        if (enabled && (dis->itemState & ODS_SELECTED)) {
            text = GetSysColor(COLOR_HIGHLIGHTTEXT);
            back = GetSysColor(COLOR_HIGHLIGHT);
        }
        // Equal colours would hide the text, so it is drawn light grey instead.
        if (text == back) text = RGB(192, 192, 192);
        const COLORREF oldText = SetTextColor(dis->hDC, text);
        const COLORREF oldBack = SetBkColor(dis->hDC, back);
        if (textHeight_ == 0) {
            TEXTMETRICA tm{};
            GetTextMetricsA(dis->hDC, &tm);
            textHeight_ = tm.tmHeight;
        }
        const int itemHeight = GetItemHeight(item);
        HBRUSH brush = CreateSolidBrush(back);
        FillRect(dis->hDC, &dis->rcItem, brush);
        DeleteObject(brush);
        const std::string label = GetText(item);
        // Text is centred in the item: an item height of 20 with a text height of 13 gives top +
        // 3. A text taller than the item starts at the top.
        const int y = dis->rcItem.top + std::max(0, (itemHeight - textHeight_) / 2);
        TabbedTextOutA(dis->hDC, dis->rcItem.left, y, label.c_str(), static_cast<int>(label.size()), tabCount_,
                       tabStops_, 0);
        SetTextColor(dis->hDC, oldText);
        SetBkColor(dis->hDC, oldBack);
    }
    if (item != -1 && (dis->itemAction & ODA_FOCUS)) DrawFocusRect(dis->hDC, &dis->rcItem);
}

BOOL CTabbedCheckListBox::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // The empty list's focus rectangle is not drawn.
    if (msg == WM_DRAWITEM) {
        auto* dis = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam);
        if (static_cast<int>(dis->itemID) == -1 && dis->rcItem.top < 1 && dis->rcItem.bottom < 1) {
            *result = TRUE;
            return TRUE;
        }
    }
    return CCheckListBox::OnChildNotify(msg, wParam, lParam, result);
}

void CTabbedCheckListBox::OnKeyDown(UINT key, UINT repeat, UINT flags)
{
    if (key != VK_SPACE) {
        CCheckListBox::OnKeyDown(key, repeat, flags);
        return;
    }
    const DWORD style = GetStyle();
    const bool extended = (style & LBS_EXTENDEDSEL) != 0;
    const bool multiple = (style & LBS_MULTIPLESEL) != 0;
    if (!extended && !multiple) {
        // In a single-selection list with nothing selected, the first space selects item 0 instead
        // of checking anything.
        if (GetCurSel() >= 0) CCheckListBox::OnKeyDown(key, repeat, flags);
        else SetCurSel(0);
        return;
    }
    const int caret = GetCaretIndex();
    const int selected = GetSelCount();
    if (selected == 0) {
        SetSel(caret >= 0 ? caret : 0, TRUE);
        return;
    }
    if (!extended) {
        CCheckListBox::OnKeyDown(key, repeat, flags);
        return;
    }
    // The first space on an unselected caret item only adds that item to the selection.
    if (caret >= 0 && !GetSel(caret)) {
        SetSel(caret, TRUE);
        return;
    }
    if (selected < 2) {
        CCheckListBox::OnKeyDown(key, repeat, flags);
        return;
    }
    // Every selected item takes the opposite of the caret item's check.
    const int check = caret >= 0 ? (GetCheck(caret) ? 0 : 1) : 1;
    for (int i = 0; i < GetCount(); ++i)
        if (GetSel(i) > 0) SetCheck(i, check);
    NotifyCheckChange();
}
