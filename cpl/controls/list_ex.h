// The applet's owner-drawn report list: selection over the whole row, its
// own colours, cell texts fitted with "..." and aligned by their column's
// format. CLstCtlEx is the control (the SCSI page's device list),
// CListViewEx the same list as a view; the two differ only in the class
// they stand on, so their shared work is one template.
#pragma once

#include <string>

#include "column_header_ctrl.h"
#include "platform/ui/lists.h"

// Fits 'text' into 'width' pixels on 'dc': line ends become spaces; a text
// too wide is shortened and ends in "...". True when it fitted unchanged.
bool FitListText(HDC dc, int width, std::string& text);

template <class Base>
class COwnerDrawList : public Base {
public:
    COwnerDrawList();

    // Full row F, style bits to remove and to add; true when anything changed.
    BOOL SetView(BOOL fullRow, DWORD remove, DWORD add);

    virtual void DrawItem(LPDRAWITEMSTRUCT dis) override;
    virtual bool FitText(HDC dc, int width, std::string& text) { return FitListText(dc, width, text); }
    virtual void DrawColumnTexts(HDC dc, int left, int top, int bottom, double scale, int first, int last);
    virtual void PaintItem(HDC dc, int item, const RECT& itemRect, const RECT& bounds, const RECT& label, int unused,
                           double scale, int firstColumn, int lastColumn, int unused2);

    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    BOOL PreCreateStyle(DWORD& style);

    CWnd* m_notifyTarget;
    void* m_imageProvider = nullptr;  // no page installs one
    DWORD m_fullRow = 0;
    DWORD m_clientWidth = 0;
    DWORD m_stateImageWidth = 0;
    COLORREF m_text, m_textBk, m_selText, m_selBk, m_selNoFocusText, m_selNoFocusBk, m_listBk;
    DWORD m_imageOption = 0;
    SIZE m_smallImage{16, 16}, m_largeImage{32, 32}, m_imageBox{16, 16};
    DWORD m_options[2] = {1, 1};
    HIMAGELIST m_ownImages = nullptr;
    // The list's header, given the applet's header class when it is made.
    CColumnHeaderCtrl m_header;

protected:
    DWORD Style() const { return static_cast<DWORD>(GetWindowLongA(this->m_hWnd, GWL_STYLE)); }
    std::string CellText(int item, int column) const;
};

class CLstCtlEx : public COwnerDrawList<CListCtrl> {
public:
    // Subclasses a dialog's list and gives it the owner-drawn report style.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
};

class CListViewEx : public COwnerDrawList<CListView> {
public:
    BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
};
