// CObList, a list of objects with positions; CListBox and CCheckListBox, a
// list box whose items carry check boxes; CListView, a report list hosted
// as a window of its own.
#pragma once

#include <vector>

#include "wnd.h"

struct PositionNode;
using POSITION = PositionNode*;

class CObList : public CObject {
public:
    CObList() = default;
    ~CObList() override { RemoveAll(); }
    CObList(const CObList&) = delete;
    CObList& operator=(const CObList&) = delete;

    int GetCount() const { return count_; }
    BOOL IsEmpty() const { return count_ == 0; }
    POSITION AddHead(CObject* object);
    POSITION AddTail(CObject* object);
    CObject* RemoveHead();
    CObject* RemoveTail();
    void RemoveAt(POSITION position);
    void RemoveAll();
    POSITION GetHeadPosition() const { return head_; }
    POSITION GetTailPosition() const { return tail_; }
    // The object at 'position'; 'position' moves to the next (null after the last).
    CObject* GetNext(POSITION& position) const;
    CObject* GetAt(POSITION position) const;
    // The position of 'object' after 'after' (from the head when null), or null.
    POSITION Find(CObject* object, POSITION after = nullptr) const;

private:
    POSITION head_ = nullptr;
    POSITION tail_ = nullptr;
    int count_ = 0;
};

class CListBox : public COwnerDrawn {
public:
    int AddString(const char* text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int InsertString(int index, const char* text)
    {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, index, reinterpret_cast<LPARAM>(text)));
    }
    int DeleteString(int index) { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, index)); }
    int GetSel(int index) const { return static_cast<int>(SendMessage(LB_GETSEL, index)); }
    int SetSel(int index, BOOL select = TRUE) { return static_cast<int>(SendMessage(LB_SETSEL, select, index)); }
    int GetSelCount() const { return static_cast<int>(SendMessage(LB_GETSELCOUNT)); }
    int GetCaretIndex() const { return static_cast<int>(SendMessage(LB_GETCARETINDEX)); }
    int SetCaretIndex(int index) { return static_cast<int>(SendMessage(LB_SETCARETINDEX, index)); }
    int GetItemHeight(int index) const { return static_cast<int>(SendMessage(LB_GETITEMHEIGHT, index)); }
    int GetItemRect(int index, LPRECT r) const { return static_cast<int>(SendMessage(LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(r))); }
    std::string GetText(int index) const;
    BOOL SetTabStops(int count, const int* stops)
    {
        return static_cast<BOOL>(SendMessage(LB_SETTABSTOPS, count, reinterpret_cast<LPARAM>(stops)));
    }
    DWORD GetStyle() const { return static_cast<DWORD>(GetWindowLongA(m_hWnd, GWL_STYLE)); }
};

// The notification a check list box sends its parent when a check changed.
inline constexpr UINT CLBN_CHKCHANGE = 40;

// Each item has a check box (drawn at its left) and a check state kept by
// the object. The list box must be owner-drawn with strings. Space toggles
// the check of the caret item and tells the parent (CLBN_CHKCHANGE).
class CCheckListBox : public CListBox {
public:
    int AddString(const char* text);
    int InsertString(int index, const char* text);
    int DeleteString(int index);
    void ResetContent();
    void SetCheck(int index, int check);
    int GetCheck(int index) const;
    void Enable(int index, BOOL enabled = TRUE);
    BOOL IsEnabled(int index) const;
    // The width the check box takes at an item's left.
    int CheckBoxWidth() const { return 14; }

    // The item's own part, right of its check box: text by default.
    void DrawItem(LPDRAWITEMSTRUCT dis) override;
    void MeasureItem(LPMEASUREITEMSTRUCT mis) override;
    BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

protected:
    // Draws the check box, then DrawItem on the rest of the item.
    virtual void PreDrawItem(LPDRAWITEMSTRUCT dis);
    // The key handler: space toggles the caret item's check.
    virtual void OnKeyDown(UINT key, UINT repeat, UINT flags);
    void NotifyCheckChange();

    struct CheckData {
        int check = 0;
        bool enabled = true;
    };
    std::vector<CheckData> checks_;
};

// A report list that is a window of its own (the list-view control is the
// view): GetListCtrl gives the control's side of it.
class CListView : public CListCtrl {
public:
    CListCtrl& GetListCtrl() { return *this; }
    virtual BOOL PreCreateWindow(CREATESTRUCTA& cs);
    BOOL Create(DWORD style, const RECT& r, CWnd* parent, UINT id);
};
