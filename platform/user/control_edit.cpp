// The edit control, single and multi-line: its text is the window text;
// typing inserts at the caret over the selection and says EN_CHANGE;
// read-only and number-only edits refuse what they must. A multi-line edit
// wraps at spaces (unless it scrolls sideways) and shows its lines from a
// first one; typing, a replace and EM_SCROLLCARET bring the caret into
// view, down the lines or along a single line. A click puts the caret on
// the place under it and a drag selects from there, measured from where
// each line is drawn for its alignment, as the caret and the selection are.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "user_internal.h"

namespace user {
namespace {

struct EditState : ControlState {
    int selStart = 0, selEnd = 0;
    int firstLine = 0;  // of a multi-line edit, the top line shown
    int scrolledX = 0;  // of a single-line edit, the pixels scrolled out at the left
    UINT limit = 30000;
    bool modified = false;
    bool clicked = false;  // the focus comes from a click, which places the caret itself
    bool dragging = false; // the button went down in the text and is still held
};

std::string TextOf(HWND hwnd)
{
    Window* w = FindQuiet(hwnd);
    return w ? w->text : std::string();
}

void SetText(HWND hwnd, const std::string& text, bool notify)
{
    if (Window* w = FindQuiet(hwnd)) {
        std::lock_guard guard(Lock());
        w->text = text;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    if (notify) {
        NotifyParent(hwnd, EN_UPDATE);
        NotifyParent(hwnd, EN_CHANGE);
    }
}

void ScrollCaret(HWND hwnd, EditState* s);

// Replaces the selection and, as typing does, brings the caret into view.
void Replace(HWND hwnd, EditState* s, const std::string& with, bool notify)
{
    std::string text = TextOf(hwnd);
    const int n = static_cast<int>(text.size());
    const int a = std::clamp(std::min(s->selStart, s->selEnd), 0, n);
    const int b = std::clamp(std::max(s->selStart, s->selEnd), 0, n);
    std::string insert = with;
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    if (!(style & ES_MULTILINE)) insert.erase(std::remove_if(insert.begin(), insert.end(), [](char c) { return c == '\r' || c == '\n'; }), insert.end());
    if (style & ES_UPPERCASE) for (char& c : insert) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (style & ES_LOWERCASE) for (char& c : insert) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t room = s->limit > static_cast<UINT>(n - (b - a)) ? s->limit - (n - (b - a)) : 0;
    if (insert.size() > room) {
        insert.resize(room);
        // The parent may close the window over the notice: its state is gone.
        NotifyParent(hwnd, EN_MAXTEXT);
        if (!IsWindow(hwnd)) return;
    }
    // Nothing taken out and nothing put in (a full field, Backspace before
    // the first letter, Delete after the last): the text is as it was, so
    // there is no change to report and the field is not modified.
    if (a == b && insert.empty()) return;
    text = text.substr(0, a) + insert + text.substr(b);
    s->selStart = s->selEnd = a + static_cast<int>(insert.size());
    s->modified = true;
    SetText(hwnd, text, notify);
    if (IsWindow(hwnd)) ScrollCaret(hwnd, s);
}

// A multi-line edit's lines as shown: where each starts in the text. The
// text wraps at spaces unless the edit scrolls sideways (ES_AUTOHSCROLL);
// a text ending in a line end has an empty last line, where the caret
// stands after an append.
struct Lines {
    std::vector<int> starts;
    int shown = 1;   // whole lines the client area holds
    int height = 1;  // of one line, in pixels
    int Count() const { return static_cast<int>(starts.size()); }
    int LineOf(int offset) const
    {
        return std::max(0, static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1);
    }
};

RECT TextArea(HWND hwnd)
{
    RECT r;
    GetClientRect(hwnd, &r);
    InflateRect(&r, -1, -1);
    return r;
}

// The width of [from, to) of a line that starts at 'from', its tabs
// expanded as the line is drawn (TabbedTextOutA from the line's left).
int WidthOf(HDC dc, const std::string& text, size_t from, size_t to)
{
    return LOWORD(GetTabbedTextExtentA(dc, text.c_str() + from, static_cast<int>(to - from), 0, nullptr));
}

// Draws [from, to) of a line whose left edge (and first tab stop's origin)
// is at 'left'.
void DrawLineText(HDC dc, const std::string& text, size_t from, size_t to, int left, int top)
{
    TabbedTextOutA(dc, left, top, text.c_str() + from, static_cast<int>(to - from), 0, nullptr, left);
}

Lines LayOut(HWND hwnd, HDC dc, const std::string& text, DWORD style)
{
    Lines lines;
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    lines.height = std::max<int>(1, tm.tmHeight);
    const RECT area = TextArea(hwnd);
    lines.shown = std::max<int>(1, (area.bottom - area.top) / lines.height);
    const bool wrap = !(style & ES_AUTOHSCROLL);
    const int width = area.right - area.left;
    const size_t n = text.size();
    size_t start = 0;
    lines.starts.push_back(0);
    for (size_t i = 0; i < n;) {
        if (text[i] == '\r' || text[i] == '\n') {
            i += (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            start = i;
            lines.starts.push_back(static_cast<int>(i));
            continue;
        }
        if (!wrap) {
            ++i;
            continue;
        }
        // The next word with the spaces before it goes down a line when it
        // would make a line that is not empty too wide.
        size_t j = i;
        while (j < n && text[j] == ' ') ++j;
        while (j < n && text[j] != ' ' && text[j] != '\r' && text[j] != '\n') ++j;
        if (i > start && WidthOf(dc, text, start, j) > width) {
            while (i < j && text[i] == ' ') ++i;
            start = i;
            lines.starts.push_back(static_cast<int>(i));
        }
        i = j;
    }
    return lines;
}

Lines LayOut(HWND hwnd)
{
    HDC dc = GetDC(hwnd);
    SelectControlFont(hwnd, dc);
    Lines lines = LayOut(hwnd, dc, TextOf(hwnd), static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)));
    ReleaseDC(hwnd, dc);
    return lines;
}

// Puts the first line shown where asked, kept so the last line is at the
// bottom at most, and the scroll bar (if the edit has one) where it is.
void ScrollTo(HWND hwnd, EditState* s, const Lines& lines, int first)
{
    first = std::clamp(first, 0, std::max(0, lines.Count() - lines.shown));
    const bool moved = first != s->firstLine;
    s->firstLine = first;
    if (GetWindowLongA(hwnd, GWL_STYLE) & WS_VSCROLL) {
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, lines.Count() - 1, static_cast<UINT>(lines.shown), first, 0};
        SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
    }
    if (moved) InvalidateRect(hwnd, nullptr, TRUE);
}

// Scrolls the fewest lines that bring the caret's line into view.
// A single line scrolls sideways (when its style lets the text run past
// the edit) by the fewest pixels that show the caret.
void ScrollCaretSideways(HWND hwnd, EditState* s)
{
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    if (!(style & ES_AUTOHSCROLL)) return;
    std::string text = TextOf(hwnd);
    if (style & ES_PASSWORD) text.assign(text.size(), '*');
    HDC dc = GetDC(hwnd);
    SelectControlFont(hwnd, dc);
    const int caret = WidthOf(dc, text, 0, std::min<size_t>(static_cast<size_t>(std::max(0, s->selEnd)), text.size()));
    const int total = WidthOf(dc, text, 0, text.size());
    ReleaseDC(hwnd, dc);
    const RECT area = TextArea(hwnd);
    const int room = area.right - area.left;
    const int width = std::max<int>(1, room - 1);
    int x = s->scrolledX;
    if (caret < x) x = caret;
    else if (caret > x + width) x = caret - width;
    // A text that fits is shown whole where its alignment puts it; one that
    // does not is never scrolled further than shows its end at the right.
    x = total <= room ? 0 : std::clamp(x, 0, total - width);
    if (x == s->scrolledX) return;
    s->scrolledX = x;
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Scrolls the fewest lines (or pixels of one line) that bring the caret
// into view.
void ScrollCaret(HWND hwnd, EditState* s)
{
    if (!(GetWindowLongA(hwnd, GWL_STYLE) & ES_MULTILINE)) {
        ScrollCaretSideways(hwnd, s);
        return;
    }
    const Lines lines = LayOut(hwnd);
    const int caret = lines.LineOf(s->selEnd);
    int first = s->firstLine;
    if (caret < first) first = caret;
    else if (caret >= first + lines.shown) first = caret - lines.shown + 1;
    ScrollTo(hwnd, s, lines, first);
}

// Where a line of 'width' pixels starts in the text area: at the left,
// right or centre as the style aligns it, as DrawText places it. A single
// line that does not fit (or is scrolled sideways) runs from its scrolled
// left edge whatever its alignment, so the caret can follow it.
int LineLeft(const RECT& area, int width, DWORD style, int scrolledX)
{
    const int room = area.right - area.left;
    if (!(style & ES_MULTILINE) && (scrolledX > 0 || width > room)) return area.left - scrolledX;
    if (style & ES_CENTER) return area.left + (room - width) / 2;
    if (style & ES_RIGHT) return area.right - width;
    return area.left;
}

// A multi-line edit's line 'i' as drawn: its text without the line end,
// or without the spaces it wrapped at. Spaces before a line end or at the
// end of the text are drawn, so the caret after them stands past them.
std::pair<size_t, size_t> DrawnLine(const Lines& lines, const std::string& text, int i)
{
    const size_t from = static_cast<size_t>(lines.starts[i]);
    size_t to = i + 1 < lines.Count() ? static_cast<size_t>(lines.starts[i + 1]) : text.size();
    const bool wrapped = to < text.size() && to > from && text[to - 1] != '\r' && text[to - 1] != '\n';
    while (to > from && (text[to - 1] == '\r' || text[to - 1] == '\n')) --to;
    if (wrapped)
        while (to > from && text[to - 1] == ' ') --to;
    return {from, to};
}

// The place in the text a client point stands for: the boundary between
// characters nearest to it, on the line shown there, measured from where
// that line is drawn.
int OffsetAt(HWND hwnd, EditState* s, POINT at)
{
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    std::string text = TextOf(hwnd);
    if (style & ES_PASSWORD) text.assign(text.size(), '*');
    HDC dc = GetDC(hwnd);
    SelectControlFont(hwnd, dc);
    const RECT area = TextArea(hwnd);
    size_t from = 0, to = text.size();
    int x = at.x - LineLeft(area, WidthOf(dc, text, 0, text.size()), style, s->scrolledX);
    if (style & ES_MULTILINE) {
        const Lines lines = LayOut(hwnd, dc, text, style);
        // A point above the lines shown (a drag run past the top) stands
        // for the line above them, however little above it is.
        const int down = static_cast<int>(at.y) - area.top;
        const int shownLine = down >= 0 ? down / lines.height : -((lines.height - 1 - down) / lines.height);
        const int line = std::clamp(s->firstLine + shownLine, 0, lines.Count() - 1);
        // The line's end is the end of what is drawn of it: past a wrapped
        // line's letters is before the space it broke at, not the next
        // line's start, so the caret stays on the line pointed at.
        std::tie(from, to) = DrawnLine(lines, text, line);
        x = at.x - LineLeft(area, WidthOf(dc, text, from, to), style, 0);
    }
    size_t best = from;
    int before = 0;
    for (size_t i = from + 1; i <= to; ++i) {
        const int width = WidthOf(dc, text, from, i);
        if (width >= x) {
            best = width - x < x - before ? i : i - 1;
            break;
        }
        before = width;
        best = i;
    }
    ReleaseDC(hwnd, dc);
    return static_cast<int>(best);
}

// Up, down, a page up or down: the caret to the place in the line there
// that stands under (or over) it on the screen, as a click there would put
// it: each line drawn where its alignment puts it, no further than the end
// of what that line draws.
void MoveCaretByLines(HWND hwnd, EditState* s, WPARAM key)
{
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    std::string text = TextOf(hwnd);
    if (style & ES_PASSWORD) text.assign(text.size(), '*');
    HDC dc = GetDC(hwnd);
    SelectControlFont(hwnd, dc);
    const Lines lines = LayOut(hwnd, dc, text, style);
    const int line = lines.LineOf(s->selEnd);
    const int step = key == VK_UP ? -1 : key == VK_DOWN ? 1 : key == VK_PRIOR ? -lines.shown : lines.shown;
    const int to = std::clamp(line + step, 0, lines.Count() - 1);
    const RECT area = TextArea(hwnd);
    const auto [from, end] = DrawnLine(lines, text, line);
    const size_t caret = std::clamp(static_cast<size_t>(std::max(0, s->selEnd)), from, end);
    const int x = LineLeft(area, WidthOf(dc, text, from, end), style, 0) + WidthOf(dc, text, from, caret);
    ReleaseDC(hwnd, dc);
    const int y = area.top + (to - s->firstLine) * lines.height + lines.height / 2;
    s->selStart = s->selEnd = OffsetAt(hwnd, s, POINT{x, y});
}

// The part of the selection [a, b) on the characters [from, to) of a line
// drawn from 'left', in the highlight colours; with no selection, the caret
// when it stands on this line.
void DrawSelection(HDC dc, const std::string& text, size_t from, size_t to, int left, int top, int height, int a, int b,
                   bool caretHere)
{
    const auto clip = [&](int at) { return std::clamp(static_cast<size_t>(std::max(0, at)), from, to); };
    if (b > a) {
        const size_t s0 = clip(a), s1 = clip(b);
        if (s1 <= s0) return;
        RECT sel{left + WidthOf(dc, text, from, s0), top, left + WidthOf(dc, text, from, s1), top + height};
        FillRect(dc, &sel, GetSysColorBrush(COLOR_HIGHLIGHT));
        const COLORREF old = SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        // The line drawn again from its start, cut to the selection: each
        // letter (and each tab's gap) falls where the line put it.
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, sel.left, sel.top, sel.right, sel.bottom);
        DrawLineText(dc, text, from, s1, left, top);
        RestoreDC(dc, saved);
        SetTextColor(dc, old);
    } else if (caretHere) {
        const int x = left + WidthOf(dc, text, from, clip(a));
        RECT caret{x, top, x + 1, top + height};
        InvertRect(dc, &caret);
    }
}

void Paint(HWND hwnd, HDC dc)
{
    Window* w = FindQuiet(hwnd);
    auto* s = StateOf<EditState>(hwnd);
    RECT r;
    GetClientRect(hwnd, &r);
    const DWORD style = w->style;
    const bool readOnly = (style & ES_READONLY) || !IsWindowEnabled(hwnd);
    // A read-only or disabled edit asks for the static colours, as on Windows.
    HBRUSH brush = ControlColors(hwnd, dc, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    FillRect(dc, &r, brush);
    if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    SetBkMode(dc, TRANSPARENT);
    InflateRect(&r, -1, -1);
    std::string text = w->text;
    if (style & ES_PASSWORD) text.assign(text.size(), '*');
    // Each line is drawn from where LineLeft puts it, which a click and the
    // caret measure from too, its tabs expanded as WidthOf measures them.
    if (style & ES_MULTILINE) {
        // The lines from the first one shown, each as it was laid out.
        const Lines lines = LayOut(hwnd, dc, text, style);
        ScrollTo(hwnd, s, lines, s->firstLine);
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
        for (int i = s->firstLine, y = r.top; i < lines.Count() && y < r.bottom; ++i, y += lines.height) {
            const auto [from, to] = DrawnLine(lines, text, i);
            DrawLineText(dc, text, from, to, LineLeft(r, WidthOf(dc, text, from, to), style, 0), y);
        }
        RestoreDC(dc, saved);
    } else {
        // Aligned, or scrolled sideways from left of the edit; cut at its edges.
        RECT shifted = r;
        shifted.left = LineLeft(r, WidthOf(dc, text, 0, text.size()), style, s->scrolledX);
        const int saved = SaveDC(dc);
        IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
        DrawLineText(dc, text, 0, text.size(), shifted.left, shifted.top);
        RestoreDC(dc, saved);
        r.left = shifted.left;
    }
    // The selection in the highlight colours, or the caret, while focused:
    // on each line shown, measured from where that line was drawn.
    if (GetFocus() != hwnd) return;
    const int a = std::min(s->selStart, s->selEnd), b = std::max(s->selStart, s->selEnd);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    if (!(style & ES_MULTILINE)) {
        DrawSelection(dc, text, 0, text.size(), r.left, r.top, tm.tmHeight, a, b, true);
        return;
    }
    const Lines lines = LayOut(hwnd, dc, text, style);
    const int caretLine = lines.LineOf(a);
    // Cut at the lines' foot only: a caret after a right-aligned line's
    // last letter stands on the edge beside the text area.
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, r.left - 1, r.top, r.right + 1, r.bottom);
    for (int i = s->firstLine, y = r.top; i < lines.Count() && y < r.bottom; ++i, y += lines.height) {
        const auto [from, to] = DrawnLine(lines, text, i);
        DrawSelection(dc, text, from, to, LineLeft(r, WidthOf(dc, text, from, to), style, 0), y, lines.height, a, b, i == caretLine);
    }
    RestoreDC(dc, saved);
}

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* s = StateOf<EditState>(hwnd);
    if (!s) return 0;
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        Paint(hwnd, dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        if ((style & ES_MULTILINE) && (style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_SETTEXT: {
        std::string t = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        if (t.size() > s->limit) t.resize(s->limit);
        s->selStart = s->selEnd = 0;
        s->scrolledX = 0;
        s->modified = false;
        SetText(hwnd, t, false);
        if (style & ES_MULTILINE) ScrollTo(hwnd, s, LayOut(hwnd), 0);
        // Windows sends EN_CHANGE for WM_SETTEXT too; dialogs rely on it.
        NotifyParent(hwnd, EN_CHANGE);
        return TRUE;
    }
    case WM_CHAR: {
        if (style & ES_READONLY) return 0;
        const char c = static_cast<char>(wParam);
        if (c == '\b') {
            if (s->selStart == s->selEnd && s->selStart > 0) --s->selStart;
            Replace(hwnd, s, "", true);
            return 0;
        }
        if (c == '\r') {
            if (style & ES_MULTILINE) Replace(hwnd, s, "\r\n", true);
            return 0;
        }
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return 0;
        if ((style & ES_NUMBER) && !std::isdigit(static_cast<unsigned char>(c))) {
            MessageBeep(0);
            return 0;
        }
        Replace(hwnd, s, std::string(1, c), true);
        return 0;
    }
    case WM_KEYDOWN: {
        const int n = static_cast<int>(TextOf(hwnd).size());
        switch (wParam) {
        case VK_LEFT: s->selStart = s->selEnd = std::max(0, std::min(s->selStart, s->selEnd) - 1); break;
        case VK_RIGHT: s->selStart = s->selEnd = std::min(n, std::max(s->selStart, s->selEnd) + 1); break;
        case VK_HOME: s->selStart = s->selEnd = 0; break;
        case VK_END: s->selStart = s->selEnd = n; break;
        case VK_UP:
        case VK_DOWN:
        case VK_PRIOR:
        case VK_NEXT:
            if (style & ES_MULTILINE) MoveCaretByLines(hwnd, s, wParam);
            break;
        case VK_DELETE:
            if (style & ES_READONLY) break;
            if (s->selStart == s->selEnd && s->selEnd < n) ++s->selEnd;
            Replace(hwnd, s, "", true);
            break;
        default: break;
        }
        if (!IsWindow(hwnd)) return 0;  // closed by the parent over a change notice
        ScrollCaret(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case WM_COPY: {
        // The selection as text on the clipboard; nothing without one.
        const std::string text = TextOf(hwnd);
        const int n = static_cast<int>(text.size());
        const int a = std::clamp(std::min(s->selStart, s->selEnd), 0, n);
        const int b = std::clamp(std::max(s->selStart, s->selEnd), 0, n);
        if (a == b || !OpenClipboard(hwnd)) return 0;
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, b - a + 1);
        if (auto* bytes = static_cast<char*>(GlobalLock(block))) {
            std::memcpy(bytes, text.data() + a, b - a);
            bytes[b - a] = '\0';
            GlobalUnlock(block);
            SetClipboardData(CF_TEXT, block);
        }
        CloseClipboard();
        return 0;
    }
    case WM_LBUTTONDOWN: {
        // A click puts the caret where it lands and leaves the view where
        // the user was reading.
        s->clicked = true;
        SetFocus(hwnd);
        if (!IsWindow(hwnd)) return 0;  // closed by the parent as the focus came
        s->clicked = false;
        if (GetFocus() != hwnd) return 0;
        s->selStart = s->selEnd = OffsetAt(hwnd, s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        ScrollCaret(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        // Held down, the button drags a selection from here.
        s->dragging = true;
        SetCapture(hwnd);
        return 0;
    }
    case WM_MOUSEMOVE:
        // The selection runs from where the button went down to the place
        // under the mouse, as the text under it is drawn.
        if (!s->dragging || !(wParam & MK_LBUTTON)) return 0;
        s->selEnd = OffsetAt(hwnd, s, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        ScrollCaret(hwnd, s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONUP:
        if (!s->dragging) return 0;
        s->dragging = false;
        if (GetCapture() == hwnd) ReleaseCapture();
        return 0;
    case WM_SETFOCUS:
        if (!s->clicked) {
            // Focus by the keyboard selects everything, as dialogs do; a
            // field then shows the caret's end of its text. A multi-line
            // edit stays on the lines being read.
            s->selStart = 0;
            s->selEnd = static_cast<int>(TextOf(hwnd).size());
            if (!(GetWindowLongA(hwnd, GWL_STYLE) & ES_MULTILINE)) ScrollCaretSideways(hwnd, s);
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        if (s->dragging) {
            s->dragging = false;
            if (GetCapture() == hwnd) ReleaseCapture();
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, EN_KILLFOCUS);
        return 0;
    case EM_GETSEL:
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(std::min(s->selStart, s->selEnd));
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(std::max(s->selStart, s->selEnd));
        return MAKELONG(std::min(s->selStart, s->selEnd), std::max(s->selStart, s->selEnd));
    case EM_SETSEL: {
        const int n = static_cast<int>(TextOf(hwnd).size());
        int a = static_cast<int>(wParam), b = static_cast<int>(lParam);
        if (a < 0) {
            a = b = n;  // -1: no selection, the caret at the end
        }
        if (b < 0 || b > n) b = n;
        s->selStart = std::clamp(a, 0, n);
        s->selEnd = std::clamp(b, 0, n);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case EM_REPLACESEL:
        Replace(hwnd, s, lParam ? reinterpret_cast<LPCSTR>(lParam) : "", true);
        return 0;
    case EM_SETLIMITTEXT:
        s->limit = wParam ? static_cast<UINT>(wParam) : 0x7FFFFFFE;
        return 0;
    case EM_GETLIMITTEXT: return s->limit;
    case EM_GETMODIFY: return s->modified;
    case EM_SETMODIFY: s->modified = wParam != 0; return 0;
    case EM_SETREADONLY:
        SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(wParam ? (style | ES_READONLY) : (style & ~ES_READONLY)));
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    case EM_GETLINECOUNT: {
        const std::string t = TextOf(hwnd);
        return 1 + std::count(t.begin(), t.end(), '\n');
    }
    case EM_LINEINDEX: {
        const std::string t = TextOf(hwnd);
        int line = static_cast<int>(wParam);
        if (line < 0) return 0;
        size_t at = 0;
        for (int i = 0; i < line; ++i) {
            at = t.find('\n', at);
            if (at == std::string::npos) return -1;
            ++at;
        }
        return static_cast<LRESULT>(at);
    }
    case EM_LINELENGTH: {
        const std::string t = TextOf(hwnd);
        size_t start = std::min<size_t>(static_cast<size_t>(wParam), t.size());
        while (start > 0 && t[start - 1] != '\n') --start;
        size_t end = t.find_first_of("\r\n", start);
        return static_cast<LRESULT>((end == std::string::npos ? t.size() : end) - start);
    }
    case EM_GETFIRSTVISIBLELINE: return (style & ES_MULTILINE) ? s->firstLine : 0;
    case EM_LINESCROLL:
        if (!(style & ES_MULTILINE)) return FALSE;
        ScrollTo(hwnd, s, LayOut(hwnd), s->firstLine + static_cast<int>(lParam));
        return TRUE;
    case EM_SCROLLCARET: ScrollCaret(hwnd, s); return TRUE;
    case WM_VSCROLL: {
        if (!(style & ES_MULTILINE)) return 0;
        const Lines lines = LayOut(hwnd);
        int first = s->firstLine;
        switch (LOWORD(wParam)) {
        case SB_LINEUP: --first; break;
        case SB_LINEDOWN: ++first; break;
        case SB_PAGEUP: first -= lines.shown; break;
        case SB_PAGEDOWN: first += lines.shown; break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: first = ThumbPosition(hwnd, SB_VERT, wParam); break;
        case SB_TOP: first = 0; break;
        case SB_BOTTOM: first = lines.Count(); break;
        default: return 0;
        }
        ScrollTo(hwnd, s, lines, first);
        return 0;
    }
    case WM_MOUSEWHEEL:
        // Three lines a notch, up for a positive turn.
        if (!(style & ES_MULTILINE)) return 0;
        ScrollTo(hwnd, s, LayOut(hwnd), s->firstLine - 3 * static_cast<short>(HIWORD(wParam)) / WHEEL_DELTA);
        return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    case WM_SIZE:
    case WM_SETFONT: {
        // A single line scrolled sideways is placed again in its new room:
        // a text that fits now is shown whole.
        const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
        if (!(style & ES_MULTILINE)) ScrollCaretSideways(hwnd, s);
        return r;
    }
    default: return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

void RegisterEditClass() { RegisterSystemClass("Edit", EditProc, CS_DBLCLKS, 0, nullptr); }

}  // namespace user
