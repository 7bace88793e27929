// CColumnHeaderCtrl: the header over the applet's report lists. Columns are
// hidden (width 0), shown again and reordered by a context menu, by
// dragging, and through the "Columns" dialog (166, CColumnsDlg); what may
// move is the owner list's answer to message 10017, and the move itself
// its work on 10020.
#pragma once

#include <string>
#include <vector>

#include "dlg.h"
#include "tabbed_check_list_box.h"

class CColumnHeaderCtrl : public CWnd {
public:
    enum : UINT {
        kMenuId = 122,
        kColumnsCommand = 2000,
        kFirstColumnCommand = 2001,
        kLastColumnCommand = 2100,
        kMayMove = 10017,
        kMove = 10020,
        kColumnsDialog = 10023,
    };
    static constexpr int kVisibleWidth = 5;
    static constexpr int kShownPadding = 12;
    static constexpr int kWidthOfOthers = 64;

    // Subclasses the header of 'list' (a list control) with 'list' as its owner.
    BOOL AttachToList(HWND list);
    // The same for a header known already (as its list is told of its birth).
    BOOL AttachHeader(HWND header, HWND list);
    HWND Owner() const { return owner_; }

    int ColumnCount() const;
    int ColumnWidth(int index) const;
    std::string ColumnText(int index) const;
    bool IsColumnVisible(int index) const { return ColumnWidth(index) >= kVisibleWidth; }
    // mode -1 toggles, 1 shows, 0 hides.
    void SetColumnVisible(int index, int mode);
    BOOL MoveColumn(int to, int from, BOOL checkOnly);
    INT_PTR ShowColumnsDialog();

    // The context menu's popup: the menu's own lines and one a column (at
    // most 100), checked when visible. The caller destroys the menu.
    HMENU BuildColumnMenu() const;
    // Where a drag of column 'dragged' dropped at x lands.
    int DropIndex(int x, int dragged) const;
    int DraggedColumn() const { return dragColumn_; }

    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

    bool m_useFrame = true;
    bool m_allowReorder = true;

private:
    std::vector<int> RightEdges() const;
    HWND MenuOwner() const;
    void OnContextMenu(POINT at);
    void EraseMarker();
    void DrawMarker(int x);

    HWND owner_ = nullptr;
    int dragColumn_ = -1;
    RECT marker_{};
};

class CColumnsDlg : public CDlg {
public:
    enum { IDD = 166, kList = 1187, kMoveUp = 1188, kMoveDown = 1190 };
    explicit CColumnsDlg(CColumnHeaderCtrl& header);

    BOOL OnInitDialog() override;
    bool Changed() const { return changed_; }
    CTabbedCheckListBox& Lines() { return lines_; }
    void OnCheckChange();
    void OnMove(int step);
    void UpdateButtons();

private:
    CColumnHeaderCtrl& header_;
    CTabbedCheckListBox lines_;
    bool changed_ = false;
};
