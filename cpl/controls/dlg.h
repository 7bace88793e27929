// CDlg, the applet's dialog base: accelerators loaded with the dialog's own
// template number and translated while it runs, a tooltip for every control
// with a string of its id (naming the control's accelerator key), text and
// background colours, and a modeless form that deletes itself and clears
// its owner's pointer to it.
#pragma once

#include <string>

#include "color_brush.h"
#include "platform/ui/dialog.h"

// A tooltip control that can be pinned: while the pin rectangle is not
// empty, the tip sits at its top-left corner and is at least its size.
class CToolTipEx : public CToolTipCtrl {
public:
    void SetPinRect(const RECT& r) { m_pin = r; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

    std::string m_text;
    DWORD m_flag = 0;
    RECT m_pin{0, 0, 0, 0};
};

// The key text of an accelerator entry ("Ctrl+S", "Shift+F5"), empty when
// the entry names no key that can be shown; modifier words as given.
std::string AcceleratorKeyText(const ACCEL& entry, const std::string& ctrl, const std::string& shift,
                               const std::string& alt);
// Field n of a tab-delimited text.
std::string TextField(const std::string& text, int n);

class CDlg : public CDialog {
public:
    CDlg() = default;
    ~CDlg() override;

    virtual BOOL Create(UINT templateId, CWnd* parent);
    virtual BOOL Create(const char* templateName, CWnd* parent);
    virtual INT_PTR DoModal(const char* templateName, CWnd* parent);
    virtual INT_PTR DoModal(UINT templateId, CWnd* parent);
    virtual BOOL Create(const char* templateName, CDlg** ownerSlot, CWnd* parent, BOOL show);
    virtual BOOL Create(UINT templateId, CDlg** ownerSlot, CWnd* parent, BOOL show);
    INT_PTR DoModal() override;

    BOOL SetTextColor(COLORREF color);
    BOOL SetBkColor(COLORREF color, BOOL allControls = FALSE);

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void PostNcDestroy() override;
    HBRUSH OnCtlColor(HDC dc, CWnd* control, UINT kind) override;

    // What the tooltips were built with (tests).
    CToolTipEx& ToolTip() { return m_tooltip; }
    HACCEL Accelerators() const { return m_accelerators; }

protected:
    void Prepare(UINT templateId, CWnd* parent, bool modal, CDlg** ownerSlot);
    void BuildToolTips();
    // Centres the window over its owner window, when it has one.
    void CentreOverOwner();

    UINT m_template = 0;
    HWND m_owner = nullptr;
    CToolTipEx m_tooltip;
    HACCEL m_accelerators = nullptr;
    DWORD m_isModal = 1;
    CDlg** m_ownerSlot = nullptr;
    COLORREF m_textColor = 0xFFFFFFFF;
    COLORREF m_bkColor = 0xFFFFFFFF;
    DWORD m_allControls = 0;
    CColorBrush* m_bkBrush = nullptr;
};
