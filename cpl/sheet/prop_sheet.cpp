/*
 * Builds the applet's property sheet with a second, bottom-tabbed strip that lists the opened
 * boards around the page tabs. On the sheet's first child creation, WindowProc enlarges the sheet
 * and shifts the page tabs. OnInitDialog then moves the buttons and creates the strip in the room
 * made. OnNotify hands strip selections to OnBoardChange, which switches the current board and
 * refreshes the pages.
 */
#include "prop_sheet.h"

#include <cstdio>

#include "cpl/applet.h"
#include "board_context.h"
#include "cpl/applet_strings.h"

LRESULT CBoardTabs::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The strip paints first. The walk runs only after WM_PAINT; every other message returns the
    // base result untouched.
    const LRESULT result = CTabCtrl::WindowProc(msg, wParam, lParam);
    if (msg != WM_PAINT) return result;
    RECT strip;
    ::GetWindowRect(m_hWnd, &strip);
    // GW_HWNDPREV steps toward the top of the z-order, so only siblings above the strip are
    // visited. Of those, only the visible ones that overlap its screen rectangle are repainted
    // immediately.
    for (HWND above = ::GetWindow(m_hWnd, GW_HWNDPREV); above; above = ::GetWindow(above, GW_HWNDPREV)) {
        RECT r, overlap;
        ::GetWindowRect(above, &r);
        if (::IsWindowVisible(above) && ::IntersectRect(&overlap, &r, &strip))
            ::RedrawWindow(above, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    }
    return result;
}

CPropSheet::CPropSheet() : CPropertySheet(LoadAppletString(kStringApplicationTitle).c_str(), nullptr, 0) {}

void CPropSheet::MoveControl(int id, int dx, int dy)
{
    // A missing control is skipped. Both corners are converted from screen to sheet-client
    // coordinates, and the control keeps its size.
    HWND control = ::GetDlgItem(m_hWnd, id);
    if (!control) return;
    RECT r;
    ::GetWindowRect(control, &r);
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&r.left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&r.right));
    ::SetWindowPos(control, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

BOOL CPropSheet::OnInitDialog()
{
    CPropertySheet::OnInitDialog();
    // OK, Cancel and Apply move by the defaults 10 and 32, the amounts WindowProc adds to the
    // sheet's width and height.
    for (int id : {int(IDOK), int(IDCANCEL), kApplyButton}) MoveControl(id);
    CTabCtrl* pageTabs = GetTabControl();
    RECT r{0, 0, 0, 0};
    if (pageTabs) {
        pageTabs->GetWindowRect(&r);
        ScreenToClient(&r);
    }
    // The strip reaches 5 pixels past the page tabs on each side, 6 above, and 26 below to hold
    // its bottom tabs. With no page tabs it starts from an empty rectangle.
    r.left -= 5, r.top -= 6, r.right += 5, r.bottom += 26;
    // If the strip cannot be created, the sheet still shows, without board tabs.
    if (!m_boardTabs.Create(WC_TABCONTROLA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | TCS_BOTTOM, r, this,
                            kBoardTabControl))
        return TRUE;
    // Behind the page tabs, so the pages draw over it.
    ::SetWindowPos(m_boardTabs.m_hWnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (pageTabs) m_boardTabs.SetFont(pageTabs->GetFont());
    const BoardContext& b = Board();
    // Tab i stands for entry i of the opened list, which is the index OnBoardChange passes to
    // SelectBoard. The tab text shows the board number from that list.
    for (uint32_t i = 0; i < b.openedCount; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "Device %u", b.opened[i]);
        m_boardTabs.InsertItem(static_cast<int>(i), text);
    }
    m_boardTabs.SetCurSel(static_cast<int>(b.currentIndex));
    return TRUE;
}

LRESULT CPropSheet::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // WM_PARENTNOTIFY with WM_CREATE arrives when a child window is created, and only the first
    // one changes the geometry. The sheet grows by 10 by 32 and moves 5 left and 6 up, while the
    // page tabs move 5 right and 6 down, matching the strip margins used in OnInitDialog.
    if (msg == WM_PARENTNOTIFY && LOWORD(wParam) == WM_CREATE && !m_geometryAdjusted) {
        // Room for the board strip around the page tabs, once.
        m_geometryAdjusted = true;
        if (CTabCtrl* pageTabs = GetTabControl()) {
            RECT t;
            pageTabs->GetWindowRect(&t);
            ScreenToClient(&t);
            pageTabs->SetWindowPos(nullptr, t.left + 5, t.top + 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        }
        RECT w;
        GetWindowRect(&w);
        SetWindowPos(nullptr, w.left - 5, w.top - 6, w.right - w.left + 10, w.bottom - w.top + 32, SWP_NOZORDER);
    }
    return CPropertySheet::WindowProc(msg, wParam, lParam);
}

BOOL CPropSheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    auto* nm = reinterpret_cast<NMHDR*>(lParam);
    // Only notifications whose id and window both match the strip are handled here; all others go
    // to the base.
    if (nm && nm->idFrom == static_cast<UINT_PTR>(kBoardTabControl) && nm->hwndFrom == m_boardTabs.m_hWnd) {
        if (nm->code == TCN_SELCHANGE) OnBoardChange();
        *result = 0;  // a selection change is always allowed
        return TRUE;
    }
    return CPropertySheet::OnNotify(wParam, lParam, result);
}

void CPropSheet::OnBoardChange()
{
    const int index = m_boardTabs.GetCurSel();
    // With no selection (-1), nothing changes.
    if (index < 0) return;
    CExceptionMonitor& monitor = HardwareManagerApp().Monitor();
    // The exception monitor is stopped before the board switch and restarted on the new current
    // board after the pages have refreshed. Null pages and pages not yet created are skipped.
    monitor.Stop();
    SelectBoard(static_cast<uint32_t>(index));
    for (CAppletPage* page : m_refreshOrder)
        if (page && page->DialogReady()) page->Refresh();
    monitor.Start(Board().current);
}
