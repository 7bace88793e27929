/*
 * Provides an owner-drawn report list for both CListCtrl and CListView through the COwnerDrawList
 * template. PreCreateStyle forces report view, owner drawing and always-shown selection, and
 * DrawItem passes each row to PaintItem. PaintItem fills the row in colours chosen from the
 * selection and focus, then draws each column's text fitted to its width. WindowProc records the
 * colours set through list messages, the client width and focus changes, and attaches the list's
 * header to the applet's header control when that header is created. FitListText trims text to a
 * pixel width and adds an ellipsis.
 */
#include "list_ex.h"

#include <algorithm>

namespace {

constexpr int kJustifyMask = 3;    // LVCFMT_LEFT, _RIGHT or _CENTER
constexpr UINT kColourDdb = 0xFE;  // an image list of the screen's format

int Extent(HDC dc, const std::string& text)
{
    SIZE size{0, 0};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

}  // namespace

// Returns true when the text fits as it is (after line breaks become spaces). Otherwise the text
// is shortened to end in "..." or emptied, and false is returned.
bool FitListText(HDC dc, int width, std::string& text)
{
    // A width of zero or less leaves no room: the text is cleared, and only text that was already
    // empty counts as fitting.
    if (width < 1) {
        const bool wasEmpty = text.empty();
        text.clear();
        return wasEmpty;
    }
    // Line breaks are flattened to spaces, so single-line drawing measures the same text it draws.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (text.empty()) return true;
    if (Extent(dc, text) <= width) return true;
    // A first cut, as no character is narrower than a pixel.
    if (static_cast<int>(text.size()) > width) {
        text.resize(static_cast<size_t>(width));
        if (Extent(dc, text) > width && width >= 4) {
            std::string half = text.substr(0, static_cast<size_t>(width / 2));
            if (Extent(dc, half) > width) text = half;
        }
    }
    // Characters are dropped until text plus the dots fit; e.g. with width 50 and dots 9 pixels
    // wide, text is cut until its extent is at most 41.
    const int dots = Extent(dc, "...");
    while (!text.empty() && Extent(dc, text) + dots > width) text.pop_back();
    if (text.empty()) {
        // If no character fits beside the dots, the dots alone are used when they fit, otherwise
        // the cell is left empty.
        text = dots <= width ? "..." : "";
        return false;
    }
    text += "...";
    return false;
}

template <class Base>
COwnerDrawList<Base>::COwnerDrawList()
    : m_notifyTarget(this),
      m_text(GetSysColor(COLOR_WINDOWTEXT)),
      m_textBk(GetSysColor(COLOR_WINDOW)),
      m_selText(GetSysColor(COLOR_HIGHLIGHTTEXT)),
      m_selBk(GetSysColor(COLOR_HIGHLIGHT)),
      m_selNoFocusText(GetSysColor(COLOR_HIGHLIGHTTEXT)),
      m_selNoFocusBk(GetSysColor(COLOR_HIGHLIGHT)),
      m_listBk(GetSysColor(COLOR_WINDOW))
{
}

template <class Base>
BOOL COwnerDrawList<Base>::PreCreateStyle(DWORD& style)
{
    // Small-icon view is cleared and report owner-draw is forced, so rows reach DrawItem.
    style = (style & ~DWORD(LVS_SMALLICON)) | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDRAWFIXED | WS_CLIPCHILDREN;
    m_fullRow = 1;
    return TRUE;
}

template <class Base>
BOOL COwnerDrawList<Base>::SetView(BOOL fullRow, DWORD remove, DWORD add)
{
    // Switching to report with a known small image size gives the list its own empty image list,
    // replacing any earlier one; m_options[0] picks which stored size is used.
    if (add == LVS_REPORT && m_smallImage.cy != 0) {
        // The row height follows the small image list's icon size.
        const SIZE size = m_options[0] ? m_smallImage : m_imageBox;
        if (m_ownImages) ImageList_Destroy(m_ownImages);
        m_ownImages = ImageList_Create(size.cx, size.cy, kColourDdb, 0, 1);
        this->SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_ownImages));
    }
    // A change in the full-row setting alone is enough to make the list repaint.
    BOOL changed = (fullRow != 0) != (m_fullRow != 0);
    m_fullRow = fullRow ? 1 : 0;
    add |= WS_CLIPCHILDREN;
    if (fullRow) add |= LVS_OWNERDRAWFIXED;
    else remove |= LVS_OWNERDRAWFIXED;
    // The first call records the client width and forces a repaint.
    if (m_clientWidth == 0) {
        RECT r;
        this->GetClientRect(&r);
        m_clientWidth = static_cast<DWORD>(r.right);
        changed = TRUE;
    }
    const DWORD before = Style();
    const DWORD after = (before & ~remove) | add;
    // The style is written only when it differs from the current one.
    if (after != before) {
        SetWindowLongA(this->m_hWnd, GWL_STYLE, static_cast<LONG>(after));
        changed = TRUE;
    }
    if (changed) this->Invalidate(TRUE);
    return changed;
}

template <class Base>
std::string COwnerDrawList<Base>::CellText(int item, int column) const
{
    // Cell texts longer than the buffer come back cut to its size.
    char text[260] = {};
    LVITEMA lv{};
    lv.iSubItem = column;
    lv.pszText = text;
    lv.cchTextMax = sizeof text;
    this->SendMessage(LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&lv));
    return text;
}

template <class Base>
void COwnerDrawList<Base>::DrawItem(LPDRAWITEMSTRUCT dis)
{
    // LVM_GETITEMRECT reads the wanted rectangle kind from the left member, so each RECT is seeded
    // with its LVIR_ code.
    RECT bounds{LVIR_BOUNDS, 0, 0, 0}, label{LVIR_LABEL, 0, 0, 0};
    this->SendMessage(LVM_GETITEMRECT, dis->itemID, reinterpret_cast<LPARAM>(&bounds));
    this->SendMessage(LVM_GETITEMRECT, dis->itemID, reinterpret_cast<LPARAM>(&label));
    // Paints every column (PaintItem clamps the last index) at scale 1.
    PaintItem(dis->hDC, static_cast<int>(dis->itemID), dis->rcItem, bounds, label, 0, 1.0, 0, 0x7FFFFFFF, 0);
}

template <class Base>
void COwnerDrawList<Base>::PaintItem(HDC dc, int item, const RECT& itemRect, const RECT&, const RECT&, int, double scale,
                                     int firstColumn, int lastColumn, int)
{
    // Asks for the state-image bits too; a non-zero state-image index makes PaintItem draw text
    // with DrawTextA instead of ExtTextOutA.
    const UINT state = static_cast<UINT>(this->SendMessage(LVM_GETITEMSTATE, item, LVIS_SELECTED | LVIS_DROPHILITED | 0xF000));
    const bool focused = ::GetFocus() == this->m_hWnd;
    // Drop-highlight, or selection while the list has focus, uses the selection colours. A
    // selected row without focus uses the no-focus colours only under LVS_SHOWSELALWAYS.
    const bool highlighted = (state & LVIS_DROPHILITED) || ((state & LVIS_SELECTED) && focused);
    const bool selectedNoFocus = !highlighted && (state & LVIS_SELECTED) && (Style() & LVS_SHOWSELALWAYS);
    const COLORREF text = highlighted ? m_selText : selectedNoFocus ? m_selNoFocusText : m_text;
    const COLORREF back = highlighted ? m_selBk : selectedNoFocus ? m_selNoFocusBk : m_textBk;
    HBRUSH brush = CreateSolidBrush(back);
    FillRect(dc, &itemRect, brush);
    DeleteObject(brush);
    const COLORREF oldText = SetTextColor(dc, text);
    const COLORREF oldBack = SetBkColor(dc, back);
    const bool stateImage = ((state >> 12) & 0xF) != 0;
    HWND header = reinterpret_cast<HWND>(this->SendMessage(LVM_GETHEADER));
    // Without a header, the list is treated as having one column.
    const int columns = header ? static_cast<int>(::SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
    lastColumn = std::min(lastColumn, columns - 1);
    int x = itemRect.left;
    for (int column = 0; column <= lastColumn; ++column) {
        LVCOLUMNA lc{};
        lc.mask = LVCF_FMT | LVCF_WIDTH;
        if (!this->SendMessage(LVM_GETCOLUMNA, column, reinterpret_cast<LPARAM>(&lc))) break;
        // Column positions add up from the row's left edge; columns before firstColumn are skipped
        // but still advance x, so later columns keep their place.
        const int width = static_cast<int>(lc.cx * scale);
        const int left = x;
        x += width;
        if (column < firstColumn) continue;
        std::string cell = CellText(item, column);
        // Leaves 6 pixels of padding on each side; e.g. a 100-wide column fits text to 88 pixels
        // and draws it from left+6 to left+94.
        const bool fitted = FitText(dc, width - 12, cell);
        RECT r{left + 6, itemRect.top, left + width - 6, itemRect.bottom};
        // Text that had to be shortened is left-aligned, whatever the column's format.
        const int format = fitted ? (lc.fmt & kJustifyMask) : LVCFMT_LEFT;
        if (!stateImage) {
            UINT align = TA_LEFT;
            int tx = r.left;
            if (format == LVCFMT_RIGHT) align = TA_RIGHT, tx = r.right;
            else if (format == LVCFMT_CENTER) align = TA_CENTER, tx = (r.left + r.right) / 2;
            const UINT oldAlign = SetTextAlign(dc, align);
            ExtTextOutA(dc, tx, r.top, ETO_OPAQUE | ETO_CLIPPED, &r, cell.c_str(), static_cast<UINT>(cell.size()), nullptr);
            SetTextAlign(dc, oldAlign);
        } else {
            const UINT align = format == LVCFMT_RIGHT ? DT_RIGHT : format == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
            DrawTextA(dc, cell.c_str(), static_cast<int>(cell.size()), &r, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP | align);
        }
    }
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBack);
    // Draws the focus rectangle only on the focused item, and only while the list itself has
    // focus.
    if ((state & LVIS_FOCUSED) && focused) DrawFocusRect(dc, &itemRect);
}

template <class Base>
void COwnerDrawList<Base>::DrawColumnTexts(HDC dc, int left, int top, int bottom, double scale, int first, int last)
{
    // Headings are laid out like the cells in PaintItem, but centred vertically.
    HWND header = reinterpret_cast<HWND>(this->SendMessage(LVM_GETHEADER));
    const int columns = header ? static_cast<int>(::SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
    last = std::min(last, columns - 1);
    int x = left;
    for (int column = 0; column <= last; ++column) {
        char heading[260] = {};
        LVCOLUMNA lc{};
        lc.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
        lc.pszText = heading;
        lc.cchTextMax = sizeof heading;
        if (!this->SendMessage(LVM_GETCOLUMNA, column, reinterpret_cast<LPARAM>(&lc))) break;
        const int width = static_cast<int>(lc.cx * scale);
        const int start = x;
        x += width;
        if (column < first) continue;
        std::string text = heading;
        const bool fitted = FitText(dc, width - 12, text);
        RECT r{start + 6, top, start + width - 6, bottom};
        const int format = fitted ? (lc.fmt & kJustifyMask) : LVCFMT_LEFT;
        const UINT align = format == LVCFMT_RIGHT ? DT_RIGHT : format == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
        DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_NOCLIP | align);
    }
}

template <class Base>
LRESULT COwnerDrawList<Base>::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_PARENTNOTIFY:
        // The header is born: it becomes the applet's header, once.
        if (LOWORD(wParam) == WM_CREATE && !m_header.m_hWnd) {
            char cls[32] = {};
            HWND child = reinterpret_cast<HWND>(lParam);
            ::GetClassNameA(child, cls, sizeof cls);
            if (std::string(cls) == WC_HEADERA) m_header.AttachHeader(child, this->m_hWnd);
        }
        break;
    case WM_SIZE: m_clientWidth = LOWORD(lParam); break;
    case WM_ERASEBKGND:
        // Painting covers a report with items.
        if ((Style() & LVS_TYPEMASK) == LVS_REPORT && this->GetItemCount() > 0) return 1;
        break;
    // Colours set through list messages are kept for owner drawing and still passed on to the
    // control.
    case LVM_SETTEXTCOLOR: m_text = static_cast<COLORREF>(lParam); break;
    case LVM_SETTEXTBKCOLOR: m_textBk = static_cast<COLORREF>(lParam); break;
    case LVM_SETBKCOLOR: m_listBk = static_cast<COLORREF>(lParam); break;
    case LVM_SETIMAGELIST:
        // A state image list counts as 16 pixels wide only when m_imageOption is 0; removing the
        // list resets the width to 0.
        if (wParam == LVSIL_STATE) m_stateImageWidth = m_imageOption == 0 && lParam ? 16 : 0;
        break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // The selected rows change colour with the focus.
        if (m_fullRow) this->Invalidate(FALSE);
        break;
    default: break;
    }
    return Base::WindowProc(msg, wParam, lParam);
}

// Instantiates the template for the two bases used here.
template class COwnerDrawList<CListCtrl>;
template class COwnerDrawList<CListView>;

BOOL CLstCtlEx::SubclassDlgItem(UINT id, CWnd* parent)
{
    // A list made by a dialog template gets the same style forcing as a created one, applied after
    // subclassing.
    if (!CListCtrl::SubclassDlgItem(id, parent)) return FALSE;
    DWORD style = Style();
    PreCreateStyle(style);
    SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(style));
    return TRUE;
}

BOOL CListViewEx::PreCreateWindow(CREATESTRUCTA& cs)
{
    // A created view has its style forced before its window exists.
    DWORD style = static_cast<DWORD>(cs.style);
    PreCreateStyle(style);
    cs.style = static_cast<LONG>(style);
    return TRUE;
}
