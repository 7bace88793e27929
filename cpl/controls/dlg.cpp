/*
 * Implements CDlg and two free helpers. Prepare records the template, owner and accelerator table,
 * then either the modal path (DoModal) or the modeless path (Create) hands off to CDialog; the
 * overloads that take a name accept only integer resource names. OnInitDialog builds a tooltip for
 * each child from its resource string, adds the key of a matching accelerator, and centres the
 * dialog over its owner. m_isModal decides whether OK and Cancel end the modal loop or destroy the
 * window; a modeless dialog deletes itself in PostNcDestroy, and its destructor clears the owner's
 * slot. The background colour holds one reference to a shared brush, which SetBkColor and the
 * destructor release.
 */
#include "dlg.h"

#include <vector>

#include "cpl/applet_strings.h"

namespace {

// Marks "no colour set": SetBkColor given it only releases the brush, and OnCtlColor leaves the
// DC's text or background alone while the matching member holds it.
constexpr COLORREF kNoColor = 0xFFFFFFFF;

// Only integer resource names (MAKEINTRESOURCE values) give a template number; a real string name
// gives 0.
UINT TemplateNumber(const char* name)
{
    return IS_INTRESOURCE(name) ? static_cast<UINT>(reinterpret_cast<uintptr_t>(name)) : 0;
}

std::string ResourceString(UINT id)
{
    char text[512] = {};
    // Empty when the module has no string for the id (LoadStringA returns 0), which BuildToolTips
    // takes as no tooltip for that control.
    return LoadStringA(CDialog::ResourceModule(), id, text, sizeof text) > 0 ? std::string(text) : std::string();
}

}  // namespace

LRESULT CToolTipEx::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // With a non-empty pin, every move is forced to the pin's top-left corner and the size grows
    // to at least the pin's; e.g. pin {10,20,110,40} and a requested 80x30 tip gives a 100x30 tip
    // at (10,20).
    if (msg == WM_WINDOWPOSCHANGING && lParam && !IsRectEmpty(&m_pin)) {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        pos->x = m_pin.left;
        pos->y = m_pin.top;
        pos->cx = std::max<int>(pos->cx, m_pin.right - m_pin.left);
        pos->cy = std::max<int>(pos->cy, m_pin.bottom - m_pin.top);
    }
    return CToolTipCtrl::WindowProc(msg, wParam, lParam);
}

std::string TextField(const std::string& text, int n)
{
    // Skips n tabs, e.g. "a\tb\tc" with n=1 returns "b"; with n=5 the tabs run out at "c", and
    // that remaining text is returned.
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t tab = text.find('\t', start);
        if (tab == std::string::npos) return text.substr(start);  // fewer fields: the rest
        start = tab + 1;
    }
    const size_t end = text.find('\t', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string AcceleratorKeyText(const ACCEL& entry, const std::string& ctrl, const std::string& shift,
                               const std::string& alt)
{
    std::string key;
    const UINT k = entry.key;
    // Virtual keys: F1..F24 become "F<n>" (VK_F5 gives "F5"), letters and digits stand as
    // themselves, and any other key takes the keyboard layout's name through its scan code.
    if (entry.fVirt & FVIRTKEY) {
        if (k >= VK_F1 && k <= VK_F24) key = "F" + std::to_string(k - VK_F1 + 1);
        else if ((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')) key = std::string(1, char(k));
        else {
            const UINT scan = MapVirtualKeyA(k, 0);
            if (scan != 0 && scan <= 0xFF) {
                char name[129] = {};
                // Bit 25 asks for the key name without telling left and right keys apart; a scan
                // code above 0xFF gets no name at all.
                if (GetKeyNameTextA(LONG((scan << 16) | (1u << 25)), name, 128) > 0) key = name;
            }
        }
    } else if ((k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')) {
        // A non-virtual entry holds a character code, and only ASCII letters and digits are shown;
        // any other character leaves the key empty.
        key = std::string(1, char(k));
    }
    // No key text means no modifiers either, so the caller adds nothing to the tip.
    if (key.empty()) return key;
    // Modifiers go in Ctrl, Shift, Alt order before the key, e.g. words "Ctrl+" and "Shift+" with
    // key S give "Ctrl+Shift+S".
    std::string text;
    if (entry.fVirt & FCONTROL) text += ctrl;
    if (entry.fVirt & FSHIFT) text += shift;
    if (entry.fVirt & FALT) text += alt;
    return text + key;
}

CDlg::~CDlg()
{
    // A modeless dialog clears the owner's pointer to it, so that pointer does not outlive the
    // object.
    if (m_ownerSlot) *m_ownerSlot = nullptr;
    m_ownerSlot = nullptr;
    m_isModal = 0;
    m_allControls = 0;
    // Releases this dialog's reference to the shared background brush.
    SetBkColor(kNoColor);
    if (m_tooltip.m_hWnd) m_tooltip.DestroyWindow();
}

void CDlg::Prepare(UINT templateId, CWnd* parent, bool modal, CDlg** ownerSlot)
{
    m_template = templateId;
    m_owner = parent ? parent->m_hWnd : nullptr;
    // The accelerator table is looked up under the dialog's own template number; only modeless
    // dialogs keep ownerSlot.
    m_accelerators = LoadAcceleratorsA(ResourceModule(), MAKEINTRESOURCEA(templateId));
    m_isModal = modal ? 1 : 0;
    m_ownerSlot = modal ? nullptr : ownerSlot;
    m_pParentWnd = parent;
    m_nIDTemplate = templateId;
}

INT_PTR CDlg::DoModal(UINT templateId, CWnd* parent)
{
    Prepare(templateId, parent, true, nullptr);
    return CDialog::DoModal();
}

INT_PTR CDlg::DoModal(const char* templateName, CWnd* parent) { return DoModal(TemplateNumber(templateName), parent); }

INT_PTR CDlg::DoModal() { return DoModal(m_nIDTemplate, m_pParentWnd); }

BOOL CDlg::Create(UINT templateId, CDlg** ownerSlot, CWnd* parent, BOOL show)
{
    Prepare(templateId, parent, false, ownerSlot);
    const BOOL created = CDialog::Create(templateId, parent);
    // Shows the window only when asked and when the template did not already make it visible.
    if (created && !IsWindowVisible() && show) ShowWindow(SW_SHOW);
    return created;
}

BOOL CDlg::Create(const char* templateName, CDlg** ownerSlot, CWnd* parent, BOOL show)
{
    return Create(TemplateNumber(templateName), ownerSlot, parent, show);
}

BOOL CDlg::Create(UINT templateId, CWnd* parent) { return Create(templateId, nullptr, parent, FALSE); }

BOOL CDlg::Create(const char* templateName, CWnd* parent) { return Create(TemplateNumber(templateName), nullptr, parent, FALSE); }

BOOL CDlg::SetTextColor(COLORREF color)
{
    m_textColor = color;
    return TRUE;
}

BOOL CDlg::SetBkColor(COLORREF color, BOOL allControls)
{
    // Drops the old brush reference first, so each call leaves at most one reference held; passing
    // kNoColor therefore just clears the colour.
    if (m_bkBrush) CColorBrush::AddRef(m_bkBrush, -1);
    m_bkBrush = nullptr;
    m_bkColor = kNoColor;
    m_allControls = 0;
    if (color == kNoColor) return TRUE;
    CColorBrush* brush = CColorBrush::Lookup(color);
    // When there is no brush for the colour, the colour stays cleared and FALSE is returned.
    if (!brush) return FALSE;
    m_allControls = allControls ? 1 : 0;
    m_bkColor = color;
    m_bkBrush = brush;
    CColorBrush::AddRef(brush, +1);
    return TRUE;
}

void CDlg::BuildToolTips()
{
    // Children are enumerated from the window, so it must exist; if the tooltip control cannot be
    // created, the dialog gets no tips.
    if (!m_hWnd || !m_tooltip.Create(this)) return;
    std::vector<ACCEL> entries;
    // These defaults apply without an accelerator table. With a table, the format and the modifier
    // words come from the applet string as four tab-separated fields.
    std::string format = "%s (%s)", ctrl, shift, alt;
    if (m_accelerators) {
        // The first call returns the entry count and the second copies the entries; a table with
        // no entries leaves the vector empty.
        entries.resize(static_cast<size_t>(std::max(0, CopyAcceleratorTableA(m_accelerators, nullptr, 0))));
        if (!entries.empty())
            entries.resize(static_cast<size_t>(CopyAcceleratorTableA(m_accelerators, entries.data(), int(entries.size()))));
        const std::string words = LoadAppletString(kStringTipFormat);
        format = TextField(words, 0);
        ctrl = TextField(words, 1);
        shift = TextField(words, 2);
        alt = TextField(words, 3);
    }
    for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (child == m_tooltip.m_hWnd) continue;
        const UINT id = static_cast<UINT>(::GetDlgCtrlID(child));
        if (id == 0xFFFFFFFF) continue;
        std::string tip = ResourceString(id);
        if (tip.empty()) continue;
        const size_t newline = tip.find('\n');
        // For a string that contains a newline, only the part after it becomes the tip.
        if (newline != std::string::npos) tip = tip.substr(newline + 1);  // the prompt's tip part
        if (tip.empty()) continue;
        std::string key;
        for (const ACCEL& a : entries)
            if (a.cmd == id && key.empty()) key = AcceleratorKeyText(a, ctrl, shift, alt);
        if (!key.empty()) {
            // The format needs two %s, filled by the tip and then the key: "%s (%s)" gives e.g.
            // "Save (Ctrl+S)". A format missing either leaves the tip without key text.
            const size_t first = format.find("%s"), second = format.find("%s", first == std::string::npos ? 0 : first + 2);
            if (first != std::string::npos && second != std::string::npos)
                tip = format.substr(0, first) + tip + format.substr(first + 2, second - first - 2) + key +
                      format.substr(second + 2);
        }
        // Stops at the first tool that cannot be added.
        if (!m_tooltip.AddTool(CWnd::FromHandle(child), tip.c_str())) return;
    }
    m_tooltip.Activate(TRUE);
}

BOOL CDlg::OnInitDialog()
{
    // Tooltips are built before the base initialisation, and centring happens after it.
    BuildToolTips();
    CDialog::OnInitDialog();
    CentreOverOwner();
    return TRUE;
}

void CDlg::CentreOverOwner()
{
    if (!m_owner || !m_hWnd) return;
    RECT box, around;
    GetWindowRect(&box);
    ::GetWindowRect(m_owner, &around);
    const int w = box.right - box.left, h = box.bottom - box.top;
    // E.g. an owner spanning x 0..800 and a 200-wide dialog give x = (800-200)/2 = 300; size and
    // z-order are kept.
    SetWindowPos(nullptr, around.left + (around.right - around.left - w) / 2,
                 around.top + (around.bottom - around.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void CDlg::OnOK()
{
    // A modeless dialog has no modal loop to end, so it is destroyed instead, and PostNcDestroy
    // then deletes it.
    if (m_isModal) CDialog::OnOK();
    else DestroyWindow();
}

void CDlg::OnCancel()
{
    if (m_isModal) CDialog::OnCancel();
    else DestroyWindow();
}

void CDlg::PostNcDestroy()
{
    // A modeless CDlg deletes itself once its window is gone, so it must have been made with new;
    // a modal one belongs to its caller.
    if (!m_isModal) delete this;
}

BOOL CDlg::PreTranslateMessage(MSG* msg)
{
    // Every message is relayed, so the tooltip sees mouse moves over the controls.
    if (m_tooltip.m_hWnd) {
        m_tooltip.SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg));
        m_tooltip.Activate(TRUE);
    }
    // When there is an accelerator table, the result of TranslateAcceleratorA decides alone; the
    // base handler is reached only when there is no table.
    if (m_accelerators && m_hWnd) return TranslateAcceleratorA(m_hWnd, m_accelerators, msg) ? TRUE : FALSE;
    return CDialog::PreTranslateMessage(msg);
}

HBRUSH CDlg::OnCtlColor(HDC dc, CWnd* control, UINT kind)
{
    if (m_textColor != kNoColor) ::SetTextColor(dc, m_textColor);
    // The background colour applies to the dialog and to static controls, or to every control when
    // SetBkColor was given allControls.
    if (m_allControls || kind == WM_CTLCOLORDLG || kind == WM_CTLCOLORSTATIC) {
        if (m_bkColor != kNoColor) {
            ::SetBkColor(dc, m_bkColor);
            if (m_bkBrush) return m_bkBrush->Handle();
        }
    }
    return CDialog::OnCtlColor(dc, control, kind);
}
