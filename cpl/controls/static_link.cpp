/*
 * Draws a static text as a link and opens its target on a click. CtlColor gives the text an
 * underlined copy of the control's font and the current colour over a hollow brush. A click opens
 * m_link through OpenLink, switches to the visited colour only when the shell succeeds, and
 * repaints either the parent's area under the control or the control itself. The underlined font
 * is made once and freed by the destructor.
 */
#include "static_link.h"

#include "utilities.h"

namespace {

constexpr LRESULT kHitClient = 1;  // HTCLIENT

// The hand cursor, loaded once per process; a failure is not retried.
HCURSOR HandCursor()
{
    static bool tried = false;
    static HCURSOR hand = nullptr;
    // Once 'tried' is set, a failed load stays failed, so WindowProc falls back to the default
    // cursor for the rest of the process.
    if (!tried) {
        tried = true;
        char folder[MAX_PATH] = {};
        GetWindowsDirectoryA(folder, MAX_PATH);
        const std::string help = std::string(folder) + "\\winhlp32.exe";
        if (HMODULE module = LoadLibraryA(help.c_str())) {
            if (HCURSOR c = LoadCursorA(module, MAKEINTRESOURCEA(106))) hand = c;  // the module's cursors stay while the process runs
        }
    }
    return hand;
}

}  // namespace

CStaticLink::CStaticLink(const char* link, BOOL autoDelete) : m_link(link ? link : ""), m_autoDelete(autoDelete ? 1 : 0) {}

CStaticLink::~CStaticLink()
{
    if (m_font) DeleteObject(m_font);
}

HBRUSH CStaticLink::CtlColor(HDC dc, UINT)
{
    // Only the left, centred and right text styles (SS_LEFT to SS_RIGHT in the low five style
    // bits) get link colours; other statics get no brush here.
    if ((GetWindowLongA(m_hWnd, GWL_STYLE) & 0x1F) > SS_RIGHT) return nullptr;
    if (!m_font) {
        LOGFONTA lf{};
        if (HFONT current = GetFont()) GetObjectA(current, sizeof lf, &lf);
        lf.lfUnderline = TRUE;
        m_font = CreateFontIndirectA(&lf);
    }
    if (m_font) SelectObject(dc, m_font);
    SetTextColor(dc, m_color);
    SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH));
}

void CStaticLink::OnClick()
{
    if (m_link.empty()) m_link = GetWindowText();
    if (m_link.empty()) return;
    RECT client;
    GetClientRect(&client);
    if (m_repaintParent) {
        // The click shows as a dotted frame until the parent repaints.
        HDC dc = GetDC(m_hWnd);
        HPEN pen = CreatePen(PS_DOT, 0, RGB(255, 255, 255));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
        Rectangle(dc, client.left, client.top, client.right, client.bottom);
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        ReleaseDC(m_hWnd, dc);
    }
    // ShellExecute results of 32 or less mean failure, so the link beeps and keeps its unvisited
    // colour.
    const intptr_t opened = reinterpret_cast<intptr_t>(OpenLink(m_link));
    if (opened <= 32) MessageBeep(0);
    else m_color = kVisited;
    if (m_repaintParent) {
        RECT r;
        GetWindowRect(&r);
        CWnd* parent = GetParent();
        if (parent) {
            parent->ScreenToClient(&r);
            parent->InvalidateRect(&r, TRUE);
        }
    } else {
        Invalidate(TRUE);
    }
}

LRESULT CStaticLink::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCHITTEST: return kHitClient;  // mouse input reaches the text
    case WM_LBUTTONDOWN: OnClick(); return 0;
    case WM_SETCURSOR:
        if (HCURSOR hand = HandCursor()) {
            SetCursor(hand);
            return TRUE;
        }
        break;
    default: break;
    }
    return CStatic::WindowProc(msg, wParam, lParam);
}

void CStaticLink::PostNcDestroy()
{
    // A control made with autoDelete must live on the heap, since it deletes itself once its
    // window is gone.
    if (m_autoDelete) delete this;
}
