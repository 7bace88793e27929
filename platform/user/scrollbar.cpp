// Scroll bars: the window's own (WS_HSCROLL, WS_VSCROLL) and the scroll-bar
// control, which keeps its range and position the same way and reports a
// drag with WM_HSCROLL or WM_VSCROLL to its parent.
#include <algorithm>

#include "user_internal.h"

namespace user {
namespace {

struct ScrollBarControl : ControlState {
    ScrollState state;
};

// True only for a live window of the "ScrollBar" class. StateFor checks this before it reads that
// window's state as a ScrollBarControl.
bool IsControl(HWND hwnd)
{
    Window* w = FindQuiet(hwnd);
    return w && w->cls->name == "ScrollBar";
}

// The per-window state StateOf gives back for a ScrollBar window. It is the same ScrollState a
// window keeps for its own bars, so SetScrollInfo, Clamp and the others serve both kinds alike.
ScrollState* StateFor(HWND hwnd, int bar)
{
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    if (bar == SB_CTL) {
        if (!IsControl(hwnd)) return nullptr;
        return &StateOf<ScrollBarControl>(hwnd)->state;
    }
    if (bar == SB_HORZ) return &w->hscroll;
    if (bar == SB_VERT) return &w->vscroll;
    return nullptr;
}

// Keeps a position inside the range, leaving room for one page at the end. For example, with min
// 0, max 99 and page 10, the top position is 90, so 95 becomes 90. The std::max keeps the upper
// bound at or above min: with min 0, max 5 and page 10, the top would be -4 and every position
// clamps to 0.
int Clamp(const ScrollState& s, int pos)
{
    const int maxPos = s.page > 0 ? s.max - s.page + 1 : s.max;
    return std::clamp(pos, s.min, std::max(s.min, maxPos));
}

// A control's bar is its client area and is invalidated. A window's bar lies in its non-client
// area, so that area is drawn again at once.
void Redraw(HWND hwnd, int bar)
{
    Window* w = FindQuiet(hwnd);
    if (!w) return;
    if (bar == SB_CTL)
        InvalidateRect(hwnd, nullptr, TRUE);
    else
        DrawNonClient(*w);
}

LRESULT CALLBACK ScrollBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* c = StateOf<ScrollBarControl>(hwnd);
    if (!c) return 0;
    ScrollState& s = c->state;
    // Read from the style on each message, so a changed SBS_VERT takes effect on the next one.
    const bool vertical = (GetWindowLongA(hwnd, GWL_STYLE) & SBS_VERT) != 0;
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_SCROLLBAR));
        const int length = vertical ? r.bottom : r.right;
        // The control paints the whole client length as a trough, with no arrows. It measures the
        // span as max - min, floored at 1 so the divisions below stay defined. For example, with
        // length 100, range 0..99, page 10 and pos 45: the thumb is 100*10/100 = 10 long and
        // starts at 90*45/99 = 40.
        const int span = std::max(1, s.max - s.min);
        const int thumb = std::max(8, s.page > 0 ? length * s.page / (span + 1) : 16);
        const int at = (length - thumb) * (s.pos - s.min) / span;
        RECT t = vertical ? RECT{0, at, r.right, at + thumb} : RECT{at, 0, at + thumb, r.bottom};
        FillRect(dc, &t, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(dc, &t, EDGE_RAISED, BF_RECT);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // wParam is the new position and lParam asks for a repaint. The old position is returned.
    case SBM_SETPOS: {
        const int old = s.pos;
        s.pos = Clamp(s, static_cast<int>(wParam));
        if (lParam) InvalidateRect(hwnd, nullptr, TRUE);
        return old;
    }
    case SBM_GETPOS: return s.pos;
    // The current position is pulled into the new range, and the control always repaints.
    case SBM_SETRANGE:
        s.min = static_cast<int>(wParam);
        s.max = static_cast<int>(lParam);
        s.pos = Clamp(s, s.pos);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case SBM_GETRANGE:
        if (wParam) *reinterpret_cast<int*>(wParam) = s.min;
        if (lParam) *reinterpret_cast<int*>(lParam) = s.max;
        return 0;
    // Routed through the public calls with SB_CTL, so messages and API calls share one path;
    // wParam is the redraw flag.
    case SBM_SETSCROLLINFO: return SetScrollInfo(hwnd, SB_CTL, reinterpret_cast<const SCROLLINFO*>(lParam), static_cast<BOOL>(wParam));
    case SBM_GETSCROLLINFO: return GetScrollInfo(hwnd, SB_CTL, reinterpret_cast<SCROLLINFO*>(lParam));
    // A scripted drag to the position in wParam. The position is only reported; s.pos stays as it
    // was unless the parent sets it. Both the track and the position notices are sent while
    // tracking is true, so SIF_TRACKPOS reads trackPos during them.
    case kScriptDrag: {
        // The parent may ask the bar where the thumb is (SIF_TRACKPOS):
        // the word in wParam holds 16 bits of it only.
        const int to = Clamp(s, static_cast<int>(wParam));
        HWND parent = GetParent(hwnd);
        const UINT note = vertical ? WM_VSCROLL : WM_HSCROLL;
        s.tracking = true;
        s.trackPos = to;
        // The parent may destroy the bar over any notice: its state is
        // then gone, and the drag ends there.
        SendMessageA(parent, note, MAKEWPARAM(SB_THUMBTRACK, to), reinterpret_cast<LPARAM>(hwnd));
        if (!IsWindow(hwnd)) return TRUE;
        SendMessageA(parent, note, MAKEWPARAM(SB_THUMBPOSITION, to), reinterpret_cast<LPARAM>(hwnd));
        if (!IsWindow(hwnd)) return TRUE;
        // Cleared before SB_ENDSCROLL, so from then on the track position reads as s.pos again.
        s.tracking = false;
        SendMessageA(parent, note, MAKEWPARAM(SB_ENDSCROLL, 0), reinterpret_cast<LPARAM>(hwnd));
        return TRUE;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

void RegisterScrollBarClass() { RegisterSystemClass("ScrollBar", ScrollBarProc, CS_DBLCLKS, 0, nullptr); }

// Splits a bar's area into two arrows, each min(16, length/2) long, and the trough between them.
// For example, a vertical area 100 long has a trough 68 long. With range 0..99, page 10 and pos
// 45, the thumb is 68*10/100 = 6, raised to 8. Travel is 90, and the thumb starts (68-8)*45/90 =
// 30 into the trough. While tracking, the thumb is placed at trackPos instead.
ScrollBarParts LayOutScrollBar(const RECT& area, const ScrollState& s, bool vertical)
{
    ScrollBarParts p;
    const int length = vertical ? area.bottom - area.top : area.right - area.left;
    const int arrow = std::min(16, length / 2);
    p.first = p.last = area;
    if (vertical)
        p.first.bottom = area.top + arrow, p.last.top = area.bottom - arrow;
    else
        p.first.right = area.left + arrow, p.last.left = area.right - arrow;
    p.trough = vertical ? RECT{area.left, p.first.bottom, area.right, p.last.top} : RECT{p.first.right, area.top, p.last.left, area.bottom};
    const int room = vertical ? p.trough.bottom - p.trough.top : p.trough.right - p.trough.left;
    const int span = std::max(1, s.max - s.min + 1);
    // No thumb when the trough is under 8 long or one page covers the whole range; hasThumb is
    // then left as it was.
    if (room < 8 || s.page >= span) return p;
    const int thumb = std::clamp(s.page > 0 ? room * s.page / span : 16, 8, room);
    const int travel = std::max(1, span - std::max(1, s.page));
    const int pos = s.tracking ? s.trackPos : s.pos;
    const int at = (room - thumb) * std::clamp(pos - s.min, 0, travel) / travel;
    p.thumb = vertical ? RECT{area.left, p.trough.top + at, area.right, p.trough.top + at + thumb}
                       : RECT{p.trough.left + at, area.top, p.trough.left + at + thumb, area.bottom};
    p.hasThumb = true;
    return p;
}

// The rect is in window coordinates: a 16-wide strip right of or below the client rect, as long as
// the client side. It exists only when the style has that bar's bit.
bool WindowScrollBarRect(const Window& w, int bar, RECT& rect)
{
    const RECT client = ClientRectInWindow(w);
    if (bar == SB_VERT && (w.style & WS_VSCROLL)) {
        rect = RECT{client.right, client.top, client.right + 16, client.bottom};
        return true;
    }
    if (bar == SB_HORZ && (w.style & WS_HSCROLL)) {
        rect = RECT{client.left, client.bottom, client.right, client.bottom + 16};
        return true;
    }
    return false;
}

// Converts the screen point to window coordinates first, because ClientRectInWindow is relative to
// the window. The client area is tested before the bars, and a full WS_CAPTION counts only for
// points above the client area.
LRESULT HitTest(const Window& w, POINT screen)
{
    RECT onScreen;
    if (!GetWindowRect(w.handle, &onScreen) || !PtInRect(&onScreen, screen)) return HTNOWHERE;
    const POINT at{screen.x - onScreen.left, screen.y - onScreen.top};
    const RECT client = ClientRectInWindow(w);
    if (PtInRect(&client, at)) return HTCLIENT;
    RECT bar;
    if (WindowScrollBarRect(w, SB_VERT, bar) && PtInRect(&bar, at)) return HTVSCROLL;
    if (WindowScrollBarRect(w, SB_HORZ, bar) && PtInRect(&bar, at)) return HTHSCROLL;
    if ((w.style & WS_CAPTION) == WS_CAPTION && at.y < client.top) return HTCAPTION;
    return HTBORDER;
}

// Acts on a press at 'screen' on a window's own bar. An arrow sends one line notice and the trough
// one page notice; the thumb is dragged. Each action ends with SB_ENDSCROLL and a non-client
// redraw. A press on none of these parts sends nothing.
void TrackScrollBar(HWND hwnd, int hit, POINT screen)
{
    Window* w = FindQuiet(hwnd);
    if (!w || (hit != HTVSCROLL && hit != HTHSCROLL)) return;
    const bool vertical = hit == HTVSCROLL;
    const int bar = vertical ? SB_VERT : SB_HORZ;
    const UINT note = vertical ? WM_VSCROLL : WM_HSCROLL;
    RECT area, onScreen;
    if (!WindowScrollBarRect(*w, bar, area) || !GetWindowRect(hwnd, &onScreen)) return;
    ScrollState& s = vertical ? w->vscroll : w->hscroll;
    const ScrollBarParts parts = LayOutScrollBar(area, s, vertical);
    const POINT at{screen.x - onScreen.left, screen.y - onScreen.top};
    const int along = vertical ? at.y : at.x;
    // The window may be destroyed by what it does with any notice: the
    // drag then ends there, touching nothing of it. True while it lives.
    auto send = [&](int code, int pos) {
        // Only 16 bits of the position fit in wParam; ThumbPosition reads the full one while
        // tracking is set.
        SendMessageA(hwnd, note, MAKEWPARAM(code, static_cast<WORD>(pos)), 0);
        return FindQuiet(hwnd) == w;
    };
    if (PtInRect(&parts.first, at)) {
        if (!send(SB_LINEUP, 0)) return;
    } else if (PtInRect(&parts.last, at)) {
        if (!send(SB_LINEDOWN, 0)) return;
    } else if (parts.hasThumb && PtInRect(&parts.thumb, at)) {
        // The thumb keeps its offset under the mouse; each move reports the
        // position its place stands for, the release the last of them.
        const int room = vertical ? parts.trough.bottom - parts.trough.top : parts.trough.right - parts.trough.left;
        const int thumb = vertical ? parts.thumb.bottom - parts.thumb.top : parts.thumb.right - parts.thumb.left;
        const int start = vertical ? parts.thumb.top - parts.trough.top : parts.thumb.left - parts.trough.left;
        const int span = std::max(1, s.max - s.min + 1);
        const int travel = std::max(1, span - std::max(1, s.page));
        const int free = std::max(1, room - thumb);
        s.tracking = true;
        s.trackPos = s.pos;
        SetCapture(hwnd);
        MSG msg;
        // Takes only mouse messages already queued, without waiting. The drag ends when none are
        // left or at the button release. Move points are client coordinates of msg.hwnd, turned to
        // screen points and measured from the press.
        while (PeekMessageA(&msg, nullptr, WM_MOUSEMOVE, WM_LBUTTONUP, PM_REMOVE)) {
            POINT now{static_cast<short>(LOWORD(msg.lParam)), static_cast<short>(HIWORD(msg.lParam))};
            ClientToScreen(msg.hwnd, &now);
            const int moved = (vertical ? now.y - screen.y : now.x - screen.x);
            const int place = std::clamp(start + moved, 0, free);
            const int pos = s.min + (place * travel + free / 2) / free;
            // Notices only when the position changes; the bar is drawn first so the thumb shows
            // the new place.
            if (pos != s.trackPos) {
                s.trackPos = pos;
                DrawNonClient(*w);
                if (!send(SB_THUMBTRACK, pos)) return;
            }
            if (msg.message == WM_LBUTTONUP) break;
        }
        // The release is reported while the drag still holds its place, so
        // the window reads the whole position there too.
        ReleaseCapture();
        if (!send(SB_THUMBPOSITION, s.trackPos)) return;
        s.tracking = false;
    } else if (PtInRect(&parts.trough, at)) {
        // With no thumb, a click anywhere in the trough pages down.
        const int thumbStart = vertical ? parts.thumb.top : parts.thumb.left;
        if (!send(parts.hasThumb && along < thumbStart ? SB_PAGEUP : SB_PAGEDOWN, 0)) return;
    } else {
        return;
    }
    if (!send(SB_ENDSCROLL, 0)) return;
    DrawNonClient(*w);
}

}  // namespace user

using namespace user;

// The range is set first, then the page (capped at the range's size, e.g. page 20 on 0..9 becomes
// 10), then the position. The position is clamped even without SIF_POS, so a new range or page
// pulls it in. The new position is returned.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw)
{
    ScrollState* s = StateFor(hwnd, bar);
    if (!s || !info) return 0;
    const ScrollState before = *s;
    if (info->fMask & SIF_RANGE) {
        s->min = info->nMin;
        s->max = info->nMax;
    }
    if (info->fMask & SIF_PAGE) s->page = static_cast<int>(std::min<UINT>(info->nPage, static_cast<UINT>(s->max - s->min + 1)));
    if (info->fMask & SIF_POS) s->pos = info->nPos;
    s->pos = Clamp(*s, s->pos);
    // A bar set as it was is not drawn again: controls set theirs on every
    // change of their contents.
    const bool changed = before.min != s->min || before.max != s->max || before.page != s->page || before.pos != s->pos;
    if (redraw && changed) Redraw(hwnd, bar);
    return s->pos;
}

// While a bar is tracked, the full int track position comes from SIF_TRACKPOS; otherwise, or when
// GetScrollInfo refuses, it is the 16-bit high word of wParam.
int user::ThumbPosition(HWND hwnd, int bar, WPARAM wParam)
{
    const ScrollState* s = StateFor(hwnd, bar);
    if (s && s->tracking) {
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_TRACKPOS;
        if (GetScrollInfo(hwnd, bar, &si)) return si.nTrackPos;
    }
    return HIWORD(wParam);
}

BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info)
{
    ScrollState* s = StateFor(hwnd, bar);
    if (!s || !info) return FALSE;
    // A window answers only for a bar it shows.
    if (bar != SB_CTL && !(GetWindowLongA(hwnd, GWL_STYLE) & (bar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL))) return FALSE;
    if (info->fMask & SIF_RANGE) {
        info->nMin = s->min;
        info->nMax = s->max;
    }
    if (info->fMask & SIF_PAGE) info->nPage = static_cast<UINT>(s->page);
    if (info->fMask & SIF_POS) info->nPos = s->pos;
    // When not tracking, the track position is the current position.
    if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s->tracking ? s->trackPos : s->pos;
    return TRUE;
}

// Unlike SetScrollInfo, this redraws even when the position did not change. It returns 0 on
// failure, the same as an old position of 0.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw)
{
    ScrollState* s = StateFor(hwnd, bar);
    if (!s) return 0;
    const int old = s->pos;
    s->pos = Clamp(*s, pos);
    if (redraw) Redraw(hwnd, bar);
    return old;
}

int GetScrollPos(HWND hwnd, int bar)
{
    ScrollState* s = StateFor(hwnd, bar);
    return s ? s->pos : 0;
}

BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw)
{
    ScrollState* s = StateFor(hwnd, bar);
    // Ranges wider than half of INT_MAX are refused. The page is kept, and the position is clamped
    // to the new range.
    if (!s || max - min > 0x7FFFFFFF / 2) return FALSE;
    s->min = min;
    s->max = max;
    s->pos = Clamp(*s, s->pos);
    if (redraw) Redraw(hwnd, bar);
    return TRUE;
}

BOOL GetScrollRange(HWND hwnd, int bar, LPINT min, LPINT max)
{
    ScrollState* s = StateFor(hwnd, bar);
    if (!s || !min || !max) return FALSE;
    *min = s->min;
    *max = s->max;
    return TRUE;
}

// Any bar value other than SB_HORZ or SB_VERT, SB_CTL excepted, shows or hides both bars. The
// style and the new client rect are read together under the lock. An unchanged style returns TRUE
// without sending anything. WM_SIZE and the repaint come after the lock is released, so the window
// procedure runs outside it.
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show)
{
    Window* w = Find(hwnd);
    if (!w || bar == SB_CTL) return FALSE;
    const DWORD bits = bar == SB_HORZ ? WS_HSCROLL : bar == SB_VERT ? WS_VSCROLL : (WS_HSCROLL | WS_VSCROLL);
    RECT client;
    {
        std::lock_guard guard(Lock());
        const DWORD style = show ? (w->style | bits) : (w->style & ~bits);
        if (style == w->style) return TRUE;
        w->style = style;
        client = ClientRectInWindow(*w);
    }
    // The client area grew or shrank by the bar: the window lays itself out
    // again and everything of it is painted anew.
    SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right - client.left, client.bottom - client.top));
    InvalidateTree(*w, nullptr, true);
    DrawNonClient(*w);
    return TRUE;
}
