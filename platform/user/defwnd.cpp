// The default answers: DefWindowProc, the notifications controls send to
// their parents, the colours a parent picks for a control, and fonts.
#include <cstring>

#include "user_internal.h"

namespace user {

// The code rides in the high word of wParam under the control's id, with the control's handle in
// lParam. The answer is 0 for an unknown control or a top-level window.
LRESULT NotifyParent(HWND control, WORD code)
{
    Window* w = FindQuiet(control);
    if (!w || !w->parent) return 0;
    return SendMessageA(w->parent->handle, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(w->id), code),
                        reinterpret_cast<LPARAM>(control));
}

// The sender fills only the code; the header's source fields are filled here. With no parent the
// answer is 0, which Step takes as consent.
LRESULT SendNotify(HWND control, NMHDR* header)
{
    Window* w = FindQuiet(control);
    if (!w || !w->parent) return 0;
    header->hwndFrom = control;
    header->idFrom = static_cast<UINT_PTR>(w->id);
    return SendMessageA(w->parent->handle, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(header));
}

// The parent is asked first. A zero answer, or no parent at all, falls back to the default for the
// control, which sets the DC's colours and returns a system brush.
HBRUSH ControlColors(HWND control, HDC dc, UINT message)
{
    Window* w = FindQuiet(control);
    HWND parent = w && w->parent ? w->parent->handle : nullptr;
    LRESULT r = parent ? SendMessageA(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control))
                       : DefWindowProcA(control, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
    if (r) return reinterpret_cast<HBRUSH>(r);
    return reinterpret_cast<HBRUSH>(DefWindowProcA(control, message, reinterpret_cast<WPARAM>(dc),
                                                   reinterpret_cast<LPARAM>(control)));
}

// The control's own font, else that of the nearest ancestor that has one, else DEFAULT_GUI_FONT.
// An unknown handle gets the stock font.
HFONT FontOf(HWND hwnd)
{
    Window* w = FindQuiet(hwnd);
    if (w && w->font) return w->font;
    // A control without a font of its own uses its dialog's.
    for (Window* p = w ? w->parent : nullptr; p; p = p->parent)
        if (p->font) return p->font;
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

void SelectControlFont(HWND hwnd, HDC dc) { SelectObject(dc, FontOf(hwnd)); }

}  // namespace user

using namespace user;

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Every message for an unknown handle answers 0.
    Window* w = FindQuiet(hwnd);
    if (!w) return 0;
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        // The name is copied only when it is a real string and not a resource id. The text is
        // written under the lock, as every other text access here is.
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
            std::lock_guard guard(Lock());
            w->text = cs->lpszName;
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        {
            std::lock_guard guard(Lock());
            // A null lParam empties the text. Only a top-level window redraws its non-client area
            // after the change.
            w->text = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        }
        if (!w->parent) DrawNonClient(*w);
        return TRUE;
    }
    case WM_GETTEXT: {
        if (!lParam || wParam == 0) return 0;
        std::lock_guard guard(Lock());
        // At most wParam - 1 characters are copied, plus a terminator, and the count excludes the
        // terminator. Text "Hello" into a buffer of 4 gives "Hel" and returns 3.
        const size_t n = std::min(w->text.size(), static_cast<size_t>(wParam) - 1);
        std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
        reinterpret_cast<char*>(lParam)[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
        // The low four bits of an SC_ value are masked off. Only SC_CLOSE is acted on, and it
        // becomes WM_CLOSE so the window's own procedure can decline it.
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush = w->cls->background;
        // With no class brush, 0 tells the caller nothing was erased.
        if (!brush) return 0;
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The BeginPaint and EndPaint pair validates the update region, so WM_PAINT is not sent
        // again for it.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        // The low word of lParam asks for an immediate redraw with the new font.
        if (LOWORD(lParam)) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORSCROLLBAR: {
        // Buttons, static text, dialogs, message boxes and scroll bars paint on the button face;
        // edits and lists paint on the window colour.
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    // Both halves are sign-extended so points left of or above the screen origin stay negative.
    case WM_NCHITTEST: return HitTest(*w, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
    case WM_NCLBUTTONDOWN:
        // Only hits on a scroll bar start tracking; other non-client clicks do nothing here.
        if (wParam == HTVSCROLL || wParam == HTHSCROLL)
            TrackScrollBar(hwnd, static_cast<int>(wParam), POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    case WM_CONTEXTMENU:
        // A child that does not show a menu of its own lets its parent.
        if (w->parent && (w->style & WS_CHILD)) return SendMessageA(w->parent->handle, msg, wParam, lParam);
        return 0;
    case WM_WINDOWPOSCHANGED: return 0;
    default: return 0;
    }
}
