// What windows and controls draw beyond GDI: window frames and captions,
// text laid out in a rectangle, 3-D edges, focus rectangles and the stock
// icons (drawn as simple shapes, the system having no icon files).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "user_internal.h"

namespace {

// Takes the rectangle by value so callers can pass a temporary RECT; the brush is a system colour
// brush and is not deleted here.
void Fill(HDC dc, RECT r, int sysColor) { FillRect(dc, &r, GetSysColorBrush(sysColor)); }

void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c)
{
    // Makes a one-pixel pen for this line alone, restores the old pen and deletes the new one
    // afterwards, so the DC's selection is unchanged. LineTo leaves out the end point, so (x1, y1)
    // is not drawn.
    HPEN pen = CreatePen(PS_SOLID, 1, c);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
    SelectObject(dc, old);
    DeleteObject(pen);
}

// Strips the '&' that marks a mnemonic ("&&" stands for one '&').
std::string WithoutPrefix(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '&' followed by any character drops the '&' and keeps that character, so "&&" leaves
        // one '&' and "&File" leaves "File"; a lone '&' at the very end is dropped.
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        else if (s[i] == '&') continue;
        out += s[i];
    }
    return out;
}

int TextWidth(HDC dc, const std::string& s)
{
    SIZE sz{0, 0};
    GetTextExtentPoint32A(dc, s.c_str(), static_cast<int>(s.size()), &sz);
    return sz.cx;
}

// Breaks text into lines: at line ends, and at spaces where a line would
// be wider than 'width' (when wrapping).
std::vector<std::string> Lines(HDC dc, const std::string& text, bool wrap, int width)
{
    std::vector<std::string> out;
    std::string line;
    size_t i = 0;
    // Each line end and each wrap pushes the line built so far, even when it is empty, so blank
    // lines in the text survive as empty entries.
    auto flush = [&] {
        out.push_back(line);
        line.clear();
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            flush();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++i;
            continue;
        }
        if (!wrap) {
            line += c;
            ++i;
            continue;
        }
        // The next word with the spaces before it.
        size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        while (j < text.size() && text[j] != ' ' && text[j] != '\r' && text[j] != '\n') ++j;
        // The word carries its leading spaces, e.g. "ab cd" gives "ab" and then " cd". The spaces
        // are measured with the word but dropped when the word starts a new line.
        const std::string word = text.substr(i, j - i);
        // A word is only moved down when the line already holds something, so a single word wider
        // than 'width' stays whole on its own line rather than being split.
        if (!line.empty() && TextWidth(dc, line + word) > width) {
            flush();
            size_t k = 0;
            while (k < word.size() && word[k] == ' ') ++k;
            line = word.substr(k);
        } else {
            line += word;
        }
        i = j;
    }
    // Text ending in a newline gets no extra blank line ("a\n" gives just "a"), while empty text
    // still yields one empty line, so callers always get at least one line.
    if (!line.empty() || out.empty()) flush();
    return out;
}

std::string ExpandTabs(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\t') {
            // Pads to the next multiple of eight characters counted from the start of the whole
            // string, e.g. "ab\tc" becomes "ab" plus six spaces plus "c".
            out.append(8 - out.size() % 8, ' ');
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format)
{
    if (!text || !rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    TEXTMETRICA tm;
    if (!GetTextMetricsA(dc, &tm)) return 0;
    // A negative count means the text runs to its terminating null.
    std::string s = count < 0 ? std::string(text) : std::string(text, count);
    if (!(format & DT_NOPREFIX)) s = WithoutPrefix(s);
    if (format & DT_EXPANDTABS) s = ExpandTabs(s);
    const int width = rect->right - rect->left;
    std::vector<std::string> lines;
    if (format & DT_SINGLELINE) {
        for (char& c : s)
            if (c == '\r' || c == '\n') c = ' ';
        lines.push_back(s);
    } else {
        lines = Lines(dc, s, (format & DT_WORDBREAK) != 0, width);
    }
    // The ellipsis is only applied when there is a single line. Characters come off the end until
    // the rest plus "..." fits, and if nothing fits the result is just "...".
    if ((format & DT_END_ELLIPSIS) && lines.size() == 1 && TextWidth(dc, lines[0]) > width) {
        std::string& l = lines[0];
        while (!l.empty() && TextWidth(dc, l + "...") > width) l.pop_back();
        l += "...";
    }
    // The height is the line count times the font height, e.g. 3 lines at tmHeight 16 give 48.
    // This is the return value in both the measuring and the drawing path.
    const int height = static_cast<int>(lines.size()) * tm.tmHeight;
    // DT_CALCRECT only measures: the rectangle is grown or shrunk to the widest line and the total
    // height, and nothing is drawn.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const auto& l : lines) widest = std::max(widest, TextWidth(dc, l));
        rect->right = rect->left + widest;
        rect->bottom = rect->top + height;
        return height;
    }
    int y = rect->top;
    if (format & DT_SINGLELINE) {
        // Vertical centring and bottom alignment apply only to single-line text; multi-line text
        // always starts at the top.
        if (format & DT_VCENTER) y = rect->top + (rect->bottom - rect->top - tm.tmHeight) / 2;
        else if (format & DT_BOTTOM) y = rect->bottom - tm.tmHeight;
    }
    const UINT align = GetTextAlign(dc);
    // The x and y values worked out here are top-left positions, so the DC's alignment is forced
    // to top-left for the drawing and put back afterwards.
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    for (const auto& l : lines) {
        const int w = TextWidth(dc, l);
        int x = rect->left;
        // For example, width 100 and a 40-pixel line give x = left + 30.
        if (format & DT_CENTER) x = rect->left + (width - w) / 2;
        else if (format & DT_RIGHT) x = rect->right - w;
        // Unless DT_NOCLIP is set, each line is clipped to the caller's rectangle.
        ExtTextOutA(dc, x, y, (format & DT_NOCLIP) ? 0u : UINT(ETO_CLIPPED), rect, l.c_str(), static_cast<UINT>(l.size()), nullptr);
        y += tm.tmHeight;
    }
    SetTextAlign(dc, align);
    return height;
}

namespace {

// Lays out a tabbed text from 'x' (its tab origin 'origin'), drawing each
// run between tabs when 'draw'; the pen's advance. Drawing and measuring
// share it, so a caller's measures are where the text is drawn.
int TabbedRuns(HDC dc, int x, int y, LPCSTR text, int count, int tabCount, const INT* tabs, int origin, bool draw)
{
    TEXTMETRICA tm;
    if (!GetTextMetricsA(dc, &tm)) return 0;
    const int defaultTab = 8 * tm.tmAveCharWidth;
    int pen = x;
    int start = 0, tabIndex = 0;
    // The loop runs one step past the end so the run after the last tab (or the whole text when
    // there are no tabs) is also drawn and measured.
    for (int i = 0; i <= count; ++i) {
        if (i < count && text[i] != '\t') continue;
        if (draw) TextOutA(dc, pen, y, text + start, i - start);
        SIZE sz{0, 0};
        GetTextExtentPoint32A(dc, text + start, i - start, &sz);
        pen += sz.cx;
        if (i < count) {
            // The next stop right of the pen: the caller's, then every
            // multiple of the last one (or of eight average characters).
            int stop;
            if (tabs && tabIndex < tabCount) {
                stop = origin + tabs[tabIndex++];
            } else {
                const int step = tabs && tabCount == 1 ? tabs[0] : defaultTab;
                // If the one stop given is 40 and the pen is at 50, the stop is origin + (50/40 +
                // 1) * 40 = origin + 80. With no stops the step is eight average character widths,
                // and max(1, …) keeps a zero step from dividing by zero.
                stop = origin + ((pen - origin) / std::max(1, step) + 1) * std::max(1, step);
            }
            // A caller's stop that lies left of the pen does not move the pen back, so runs never
            // overlap.
            pen = std::max(pen, stop);
        }
        start = i + 1;
    }
    return pen - x;
}

}  // namespace

LONG TabbedTextOutA(HDC dc, int x, int y, LPCSTR text, int count, int tabCount, const INT* tabs, int origin)
{
    if (!text || count < 0) return 0;
    TEXTMETRICA tm;
    if (!GetTextMetricsA(dc, &tm)) return 0;
    const int width = TabbedRuns(dc, x, y, text, count, tabCount, tabs, origin, true);
    // The width goes in the low word and the font height in the high word, each cut to 16 bits.
    return MAKELONG(static_cast<WORD>(width), static_cast<WORD>(tm.tmHeight));
}

DWORD GetTabbedTextExtentA(HDC dc, LPCSTR text, int count, int tabCount, const INT* tabs)
{
    if (!text || count < 0) return 0;
    TEXTMETRICA tm;
    if (!GetTextMetricsA(dc, &tm)) return 0;
    // Measures from 0 with tab origin 0, using the same layout as TabbedTextOutA, but draws
    // nothing.
    const int width = TabbedRuns(dc, 0, 0, text, count, tabCount, tabs, 0, false);
    return MAKELONG(static_cast<WORD>(width), static_cast<WORD>(tm.tmHeight));
}

BOOL DrawEdge(HDC dc, LPRECT rect, UINT edge, UINT flags)
{
    if (!rect) return FALSE;
    RECT r = *rect;
    // Each call draws a one-pixel ring on the sides chosen by 'flags' and then shrinks r by one
    // pixel, so the inner border lands just inside the outer one.
    auto side = [&](COLORREF topLeft, COLORREF bottomRight) {
        if (flags & BF_TOP) Line(dc, r.left, r.top, r.right, r.top, topLeft);
        if (flags & BF_LEFT) Line(dc, r.left, r.top, r.left, r.bottom, topLeft);
        if (flags & BF_BOTTOM) Line(dc, r.left, r.bottom - 1, r.right, r.bottom - 1, bottomRight);
        if (flags & BF_RIGHT) Line(dc, r.right - 1, r.top, r.right - 1, r.bottom, bottomRight);
        InflateRect(&r, -1, -1);
    };
    const COLORREF light = GetSysColor(COLOR_3DLIGHT), hilight = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), dark = GetSysColor(COLOR_3DDKSHADOW);
    if (edge & BDR_RAISEDOUTER) side(light, dark);
    else if (edge & BDR_SUNKENOUTER) side(shadow, hilight);
    if (edge & BDR_RAISEDINNER) side(hilight, shadow);
    else if (edge & BDR_SUNKENINNER) side(dark, light);
    // With BF_ADJUST the caller gets back the rectangle inside the drawn borders, e.g. 2 pixels
    // smaller on each side for a raised outer and inner edge.
    if (flags & BF_ADJUST) *rect = r;
    return TRUE;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect)
{
    if (!rect) return FALSE;
    // A dotted frame drawn by inversion, so drawing it twice removes it.
    for (int x = rect->left; x < rect->right; x += 2) {
        RECT a{x, rect->top, x + 1, rect->top + 1}, b{x, rect->bottom - 1, x + 1, rect->bottom};
        InvertRect(dc, &a);
        InvertRect(dc, &b);
    }
    for (int y = rect->top + 2; y < rect->bottom - 1; y += 2) {
        RECT a{rect->left, y, rect->left + 1, y + 1}, b{rect->right - 1, y, rect->right, y + 1};
        InvertRect(dc, &a);
        InvertRect(dc, &b);
    }
    return TRUE;
}

HICON LoadIconA(HINSTANCE, LPCSTR name)
{
    const auto id = reinterpret_cast<uintptr_t>(name);
    // The handle is the integer id itself, which is how DrawIcon later tells which shape to draw.
    if (IS_INTRESOURCE(name) && id >= 32512 && id <= 32516) return reinterpret_cast<HICON>(id);
    // An application icon not known here is drawn as the application icon.
    if (IS_INTRESOURCE(name)) return reinterpret_cast<HICON>(static_cast<uintptr_t>(32512));
    // A named (string) resource is never found here.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// Integer ids become the cursor handle directly; string names give null without setting an error.
HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) { return IS_INTRESOURCE(name) ? reinterpret_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name)) : nullptr; }

HCURSOR SetCursor(HCURSOR cursor)
{
    // Only the handle is remembered in this function-local static. The first call returns null,
    // and each later call returns the handle passed the time before.
    static HCURSOR current = nullptr;
    HCURSOR old = current;
    current = cursor;
    return old;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon)
{
    const auto id = reinterpret_cast<uintptr_t>(icon);
    // Any handle outside the five ids that LoadIconA returns draws nothing and returns FALSE.
    if (id < 32512 || id > 32516) return FALSE;
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    COLORREF fill = RGB(255, 255, 255);
    const char* mark = "";
    // Shapes are laid out in a 32 by 32 cell at (x, y). The id 32512 keeps a white fill and an
    // empty mark.
    switch (id) {
    case 32513: fill = RGB(255, 0, 0); mark = "X"; break;      // stop
    case 32514: fill = RGB(0, 0, 255); mark = "?"; break;      // question
    case 32515: fill = RGB(255, 255, 0); mark = "!"; break;    // warning
    case 32516: fill = RGB(0, 0, 255); mark = "i"; break;      // information
    default: break;
    }
    HBRUSH brush = CreateSolidBrush(fill);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    if (id == 32515) {
        const POINT tri[3] = {{x + 16, y + 1}, {x + 31, y + 30}, {x + 1, y + 30}};
        Polygon(dc, tri, 3);
    } else if (id == 32512) {
        Rectangle(dc, x + 2, y + 4, x + 30, y + 28);
    } else {
        Ellipse(dc, x + 1, y + 1, x + 31, y + 31);
    }
    // The background mode and text colour are changed only for the mark and restored afterwards,
    // followed by the brush and pen, which are then deleted.
    const int mode = SetBkMode(dc, TRANSPARENT);
    const COLORREF color = SetTextColor(dc, id == 32515 ? RGB(0, 0, 0) : RGB(255, 255, 255));
    RECT r{x, y + 4, x + 32, y + 30};
    DrawTextA(dc, mark, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SetTextColor(dc, color);
    SetBkMode(dc, mode);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(brush);
    DeleteObject(pen);
    return TRUE;
}

namespace user {

void DrawNonClient(Window& w)
{
    const RECT client = ClientRectInWindow(w);
    const RECT whole{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
    // A window with no frame, caption, edges or scroll bars has a client area equal to the whole
    // window, so there is nothing to draw.
    if (EqualRect(&client, &whole)) return;
    HDC dc = GetWindowDC(w.handle);
    if (!dc) return;
    // The frame only: what the window paints inside stays.
    ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
    RECT r = whole;
    if ((w.style & (WS_THICKFRAME | WS_DLGFRAME)) || (w.exStyle & WS_EX_DLGMODALFRAME)) {
        Fill(dc, r, COLOR_BTNFACE);
        DrawEdge(dc, &r, EDGE_RAISED, BF_RECT | BF_ADJUST);
        // The raised edge already took 2 pixels, so a thick frame ends up 4 pixels wide and a
        // dialog frame 3.
        InflateRect(&r, (w.style & WS_THICKFRAME) ? -2 : -1, (w.style & WS_THICKFRAME) ? -2 : -1);
    } else if (w.style & WS_BORDER) {
        FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
        InflateRect(&r, -1, -1);
    }
    if ((w.style & WS_CAPTION) == WS_CAPTION) {
        RECT bar{r.left, r.top, r.right, r.top + 18};
        // Windows without a parent are always drawn with the active caption colour.
        const bool activeCaption = GetActiveWindow() == w.handle || !w.parent;
        Fill(dc, bar, activeCaption ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION);
        LOGFONTA lf{};
        // A negative height asks GDI for a character height of 11 rather than a cell height.
        lf.lfHeight = -11;
        lf.lfWeight = FW_BOLD;
        HFONT bold = CreateFontIndirectA(&lf);
        HGDIOBJ old = SelectObject(dc, bold);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        // The text stops 20 pixels short of the bar's right end, leaving room for the
        // 16-pixel-wide close box.
        RECT text{bar.left + 4, bar.top, bar.right - 20, bar.bottom};
        DrawTextA(dc, w.text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(dc, old);
        DeleteObject(bold);
        if (w.style & WS_SYSMENU) {
            // The close box.
            RECT box{bar.right - 18, bar.top + 2, bar.right - 2, bar.bottom - 2};
            Fill(dc, box, COLOR_BTNFACE);
            DrawEdge(dc, &box, EDGE_RAISED, BF_RECT);
            Line(dc, box.left + 4, box.top + 3, box.right - 4, box.bottom - 3, 0);
            Line(dc, box.right - 5, box.top + 3, box.left + 3, box.bottom - 3, 0);
        }
        // Moves r below the 18-pixel caption so the edges and everything after are drawn beneath
        // it.
        r.top += 18;
    }
    // A client edge takes 2 pixels, a static edge 1.
    if (w.exStyle & WS_EX_CLIENTEDGE) DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    if (w.exStyle & WS_EX_STATICEDGE) DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
    // Scroll bars: an arrow button at each end and between them a trough,
    // dotted light on the face colour so it stands apart from the thumb.
    auto button = [&](RECT box, int direction) {  // 0 up, 1 down, 2 left, 3 right
        Fill(dc, box, COLOR_BTNFACE);
        DrawEdge(dc, &box, EDGE_RAISED, BF_RECT);
        HBRUSH ink = GetSysColorBrush(COLOR_BTNTEXT);
        const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
        for (int k = 0; k < 4; ++k) {
            // Row k is 2k+1 pixels wide (1, 3, 5, 7). For up and left the narrow row comes first
            // and for down and right it comes last, which makes the arrow point that way.
            RECT row = direction < 2 ? RECT{cx - k, 0, cx + k + 1, 0} : RECT{0, cy - k, 0, cy + k + 1};
            if (direction == 0) row.top = cy - 2 + k, row.bottom = row.top + 1;
            if (direction == 1) row.top = cy + 1 - k, row.bottom = row.top + 1;
            if (direction == 2) row.left = cx - 2 + k, row.right = row.left + 1;
            if (direction == 3) row.left = cx + 1 - k, row.right = row.left + 1;
            FillRect(dc, &row, ink);
        }
    };
    auto bar = [&](RECT area, const ScrollState& s, bool vertical) {
        const ScrollBarParts parts = LayOutScrollBar(area, s, vertical);
        button(parts.first, vertical ? 0 : 2);
        button(parts.last, vertical ? 1 : 3);
        const RECT trough = parts.trough;
        Fill(dc, trough, COLOR_SCROLLBAR);
        const COLORREF dot = GetSysColor(COLOR_BTNHIGHLIGHT);
        for (int y = trough.top; y < trough.bottom; ++y)
            for (int x = trough.left + ((y - trough.top) & 1); x < trough.right; x += 2) SetPixel(dc, x, y, dot);
        if (!parts.hasThumb) return;  // nothing to scroll
        RECT t = parts.thumb;
        Fill(dc, t, COLOR_BTNFACE);
        DrawEdge(dc, &t, EDGE_RAISED, BF_RECT);
    };
    RECT area;
    if (WindowScrollBarRect(w, SB_VERT, area)) bar(area, w.vscroll, true);
    if (WindowScrollBarRect(w, SB_HORZ, area)) bar(area, w.hscroll, false);
    // When both bars are shown, the 16 by 16 square where they meet, below and right of the client
    // area, is filled with the face colour.
    if ((w.style & WS_VSCROLL) && (w.style & WS_HSCROLL)) Fill(dc, RECT{client.right, client.bottom, client.right + 16, client.bottom + 16}, COLOR_BTNFACE);
    ReleaseDC(w.handle, dc);
}

}  // namespace user
